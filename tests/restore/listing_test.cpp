// Listings as an administrator sees them: qeb -t at each verbosity over an
// archive of a known file set, column by column, and the pieces of the
// progress line.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "device/blockio.h"
#include "base/messages.h"
#include "base/ids.h"
#include "base/session.h"
#include "harness.h"
#include "read_pass_fixture.h"
#include "device/blockio.h"

namespace {

// A time in the year the test runs (hh:mm column) and one in 1998 (year column).
uint32_t this_year_time()
{
    // Only the year comes from the clock; month, day and time are fixed in UTC, so the date column
    // can be compared with a constant text whatever day the test runs.
    time_t now = time(nullptr);
    struct tm parts;
    gmtime_r(&now, &parts);
    parts.tm_mon = 0;
    parts.tm_mday = 12;
    parts.tm_hour = 10;
    parts.tm_min = 31;
    parts.tm_sec = 22;
    return static_cast<uint32_t>(timegm(&parts));
}
constexpr uint32_t JAN_12_1998 = 884601082;  // Mon Jan 12 10:31:22 1998 UTC

// The known file set: catalog, directory, plain file (owner root, group
// sys), an old file of an owner without names, a hard link, a symbolic
// link, a character device 4/64, a set-user-id file without owner execute,
// a raw-device archive and a file with a note.
archive_writer known_set()
{
    // One time serves every entry but the old one, so all their rows share a single date text. The
    // order of the add calls matters too: the expected rows are matched by position.
    uint32_t t = this_year_time();
    archive_writer w;
    entry e;
    e = entry{};
    // A listing shows this entry as "Archive File List", not under its path.
    e.path = "catalog"; e.data = std::string(30, 'c'); e.flags = F_CATALOG; e.mtime = t; e.ino = 11;
    w.add(e);
    e = entry{};
    e.path = "dir"; e.mode = S_IFDIR | 0755; e.nlink = 2; e.mtime = t; e.ino = 12;
    w.add(e);
    e = entry{};
    e.path = "dir/file"; e.data = std::string(1234, 'f'); e.gid = 3; e.mtime = t; e.ino = 13;
    w.add(e);
    e = entry{};
    // No password or group name is expected for 54321, so both columns must fall back to the
    // number itself.
    e.path = "dir/old"; e.mode = S_IFREG | 0600; e.uid = 54321; e.gid = 54321; e.mtime = JAN_12_1998;
    e.ino = 14;
    w.add(e);
    e = entry{};
    // The link repeats inode 13 and the 1234 bytes of dir/file, so its row shows the same size
    // and, at the highest verbosity, the same inode.
    e.path = "dir/hard"; e.data = std::string(1234, 'f'); e.link = "dir/file"; e.nlink = 2; e.gid = 3;
    e.mtime = t; e.ino = 13;
    w.add(e);
    e = entry{};
    e.path = "dir/sym"; e.mode = S_IFLNK | 0777; e.link = "file"; e.mtime = t; e.ino = 15;
    w.add(e);
    e = entry{};
    // Major number in the high byte, minor in the low one: (4 << 8) | 64 is 1088, and the size
    // column must split it again into "4, 64".
    e.path = "dir/tty"; e.mode = S_IFCHR | 0620; e.rdev = (4 << 8) | 64; e.gid = 3; e.mtime = t; e.ino = 16;
    w.add(e);
    e = entry{};
    e.path = "dir/suid"; e.mode = S_IFREG | 04644; e.data = "12345"; e.in_header = true; e.mtime = t;
    e.ino = 17;
    w.add(e);
    e = entry{};
    // Although this is a block device, the raw-device flag makes the size column show the 5000
    // bytes of data instead of the numbers 8, 1.
    e.path = "dir/disk"; e.mode = S_IFBLK | 0660; e.rdev = (8 << 8) | 1; e.flags = F_RAWDEV;
    e.data = std::string(5000, 'r'); e.mtime = t; e.ino = 18;
    w.add(e);
    e = entry{};
    e.path = "dir/noted"; e.data = "n"; e.in_header = true; e.flags = F_NOTE; e.note = "kept for audit";
    e.mtime = t; e.ino = 19;
    w.add(e);
    w.finish();
    return w;
}

// Columns of one long-form line, pieces kept apart so the widths read.
std::string row(const char* mode, const char* links, const char* owner, const char* group,
                const char* size, const char* date, const char* name)
{
    // Nothing is put between the pieces, so each argument brings its own padding and blanks.
    // Converting mode first makes every + a string concatenation.
    return std::string(mode) + links + owner + group + size + date + name;
}
// Both date texts are 14 characters wide; the year form has a second blank where the time form has
// the first digit of the hour, which keeps the names aligned.
const char* const TODAY = " Jan 12 10:31 ";
const char* const IN_1998 = " Jan 12  1998 ";

// One option string and the complete output expected for it, in archive order.
struct listing_case {
    const char* option;
    std::vector<std::string> lines;
};

// Each test gets its own directory with a freshly written archive, so no test depends on what
// another left there.
class ListingTest : public testing::Test {
protected:
    temp_dir dir;
    void SetUp() override { known_set().save(dir.file("archive")); }
    // The caller's options and path names go first and -f with the archive follows them, so qeb
    // must also accept an option after path names.
    run_result list(const std::vector<std::string>& extra)
    {
        qeb_env env(dir);
        std::vector<std::string> args = extra;
        args.push_back("-f");
        args.push_back(dir.file("archive"));
        return run_qeb(env, args);
    }
};

}  // namespace

TEST_F(ListingTest, TableOfContentsAtEachVerbosity)
{
    // Rows stand in the order known_set() adds its entries. The raw-device remark is already part
    // of the name here because it appears at every verbosity, even with plain -t.
    const std::vector<std::string> long_form = {
        row("-rw-r--r--", "   1", " root     ", "root     ", "     30", TODAY, "Archive File List"),
        row("drwxr-xr-x", "   2", " root     ", "root     ", "      0", TODAY, "dir"),
        row("-rw-r--r--", "   1", " root     ", "sys      ", "   1234", TODAY, "dir/file"),
        row("-rw-------", "   1", " 54321    ", "54321    ", "      0", IN_1998, "dir/old"),
        row("-rw-r--r--", "   2", " root     ", "sys      ", "   1234", TODAY, "dir/hard"),
        row("lrwxrwxrwx", "   1", " root     ", "root     ", "      0", TODAY, "dir/sym"),
        row("crw--w----", "   1", " root     ", "sys      ", "  4, 64", TODAY, "dir/tty"),
        row("-rwsr--r--", "   1", " root     ", "root     ", "      5", TODAY, "dir/suid"),
        row("brw-rw----", "   1", " root     ", "root     ", "   5000", TODAY, "dir/disk raw device archival"),
        row("-rw-r--r--", "   1", " root     ", "root     ", "      1", TODAY, "dir/noted"),
    };
    std::vector<std::string> with_links = long_form;
    // Indexes 4, 5 and 9 are dir/hard, dir/sym and dir/noted. Inserting an entry into known_set()
    // shifts them, and the inode table below as well.
    with_links[4] += " linked to dir/file";
    with_links[5] += " symbolic link to file";
    with_links[9] += " (kept for audit)";
    std::vector<std::string> with_inodes;
    // The inode column precedes the mode: five digits wide, right-aligned, then a blank. 13 occurs
    // twice because the hard link shares the inode of its target.
    const char* inodes[] = {"   11 ", "   12 ", "   13 ", "   14 ", "   13 ", "   15 ", "   16 ", "   17 ",
                            "   18 ", "   19 "};
    for (size_t i = 0; i < with_links.size(); ++i)
        with_inodes.push_back(inodes[i] + with_links[i]);

    const listing_case cases[] = {
        {"-t", {"Archive File List", "dir", "dir/file", "dir/old", "dir/hard", "dir/sym", "dir/tty",
                "dir/suid", "dir/disk raw device archival", "dir/noted"}},
        {"-tv", long_form},
        {"-tvv", with_links},
        {"-tvvvvv", with_inodes},
    };
    for (const listing_case& c : cases) {
        SCOPED_TRACE(c.option);
        run_result r = list({c.option});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(listing_lines(r.out), c.lines);
        // A clean listing must also leave the error stream without any message code.
        EXPECT_TRUE(message_codes(r.err).empty()) << r.err;
    }
}

TEST_F(ListingTest, NamedPathListsItselfAndWhatLiesBelowButNotItsAncestors)
{
    // dir has an entry of its own in the archive, yet naming only paths below it must not bring it
    // into the listing.
    run_result r = list({"-t", "dir/file", "dir/sym"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"dir/file", "dir/sym"}));

    r = list({"-t", "dir"});
    // Nine is the ten entries of the set less the catalog, which does not lie below dir.
    EXPECT_EQ(lines_of(r.out).size(), 9u);
    EXPECT_EQ(lines_of(r.out).front(), "dir");
}

TEST(Listing, CompressedFileShowsItsStoredSizeAndZNameOnlyWithCompression)
{
    temp_dir dir;
    archive_writer w;
    entry e;
    e.path = "big.txt";
    e.data = std::string(700, 'z');  // stands for the compressed stream
    e.flags = F_COMPRESSED | F_ZREQUESTED;
    // The original size, 4000, differs from the 700 stored bytes, so the two listings below show
    // which of them each option prints.
    e.usize = 4000;
    e.mtime = JAN_12_1998;
    w.add(e);
    w.finish().save(dir.file("archive"));
    qeb_env env(dir);

    run_result plain = run_qeb(env, {"-tv", "-f", dir.file("archive")});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, row("-rw-r--r--", "   1", " root     ", "root     ", "   4000", IN_1998, "big.txt\n"));

    // With Z the same entry changes in two places: the size becomes the 700 stored bytes and the
    // name gains ".Z".
    run_result z = run_qeb(env, {"-tvZ", "-f", dir.file("archive")});
    EXPECT_EQ(z.status, 0) << z.err;
    EXPECT_EQ(z.out, row("-rw-r--r--", "   1", " root     ", "root     ", "    700", IN_1998, "big.txt.Z\n"));
}

TEST(ModeString, TypeLettersAndPermissionBits)
{
    // The special bits show as lower-case s or t even where the execute bit beneath is off: 02640
    // gives "r-s" for the group and 01776 ends in "t", just like 01777.
    const struct {
        uint32_t mode;
        const char* text;
    } cases[] = {
        {S_IFREG | 0644, "-rw-r--r--"},
        {S_IFDIR | 0755, "drwxr-xr-x"},
        {S_IFIFO | 0600, "prw-------"},
        {S_IFCHR | 0620, "crw--w----"},
        {S_IFBLK | 0660, "brw-rw----"},
        {S_IFLNK | 0777, "lrwxrwxrwx"},
        {0x9000 | 0644, "Crw-r--r--"},
        {S_IFSOCK | 0755, "|rwxr-xr-x"},
        {S_IFREG | 04644, "-rwsr--r--"},   // set-user-id without owner execute
        {S_IFREG | 04755, "-rwsr-xr-x"},
        {S_IFREG | 02640, "-rw-r-s---"},
        {S_IFDIR | 01777, "drwxrwxrwt"},
        {S_IFDIR | 01776, "drwxrwxrwt"},
        {S_IFREG | 0, "----------"},
    };
    for (const auto& c : cases) {
        // Ten characters, one for the type and nine for the permissions, plus the terminating
        // null.
        char text[11];
        mode_string(c.mode, text);
        EXPECT_STREQ(text, c.text) << std::oct << c.mode;
    }
}

TEST(CompressionSaving, PercentOfSizeWithoutOverflow)
{
    // An empty file must give 0 rather than divide by its size.
    EXPECT_EQ(compression_saving(0, 0), 0);
    EXPECT_EQ(compression_saving(4000, 1000), 75);
    EXPECT_EQ(compression_saving(3, 2), 34);  // 100 - 66
    // Data that grew gives a negative saving: 100 - 120.
    EXPECT_EQ(compression_saving(1000, 1200), -20);
    // Beyond the 32-bit product a half-size result is still 50, not 100.
    EXPECT_EQ(compression_saving(100000000, 50000000), 50);
    // 2^48 is a quarter of 2^50, leaving 75 saved; neither value fits in 32 bits, so the sizes
    // themselves must be taken as 64-bit.
    EXPECT_EQ(compression_saving(int64_t(1) << 50, int64_t(1) << 48), 75);
}

// The progress line, built in this process: the run records are set as a
// pass would have them, the line is captured from the output stream.
class ProgressLineTest : public testing::Test {
protected:
    FILE* out = nullptr;
    // The record points into these two arrays, so a test can change the link text in place without
    // touching the pointer.
    char path[PATH_BUF] = "usr/lib/data";
    char link[PATH_BUF] = "";
    file_info file;

    void SetUp() override
    {
        out = tmpfile();
        // The whole context is replaced first and its fields set afterwards; the other way round
        // the reset would wipe them. Options and statistics start afresh too, so totals from one
        // test cannot reach the next.
        run_ctx = run_context();
        run_ctx.program_name = "qeb";
        run_ctx.out = out;
        run_ctx.start_time = time(nullptr);
        run_opts = run_options();
        run_stats = run_statistics{};
        // ID 0 needs a name in each table for the long form to print root in both columns.
        password_list = {{"root", 0}};
        group_list = {{"root", 0}};
        reset_reporting_for_tests();
        ar_pos = archive_position();
        ar_pos.first_block_in_buffer = 10;  // the header is block 10
        ar_pos.index_in_buffer = 0;
        *volume_cell = 0;
        file.path = path;
        file.linkname = link;
        file.stat.mode = S_IFREG | 0644;
        // A data block carries 1792 bytes, so 4000 bytes take three blocks. With the header that
        // makes four blocks of 2 Kb, the 8k expected below.
        file.stat.size = 4000;
        file.stat.nlink = 1;
        file.stat.mtime = JAN_12_1998;
    }
    void TearDown() override
    {
        // The stream is detached before it is closed, so that run_ctx never keeps a pointer to a
        // closed file.
        run_ctx.out = stdout;
        fclose(out);
        *volume_cell = -1;
    }
    // Returns just what one verbose_line call prints for the current record, which tests alter
    // between calls. Settings made in an earlier step stay in force until changed.
    std::string line(char mode, int v)
    {
        run_ctx.pass_letter = mode;
        run_opts.v = v;
        // Pending output is flushed and the file emptied before the call; otherwise text of the
        // previous line would come back with the new one.
        fflush(out);
        rewind(out);
        if (ftruncate(fileno(out), 0) != 0)
            return "";
        verbose_line(&file, current_block(), current_volume());
        // C streams need a flush or a reposition between writing and reading; the rewind also
        // brings the reader back to the start of the line.
        fflush(out);
        rewind(out);
        std::string text;
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, out)) > 0)
            text.append(chunk, n);
        return text;
    }
};

TEST_F(ProgressLineTest, SizeAndPositionInKilobytesByVerbosity)
{
    EXPECT_EQ(line('x', 0), "");
    EXPECT_EQ(line('x', 1), "usr/lib/data\n");
    // 1 header + 3 data blocks = 8 Kb; (10 + 4) * 2 = 28 Kb; the writer is one block ahead.
    EXPECT_EQ(line('x', 2), "x   8k of  28k [1] usr/lib/data\n");
    EXPECT_EQ(line('c', 2), "c   8k of  30k [1] usr/lib/data\n");
    // The long-form columns end in a blank of their own.
    EXPECT_EQ(line('d', 4), "d   8k of  28k [1] -rw-r--r--   1 root     root        4000 Jan 12  1998  usr/lib/data\n");

    file.stat.ino = 77;
    // Data held in the header needs no block of its own: one block is 2K, and (10 + 1) * 2 gives
    // 22K. The flag also turns the unit into a capital K, while the size column keeps the 900
    // bytes.
    file.flags = F_INHEADER;
    file.stat.size = 900;
    EXPECT_EQ(line('i', 5),
              "i   2K of  22K [1] -rw-r--r--   1 root     root         900 Jan 12  1998     77 usr/lib/data\n");
}

TEST_F(ProgressLineTest, LinksRawDevicesAndSparseFiles)
{
    // A link counts the header block alone, although the record still has a size of 4000: 2k,
    // ending at 22k.
    strcpy(link, "usr/lib/other");
    file.has_header_linkname = true;
    EXPECT_EQ(line('x', 2), "x   2k of  22k [1] usr/lib/data linked to usr/lib/other\n");

    file.stat.mode = S_IFLNK | 0777;
    // The prefixes 1: and 2: are shown as att: and ucb:. The text starts with a blank of its own,
    // hence the two blanks after "to" in the expected line.
    strcpy(link, " 1:/att/x 2:/ucb/x");
    EXPECT_EQ(line('x', 2), "x   2k of  22k [1] usr/lib/data symbolic link to  att:/att/x ucb:/ucb/x\n");

    // The record carries over from the steps above, so the link text and its flag must be cleared
    // or the device would still be shown as a link.
    link[0] = '\0';
    file.has_header_linkname = false;
    file.stat.mode = S_IFCHR | 0600;
    file.flags = F_RAWDEV;
    // Only the bytes after the offset count: 4000 - 2208 is 1792, so header and data make 4k and
    // the position is (10 + 2) * 2.
    file.raw_offset = 4000 - 1792;  // exactly one block of device data
    EXPECT_EQ(line('x', 2), "x   4k of  24k [1] usr/lib/data raw-device archive\n");

    file.stat.mode = S_IFREG | 0644;
    // Compression was requested but the file is not marked compressed: the percentage column
    // appears with 0 and the full 4000 bytes are counted.
    file.flags = F_ZREQUESTED;
    file.raw_offset = 0;
    file.stat.fsflags = FS_SPECIAL | FS_SPARSE;
    EXPECT_EQ(line('c', 2), "c ( 0%)   8k of  30k [1] usr/lib/data sparse file\n");
}

TEST_F(ProgressLineTest, CompressedFilesFeedTheSummaryAtEveryVerbosity)
{
    file.flags = F_COMPRESSED | F_ZREQUESTED;
    file.compressed_size = 1000;  // one data block, 75% saved
    EXPECT_EQ(line('x', 2), "x (75%)   4k of  24k [1] usr/lib/data\n");
    file.compressed_size = 3000;
    // Nothing is printed at verbosity 0, yet the call must still add to the statistics: 3000 of
    // 4000 bytes is a saving of 25.
    EXPECT_EQ(line('x', 0), "");
    EXPECT_EQ(run_stats.min_compression, 25);
    EXPECT_EQ(run_stats.max_compression, 75);
    // Two calls with 4000 bytes each before compression, and 1000 + 3000 after it.
    EXPECT_EQ(run_stats.bytes_before_compression, 8000u);
    EXPECT_EQ(run_stats.bytes_after_compression, 4000u);

    // An uncompressed file of a compressed archive counts for nothing.
    file.flags = F_ZREQUESTED;
    line('x', 0);
    EXPECT_EQ(run_stats.bytes_before_compression, 8000u);
}

TEST_F(ProgressLineTest, MissingRecordIsAnInternalError)
{
    testing::internal::CaptureStderr();
    // These calls bypass line(), so the verbosity has to be set here.
    run_opts.v = 2;
    verbose_line(nullptr, current_block(), current_volume());
    // First the record itself is missing, then only its path; each case must report E034 once,
    // which gives the count of two.
    file.path = nullptr;
    verbose_line(&file, current_block(), current_volume());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code_count(err, "E034"), 2) << err;
    EXPECT_NE(err.find("\"verbosity\""), std::string::npos);
}
