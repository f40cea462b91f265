// File-data compression over real files and an archive held in memory:
// choosing, streaming into data blocks, restoring with holes, comparing,
// and the memory rules.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/uio.h>
#include <vector>

#include "archive_reader.h"
#include "codec/compression.h"
#include "codec/file_coder.h"
#include "create/compress.h"
#include "restore/decompress.h"
#include "restore/read_pass.h"
#include "codec/lzw.h"
#include "config/devtab.h"
#include "format/block.h"
#include "format/header.h"
#include "base/messages.h"
#include "base/session.h"
#include "harness.h"

namespace {

// The archive: blocks in memory behind block_io.
std::vector<archive_block> blocks;
// Starting at -1 puts the archive before its first block, so the first mem_next gives block 0,
// where the tests place a file's header.
int64_t current_block = -1;
// Calls of mem_read since the last reset; the restore tests compare it with the number of data
// blocks the stream fills.
int block_reads = 0;

// Moves only if n is inside blocks. With 8192 blocks, 8191 is the last that works; -1 or 8192
// gives nullptr and leaves current_block where it was, so a failed move does not lose the
// position.
archive_block* mem_seek(int64_t n)
{
    if (n < 0 || n >= static_cast<int64_t>(blocks.size()))
        return nullptr;
    current_block = n;
    return &blocks[static_cast<size_t>(n)];
}
archive_block* mem_next() { return mem_seek(current_block + 1); }
int64_t mem_current() { return current_block; }
// Block contents are already in memory, so there is nothing to fetch: it counts the call and
// returns 0.
int mem_read(file_info*) { ++block_reads; return 0; }
bool mem_first_of_volume() { return false; }
void mem_mark_dirty() {}

// Fail allocations of one size (0: every allocation).
size_t failing_size;
// Stands in for compress_alloc or lzw_alloc. Sizes other than failing_size still go to malloc, so
// a test can fail one buffer and let the others be allocated.
void* failing_alloc(size_t size)
{
    return (failing_size == 0 || size == failing_size) ? nullptr : malloc(size);
}

// The same n and seed give the same bytes on each run, so sizes and results can be repeated. The
// seed must not be 0: shifts and exclusive-ors keep a zero state at zero, and the output would be
// all zero bytes, the opposite of noise.
std::string pseudo_random(size_t n, uint64_t seed)
{
    std::string out(n, '\0');
    for (auto& c : out) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        // The top eight bits of the 64-bit state become the next byte.
        c = static_cast<char>(seed >> 56);
    }
    return out;
}

// Text with enough repetition to compress, and random stretches in between.
std::string compressible(size_t n)
{
    // Each round adds the same 59-character sentence and then 0 to 39 noise bytes (seed % 40). The
    // sentence makes the result shrink, and the noise keeps the compressed form large enough to
    // overflow the small buffers some tests set.
    std::string out;
    uint64_t seed = 99;
    while (out.size() < n) {
        out += "restore the archive block by block and check every header; ";
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        out += pseudo_random(seed % 40, seed);
    }
    // The loop stops at or past n, so the last round is cut to give exactly n bytes.
    out.resize(n);
    return out;
}

// Fixture that puts the module's global state, its block access and its allocators in a known
// condition before each test and puts them back after it. Tests build a file_info with open_file
// or lay_out, call the module, then look at blocks, the output file or the captured messages.
class Compress : public testing::Test {
protected:
    temp_dir dir;
    // Descriptors that TearDown closes, so a test that a fatal assertion ends early does not leak
    // them.
    std::vector<int> fds;
    std::vector<std::string> paths;  // keep file_info paths alive

    void SetUp() override
    {
        // Options, parameters, statistics and module state are global and outlive a test, so they
        // are reset first; the settings further down would be lost if they came before the resets.
        reset_base_for_tests();
        reset_config_for_tests();
        reset_format_for_tests();
        reset_codec_for_tests();
        reset_restore_for_tests();
        // Fresh blocks for each test. Tests that go through several rows and look at the written
        // blocks assign them again themselves.
        blocks.assign(8192, archive_block{});
        current_block = -1;
        block_reads = 0;
        // The code under test reaches the archive through this table, so these six functions
        // replace real archive input and output.
        block_io = block_access{mem_seek, mem_next, mem_current, mem_read, mem_first_of_volume,
                                mem_mark_dirty};
        run_opts.compression_flags = COMPRESS_ALL;
        gparams.QEBTMPDIR = dir.file("tmp");  // no such directory unless a test makes it
    }
    void TearDown() override
    {
        for (int fd : fds)
            close(fd);
        block_io = block_access();
        // Both allocators go back to malloc here as well, so a test that leaves early cannot pass
        // failing_alloc on to the next one.
        compress_alloc = malloc;
        lzw_alloc = malloc;
        compress_reset_for_tests();
        decompress_reset_for_tests();
    }

    // A file in the temporary directory, open for reading at its start.
    file_info open_file(const std::string& name, const std::string& content)
    {
        dir.write(name, content);
        return record(dir.file(name), open(dir.file(name).c_str(), O_RDONLY), content.size());
    }
    // Builds the record of a regular file without asking the file system: the size is what the
    // caller says, not what the disk holds. A negative fd is allowed for a record that needs no
    // descriptor, as in the comparison test, and is not noted for closing.
    file_info record(const std::string& path, int fd, size_t size)
    {
        paths.push_back(path);
        if (fd >= 0)
            fds.push_back(fd);
        file_info f;
        f.path = paths.back().data();
        f.fd = fd;
        // 0100644 is a regular file with permissions rw-r--r--.
        f.stat.mode = 0100644;
        f.stat.size = static_cast<int64_t>(size);
        return f;
    }
    // The compressed stream of content, as the measuring role makes it.
    std::string stream_of(const std::string& content)
    {
        // record adds an entry to paths on each call, so the number in the name grows and repeated
        // calls do not overwrite each other's source file.
        file_info f = open_file("source" + std::to_string(paths.size()), content);
        EXPECT_EQ(compress_to_memory(&f), 0);
        EXPECT_NE(f.compressed, nullptr);
        // Returns a copy of the bytes, so the result stays usable whatever later calls do with the
        // module's buffer.
        return std::string(reinterpret_cast<char*>(f.compressed), static_cast<size_t>(f.compressed_size));
    }
    // Block 0 a file header, the stream in the data blocks after it, the
    // archive positioned on the header; returns the reader's record.
    file_info lay_out(const std::string& stream, size_t size, int out_fd, uint32_t flags = F_COMPRESSED)
    {
        // Piece i goes into block i + 1, behind the space for the block header, which is left
        // unfilled. An empty stream writes nothing. The last piece may be short, and what follows
        // it in its block stays as it was, so a reader has to rely on the recorded size.
        for (size_t i = 0; i * BLOCK_DATA_SIZE < stream.size(); ++i) {
            size_t n = std::min<size_t>(BLOCK_DATA_SIZE, stream.size() - i * BLOCK_DATA_SIZE);
            memcpy(blocks[i + 1].bytes + BLOCK_HEADER_SIZE, stream.data() + i * BLOCK_DATA_SIZE, n);
        }
        // On block 0, the reader's first step forward lands on block 1, where the stream begins.
        current_block = 0;
        file_info f = record(dir.file("restored" + std::to_string(paths.size())), out_fd, size);
        f.flags = flags;
        // Without F_COMPRESSED the size is left at 0, which is how the F_ZSTREAM case gets a
        // stream of unrecorded length.
        f.compressed_size = (flags & F_COMPRESSED) ? static_cast<int64_t>(stream.size()) : 0;
        return f;
    }
    int create_output(const std::string& name)
    {
        // O_TRUNC matters where rows reuse one name: bytes of the previous row's output would
        // otherwise stay in the file and could hide a short restore.
        int fd = open(dir.file(name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        fds.push_back(fd);
        return fd;
    }
    // Payloads of blocks 1..count, cut to size.
    std::string payloads(int64_t count, int64_t size)
    {
        // Joins whole payloads and then cuts off the unused end of the last block. The size must
        // not exceed count * BLOCK_DATA_SIZE, or resize would fill the difference with zero bytes.
        std::string out;
        for (int64_t i = 1; i <= count; ++i)
            out.append(reinterpret_cast<char*>(blocks[static_cast<size_t>(i)].bytes) + BLOCK_HEADER_SIZE,
                       BLOCK_DATA_SIZE);
        out.resize(static_cast<size_t>(size));
        return out;
    }
    // A seek by 0 from the current place reports the offset without moving it.
    static off_t position(const file_info& f) { return lseek(f.fd, 0, SEEK_CUR); }
};

// Reads through a descriptor of its own, so the offset of the one the restore wrote through plays
// no part. A file that cannot be opened gives an empty string.
std::string file_content(const std::string& path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    close(fd);
    return out;
}

}  // namespace

// 100000 zero bytes: a stream declaring the clamped width, far smaller than
// the file, kept in memory; the header records -N as given.
TEST_F(Compress, ZeroFileIsCompressedIntoMemory)
{
    // The third stream byte is 0x80 plus the code width: 16 gives 0x90 and 13 gives 0x8d. Widths
    // outside 12 to 16 are brought to the nearer end, so 20 also gives 0x90 and 10 gives 0x8c
    // (0x80 + 12).
    struct { int n; unsigned char declared; } rows[] = {{16, 0x90}, {20, 0x90}, {10, 0x8c}, {13, 0x8d}};
    ASSERT_EQ(compress_set_role(ZROLE_MEASURE), 0);
    for (const auto& row : rows) {
        run_opts.code_width = row.n;
        file_info f = open_file("zeros", std::string(100000, '\0'));
        ASSERT_EQ(choose_compression(&f), 0) << row.n;
        EXPECT_TRUE(f.flags & F_COMPRESSED);
        ASSERT_NE(f.compressed, nullptr);
        EXPECT_EQ(f.compressed[0], 0x1f);
        EXPECT_EQ(f.compressed[1], 0x9d);
        EXPECT_EQ(f.compressed[2], row.declared) << row.n;
        // In LZW a run of one byte is coded in phrases that grow by one each time: 1 + 2 + ... +
        // 447 = 100128, so about 447 codes of at most 10 bits, under 600 bytes.
        EXPECT_LT(f.compressed_size, 1000);
        // The record keeps the width as asked for, so 20 stays 20 here although the stream
        // declares 16.
        EXPECT_EQ(f.lzw_bits, row.n);
        ASSERT_NE(f.zstate, nullptr);
        EXPECT_FALSE(f.zstate->streaming);
        // The maximum runs on over the rows. It can equal each row's size because the codes stay
        // within 10 bits, below even the smallest width limit, so all four streams have the same
        // length.
        EXPECT_EQ(run_stats.max_compressed_size, f.compressed_size);
        EXPECT_EQ(run_stats.compression_overflows, 0);
    }
}

TEST_F(Compress, FilesThatDoNotPayAreStoredUncompressed)
{
    ASSERT_EQ(compress_set_role(ZROLE_MEASURE), 0);
    // Two refusals are kept apart. Data that is already compressed gives -1 with a reason, while
    // data that would grow gives 0 and no reason. The message about the larger version needs both
    // verbosity 4 and COMPRESS_ALL: the row with COMPRESS_BY_SIZE and the one at verbosity 3 print
    // nothing.
    struct {
        const char* what;
        std::string content;
        int verbosity;
        int compression;
        int result;
        const char* out;    // expected text on standard output, or ""
        const char* reason; // recorded reason, or nullptr
    } rows[] = {
        {"compress stream", std::string("\x1f\x9d\x90\x61\x62\x63", 6) + compressible(5000), 0,
         COMPRESS_ALL, -1, " is compressed - MAGIC\n", "file is compressed"},
        {"three magic bytes only", std::string("\x1f\x9d\x90", 3), 0, COMPRESS_ALL, 0, "", nullptr},
        {"random at -v4", pseudo_random(5000, 5), 4, COMPRESS_ALL, 0, "compressed version was larger", nullptr},
        {"random at -v4 with -S", pseudo_random(5000, 6), 4, COMPRESS_BY_SIZE, 0, "", nullptr},
        {"random at -v3", pseudo_random(5000, 7), 3, COMPRESS_ALL, 0, "", nullptr},
    };
    for (const auto& row : rows) {
        run_opts.verbosity = row.verbosity;
        run_opts.compression_flags = row.compression;
        file_info f = open_file("plain", row.content);
        testing::internal::CaptureStdout();
        int rc = choose_compression(&f);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, row.result) << row.what;
        EXPECT_FALSE(f.flags & F_COMPRESSED) << row.what;
        EXPECT_EQ(f.compressed, nullptr) << row.what;
        EXPECT_FALSE(f.zstate->streaming) << row.what;
        // The data is going to be stored from the same descriptor, so an offset left past 0 would
        // lose the start of the file.
        EXPECT_EQ(position(f), 0) << row.what << ": not back at the start";
        if (*row.out == 0) {
            EXPECT_EQ(out, "") << row.what;
        } else {
            EXPECT_NE(out.find(row.out), std::string::npos) << row.what << ": " << out;
        }
        if (row.reason) {
            EXPECT_STREQ(f.zstate->reason, row.reason) << row.what;
        }
    }
    // Four bytes are enough to be recognised as a compressed stream, whereas the three-byte row
    // above was not. Here the whole message is compared, not a part of it.
    file_info f = open_file("again", std::string("\x1f\x9d\x90\x61", 4));
    testing::internal::CaptureStdout();
    choose_compression(&f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "c_lzw_fillinbuf: " + dir.file("again") + " is compressed - MAGIC\n");
}

TEST_F(Compress, CatalogUnsetRoleAndReadErrors)
{
    // The catalog is tried before a role is set and still gives 0, so it is turned away ahead of
    // the role check. Its F_COMPRESSED flag is set beforehand to show that the choice clears it.
    file_info catalog = open_file("catalog", std::string(50000, 'c'));
    catalog.flags = F_CATALOG | F_COMPRESSED;
    EXPECT_EQ(choose_compression(&catalog), 0) << "the catalog is never compressed";
    EXPECT_FALSE(catalog.flags & F_COMPRESSED);
    EXPECT_EQ(position(catalog), 0);

    file_info f = open_file("data", std::string(50000, 'd'));
    EXPECT_EQ(choose_compression(&f), -1) << "no role set";
    ASSERT_EQ(compress_set_role(ZROLE_RESTORE), 0);
    EXPECT_EQ(choose_compression(&f), -1) << "restoring role";

    ASSERT_EQ(compress_set_role(ZROLE_MEASURE), 0);
    // Opening a directory for reading succeeds, but read on it fails, which gives a read error
    // without a damaged device.
    file_info directory = record(dir.path, open(dir.path.c_str(), O_RDONLY), 50000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(choose_compression(&directory), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has_code(err, "E018")) << err;
    EXPECT_STREQ(directory.zstate->reason, "read error");
}

// Entries of a directory other than "." and "..".
int entries_in(const std::string& path)
{
    // Returns -1 for a directory that cannot be opened, so a missing directory is not taken for an
    // empty one, which gives 0.
    int count = 0;
    DIR* d = opendir(path.c_str());
    if (d == nullptr)
        return -1;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            ++count;
    closedir(d);
    return count;
}

// A compressed form larger than ZBUFSIZE: one overflow, and the file is
// read once: what does not fit the buffer is kept in a temporary file of
// QEBTMPDIR that has no name, so nothing is left there, and the whole
// stream comes back from the store.
TEST_F(Compress, OverflowIsKeptAndNotCompressedAgain)
{
    gparams.ZBUFSIZE = 4096;
    // SetUp points QEBTMPDIR at this name; creating it is what lets the overflow be kept instead
    // of the file being compressed again.
    dir.mkdir("tmp");
    ASSERT_EQ(compress_set_role(ZROLE_MEASURE), 0);
    std::string content = compressible(400000);
    file_info f = open_file("big", content);
    ASSERT_EQ(choose_compression(&f), 0);
    EXPECT_TRUE(f.flags & F_COMPRESSED);
    EXPECT_FALSE(f.zstate->streaming);
    ASSERT_NE(f.zstate->kept, nullptr);
    // A null pointer with F_COMPRESSED set means the stream has to be fetched through
    // zstate->kept, not from memory.
    EXPECT_EQ(f.compressed, nullptr) << "the data is not all in memory";
    EXPECT_GT(f.compressed_size, 4096);
    EXPECT_LT(f.compressed_size, 400000);
    EXPECT_EQ(run_stats.compression_overflows, 1);
    EXPECT_EQ(run_stats.max_compressed_size, f.compressed_size);
    EXPECT_EQ(position(f), 400000) << "read once, not put back for a second reading";
    // Checked while the kept data is still in use, so the temporary file is open at this moment
    // and yet has no entry in the directory.
    EXPECT_EQ(entries_in(dir.file("tmp")), 0);

    const kept_data& kept = *f.zstate->kept;
    ASSERT_EQ(kept_size(kept), f.compressed_size);
    // Memory is filled to ZBUFSIZE first, and the bytes from offset 4096 on are in the temporary
    // file.
    EXPECT_EQ(kept.memory_used, 4096);
    // Gathered in pieces that cross from memory into the file.
    std::string stream(static_cast<size_t>(f.compressed_size), '\0');
    // Steps of 3000 do not line up with 4096. The second step covers 3000 to 5999, and its first
    // half, 3000 to 4499, itself crosses from memory into the file, so one iovec has to be filled
    // from both. The last step is shortened to what is left.
    for (int64_t at = 0; at < f.compressed_size; at += 3000) {
        size_t n = static_cast<size_t>(std::min<int64_t>(3000, f.compressed_size - at));
        struct iovec iov[2] = {{&stream[static_cast<size_t>(at)], n / 2},
                               {&stream[static_cast<size_t>(at) + n / 2], n - n / 2}};
        ASSERT_EQ(kept_gather(kept, at, iov, 2), 0) << at;
    }
    // Decoding with the system's compress program checks the stream against an independent
    // decoder, so an error shared by this program's coder and decoder would still show.
    run_result back = run_program("/usr/bin/compress", {"-d", "-c"}, {}, "/", stream);
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(back.out == content);
}

// A compressed form that grows larger than the file is not kept (the file
// is stored as it is): no temporary file is written for it, whatever its
// size, and its whole compressed size still counts.
TEST_F(Compress, LargerCompressedFormIsNotKept)
{
    gparams.ZBUFSIZE = 4096;
    dir.mkdir("tmp");
    ASSERT_EQ(compress_set_role(ZROLE_MEASURE), 0);
    file_info f = open_file("noise", pseudo_random(400000, 3));
    // Calls code_file directly to see the state of kept, which choose_compression does not hand
    // out. The last argument, 400000, is the file's size and the limit beyond which the compressed
    // form is not worth keeping.
    kept_data kept;
    coded_file coded;
    ASSERT_EQ(code_file(&compression_main_coder(), f.fd, compression_config(4096), &kept, &coded, 400000), 0);
    // Coding goes on to the end of the file after the data is dropped, so the size is complete
    // even though kept_size is 0.
    EXPECT_GT(coded.compressed_size, 400000);
    EXPECT_EQ(kept.spill_fd, -1);
    EXPECT_EQ(kept_size(kept), 0);
    EXPECT_TRUE(kept.dropped);
    kept_release(&kept);
    // And through the choice: stored as it is, its size counted.
    ASSERT_EQ(lseek(f.fd, 0, SEEK_SET), 0);
    ASSERT_EQ(choose_compression(&f), 0);
    EXPECT_FALSE(f.flags & F_COMPRESSED);
    EXPECT_EQ(position(f), 0);
    // The direct call and the choice arrive at the same size, so dropping the data does not
    // disturb the statistics.
    EXPECT_EQ(run_stats.max_compressed_size, coded.compressed_size);
    EXPECT_EQ(run_stats.compression_overflows, 1);
}

// No temporary file to be had (QEBTMPDIR missing, or full): W257, and the
// file is read a second time and compressed straight into its data blocks,
// which then hold the same stream as a file that could be kept.
TEST_F(Compress, OverflowWithoutRoomIsCompressedAgainIntoDataBlocks)
{
    // The directory tmp is not created in this test, so opening a temporary file there fails with
    // errno 2, no such file or directory, which the warning must quote.
    gparams.ZBUFSIZE = 4096;
    ASSERT_EQ(compress_set_role(ZROLE_MEASURE), 0);
    std::string content = compressible(400000);
    file_info f = open_file("big", content);
    testing::internal::CaptureStderr();
    ASSERT_EQ(choose_compression(&f), 0);
    std::string warned = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has_code(warned, "W257")) << warned;
    EXPECT_NE(warned.find("\"" + dir.file("big") + "\": warning - no room to keep the compressed data in \"" +
                          dir.file("tmp") + "\", compressed again: errno = 2"),
              std::string::npos) << warned;
    EXPECT_TRUE(f.flags & F_COMPRESSED);
    ASSERT_TRUE(f.zstate->streaming);
    EXPECT_EQ(f.compressed, nullptr);
    EXPECT_EQ(run_stats.compression_overflows, 1);
    // Back at the start, because compress_to_archive reads the file a second time from here.
    EXPECT_EQ(position(f), 0);

    // From position -1 this gives block 0. The step is needed before compress_to_archive, which
    // puts its data into the blocks that follow the current one.
    archive_block* header = block_io.next();  // the header the creation pass filled
    memset(header, 0, sizeof *header);
    // The name and file number are set so that the loop below can find them again in each data
    // block.
    strcpy(f.header_name, "big");
    f.filenum = 7;
    testing::internal::CaptureStderr();
    // The result counts bytes of the file, not of the compressed stream.
    EXPECT_EQ(compress_to_archive(&f), 400000);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");

    // Rounds up: a stream that exactly fills one block needs 1, and one byte more needs 2. The
    // header is block 0, so the last data block has the number count.
    int64_t count = (f.compressed_size + BLOCK_DATA_SIZE - 1) / BLOCK_DATA_SIZE;
    EXPECT_EQ(current_block, count) << "data blocks written";
    // The test left block 0 cleared, so what makes it parse as a file header was put there during
    // compress_to_archive.
    ar_block h = ar_parse(blocks[0].bytes);
    EXPECT_EQ(h.kind, MAGIC_FILE_HEADER);
    EXPECT_EQ(h.fblkno, 0u);
    for (int64_t i = 1; i <= count; ++i) {
        ar_block b = ar_parse(blocks[static_cast<size_t>(i)].bytes, static_cast<size_t>(i));
        ASSERT_EQ(b.kind, MAGIC_FILE_DATA) << i;
        ASSERT_EQ(b.fblkno, static_cast<uint32_t>(i));
        ASSERT_EQ(b.filenum, 7u);
        ASSERT_EQ(b.name, "big");
    }
    // Bytes used in the last block. A remainder of 0 means the block is full and has no unused end
    // to check.
    size_t tail = static_cast<size_t>(f.compressed_size % BLOCK_DATA_SIZE);
    if (tail != 0) {
        EXPECT_TRUE(is_zero_block(blocks[static_cast<size_t>(count)].bytes + BLOCK_HEADER_SIZE + tail,
                                  BLOCK_DATA_SIZE - tail));
    }
    std::string stream = payloads(count, f.compressed_size);
    run_result back = run_program("/usr/bin/compress", {"-d", "-c"}, {}, "/", stream);
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(back.out == content);
}

// The file changes between the two readings of a file that could not be
// kept: E192 with the reason, and the data blocks are complete in number
// all the same.
TEST_F(Compress, FileChangedBetweenReadingsGivesE192)
{
    struct { const char* what; size_t new_size; } rows[] = {{"grew", 300000}, {"shrank", 5000}};
    for (const auto& row : rows) {
        // Set before compress_set_role, since the role allocates the module's buffers. With 2048
        // bytes and no temporary directory the file is sure to be streamed.
        gparams.ZBUFSIZE = 2048;
        compress_reset_for_tests();
        decompress_reset_for_tests();
        ASSERT_EQ(compress_set_role(ZROLE_MEASURE), 0);
        // Wiped for each row, so blocks written for the first file cannot pass for those of the
        // second.
        blocks.assign(8192, archive_block{});
        current_block = -1;
        std::string name = std::string("changing-") + row.what;
        file_info f = open_file(name, compressible(150000));
        ASSERT_EQ(choose_compression(&f), 0);
        ASSERT_TRUE(f.zstate->streaming);
        // Done between the choice, which fixed the compressed size, and the second reading. The
        // open descriptor sees the new contents because the file is rewritten in place; a new file
        // under the same name would leave the old data readable.
        dir.write(name, pseudo_random(row.new_size, 3));  // same inode, new contents
        block_io.next();
        reset_reporting_for_tests();
        testing::internal::CaptureStderr();
        compress_to_archive(&f);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(has_code(err, "E192")) << row.what << ": " << err;
        EXPECT_NE(err.find("compression error (modified during compression), data is corrupted"),
                  std::string::npos) << err;
        // The archive has to end on the block that the recorded compressed size calls for, whether
        // the new contents yield too much data or too little; otherwise the next header would not
        // be where a reader looks for it.
        EXPECT_EQ(current_block, (f.compressed_size + BLOCK_DATA_SIZE - 1) / BLOCK_DATA_SIZE) << row.what;
    }
}

TEST_F(Compress, BuffersThatCannotBeHadMakeTheModuleUnusable)
{
    // Each row picks its buffer by the size asked for. 1050112 / 1024 is 1025.5, which the message
    // shows cut down to 1025k.
    struct { const char* what; size_t failing; const char* code; const char* text; } rows[] = {
        {"input buffer", 4096, "E035", "can't allocate 4096 more bytes"},
        {"memory buffer", 1050112, "E191", "cannot allocate 1025k bytes"},
    };
    for (const auto& row : rows) {
        // A failed role stays failed, as checked further down, so without this reset the second
        // row would fail for the first row's reason.
        compress_reset_for_tests();
        decompress_reset_for_tests();
        reset_reporting_for_tests();
        failing_size = row.failing;
        compress_alloc = failing_alloc;
        testing::internal::CaptureStderr();
        EXPECT_EQ(compress_set_role(ZROLE_MEASURE), -1) << row.what;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(has_code(err, row.code)) << row.what << ": " << err;
        EXPECT_NE(err.find(row.text), std::string::npos) << err;
        compress_alloc = malloc;
        // Memory is available again, yet the role is still refused: the failure lasts until the
        // module is reset.
        EXPECT_EQ(compress_set_role(ZROLE_MEASURE), -1) << row.what << ": usable again";
        file_info f = open_file("x", compressible(10000));
        EXPECT_EQ(choose_compression(&f), -1) << row.what;
    }
}

// Tables that cannot be had: E035, and with -S or -Z also W101 and no
// compression for the rest of the run; without them a later try may work.
TEST_F(Compress, TablesThatCannotBeHadSwitchCompressionOff)
{
    struct { int compression; bool w101; int later; } rows[] = {{COMPRESS_ALL, true, -1}, {0, false, 0}};
    for (const auto& row : rows) {
        compress_reset_for_tests();
        decompress_reset_for_tests();
        reset_reporting_for_tests();
        run_opts.compression_flags = row.compression;
        // The role is set while allocation still works, so the failure below is met by
        // choose_compression itself and not by the setup.
        ASSERT_EQ(compress_set_role(ZROLE_MEASURE), 0);
        // Has to be set here, since the variable keeps whatever an earlier test left in it.
        failing_size = 0;
        lzw_alloc = failing_alloc;
        file_info f = open_file("t", compressible(10000));
        testing::internal::CaptureStderr();
        EXPECT_EQ(choose_compression(&f), -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(has_code(err, "E035")) << err;
        EXPECT_NE(err.find("can't allocate "), std::string::npos) << err;
        EXPECT_EQ(has_code(err, "W101"), row.w101) << err;
        EXPECT_EQ(position(f), 0);
        lzw_alloc = malloc;
        // With malloc back, the row with COMPRESS_ALL still gives -1, because compression is off
        // for the run, while the row without flags gives 0.
        EXPECT_EQ(choose_compression(&f), row.later);
    }
}

// Restoring: holes for every all-zero unit but the last, the file at its
// full length; a file marked sparse restored without holes gives W247.
TEST_F(Compress, SparseRestore)
{
    const size_t ten_mib = 10u << 20;
    std::string sparse(ten_mib, '\0');
    sparse.back() = 'x';
    // Both hole counts fit units of 6144 bytes. 10 MiB is 1706 units and 4096 bytes, and the 'x'
    // is in that rest; 100000 bytes is 16 units and 1696 bytes. Holes are made when the size
    // reaches the -S threshold or, with COMPRESS_ALL, when the file is marked sparse. In the last
    // row the threshold of 200000 is above the size, so a marked file gets no holes and the
    // warning.
    struct {
        const char* what;
        std::string content;
        int compression;
        uint32_t threshold;
        uint32_t fsflags;
        int64_t holes;
        bool w247;
    } rows[] = {
        {"10 MiB, one byte at the end, -S", sparse, COMPRESS_BY_SIZE, 2560, 0, 1706, false},
        {"zeros marked sparse", std::string(100000, '\0'), COMPRESS_ALL, 2560, 0x41, 16, false},
        {"zeros not marked", std::string(100000, '\0'), COMPRESS_ALL, 2560, 0, 0, false},
        {"marked sparse, -S above its size", std::string(100000, '\0'), COMPRESS_BY_SIZE, 200000, 0x41, 0, true},
    };
    for (const auto& row : rows) {
        compress_reset_for_tests();
        decompress_reset_for_tests();
        reset_reporting_for_tests();
        run_opts.compression_flags = row.compression;
        run_opts.compress_threshold = row.threshold;
        std::string stream = stream_of(row.content);
        int fd = create_output("out");
        file_info f = lay_out(stream, row.content.size(), fd);
        f.stat.fsflags = row.fsflags;
        // stream_of and the rows before may have counted too, so the count starts afresh for this
        // restore.
        block_reads = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(decompress_to_file(&f), static_cast<int64_t>(row.content.size())) << row.what;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(compression_holes(), row.holes) << row.what;
        EXPECT_EQ(has_code(err, "W247"), row.w247) << row.what << ": " << err;
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        // A hole at the very end would leave the file short, since seeking alone does not extend
        // it; this is why the last unit is written even when it is all zeros.
        EXPECT_EQ(st.st_size, static_cast<off_t>(row.content.size())) << row.what;
        // Applies to the 10 MiB row alone. The other files are smaller than the 1 MiB limit even
        // when fully allocated, so the check would say nothing about them. st_blocks counts units
        // of 512 bytes.
        if (row.holes > 100) {
            EXPECT_LT(st.st_blocks * 512, 1 << 20) << row.what << ": the holes were allocated";
        }
        EXPECT_TRUE(file_content(dir.file("out")) == row.content) << row.what;
        // One read for each data block the stream fills, and none beyond its end.
        EXPECT_EQ(block_reads, (static_cast<int64_t>(stream.size()) + BLOCK_DATA_SIZE - 1) / BLOCK_DATA_SIZE);
    }
}

// Stored data inside the header after a long name, and data flagged as
// compressed without a recorded size.
TEST_F(Compress, RestoreFromTheHeaderAndWithoutARecordedSize)
{
    std::string content;
    while (content.size() < 3000)
        content += "every block carries the identity of its archive. ";
    std::string stream = stream_of(content);
    // Name and stream must fit together in the header's long-name area, so the test stops here if
    // the content compressed badly.
    ASSERT_LT(stream.size(), 800u);

    int fd = create_output("inheader");
    // The empty stream leaves the data blocks untouched, so the contents can come from the header
    // only. lay_out records a compressed size of 0 for it, which is replaced below.
    file_info f = lay_out("", content.size(), fd, F_COMPRESSED | F_INHEADER | F_LONGNAME);
    std::string long_name(130, 'n');
    memset(blocks[0].bytes, 0, ARCHIVE_BLOCK_SIZE);
    memcpy(blocks[0].bytes + LONGNAMES_OFFSET, long_name.c_str(), long_name.size() + 1);
    // The stream starts right behind the name and its terminating zero: 130 + 1 = 131 bytes into
    // the area.
    memcpy(blocks[0].bytes + LONGNAMES_OFFSET + long_name.size() + 1, stream.data(), stream.size());
    // What the name leaves free, LONGNAMES_SIZE - 131, as the reader's record has to state it.
    f.longname_room = LONGNAMES_SIZE - static_cast<int>(long_name.size() + 1);
    f.compressed_size = static_cast<int64_t>(stream.size());
    block_reads = 0;
    EXPECT_EQ(decompress_to_file(&f), static_cast<int64_t>(content.size()));
    EXPECT_TRUE(file_content(dir.file("inheader")) == content);
    // No block was read and the archive still stands on the header, so whatever comes next in the
    // archive is found in its place.
    EXPECT_EQ(block_reads, 0);
    EXPECT_EQ(current_block, 0);

    int fd2 = create_output("zstream");
    // With F_ZSTREAM alone the compressed size is 0, so the restore cannot take the end of the
    // data from that field.
    file_info g = lay_out(stream, content.size(), fd2, F_ZSTREAM);
    EXPECT_EQ(decompress_to_file(&g), static_cast<int64_t>(content.size()));
    EXPECT_TRUE(file_content(dir.file("zstream")) == content);
}

TEST_F(Compress, RestoreFailuresGiveE088)
{
    std::string content = compressible(20000);
    std::string stream = stream_of(content);

    std::string damaged = stream;
    // Spoils the second of the two magic bytes, so decoding is refused before any data comes out.
    damaged[1] = 'x';
    int fd = create_output("damaged");
    file_info f = lay_out(damaged, content.size(), fd);
    testing::internal::CaptureStderr();
    EXPECT_EQ(decompress_to_file(&f), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has_code(err, "E088")) << err;
    EXPECT_NE(err.find("decompression failed (bad header)"), std::string::npos) << err;

    // Linux accepts the open of /dev/full and fails each write to it for lack of space, which
    // gives a write error without filling a disk.
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    // Lays the intact stream over the damaged one, so the failure that follows can come from the
    // output alone.
    file_info g = lay_out(stream, content.size(), full);
    testing::internal::CaptureStderr();
    EXPECT_EQ(decompress_to_file(&g), 0);
    err = testing::internal::GetCapturedStderr();
    // The whole list is compared: the write error is reported first, the failed restore second,
    // and nothing else.
    EXPECT_EQ(message_codes(err), (std::vector<std::string>{"E040", "E088"})) << err;
    EXPECT_NE(err.find("decompression failed (write error)"), std::string::npos) << err;
}

TEST_F(Compress, CompareWithTheDiskFile)
{
    std::string content = compressible(30000);
    std::string stream = stream_of(content);
    std::string changed = content;
    // One bit changed near the end, so a comparison that stops after the first part of the file
    // would miss it.
    changed[25000] ^= 1;
    std::string damaged = stream;
    // 0x95 is 0x80 + 21, above the 16 that the largest width asked for elsewhere is cut down to.
    damaged[2] = static_cast<char>(0x95);  // declares 21 bits
    struct { const char* what; std::string stored; std::string disk; bool differs; const char* code; } rows[] = {
        {"same", stream, content, false, nullptr},
        {"one byte changed", stream, changed, true, nullptr},
        {"disk file shorter", stream, content.substr(0, 29000), true, nullptr},
        {"stream cut short", stream.substr(0, stream.size() / 2), content, true, nullptr},
        {"bad stream", damaged, content, true, "E193"},
    };
    for (const auto& row : rows) {
        reset_reporting_for_tests();
        file_info disk = open_file("disk", row.disk);
        // The recorded size is that of the original contents, even where the disk file is shorter.
        // In the row with the cut stream, the second half is still in the blocks from the row
        // before, so the difference is found only if the reader stops at the recorded compressed
        // size.
        file_info f = lay_out(row.stored, content.size(), -1);
        // lay_out names an output file that was not created for this row; the comparison concerns
        // the file on disk.
        f.path = disk.path;
        testing::internal::CaptureStderr();
        // True means the files differ, and it is also the answer when the stream cannot be
        // decoded.
        EXPECT_EQ(decompress_and_compare(&f, disk.fd), row.differs) << row.what;
        std::string err = testing::internal::GetCapturedStderr();
        if (row.code) {
            EXPECT_TRUE(has_code(err, row.code)) << row.what << ": " << err;
        } else {
            EXPECT_EQ(err, "") << row.what;
        }
    }
}

// What streaming wrote comes back, through the header as the format encodes
// and decodes it, by restoring unchanged.
TEST_F(Compress, StreamedFileRestoresToItsContents)
{
    gparams.ZBUFSIZE = 2048;  // and no temporary directory
    run_opts.code_width = 14;
    ASSERT_EQ(compress_set_role(ZROLE_MEASURE), 0);
    // Three kinds of data in one stream: text that shrinks, a long run of zeros, and noise that
    // would grow on its own.
    std::string content = compressible(250000) + std::string(20000, '\0') + pseudo_random(30000, 8);
    file_info f = open_file("round", content);
    ASSERT_EQ(choose_compression(&f), 0);
    ASSERT_TRUE(f.zstate->streaming);
    ASSERT_TRUE(make_header_names(&f));
    archive_block* header = block_io.next();
    memset(header, 0, sizeof *header);
    // Encoded after the choice, because the header carries the compressed size and code width that
    // the choice found, and before the data, which goes into the blocks behind it.
    encode_file_header(header, &f);
    EXPECT_EQ(compress_to_archive(&f), static_cast<int64_t>(content.size()));

    // The record needs room for the two names before decoding, so r points at buffers of PATH_BUF
    // bytes.
    char path[PATH_BUF] = "", link[PATH_BUF] = "";
    file_info r;
    r.path = path;
    r.linkname = link;
    // Writing left the archive on the last data block; the restore has to start from the header
    // again.
    current_block = 0;
    ASSERT_NE(decode_file_header(&blocks[0], &r), nullptr);
    EXPECT_EQ(r.flags & F_COMPRESSED, F_COMPRESSED);
    EXPECT_EQ(r.compressed_size, f.compressed_size);
    EXPECT_EQ(r.stat.size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(r.lzw_bits, 14);
    r.fd = create_output("round.out");
    EXPECT_EQ(decompress_to_file(&r), static_cast<int64_t>(content.size()));
    EXPECT_TRUE(file_content(dir.file("round.out")) == content);
}
