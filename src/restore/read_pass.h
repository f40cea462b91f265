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

// Run-wide reader state: set by each archive header read, kept across passes.
extern uint32_t archive_artime;        // creation time of the archive read; 0 = unknown
extern char archive_id_text[13];       // its archive id
extern int archive_release_level;      // release * 1000 + level of its writer
extern bool first_header_pending;      // no file header found yet in this run

// Read and check the archive header (called by ar_open when reading).
void read_archive_header();
// The archive id of a block (or of this run when block is nullptr).
const char* archive_id(const archive_block* block);
// Archive release level (taken from block when given) minus major * 1000 + minor.
int TestReleaseLevel(const archive_block* block, int major, int minor);

// 1 a file header (kind and checksum), 0 a block of zeros, -1 anything else.
int is_file_header(const archive_block* block);
// Data blocks behind the record's file header, as the writer lays them out.
int64_t file_data_blocks(const file_info* file);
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
