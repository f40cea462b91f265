// The read pass in this process, over archive files read through the real
// block I/O: the handler contract, the block errors reported for exactly
// the file they belong to, buffer-size adoption, and the small routines
// the pass is made of.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <sys/resource.h>

#include "select/name_tree.h"
#include "device/blockio.h"
#include "config/devtab.h"
#include "device/recover.h"
#include "device/volume.h"
#include "base/messages.h"
#include "base/session.h"
#include "harness.h"
#include "read_pass_fixture.h"
#include "restore/read_pass.h"
#include "device/blockio.h"

namespace {

// What a handler saw of one file.
struct seen_file {
    std::string path;
    bool contract_kept;
};
std::vector<seen_file> seen;
bool read_data;  // the handler reads every data block of its file

// A handler in the manner of inspection: checks the contract it is called
// under and reads the file's data blocks when asked to.
int recording_handler(archive_block* header, file_info* file)
{
    // Flags and the checksum count must start clean for each file, otherwise errors of the file
    // before would be charged to this one. The block being current on entry must be the header
    // itself, checked through the eight hex digits of its own block number.
    bool kept = file->fblkno == 1 && (file->flags & (F_CHKSUM_ERROR | F_SEQ_ERROR)) == 0 &&
                file->checksum_errors == 0 &&
                current_block() == static_cast<int64_t>(fromhex(header->bytes + OFF_BLKNO, 8));
    seen.push_back({file->path, kept});
    if (read_data)
        for (int64_t n = file_data_blocks(file); n > 0; --n) {
            // The header is current on entry, so the step comes before the read: n data blocks
            // need exactly n steps, and the last data block is current on return.
            next_block();
            ar_read(file);
        }
    return 0;
}

class ReadPassHere : public testing::Test {
protected:
    temp_dir dir;
    FILE* err = nullptr;

    void SetUp() override
    {
        err = tmpfile();
        ASSERT_NE(err, nullptr);
        seen.clear();
        read_data = false;
        reset_base_for_tests();
        reset_config_for_tests();
        reset_format_for_tests();
        reset_device_for_tests();
        reset_restore_for_tests();
        gparams.OVERWRITEPROTECT = false;
        session.archive_name = dir.file("archive");
        run_ctx.start_time = time(nullptr);
        run_ctx.pid = getpid();
        run_ctx.batch = true;  // an unexpected question ends the run
        run_ctx.query_device = dir.file("questions");
        run_ctx.query_named = true;
        run_ctx.err = err;
    }
    void TearDown() override
    {
        close_archive();
        release_io_buffer();
        run_ctx.err = stderr;
        fclose(err);
    }
    // One pass of the given mode with the recording handler.
    void pass(char mode)
    {
        session.pass_letter = mode;
        ar_open(read_archive_header);
        read_pass(recording_handler);
        ar_close();
    }
    std::string errors()
    {
        fflush(err);
        rewind(err);
        std::string text;
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, err)) > 0)
            text.append(chunk, n);
        return text;
    }
    std::vector<std::string> paths() const
    {
        std::vector<std::string> p;
        for (const seen_file& f : seen)
            p.push_back(f.path);
        return p;
    }
};

// Byte i is i * 7 plus the length of the path, cut to a char: "bb" begins 2, 9, 16. Files whose
// names differ in length therefore begin with different data, while equally long names give the
// same bytes.
entry file_of(const std::string& path, size_t size)
{
    entry e;
    e.path = path;
    e.data.resize(size);
    for (size_t i = 0; i < size; ++i)
        e.data[i] = static_cast<char>(i * 7 + path.size());
    return e;
}

}  // namespace

TEST_F(ReadPassHere, BlockErrorsAreReportedForTheFileThatOwnsTheBlock)
{
    archive_writer w;
    w.add(file_of("a", 3000));
    // add returns the index of the file's header block. 5000 bytes at 1792 a block need three data
    // blocks, so those of bb are b + 1 to b + 3.
    size_t b = w.add(file_of("bb", 5000));
    size_t c = w.add(file_of("ccc", 5000));
    w.add(file_of("dddd", 10));
    w.finish();
    w.blocks[b + 2].bytes[1000] ^= 0x40;           // one data block of bb damaged
    // Swapped blocks keep their own valid checksums and are wrong by position alone. That is why
    // the checksum count below stays at 1, and why two misplaced blocks still give a single W010
    // for ccc.
    std::swap(w.blocks[c + 1], w.blocks[c + 2]);   // two data blocks of ccc out of order
    w.save(dir.file("archive"));

    read_data = true;
    pass('i');
    // dddd must still be found: damage inside one file may not cost the pass the headers that
    // follow.
    EXPECT_EQ(paths(), (std::vector<std::string>{"a", "bb", "ccc", "dddd"}));
    for (const seen_file& f : seen)
        EXPECT_TRUE(f.contract_kept) << f.path;
    std::string text = errors();
    EXPECT_EQ(message_codes(text), (std::vector<std::string>{"W033", "W010"})) << text;
    EXPECT_NE(text.find("\"bb\": warning - 1 block checksum errors"), std::string::npos) << text;
    EXPECT_NE(text.find("\"ccc\": warning - block sequence error"), std::string::npos) << text;
    EXPECT_EQ(run_stats.checksum_errors, 1);
}

TEST_F(ReadPassHere, DataNobodyReadsIsPassedOverUnchecked)
{
    archive_writer w;
    size_t a = w.add(file_of("a", 9000));
    w.add(file_of("b", 9000));
    w.finish();
    // 9000 bytes take six data blocks and this is the third. With read_data false the handler
    // never asks for it, so the flipped bit goes unnoticed and the pass still finds the header of
    // b.
    w.blocks[a + 3].bytes[600] ^= 0x01;
    w.save(dir.file("archive"));

    pass('t');
    EXPECT_EQ(paths(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(message_codes(errors()).empty()) << errors();
    EXPECT_EQ(run_stats.checksum_errors, 0);
}

TEST_F(ReadPassHere, ArchiveBufferSizeIsAdoptedAndTheArchiveReopened)
{
    archive_writer w(8192);
    w.add(file_of("a", 3000));
    w.add(file_of("b", 20000));
    w.finish().save(dir.file("archive"));

    read_data = true;
    pass('x');
    EXPECT_EQ(session.buffer_size, 8192u);
    EXPECT_EQ(paths(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(message_codes(errors()).empty()) << errors();

    // Given with -b, the buffer size stays.
    SetUp();
    session.buffer_size_fixed = true;
    session.buffer_size = 4096;
    pass('x');
    EXPECT_EQ(session.buffer_size, 4096u);
    EXPECT_EQ(paths(), (std::vector<std::string>{"a", "b"}));
}

// The most memory the process has held so far, in Kb.
long peak_memory_kb()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(ReadPassHere, ABufferSizeLargerThanTheArchiveFileIsNotAllocated)
{
    // A four-block archive file whose header states the largest buffer a
    // reader takes: reading it must not allocate and clear 256 Mb (which
    // costs a fraction of a second and that memory for the whole run).
    archive_writer w(BUFFER_SIZE_MAX);
    w.add(file_of("a", 3000));
    w.blocks.emplace_back();  // the end of the archive, without padding to a whole buffer
    memset(&w.blocks.back(), 0, sizeof(archive_block));
    stamp_test_block(&w.blocks.back(), w, "archive", static_cast<uint32_t>(w.blocks.size() - 1), 0, 0,
                     MAGIC_END_OF_ARCHIVE);
    w.save(dir.file("archive"));

    long before = peak_memory_kb();
    read_data = true;
    pass('i');
    EXPECT_LT(peak_memory_kb() - before, 64L * 1024);
    EXPECT_EQ(paths(), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(message_codes(errors()).empty()) << errors();
}

TEST_F(ReadPassHere, BufferSizeMismatchOnANorewindDeviceEndsTheRunWithTheSizeToUse)
{
    archive_writer w(8192);
    w.add(file_of("a", 30000));  // more than one buffer of the reader's size
    w.finish().save(dir.file("archive"));
    dev_entry.flags = DEV_NOREWIND;
    current_device = &dev_entry;
    session.pass_letter = 'x';
    EXPECT_EXIT(ar_open(read_archive_header), testing::ExitedWithCode(2), "");
    // Without an operator the alert goes to the error stream.
    EXPECT_NE(errors().find("rerun with \"-b 8k\" argument"), std::string::npos) << errors();
}

TEST_F(ReadPassHere, NamedPathsSelectAndTheUnmatchedAreReported)
{
    archive_writer w;
    for (const char* p : {"a", "a/x", "a/y", "b", "c"})
        w.add(file_of(p, 100));
    w.finish().save(dir.file("archive"));
    // Names must be in the tree before the pass, which matches the files against them. SetUp does
    // not clear the tree, so it is freed by hand below, or the names would carry over into later
    // tests.
    add_name("a/x");
    add_name("b");
    add_name("zz");

    pass('t');
    free_name_tree();
    // Every file is handed over; the handler decides by the match result.
    EXPECT_EQ(paths(), (std::vector<std::string>{"a", "a/x", "a/y", "b", "c"}));
    std::string text = errors();
    EXPECT_EQ(message_codes(text), (std::vector<std::string>{"W068"})) << text;
    EXPECT_NE(text.find("\"zz\": warning - not found or not selected"), std::string::npos);
}

TEST(IsFileHeader, KindChecksumAndZeroBlocks)
{
    archive_writer w;
    size_t h = w.add(file_of("f", 1));
    archive_block header = w.blocks[h];
    archive_block data = w.blocks[w.add(file_of("g", 3000)) + 1];
    archive_block damaged = header;
    damaged.bytes[700] ^= 1;  // its archive time still matches
    archive_block zero{};
    archive_block almost_zero{};
    almost_zero.bytes[2047] = 1;

    run_opts = run_options();
    session = run_session();
    EXPECT_EQ(is_file_header(&header), 1);
    EXPECT_EQ(is_file_header(&damaged), -1);
    EXPECT_EQ(is_file_header(&data), -1);
    EXPECT_EQ(is_file_header(&w.blocks[0]), -1);
    EXPECT_EQ(is_file_header(&zero), 0);
    EXPECT_EQ(is_file_header(&almost_zero), -1);
    run_opts.no_checksums = true;  // no checksums: the kind alone decides
    EXPECT_EQ(is_file_header(&damaged), 1);
    EXPECT_EQ(is_file_header(&zero), 0);
    run_opts = run_options();
    session = run_session();
}

TEST(FileDataBlocks, AsTheWriterLaysThemOut)
{
    char path[PATH_BUF] = "p";
    char link[PATH_BUF] = "";
    // A block carries 1792 data bytes and a part block counts as one. A raw device counts from its
    // offset: 5000 - 3208 = 1792 gives one block. 2^33 bytes fill 4793490 blocks with 512 bytes
    // over, hence 4793491. At INT64_MAX, rounding up by adding 1791 first would overflow.
    const struct {
        const char* what;
        uint32_t mode;
        uint32_t flags;
        int64_t size, compressed;
        uint32_t raw_offset;
        const char* link;
        int64_t blocks;
    } cases[] = {
        {"empty file", S_IFREG, 0, 0, 0, 0, "", 0},
        {"one byte", S_IFREG, 0, 1, 0, 0, "", 1},
        {"one full block", S_IFREG, 0, 1792, 0, 0, "", 1},
        {"one byte more", S_IFREG, 0, 1793, 0, 0, "", 2},
        {"compressed", S_IFREG, F_COMPRESSED, 100000, 1793, 0, "", 2},
        {"in the header", S_IFREG, F_INHEADER, 900, 0, 0, "", 0},
        {"hard link", S_IFREG, 0, 100000, 0, 0, "other", 0},
        {"symbolic link", S_IFLNK, 0, 0, 0, 0, "target", 0},
        {"directory with a size", S_IFDIR, 0, 5000, 0, 0, "", 0},
        {"plain device", S_IFCHR, 0, 5000, 0, 0, "", 0},
        {"raw device", S_IFBLK, F_RAWDEV, 5000, 0, 0, "", 3},
        {"raw device from an offset", S_IFCHR, F_RAWDEV, 5000, 0, 3208, "", 1},
        {"raw offset past the end", S_IFCHR, F_RAWDEV, 100, 0, 4096, "", 0},
        {"negative size", S_IFREG, 0, -5, 0, 0, "", 0},
        {"beyond 4 GiB", S_IFREG, 0, int64_t(1) << 33, 0, 0, "", 4793491},
        {"largest size", S_IFREG, 0, INT64_MAX, 0, 0, "", INT64_MAX / 1792 + 1},
    };
    for (const auto& c : cases) {
        file_info f;
        f.path = path;
        f.linkname = link;
        strcpy(link, c.link);
        f.has_header_linkname = c.link[0] != 0;
        // Permission bits are mixed in, so the file type has to be masked out of the mode rather
        // than compared with it whole.
        f.stat.mode = c.mode | 0644;
        f.flags = c.flags;
        f.stat.size = c.size;
        f.compressed_size = c.compressed;
        f.raw_offset = c.raw_offset;
        EXPECT_EQ(file_data_blocks(&f), c.blocks) << c.what;
    }
}

TEST(ArchiveId, FromABlockOrFromThisRun)
{
    archive_block b{};
    tohex(b.bytes + OFF_ARTIME, 0x5f5e100, 8);
    tohex(b.bytes + OFF_ARPID, 0x2a, 4);
    // The id is the time as eight hex digits followed by the process id as four, with leading
    // zeros kept: 05f5e100 and 002a.
    EXPECT_STREQ(archive_id(&b), "05f5e100002a");
    // These are zero bytes, not the digit '0', and they must still come out as "0000" in the id.
    memset(b.bytes + OFF_ARPID, 0, 4);
    EXPECT_STREQ(archive_id(&b), "05f5e1000000");

    run_ctx.start_time = 0x60000001;
    run_ctx.pid = 0x1234567;  // the low 16 bits
    EXPECT_STREQ(archive_id(nullptr), "600000014567");
    // A zero process id is accepted from a block, as above, but not from the run itself, where it
    // ends the run with status 2.
    run_ctx.pid = 0;
    EXPECT_EXIT(archive_id(nullptr), testing::ExitedWithCode(2), "internal bug in routine \"archive_id\"");
}

TEST(ReleaseLevel, StoredLevelAgainstARelease)
{
    archive_block b{};
    tohex(b.bytes + OFF_RELEASE, 14, 4);
    tohex(b.bytes + OFF_LEVEL, 2, 4);
    EXPECT_EQ(TestReleaseLevel(&b, 14, 2), 0);
    // The release is compared before the level: stored 14.2 is below 15.1 although its level is
    // the higher one, and above 13.9 although its level is lower. The null block reuses 14.2 from
    // the first call, so the order of these calls matters.
    EXPECT_LT(TestReleaseLevel(nullptr, 15, 1), 0);  // the level read last is kept
    EXPECT_GT(TestReleaseLevel(nullptr, 13, 9), 0);
}
