// The operator's side of the dialogue, as every floor reaches it: a table
// of functions that app/ fills at start-up with the terminal dialogue
// (app/dialogue). The floors below call the forwarders under the
// dialogue's own names and never the terminal itself.
#pragma once

struct file_info;

// Most times one question is asked before the run ends with E196.
constexpr int TTY_ATTEMPT_LIMIT = 11;

struct operator_interface {
    void (*alert)(const char* line, bool end_line);  // a class Q or A line (end_line: A)
    int (*ask)(const char* text, int default_letter, const char* accepted);
    int (*confirm)(const char* action, const char* path);  // Q119: 1 go on, 0 skip
    void (*newmedia)(int volume, const char* proposed, char* new_device, int size);
    int (*confirm_name)(const char* name, bool no_entry);
    void (*open)();           // open the query and reply devices now (before a fork)
    void (*save_modes)();     // terminal settings around a child command
    void (*restore_modes)();
};
// Install the table (kept, not copied). Without one, a line goes to the
// error stream, a question ends the run as in batch mode (E070), and
// opening or keeping terminal settings does nothing.
void set_operator_interface(const operator_interface* ops);

// Write a class Q or A message line to the operator, an A line ending its
// line. Returns nothing.
void tty_alert(const char* line, bool end_line);

// Ask text with a default letter until the first character of an answer is
// one of accepted; returns that character as typed, or the default for an
// empty answer.
int tty_ask(const char* text, int default_letter, const char* accepted);

// Per-file confirmation of -w and -u q: 1 go on with the file, 0 skip it.
// Without -w and -u q nothing is asked.
int tty_confirm(const char* action, const file_info* file);

// The media-change prompt for volume (counted from 1), proposing a device.
// new_device receives a device name typed, or stays empty.
void tty_newmedia(int volume, const char* proposed, char* new_device, int size);

// Confirm an archive device name: 1 accept, 0 refuse. no_entry: the device
// has no device table entry.
int nameconfirm(const char* name, bool no_entry);

// Open the query and reply devices when not yet open.
void tty_open();

// Save and restore the terminal settings of the reply device.
void tty_save_modes();
void tty_restore_modes();
