// Numbered diagnostics: the catalogue, its one reporting routine, and the
// report-line builder used for listings, summaries and dumps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Message flags.
constexpr int MSG_ERRNO = 0x1;   // append the system's text for errno
constexpr int MSG_PREFIX = 0x2;  // start with "program: [C###] "

// Message classes.
constexpr int MSG_E = 1;  // error: error stream and log, counted
constexpr int MSG_W = 2;  // warning: error stream and log, counted
constexpr int MSG_Q = 3;  // query: terminal, no newline
constexpr int MSG_A = 4;  // alert: terminal, with newline
constexpr int MSG_I = 5;  // information: output stream
constexpr int MSG_L = 6;  // execution log only

struct message_entry {
    int number;
    int flags;
    int msg_class;
    const char* text;  // printf format; nullptr only in the closing row
};

extern const message_entry message_catalogue[];

// Highest message number of the catalogue, the last one the dump shows.
int max_message_number();

// The numbers of warnings and errors that end the run (E173, E174), set by
// every device lookup from QEBMAXWARNINGS and QEBMAXERRORS (config/devtab).
struct message_limits {
    int32_t max_warnings = 1000;   // QEBMAXWARNINGS
    int32_t max_errors = 500;      // QEBMAXERRORS
};
extern message_limits msg_limits;
// A child's own messages never end the run (a command's or a remote
// shell's child). Returns nothing.
void lift_message_limits();

// Report one message; the arguments are those of its text. May not return:
// reaching the warning or error limit ends the run.
void report_message(int number, ...);

// A message formatted when it was reported and delivered later: while the
// creation pass walks ahead of what it writes, the messages about files
// still to be written wait with them, so that they come out in the order
// of the archive, as they would if each file were written as it is met.
struct held_message {
    int number = 0;
    std::string line;   // as it is shown, the errno text included
    size_t code_at = 0; // where the class code starts (the log's part)
};
// Hold every message but a question (and those reported while one is
// being delivered) in *into instead of delivering it; nullptr delivers
// again. Returns nothing.
void hold_messages(std::vector<held_message>* into);
// What delivers the messages held now (nullptr for nothing): run before a
// question goes out while messages are held, before the operator is asked
// anything (base/operator), and before a fork (sys/timed), so that what is
// held comes first and no child inherits messages held for a thread it
// does not have. Returns nothing.
void set_held_flush(void (*hook)());
// Run that hook, if any. Returns nothing.
void flush_held();
// Whether messages are being held.
bool messages_held();
// Deliver a held message now as report_message would have: counted, routed
// by its class, and with checks the warning and error limits applied and
// signals acted on. Returns nothing (may not return, as report_message).
void deliver_held_message(const held_message& message, bool checks = true);

// Append formatted text to the report line; returns the characters added.
int append_report_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Append text as it is to the report line; returns the characters added.
int append_report_text(const std::string& text);

// A text as messages show it: each control character as a backslash and
// three octal digits, every other byte unchanged. Listing lines show the
// names they carry in this form too.
std::string visible_text(const char* text);
// A text as one word of a shell command line: its visible form, within
// single quotes unless it is made of letters, digits and "/._-+,:@%=" only.
std::string command_word(const char* text);

// Hold information lines in the output stream's buffer while a table of
// contents is listed (on), or write each at once (off: the default, and
// what passes use whose lines may be far apart, as when a large file is
// written between two -v lines); switching off writes out what is held.
// Returns nothing.
void hold_information_lines(bool on);
// Write out the information lines held in the output stream's buffer (a
// no-op when none is held). Called before anything the operator must see
// in order with them: other messages, questions, a fork, a slow read.
void release_held_output();
// From now on no information line is held (another process writes to the
// same output); what is held goes out first. Returns nothing.
void stop_holding_output();

// Report the report line as I116 and empty it.
void flush_report_line();

// Help level 4: the whole catalogue on standard output.
void dump_messages();

// Allocate size bytes (zeroed). When that fails and must is set, E035 ends the
// run; otherwise nullptr is returned. Release with free().
void* xalloc(size_t size, bool must);

// Find a catalogue row; the closing row when the number is unknown.
const message_entry* find_message(int number);

// Reset the reporting state (only for tests that report many messages).
void reset_reporting_for_tests();
