// Compressing the data of one file, once: the state a thread keeps to do it
// (its coder's tables and an input buffer), the store that keeps the
// compressed data until it is written into the archive (in memory up to a
// bound, the rest in a temporary file that has no name from the start), and
// what the coding met. Nothing here reports or touches the run's records:
// the coding runs on the main thread and on worker threads alike, and the
// caller reports the outcome in the order of the archive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/lzw.h"

struct iovec;

// What the coding of a file asks for, taken from the run's settings by the
// caller (a worker never reads them itself).
struct file_coder_config {
    int bits = 16;               // -N as given (the coder clamps it)
    int64_t overflow_size = 0;   // ZBUFSIZE: a longer compressed form is an overflow
    int64_t memory_limit = 0;    // bytes of it kept in memory; the rest goes to a temporary file
    std::string spill_dir;       // QEBTMPDIR, where that file is made
};

// The compressed data of one file: its first memory_used bytes in memory,
// the next spilled bytes in the temporary file.
struct kept_data {
    unsigned char* memory = nullptr;
    int64_t memory_capacity = 0;  // bytes allocated (or lent)
    bool memory_lent = false;     // the memory is the caller's: never grown or freed here
    int64_t memory_used = 0;
    int spill_fd = -1;            // the temporary file, or -1
    int64_t spilled = 0;          // bytes in it
    bool complete = true;         // every byte the coder produced is kept
    int spill_errno = 0;          // why not (the failed creation or write)
    bool dropped = false;         // none is: the compressed form grew larger than the file
};

// How the coding of a file ended.
enum coder_outcome {
    CODED = 0,                // the whole file was compressed
    CODE_READ_ERROR,          // a read of the file failed (read_errno)
    CODE_ALREADY_COMPRESSED,  // the file is itself a compress stream
    CODE_NO_TABLES,           // the coder's tables could not be had (tables_size)
    CODE_STOPPED,             // given up on request
};

struct coded_file {
    coder_outcome outcome = CODED;
    int read_errno = 0;
    size_t tables_size = 0;
    int64_t bytes_in = 0;         // bytes read from the file
    int64_t compressed_size = 0;  // bytes the coder produced, kept or not
    const char* reason = nullptr; // the coder's reason of a failure
};

// The working state of one thread that codes files.
struct file_coder {
    lzw_tables* tables = nullptr;   // null: the main thread's
    unsigned char* input = nullptr; // ZINBUFSIZE bytes
    long input_size = 0;
    void (*poll)() = nullptr;       // called around each read (the main thread's signal check)
    const std::atomic<bool>* stop = nullptr;  // once set, the file is given up
};

// Compress the file open on fd from its current position to its end into
// kept (emptied first). With a file_size (the size examined), a compressed
// form that grows larger is not kept: such a file is stored as it is, and
// only its compressed size counts. Returns 0 when it was coded, -1
// otherwise; the outcome and the counts are in *result either way.
int code_file(file_coder* coder, int fd, const file_coder_config& config, kept_data* kept,
              coded_file* result, int64_t file_size = -1);
// The same with the stream handed to routines of the caller: start(context)
// before the first byte, output(context, data, count) for every piece
// (-1 stops the coder). Returns 0 or -1, the outcome in *result.
int code_file_to(file_coder* coder, int fd, int bits, int (*start)(void* context),
                 int (*output)(void* context, const unsigned char* data, long count), void* context,
                 coded_file* result);

// Compressed bytes of one file kept in memory at most, for a ZBUFSIZE of
// zbuf_size: the smaller of the two, whichever thread codes the file, so
// that what goes to the temporary file (and a full temporary directory,
// W257) does not depend on the number of threads.
constexpr int64_t KEPT_MEMORY_MAX = 4 << 20;
int64_t kept_memory_limit(int64_t zbuf_size);

// The bytes kept.
int64_t kept_size(const kept_data& kept);
// Copy the kept bytes from offset on into the count buffers of iov (their
// lengths as given), with one read of the temporary file for the part that
// lies there. Returns 0, or -1 (errno set) when the file cannot be read.
int kept_gather(const kept_data& kept, int64_t offset, const struct iovec* iov, int count);
// Forget the kept bytes and close the temporary file; the memory stays for
// the next file. Returns nothing.
void kept_clear(kept_data* kept);
// kept_clear, and free the memory unless it is lent. Returns nothing.
void kept_release(kept_data* kept);

// Give back the memory of the store beyond the bytes it holds, so that a
// store waiting to be written takes no more than its data. Returns nothing.
void kept_trim(kept_data* kept);
// The most memory a store with this limit takes for the compressed data of
// a file of file_size bytes (the store grows by doubling). Returns it.
int64_t kept_memory_bound(int64_t file_size, int64_t memory_limit);

// Make an unnamed private temporary file in dir (the current directory
// when empty): it has no name to remove, so none is ever left behind.
// Where the file system cannot make one, a named one ("tmp.b" and six
// characters) is made and removed at once. Returns the descriptor, or -1
// (errno set).
int open_spill_file(const std::string& dir);
