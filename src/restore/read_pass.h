// The read pass shared by every mode that reads an archive.
#pragma once

#include <cstdint>

struct archive_block;

// Run the pass frame for mode letter x, t, d, i or g.
void run_read_pass(char mode);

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
