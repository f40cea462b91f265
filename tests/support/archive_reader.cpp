// Test-side archive reader; deliberately shares no code with src/format.
#include "archive_reader.h"

#include <algorithm>
#include <fstream>
#include <iterator>

// Stops at the first character that is not a digit, so a blank or NUL-filled field yields 0. More
// than eight digits push the earliest ones out at the top of the 32 bits.
uint32_t ar_hex(const unsigned char* field, int width)
{
    int i = 0;
    while (i < width && (field[i] == ' ' || field[i] == '\t'))
        ++i;
    uint32_t value = 0;
    for (; i < width; ++i) {
        unsigned char c = field[i];
        int digit = c >= '0' && c <= '9' ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0)
            break;
        // The shift binds tighter than the "or": "1f" gives 1, then 1 << 4 | 15 = 31.
        value = value << 4 | digit;
    }
    return value;
}

std::string ar_text(const unsigned char* field, size_t width)
{
    // The width bound comes first, so a field filled to its last byte without a NUL is returned
    // whole and nothing beyond it is read.
    size_t n = 0;
    while (n < width && field[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(field), n);
}

int32_t ar_sum(const unsigned char* block, bool signed_bytes)
{
    int32_t sum = 0;
    for (size_t i = 0; i < AR_BLOCK_SIZE; ++i) {
        // The stored sum cannot count itself, so its eight bytes enter as seven blanks and a '0',
        // 7 * 32 + 48 = 272. An all-zero block therefore sums to 272 but stores 0, and its
        // checksum_valid is false.
        int byte = (i >= 128 && i < 136) ? (i == 135 ? '0' : ' ') : block[i];
        sum += signed_bytes ? static_cast<signed char>(byte) : byte;
    }
    return sum;
}

// A high size half counts only when it holds a hexadecimal number.
static bool high_half(const unsigned char* field, uint32_t* value)
{
    // A leading NUL means no high half was stored; *value then keeps what it had.
    if (field[0] == 0)
        return false;
    *value = ar_hex(field, 8);
    return true;
}

ar_block ar_parse(const unsigned char* raw, size_t index)
{
    ar_block b;
    b.index = index;
    b.raw = raw;
    auto hex = [raw](int offset, int width) { return ar_hex(raw + offset, width); };
    auto text = [raw](int offset, int width) { return ar_text(raw + offset, width); };
    b.zero = true;
    for (size_t i = 0; i < AR_BLOCK_SIZE && b.zero; ++i)
        b.zero = raw[i] == 0;
    b.name = text(0, 128);
    b.chksum = hex(128, 8);
    b.blkno = hex(136, 8);
    b.fblkno = hex(144, 8);
    b.artime = hex(152, 8);
    b.bufsize = hex(160, 8);
    b.msize = hex(168, 8);
    b.kind = hex(176, 4);
    b.volume = hex(180, 4);
    b.release = hex(184, 4);
    b.level = hex(188, 4);
    b.variant = hex(192, 4);
    b.filenum = hex(196, 8);
    b.msize_blks = hex(204, 8);
    b.writes = hex(212, 4);
    b.arpid = hex(216, 4);
    // A signed sum below zero is compared in its wrapped form, so -1 matches a stored ffffffff.
    b.checksum_valid = b.chksum == static_cast<uint32_t>(ar_sum(raw, true)) ||
                       b.chksum == static_cast<uint32_t>(ar_sum(raw, false));
    // Release and level fold into one ordered number: release 14 level 2 gives 14002 and passes,
    // level 1 gives 14001 and does not. Below the threshold the label of data blocks and file
    // headers stays empty.
    bool new_release = b.release * 1000 + b.level >= 14002;
    if (b.kind == 0x1234) {
        b.label = text(464, 64);
        b.user = hex(256, 8);
        b.group = hex(264, 8);
        b.device = text(272, 128);
        b.ident = text(400, 64);
        for (int i = 0; i < 5; ++i)
            b.system[i] = text(528 + 9 * i, 9);
        b.banner = text(573, 100);
        b.command_line = text(673, 100);
        b.serial = text(773, 17);
    } else if (b.kind == 0x3456 && new_release) {
        b.label = text(64, 64);
    } else if (b.kind == 0x2345) {
        if (new_release)
            b.label = text(540, 64);
        b.linkname = text(256, 128);
        b.mode = hex(384, 8);
        b.ino = hex(392, 8);
        b.dev = hex(400, 8);
        b.rdev = hex(408, 8);
        b.nlink = hex(416, 8);
        b.uid = hex(424, 8);
        b.gid = hex(432, 8);
        b.size = hex(440, 8);
        b.atime = hex(448, 8);
        b.mtime = hex(456, 8);
        b.ctime = hex(464, 8);
        b.flags = hex(472, 8);
        b.usize = hex(604, 8);
        b.bits = hex(612, 4);
        b.raw_offset = hex(616, 8);
        b.raw_bsize = hex(624, 8);
        b.fsflags = hex(648, 8);
        uint32_t high = 0;
        // The low half fills only the lower 32 bits, so the high half can be or-ed in: high 1 with
        // low 0 gives 4294967296.
        if ((b.size_high = high_half(raw + 632, &high)))
            b.size |= uint64_t(high) << 32;
        if ((b.usize_high = high_half(raw + 640, &high)))
            b.usize |= uint64_t(high) << 32;
        // The long names lie one after the other from here, and "at" steps over each with its NUL:
        // a 200-byte path puts the link at 1225. A path without a NUL leaves "at" at 2049, and the
        // bounds tests below keep 2048 - at from wrapping.
        size_t at = 1024;
        b.path = b.name;
        b.link = b.linkname;
        if (b.flags & 0x020) {
            b.path = text(at, 2048 - at);
            at += b.path.size() + 1;
        }
        if ((b.flags & 0x040) && at < 2048) {
            b.link = text(at, 2048 - at);
            at += b.link.size() + 1;
        }
        if ((b.flags & 0x200) && at <= 2048 && b.size <= 2048 - at)
            b.inheader.assign(reinterpret_cast<const char*>(raw + at), b.size);
    }
    return b;
}

bool archive_image::load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::vector<ar_block> archive_image::blocks() const
{
    std::vector<ar_block> out;
    // count() rounds down, so a partial block at the end is ignored: 5000 bytes hold two blocks.
    for (size_t i = 0; i < count(); ++i) {
        out.push_back(block(i));
        if (out.back().kind == 0x7890)
            break;
    }
    return out;
}

std::vector<ar_block> archive_image::files() const
{
    std::vector<ar_block> out;
    for (const ar_block& b : blocks())
        if (b.kind == 0x2345)
            out.push_back(b);
    return out;
}

std::string archive_image::data_of(size_t header_index) const
{
    // The index is not checked here and must be below count().
    ar_block h = block(header_index);
    if (!h.linkname.empty())
        return "";
    if (h.flags & 0x200)
        return h.inheader;
    std::string data;
    for (size_t i = header_index + 1; i < count() && data.size() < h.size; ++i) {
        ar_block d = block(i);
        if (d.kind != 0x3456 || d.filenum != h.filenum)
            break;
        // A data block carries 2048 - 256 = 1792 payload bytes after its header. A file of 2000
        // bytes takes 1792 from the first block and 208 from the second.
        size_t n = std::min<uint64_t>(1792, h.size - data.size());
        data.append(reinterpret_cast<const char*>(d.raw + 256), n);
    }
    return data;
}
