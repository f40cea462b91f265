// The compression work of the run: the roles of the LZW coder (measuring,
// streaming, restoring, comparing), their buffers, the coder's tables and
// the state of the file being worked on. Creation compresses into memory
// and into the archive (create/compress.h); the read passes decompress into
// a file or against one (restore/decompress.h). Both take what they share
// from here.
#pragma once

#include <cstddef>
#include <cstdint>

struct file_info;
struct kept_data;
struct file_coder;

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
    bool streaming = false;       // compress again while writing (the data could not be kept)
    kept_data* kept = nullptr;    // where the compressed data is kept until written, or nullptr
    int64_t bytes_in = 0;         // bytes read from the file (or from the archive)
    int64_t bytes_out = 0;        // bytes the coder produced
    int64_t bytes_written = 0;    // bytes put into data blocks (or into the file)
    bool ended = false;           // the input has ended
    bool failed = false;          // the compression or decompression failed
    const char* reason = nullptr; // why it failed, or nullptr
    char reason_text[64] = "";    // room for a reason made up of counts
};

// The role buffers, each allocated the first time a role needs it (sizes
// from the global parameters of the same names).
struct compression_buffer_set {
    unsigned char* zinbuf = nullptr;   // file data read while compressing (ZINBUFSIZE)
    long zinbuf_size = 0;
    unsigned char* zbuf = nullptr;     // in-memory compressed data (ZBUFSIZE)
    int64_t zbuf_size = 0;
    unsigned char* zoutbuf = nullptr;  // decompressed output unit (ZOUTBUFSIZE)
    long zoutbuf_size = 0;             // (and the size of zcmpbuf)
    unsigned char* zcmpbuf = nullptr;  // disk data compared with an output unit (ZOUTBUFSIZE)
};

// Set the role for what comes next, allocating its buffers the first time
// (E035, E191). Returns 0, or -1 when the module cannot serve it.
int compress_set_role(int role);
// The role now set (ZROLE_NONE before the first).
int compress_role();
// Set the role the pass's compression mode (run_options) asks for; called
// when the archive is opened. Returns 0 or -1.
int compression_setup_for_pass();

// The role buffers as compress_set_role left them.
const compression_buffer_set& compression_buffers();
// True while compression may still be tried: every role buffer could be had
// and the coder's tables have not been refused with -S or -Z.
bool compression_usable();
// Make the coder's tables fit a width, the first time or when a wider
// stream comes (the lzw_io tables routine). Returns 0, or -1 (E035; with
// -S or -Z also W101, and no compression is tried again in this run).
int compression_tables(void* context, int bits);
// The tables of a coding could not be had (size bytes): E035, and with -S
// or -Z also W101 and no compression for the rest of the run. Returns nothing.
void compression_tables_refused(size_t size);
// The main thread's coder (its input buffer is the role's) and the store
// that keeps its file's compressed data (the in-memory buffer of the
// measuring role, then a temporary file). Valid once that role is set.
file_coder& compression_main_coder();
kept_data& compression_main_kept();
// Start the work on a file: reset the per-file state (keeping the streaming
// mark and the store) and point file->zstate at it. Returns nothing.
void compression_start(file_info* file);
// The file the work is for since compression_start, and its state.
file_info* compression_file();
compression_state& compression_file_state();
// Record why the work failed unless a reason is already there. Returns nothing.
void compression_fail(const char* reason);

// Allocation routine of the role buffers (tests replace it to exhaust memory).
extern void* (*compress_alloc)(size_t size);

// Forget every buffer, role, mark and the coder's tables (only for tests
// that need a fresh module).
void compress_reset_for_tests();

// The codec floor as a fresh process has it (tests, fuzz targets).
void reset_codec_for_tests();
