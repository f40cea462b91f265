// Operator dialogue: questions written to the query device and answers read
// from the reply device ("/dev/tty" unless -I names files), the standard
// question forms, and the terminal settings kept around child commands.
#pragma once

#include <cstddef>

struct file_info;

// Most times one question is asked before the run ends with E196.
constexpr int TTY_ATTEMPT_LIMIT = 11;

// The query device's descriptor, opened when needed: the error stream's
// when it cannot be opened or the run is in batch mode.
int tty_query_fd();

// The terminal line that class Q and A messages build; tty_send writes it.
void tty_line_append(const char* text);
void tty_send();

// Open the query and reply devices when not yet open (the error stream's
// descriptor stands in for one that cannot be opened).
void tty_open();

// Read one answer line into buffer (at most size - 1 characters, no newline);
// returns its length. Batch mode, the end of input and a read error end the run.
int tty_read(char* buffer, int size);

// Ask text with a default letter until the first character of an answer is
// one of accepted; returns that character as typed, or the default for an
// empty answer.
int tty_ask(const char* text, int default_letter, const char* accepted);

// Per-file confirmation of -w and -u q: 1 go on with the file, 0 skip it.
int tty_confirm(const char* action, const file_info* file);

// Media-change prompt for volume (counted from 1). new_device receives the
// device to use next, or stays empty to keep current_device.
void tty_newmedia(int volume, const char* current_device, char* new_device, int size);

// Confirm an archive device name: 1 accept, 0 refuse. no_entry: the device
// has no device table entry.
int nameconfirm(const char* name, bool no_entry);

// Save and restore the terminal settings of the reply device.
void tty_save_modes();
void tty_restore_modes();

// Close the devices and forget all dialogue state (tests only).
void tty_reset_for_tests();
