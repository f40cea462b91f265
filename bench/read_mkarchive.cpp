// Write a qeb archive of a directory tree through the format's own
// routines, block after block as the creation pass lays them out, for the
// read benchmark while the program cannot yet create archives itself.
//   read_mkarchive TREE ARCHIVE
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "format/block.h"
#include "frame/run.h"

static constexpr int BLOCKS_PER_BUFFER = 10;      // a 20480-byte buffer
static std::vector<archive_block> buffer(BLOCKS_PER_BUFFER);  // blocks waiting to be written
static int used;                                  // blocks of the buffer filled
static uint32_t block_number;                     // number of the next block
static uint32_t file_number;                      // ordinal of the file being written
static int out_fd = -1;                           // the archive
static const uint32_t ARTIME = 0x60000000;

// Write the buffer when it is full (or at the end, padded with zeros).
static void flush(bool final)
{
    if (used < BLOCKS_PER_BUFFER && !final)
        return;
    if (used == 0)
        return;
    for (int i = used; i < BLOCKS_PER_BUFFER; ++i)
        memset(&buffer[static_cast<size_t>(i)], 0, sizeof(archive_block));
    seal_buffer(buffer.data(), BLOCKS_PER_BUFFER, 0);
    size_t bytes = sizeof(archive_block) * BLOCKS_PER_BUFFER;
    if (write(out_fd, buffer.data(), bytes) != static_cast<ssize_t>(bytes)) {
        perror("write");
        _exit(1);
    }
    used = 0;
}

// The next block of the buffer, cleared.
static archive_block* take()
{
    flush(false);
    archive_block* b = &buffer[static_cast<size_t>(used++)];
    memset(b, 0, sizeof *b);
    return b;
}

// The common header of a block.
static void stamp(archive_block* block, const char* name, uint32_t fblkno, uint32_t kind)
{
    unsigned char* b = block->bytes;
    snprintf(reinterpret_cast<char*>(b), NAME_FIELD_SIZE, "%s", name);
    tohex(b + OFF_BLKNO, block_number++, 8);
    tohex(b + OFF_FBLKNO, fblkno, 8);
    tohex(b + OFF_ARTIME, ARTIME, 8);
    tohex(b + OFF_BUFSIZE, BLOCKS_PER_BUFFER * ARCHIVE_BLOCK_SIZE, 8);
    tohex(b + OFF_MAGIC, kind, 4);
    tohex(b + OFF_RELEASE, QEB_RELEASE, 4);
    tohex(b + OFF_LEVEL, QEB_LEVEL, 4);
    tohex(b + OFF_VARIANT, QEB_VARIANT, 4);
    tohex(b + OFF_FILENUM, kind == MAGIC_FILE_HEADER || kind == MAGIC_FILE_DATA ? file_number : 0, 8);
    tohex(b + OFF_ARPID, 0x4242, 4);
}

// Archive one object of the tree.
static int add(const char* path, const struct stat* st, int, struct FTW*)
{
    static char name[PATH_BUF];
    static char target[PATH_BUF];
    file_info fi;
    snprintf(name, sizeof name, "%s", path);
    fi.path = name;
    fi.stat.mode = st->st_mode;
    fi.stat.ino = static_cast<uint32_t>(st->st_ino);
    fi.stat.dev = static_cast<uint32_t>(st->st_dev);
    fi.stat.nlink = static_cast<int32_t>(st->st_nlink);
    fi.stat.uid = st->st_uid;
    fi.stat.gid = st->st_gid;
    fi.stat.size = S_ISREG(st->st_mode) ? st->st_size : 0;
    fi.stat.mtime = static_cast<uint32_t>(st->st_mtime);
    fi.stat.atime = static_cast<uint32_t>(st->st_atime);
    fi.stat.ctime = static_cast<uint32_t>(st->st_ctime);
    if (S_ISLNK(st->st_mode)) {
        ssize_t n = readlink(path, target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        fi.linkname = target;
    }
    ++file_number;
    fi.filenum = file_number;
    make_header_names(&fi);
    archive_block* h = take();
    encode_file_header(h, &fi);
    stamp(h, fi.header_name, 0, MAGIC_FILE_HEADER);
    if (!S_ISREG(st->st_mode) || fi.stat.size == 0)
        return 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        perror(path);
        return 0;
    }
    uint32_t seq = 1;
    for (int64_t left = fi.stat.size; left > 0; left -= BLOCK_DATA_SIZE, ++seq) {
        archive_block* d = take();
        ssize_t n = read(fd, d->bytes + BLOCK_HEADER_SIZE, BLOCK_DATA_SIZE);
        if (n < 0)
            perror(path);
        stamp(d, fi.header_name, seq, MAGIC_FILE_DATA);
    }
    close(fd);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: read_mkarchive TREE ARCHIVE\n");
        return 2;
    }
    out_fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out_fd < 0) {
        perror(argv[2]);
        return 1;
    }
    stamp(take(), "archive", 0, MAGIC_ARCHIVE_HEADER);
    if (nftw(argv[1], add, 64, FTW_PHYS) != 0) {
        perror("nftw");
        return 1;
    }
    stamp(take(), "archive", 0, MAGIC_END_OF_ARCHIVE);
    flush(true);
    return close(out_fd) == 0 ? 0 : 1;
}
