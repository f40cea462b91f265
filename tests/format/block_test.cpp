// Field encodings, the block checksum and the block predicates.
#include <random>
#include <vector>

#include "memory_io.h"

namespace {

// Checks the low-level block routines against fixed tables and against separate implementations:
// snprintf, a plain character loop, and the reader's ar_hex and ar_sum. Text fields come first,
// because the checksum and predicate tests use tohex and fromhex to plant and inspect values
// inside blocks. Fields have no terminating NUL, so their text is compared by explicit width. The
// random generators have fixed seeds, which makes a failure repeatable. The tests share the global
// run_opts, and one of them switches checksums off and on again.
std::string field_text(const unsigned char* p, int width)
{
    return std::string(reinterpret_cast<const char*>(p), width);
}

class Fields : public FormatTest {};

TEST_F(Fields, TohexWritesRightAlignedLowercaseWithBlanks)
{
    struct { uint32_t value; int width; const char* text; } cases[] = {
        {0, 8, "       0"},
        {0x2345, 4, "2345"},
        {0x1234, 4, "1234"},
        {300, 8, "     12c"},
        {0xffffffffu, 8, "ffffffff"},      // -1
        {0x12345, 4, "2345"},              // only the low 16 bits
        {0x100, 4, " 100"},                // inner zeros stay digits
        {0xabc, 2, "bc"},
        {7, 1, "7"},
        {0, 1, "0"},
    };
    for (const auto& c : cases) {
        // One byte more than the widest field, so that an 8-digit write still leaves a guard byte
        // to check.
        unsigned char field[9];
        memset(field, 'X', sizeof field);
        tohex(field, c.value, c.width);
        EXPECT_EQ(field_text(field, c.width), c.text) << c.value << "/" << c.width;
        EXPECT_EQ(field[c.width], 'X') << "no terminating NUL is written";
    }
}

TEST_F(Fields, FromhexReadsWhatTheFormatAllows)
{
    // The width, not a NUL, bounds the reading: the third case passes eight NULs and expects 0. A
    // field without a leading digit also gives 0, with no sign of an error in the value.
    struct { const char* text; int width; uint32_t value; } cases[] = {
        {"     12c", 8, 300},
        {"  1F", 4, 31},
        {"\0\0\0\0\0\0\0\0", 8, 0},
        {"        ", 8, 0},
        {"ffffffff", 8, 0xffffffffu},
        {"  12 34 ", 8, 0x12},       // stops at the first non-digit
        {"\t\n 1a", 5, 0x1a},        // any white space is skipped
        {"12345678", 4, 0x1234},     // never reads past the width
        {"      zz", 8, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fromhex(reinterpret_cast<const unsigned char*>(c.text), c.width), c.value) << c.text;

    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        // Shifting by 0 to 31 places gives short numbers as well as full 8-digit ones, so the
        // padding is exercised too.
        uint32_t v = rng() >> (rng() % 32);
        unsigned char field[8];
        tohex(field, v, 8);
        ASSERT_EQ(fromhex(field, 8), v);
        ASSERT_EQ(ar_hex(field, 8), v);
    }
}

TEST_F(Fields, TohexAgreesWithPrintfForEveryWidthAndDigitCount)
{
    // Every count of significant digits at every width, the digits 9/a and
    // f/0 at each place, and values wider than the field.
    std::mt19937 rng(5);
    std::vector<uint32_t> values = {0, 9, 10, 15, 16, 0x9a, 0xa9, 0xf0f0f0f0u, 0x0f0f0f0fu, 0x99999999u,
                                    0xaaaaaaaau, 0x80000000u, 0x7fffffffu};
    // Both sides of each power of two: at shift 4 these are 16 and 15, where the text grows from
    // one digit to two.
    for (int shift = 0; shift < 32; ++shift)
        values.push_back(1u << shift), values.push_back((1u << shift) - 1);
    for (int i = 0; i < 3000; ++i)
        values.push_back(rng() >> (rng() % 32));
    for (uint32_t v : values) {
        for (int width : {1, 2, 4, 8}) {
            // Width 8 is set apart because shifting a 32-bit value by 32 is undefined. At width 2
            // the mask is 0xff, so 0x12345 would keep 0x45.
            uint32_t kept = width == 8 ? v : v & ((1u << (4 * width)) - 1);
            char want[16];
            snprintf(want, sizeof want, "%*x", width, kept);
            unsigned char field[9];
            memset(field, 'X', sizeof field);
            tohex(field, v, width);
            ASSERT_EQ(field_text(field, width), want) << v << "/" << width;
            ASSERT_EQ(field[width], 'X');
        }
    }
}

TEST_F(Fields, FromhexAgreesWithACharacterByCharacterReading)
{
    // Fields as damaged media deliver them: blanks, control characters,
    // digits of both cases, letters beyond f, NULs and bytes above 127, at
    // every width.
    auto reference = [](const unsigned char* field, int width) {
        // White space is skipped only before the first digit; '\t' to '\r' covers the five control
        // characters from 9 to 13. Later blanks end the number.
        int i = 0;
        while (i < width && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r')))
            ++i;
        uint32_t value = 0;
        for (; i < width; ++i) {
            int c = field[i];
            int digit = c >= '0' && c <= '9' ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            if (digit < 0)
                break;
            // At most eight digits are read, so the shifts lose nothing from the 32-bit value.
            value = value << 4 | static_cast<uint32_t>(digit);
        }
        return value;
    };
    // Holds the neighbours of the accepted ranges: \b and \x0e around the white space, '/' and ':'
    // around the digits, '@' and 'G' around the capitals. The literal is split because a hex
    // escape would otherwise swallow the digits "09af" after it. The NUL inside belongs to the
    // set; the subtraction of 1 below drops just the terminating one.
    static const char alphabet[] = " \t\n\v\f\r\b\x0e" "09afAFgG/:@`" "\0\x80\xa0\xff";
    std::mt19937 rng(9);
    for (int i = 0; i < 200000; ++i) {
        unsigned char field[8];
        int blanks = static_cast<int>(rng() % 9);
        for (int j = 0; j < 8; ++j)
            field[j] = j < blanks && rng() % 4 != 0 ? ' ' : static_cast<unsigned char>(alphabet[rng() % (sizeof alphabet - 1)]);
        // Reading takes widths such as 3 or 5, which is more than tohex accepts: it refuses 3 as
        // misuse.
        int width = 1 + static_cast<int>(rng() % 8);
        ASSERT_EQ(fromhex(field, width), reference(field, width))
            << width << " [" << field_text(field, width) << "]";
        // The readers' check of a field against an expected value says the same.
        for (int w : {4, 8}) {
            uint32_t value = reference(field, w);
            ASSERT_TRUE(hex_field_is(field, value, w)) << w << " [" << field_text(field, w) << "]";
            ASSERT_FALSE(hex_field_is(field, value + 1, w)) << w << " [" << field_text(field, w) << "]";
            // Counts at w 4 alone; at w 8 the condition is false anyway. Four digits hold at most
            // 0xffff, so an expected value with bit 16 set must be refused, not cut to its low 16
            // bits.
            ASSERT_FALSE(hex_field_is(field, value | 0x10000, 4) && w == 4);
        }
    }
    for (int i = 0; i < 2000; ++i) {
        uint32_t value = rng() >> (rng() % 32);
        unsigned char field[8];
        for (int w : {4, 8}) {
            tohex(field, value, w);
            // tohex drops the high digits at width 4, so the field has to be compared with what
            // was kept: 0x12345 is found again as 0x2345.
            uint32_t kept = w == 8 ? value : value & 0xffff;
            ASSERT_TRUE(hex_field_is(field, kept, w)) << value << "/" << w;
            ASSERT_FALSE(hex_field_is(field, kept ^ 1, w)) << value << "/" << w;
        }
    }
}

TEST_F(Fields, MisuseIsAnInternalErrorAndChangesNothing)
{
    unsigned char field[8];
    memset(field, 'X', sizeof field);
    // Messages are collected from here to stop(). The eight calls between them must give one E034
    // apiece, so a call added here changes the expected count below.
    capture();
    tohex(field, 1, 3);
    tohex(nullptr, 1, 8);
    uint32_t a = fromhex(field, 0);
    uint32_t b = fromhex(field, 9);
    uint32_t c = fromhex(nullptr, 8);
    bool sum_ok = chksum_ok(nullptr);
    bool kind_ok = magic_ok(nullptr);
    bool at_end = eoablk(nullptr);
    std::string err = stop();
    EXPECT_EQ(field_text(field, 8), "XXXXXXXX");
    EXPECT_EQ(a | b | c, 0u);
    EXPECT_FALSE(sum_ok);
    EXPECT_FALSE(kind_ok);
    // A null block counts as the end of the archive, while the other two predicates answer false
    // for it.
    EXPECT_TRUE(at_end);
    EXPECT_EQ(message_codes(err), std::vector<std::string>(8, "E034"));
    for (const char* routine : {"\"tohex\"", "\"fromhex\"", "\"chksum_ok\"", "\"magic_ok\"", "\"eoablk\""})
        EXPECT_NE(err.find(routine), std::string::npos) << routine;
}

class Checksum : public FormatTest {};

TEST_F(Checksum, WorkedExampleAndTheZeroBlock)
{
    archive_block block{};
    EXPECT_TRUE(is_zero_block(&block, sizeof block));
    EXPECT_FALSE(chksum_ok(&block));
    EXPECT_FALSE(magic_ok(&block));
    // The field reads 0x110, or 272, which is the sum for a block of zeros. An untouched zero
    // block therefore fails: its field reads 0, not 272.
    memcpy(block.bytes + OFF_CHKSUM, "     110", 8);
    EXPECT_TRUE(chksum_ok(&block));
    EXPECT_FALSE(is_zero_block(&block, sizeof block));
}

TEST_F(Checksum, SumsAgreeWithAnIndependentReaderAndIgnoreTheChecksumField)
{
    std::mt19937 rng(11);
    for (int i = 0; i < 50; ++i) {
        archive_block block;
        for (auto& byte : block.bytes)
            byte = static_cast<unsigned char>(rng());
        int32_t s = block_sum(&block, true), u = block_sum(&block, false);
        EXPECT_EQ(s, ar_sum(block.bytes, true));
        EXPECT_EQ(u, ar_sum(block.bytes, false));
        // Overwriting the field must leave both sums alone; otherwise storing a checksum would
        // invalidate it.
        memset(block.bytes + OFF_CHKSUM, 0xff, 8);
        EXPECT_EQ(block_sum(&block, true), s);
        EXPECT_EQ(block_sum(&block, false), u);
    }
}

TEST_F(Checksum, ExtremeBytesEverywhereAgreeWithAnIndependentReader)
{
    // The bytes where signed and unsigned sums part most, in every place of
    // the block, including the checksum field and the last bytes.
    for (unsigned char fill : {0x00, 0x7f, 0x80, 0xff}) {
        for (unsigned char other : {0x00, 0x7f, 0x80, 0xff}) {
            archive_block block;
            memset(block.bytes, fill, sizeof block.bytes);
            // The step is odd, so the changed bytes fall on every alignment within an 8-byte word,
            // which matters to a sum that works on several bytes at once.
            for (int at = 0; at < ARCHIVE_BLOCK_SIZE; at += 61)
                block.bytes[at] = other;
            block.bytes[ARCHIVE_BLOCK_SIZE - 1] = other;
            EXPECT_EQ(block_sum(&block, true), ar_sum(block.bytes, true)) << int(fill) << "/" << int(other);
            EXPECT_EQ(block_sum(&block, false), ar_sum(block.bytes, false)) << int(fill) << "/" << int(other);
        }
    }
}

TEST_F(Checksum, SealedBlocksPassAndAnyChangedByteFails)
{
    archive_block blocks[3];
    std::mt19937 rng(3);
    // The random bytes also fill the volume and checksum fields, so sealing has to replace old
    // contents there.
    for (auto& b : blocks)
        for (auto& byte : b.bytes)
            byte = static_cast<unsigned char>(rng());
    seal_buffer(blocks, 3, 2);
    for (auto& b : blocks) {
        EXPECT_EQ(fromhex(b.bytes + OFF_VOLUME, 4), 2u);
        EXPECT_TRUE(chksum_ok(&b));
        EXPECT_EQ(fromhex(b.bytes + OFF_CHKSUM, 8), static_cast<uint32_t>(block_sum(&b, true)));
    }
    for (int at : {0, OFF_VOLUME, 255, 1000, 2047}) {
        archive_block copy = blocks[1];
        // Flipping the lowest bit moves both sums by 1. The signed and unsigned sums differ by a
        // multiple of 256, so the changed block cannot pass by matching the other one.
        copy.bytes[at] ^= 0x01;
        EXPECT_FALSE(chksum_ok(&copy)) << at;
    }
    // Resealing for another volume keeps the block valid.
    seal_buffer(blocks, 1, 3);
    EXPECT_TRUE(chksum_ok(&blocks[0]));
    EXPECT_EQ(fromhex(blocks[0].bytes + OFF_VOLUME, 4), 3u);
}

TEST_F(Checksum, BlocksOfWritersThatSummedUnsignedBytesPass)
{
    archive_block block;
    memset(block.bytes, 0xe5, sizeof block.bytes);  // bytes above 127: the sums differ
    // As an unsigned byte 0xe5 counts 229, as a signed one 229 - 256 = -27. Both sums stay usable
    // after the field is rewritten, because they leave it out.
    int32_t s = block_sum(&block, true), u = block_sum(&block, false);
    ASSERT_NE(s, u);
    tohex(block.bytes + OFF_CHKSUM, static_cast<uint32_t>(u), 8);
    EXPECT_TRUE(chksum_ok(&block));
    tohex(block.bytes + OFF_CHKSUM, static_cast<uint32_t>(s), 8);  // negative: two's complement
    EXPECT_EQ(block.bytes[OFF_CHKSUM], 'f');
    EXPECT_TRUE(chksum_ok(&block));
    tohex(block.bytes + OFF_CHKSUM, static_cast<uint32_t>(u + 1), 8);
    EXPECT_FALSE(chksum_ok(&block));
}

TEST_F(Checksum, WithChecksumsOffSealStoresZeroAndEveryBlockPasses)
{
    run_opts.no_checksums = true;
    archive_block block;
    memset(block.bytes, 0x41, sizeof block.bytes);
    seal_buffer(&block, 1, 0);
    EXPECT_EQ(field_text(block.bytes + OFF_CHKSUM, 8), "       0");
    EXPECT_TRUE(chksum_ok(&block));
    run_opts.no_checksums = false;
    // The same block fails once checking is on again, as the stored zero is not its real sum.
    EXPECT_FALSE(chksum_ok(&block));
}

class Predicates : public FormatTest {};

TEST_F(Predicates, KindsAndArchiveIdentity)
{
    // An unknown kind, 0 included, is neither known nor an end; only the end-of-archive kind is
    // both.
    struct { uint32_t kind; bool known, end; } cases[] = {
        {MAGIC_ARCHIVE_HEADER, true, false}, {MAGIC_FILE_HEADER, true, false},
        {MAGIC_FILE_DATA, true, false},      {MAGIC_END_OF_ARCHIVE, true, true},
        {0x1235, false, false},              {0, false, false},
    };
    for (const auto& c : cases) {
        archive_block block{};
        tohex(block.bytes + OFF_MAGIC, c.kind, 4);
        EXPECT_EQ(magic_ok(&block), c.known) << std::hex << c.kind;
        EXPECT_EQ(eoablk(&block), c.end) << std::hex << c.kind;
    }
    archive_block block{};
    tohex(block.bytes + OFF_ARTIME, 0xf0000001u, 8);
    EXPECT_TRUE(archive_id_matches(&block, 0xf0000001u));
    // An expected identity of 0 matches a block of another archive time.
    EXPECT_TRUE(archive_id_matches(&block, 0));
    EXPECT_FALSE(archive_id_matches(&block, 0xf0000002u));
}

TEST_F(Predicates, ZeroBlockLooksAtEveryByte)
{
    // The 5 extra bytes make the length uneven, so the last position tested lies in a tail beyond
    // the whole blocks and words.
    std::vector<unsigned char> buf(4 * ARCHIVE_BLOCK_SIZE + 5, 0);
    EXPECT_TRUE(is_zero_block(buf.data(), buf.size()));
    for (size_t at : {size_t(0), size_t(7), size_t(2047), buf.size() - 1}) {
        buf[at] = 1;
        EXPECT_FALSE(is_zero_block(buf.data(), buf.size())) << at;
        buf[at] = 0;
    }
    // An empty range counts as zero.
    EXPECT_TRUE(is_zero_block(buf.data(), 0));
}

TEST_F(Predicates, LabelPlaceDependsOnKindAndReleaseLevel)
{
    // Release and level are compared as a pair: 14.2 has a label in file header and data blocks,
    // 14.1 has none in a file header, and 13.999 shows that a high level does not make up for a
    // lower release. The archive header has one even at 10.0. An offset of -1 stands for a null
    // result.
    struct { uint32_t kind; uint32_t release, level; int offset; } cases[] = {
        {MAGIC_ARCHIVE_HEADER, 15, 1, 464}, {MAGIC_ARCHIVE_HEADER, 10, 0, 464},
        {MAGIC_FILE_HEADER, 15, 1, 540},    {MAGIC_FILE_HEADER, 14, 2, 540},
        {MAGIC_FILE_HEADER, 14, 1, -1},     {MAGIC_FILE_DATA, 14, 2, 64},
        {MAGIC_FILE_DATA, 13, 999, -1},     {MAGIC_END_OF_ARCHIVE, 15, 1, -1},
        {0x4444, 15, 1, -1},
    };
    for (const auto& c : cases) {
        archive_block block{};
        tohex(block.bytes + OFF_MAGIC, c.kind, 4);
        tohex(block.bytes + OFF_RELEASE, c.release, 4);
        tohex(block.bytes + OFF_LEVEL, c.level, 4);
        unsigned char* field = label_field(&block);
        EXPECT_EQ(field ? static_cast<int>(field - block.bytes) : -1, c.offset)
            << std::hex << c.kind << std::dec << " " << c.release << "." << c.level;
    }
}

}  // namespace
