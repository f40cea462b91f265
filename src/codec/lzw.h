// The LZW stream coder and decoder: the stream of the Unix compress utility
// (3-byte header, block mode, 9 to 16-bit codes, clear codes, packing in
// groups of eight codes). Both are driven through routines that the caller
// chooses: a start routine, an input routine and an output routine.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int LZW_MIN_BITS = 12;    // narrowest table the coder uses
constexpr int LZW_MAX_BITS = 16;    // widest code there is
constexpr int LZW_INIT_BITS = 9;    // width after the start and after a clear code
constexpr int LZW_CLEAR = 256;      // clear code (block mode)
constexpr int LZW_FIRST = 257;      // first free code in block mode
constexpr int LZW_CHECK_GAP = 10000;  // input bytes between two ratio checks
constexpr unsigned char LZW_MAGIC_1 = 0x1f;
constexpr unsigned char LZW_MAGIC_2 = 0x9d;
constexpr unsigned char LZW_BLOCK_MODE = 0x80;
constexpr unsigned char LZW_BITS_MASK = 0x1f;

// Coder output gathered before it goes to the output routine: a stage of
// this many bytes and room for what one stretch of input can add to it.
constexpr long LZW_OUT_STAGE = 16384;
constexpr long LZW_STRETCH = 4096;   // input bytes worked on between two room checks
constexpr long LZW_STAGE_BYTES = LZW_OUT_STAGE + 2 * LZW_STRETCH + 1024;

// The working memory of one coder: the table (the widest width met) and
// the output stage. Every thread that codes keeps its own; the program's
// main thread uses the module's (lzw_io::coder left null).
struct lzw_tables {
    unsigned char* slots = nullptr;    // tags, then codes (decoder: entries, lengths, stack)
    int table_bits = 0;                // widest stream the table holds (0 before the first use)
    uint32_t generation = 0;           // coder generation of live slots, 1..255
    bool slots_foreign = false;        // the decoder used the table since the coder last did
    void* (*alloc)(size_t size) = nullptr;  // allocation of the table (null: lzw_alloc)
    unsigned char stage[LZW_STAGE_BYTES];
};

// The routines that feed and drain one compression or decompression, and
// what it counted. The coder resets the counters and the reason when it
// starts; a routine that fails records its reason before returning -1.
// Every routine is given the context of the io record.
struct lzw_io {
    // Called once before anything is read; 0, or -1 to fail.
    int (*start)(void* context) = nullptr;
    // Makes the next input bytes available in *data; returns their count,
    // 0 at the end of the input, -1 on failure.
    long (*input)(void* context, const unsigned char** data) = nullptr;
    // Takes count output bytes; 0, or -1 to stop the coder.
    int (*output)(void* context, const unsigned char* data, long count) = nullptr;
    // Makes the tables fit streams of the given width; 0, or -1 (reported).
    // Null: the coder's tables are reserved here, and a failure leaves the
    // size that could not be had in failed_size.
    int (*tables)(void* context, int bits) = nullptr;
    void* context = nullptr;    // handed to every routine
    lzw_tables* coder = nullptr;  // the working memory (null: the main thread's)
    size_t failed_size = 0;     // allocation of the tables that failed
    int64_t bytes_in = 0;       // bytes taken from the input routine
    int64_t bytes_out = 0;      // bytes given to the output routine
    // Coder: clear codes emitted at a ratio equal to the best one. compress
    // keeps the table then; this coder clears it, so only streams without
    // such a clear are byte-identical to what compress makes.
    int64_t equal_ratio_clears = 0;
    int64_t clears = 0;         // coder: clear codes emitted
    // Coder: keep the table at an equal ratio as compress does (only for
    // comparing streams with compress; archives use the clearing rule).
    bool keep_at_equal_ratio = false;
    const char* reason = nullptr;  // why the coder failed
};

// Hash table slots for a code width (clamped to 12..16): a prime above
// twice the codes of that width.
long lzw_table_entries(int bits);

// Make the hash and code tables of the main thread's coder hold streams of
// this width; allocated once and enlarged only when a wider stream comes.
// Returns 0, or -1 with *failed_size the size of the allocation that failed.
int lzw_reserve_tables(int bits, size_t* failed_size);

// Release the main thread's tables; the next stream allocates them again.
void lzw_release_tables();

// The same for a coder of its own (a worker thread's). Returns 0 or -1.
int lzw_reserve(lzw_tables* coder, int bits, size_t* failed_size);
void lzw_release(lzw_tables* coder);

// Allocation routine of the tables (tests replace it to exhaust memory).
extern void* (*lzw_alloc)(size_t size);

// Compress everything the input routine gives into a stream of maximum code
// width bits (clamped to 12..16). Returns 0, or -1 with io->reason set.
int lzw_compress(lzw_io* io, int bits);

// Decompress the stream the input routine gives, handing the output over in
// units of unit bytes (the last one shorter) through the output routine,
// using outbuf (unit bytes) to gather them. Output stops when expected bytes
// have been produced. Returns 0, or -1 with io->reason set.
int lzw_decompress(lzw_io* io, int64_t expected, unsigned char* outbuf, long unit);
