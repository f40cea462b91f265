// A reader of qeb archive files for tests. It is written apart from the
// program's own decoder, with its own offsets and hex parser, so that a fault
// in the program's format code is not hidden by the same fault here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Kinds of block.
constexpr uint32_t RB_ARCHIVE_HEADER = 0x1234;
constexpr uint32_t RB_FILE_HEADER = 0x2345;
constexpr uint32_t RB_FILE_DATA = 0x3456;
constexpr uint32_t RB_END_OF_ARCHIVE = 0x7890;

// One 2048-byte block as found in the file.
struct read_block {
    int64_t position = 0;          // index of the block in the file
    std::vector<unsigned char> bytes;  // the raw 2048 bytes
    bool checksum_ok = false;      // chksum equals the signed or the unsigned byte sum
    // Common header.
    std::string name;              // name area up to its NUL (at most 128 characters)
    uint32_t kind = 0, blkno = 0, fblkno = 0, artime = 0, bufsize = 0, msize = 0;
    uint32_t volume = 0, release = 0, level = 0, variant = 0, filenum = 0;
    uint32_t msize_blks = 0, writes = 0, arpid = 0;
    // File header fields.
    std::string linkname;          // short link name field
    std::string long_name;         // with flag 0x020
    std::string long_link;         // with flag 0x040
    uint32_t mode = 0, ino = 0, dev = 0, rdev = 0, nlink = 0, uid = 0, gid = 0;
    uint32_t atime = 0, mtime = 0, ctime = 0, flags = 0, spare = 0, fsflags = 0;
    uint32_t bits = 0, raw_offset = 0, raw_bsize = 0;
    int64_t size = 0, usize = 0;   // the low field joined with its high field when that holds digits
    std::string note;
    // Archive header fields.
    uint32_t user = 0, group = 0;
    std::string device, qeb_id, system[5], banner, command_line, serial_number;
    // Label at the place the kind keeps it (for data blocks: bytes 64..127
    // of the name area, which hold the label only on a volume's first block).
    std::string label;
    // File contents carried by this block: the data stored in a file header
    // (flag 0x200, `size` bytes after the long names), or the 1792-byte
    // payload of a data block.
    std::string data;
};

// The hexadecimal text field at p: blanks skipped, digits of either case.
uint32_t reader_hex(const unsigned char* p, int width);
// Decode one block.
read_block parse_archive_block(const unsigned char* bytes, int64_t position = 0);
// Read a whole archive file block by block; a short last block is ignored.
std::vector<read_block> read_archive(const std::string& path);
// Blocks of one kind.
std::vector<read_block> blocks_of_kind(const std::vector<read_block>& blocks, uint32_t kind);
