// The test-side reader walks a whole archive image the way other tests use it.
#include <fstream>
#include <sys/stat.h>

#include "memory_io.h"

namespace {

// Builds a small archive in memory with the writer's own routines, saves it to disk and reads it
// back through archive_image. One file spans two data blocks, the other sits inside its header
// block. Blocks are taken from mem_next in archive order, filled, stamped and finally sealed,
// since a checksum covers bytes that must no longer change.
class ArchiveImage : public FormatTest {};

TEST_F(ArchiveImage, WalksToTheEndAndCollectsFileData)
{
    std::string big(3000, '\0'), small = "tiny file\n";
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);

    char archive_path[] = "/dev/nst0";
    file_info archive;
    archive.path = archive_path;
    build_archive_header(&archive);

    char big_path[] = "/data/big", small_path[] = "/data/small";
    file_info file;
    file.path = big_path;
    file.stat.mode = S_IFREG | 0644;
    file.stat.size = static_cast<int64_t>(big.size());
    file.filenum = 1;
    ASSERT_TRUE(make_header_names(&file));
    archive_block* block = mem_next();
    memset(block, 0, sizeof *block);
    encode_file_header(block, &file);
    stamp_block(&file, MAGIC_FILE_HEADER);
    // The header keeps fblkno 0, and the counter is raised before stamping, so the 3000 bytes land
    // in blocks 1 and 2. The second is only partly filled, hence the clearing first.
    for (size_t done = 0; done < big.size(); done += BLOCK_DATA_SIZE) {
        ++file.fblkno;
        block = mem_next();
        size_t n = std::min<size_t>(BLOCK_DATA_SIZE, big.size() - done);
        memset(block->bytes + BLOCK_HEADER_SIZE, 0, BLOCK_DATA_SIZE);
        memcpy(block->bytes + BLOCK_HEADER_SIZE, big.data() + done, n);
        stamp_block(&file, MAGIC_FILE_DATA);
    }

    file = file_info();
    file.path = small_path;
    file.stat.mode = S_IFREG | 0600;
    file.stat.size = static_cast<int64_t>(small.size());
    file.filenum = 2;
    // With this flag the 10 bytes go behind the header data in the same block, so no data block
    // follows.
    file.flags = F_INHEADER;
    ASSERT_TRUE(make_header_names(&file));
    block = mem_next();
    memset(block, 0, sizeof *block);
    encode_file_header(block, &file);
    memcpy(block->bytes + header_data_offset(&file), small.data(), small.size());
    stamp_block(&file, MAGIC_FILE_HEADER);
    write_end_of_archive(&archive);
    memset(mem.blocks[6].bytes, 0x55, ARCHIVE_BLOCK_SIZE);  // left-over bytes after the end
    // Sealing stops before index 6, so the left-over block has no valid checksum.
    seal_buffer(&mem.blocks[0], 6, 0);

    temp_dir dir;
    {
        std::ofstream out(dir.file("a.qeb"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(mem.blocks.data()), 10 * ARCHIVE_BLOCK_SIZE);
    }
    archive_image image;
    ASSERT_TRUE(image.load(dir.file("a.qeb")));
    EXPECT_FALSE(archive_image().load(dir.file("missing")));
    ASSERT_EQ(image.count(), 10u);
    std::vector<ar_block> blocks = image.blocks();
    // Ten blocks are loaded, but the walk ends with the end block at index 5.
    ASSERT_EQ(blocks.size(), 6u);
    std::vector<uint32_t> kinds, fblknos;
    for (const ar_block& b : blocks) {
        kinds.push_back(b.kind);
        fblknos.push_back(b.fblkno);
        EXPECT_TRUE(b.checksum_valid) << b.index;
        EXPECT_EQ(b.blkno, b.index);
    }
    EXPECT_EQ(kinds, (std::vector<uint32_t>{0x1234, 0x2345, 0x3456, 0x3456, 0x2345, 0x7890}));
    EXPECT_EQ(fblknos, (std::vector<uint32_t>{0, 0, 1, 2, 0, 0}));
    EXPECT_EQ(blocks[2].name, "/data/big");
    EXPECT_TRUE(image.block(7).zero);
    EXPECT_FALSE(image.block(6).checksum_valid);

    std::vector<ar_block> files = image.files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, "/data/big");
    EXPECT_EQ(files[1].path, "/data/small");
    EXPECT_EQ(image.data_of(files[0].index), big);
    EXPECT_EQ(image.data_of(files[1].index), small);
    EXPECT_EQ(blocks[0].device, "/dev/nst0");
}

}  // namespace
