// Path translation on restore (-T, -PA) and the smart-restore patterns.
#pragma once

// Load the -T table; errors end the run (E218, E219).
void load_translation(const char* file);
void add_translation(const char* from, const char* to);
extern bool translation_on;
void show_translation_table();
void load_smartrest();
int smart_match(const char* path);
