// The LZW decoder, as a stream and through restoring a compressed entry.
//
// Input: one byte of options, four bytes of the uncompressed size the
// header states (little-endian, taken modulo 4 Mb), then the compressed stream.
//   bit 0  0: the stream alone: decoded in memory in units of the
//          option-chosen size; with bit 1, the rest is also compressed and
//          decoded again, which must give it back unchanged.
//          1: the stream is the data of a compressed file in an archive,
//          restored by -x (or compared by -d with bit 1); bit 2 keeps it
//          inside its header; bit 3 marks the file sparse; bit 4 gives -S 1k.
//   bits 5-7  code width recorded in the header, 9 to 16 (and the unit size
//          of the stream decoder).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/lzw.h"
#include "fuzz_archive.h"
#include "fuzz_run.h"

namespace {

const unsigned char* in_data;
size_t in_size;
size_t in_chunk;      // bytes handed over per input call
int64_t out_total;
int64_t out_limit;
std::string* collected;  // output kept for the round trip, or nullptr

long feed(void*, const unsigned char** data)
{
    if (in_size == 0)
        return 0;
    size_t n = in_size < in_chunk ? in_size : in_chunk;
    *data = in_data;
    in_data += n;
    in_size -= n;
    return static_cast<long>(n);
}

int drain(void*, const unsigned char* data, long count)
{
    out_total += count;
    if (out_total > out_limit) {
        fprintf(stderr, "lzw_decompress gave %lld bytes, more than the %lld expected\n",
                static_cast<long long>(out_total), static_cast<long long>(out_limit));
        abort();
    }
    if (collected)
        collected->append(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
    return 0;
}

std::string compressed_out;
int gather(void*, const unsigned char* data, long count)
{
    compressed_out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
    return 0;
}

// Decode stream in units of unit bytes, expecting expected bytes.
int decode(const std::string& stream, int64_t expected, long unit, std::string* keep)
{
    in_data = reinterpret_cast<const unsigned char*>(stream.data());
    in_size = stream.size();
    in_chunk = 1792;
    out_total = 0;
    out_limit = expected;
    collected = keep;
    std::vector<unsigned char> outbuf(static_cast<size_t>(unit));
    lzw_io io;
    io.input = feed;
    io.output = drain;
    return lzw_decompress(&io, expected, outbuf.data(), unit);
}

void stream_alone(uint8_t options, int64_t expected, const std::string& stream)
{
    static const long units[8] = {1, 7, 512, 1792, 4096, 6144, 65536, 1 << 20};
    long unit = units[(options >> 5) & 7];
    decode(stream, expected, unit, nullptr);
    if (!(options & 0x02))
        return;
    // Round trip: what the coder makes of the bytes the decoder gives back.
    int bits = 9 + ((options >> 5) & 7);
    compressed_out.clear();
    in_data = reinterpret_cast<const unsigned char*>(stream.data());
    in_size = stream.size();
    in_chunk = 4096;
    lzw_io io;
    io.input = feed;
    io.output = gather;
    if (lzw_compress(&io, bits) != 0)
        return;
    std::string back;
    int64_t original = static_cast<int64_t>(stream.size());
    if (decode(compressed_out, original, unit, &back) != 0 || back != stream) {
        fprintf(stderr, "round trip of %zu bytes at %d bits gave %zu bytes back\n", stream.size(),
                bits, back.size());
        abort();
    }
}

}  // namespace

QEB_FUZZ_TARGET(lzw)
{
    fuzz_session_start("lzw", true);
}

QEB_FUZZ_INPUT(lzw)
{
    if (size < 5)
        return 0;
    uint8_t options = data[0];
    uint32_t stated = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                      static_cast<uint32_t>(data[3]) << 16 | static_cast<uint32_t>(data[4]) << 24;
    int64_t expected = stated % (4u << 20);
    std::string stream(reinterpret_cast<const char*>(data + 5), size - 5);
    if (!(options & 0x01)) {
        fuzz_run([&] { stream_alone(options, expected, stream); });
        return 0;
    }
    int bits = 9 + ((options >> 5) & 7);
    std::string image = fuzz_one_file_archive(stream, true, expected, bits, (options & 0x04) != 0,
                                              (options & 0x08) ? 0x41 : 0);
    std::string archive = fuzz_path("archive");
    fuzz_write_file(archive, image.data(), image.size());
    std::vector<std::string> args = {(options & 0x02) ? "-d" : "-x", "-B", "-f", archive};
    if (options & 0x10)
        args.insert(args.end(), {"-S", "1k"});
    if (options & 0x02) {
        // Something to compare with: a file of the stated size.
        std::string disk(static_cast<size_t>(expected < 65536 ? expected : 65536), 'a');
        fuzz_write_file(fuzz_path("work/packed"), disk.data(), disk.size());
    }
    fuzz_run([&] { fuzz_program(args); });
    fuzz_empty_dir(fuzz_path("work"));
    return 0;
}
