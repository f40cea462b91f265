// Path translation on restore (-T, -PA) and the smart-restore patterns.
#pragma once

struct file_info;

// Translate the record's path and link name; 1 when the file is to be
// processed, 0 when it is skipped (report: give I215 and W241).
int translate_names(file_info* file, bool report);

// Load the -T table; errors end the run (E218, E219).
void load_translation(const char* file);
void add_translation(const char* from, const char* to);
extern bool translation_on;
void show_translation_table();
void load_smartrest();
int smart_match(const char* path);
