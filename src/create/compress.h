// Compression into the archive: deciding per file whether compression pays,
// compressing it once and keeping the compressed data until it is written
// (in memory, then in a temporary file), or, when it cannot be kept,
// compressing it again straight into the archive's data blocks. The
// roles, buffers and per-file state are the compression module's
// (codec/compression.h).
#pragma once

#include <cstdint>

struct file_info;
struct coded_file;
struct kept_data;
struct file_coder_config;

// The settings of the coding of a file from the run's options and
// parameters, memory_limit bytes of the data kept in memory. Returns them.
file_coder_config compression_config(int64_t memory_limit);

// Decide whether a candidate file (open at its start) is stored compressed;
// sets F_COMPRESSED, the compressed size, the store of the data and the
// streaming mark. Returns 0, or -1 when compression failed (W091 follows).
int choose_compression(file_info* file);
// The same for a candidate file that was coded elsewhere (by a worker):
// coded is the outcome, kept the store of its data. The messages and the
// decision are those choose_compression gives for the same file. Returns 0
// or -1.
int choose_coded_compression(file_info* file, const coded_file& coded, kept_data* kept);
// Compress the whole file into the main store (the in-memory buffer, then
// a temporary file), counting the compressed size in full. Returns 0 or -1
// (the failure reported).
int compress_to_memory(file_info* file);
// Compress the file a second time straight into the archive, for a file
// whose data could not be kept: stamps its header and writes every data
// block. Returns the file bytes read.
int64_t compress_to_archive(file_info* file);
