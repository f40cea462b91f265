// The identity of the archive being read and of the archive a block
// belongs to.
#pragma once

#include <cstdint>

struct archive_block;

// Set by each archive header read (restore/read_pass), kept across passes.
extern uint32_t archive_artime;        // creation time of the archive read; 0 = unknown
extern char archive_id_text[13];       // its archive id
extern int archive_release_level;      // release * 1000 + level of its writer

// The archive id of a block (or of this run when block is nullptr).
const char* archive_id(const archive_block* block);
// Archive release level (taken from block when given) minus major * 1000 + minor.
int TestReleaseLevel(const archive_block* block, int major, int minor);
// 1 a file header (kind and checksum), 0 a block of zeros, -1 anything else.
int is_file_header(const archive_block* block);
// Kind of a block as stored (its 16-bit magic field).
uint32_t block_kind(const archive_block* block);
