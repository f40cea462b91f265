// Placeholder until the reports land.
#include "frame/reports.h"
void print_help() {}
void print_translation_table() {}
