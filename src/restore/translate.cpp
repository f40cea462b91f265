// Placeholder until path translation lands.
#include "restore/translate.h"
// Lets every file record through with its names unchanged; adding a translation only sets
// translation_on.
int translate_names(file_info*, bool) { return 1; }
void load_smartrest() {}
bool translation_on;
void load_translation(const char*) {}
void add_translation(const char*, const char*) { translation_on = true; }
void show_translation_table() {}
