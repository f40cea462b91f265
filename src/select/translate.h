// Path translation on restore (-T, -PA, shortened directory names) and the
// smart-restore patterns that name files to be replaced through a temporary
// name.
#pragma once

struct file_info;

// Path translation is in force (-T given, -PA, or a directory name was shortened).
extern bool translation_on;

// Longest logical line of a translation table file.
constexpr int TRANSLATION_LINE_MAX = 2147;

// Load the -T table and switch translation on. Every line is checked; when
// one or more failed (E219), or the file cannot be read (E218), the run ends.
void load_translation(const char* file);
// Add the translation of the prefix from to the prefix to. Returns 1 when
// added, 0 when an entry with the same match form of from exists.
int add_translation(const char* from, const char* to);
// Translate path by the first matching entry. Returns the translation (a
// buffer of the module, valid until the next call) or path itself; *used
// tells whether an entry was used, *overflow that the result did not fit.
const char* translate_path(const char* path, bool* used, bool* overflow);
// Translate the record's path and link name in place (I215 once per entry
// when report is set). Returns 1 when the file is to be processed, 0 when it
// is to be skipped (W217, W241, or a directory that translates to the top).
int translate_names(file_info* file, bool report);
// Length of the to prefix of a forced entry ("f" in its third field) that
// the last translate_names put in front of the path (link false) or of the
// link name (link true); 0 when none. Extraction trusts that part of a
// name, which the operator wrote, and checks only the rest.
int forced_prefix_length(bool link);
// One I116 line per entry, in table order: "from" ==> "to".
void show_translation_table();
// Forget every entry and switch translation off (tests).
void clear_translations();

// Load QEBSMARTREST (W233 and the defaults for shared libraries when it
// cannot be read; W234 drops a bad line). Called at the start of each
// extraction pass.
void load_smartrest();
// 1 when a smart-restore entry matches path (literal and wildcard entries
// in the match form of level), 0 otherwise (also after E175).
int smart_match(const char* path, int level);
