// Child commands: run with the real user and group ids, waited for, and
// their end decoded.
#pragma once

#include <string>
#include <sys/types.h>

struct device_entry;

extern pid_t child_pid;               // the running child, -1 when none
extern volatile int* child_running;   // shared with the double-buffering code
extern int child_exit_status;         // -1 until a normal exit is seen

// 1 when the child was reaped, 0 otherwise.
int run_command(const char* directory, const char* name, char* const argv[], int seconds);
// Exit status of "/bin/sh -c command", or -1.
int run_shell_command(const char* command, int seconds);
int run_shell();
int run_reset_command(const device_entry* entry);
bool stop_child(pid_t pid);
bool reset_ids();

// Quote a text for "/bin/sh" (single quotes, embedded quotes escaped), so an
// operator-typed name can never add a command.
std::string shell_quote(const char* text);
