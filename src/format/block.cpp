// Field encodings and block tests: the hexadecimal text fields, the block
// checksum, and the small predicates readers use to judge a block. Nothing
// here does I/O; every routine works on one 2048-byte block in memory.
#include "format/block.h"

#include <cstring>

#include "frame/messages.h"
#include "frame/options.h"

int volume_writes = 0;
int64_t last_archive_block = -1;
bool end_written = false;

// Installed by the archive I/O buffer; empty until then.
block_access block_io;

// Sum of the eight blanks-and-zero text "       0" that stands in for the
// checksum field while a block is summed.
static constexpr int32_t CHKSUM_PLACEHOLDER_SUM = 7 * ' ' + '0';

// Value of a hexadecimal digit, or -1.
static inline int hex_digit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Write value as width characters of right-aligned lowercase hexadecimal,
// leading zeros as blanks; only the low 4*width bits are kept. No NUL is written.
void tohex(unsigned char* field, uint32_t value, int width)
{
    if (field == nullptr || (width != 1 && width != 2 && width != 4 && width != 8)) {
        report_message(34, "tohex");
        return;
    }
    static const char digits[] = "0123456789abcdef";
    if (width < 8)
        value &= (1u << (4 * width)) - 1;
    for (int i = width - 1; i >= 0; --i) {
        if (value == 0 && i != width - 1) {
            field[i] = ' ';
        } else {
            field[i] = digits[value & 0xf];
            value >>= 4;
        }
    }
}

// Read a hexadecimal field of width characters: leading white space is
// skipped, then digits are taken until the width is used or a non-digit is
// met. Returns the value, 0 on misuse.
uint32_t fromhex(const unsigned char* field, int width)
{
    if (field == nullptr || width < 1 || width > 8) {
        report_message(34, "fromhex");
        return 0;
    }
    int i = 0;
    while (i < width && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r')))
        ++i;
    uint32_t value = 0;
    for (; i < width; ++i) {
        int digit = hex_digit(field[i]);
        if (digit < 0)
            break;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    return value;
}

// Sum of the 2048 bytes of a block taken as Byte (signed or unsigned char),
// less the bytes of its chksum field: eight independent accumulators, no
// call and no test per byte.
template <typename Byte>
static int32_t sum_of_bytes(const unsigned char* bytes)
{
    const Byte* p = reinterpret_cast<const Byte*>(bytes);
    int32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
    for (int i = 0; i < ARCHIVE_BLOCK_SIZE; i += 8) {
        a0 += p[i];
        a1 += p[i + 1];
        a2 += p[i + 2];
        a3 += p[i + 3];
        a4 += p[i + 4];
        a5 += p[i + 5];
        a6 += p[i + 6];
        a7 += p[i + 7];
    }
    const Byte* f = p + OFF_CHKSUM;
    int32_t field = f[0] + f[1] + f[2] + f[3] + f[4] + f[5] + f[6] + f[7];
    return a0 + a1 + a2 + a3 + a4 + a5 + a6 + a7 - field;
}

// Sum all 2048 bytes, each taken as a signed or an unsigned byte, with the
// checksum field counted as "       0". The block itself is not touched, so
// a block being sealed by another process or read concurrently is safe.
// Returns the sum; 0 for a null block.
int32_t block_sum(const archive_block* block, bool signed_bytes)
{
    if (block == nullptr) {
        report_message(34, "block_sum");
        return 0;
    }
    // The chksum field is summed with the rest and taken out again, so the
    // loop has no test inside; the placeholder text counts in its place.
    int32_t total = signed_bytes ? sum_of_bytes<signed char>(block->bytes)
                                 : sum_of_bytes<unsigned char>(block->bytes);
    return total + CHKSUM_PLACEHOLDER_SUM;
}

// The stored checksum equals the block's signed sum or, for archives of
// writers that summed unsigned bytes, its unsigned sum. Always true with -F.
bool chksum_ok(const archive_block* block)
{
    if (block == nullptr) {
        report_message(34, "chksum_ok");
        return false;
    }
    if (run_opts.F)
        return true;
    uint32_t stored = fromhex(block->bytes + OFF_CHKSUM, 8);
    if (stored == static_cast<uint32_t>(block_sum(block, true)))
        return true;
    return stored == static_cast<uint32_t>(block_sum(block, false));
}

// True when the block's kind is one of the four kinds of this format.
bool magic_ok(const archive_block* block)
{
    if (block == nullptr) {
        report_message(34, "magic_ok");
        return false;
    }
    uint32_t kind = fromhex(block->bytes + OFF_MAGIC, 4);
    return kind == MAGIC_ARCHIVE_HEADER || kind == MAGIC_FILE_HEADER ||
           kind == MAGIC_FILE_DATA || kind == MAGIC_END_OF_ARCHIVE;
}

// True when the block is the end of the archive; a null block counts as the
// end so that a reader never runs on past a missing block.
bool eoablk(const archive_block* block)
{
    if (block == nullptr) {
        report_message(34, "eoablk");
        return true;
    }
    return fromhex(block->bytes + OFF_MAGIC, 4) == MAGIC_END_OF_ARCHIVE;
}

// True when the block was written by the archive created at artime, or when
// artime is 0 (not known yet). False for a null block.
bool archive_id_matches(const archive_block* block, uint32_t artime)
{
    if (block == nullptr) {
        report_message(34, "archive_id_matches");
        return false;
    }
    return artime == 0 || fromhex(block->bytes + OFF_ARTIME, 8) == artime;
}

// True when every byte of the buffer is 0.
bool is_zero_block(const void* buffer, size_t length)
{
    const unsigned char* p = static_cast<const unsigned char*>(buffer);
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        memcpy(&word, p + i, sizeof word);
        if (word != 0)
            return false;
    }
    for (; i < length; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// The 64-byte label field of the block: in the archive header always, in
// file headers and data blocks only from the release level that introduced
// them there. Returns nullptr for any other block.
unsigned char* label_field(archive_block* block)
{
    if (block == nullptr)
        return nullptr;
    uint32_t kind = fromhex(block->bytes + OFF_MAGIC, 4);
    if (kind == MAGIC_ARCHIVE_HEADER)
        return block->bytes + OFF_AH_LABEL;
    if (kind != MAGIC_FILE_HEADER && kind != MAGIC_FILE_DATA)
        return nullptr;
    int64_t level = int64_t(fromhex(block->bytes + OFF_RELEASE, 4)) * 1000 +
                    fromhex(block->bytes + OFF_LEVEL, 4);
    if (level < LABELED_RELEASE_LEVEL)
        return nullptr;
    return block->bytes + (kind == MAGIC_FILE_HEADER ? OFF_FH_LABEL : OFF_DB_LABEL);
}

// Store the volume number and then the checksum in each of count blocks,
// just before they are written; with -F the checksum is 0.
void seal_buffer(archive_block* first, int count, int volume)
{
    if (first == nullptr) {
        report_message(34, "seal_buffer");
        return;
    }
    for (int i = 0; i < count; ++i) {
        archive_block* block = first + i;
        tohex(block->bytes + OFF_VOLUME, static_cast<uint32_t>(volume), 4);
        uint32_t sum = run_opts.F ? 0 : static_cast<uint32_t>(block_sum(block, true));
        tohex(block->bytes + OFF_CHKSUM, sum, 8);
    }
}
