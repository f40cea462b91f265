// Benchmark driver for the LZW coder: "lzwbench c BITS" compresses standard
// input to standard output, "lzwbench d" decompresses it, like compress -c
// and uncompress -c. Built by bench/lzw.sh only; not part of the program.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "create/lzw.h"

static unsigned char in_buffer[1 << 16];  // one read of standard input
static std::vector<unsigned char> input_all;  // the whole input (decoder)
static size_t input_pos;

// Read the next piece of standard input; returns its length, 0 at the end.
static long read_stdin(const unsigned char** data)
{
    ssize_t n = read(0, in_buffer, sizeof in_buffer);
    if (n < 0)
        return -1;
    *data = in_buffer;
    return n;
}

// Write everything to standard output; returns 0 or -1.
static int write_stdout(const unsigned char* data, long count)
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
    fprintf(stderr, "message %d\n", number);
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: lzwbench c BITS | d\n");
        return 2;
    }
    lzw_io io;
    io.input = read_stdin;
    io.output = write_stdout;
    int rc;
    if (argv[1][0] == 'c') {
        rc = lzw_compress(&io, argc > 2 ? atoi(argv[2]) : 16);
        if (getenv("LZWBENCH_EQUAL"))
            fprintf(stderr, "equal %ld\n", (long)io.equal_ratio_clears);
    } else {
        static unsigned char out_unit[1 << 16];
        rc = lzw_decompress(&io, INT64_MAX, out_unit, sizeof out_unit);
    }
    if (rc < 0) {
        fprintf(stderr, "lzwbench: %s\n", io.reason ? io.reason : "failed");
        return 1;
    }
    (void)input_all;
    (void)input_pos;
    return 0;
}
