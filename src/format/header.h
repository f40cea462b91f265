// The file header and the archive header: encoding and decoding a file's
// record, the names and the -L label, and stamping the blocks of the
// archive being written.
#pragma once

#include <cstdint>
#include <string>

#include "format/block.h"
#include "format/header.h"
#include "format/identity.h"
#include "format/link_text.h"
#include "format/entry_line.h"

// The -L label: true, with the text in *label, when there is one.
bool label_text(std::string* label);

// Fill the header names, the long-name area and flags 0x020/0x040. The long
// names go to file->longnames, or to a module-owned area that file->longnames
// is pointed at when it is null. False: a symbolic link that cannot be stored.
bool make_header_names(file_info* file);
// Fill the file-specific fields of a cleared file header block.
void encode_file_header(archive_block* block, file_info* file);
// Decode a file header into file (file->path and file->linkname must point to
// PATH_BUF-byte buffers; the link target is empty when there is none). Returns
// the header block, which is another pointer than block when the name had to
// be taken from the next block and the buffer was refilled; nullptr on misuse.
archive_block* decode_file_header(archive_block* block, file_info* file);
// Offset in a file header block at which small-file data starts (after the long names).
int header_data_offset(const file_info* file);
// The stored size of the record's data fits the room the long names leave
// in its header block (check it before using in-header data).
bool header_data_fits(const file_info* file);

// Data blocks behind the record's file header, as the writer lays them out:
// none for a link or data held in the header; for a raw-device header
// (flag 0x080) of a device the bytes from raw_offset up to its size, an end
// offset; for a regular file its stored size (the compressed size when
// compressed), ceiling(bytes / 1792); none for other types.
int64_t file_data_blocks(const file_info* file);

// Stamp the common header of the current output block and mark the buffer dirty.
void stamp_block(file_info* file, uint32_t kind);
// Stamp the run-wide fields of an already stamped block again (and the
// volume label when it is the first block of a volume), as stamp_block
// would now.
void restamp_run_fields(archive_block* block, bool first_of_volume);
void build_archive_header(file_info* archive);
void write_end_of_archive(file_info* archive);
