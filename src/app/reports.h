// The program's self-descriptions: usage, help and configuration report,
// translation table dump, media size texts and the device line of the log.
#pragma once

#include <cstdint>

// Fixed texts of this build. The id text is also written into every archive
// header (a 64-byte field: at most 63 characters).
extern const char qeb_edition_text[];
extern const char qeb_id_text[];
extern const char qeb_capability_text[];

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
// Append the description of the media size to the report line.
void media_size_text();
// A size in 2048-byte blocks as gigabytes or megabytes with two truncated
// decimals; the text lives in one static buffer the next call overwrites.
const char* gigabytes_text(uint32_t blocks, bool with_unit);
const char* megabytes_text(uint32_t blocks, bool with_unit);
// Log the archive device line (L167) once per run; called when the archive is
// opened. regular_file: the open archive is a regular file, which like a
// device entry with a seek granularity of at most 2048 bytes allows the
// buffer to shrink to one block where a pass only positions.
void log_device_line(bool regular_file = false);
