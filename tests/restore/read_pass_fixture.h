// A small writer of archive images for the read-pass and listing tests:
// blocks laid out as the creation pass lays them (archive header, each
// file's header and data blocks, end of archive, zero padding to a whole
// buffer), built with the format's own header encoding, so that tests can
// damage, swap or cut them before the program reads them.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "format/block.h"
#include "format/header.h"
#include "format/identity.h"
#include "format/link_text.h"
#include "format/entry_line.h"
#include "harness.h"

// One archived object.
struct entry {
    std::string path;
    uint32_t mode = S_IFREG | 0644;
    std::string data;          // contents (stored bytes: compressed bytes with F_COMPRESSED)
    std::string link;          // symbolic link target, or the other name of a hard link
    uint32_t uid = 0, gid = 0, ino = 0, rdev = 0;
    int32_t nlink = 1;
    uint32_t mtime = 0;
    uint32_t flags = 0;        // flags to store beside the ones the layout sets
    int64_t usize = 0;         // uncompressed size with F_COMPRESSED
    bool in_header = false;    // data inside the header block
    std::string note;
    uint32_t raw_offset = 0;   // with F_RAWDEV: the data starts at this device offset
    uint32_t fsflags = 0;
};

struct archive_writer {
    uint32_t artime = 0x60000000;
    uint32_t bufsize = 20480;
    uint32_t msize_blks = 0;
    int volume = 0;
    std::vector<archive_block> blocks;
    std::vector<size_t> headers;   // block index of each file header, in order

    // Starts with the archive header in block 0, written with this buffer size.
    explicit archive_writer(uint32_t buffer_size = 20480);
    // Append a file; returns the index of its header block.
    size_t add(const entry& e);
    // Append the end-of-archive block and zero blocks up to a whole buffer.
    archive_writer& finish();
    // Append a block of the given kind holding nothing of use (valid checksum).
    size_t add_stray(uint32_t kind);
    // Refresh the checksum of a block changed by the test.
    void reseal(size_t index);
    void save(const std::string& path) const;
    std::string bytes() const;
};

// Fill a block's common header as stamp_block and seal_buffer do.
void stamp_test_block(archive_block* block, const archive_writer& w, const char* name, uint32_t blkno,
                      uint32_t fblkno, uint32_t filenum, uint32_t kind);

// Lines of a text (without their newlines).
std::vector<std::string> lines_of(const std::string& text);
// The listing in a program's output: its lines without the device report
// of higher verbosities, up to the execution summary.
std::vector<std::string> listing_lines(const std::string& out);
// Count of a message code in a text.
int code_count(const std::string& text, const std::string& code);
// The blocks read according to the -V summary, -1 when there is none.
long blocks_read_in_summary(const std::string& out);
