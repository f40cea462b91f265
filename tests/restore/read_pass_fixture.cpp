/*
 * Builds archive images in memory, one block at a time, and picks facts out of the program's
 * output for the tests. The constructor writes the archive header, add appends a file's header and
 * data blocks, and finish must come last, as it writes the end block and fills up the buffer. A
 * block's number is its index in the shared vector. Blocks are sealed as they are stamped, so a
 * test that edits one later needs reseal if the checksum is to fit again.
 */
#include "read_pass_fixture.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/session.h"

// Clears just the name field; other bytes that are not stamped keep what the caller put there.
// Numbers are stored as hex digits of fixed width. Sealing comes last, because a checksum taken
// earlier would not cover the finished header.
void stamp_test_block(archive_block* block, const archive_writer& w, const char* name, uint32_t blkno,
                      uint32_t fblkno, uint32_t filenum, uint32_t kind)
{
    unsigned char* b = block->bytes;
    memset(b, 0, NAME_FIELD_SIZE);
    snprintf(reinterpret_cast<char*>(b), NAME_FIELD_SIZE, "%s", name);
    tohex(b + OFF_BLKNO, blkno, 8);
    tohex(b + OFF_FBLKNO, fblkno, 8);
    tohex(b + OFF_ARTIME, w.artime, 8);
    tohex(b + OFF_BUFSIZE, w.bufsize, 8);
    tohex(b + OFF_MSIZE, w.msize_blks * ARCHIVE_BLOCK_SIZE, 8);
    tohex(b + OFF_MAGIC, kind, 4);
    tohex(b + OFF_RELEASE, QEB_RELEASE, 4);
    tohex(b + OFF_LEVEL, QEB_LEVEL, 4);
    tohex(b + OFF_VARIANT, QEB_VARIANT, 4);
    tohex(b + OFF_FILENUM, filenum, 8);
    tohex(b + OFF_MSIZE_BLKS, w.msize_blks, 8);
    tohex(b + OFF_WRITES, 1, 4);
    tohex(b + OFF_ARPID, 0x4321, 4);
    seal_buffer(block, 1, w.volume);
}

// The header block is stamped here with the values the members have now. A test that changes
// artime, msize_blks or volume afterwards affects later blocks, but not block 0.
archive_writer::archive_writer(uint32_t buffer_size) : bufsize(buffer_size)
{
    blocks.emplace_back();
    memset(&blocks[0], 0, sizeof(archive_block));
    stamp_test_block(&blocks[0], *this, "archive", 0, 0, 0, MAGIC_ARCHIVE_HEADER);
}

size_t archive_writer::add(const entry& e)
{
    // The file_info points into these buffers, which the next call overwrites. Longer names are
    // cut to fit.
    static char path[PATH_BUF];
    static char link[PATH_BUF];
    file_info fi;
    snprintf(path, sizeof path, "%s", e.path.c_str());
    snprintf(link, sizeof link, "%s", e.link.c_str());
    fi.path = path;
    fi.linkname = e.link.empty() ? nullptr : link;
    fi.stat.mode = e.mode;
    fi.stat.uid = e.uid;
    fi.stat.gid = e.gid;
    fi.stat.ino = e.ino;
    fi.stat.rdev = e.rdev;
    fi.stat.nlink = e.nlink;
    fi.stat.mtime = e.mtime;
    fi.stat.atime = e.mtime;
    fi.stat.ctime = e.mtime;
    fi.stat.fsflags = e.fsflags;
    fi.flags = e.flags;
    snprintf(fi.note, sizeof fi.note, "%s", e.note.c_str());
    // File numbers start at 1; the archive header and the end block use 0.
    fi.filenum = static_cast<uint32_t>(headers.size() + 1);
    int64_t stored = static_cast<int64_t>(e.data.size());
    if (e.flags & F_COMPRESSED) {
        fi.compressed_size = stored;
        fi.stat.size = e.usize;
        fi.lzw_bits = 16;
    } else if (e.flags & F_RAWDEV) {
        // The size recorded for a raw device is the end position of the data, not its length:
        // offset 2048 with 6000 bytes gives 8048.
        fi.raw_offset = e.raw_offset;
        fi.raw_bsize = 2048;
        fi.stat.size = e.raw_offset + stored;
    } else {
        fi.stat.size = stored;
    }
    make_header_names(&fi);
    if (e.in_header)
        fi.flags |= F_INHEADER;

    size_t index = blocks.size();
    blocks.emplace_back();
    // This pointer holds until the next emplace_back, which may move the vector's storage. The
    // header is therefore finished before any data block is added.
    archive_block* h = &blocks[index];
    memset(h, 0, sizeof *h);
    encode_file_header(h, &fi);
    if (e.in_header)
        memcpy(h->bytes + header_data_offset(&fi), e.data.data(), e.data.size());
    stamp_test_block(h, *this, fi.header_name, static_cast<uint32_t>(index), 0, fi.filenum,
                     MAGIC_FILE_HEADER);
    headers.push_back(index);
    std::string header_name = fi.header_name;

    // An entry with a link gets no data blocks, yet its header still records the size of its data.
    if (!e.in_header && e.link.empty()) {
        // Counts data blocks from 1, as the header has 0. Empty data adds no block, and a short
        // last piece leaves the rest of its block zero.
        uint32_t seq = 1;
        for (size_t at = 0; at < e.data.size(); at += BLOCK_DATA_SIZE, ++seq) {
            size_t n = blocks.size();
            blocks.emplace_back();
            archive_block* d = &blocks[n];
            memset(d, 0, sizeof *d);
            size_t piece = std::min<size_t>(BLOCK_DATA_SIZE, e.data.size() - at);
            memcpy(d->bytes + BLOCK_HEADER_SIZE, e.data.data() + at, piece);
            stamp_test_block(d, *this, header_name.c_str(), static_cast<uint32_t>(n), seq, fi.filenum,
                             MAGIC_FILE_DATA);
        }
    }
    return index;
}

// The filler byte stays wherever the stamp does not write. The block is not entered in headers, so
// the numbering of later files does not change.
size_t archive_writer::add_stray(uint32_t kind)
{
    size_t n = blocks.size();
    blocks.emplace_back();
    memset(&blocks[n], 0x5a, sizeof(archive_block));
    stamp_test_block(&blocks[n], *this, "stray", static_cast<uint32_t>(n), 7, 99, kind);
    return n;
}

archive_writer& archive_writer::finish()
{
    size_t n = blocks.size();
    blocks.emplace_back();
    memset(&blocks[n], 0, sizeof(archive_block));
    stamp_test_block(&blocks[n], *this, "archive", static_cast<uint32_t>(n), 0, 0, MAGIC_END_OF_ARCHIVE);
    // With 40 blocks to a buffer, 43 blocks grow to 80, while a count that is already a multiple
    // gets no padding. Padding blocks are plain zeros without a header or checksum.
    size_t per_buffer = bufsize / ARCHIVE_BLOCK_SIZE;
    while (blocks.size() % per_buffer != 0) {
        blocks.emplace_back();
        memset(&blocks.back(), 0, sizeof(archive_block));
    }
    return *this;
}

// Takes the volume number from the block itself, so resealing keeps it even if the writer's volume
// has changed since.
void archive_writer::reseal(size_t index)
{
    seal_buffer(&blocks[index], 1, static_cast<int>(fromhex(blocks[index].bytes + OFF_VOLUME, 4)));
}

std::string archive_writer::bytes() const
{
    return std::string(reinterpret_cast<const char*>(blocks.data()), blocks.size() * sizeof(archive_block));
}

void archive_writer::save(const std::string& path) const
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string b = bytes();
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
}

// Empty lines inside the text are kept, which listing_lines relies on to find the summary. A final
// newline adds no extra line.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::vector<std::string> listing_lines(const std::string& out)
{
    std::vector<std::string> listing;
    for (const std::string& line : lines_of(out)) {
        if (line.empty())
            break;  // the summary begins with an empty line
        // rfind with position 0 can match at the start alone, so a listed path that merely
        // contains these words is kept.
        if (line.rfind("buffer size = ", 0) == 0 || line.rfind("media size = ", 0) == 0)
            continue;
        if (line.find("[I181] ") != std::string::npos)
            continue;  // the volume's throughput line (-vvv)
        listing.push_back(line);
    }
    return listing;
}

int code_count(const std::string& text, const std::string& code)
{
    int n = 0;
    for (const std::string& c : message_codes(text))
        n += c == code;
    return n;
}

long blocks_read_in_summary(const std::string& out)
{
    for (const std::string& line : lines_of(out)) {
        long blocks = 0;
        // sscanf returns 1 once the number is converted, whatever follows it, so the word " read"
        // needs its own test.
        if (line.find(" read") != std::string::npos &&
            sscanf(line.c_str(), "Archive I/O: %ld blocks", &blocks) == 1)
            return blocks;
    }
    return -1;
}
