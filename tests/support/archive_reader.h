// A test-side reader of qeb archives, written apart from the program's own
// decoder so that tests can check what was really written: it walks an
// archive image block by block and exposes every field of interest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t AR_BLOCK_SIZE = 2048;

// One block as the reader sees it. File-header fields are 0 or empty in
// blocks of other kinds.
struct ar_block {
    size_t index = 0;                    // position of the block in the image
    const unsigned char* raw = nullptr;  // its 2048 bytes (valid while the image lives)
    uint32_t kind = 0, blkno = 0, fblkno = 0, filenum = 0, volume = 0;
    uint32_t artime = 0, arpid = 0, bufsize = 0, msize = 0, msize_blks = 0, writes = 0;
    uint32_t release = 0, level = 0, variant = 0, chksum = 0;
    bool checksum_valid = false;         // stored sum equals the signed or the unsigned sum
    bool zero = false;                   // all 2048 bytes are zero
    std::string name;                    // name area up to its NUL (at most 128 bytes)
    std::string label;                   // label field for the block's kind, up to its NUL
    // File headers.
    uint32_t mode = 0, ino = 0, dev = 0, rdev = 0, nlink = 0, uid = 0, gid = 0;
    uint32_t atime = 0, mtime = 0, ctime = 0, flags = 0, fsflags = 0, bits = 0;
    uint32_t raw_offset = 0, raw_bsize = 0;
    uint64_t size = 0, usize = 0;        // with the high halves from size_ovf/usize_ovf
    bool size_high = false, usize_high = false;  // a high half was stored
    std::string linkname;                // linkname field (short form)
    std::string path;                    // full name: the long name with flag 0x020, else name
    std::string link;                    // full link target: long link with 0x040, else linkname
    std::string inheader;                // data held in the header (flag 0x200), size bytes
    // Archive headers.
    std::string device, ident, banner, command_line, serial;
    std::string system[5];
    uint32_t user = 0, group = 0;
};

// Read a hexadecimal text field the way the format defines it: leading
// blanks, then digits of either case up to the width or a non-digit.
uint32_t ar_hex(const unsigned char* field, int width);
// Text of at most width bytes, up to the first NUL.
std::string ar_text(const unsigned char* field, size_t width);
// Sum of the block with the checksum field counted as "       0".
int32_t ar_sum(const unsigned char* block, bool signed_bytes);
// Decode one 2048-byte block found at the given index.
ar_block ar_parse(const unsigned char* raw, size_t index = 0);

// A whole archive image held in memory.
struct archive_image {
    std::vector<unsigned char> bytes;

    bool load(const std::string& path);   // false when the file cannot be read
    size_t count() const { return bytes.size() / AR_BLOCK_SIZE; }
    ar_block block(size_t index) const { return ar_parse(&bytes[index * AR_BLOCK_SIZE], index); }
    // Every block up to and including the end-of-archive block (or the image end).
    std::vector<ar_block> blocks() const;
    // File headers in order.
    std::vector<ar_block> files() const;
    // Stored data of the file whose header is at the given index: the in-header
    // data, or the payloads of the data blocks that follow, cut to its size.
    std::string data_of(size_t header_index) const;
};
