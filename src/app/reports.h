// The program's self-descriptions: usage, help and configuration report,
// version, translation table dump.
#pragma once

#include <cstdint>

// Help level 0 (written by the options module).
void print_usage();
// The answers to --help (synopsis and one line per option, grouped by mode)
// and --version (release, level, variant and build).
void print_long_help();
void print_version();
// Help level 1: the help file, then the configuration items.
void print_help();
// Help level 2 with -T: the path translation table.
void print_translation_table();
