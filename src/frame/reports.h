// The program's self-descriptions: usage, help, table dumps, size texts.
#pragma once

#include <cstdint>

void print_usage();
void print_help();
void print_translation_table();
void media_size_text();
const char* gigabytes_text(uint32_t blocks, bool with_unit);
const char* megabytes_text(uint32_t blocks, bool with_unit);
void log_device_line();
