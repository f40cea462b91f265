// File-data compression: deciding per file whether compression pays,
// compressing into memory or straight into the archive's data blocks, and
// decompressing into a restored file or against a file on disk.
#pragma once

#include <cstddef>
#include <cstdint>

struct file_info;

// Roles of the module, one at a time.
constexpr int ZROLE_NONE = 0;
constexpr int ZROLE_MEASURE = 1;   // compress a file into memory
constexpr int ZROLE_STREAM = 2;    // compress a file into the archive's data blocks
constexpr int ZROLE_RESTORE = 3;   // decompress into a file
constexpr int ZROLE_COMPARE = 4;   // decompress and compare with a file on disk

// Compression state of the file being worked on; file_info::zstate points at
// the module's one record after choose_compression. The counters and the
// reason are reset by the start of every compression or decompression.
struct compression_state {
    bool streaming = false;       // compress again while writing (did not fit in memory)
    int64_t bytes_in = 0;         // bytes read from the file (or from the archive)
    int64_t bytes_out = 0;        // bytes the coder produced
    int64_t bytes_written = 0;    // bytes put into data blocks (or into the file)
    bool ended = false;           // the input has ended
    bool failed = false;          // the compression or decompression failed
    const char* reason = nullptr; // why it failed, or nullptr
    char reason_text[64] = "";    // room for a reason made up of counts
};

// Set the role for what comes next, allocating its buffers the first time
// (E035, E191). Returns 0, or -1 when the module cannot serve it.
int compress_set_role(int role);
// The role now set (ZROLE_NONE before the first).
int compress_role();
// Set the role the pass's compression mode (run_options) asks for; called
// when the archive is opened. Returns 0 or -1.
int compression_setup_for_pass();
// Holes made when restoring sparse files during the run.
int64_t compression_holes();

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
// Decompress the file's stored data from the archive into file->fd, with
// holes for sparse files. Returns the bytes of the file restored.
int64_t decompress_to_file(file_info* file);
// Decompress the file's stored data and compare it with the disk file open
// on disk_fd. Returns true when they differ.
bool decompress_and_compare(file_info* file, int disk_fd);

// Allocation routine of the role buffers (tests replace it to exhaust memory).
extern void* (*compress_alloc)(size_t size);

// Forget every buffer, role and mark (only for tests that need a fresh module).
void compress_reset_for_tests();
