// Compression into the archive: deciding per file whether compression pays,
// compressing into memory, or straight into the archive's data blocks when
// the compressed form did not fit. The roles, buffers and per-file state
// are the compression module's (codec/compression.h).
#pragma once

#include <cstdint>

struct file_info;

// Input routine of the compressor: read up to ZINBUFSIZE bytes of the file
// into the input buffer. Returns the count, 0 at the end, -1 on failure.
long c_lzw_fillinbuf(file_info* file);

// Decide whether a candidate file (open at its start) is stored compressed;
// sets F_COMPRESSED, the compressed size, the in-memory data and the
// streaming mark. Returns 0, or -1 when compression failed (W091 follows).
int choose_compression(file_info* file);
// Compress the whole file into the in-memory buffer, counting the compressed
// size in full even when it does not fit. Returns 0 or -1.
int compress_to_memory(file_info* file);
// Compress the file a second time straight into the archive: stamps its
// header and writes every data block. Returns the file bytes read.
int64_t compress_to_archive(file_info* file);
