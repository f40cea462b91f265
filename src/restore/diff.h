// Differences, inspection and header information: the handlers of modes d,
// i and the second form of g, and the archive header display.
#pragma once

struct archive_block;
struct file_info;

// Handlers of the read pass (modes d, i, and g given twice).
int diff_file(archive_block* header, file_info* file);
int inspect_file(archive_block* header, file_info* file);
int show_catalog(archive_block* header, file_info* file);
// Print the header information of the archive's first block (once per run).
void show_header_info(archive_block* block);
