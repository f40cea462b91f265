// The terminal dialogue: questions written to the query device and answers
// read from the reply device ("/dev/tty" unless -I names files), the
// standard question forms, and the terminal settings kept around child
// commands. The rest of the program reaches it through the operator
// interface (base/operator.h), which install_terminal_dialogue fills.
#pragma once

#include <cstddef>

// Fill the operator interface with the terminal dialogue. Returns nothing.
void install_terminal_dialogue();

// The query device's descriptor, opened when needed: the error stream's
// when it cannot be opened or the run is in batch mode.
int tty_query_fd();

// The terminal line that class Q and A messages build; tty_send writes it.
void tty_line_append(const char* text);
void tty_send();

// Read one answer line into buffer (at most size - 1 characters, no newline);
// returns its length. Batch mode, the end of input and a read error end the run.
int tty_read(char* buffer, int size);

// Close the devices and forget all dialogue state (tests only).
void tty_reset_for_tests();
