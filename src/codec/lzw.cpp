// The LZW coder and decoder of the compress stream. Both are inner loops over
// every byte of the data: all state lives in locals while a buffer is worked
// on, codes are packed and unpacked in 64-bit (coder) and 128-bit (decoder)
// registers, and the routines of the caller are called once per buffer.
#include "codec/lzw.h"

#include <cstdlib>
#include <cstring>

#include "base/messages.h"

void* (*lzw_alloc)(size_t size) = malloc;

// One table serves both directions. The coder keeps its dictionary of
// (prefix code, character) keys in a hash table probed as compress probes
// it (first slot (character << shift) ^ prefix, then steps back by the
// distance to the end), but with about twice the slots of the codes there
// are, so it is at most half full and most probes end at the first slot.
// A slot is a 32-bit tag in one array and its 16-bit code at the same
// index in a second one:
//   tag bits 0-23 key (character << 16 | prefix), bits 24-31 generation.
// Apart, the code of a hit is one scaled load from the probe index, so the
// chain from one code to the next (the loop's critical path) is a xor and a
// load; the tag compare beside it is a predicted branch.
// A slot whose generation is older than the current one is empty, so a new
// stream or a clear code starts a new generation instead of wiping the table.
// Which slot holds a key never shows in the stream: the codes depend only on
// which strings the dictionary holds.
// The decoder uses the same memory for its (prefix << 8 | suffix) entries,
// the length of each code's string (so a string is written in place, last
// character first, straight into the output unit) and a stack for strings
// that do not fit the unit.
static lzw_tables main_coder;   // the main thread's table and stage

// Coder output is gathered in a stage and goes to the output routine when
// a stretch of input starts with less room left than that stretch can fill
// (each input byte ends at most one code of 2 bytes; width changes and a
// clear code pad at most a few groups).
constexpr long CODER_STRETCH = LZW_STRETCH;
constexpr long OUT_STAGE = LZW_OUT_STAGE;

// Clamp a code width to the range the tables are made for; returns it.
static int clamp_bits(int bits)
{
    if (bits < LZW_MIN_BITS)
        return LZW_MIN_BITS;
    if (bits > LZW_MAX_BITS)
        return LZW_MAX_BITS;
    return bits;
}

// Table slots for a width: the first prime above twice the codes there are;
// returns the count.
long lzw_table_entries(int bits)
{
    switch (clamp_bits(bits)) {
    case 12: return 8209;
    case 13: return 16411;
    case 14: return 32771;
    case 15: return 65537;
    default: return 131101;
    }
}

// Bytes of the table for a width: a 4-byte tag and a 2-byte code per slot;
// returns the size.
static size_t table_bytes(int bits)
{
    return static_cast<size_t>(lzw_table_entries(bits)) * 6;
}

// Allocate the coder's table for this width unless it already holds it;
// returns 0 or -1 with the failed size.
int lzw_reserve(lzw_tables* coder, int bits, size_t* failed_size)
{
    bits = clamp_bits(bits);
    if (coder->table_bits >= bits)
        return 0;
    size_t size = table_bytes(bits);
    void* (*alloc)(size_t) = coder->alloc != nullptr ? coder->alloc : lzw_alloc;
    auto* table = static_cast<unsigned char*>(alloc(size));
    if (table == nullptr) {
        if (failed_size)
            *failed_size = size;
        return -1;
    }
    free(coder->slots);
    coder->slots = table;
    coder->table_bits = bits;
    coder->slots_foreign = true;
    return 0;
}

// Free the coder's table; its next stream allocates it again.
void lzw_release(lzw_tables* coder)
{
    free(coder->slots);
    coder->slots = nullptr;
    coder->table_bits = 0;
}

// The main thread's table; returns 0 or -1 with the failed size.
int lzw_reserve_tables(int bits, size_t* failed_size)
{
    return lzw_reserve(&main_coder, bits, failed_size);
}

// Free the main thread's table.
void lzw_release_tables()
{
    lzw_release(&main_coder);
}

// Start a new coder generation: every slot becomes empty.
static void new_generation(lzw_tables* t)
{
    if (t->slots_foreign || t->generation >= 255) {
        memset(t->slots, 0, table_bytes(t->table_bits));
        t->generation = 0;
        t->slots_foreign = false;
    }
    ++t->generation;
}

// The working memory of the io record.
static lzw_tables* coder_of(lzw_io* io)
{
    return io->coder != nullptr ? io->coder : &main_coder;
}

// Tables through the caller's routine, or directly; returns 0 or -1.
static int get_tables(lzw_io* io, int bits)
{
    if (io->tables != nullptr)
        return io->tables(io->context, bits);
    return lzw_reserve(coder_of(io), bits, &io->failed_size);
}

// Store the low 32 bits little-endian.
static inline void store_le32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}


// Compress the input into a compress stream; returns 0 or -1 (io->reason).
int lzw_compress(lzw_io* io, int bits)
{
    io->bytes_in = 0;
    io->bytes_out = 0;
    io->equal_ratio_clears = 0;
    io->clears = 0;
    io->reason = nullptr;
    bits = clamp_bits(bits);
    if (get_tables(io, bits) < 0) {
        io->reason = "out of memory";
        return -1;
    }
    if (io->start != nullptr && io->start(io->context) < 0)
        return -1;

    // The codes start after the tags of the table as allocated, whatever the
    // width of this stream, so a live tag never lies where another stream
    // kept codes.
    lzw_tables* const t = coder_of(io);
    uint32_t* const tags = reinterpret_cast<uint32_t*>(t->slots);
    uint16_t* const codes = reinterpret_cast<uint16_t*>(t->slots + 4 * lzw_table_entries(t->table_bits));
    unsigned char* const out_stage = t->stage;
    const long hsize = lzw_table_entries(bits);
    const int hshift = bits + 1 - 8;  // (character << hshift) ^ prefix is below hsize
    new_generation(t);
    uint32_t live = t->generation << 24;  // lowest tag of a live slot

    const uint32_t maxmaxcode = 1u << bits;
    uint32_t n_bits = LZW_INIT_BITS;
    uint32_t maxcode = (1u << n_bits) - 1;
    uint32_t free_ent = LZW_FIRST;
    // The next free code at which the slow path must run: the width grows
    // (free_ent > maxcode when a code is emitted) or the table is full.
    uint32_t slow_at = maxcode + 1;
    uint64_t acc = 0;            // packed bits not yet stored
    uint32_t acc_bits = 0;
    int64_t width_start = 24;    // output bit at which the current width began
    int64_t checkpoint = LZW_CHECK_GAP;
    int64_t ratio = 0;           // best ratio since the last clear
    int64_t taken = 0;           // input bytes before the current chunk
    bool failed = false;

    unsigned char* op = out_stage;
    op[0] = LZW_MAGIC_1;
    op[1] = LZW_MAGIC_2;
    op[2] = static_cast<unsigned char>(LZW_BLOCK_MODE | bits);
    op += 3;

// Pack one code at the current width; whole 32-bit words go to the stage.
#define LZW_PUT(code)                                           \
    do {                                                        \
        acc |= static_cast<uint64_t>(code) << acc_bits;         \
        acc_bits += n_bits;                                     \
        if (acc_bits >= 32) {                                   \
            store_le32(op, static_cast<uint32_t>(acc));         \
            op += 4;                                            \
            acc >>= 32;                                         \
            acc_bits -= 32;                                     \
        }                                                       \
    } while (0)

    // Output bits produced so far, header included.
    auto bits_out = [&]() { return (io->bytes_out + (op - out_stage)) * 8 + acc_bits; };
    // Give the stage to the output routine.
    auto drain = [&]() {
        long n = op - out_stage;
        if (n > 0 && !failed) {
            if (io->output(io->context, out_stage, n) < 0)
                failed = true;
            io->bytes_out += n;
        }
        op = out_stage;
    };
    // Pad the current group of eight codes with zero bits to its full width,
    // as the decoder reads a whole group before it changes the width.
    auto pad_group = [&]() {
        int64_t now = bits_out();
        uint32_t in_group = static_cast<uint32_t>((now - width_start) / n_bits) & 7;
        if (in_group != 0) {
            acc_bits += (8 - in_group) * n_bits;
            while (acc_bits >= 32) {
                store_le32(op, static_cast<uint32_t>(acc));
                op += 4;
                acc >>= 32;
                acc_bits -= 32;
            }
        }
        width_start = bits_out();
    };
    // Widen the codes by one bit.
    auto widen = [&]() {
        pad_group();
        ++n_bits;
        maxcode = n_bits == static_cast<uint32_t>(bits) ? maxmaxcode : (1u << n_bits) - 1;
        slow_at = n_bits == static_cast<uint32_t>(bits) ? maxmaxcode - 1 : maxcode + 1;
    };

    const unsigned char* p = nullptr;
    long n = io->input(io->context, &p);
    if (n < 0) {
        failed = true;
        if (io->reason == nullptr)
            io->reason = "read error";
    } else if (n > 0) {
        const unsigned char* end = p + n;
        const unsigned char* chunk = p;
        uint32_t ent = *p++;
        for (;;) {
            while (p < end) {
                if (op - out_stage >= OUT_STAGE) {
                    drain();
                    if (failed)
                        break;
                }
                const unsigned char* stretch_end = end - p > CODER_STRETCH ? p + CODER_STRETCH : end;
                while (p < stretch_end) {
                    uint32_t c = *p++;
                    uint32_t tag = live | (c << 16) | ent;
                    long i = static_cast<long>((c << hshift) ^ ent);
                    uint32_t e = tags[i];
                    if (e != tag) {
                        if (e < live)
                            goto nomatch;
                        // Secondary probe: step back by the distance to the end.
                        long disp = i == 0 ? 1 : hsize - i;
                        do {
                            i -= disp;
                            if (i < 0)
                                i += hsize;
                            e = tags[i];
                            if (e < live)
                                goto nomatch;
                        } while (e != tag);
                    }
                    ent = codes[i];
                    continue;
                nomatch:
                    LZW_PUT(ent);
                    ent = c;
                    if (free_ent < slow_at) {
                        tags[i] = tag;
                        codes[i] = static_cast<uint16_t>(free_ent++);
                        continue;
                    }
                    if (free_ent > maxcode)
                        widen();
                    if (free_ent < maxmaxcode) {
                        tags[i] = tag;
                        codes[i] = static_cast<uint16_t>(free_ent++);
                    }
                    if (free_ent < maxmaxcode)
                        continue;
                    int64_t in_count = taken + (p - chunk);
                    if (in_count < checkpoint)
                        continue;
                    // The table is full: keep it while it still pays, as the
                    // ratio of input to output (8 fractional bits) shows. The
                    // output counts every byte begun so far, header included.
                    checkpoint = in_count + LZW_CHECK_GAP;
                    int64_t out_count = bits_out() / 8;
                    int64_t rat;
                    if (in_count > 0x007fffff) {
                        int64_t r = out_count >> 8;
                        rat = r == 0 ? 0x7fffffff : in_count / r;
                    } else {
                        rat = (in_count << 8) / out_count;
                    }
                    if (rat > ratio || (rat == ratio && io->keep_at_equal_ratio)) {
                        ratio = rat;
                        continue;
                    }
                    if (rat == ratio)
                        ++io->equal_ratio_clears;
                    ++io->clears;
                    ratio = 0;
                    LZW_PUT(LZW_CLEAR);
                    pad_group();
                    new_generation(t);
                    live = t->generation << 24;
                    free_ent = LZW_FIRST;
                    n_bits = LZW_INIT_BITS;
                    maxcode = (1u << n_bits) - 1;
                    slow_at = maxcode + 1;
                }
            }
            if (failed)
                break;
            taken += end - chunk;
            n = io->input(io->context, &p);
            if (n < 0) {
                failed = true;
                if (io->reason == nullptr)
                    io->reason = "read error";
                break;
            }
            if (n == 0)
                break;
            chunk = p;
            end = p + n;
        }
        io->bytes_in = taken;
        if (!failed) {
            LZW_PUT(ent);
            if (free_ent > maxcode)
                widen();
        }
    }
#undef LZW_PUT
    if (!failed) {
        while (acc_bits > 0) {
            *op++ = static_cast<unsigned char>(acc);
            acc >>= 8;
            acc_bits = acc_bits > 8 ? acc_bits - 8 : 0;
        }
        drain();
    }
    if (failed) {
        if (io->reason == nullptr)
            io->reason = "output error";
        return -1;
    }
    return 0;
}

// Input of the decoder: the current chunk of the input routine.
struct code_reader {
    lzw_io* io;
    const unsigned char* p;
    const unsigned char* end;
    bool failed;
};

// Gather up to want bytes into group (16 bytes, zero-filled); returns the
// count (0 at the end of the input).
static int gather(code_reader* r, unsigned char* group, int want)
{
    memset(group, 0, 16);
    int got = 0;
    while (got < want) {
        if (r->p == r->end) {
            if (r->failed)
                break;
            const unsigned char* data = nullptr;
            long n = r->io->input(r->io->context, &data);
            if (n <= 0) {
                if (n < 0)
                    r->failed = true;
                r->p = r->end = nullptr;
                break;
            }
            r->io->bytes_in += n;
            r->p = data;
            r->end = data + n;
        }
        long take = r->end - r->p;
        if (take > want - got)
            take = want - got;
        memcpy(group + got, r->p, static_cast<size_t>(take));
        r->p += take;
        got += static_cast<int>(take);
    }
    return got;
}

// Little-endian 128-bit value of 16 bytes.
static inline unsigned __int128 load_le128(const unsigned char* p)
{
    uint64_t lo, hi;
    memcpy(&lo, p, 8);
    memcpy(&hi, p + 8, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    lo = __builtin_bswap64(lo);
    hi = __builtin_bswap64(hi);
#endif
    return (static_cast<unsigned __int128>(hi) << 64) | lo;
}

// Decompress a compress stream; returns 0 or -1 (io->reason).
int lzw_decompress(lzw_io* io, int64_t expected, unsigned char* outbuf, long unit)
{
    io->bytes_in = 0;
    io->bytes_out = 0;
    io->reason = nullptr;
    if (io->start != nullptr && io->start(io->context) < 0)
        return -1;

    code_reader reader{io, nullptr, nullptr, false};
    unsigned char group[16];
    int got = gather(&reader, group, 3);
    if (reader.failed) {
        if (io->reason == nullptr)
            io->reason = "read error";
        return -1;
    }
    if ((got >= 1 && group[0] != LZW_MAGIC_1) || (got >= 2 && group[1] != LZW_MAGIC_2)) {
        io->reason = "bad header";
        return -1;
    }
    if (got < 3) {
        io->reason = "unexpected EOF";
        return -1;
    }
    int maxbits = group[2] & LZW_BITS_MASK;
    const bool block_mode = (group[2] & LZW_BLOCK_MODE) != 0;
    if (maxbits > LZW_MAX_BITS) {
        report_message(92, maxbits, LZW_MAX_BITS);
        io->reason = "bad number of bits";
        return -1;
    }
    if (maxbits < LZW_MIN_BITS)
        maxbits = LZW_MIN_BITS;
    if (get_tables(io, maxbits) < 0) {
        io->reason = "out of memory";
        return -1;
    }
    if (expected <= 0)
        return 0;

    const uint32_t maxmaxcode = 1u << maxbits;
    lzw_tables* const t = coder_of(io);
    t->slots_foreign = true;
    // The table as the decoder uses it: (prefix << 8 | suffix) of each code,
    // then the length of each code's string, and at the top a stack for
    // strings that do not fit the output unit.
    uint32_t* const dtab = reinterpret_cast<uint32_t*>(t->slots);
    uint16_t* const slen = reinterpret_cast<uint16_t*>(dtab + maxmaxcode);
    // Only the characters are set: every code read is at most free_ent,
    // and each one below it was defined in this stream, so what the table
    // held before is never read (clearing it for each file cost more than
    // decoding a small one).
    for (uint32_t c = 0; c < 256; ++c) {
        dtab[c] = c;
        slen[c] = 1;
    }
    unsigned char* const stack_top = t->slots + table_bytes(t->table_bits);

    uint32_t n_bits = LZW_INIT_BITS;
    uint32_t maxcode = (1u << n_bits) - 1;
    uint32_t free_ent = block_mode ? LZW_FIRST : 256;
    int64_t oldcode = -1;
    uint32_t finchar = 0;
    int64_t produced = 0;
    long opos = 0;
    bool stop = false;

    while (!stop) {
        const unsigned char* g;
        int size;
        if (reader.end - reader.p >= 16) {
            // The whole group lies in the current chunk: decode it in place.
            g = reader.p;
            size = static_cast<int>(n_bits);
            reader.p += n_bits;
        } else {
            size = gather(&reader, group, static_cast<int>(n_bits));
            g = group;
        }
        int count = size * 8 / static_cast<int>(n_bits);
        if (count == 0)
            break;
        const unsigned __int128 bitsval = load_le128(g);
        const uint32_t mask = (1u << n_bits) - 1;
        for (int k = 0; k < count; ++k) {
            uint32_t code = static_cast<uint32_t>(bitsval >> (k * n_bits)) & mask;
            // The string of the code, len bytes, is written straight into the
            // output unit when it fits there, else onto the stack and then
            // handed over piece by piece.
            long len;
            unsigned char* dest;
            if (oldcode < 0) {
                // The first code is a character of its own; anything else
                // cannot come from a coder (compress refuses it alike).
                if (code >= 256) {
                    io->reason = "corrupt input";
                    return -1;
                }
                finchar = code;
                oldcode = code;
                len = 1;
                dest = unit - opos >= 1 ? outbuf + opos : stack_top - 1;
                dest[0] = static_cast<unsigned char>(code);
            } else {
                if (code == LZW_CLEAR && block_mode) {
                    free_ent = LZW_FIRST - 1;
                    n_bits = LZW_INIT_BITS;
                    maxcode = (1u << n_bits) - 1;
                    goto next_group;
                }
                // A code is at most the one the coder defined last (the
                // string of the previous code and its own first character);
                // a later one is not in the table yet, and decoding it
                // anyway would restore made-up data.
                if (code > free_ent) {
                    io->reason = "corrupt input";
                    return -1;
                }
                // Code free_ent is the previous string and its first character.
                const bool repeat = code == free_ent;
                uint32_t c = repeat ? static_cast<uint32_t>(oldcode) : code;
                long chain = slen[c];
                len = chain + (repeat ? 1 : 0);
                dest = len <= unit - opos ? outbuf + opos : stack_top - len;
                if (repeat)
                    dest[chain] = static_cast<unsigned char>(finchar);
                // Back from the last character to the first, along the
                // prefixes: exactly the recorded length, so the walk never
                // leaves its room. Every prefix is a lower code, so the
                // chain ends at a character; the checks guard the table.
                for (long j = chain - 1; j > 0; --j) {
                    uint32_t e = dtab[c];
                    dest[j] = static_cast<unsigned char>(e);
                    c = e >> 8;
                }
                if (c >= 256) {
                    io->reason = "stack overflow";
                    return -1;
                }
                dest[0] = static_cast<unsigned char>(c);
                finchar = c;
                if (free_ent < maxmaxcode) {
                    if (oldcode == free_ent) {
                        io->reason = "repeating code";
                        return -1;
                    }
                    dtab[free_ent] = (static_cast<uint32_t>(oldcode) << 8) | finchar;
                    slen[free_ent] = static_cast<uint16_t>(slen[oldcode] + 1);
                    ++free_ent;
                }
                oldcode = code;
            }
            // Hand the string over, unit by unit, up to the expected size.
            if (len > expected - produced) {
                len = static_cast<long>(expected - produced);
                stop = true;
            }
            produced += len;
            if (dest == outbuf + opos) {
                opos += len;
                if (opos == unit) {
                    io->bytes_out += unit;
                    if (io->output(io->context, outbuf, unit) < 0)
                        return -1;
                    opos = 0;
                }
            } else {
                const unsigned char* sp = dest;
                while (len > 0) {
                    long take = unit - opos < len ? unit - opos : len;
                    memcpy(outbuf + opos, sp, static_cast<size_t>(take));
                    sp += take;
                    len -= take;
                    opos += take;
                    if (opos == unit) {
                        io->bytes_out += unit;
                        if (io->output(io->context, outbuf, unit) < 0)
                            return -1;
                        opos = 0;
                    }
                }
            }
            if (produced >= expected) {
                stop = true;
                break;
            }
            if (free_ent > maxcode) {
                ++n_bits;
                maxcode = n_bits == static_cast<uint32_t>(maxbits) ? maxmaxcode : (1u << n_bits) - 1;
                break;
            }
        }
    next_group:;
    }
    if (reader.failed) {
        if (io->reason == nullptr)
            io->reason = "read error";
        return -1;
    }
    if (oldcode < 0) {
        io->reason = "unexpected EOF";
        return -1;
    }
    if (opos > 0) {
        io->bytes_out += opos;
        if (io->output(io->context, outbuf, opos) < 0)
            return -1;
    }
    return 0;
}
