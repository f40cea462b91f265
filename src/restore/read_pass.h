// The read pass shared by every mode that reads an archive: the archive
// header read, the file loop with resynchronisation over damaged blocks,
// the skip of data nobody read, the early stop, and the reports of block
// errors, skipped files and names not found.
#pragma once

#include <cstdint>

struct archive_block;
struct file_info;

// A mode's per-file handler: called positioned on the file header with the
// decoded record; may read the file's data blocks (next_block, ar_read) and
// none beyond them. The result is ignored.
typedef int (*file_handler)(archive_block* header, file_info* file);

// Run the pass frame for mode letter x, t, d, i or g.
void run_read_pass(char mode);
// The file loop on the archive the pass frame has opened.
void read_pass(file_handler handler);

// Run-wide reader state, kept across passes.
extern bool first_header_pending;      // no file header found yet in this run

// Read and check the archive header (called by ar_open when reading).
void read_archive_header();
// The first block is no archive header: warn and ask the operator.
void bad_magic(archive_block* block);
// Take the archive's buffer size and open the archive again with it.
void adopt_buffer_size(uint32_t bytes);

// W033 and W010 for the file's block errors.
void report_block_errors(file_info* file);
// I245 for the file's skip reason (verbosity 5 and more), once.
void report_skipped(file_info* file);
// W068 for a name no archive file matched.
void report_not_found(const char* name);

// The restore floor as a fresh process has it (tests, fuzz targets).
void reset_restore_for_tests();
