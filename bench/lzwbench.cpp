// Benchmark driver for the LZW coder, built by bench/lzw.sh only (not part
// of the program):
//   lzwbench c BITS   compress standard input to standard output (as compress -c)
//   lzwbench d        decompress standard input to standard output (as compress -d -c)
//   lzwbench gen MIB  write MIB mebibytes of mixed test data to standard output
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "codec/lzw.h"

static unsigned char in_buffer[1 << 16];  // one read of standard input

// Read the next piece of standard input; returns its length, 0 at the end.
static long read_stdin(void*, const unsigned char** data)
{
    ssize_t n = read(0, in_buffer, sizeof in_buffer);
    if (n < 0)
        return -1;
    *data = in_buffer;
    return n;
}

// Write everything to standard output; returns 0 or -1.
static int write_stdout(void*, const unsigned char* data, long count)
{
    while (count > 0) {
        ssize_t n = write(1, data, static_cast<size_t>(count));
        if (n <= 0)
            return -1;
        data += n;
        count -= n;
    }
    return 0;
}

// Stand-in for the message catalogue the decoder reports through.
void report_message(int number, ...)
{
    fprintf(stderr, "lzwbench: message %d\n", number);
}

// Deterministic pseudo-random numbers (xorshift64); returns the next.
static uint64_t next_random()
{
    static uint64_t s = 0x243f6a8885a308d3ull;
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// Mixed data as a file system holds it: text, random (already compressed)
// data, runs of one byte, tables of growing numbers and small alphabets, in
// stretches of 4 to 260 KiB. Returns 0.
static int generate(long mib)
{
    static const char* words[] = {"the", "archive", "of", "block", "volume", "and", "header",
                                  "to", "file", "restore", "a", "checksum", "data", "in",
                                  "device", "is", "tape", "buffer", "for", "compress", "with",
                                  "static", "int", "return", "if", "else", "while", "struct"};
    const size_t nwords = sizeof words / sizeof words[0];
    size_t total = static_cast<size_t>(mib) << 20;
    std::string out;
    out.reserve(total + (300 << 10));
    uint32_t counter = 0;
    while (out.size() < total) {
        size_t n = (4u << 10) + next_random() % (256u << 10);
        size_t end = out.size() + n;
        switch (next_random() % 5) {
        case 0:  // text
            while (out.size() < end) {
                out += words[next_random() % nwords];
                out += (next_random() % 11 == 0) ? "\n" : " ";
            }
            break;
        case 1:  // random
            while (out.size() < end) {
                uint64_t r = next_random();
                out.append(reinterpret_cast<const char*>(&r), 8);
            }
            break;
        case 2:  // a run
            out.append(n, static_cast<char>(next_random()));
            break;
        case 3:  // a table of growing 32-bit numbers
            while (out.size() < end) {
                counter += 1 + next_random() % 17;
                out.append(reinterpret_cast<const char*>(&counter), 4);
            }
            break;
        default:  // a small alphabet
            while (out.size() < end)
                out += static_cast<char>('A' + next_random() % 6);
        }
    }
    out.resize(total);
    return write_stdout(reinterpret_cast<const unsigned char*>(out.data()), static_cast<long>(out.size()));
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: lzwbench c BITS | d | gen MIB\n");
        return 2;
    }
    if (strcmp(argv[1], "gen") == 0)
        return generate(argc > 2 ? atol(argv[2]) : 64) < 0 ? 1 : 0;
    lzw_io io;
    io.input = read_stdin;
    io.output = write_stdout;
    int rc;
    if (argv[1][0] == 'c') {
        rc = lzw_compress(&io, argc > 2 ? atoi(argv[2]) : 16);
    } else {
        static unsigned char out_unit[1 << 16];
        rc = lzw_decompress(&io, INT64_MAX, out_unit, sizeof out_unit);
    }
    if (rc < 0) {
        fprintf(stderr, "lzwbench: %s\n", io.reason ? io.reason : "failed");
        return 1;
    }
    return 0;
}
