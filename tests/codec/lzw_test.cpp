// The LZW coder and decoder against the real compress of ncompress (its -d
// decodes; /usr/bin/uncompress may be gzip's), and the decoder's own failure
// rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/lzw.h"
#include "base/messages.h"
#include "harness.h"

namespace {

// Deterministic pseudo-random numbers (xorshift64).
struct prng {
    uint64_t s;
    explicit prng(uint64_t seed) : s(seed * 0x9e3779b97f4a7c15ull + 1) {}
    uint64_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

std::string random_bytes(prng& r, size_t n)
{
    std::string out(n, '\0');
    for (auto& c : out)
        c = static_cast<char>(r.next() >> 56);
    return out;
}

std::string text_bytes(prng& r, size_t n)
{
    static const char* words[] = {"archive", "block", "volume", "the", "of", "a", "tape",
                                  "restore", "header", "file", "checksum", "and", "to",
                                  "compress", "data", "device", "is", "in", "for", "buffer"};
    std::string out;
    while (out.size() < n) {
        out += words[r.next() % 20];
        out += (r.next() % 9 == 0) ? ".\n" : " ";
    }
    out.resize(n);
    return out;
}

// A few MiB that make the table fill and clear codes come: stretches of
// text, random bytes, runs and a small alphabet, of varying lengths.
std::string mixed_bytes()
{
    prng r(42);
    std::string out;
    while (out.size() < 3u << 20) {
        size_t n = 3000 + r.next() % 60000;
        switch (r.next() % 4) {
        case 0: out += random_bytes(r, n); break;
        case 1: out += text_bytes(r, n); break;
        case 2: out += std::string(n, static_cast<char>(r.next())); break;
        default:
            for (size_t i = 0; i < n; ++i)
                out += static_cast<char>(r.next() % 3);
        }
    }
    return out;
}

// Stretches of random bytes and of a three-letter alphabet in turn: the
// ratio swings up and down, so the table is cleared without the ratio ever
// equalling the best one, at every width.
std::string alternating_bytes()
{
    prng r(1);
    std::string out;
    for (int i = 0; out.size() < 600000; ++i) {
        size_t n = 40000 + r.next() % 80000;
        for (size_t k = 0; k < n; ++k)
            out += (i % 2) ? static_cast<char>(r.next() >> 56) : static_cast<char>(r.next() % 3);
    }
    return out;
}

// The coder and decoder driven over strings.
const std::string* feed_data;  // input of the coder or decoder
size_t feed_pos;
size_t feed_piece;             // bytes handed out per input call
std::string sink;              // what the output routine received
std::vector<long> sink_units;  // the length of each output call

long feed(void*, const unsigned char** data)
{
    size_t n = std::min(feed_piece, feed_data->size() - feed_pos);
    *data = reinterpret_cast<const unsigned char*>(feed_data->data()) + feed_pos;
    feed_pos += n;
    return static_cast<long>(n);
}

int drain(void*, const unsigned char* data, long count)
{
    sink.append(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
    sink_units.push_back(count);
    return 0;
}

std::string compress_string(const std::string& input, int bits, lzw_io* io)
{
    feed_data = &input;
    feed_pos = 0;
    feed_piece = 4096;
    sink.clear();
    io->input = feed;
    io->output = drain;
    EXPECT_EQ(lzw_compress(io, bits), 0);
    return sink;
}

// Decompress; returns the reason of a failure, or "" on success.
std::string decompress_string(const std::string& stream, int64_t expected, std::string* out,
                              long unit = 6144, size_t piece = 1792)
{
    feed_data = &stream;
    feed_pos = 0;
    feed_piece = piece;
    sink.clear();
    sink_units.clear();
    lzw_io io;
    io.input = feed;
    io.output = drain;
    std::vector<unsigned char> buffer(static_cast<size_t>(unit));
    int rc = lzw_decompress(&io, expected, buffer.data(), unit);
    *out = sink;
    if (rc < 0)
        return io.reason ? io.reason : "(no reason)";
    return "";
}

// A stream of 9-bit codes after a 16-bit block-mode header.
std::string stream_of_codes(const std::vector<unsigned>& codes)
{
    std::string out = "\x1f\x9d\x90";
    uint64_t acc = 0;
    int bits = 0;
    for (unsigned code : codes) {
        acc |= static_cast<uint64_t>(code) << bits;
        bits += 9;
        while (bits >= 8) {
            out += static_cast<char>(acc & 0xff);
            acc >>= 8;
            bits -= 8;
        }
    }
    if (bits > 0)
        out += static_cast<char>(acc & 0xff);
    return out;
}

run_result run_peer(const std::string& program, const std::vector<std::string>& args,
                    const std::string& input)
{
    return run_program(program, args, {{"PATH", "/usr/bin:/bin"}}, "/", input);
}

struct sample {
    const char* name;
    std::string data;
};

std::vector<sample> samples()
{
    prng r(7);
    return {{"empty", ""},
            {"one byte", "x"},
            {"text", text_bytes(r, 200000)},
            {"random", random_bytes(r, 300000)},
            {"zeros", std::string(100000, '\0')},
            {"mixed", mixed_bytes()},
            {"alternating", alternating_bytes()}};
}

}  // namespace

// Every sample at every width: compress -d reads our streams, we read what
// compress makes, and the streams are byte for byte those of compress. Our
// coder clears the table also when the ratio equals the best one, where
// compress keeps it; a stream with such a clear differs from that point on,
// so with compress's rule switched on every stream must be identical, and
// with ours only those without such a clear.
TEST(LzwPeer, StreamsInteroperateWithCompressAtEveryWidth)
{
    int identical_with_clears = 0;
    for (const sample& s : samples()) {
        for (int bits = 12; bits <= 16; ++bits) {
            SCOPED_TRACE(std::string(s.name) + " at " + std::to_string(bits) + " bits");
            lzw_io ours;
            std::string stream = compress_string(s.data, bits, &ours);
            EXPECT_EQ(ours.bytes_in, static_cast<int64_t>(s.data.size()));
            EXPECT_EQ(ours.bytes_out, static_cast<int64_t>(stream.size()));

            run_result back = run_peer("/usr/bin/compress", {"-d", "-c"}, stream);
            EXPECT_EQ(back.status, 0) << back.err;
            EXPECT_TRUE(back.out == s.data) << "compress -d gave " << back.out.size() << " bytes";

            // -f: compress writes its output even when it saves nothing.
            run_result peer = run_peer("/usr/bin/compress", {"-c", "-f", "-b", std::to_string(bits)},
                                       s.data);
            ASSERT_TRUE(peer.status == 0 || peer.status == 2) << peer.err;
            std::string decoded;
            EXPECT_EQ(decompress_string(peer.out, static_cast<int64_t>(s.data.size()), &decoded), "");
            EXPECT_TRUE(decoded == s.data) << "decoded " << decoded.size() << " bytes";

            lzw_io as_compress;
            as_compress.keep_at_equal_ratio = true;
            EXPECT_TRUE(compress_string(s.data, bits, &as_compress) == peer.out);
            if (ours.equal_ratio_clears == 0) {
                EXPECT_TRUE(stream == peer.out);
                if (ours.clears > 0 && stream == peer.out)
                    ++identical_with_clears;
            }
            if (std::string(s.name) == "mixed" || std::string(s.name) == "alternating") {
                EXPECT_GT(ours.clears, 0) << "the table never filled";
            }
        }
    }
    // The rule-for-rule comparison must also have met streams with clear codes.
    EXPECT_GT(identical_with_clears, 0);
}

TEST(LzwCoder, HeaderDeclaresTheClampedWidth)
{
    struct { int asked; unsigned char declared; } rows[] = {
        {16, 0x90}, {12, 0x8c}, {14, 0x8e}, {20, 0x90}, {9, 0x8c}, {0, 0x8c}};
    std::string zeros(100000, '\0');
    for (const auto& row : rows) {
        lzw_io io;
        std::string stream = compress_string(zeros, row.asked, &io);
        ASSERT_GE(stream.size(), 3u);
        EXPECT_EQ(static_cast<unsigned char>(stream[0]), 0x1f) << row.asked;
        EXPECT_EQ(static_cast<unsigned char>(stream[1]), 0x9d) << row.asked;
        EXPECT_EQ(static_cast<unsigned char>(stream[2]), row.declared) << row.asked;
        EXPECT_LT(stream.size(), 1000u) << row.asked;
    }
}

TEST(LzwDecoder, FailuresGiveTheirReasons)
{
    struct {
        const char* what;
        std::string stream;
        const char* reason;
    } rows[] = {
        {"gzip magic", std::string("\x1f\x8b\x08\x00\x00\x00", 6), "bad header"},
        {"second magic byte", std::string("\x1f\x9e\x90\x61\x00", 5), "bad header"},
        {"header only", "\x1f\x9d\x90", "unexpected EOF"},
        {"cut header", "\x1f\x9d", "unexpected EOF"},
        {"nothing", "", "unexpected EOF"},
        // Codes the coder cannot have made yet. Decoding them would follow
        // table entries that were never defined (a code that is its own
        // prefix, a chain that loops), so they are refused before that, as
        // compress refuses them; with them no stream reaches the checks for
        // a repeating code or a chain longer than the table.
        {"first code not a character", stream_of_codes({300, 97}), "corrupt input"},
        {"clear code first", stream_of_codes({256, 97}), "corrupt input"},
        {"code beyond the next one", stream_of_codes({97, 258, 258, 258}), "corrupt input"},
        {"undefined code after a clear", stream_of_codes({97, 98, 257, 98, 98, 98, 98, 256, 99, 258}),
         "corrupt input"},
    };
    for (const auto& row : rows) {
        std::string out;
        EXPECT_EQ(decompress_string(row.stream, 1 << 20, &out), row.reason) << row.what;
        if (std::string(row.reason) == "corrupt input") {
            EXPECT_NE(run_peer("/usr/bin/compress", {"-d", "-c"}, row.stream).status, 0) << row.what;
        }
    }
    // Not too strict: the code defined last, and the clear code, where they
    // are valid (a clear ends its group of eight codes).
    std::string valid = stream_of_codes({97, 257, 258, 98, 98, 98, 98, 256, 99, 99, 257});
    std::string out;
    EXPECT_EQ(decompress_string(valid, 100, &out), "");
    EXPECT_EQ(out, "aaaaaabbbbcccc");
    EXPECT_EQ(run_peer("/usr/bin/compress", {"-d", "-c"}, valid).out, out);
}

TEST(LzwDecoder, WidthAboveSixteenIsRefusedWithE092)
{
    reset_reporting_for_tests();
    testing::internal::CaptureStderr();
    std::string out;
    std::string reason = decompress_string(std::string("\x1f\x9d\x91\x61\x00", 5), 10, &out);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reason, "bad number of bits");
    EXPECT_TRUE(has_code(err, "E092")) << err;
    EXPECT_NE(err.find("bad number of bits (17) for compression (max 16)"), std::string::npos) << err;
}

// A stream declaring fewer than 12 bits is read as a 12-bit stream: one
// made at 12 bits with its header claiming 10 decodes to its input, which
// it would not if the codes stopped widening at 10 bits.
TEST(LzwDecoder, DeclaredWidthBelowTwelveIsTakenAsTwelve)
{
    prng r(3);
    std::string input = random_bytes(r, 20000) + text_bytes(r, 20000);
    lzw_io io;
    std::string stream = compress_string(input, 12, &io);
    stream[2] = static_cast<char>(0x8a);
    std::string out;
    EXPECT_EQ(decompress_string(stream, static_cast<int64_t>(input.size()), &out), "");
    EXPECT_TRUE(out == input);
}

// Output comes in whole units but the last, stops at the expected size even
// when the stream holds more, and does not depend on how the input is cut.
TEST(LzwDecoder, OutputUnitsAndExpectedSize)
{
    prng r(11);
    std::string input = text_bytes(r, 50000) + random_bytes(r, 30000);
    lzw_io io;
    std::string stream = compress_string(input, 16, &io);
    struct { int64_t expected; long unit; size_t piece; } rows[] = {
        {80000, 6144, 1792}, {80000, 1, 7}, {80000, 65536, 1}, {12345, 1000, 1792}, {0, 6144, 1792}};
    for (const auto& row : rows) {
        std::string out;
        EXPECT_EQ(decompress_string(stream, row.expected, &out, row.unit, row.piece), "");
        EXPECT_TRUE(out == input.substr(0, static_cast<size_t>(row.expected))) << row.expected;
        for (size_t i = 0; i + 1 < sink_units.size(); ++i)
            ASSERT_EQ(sink_units[i], row.unit) << "unit " << i;
        if (row.expected < 80000) {
            EXPECT_LT(feed_pos, stream.size()) << "input read past the expected size";
        }
    }
}

TEST(LzwCoder, InputFailureStopsTheCoder)
{
    lzw_io io;
    io.input = [](void*, const unsigned char**) -> long { return -1; };
    io.output = drain;
    sink.clear();
    EXPECT_EQ(lzw_compress(&io, 16), -1);
    EXPECT_STREQ(io.reason, "read error");
}

// Damaged streams (a few bytes overwritten at random, a hundred times, at
// two widths): the decoder ends by itself, never hands out more than the
// expected size, reads nothing outside its tables (the sanitizers watch),
// and refuses exactly the streams that compress refuses, decoding the
// others to what compress makes of them.
TEST(LzwDecoder, DamagedStreamsEndCleanlyAndAsCompressJudgesThem)
{
    prng r(2024);
    std::string input = text_bytes(r, 40000) + random_bytes(r, 20000) + std::string(5000, 'z');
    int refused = 0;
    for (int bits : {12, 16}) {
        lzw_io io;
        std::string stream = compress_string(input, bits, &io);
        for (int round = 0; round < 100; ++round) {
            SCOPED_TRACE("round " + std::to_string(round) + " at " + std::to_string(bits) + " bits");
            std::string damaged = stream;
            int changes = 1 + static_cast<int>(r.next() % 8);
            for (int k = 0; k < changes; ++k)
                damaged[3 + r.next() % (damaged.size() - 3)] = static_cast<char>(r.next());
            std::string out;
            std::string reason = decompress_string(damaged, static_cast<int64_t>(input.size()), &out);
            ASSERT_LE(out.size(), input.size());
            // Without a size to stop at, as compress decodes.
            std::string all;
            std::string whole_reason = decompress_string(damaged, INT64_MAX, &all);
            run_result peer = run_peer("/usr/bin/compress", {"-d", "-c"}, damaged);
            EXPECT_EQ(whole_reason == "", peer.status == 0) << whole_reason << " / " << peer.err;
            if (whole_reason == "" && peer.status == 0) {
                EXPECT_TRUE(all == peer.out) << all.size() << " bytes, compress " << peer.out.size();
            }
            refused += whole_reason != "";
        }
    }
    EXPECT_GT(refused, 0);
}
