// The file header decoder and the archive header check. A file header (and
// the block after it, where the decoder borrows a name the header lacks)
// is decoded through an in-memory block layer and everything the reading
// modes derive from it is computed: the block tests, the data block count,
// the in-header data bounds, the listing and progress lines. The same bytes
// are then the start of an archive whose header the program checks (-g, the
// header information, and -i -vvv).
//
// Input: up to two 2048-byte blocks (shorter inputs are padded with zeros).
#include <cstring>
#include <string>
#include <vector>

#include "device/blockio.h"
#include "format/block.h"
#include "base/session.h"
#include "fuzz_run.h"
#include "restore/listing.h"

namespace {

archive_block blocks[2];
int64_t current = 0;

archive_block* mem_seek(int64_t n)
{
    if (n < 0 || n > 1)
        return nullptr;
    current = n;
    return &blocks[n];
}
archive_block* mem_next() { return mem_seek(current + 1); }
int64_t mem_current() { return current; }
int mem_read(file_info*) { return 0; }
bool mem_first_of_volume() { return current == 0; }
void mem_mark_dirty() {}

char path[PATH_BUF];
char linkname[PATH_BUF];
unsigned char longnames[LONGNAMES_SIZE];

void decode_and_derive()
{
    block_access saved = block_io;
    block_io = block_access{mem_seek, mem_next, mem_current, mem_read, mem_first_of_volume,
                            mem_mark_dirty};
    current = 0;
    file_info file;
    file.path = path;
    file.linkname = linkname;
    file.longnames = longnames;
    path[0] = linkname[0] = '\0';
    memcpy(longnames, blocks[0].bytes + LONGNAMES_OFFSET, LONGNAMES_SIZE);
    is_file_header(&blocks[0]);
    chksum_ok(&blocks[0]);
    magic_ok(&blocks[0]);
    eoablk(&blocks[0]);
    archive_id(&blocks[0]);
    TestReleaseLevel(&blocks[0], 14, 2);
    label_field(&blocks[0]);
    archive_block* header = decode_file_header(&blocks[0], &file);
    if (header) {
        file_data_blocks(&file);
        file_data_blocks(&file);
        if (header_data_fits(&file))
            header_data_offset(&file);
        for (int v = 0; v <= 5; ++v) {
            run_opts.v = v;
            toc_line(header, &file);
            verbose_line(&file, current_block(), current_volume());
        }
        char mode[16];
        mode_string(file.stat.mode, mode);
    }
    block_io = saved;
}

}  // namespace

QEB_FUZZ_TARGET(block_headers)
{
    fuzz_session_start("block_headers", false);
}

QEB_FUZZ_INPUT(block_headers)
{
    memset(blocks, 0, sizeof blocks);
    memcpy(blocks, data, size < sizeof blocks ? size : sizeof blocks);
    fuzz_run(decode_and_derive);

    // The archive header check, on an archive of one buffer starting with these blocks.
    std::string image(20480, '\0');
    memcpy(image.data(), blocks, sizeof blocks);
    std::string archive = fuzz_path("archive");
    fuzz_write_file(archive, image.data(), image.size());
    fuzz_run([&] { fuzz_program({"-g", "-B", "-f", archive}); });
    fuzz_run([&] { fuzz_program({"-i", "-vvv", "-B", "-b", "2k", "-f", archive}); });
    return 0;
}
