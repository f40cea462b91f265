// Child commands: run with the real user and group ids, waited for, and
// their end decoded.
#pragma once

#include <string>
#include <sys/types.h>

extern pid_t child_pid;               // the running child, -1 when none
extern volatile int* child_running;   // shared with the double-buffering code
extern int child_exit_status;         // -1 until a normal exit is seen

// Longest program path run_command takes.
constexpr int MAX_COMMAND_PATH = 1035;

// Run directory/name (name alone without a directory) as a child with the
// argument vector (ending with nullptr) and wait for it, at most seconds
// (0: no limit). 1 when the child was reaped, 0 otherwise.
int run_command(const char* directory, const char* name, char* const argv[], int seconds);
// Exit status of "/bin/sh -c command", or -1.
int run_shell_command(const char* command, int seconds);
// The operator's interactive shell (SHELL, else /bin/sh); as run_command.
int run_shell();
// A device's reset command (nullptr or empty: none), logged: 1 when it
// exited with 0, 0 otherwise.
int run_reset_command(const char* command);
// End a process with TERM, HUP, INT and KILL in turn; true when it is gone.
bool stop_child(pid_t pid);
// Take on the real group and user ids of the run; false when that failed
// for a run that is not root's.
bool reset_ids();

// Decode a raw wait status of the program at path: sets child_exit_status on
// a normal exit, reports E027, E028 (with W029) or E030 otherwise.
void decode_wait_status(int status, const char* path);

// Quote a text for "/bin/sh" (single quotes, embedded quotes escaped), so an
// operator-typed name can never add a command.
std::string shell_quote(const char* text);
