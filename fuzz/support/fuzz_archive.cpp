/*
 * Turns bytes into archives that a fuzz target can hand to the program. One path cuts an image
 * into volume files and turns their paths into arguments; the files go into the scratch directory,
 * so fuzz_session_start must have run first. The other path builds a well-formed archive block by
 * block in memory and returns its bytes, writing no file.
 */
#include "fuzz_archive.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "format/block.h"
#include "format/header.h"
#include "base/session.h"
#include "fuzz_run.h"

std::vector<std::string> fuzz_write_volumes(const uint8_t* image, size_t size)
{
    size_t blocks = size / ARCHIVE_BLOCK_SIZE;
    size_t per_volume = blocks;
    if (size >= static_cast<size_t>(ARCHIVE_BLOCK_SIZE)) {
        uint32_t declared = fromhex(image + OFF_MSIZE_BLKS, 8);
        // The division rounds up: 20 blocks at 6 per volume make 4 volumes of 6, 6, 6 and 2. At 2
        // per volume they would need 10, so that size is ignored and the image stays whole.
        if (declared > 0 && declared < blocks && (blocks + declared - 1) / declared <= 8)
            per_volume = declared;
    }
    std::vector<std::string> paths;
    size_t at = 0;
    int volume = 0;
    do {
        size_t length = size - at;
        // The eighth volume takes all that is left. 16 blocks and a few odd bytes at 2 per volume
        // would otherwise spill into a ninth.
        if (per_volume != blocks && volume < 7 && length > per_volume * ARCHIVE_BLOCK_SIZE)
            length = per_volume * ARCHIVE_BLOCK_SIZE;
        std::string path = fuzz_path("volume" + std::to_string(volume));
        fuzz_write_file(path, image + at, length);
        paths.push_back(path);
        at += length;
        // The test comes last so that an empty image still yields one empty volume.
        ++volume;
    } while (at < size);
    return paths;
}

std::vector<std::string> fuzz_device_args(const std::vector<std::string>& volumes)
{
    std::vector<std::string> args;
    for (const std::string& v : volumes) {
        args.push_back("-f");
        args.push_back(v);
    }
    return args;
}

// Fill a block's common header as stamp_block and seal_buffer do.
static void stamp(archive_block* block, const char* name, uint32_t blkno, uint32_t fblkno,
                  uint32_t filenum, uint32_t kind)
{
    unsigned char* b = block->bytes;
    memset(b, 0, NAME_FIELD_SIZE);
    snprintf(reinterpret_cast<char*>(b), NAME_FIELD_SIZE, "%s", name);
    tohex(b + OFF_BLKNO, blkno, 8);
    tohex(b + OFF_FBLKNO, fblkno, 8);
    tohex(b + OFF_ARTIME, 0x60000000, 8);
    tohex(b + OFF_BUFSIZE, 20480, 8);
    tohex(b + OFF_MSIZE, 0, 8);
    tohex(b + OFF_MAGIC, kind, 4);
    tohex(b + OFF_RELEASE, QEB_RELEASE, 4);
    tohex(b + OFF_LEVEL, QEB_LEVEL, 4);
    tohex(b + OFF_VARIANT, QEB_VARIANT, 4);
    tohex(b + OFF_FILENUM, filenum, 8);
    tohex(b + OFF_MSIZE_BLKS, 0, 8);
    tohex(b + OFF_WRITES, 1, 4);
    tohex(b + OFF_ARPID, 0x4321, 4);
    // Sealed last, once the fields are final; callers copy the data in before they stamp.
    seal_buffer(block, 1, 0);
}

// Without compressed, usize and bits are ignored and the file size is the length of stored.
std::string fuzz_one_file_archive(const std::string& stored, bool compressed, int64_t usize,
                                  int bits, bool in_header, uint32_t fsflags)
{
    std::vector<archive_block> blocks(2);
    memset(blocks.data(), 0, blocks.size() * sizeof(archive_block));
    stamp(&blocks[0], "archive", 0, 0, 0, MAGIC_ARCHIVE_HEADER);

    static char path[PATH_BUF] = "packed";
    file_info file;
    file.path = path;
    file.linkname = nullptr;
    file.stat.mode = S_IFREG | 0644;
    file.stat.nlink = 1;
    file.stat.mtime = file.stat.atime = file.stat.ctime = 0x60000000;
    file.stat.fsflags = fsflags;
    file.filenum = 1;
    if (compressed) {
        file.flags = F_COMPRESSED | F_ZREQUESTED;
        file.compressed_size = static_cast<int64_t>(stored.size());
        file.stat.size = usize;
        file.lzw_bits = bits;
    } else {
        file.stat.size = static_cast<int64_t>(stored.size());
    }
    make_header_names(&file);
    // Data too long for the header goes into data blocks even when in_header is set.
    bool inside = in_header && stored.size() <= static_cast<size_t>(LONGNAMES_SIZE);
    if (inside)
        file.flags |= F_INHEADER;
    // This pointer is good only until the next emplace_back, which may move the blocks, so the
    // header is finished first.
    archive_block* header = &blocks[1];
    encode_file_header(header, &file);
    if (inside)
        memcpy(header->bytes + header_data_offset(&file), stored.data(), stored.size());
    stamp(header, file.header_name, 1, 0, 1, MAGIC_FILE_HEADER);
    if (!inside) {
        uint32_t sequence = 1;
        for (size_t at = 0; at < stored.size(); at += BLOCK_DATA_SIZE, ++sequence) {
            blocks.emplace_back();
            archive_block* data = &blocks.back();
            memset(data, 0, sizeof *data);
            size_t piece = std::min<size_t>(BLOCK_DATA_SIZE, stored.size() - at);
            memcpy(data->bytes + BLOCK_HEADER_SIZE, stored.data() + at, piece);
            // The block number is the index in the archive, so the first data block is number 2
            // with sequence 1.
            stamp(data, file.header_name, static_cast<uint32_t>(blocks.size() - 1), sequence, 1,
                  MAGIC_FILE_DATA);
        }
    }
    blocks.emplace_back();
    memset(&blocks.back(), 0, sizeof(archive_block));
    stamp(&blocks.back(), "archive", static_cast<uint32_t>(blocks.size() - 1), 0, 0,
          MAGIC_END_OF_ARCHIVE);
    // Three data blocks make 6 blocks in all, so 4 zero blocks follow, left unstamped.
    while (blocks.size() % 10 != 0) {
        blocks.emplace_back();
        memset(&blocks.back(), 0, sizeof(archive_block));
    }
    return std::string(reinterpret_cast<const char*>(blocks.data()), blocks.size() * sizeof(archive_block));
}
