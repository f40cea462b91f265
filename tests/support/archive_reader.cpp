// Test-side reader of archive files; see archive_reader.h.
#include "archive_reader.h"

#include <algorithm>
#include <cstring>
#include <fstream>

uint32_t reader_hex(const unsigned char* p, int width)
{
    uint32_t value = 0;
    int i = 0;
    while (i < width && (p[i] == ' ' || p[i] == '\t'))
        ++i;
    for (; i < width; ++i) {
        unsigned char c = p[i];
        int digit = c >= '0' && c <= '9' ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0)
            break;
        value = value << 4 | digit;
    }
    return value;
}

// Text of at most width bytes up to its NUL.
static std::string text(const unsigned char* p, size_t width)
{
    return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), width));
}

// A 64-bit size: low field, high field joined when it holds hex digits.
static int64_t joined_size(const unsigned char* low, const unsigned char* high)
{
    uint32_t lo = reader_hex(low, 8);
    if (high[0] == 0)
        return static_cast<int32_t>(lo);
    return static_cast<int64_t>(static_cast<uint64_t>(reader_hex(high, 8)) << 32 | lo);
}

read_block parse_archive_block(const unsigned char* b, int64_t position)
{
    read_block r;
    r.position = position;
    r.bytes.assign(b, b + 2048);
    int32_t signed_sum = 0, unsigned_sum = 0;
    for (int i = 0; i < 2048; ++i) {
        unsigned char c = (i >= 128 && i < 136) ? "       0"[i - 128] : b[i];
        signed_sum += static_cast<signed char>(c);
        unsigned_sum += c;
    }
    uint32_t stored = reader_hex(b + 128, 8);
    r.checksum_ok = stored == static_cast<uint32_t>(signed_sum) || stored == static_cast<uint32_t>(unsigned_sum);

    r.name = text(b, 128);
    r.blkno = reader_hex(b + 136, 8);
    r.fblkno = reader_hex(b + 144, 8);
    r.artime = reader_hex(b + 152, 8);
    r.bufsize = reader_hex(b + 160, 8);
    r.msize = reader_hex(b + 168, 8);
    r.kind = reader_hex(b + 176, 4);
    r.volume = reader_hex(b + 180, 4);
    r.release = reader_hex(b + 184, 4);
    r.level = reader_hex(b + 188, 4);
    r.variant = reader_hex(b + 192, 4);
    r.filenum = reader_hex(b + 196, 8);
    r.msize_blks = reader_hex(b + 204, 8);
    r.writes = reader_hex(b + 212, 4);
    r.arpid = reader_hex(b + 216, 4);
    bool labelled = r.release * 1000 + r.level >= 14002;

    if (r.kind == RB_ARCHIVE_HEADER) {
        r.user = reader_hex(b + 256, 8);
        r.group = reader_hex(b + 264, 8);
        r.device = text(b + 272, 128);
        r.qeb_id = text(b + 400, 64);
        r.label = text(b + 464, 64);
        for (int i = 0; i < 5; ++i)
            r.system[i] = text(b + 528 + 9 * i, 9);
        r.banner = text(b + 573, 100);
        r.command_line = text(b + 673, 100);
        r.serial_number = text(b + 773, 17);
    } else if (r.kind == RB_FILE_HEADER) {
        r.linkname = text(b + 256, 128);
        r.mode = reader_hex(b + 384, 8);
        r.ino = reader_hex(b + 392, 8);
        r.dev = reader_hex(b + 400, 8);
        r.rdev = reader_hex(b + 408, 8);
        r.nlink = reader_hex(b + 416, 8);
        r.uid = reader_hex(b + 424, 8);
        r.gid = reader_hex(b + 432, 8);
        r.size = joined_size(b + 440, b + 632);
        r.atime = reader_hex(b + 448, 8);
        r.mtime = reader_hex(b + 456, 8);
        r.ctime = reader_hex(b + 464, 8);
        r.flags = reader_hex(b + 472, 8);
        r.spare = reader_hex(b + 480, 8);
        r.note = text(b + 488, 52);
        if (labelled)
            r.label = text(b + 540, 64);
        r.usize = joined_size(b + 604, b + 640);
        r.bits = reader_hex(b + 612, 4);
        r.raw_offset = reader_hex(b + 616, 8);
        r.raw_bsize = reader_hex(b + 624, 8);
        r.fsflags = reader_hex(b + 648, 8);
        size_t used = 0;
        if (r.flags & 0x020) {
            r.long_name = text(b + 1024, 1024);
            used = r.long_name.size() + 1;
        }
        if ((r.flags & 0x040) && used < 1024) {
            r.long_link = text(b + 1024 + used, 1024 - used);
            used += r.long_link.size() + 1;
        }
        if ((r.flags & 0x200) && used < 1024 && r.size > 0) {
            size_t length = std::min<size_t>(static_cast<size_t>(r.size), 1024 - used);
            r.data.assign(reinterpret_cast<const char*>(b + 1024 + used), length);
        }
    } else if (r.kind == RB_FILE_DATA) {
        if (labelled)
            r.label = text(b + 64, 64);
        r.data.assign(reinterpret_cast<const char*>(b + 256), 1792);
    }
    return r;
}

std::vector<read_block> read_archive(const std::string& path)
{
    std::vector<read_block> blocks;
    std::ifstream in(path, std::ios::binary);
    unsigned char bytes[2048];
    while (in.read(reinterpret_cast<char*>(bytes), sizeof bytes))
        blocks.push_back(parse_archive_block(bytes, static_cast<int64_t>(blocks.size())));
    return blocks;
}

std::vector<read_block> blocks_of_kind(const std::vector<read_block>& blocks, uint32_t kind)
{
    std::vector<read_block> found;
    for (const auto& b : blocks)
        if (b.kind == kind)
            found.push_back(b);
    return found;
}
