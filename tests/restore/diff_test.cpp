// Differences, inspection, header information and labels, driven in process
// over real files in a temporary directory and an archive held in memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "codec/compression.h"
#include "restore/decompress.h"
#include "device/file_status.h"
#include "config/devtab.h"
#include "format/block.h"
#include "base/messages.h"
#include "base/ids.h"
#include "base/session.h"
#include "harness.h"
#include "restore/diff.h"
#include "restore/read_pass.h"

namespace {

// The archive: blocks in memory behind block_io. Block 0 stands for the file
// header the handler is positioned on; data blocks follow it.
std::vector<archive_block> blocks(400);
int64_t current = 0;
int reads = 0;
std::set<int64_t> bad_blocks;  // blocks whose check fails

archive_block* mem_seek(int64_t n)
{
    if (n < 0 || n >= static_cast<int64_t>(blocks.size()))
        return nullptr;
    current = n;
    return &blocks[static_cast<size_t>(n)];
}
archive_block* mem_next() { return mem_seek(current + 1); }
int64_t mem_current() { return current; }
int mem_read(file_info* file)
{
    ++reads;
    if (bad_blocks.count(current)) {
        file->flags |= F_CHKSUM_ERROR;
        ++file->checksum_errors;
        return -1;
    }
    return 0;
}
bool mem_first_of_volume() { return false; }
void mem_mark_dirty() {}
archive_block* mem_current_block() { return &blocks[static_cast<size_t>(current)]; }

// An archived record with its own buffers, as the read pass hands it over.
struct record {
    file_info info;
    char path[PATH_BUF] = "";
    char link[PATH_BUF] = "";
    unsigned char longnames[LONGNAMES_SIZE] = {};
    record() { attach(); }
    record(const record& other) : info(other.info)
    {
        memcpy(path, other.path, sizeof path);
        memcpy(link, other.link, sizeof link);
        memcpy(longnames, other.longnames, sizeof longnames);
        attach();
    }
    record& operator=(const record& other)
    {
        info = other.info;
        memcpy(path, other.path, sizeof path);
        memcpy(link, other.link, sizeof link);
        memcpy(longnames, other.longnames, sizeof longnames);
        attach();
        return *this;
    }
    void attach()
    {
        info.path = path;
        info.linkname = link;
        info.longnames = longnames;
    }
};

class DiffTest : public testing::Test {
protected:
    temp_dir dir;
    FILE* out = nullptr;

    void SetUp() override
    {
        reset_base_for_tests();
        reset_config_for_tests();
        reset_format_for_tests();
        reset_restore_for_tests();
        blocks.assign(blocks.size(), archive_block{});
        current = 0;
        reads = 0;
        bad_blocks.clear();
        block_io = block_access{mem_seek,  mem_next,        mem_current,      mem_read,
                                mem_first_of_volume, mem_mark_dirty, mem_current_block};
        session.pass_letter = 'd';
        out = tmpfile();
        run_ctx.out = out;
    }
    void TearDown() override
    {
        run_ctx.out = stdout;
        fclose(out);
        block_io = block_access();
    }

    // Everything issued on the output stream so far.
    std::string output()
    {
        fflush(out);
        std::string text;
        rewind(out);
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, out)) > 0)
            text.append(buffer, n);
        return text;
    }

    // The archived record of a disk object as it stands now (named: match 2).
    record archived(const std::string& name)
    {
        record r;
        snprintf(r.path, sizeof r.path, "%s", dir.file(name).c_str());
        file_info disk;
        disk.path = r.path;
        EXPECT_TRUE(stat_file(&disk, true)) << name;
        r.info.stat = disk.stat;
        if (disk.linkname)
            snprintf(r.link, sizeof r.link, "%s", disk.linkname);
        r.info.has_header_linkname = r.link[0] != 0;
        r.info.match = 2;
        return r;
    }

    // Store data as the writer lays it out: in the header (room for it
    // after no long names) or in data blocks after block 0.
    void store(record& r, const std::string& data, bool in_header)
    {
        r.info.stat.size = static_cast<int64_t>(data.size());
        if (in_header) {
            r.info.flags |= F_INHEADER;
            memcpy(r.longnames, data.data(), data.size());
            memcpy(blocks[0].bytes + LONGNAMES_OFFSET, data.data(), data.size());
            return;
        }
        for (size_t off = 0, n = 1; off < data.size(); off += BLOCK_DATA_SIZE, ++n) {
            size_t piece = std::min<size_t>(BLOCK_DATA_SIZE, data.size() - off);
            memcpy(blocks[n].bytes + BLOCK_HEADER_SIZE, data.data() + off, piece);
        }
    }

    // The disk record of name (stat_file).
    file_info disk_of(const std::string& name, char* path_buffer)
    {
        snprintf(path_buffer, PATH_BUF, "%s", dir.file(name).c_str());
        file_info disk;
        disk.path = path_buffer;
        EXPECT_TRUE(stat_file(&disk, true));
        return disk;
    }
};

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

// ---------------------------------------------------------------------------

// Each attribute shows up from its level on and never below it; an object
// that did not change shows nothing even at the deepest level.
TEST_F(DiffTest, EachAttributeShowsFromItsLevelOn)
{
    dir.write("file", "hello");
    dir.mkdir("dir");
    ASSERT_EQ(symlink("target-one", dir.file("link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);

    struct attribute_case {
        const char* what;
        const char* object;
        std::function<void(file_info&)> change;
        uint32_t bit;   // 0: nothing may show
        int from_level; // lowest level that shows it
    };
    const int never = 99;
    const std::vector<attribute_case> cases = {
        {"unchanged file", "file", [](file_info&) {}, 0, never},
        {"unchanged directory", "dir", [](file_info&) {}, 0, never},
        {"unchanged symlink", "link", [](file_info&) {}, 0, never},
        {"unchanged fifo", "fifo", [](file_info&) {}, 0, never},
        {"unchanged device", "/dev/null", [](file_info&) {}, 0, never},
        {"file mode", "file", [](file_info& f) { f.stat.mode ^= 0100; }, DIFF_MODE, 2},
        {"file inode", "file", [](file_info& f) { f.stat.ino += 1; }, DIFF_INODE, 4},
        {"file host device", "file", [](file_info& f) { f.stat.dev += 1; }, DIFF_HOST_DEVICE, 4},
        {"file links", "file", [](file_info& f) { f.stat.nlink += 1; }, DIFF_NLINKS, 2},
        {"file owner", "file", [](file_info& f) { f.stat.uid += 1; }, DIFF_UID, 2},
        {"file group", "file", [](file_info& f) { f.stat.gid += 1; }, DIFF_GID, 2},
        {"file size", "file", [](file_info& f) { f.stat.size += 1; }, DIFF_SIZE, 1},
        {"file mtime", "file", [](file_info& f) { f.stat.mtime += 1; }, DIFF_MTIME, 2},
        {"file atime", "file", [](file_info& f) { f.stat.atime += 100; }, 0, never},
        {"file ctime", "file", [](file_info& f) { f.stat.ctime += 100; }, 0, never},
        {"file rdev", "file", [](file_info& f) { f.stat.rdev += 1; }, 0, never},
        {"directory links", "dir", [](file_info& f) { f.stat.nlink += 1; }, DIFF_NLINKS, 3},
        {"directory mtime", "dir", [](file_info& f) { f.stat.mtime += 1; }, DIFF_MTIME, 4},
        {"directory size", "dir", [](file_info& f) { f.stat.size += 1; }, 0, never},
        {"symlink target", "link", [](file_info& f) { strcpy(f.linkname, "target-two"); },
         DIFF_SYMLINK, 2},
        {"symlink links", "link", [](file_info& f) { f.stat.nlink += 1; }, 0, never},
        {"symlink mtime", "link", [](file_info& f) { f.stat.mtime += 1; }, DIFF_MTIME, 4},
        {"fifo size", "fifo", [](file_info& f) { f.stat.size += 1; }, DIFF_SIZE, 4},
        {"fifo mtime", "fifo", [](file_info& f) { f.stat.mtime += 1; }, DIFF_MTIME, 4},
        {"fifo links", "fifo", [](file_info& f) { f.stat.nlink += 1; }, DIFF_NLINKS, 2},
        {"device number", "/dev/null", [](file_info& f) { f.stat.rdev += 1; }, DIFF_DEVICE_NUMBER, 3},
    };
    for (const attribute_case& c : cases) {
        record a;
        char disk_path[PATH_BUF];
        file_info disk;
        if (c.object[0] == '/') {
            snprintf(a.path, sizeof a.path, "%s", c.object);
            snprintf(disk_path, sizeof disk_path, "%s", c.object);
            disk.path = disk_path;
            ASSERT_TRUE(stat_file(&disk, true));
            a.info.stat = disk.stat;
        } else {
            a = archived(c.object);
            disk = disk_of(c.object, disk_path);
        }
        c.change(a.info);
        for (int level = 1; level <= 4; ++level) {
            run_opts.difference_level = level;
            diff_bits = 0;
            diff_attributes(&a.info, &disk);
            uint32_t expected = level >= c.from_level ? c.bit : 0;
            EXPECT_EQ(diff_bits, expected) << c.what << " at level " << level;
        }
    }
}

// A symbolic link replaced by a plain file has no target to compare: the
// link differs, without an error about reading it.
TEST_F(DiffTest, SymlinkReplacedByFileDiffersWithoutError)
{
    ASSERT_EQ(symlink("somewhere", dir.file("link").c_str()), 0);
    record a = archived("link");
    unlink(dir.file("link").c_str());
    dir.write("link", "now a file");
    char path[PATH_BUF];
    file_info disk = disk_of("link", path);
    run_opts.difference_level = 2;
    testing::internal::CaptureStderr();
    diff_attributes(&a.info, &disk);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(diff_bits & DIFF_SYMLINK);
    EXPECT_TRUE(diff_bits & DIFF_MODE);
}

// The content comparison, over data in the header and in data blocks: it
// finds a change anywhere, reads no block when the sizes differ, and stops
// reading at the first differing block.
TEST_F(DiffTest, ContentsAreComparedPieceByPiece)
{
    struct content_case {
        const char* what;
        size_t size;
        bool in_header;
        long changed_at;   // byte changed on disk after archiving, -1 none
        bool grow;         // the disk file got one byte longer
        bool differs;
        int blocks_read;
    };
    const std::vector<content_case> cases = {
        {"small equal", 700, true, -1, false, false, 0},
        {"small changed", 700, true, 699, false, true, 0},
        {"blocks equal", 3000, false, -1, false, false, 2},
        {"last byte changed", 3000, false, 2999, false, true, 2},
        {"first byte changed", 3000, false, 0, false, true, 1},
        {"sizes differ", 3000, false, -1, true, true, 0},
        {"many blocks equal", 100000, false, -1, false, false, 56},
        {"change past one read stretch", 100000, false, 60000, false, true, 34},
        {"empty file", 0, false, -1, false, false, 0},
    };
    for (const content_case& c : cases) {
        SetUp();
        std::string data = pattern(c.size, 7);
        dir.write("f", data);
        record a = archived("f");
        store(a, data, c.in_header);
        std::string now = data;
        if (c.changed_at >= 0)
            now[static_cast<size_t>(c.changed_at)] ^= 0x5a;
        if (c.grow)
            now += 'x';
        dir.write("f", now);
        char path[PATH_BUF];
        file_info disk = disk_of("f", path);

        run_opts.difference_level = 1;
        diff_bits = 0;
        diff_file_present = true;
        diff_contents(&a.info, &disk);
        EXPECT_EQ((diff_bits & DIFF_CONTENTS) != 0, c.differs) << c.what;
        EXPECT_EQ(reads, c.blocks_read) << c.what;
        EXPECT_TRUE(diff_file_present) << c.what;
        TearDown();
    }
    SetUp();
}

// Compressed entries go through the decompressor: the stream of compress
// itself is found equal to its file, and one changed byte is found.
TEST_F(DiffTest, CompressedEntriesAreComparedDecoded)
{
    std::string data;
    for (int i = 0; i < 400; ++i)
        data += "line " + std::to_string(i % 37) + " of a file that compresses well\n";
    run_result z = run_program("/usr/bin/compress", {"-c"}, {}, "/", data);
    ASSERT_EQ(z.status, 0);
    ASSERT_LT(z.out.size(), data.size());

    for (bool change : {false, true}) {
        SetUp();
        dir.write("f", data);
        record a = archived("f");
        store(a, z.out, false);
        a.info.flags |= F_COMPRESSED;
        a.info.compressed_size = static_cast<int64_t>(z.out.size());
        a.info.stat.size = static_cast<int64_t>(data.size());
        a.info.lzw_bits = 16;
        if (change) {
            std::string now = data;
            now[data.size() / 2] = '#';
            dir.write("f", now);
        }
        char path[PATH_BUF];
        file_info disk = disk_of("f", path);
        diff_bits = 0;
        diff_contents(&a.info, &disk);
        EXPECT_EQ((diff_bits & DIFF_CONTENTS) != 0, change);
        TearDown();
    }
    compress_reset_for_tests();
    decompress_reset_for_tests();
    SetUp();
}

// With -a the disk file's access and modification times are put back after
// it was read for the comparison.
TEST_F(DiffTest, AccessTimeIsPutBackWithA)
{
    std::string data = pattern(5000, 3);
    dir.write("f", data);
    struct timespec old_times[2] = {{1000000000, 0}, {1000000500, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file("f").c_str(), old_times, 0), 0);
    record a = archived("f");
    store(a, data, false);
    char path[PATH_BUF];
    file_info disk = disk_of("f", path);
    run_opts.difference_level = 1;
    run_opts.time_reset_level = 1;
    diff_contents(&a.info, &disk);
    EXPECT_EQ(diff_bits, 0u);
    struct stat st;
    ASSERT_EQ(stat(dir.file("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 1000000000);
    EXPECT_EQ(st.st_mtime, 1000000500);
}

TEST_F(DiffTest, BdiffComparesAndRefusesMisuse)
{
    const char a[] = "abcdef", b[] = "abcdeX";
    EXPECT_EQ(bdiff(a, b, 5), 0);
    EXPECT_EQ(bdiff(a, b, 6), 1);
    EXPECT_EQ(bdiff(a, b, 0), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(bdiff(nullptr, b, 1), 1);
    EXPECT_EQ(bdiff(a, b, -1), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message_codes(err), (std::vector<std::string>{"E034", "E034"}));
    EXPECT_NE(err.find("\"bdiff\""), std::string::npos);
}

// Every difference, in table order: one line at verbosity 0, one line per
// difference with its long text from -v on.
TEST_F(DiffTest, ReportFormsListEveryDifferenceInOrder)
{
    record a;
    strcpy(a.path, "etc/passwd");
    diff_bits = DIFF_SYMLINK | DIFF_CONTENTS | DIFF_MTIME | DIFF_SIZE | DIFF_GID | DIFF_UID |
                DIFF_NLINKS | DIFF_DEVICE_NUMBER | DIFF_HOST_DEVICE | DIFF_INODE | DIFF_MODE;
    report_differences(&a.info);
    EXPECT_EQ(output(), "\"etc/passwd\": mode inode host-device major/minor-device nlinks uid gid "
                        "size mtime contents symlink\n");

    SetUp();
    run_opts.verbosity = 1;
    diff_bits = DIFF_SYMLINK | DIFF_CONTENTS | DIFF_MTIME | DIFF_SIZE | DIFF_GID | DIFF_UID |
                DIFF_NLINKS | DIFF_DEVICE_NUMBER | DIFF_HOST_DEVICE | DIFF_INODE | DIFF_MODE;
    report_differences(&a.info);
    EXPECT_EQ(output(),
              "\"etc/passwd\": file access mode different\n"
              "\"etc/passwd\": inode number different\n"
              "\"etc/passwd\": host device (filesystem) different\n"
              "\"etc/passwd\": major/minor device number different\n"
              "\"etc/passwd\": number of links different\n"
              "\"etc/passwd\": user id different\n"
              "\"etc/passwd\": group id different\n"
              "\"etc/passwd\": file size different\n"
              "\"etc/passwd\": time of last modification different\n"
              "\"etc/passwd\": file contents different\n"
              "\"etc/passwd\": contents of symbolic link different\n");

    SetUp();
    diff_bits = 0;
    report_differences(&a.info);
    EXPECT_EQ(output(), "");
}

// The handler end to end on one file: what it compares, what it reports and
// what it counts.
TEST_F(DiffTest, HandlerComparesCountsAndReports)
{
    run_opts.difference_level = 1;
    std::string data = pattern(3000, 11);
    dir.write("f", data);

    // Unchanged: silent, counted as read, not as different.
    record same = archived("f");
    store(same, data, false);
    diff_file(&blocks[0], &same.info);
    EXPECT_EQ(output(), "");
    EXPECT_EQ(run_stats.files_read_regular, 1);
    EXPECT_EQ(run_stats.differences, 0);

    // Grown: size from the attributes and contents without reading a block.
    SetUp();
    run_opts.difference_level = 1;
    record grown = archived("f");
    store(grown, data, false);
    dir.write("f", data + "more");
    diff_file(&blocks[0], &grown.info);
    EXPECT_EQ(output(), "\"" + dir.file("f") + "\": size contents\n");
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(run_stats.differences, 1);

    // Ancestors of named paths and unmatched entries are not compared.
    SetUp();
    run_opts.difference_level = 1;
    for (int match : {1, 4, 5}) {
        record other = archived("f");
        other.info.match = match;
        other.info.stat.size += 1;
        diff_file(&blocks[0], &other.info);
    }
    EXPECT_EQ(output(), "");
    EXPECT_EQ(run_stats.files_read_regular, 0);
    EXPECT_EQ(run_stats.differences, 0);
}

// A disk file that is gone: W012, counted as different, nothing compared.
TEST_F(DiffTest, MissingDiskFileIsADifference)
{
    run_opts.difference_level = 4;
    dir.write("gone", "x");
    record a = archived("gone");
    unlink(dir.file("gone").c_str());
    testing::internal::CaptureStderr();
    diff_file(&blocks[0], &a.info);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message_codes(err), std::vector<std::string>{"W012"});
    EXPECT_EQ(run_stats.differences, 1);
    EXPECT_EQ(output(), "");
}

// A regular file now replaced by a fifo of the same (zero) size differs in
// contents and is never opened.
TEST_F(DiffTest, FileReplacedByFifoIsNotOpened)
{
    run_opts.difference_level = 1;
    dir.write("f", "");
    record a = archived("f");
    unlink(dir.file("f").c_str());
    ASSERT_EQ(mkfifo(dir.file("f").c_str(), 0600), 0);
    diff_file(&blocks[0], &a.info);
    EXPECT_EQ(output(), "\"" + dir.file("f") + "\": contents\n");
    EXPECT_EQ(run_stats.differences, 1);
}

// The archive catalog is a temporary file of the run that wrote the
// archive: it is not compared.
TEST_F(DiffTest, CatalogIsNotCompared)
{
    run_opts.difference_level = 1;
    record a;
    strcpy(a.path, "/nonexistent/tmp.b12345");
    a.info.match = 3;
    a.info.flags = F_CATALOG;
    a.info.stat.mode = S_IFREG | 0600;
    testing::internal::CaptureStderr();
    diff_file(&blocks[0], &a.info);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(run_stats.differences, 0);
}

// ---------------------------------------------------------------------------
// Inspection

// The data blocks read for each kind of entry: every block of regular and
// raw-device data (the compressed size when compressed), none otherwise.
TEST_F(DiffTest, InspectionReadsExactlyTheDataBlocks)
{
    struct inspect_case {
        const char* what;
        uint32_t mode;
        int64_t size;
        int64_t compressed;
        uint32_t flags;
        const char* link;
        int expected_reads;
    };
    const std::vector<inspect_case> cases = {
        {"regular", S_IFREG | 0644, 5000, 0, 0, "", 3},
        {"exactly two blocks", S_IFREG | 0644, 2 * 1792, 0, 0, "", 2},
        {"compressed", S_IFREG | 0644, 50000, 1800, F_COMPRESSED, "", 2},
        {"in header", S_IFREG | 0644, 900, 0, F_INHEADER, "", 0},
        {"hard link", S_IFREG | 0644, 5000, 0, 0, "other", 0},
        {"directory", S_IFDIR | 0755, 0, 0, 0, "", 0},
        {"raw device", S_IFCHR | 0600, 4000, 0, F_RAWDEV, "", 3},
        {"device node", S_IFCHR | 0600, 0, 0, 0, "", 0},
    };
    for (const inspect_case& c : cases) {
        SetUp();
        session.pass_letter = 'i';
        record r;
        strcpy(r.path, "some/file");
        strcpy(r.link, c.link);
        r.info.has_header_linkname = c.link[0] != 0;
        r.info.stat.mode = c.mode;
        r.info.stat.size = c.size;
        r.info.compressed_size = c.compressed;
        r.info.flags = c.flags;
        r.info.match = 3;
        inspect_file(&blocks[0], &r.info);
        EXPECT_EQ(reads, c.expected_reads) << c.what;
        EXPECT_EQ(current, c.expected_reads) << c.what;
        TearDown();
    }
    SetUp();
}

// A damaged block is seen by the block check on the way; an unnamed entry
// is not read at all.
TEST_F(DiffTest, InspectionLeavesBlockErrorsToThePass)
{
    session.pass_letter = 'i';
    bad_blocks.insert(2);
    record r;
    strcpy(r.path, "f");
    r.info.stat.mode = S_IFREG | 0644;
    r.info.stat.size = 3 * 1792;
    r.info.match = 2;
    testing::internal::CaptureStderr();
    inspect_file(&blocks[0], &r.info);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(reads, 3);
    EXPECT_TRUE(r.info.flags & F_CHKSUM_ERROR);
    EXPECT_EQ(r.info.checksum_errors, 1);

    SetUp();
    r.info.match = 4;
    inspect_file(&blocks[0], &r.info);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(run_stats.files_read_regular, 0);
}

// The -j countdown of a large file: the start line, one step before each
// block, and the wipe at the end; small files and runs without -j get none.
TEST_F(DiffTest, InspectionCountdown)
{
    session.pass_letter = 'i';
    record r;
    strcpy(r.path, "big");
    r.info.stat.mode = S_IFREG | 0644;
    r.info.stat.size = 600000;
    r.info.match = 3;
    run_opts.countdown = true;
    testing::internal::CaptureStdout();
    inspect_file(&blocks[0], &r.info);
    std::string shown = testing::internal::GetCapturedStdout();

    const int64_t nblocks = (600000 + 1791) / 1792;
    std::string expected = "Bytes Remaining =       600000";
    int64_t left = 600000;
    char step[32];
    for (int64_t n = 0; n < nblocks; ++n, left -= 1792) {
        snprintf(step, sizeof step, "%12u", static_cast<unsigned>(left > 0 ? left : 0));
        expected += std::string(12, '\b') + step;
    }
    expected += std::string(30, '\b') + std::string(30, ' ') + std::string(30, '\b');
    EXPECT_EQ(shown, expected);

    for (int64_t size : {int64_t(500000), int64_t(600000)}) {
        SetUp();
        session.pass_letter = 'i';
        run_opts.countdown = size == 500000;
        r.info.stat.size = size;
        testing::internal::CaptureStdout();
        inspect_file(&blocks[0], &r.info);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << size;
    }
}

// ---------------------------------------------------------------------------
// Header information

void put_text(archive_block& b, int offset, const char* text)
{
    memcpy(b.bytes + offset, text, strlen(text));
}

archive_block archive_header(int volume, uint32_t artime)
{
    archive_block b{};
    put_text(b, OFF_NAME, "archive.qeb");
    tohex(b.bytes + OFF_ARTIME, artime, 8);
    tohex(b.bytes + OFF_BUFSIZE, 40960, 8);
    tohex(b.bytes + OFF_MSIZE, 1474560, 8);
    tohex(b.bytes + OFF_MAGIC, MAGIC_ARCHIVE_HEADER, 4);
    tohex(b.bytes + OFF_VOLUME, static_cast<uint32_t>(volume), 4);
    tohex(b.bytes + OFF_RELEASE, 15, 4);
    tohex(b.bytes + OFF_LEVEL, 1, 4);
    tohex(b.bytes + OFF_VARIANT, 1, 4);
    tohex(b.bytes + OFF_MSIZE_BLKS, 720, 8);
    tohex(b.bytes + OFF_WRITES, 3, 4);
    tohex(b.bytes + OFF_ARPID, 0x4d2, 4);
    tohex(b.bytes + OFF_AH_USER, 0x10007, 8);
    tohex(b.bytes + OFF_AH_GROUP, 42, 8);
    put_text(b, OFF_AH_DEVICE, "/dev/rmt0");
    put_text(b, OFF_AH_QEB, "qeb id text");
    put_text(b, OFF_AH_LABEL, "Monday");
    const char* sys[5] = {"Linux", "node1", "6.1.0", "#1 SMP", "x86_64"};
    for (int i = 0; i < 5; ++i)
        put_text(b, OFF_AH_SYSTEM + 9 * i, sys[i]);
    put_text(b, OFF_AH_COMMAND_LINE, "qeb -cf /dev/rmt0 /home");
    put_text(b, OFF_AH_SERIAL, "SER0123456789ABC");
    return b;
}

// Mode g on the first volume: every label and value in order, shown once.
TEST_F(DiffTest, HeaderInformationOfTheFirstVolume)
{
    session.pass_letter = 'g';
    password_list.push_back({"operator", 7});
    group_list.push_back({"backup", 42});
    archive_block b = archive_header(0, 0x386d4380);  // 2000-01-01 00:00:00 UTC
    time_t t = 0x386d4380;
    char created[32];
    ctime_r(&t, created);
    created[24] = '\0';
    show_header_info(&b);
    EXPECT_EQ(output(), std::string("label:\t\tMonday\n") + "created:\t" + created + "\n" +
                            "artime:\t\t946684800\n"
                            "archive_id:\t386d438004d2\n"
                            "volume:\t\t1\n"
                            "writes:\t\t3\n"
                            "release:\t15.1\n"
                            "variant:\t1\n"
                            "bufsize:\t40960\n"
                            "msize:\t\t1474560\n"
                            "msize_blks:\t720\n"
                            "serial_number:\tSER0123456789ABC\n"
                            "device:\t\t/dev/rmt0\n"
                            "user:\t\toperator\n"
                            "group:\t\tbackup\n"
                            "system:\t\tLinux node1 6.1.0 #1 SMP x86_64\n"
                            "qeb:\t\tqeb id text\n"
                            "command_line:\tqeb -cf /dev/rmt0 /home\n");
    std::string once = output();
    show_header_info(&b);
    EXPECT_EQ(output(), once);
}

// A later volume shows no first-volume lines; a test archive (artime 0)
// has its fixed creation text; outside mode g the lines are framed.
TEST_F(DiffTest, HeaderInformationOfALaterVolumeFramedOutsideG)
{
    session.pass_letter = 'i';
    archive_block b = archive_header(1, 0);
    show_header_info(&b);
    EXPECT_EQ(output(), "**** archive header info ****\n"
                        "label:\t\tMonday\n"
                        "created:\tQeb Test Time\n"
                        "artime:\t\t000000000\n"
                        "archive_id:\t0000000004d2\n"
                        "volume:\t\t2\n"
                        "writes:\t\t3\n"
                        "release:\t15.1\n"
                        "variant:\t1\n"
                        "bufsize:\t40960\n"
                        "msize:\t\t1474560\n"
                        "msize_blks:\t720\n"
                        "**** end info ****\n");
}

// A first block that is a file header: the first-volume texts are empty
// and nothing of the file header is taken for them.
TEST_F(DiffTest, HeaderInformationOfAFileHeaderBlock)
{
    session.pass_letter = 'g';
    archive_block b = archive_header(0, 0);
    tohex(b.bytes + OFF_MAGIC, MAGIC_FILE_HEADER, 4);
    show_header_info(&b);
    std::string shown = output();
    EXPECT_NE(shown.find("\nserial_number:\t\ndevice:\t\t\nuser:\t\t\ngroup:\t\t\nsystem:\t\t    \n"
                         "qeb:\t\t\ncommand_line:\t\n"),
              std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("/dev/rmt0"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Labels

TEST_F(DiffTest, LabelMatches)
{
    archive_block header = archive_header(0, 0);  // label "Monday"
    archive_block old_data{};                     // a data block of release 14.1: no label field
    tohex(old_data.bytes + OFF_MAGIC, MAGIC_FILE_DATA, 4);
    tohex(old_data.bytes + OFF_RELEASE, 14, 4);
    tohex(old_data.bytes + OFF_LEVEL, 1, 4);
    archive_block long_label = archive_header(0, 0);
    std::string label70(70, 'L');
    memset(long_label.bytes + OFF_AH_LABEL, 0, LABEL_FIELD_SIZE);
    memcpy(long_label.bytes + OFF_AH_LABEL, label70.data(), MAX_LABEL_LEN);
    dir.write("labelfile", "Monday\n");
    dir.write("otherfile", "Tuesday\n");

    struct label_case {
        const char* what;
        bool L_given;
        std::string L_arg;
        archive_block* block;
        int expected;
    };
    const std::vector<label_case> cases = {
        {"no -L", false, "", &header, 0},
        {"same text", true, "Monday", &header, 1},
        {"other text", true, "Tuesday", &header, 0},
        {"prefix only", true, "Mon", &header, 0},
        {"from a file with a newline", true, dir.file("labelfile"), &header, 1},
        {"from a file with another label", true, dir.file("otherfile"), &header, 0},
        {"block without a label field", true, "Monday", &old_data, 0},
        {"label longer than a block holds", true, label70, &long_label, 1},
    };
    for (const label_case& c : cases) {
        session.label_given = c.L_given;
        session.label_text = c.L_arg;
        EXPECT_EQ(label_matches(c.block, nullptr), c.expected) << c.what;
    }
    session.label_given = true;
    session.label_text = "anything";
    EXPECT_EQ(label_matches(&header, "Monday"), 1);
    EXPECT_EQ(label_matches(&header, "Sunday"), 0);
}

// ---------------------------------------------------------------------------
// Catalog display

// The catalog is restored to a temporary file in QEBTMPDIR, shown line by
// line and removed; the entry's own path and its block checks stay with it.
TEST_F(DiffTest, CatalogIsShownThroughATemporaryFile)
{
    session.pass_letter = 'g';
    dir.mkdir("tmp");
    gparams.QEBTMPDIR = dir.file("tmp");
    std::string listing;
    for (int i = 0; i < 300; ++i)
        listing += "/home/user/file" + std::to_string(i) + "\n";
    record r;
    strcpy(r.path, "/var/tmp/tmp.bAAAAAA");
    r.info.stat.mode = S_IFREG | 0600;
    r.info.flags = F_CATALOG;
    r.info.match = 3;
    store(r, listing, false);
    bad_blocks.insert(2);
    show_catalog(&blocks[0], &r.info);
    EXPECT_EQ(output(), listing);
    EXPECT_STREQ(r.path, "/var/tmp/tmp.bAAAAAA");
    EXPECT_TRUE(r.info.flags & F_CHKSUM_ERROR);
    EXPECT_EQ(r.info.checksum_errors, 1);
    run_result left = run_program("/bin/ls", {"-A", dir.file("tmp")}, {}, "/");
    EXPECT_EQ(left.out, "");
}

// No catalog first in the archive: W237. A temporary directory that cannot
// take the file: E016 naming it, and nothing shown.
TEST_F(DiffTest, CatalogMissingOrNowhereToPutIt)
{
    session.pass_letter = 'g';
    record r;
    strcpy(r.path, "etc/hosts");
    r.info.stat.mode = S_IFREG | 0644;
    r.info.match = 3;
    testing::internal::CaptureStderr();
    show_catalog(&blocks[0], &r.info);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message_codes(err), std::vector<std::string>{"W237"});
    EXPECT_NE(err.find("warning - no archive catalog to display"), std::string::npos);

    r.info.flags = F_CATALOG;
    gparams.QEBTMPDIR = dir.file("no-such-dir");
    testing::internal::CaptureStderr();
    show_catalog(&blocks[0], &r.info);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message_codes(err), std::vector<std::string>{"E016"});
    EXPECT_NE(err.find(dir.file("no-such-dir/tmp.b")), std::string::npos);
    EXPECT_EQ(output(), "");
}

}  // namespace
