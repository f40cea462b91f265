// The execution log: one appended line per logged message.
#pragma once

// The log used when QEBEXECLOG names none.
constexpr const char* DEFAULT_EXEC_LOG = "/var/log/qebexeclog";

// Append one line (prefixed with date, pid and user) to the execution log.
// The text is written as it stands, never used as a format.
void log_line(const char* text);

// Log a line of a message through the repeat suppression (class letter and
// number identify the message).
void log_with_repeat_suppression(int number, char letter, const char* text);

// Forget the last logged message (after an E999 written directly).
void reset_log_repeat_state();
// Tests: forget the repeats and a log that could not be opened, as at the
// start of a run.
void reset_log_for_tests();
