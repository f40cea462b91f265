// Listings: the table-of-contents handler and line, the per-file progress
// line every mode prints, and the ten-character mode text.
#pragma once

#include <cstdint>

struct archive_block;
struct file_info;

// The mode t handler: lists a named file (or one below a named path) that
// the operator confirms, and counts it for the summary. Returns 0.
int toc_file(archive_block* header, file_info* file);
// Build and issue one table-of-contents line.
void toc_line(const archive_block* header, const file_info* file);
// Build and issue one progress line at the run's verbosity; also feeds the
// compression figures of the summary.
void verbose_line(const file_info* file);
// Fill text (at least 11 bytes) with the ten-character form of mode.
void mode_string(uint32_t mode, char* text);
// Compression saving in percent of a file of size bytes stored in
// compressed bytes; 0 for an empty file.
long compression_saving(int64_t size, int64_t compressed);
