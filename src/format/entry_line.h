// The entry line: the per-file progress line of every mode, creation -v
// included, and the long-form columns the table of contents shares.
#pragma once

#include <cstdint>

struct file_info;

// Build and issue one progress line at the run's verbosity, the archive
// standing at block block_now of volume volume_now (from 0); also feeds
// the compression figures of the summary.
void verbose_line(const file_info* file, int64_t block_now, int volume_now);
// Append the long-form columns (mode, links, owner, group, size, date) and
// the link part (the target of a symbolic link, the other name of a hard
// link) to the report line.
void append_long_columns(const file_info* file);
void append_link(const file_info* file);
// Fill text (at least 11 bytes) with the ten-character form of mode.
void mode_string(uint32_t mode, char* text);
// Compression saving in percent of a file of size bytes stored in
// compressed bytes; 0 for an empty file.
long compression_saving(int64_t size, int64_t compressed);
