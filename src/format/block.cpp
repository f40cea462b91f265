// Field encodings and block tests: the hexadecimal text fields, the block
// checksum, and the small predicates readers use to judge a block. Nothing
// here does I/O; every routine works on one 2048-byte block in memory.
#include "format/block.h"

#include <bit>
#include <cstring>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/messages.h"
#include "base/session.h"

int volume_writes = 0;
int64_t last_archive_block = -1;
bool end_written = false;

// Installed by the archive I/O buffer; empty until then.
block_access block_io;

// Sum of the eight blanks-and-zero text "       0" that stands in for the
// checksum field while a block is summed.
static constexpr int32_t CHKSUM_PLACEHOLDER_SUM = 7 * ' ' + '0';

// Value of a hexadecimal digit, or -1 (the field reader without SSE2 uses it).
[[maybe_unused]] static inline int hex_digit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The eight characters of value as right-aligned lowercase hexadecimal with
// leading zeros as blanks, in memory order in one word. Every block written
// carries several such fields, so the text is made for all eight digits at
// once, without a branch per digit. Returns the word.
static inline uint64_t hex_text(uint32_t value)
{
    // One nibble per byte, the most significant nibble in the top byte.
    uint64_t x = value;
    x = (x | (x << 16)) & 0x0000ffff0000ffffull;
    x = (x | (x << 8)) & 0x00ff00ff00ff00ffull;
    x = (x | (x << 4)) & 0x0f0f0f0f0f0f0f0full;
    // Digits: '0' + d, and 39 more for d above 9 ('a' - '0' - 10).
    uint64_t above_nine = ((x + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
    uint64_t text = x + 0x3030303030303030ull + above_nine * 39;
    // Leading zeros become blanks; the last digit always stays.
    int digits = value == 0 ? 1 : (35 - __builtin_clz(value)) / 4;
    int blanks = 8 - digits;
    uint64_t blank_bits = blanks == 0 ? 0 : ~0ull << (64 - 8 * blanks);
    text = (text & ~blank_bits) | (0x2020202020202020ull & blank_bits);
    // The first character is the top byte: memory order is big-endian.
    if constexpr (std::endian::native == std::endian::little)
        text = __builtin_bswap64(text);
    return text;
}

// Write value as width characters of right-aligned lowercase hexadecimal,
// leading zeros as blanks; only the low 4*width bits are kept. No NUL is written.
void tohex(unsigned char* field, uint32_t value, int width)
{
    if (field == nullptr || (width != 1 && width != 2 && width != 4 && width != 8)) {
        report_message(34, "tohex");
        return;
    }
    if (width < 8)
        value &= (1u << (4 * width)) - 1;
    uint64_t text = hex_text(value);
    unsigned char chars[8];
    memcpy(chars, &text, sizeof chars);
    // Copies of a fixed length, which the compiler does in place.
    switch (width) {
    case 8:
        memcpy(field, chars, 8);
        break;
    case 4:
        memcpy(field, chars + 4, 4);
        break;
    case 2:
        memcpy(field, chars + 6, 2);
        break;
    default:
        field[0] = chars[7];
        break;
    }
}

// Read a hexadecimal field of width characters: leading white space is
// skipped, then digits are taken until the width is used or a non-digit is
// met. Returns the value, 0 on misuse. A reader takes several fields of
// every block; where the processor allows, all characters are classified
// at once and the digits cut out of them without a branch per character.
uint32_t fromhex(const unsigned char* field, int width)
{
    if (field == nullptr || width < 1 || width > 8) {
        report_message(34, "fromhex");
        return 0;
    }
#if defined(__SSE2__)
    // The field, padded with NULs (neither digits nor white space).
    uint64_t word = 0;
    if (width == 8)
        memcpy(&word, field, 8);
    else if (width == 4)
        memcpy(&word, field, 4);
    else
        for (int i = 0; i < width; ++i)
            word |= static_cast<uint64_t>(field[i]) << (8 * i);
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));  // signed compares as unsigned ones
    __m128i c = _mm_cvtsi64_si128(static_cast<long long>(word));
    __m128i decimal = _mm_sub_epi8(c, _mm_set1_epi8('0'));
    __m128i letter = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    __m128i is_decimal = _mm_cmplt_epi8(_mm_xor_si128(decimal, bias), _mm_set1_epi8(static_cast<char>(0x80 + 10)));
    __m128i is_letter = _mm_cmplt_epi8(_mm_xor_si128(letter, bias), _mm_set1_epi8(static_cast<char>(0x80 + 6)));
    __m128i is_control = _mm_cmplt_epi8(_mm_xor_si128(_mm_sub_epi8(c, _mm_set1_epi8('\t')), bias),
                                        _mm_set1_epi8(static_cast<char>(0x80 + 5)));  // \t to \r
    __m128i is_space = _mm_or_si128(is_control, _mm_cmpeq_epi8(c, _mm_set1_epi8(' ')));
    unsigned digits = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(is_decimal, is_letter))) & 0xff;
    unsigned spaces = static_cast<unsigned>(_mm_movemask_epi8(is_space)) & 0xff;
    __m128i value = _mm_or_si128(_mm_and_si128(is_decimal, decimal),
                                 _mm_and_si128(is_letter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
    // One nibble per byte, the first character's in the lowest byte: the
    // eight of them as one number, the first character on top.
    uint64_t v = static_cast<uint64_t>(_mm_cvtsi128_si64(value));
    v = ((v & 0x000f000f000f000full) << 4) | ((v & 0x0f000f000f000f00ull) >> 8);
    v = ((v & 0x000000ff000000ffull) << 8) | ((v & 0x00ff000000ff0000ull) >> 16);
    v = ((v & 0x000000000000ffffull) << 16) | ((v & 0x0000ffff00000000ull) >> 32);
    int first = __builtin_ctz(~spaces);             // characters of leading white space
    int count = __builtin_ctz(~(digits >> first));  // digits that follow them
    int end = first + count;
    uint64_t kept = count == 0 ? 0 : ~0ull >> (64 - 4 * count);
    return static_cast<uint32_t>((v >> (4 * (8 - end))) & kept);
#else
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
#endif
}

// True when the field of width 4 or 8 reads as value. Readers check several
// fields of every block against what they expect; a field as tohex writes it
// is recognised by its text, any other (other blanks, capitals, damage) is
// read with fromhex. Returns the truth value.
bool hex_field_is(const unsigned char* field, uint32_t value, int width)
{
    if (field == nullptr || (width != 4 && width != 8)) {
        report_message(34, "hex_field_is");
        return false;
    }
    if (width == 8 || value <= 0xffff) {
        uint64_t text = hex_text(value);
        if (memcmp(field, reinterpret_cast<const unsigned char*>(&text) + 8 - width, static_cast<size_t>(width)) == 0)
            return true;
    }
    return fromhex(field, width) == value;
}

// Sum of the 2048 bytes of a block, each taken as an unsigned byte after
// an exclusive or with flip (0x80 maps a signed byte b to b + 128). Blocks
// are summed once when written and once or twice when read, so the sum is
// taken sixteen bytes at a time where the processor allows. Returns the sum
// (at most 2048 * 255, so it cannot overflow).
static inline uint32_t sum_bytes(const unsigned char* p, unsigned char flip)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i flips = _mm_set1_epi8(static_cast<char>(flip));
    __m128i even = zero, odd = zero;
    for (int i = 0; i < ARCHIVE_BLOCK_SIZE; i += 32) {
        __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), flips);
        __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)), flips);
        even = _mm_add_epi64(even, _mm_sad_epu8(a, zero));
        odd = _mm_add_epi64(odd, _mm_sad_epu8(b, zero));
    }
    __m128i total = _mm_add_epi64(even, odd);
    total = _mm_add_epi64(total, _mm_unpackhi_epi64(total, total));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(total));
#else
    uint32_t sum = 0;
    for (int i = 0; i < ARCHIVE_BLOCK_SIZE; ++i)
        sum += static_cast<uint32_t>(p[i] ^ flip);
    return sum;
#endif
}

#if defined(__x86_64__) && defined(__GNUC__)
// sum_bytes thirty-two bytes at a time, for processors that have AVX2.
__attribute__((target("avx2"))) static uint32_t sum_bytes_avx2(const unsigned char* p, unsigned char flip)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i flips = _mm256_set1_epi8(static_cast<char>(flip));
    __m256i even = zero, odd = zero;
    for (int i = 0; i < ARCHIVE_BLOCK_SIZE; i += 64) {
        __m256i a = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), flips);
        __m256i b = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)), flips);
        even = _mm256_add_epi64(even, _mm256_sad_epu8(a, zero));
        odd = _mm256_add_epi64(odd, _mm256_sad_epu8(b, zero));
    }
    __m256i total = _mm256_add_epi64(even, odd);
    __m128i half = _mm_add_epi64(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
    half = _mm_add_epi64(half, _mm_unpackhi_epi64(half, half));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(half));
}

static const bool have_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));  // read once at start-up

// The sum with the widest instructions the processor has. Returns it.
static inline uint32_t block_bytes_sum(const unsigned char* p, unsigned char flip)
{
    return have_avx2 ? sum_bytes_avx2(p, flip) : sum_bytes(p, flip);
}
#else
// The sum with the widest instructions the processor has. Returns it.
static inline uint32_t block_bytes_sum(const unsigned char* p, unsigned char flip)
{
    return sum_bytes(p, flip);
}
#endif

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
    int32_t sum, field = 0;
    if (signed_bytes) {
        sum = static_cast<int32_t>(block_bytes_sum(block->bytes, 0x80)) - 128 * ARCHIVE_BLOCK_SIZE;
        const signed char* p = reinterpret_cast<const signed char*>(block->bytes + OFF_CHKSUM);
        for (int i = 0; i < 8; ++i)
            field += p[i];
    } else {
        sum = static_cast<int32_t>(block_bytes_sum(block->bytes, 0));
        const unsigned char* p = block->bytes + OFF_CHKSUM;
        for (int i = 0; i < 8; ++i)
            field += p[i];
    }
    return sum - field + CHKSUM_PLACEHOLDER_SUM;
}

// The stored checksum equals the block's signed sum or, for archives of
// writers that summed unsigned bytes, its unsigned sum. Always true with -F.
bool chksum_ok(const archive_block* block)
{
    if (block == nullptr) {
        report_message(34, "chksum_ok");
        return false;
    }
    if (run_opts.no_checksums)
        return true;
    const unsigned char* stored = block->bytes + OFF_CHKSUM;
    if (hex_field_is(stored, static_cast<uint32_t>(block_sum(block, true)), 8))
        return true;
    return hex_field_is(stored, static_cast<uint32_t>(block_sum(block, false)), 8);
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
    return artime == 0 || hex_field_is(block->bytes + OFF_ARTIME, artime, 8);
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
    unsigned char volume_text[4];
    tohex(volume_text, static_cast<uint32_t>(volume), 4);
    for (int i = 0; i < count; ++i) {
        archive_block* block = first + i;
        memcpy(block->bytes + OFF_VOLUME, volume_text, sizeof volume_text);
        uint32_t sum = run_opts.no_checksums ? 0 : static_cast<uint32_t>(block_sum(block, true));
        uint64_t text = hex_text(sum);
        memcpy(block->bytes + OFF_CHKSUM, &text, sizeof text);
    }
}
