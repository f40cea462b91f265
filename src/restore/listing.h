// Listings: the table-of-contents handler and line.
#pragma once

#include <cstdint>

struct archive_block;
struct file_info;

// The mode t handler: lists a named file (or one below a named path) that
// the operator confirms, and counts it for the summary. Returns 0.
int toc_file(archive_block* header, file_info* file);
// Build and issue one table-of-contents line.
void toc_line(const archive_block* header, const file_info* file);
