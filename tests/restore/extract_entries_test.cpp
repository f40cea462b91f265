// Recreating entries by type: data, directories and their parents, links,
// nodes, attributes.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>

#include "extract_fixture.h"

TEST_F(ExtractTest, RegularFileDataFromHeaderAndBlocks)
{
    struct { const char* name; size_t size; bool in_header; int reads; } cases[] = {
        {"empty", 0, false, 0},
        {"small", 1000, true, 0},           // in the header: no data block is read
        {"one-block", 1792, false, 1},
        {"blocks", 1792 * 2 + 5, false, 3},
    };
    for (const auto& c : cases) {
        std::string bytes;
        for (size_t i = 0; i < c.size; ++i)
            bytes += static_cast<char>('a' + (i * 7 + i / 1792) % 26);
        archived_entry e(c.name, S_IFREG | 0640);
        e.with_data(bytes, c.in_header);
        EXPECT_EQ(extract(e), codes({})) << c.name << err;
        struct stat st = lstat_of(c.name);  // before reading changes the access time
        EXPECT_EQ(contents(c.name), bytes) << c.name;
        EXPECT_EQ(marc.reads, c.reads) << c.name;
        EXPECT_EQ(st.st_mode, S_IFREG | 0640u) << c.name;
        EXPECT_EQ(st.st_mtime, 1100000000) << c.name;
        EXPECT_EQ(st.st_atime, 1000000000) << c.name;
    }
    EXPECT_EQ(run_stats.files_read_regular, 4);
}

// A file whose data cannot be completed never looks restored: a new one is
// removed, one written in place (only an ordinary user's run writes into an
// existing file) gets the modification time 0, so that a later restore
// replaces it; root's run replaces an existing file by a new one and keeps
// the old one as it was.
TEST_F(ExtractTest, MissingDataBlocksLeaveNoFileThatLooksRestored)
{
    archived_entry e("short", S_IFREG | 0644);
    e.with_data(std::string(4000, 'x'));
    e.data.resize(1);  // the archive ends after the first data block
    EXPECT_EQ(extract(e), codes({"W019"}));
    EXPECT_NE(err.find("\"short\": warning - file was truncated"), std::string::npos) << err;
    EXPECT_EQ(contents("short"), "<missing>");
    EXPECT_EQ(run_stats.warnings, 1);

    // A size that claims more than the file's blocks: the data ends at the
    // first block that is not one of them (the next header, the end of the
    // archive, a block of another file left in the buffer).
    for (uint32_t kind : {MAGIC_FILE_HEADER, MAGIC_END_OF_ARCHIVE, MAGIC_FILE_DATA}) {
        std::string name = "claims" + std::to_string(kind);
        archived_entry claims(name, S_IFREG | 0644);
        claims.with_data(std::string(3 * 1792, 'c'));
        tohex(claims.data[1].bytes + OFF_MAGIC, kind, 4);
        if (kind == MAGIC_FILE_DATA)
            tohex(claims.data[1].bytes + OFF_FILENUM, 99, 8);
        EXPECT_EQ(extract(claims), codes({"W019"})) << std::hex << kind;
        EXPECT_EQ(contents(name), "<missing>");
        EXPECT_EQ(marc.reads, 2);
    }

    // Over a file that was there, in root's run: the old file stays.
    dir.write("kept", "old contents");
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, "kept", old_times, 0);
    ino_t inode = lstat_of("kept").st_ino;
    run_opts.u_given = run_opts.ur = true;
    archived_entry over("kept", S_IFREG | 0600);
    over.with_data(std::string(4000, 'n'));
    over.data.resize(1);
    EXPECT_EQ(extract(over), codes({"W019"}));
    struct stat st = lstat_of("kept");
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(contents("kept"), "old contents");
    EXPECT_TRUE(temp_names().empty());

    // Written in place by an ordinary user, his own file.
    ASSERT_EQ(chown("kept", 65534, 65534), 0);
    {
        as_user user(dir);
        EXPECT_EQ(extract(over), codes({"W019"}));
    }
    st = lstat_of("kept");
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(st.st_mtime, 0);
    EXPECT_EQ(contents("kept"), std::string(1792, 'n'));
    // The next restore of the same entry, whole this time, replaces it.
    run_opts.u_given = run_opts.ur = false;
    archived_entry whole("kept", S_IFREG | 0600);
    whole.with_data(std::string(4000, 'n'));
    EXPECT_EQ(extract(whole), codes({}));
    EXPECT_EQ(contents("kept"), std::string(4000, 'n'));
    EXPECT_EQ(lstat_of("kept").st_mtime, 1100000000);

    // Through a temporary name (a library): the old file stays as it was.
    dir.write("libz.so", "old library");
    testing::internal::CaptureStderr();
    load_smartrest();
    testing::internal::GetCapturedStderr();
    run_opts.u_given = run_opts.ur = true;
    archived_entry lib("libz.so", S_IFREG | 0755);
    lib.with_data(std::string(4000, 'l'));
    lib.data.resize(1);
    EXPECT_EQ(extract(lib), codes({"W019"}));
    EXPECT_EQ(contents("libz.so"), "old library");
}

TEST_F(ExtractTest, ParentsAreMadeAndDirectoriesKeepTheirArchivedTimes)
{
    archived_entry top("top", S_IFDIR | 0750);
    archived_entry deep("top/a/b/file", S_IFREG | 0600);
    deep.with_data("data");
    archived_entry later("top/other", S_IFREG | 0600);
    later.with_data("x");
    EXPECT_EQ(extract(top), codes({}));
    EXPECT_EQ(extract(deep), codes({})) << err;
    EXPECT_EQ(extract(later), codes({}));

    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(lstat_of("top").st_mode, S_IFDIR | 0750u);
    EXPECT_EQ(lstat_of("top/a").st_mode, S_IFDIR | (0777u & ~mask));
    EXPECT_EQ(lstat_of("top/a/b").st_mode, S_IFDIR | (0777u & ~mask));
    EXPECT_EQ(contents("top/a/b/file"), "data");
    // Entries made inside the directory after it was restored leave its
    // times: they are put back when the restore moves on, and for the last
    // directory when the run ends.
    finish_extraction();
    EXPECT_EQ(lstat_of("top").st_mtime, 1100000000);
    EXPECT_EQ(lstat_of("top").st_atime, 1000000000);
}

TEST_F(ExtractTest, ExistingDirectoryTakesTheArchivedAttributes)
{
    ASSERT_EQ(mkdir("d", 0700), 0);
    run_opts.u_given = run_opts.ud = true;
    archived_entry e("d", S_IFDIR | 0755);
    EXPECT_EQ(extract(e), codes({}));
    EXPECT_EQ(lstat_of("d").st_mode, S_IFDIR | 0755u);
    EXPECT_EQ(lstat_of("d").st_mtime, 1100000000);
}

TEST_F(ExtractTest, HardLinks)
{
    archived_entry first("first", S_IFREG | 0644);
    first.file.stat.nlink = 2;  // archived with its other name
    first.with_data("shared");
    EXPECT_EQ(extract(first), codes({}));
    archived_entry second("second", S_IFREG | 0644, "first");
    EXPECT_EQ(extract(second), codes({}));
    EXPECT_EQ(lstat_of("second").st_ino, lstat_of("first").st_ino);
    EXPECT_EQ(lstat_of("first").st_nlink, 2u);

    // Restoring the link again over itself keeps the file.
    run_opts.u_given = run_opts.ur = true;
    EXPECT_EQ(extract(second), codes({}));
    archived_entry self("first", S_IFREG | 0644, "first");
    EXPECT_EQ(extract(self), codes({}));
    EXPECT_EQ(contents("first"), "shared");

    archived_entry orphan("orphan", S_IFREG | 0644, "never-restored");
    EXPECT_EQ(extract(orphan), codes({"E045"}));
    EXPECT_NE(err.find("\"orphan\": can't link to \"never-restored\""), std::string::npos) << err;
}

TEST_F(ExtractTest, SymbolicLinksAndNodes)
{
    archived_entry link("link", S_IFLNK | 0777, "some/where");
    link.file.stat.mtime = 1200000000;
    archived_entry cond("cond", S_IFLNK | 0777, " 1:/usr/5bin/ls 2:/usr/ucb/ls");
    archived_entry fifo("fifo", S_IFIFO | 0620);
    archived_entry chr("chr", S_IFCHR | 0600);
    chr.file.stat.rdev = static_cast<uint32_t>(makedev(1, 3));
    for (archived_entry* e : {&link, &cond, &fifo, &chr})
        EXPECT_EQ(extract(*e), codes({})) << e->path << err;

    char target[PATH_BUF] = "";
    ASSERT_GT(readlink("link", target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "some/where");
    EXPECT_EQ(lstat_of("link").st_mtime, 1200000000);  // set on the link itself
    memset(target, 0, sizeof target);
    ASSERT_GT(readlink("cond", target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/usr/ucb/ls");
    EXPECT_EQ(lstat_of("fifo").st_mode, S_IFIFO | 0620u);
    EXPECT_EQ(lstat_of("chr").st_mode, S_IFCHR | 0600u);
    EXPECT_EQ(lstat_of("chr").st_rdev, makedev(1, 3));

    // A link over an existing link replaces it; failing links give E074
    // unless -l keeps quiet.
    run_opts.u_given = run_opts.ul = true;
    archived_entry again("link", S_IFLNK | 0777, "elsewhere");
    EXPECT_EQ(extract(again), codes({}));
    memset(target, 0, sizeof target);
    readlink("link", target, sizeof target - 1);
    EXPECT_STREQ(target, "elsewhere");
    archived_entry bad("no-dir/../x", S_IFLNK | 0777, "t");  // refused before it is made
    EXPECT_EQ(extract(bad), codes({"W253"}));
    archived_entry empty("empty", S_IFLNK | 0777, "");
    EXPECT_EQ(extract(empty), codes({"E074"}));
    run_opts.l = true;
    EXPECT_EQ(extract(empty), codes({}));
}

TEST_F(ExtractTest, NodesNeedRoot)
{
    run_ctx.real_uid = 65534;
    archived_entry fifo("fifo", S_IFIFO | 0600);
    std::vector<std::string> seen = extract(fifo);
    ASSERT_EQ(seen, codes({"W250"}));
    EXPECT_NE(err.find("unable to create node file \"fifo\" - permission denied."), std::string::npos);
    EXPECT_EQ(lstat_of("fifo").st_ino, 0u);
}

TEST_F(ExtractTest, SetIdBitsAndOwners)
{
    struct {
        uid_t real_uid; bool C; uid_t owner; gid_t group; mode_t mode;
        mode_t result; uid_t result_uid; std::vector<std::string> codes;
    } cases[] = {
        // Root keeps the bits of any owner.
        {0, false, 1234, 4321, 06755, 06755, 1234, {}},
        // -C: the restoring user's own ids, foreign set-id bits go.
        {0, true, 1234, 4321, 06755, 0755, 0, {"W021", "W022"}},
        {0, true, 0, 0, 06755, 06755, 0, {}},
        // Another user (faked: the process is root, so chown would work):
        // what he restores is his, as with -C.
        {4242, false, 1234, 4242, 04755, 0755, 4242, {"W021"}},
        {4242, false, 4242, 99, 02755, 0755, 4242, {"W022"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        run_ctx.real_uid = c.real_uid;
        run_ctx.real_gid = c.real_uid;
        run_opts.C = c.C;
        std::string name = "f" + std::to_string(n++);
        archived_entry e(name, S_IFREG | c.mode);
        e.file.stat.uid = c.owner;
        e.file.stat.gid = c.group;
        e.with_data("x");
        EXPECT_EQ(extract(e), c.codes) << name << err;
        struct stat st = lstat_of(name);
        EXPECT_EQ(st.st_mode & 07777, c.result) << name;
        EXPECT_EQ(st.st_uid, c.result_uid) << name;
    }
}

TEST_F(ExtractTest, ALinkAtTheNameIsReplacedNeverWrittenThrough)
{
    dir.write("target", "old");
    ASSERT_EQ(chmod("target", 0600), 0);
    ASSERT_EQ(symlink("target", "via"), 0);
    run_opts.u_given = run_opts.ur = true;
    archived_entry e("via", S_IFREG | 04777);
    e.file.stat.uid = 1234;
    e.with_data("new");
    EXPECT_EQ(extract(e), codes({}));
    EXPECT_EQ(contents("target"), "old");                  // the link's target keeps its data,
    EXPECT_EQ(lstat_of("target").st_mode & 07777, 0600u);  // its mode
    EXPECT_EQ(lstat_of("target").st_uid, 0u);              // and its owner
    struct stat via = lstat_of("via");
    EXPECT_TRUE(S_ISREG(via.st_mode));
    EXPECT_EQ(contents("via"), "new");
    EXPECT_EQ(via.st_mode & 07777, 04777u);
    EXPECT_EQ(via.st_uid, 1234u);
}

TEST_F(ExtractTest, ContiguousFilesRestoreAsRegularOnes)
{
    archived_entry e("contig", 0x9000 | 0644);
    e.with_data("abc", true);
    EXPECT_EQ(extract(e), codes({"W060"}));
    EXPECT_EQ(contents("contig"), "abc");
    EXPECT_TRUE(S_ISREG(lstat_of("contig").st_mode));
}

TEST_F(ExtractTest, CountdownForLargeFiles)
{
    run_opts.j = true;
    archived_entry small("small", S_IFREG | 0644);
    small.with_data(std::string(500000, 's'));
    extract(small);
    EXPECT_EQ(out, "");
    archived_entry large("large", S_IFREG | 0644);
    large.with_data(std::string(1792 * 280 + 10, 'l'));
    extract(large);
    std::string bs12(12, '\b'), bs34(34, '\b');
    ASSERT_EQ(out.substr(0, 34), "File Bytes Remaining:       501770");
    EXPECT_EQ(out.substr(34, 24), bs12 + "      501770");
    EXPECT_EQ(out.substr(out.size() - 102), bs34 + std::string(34, ' ') + bs34);
    EXPECT_EQ(contents("large").size(), 1792u * 280 + 10);
}

TEST_F(ExtractTest, InterruptEndsTheRunOnceTheEntryIsComplete)
{
    archived_entry e("whole", S_IFREG | 0644);
    e.with_data(std::string(5000, 'w'));
    archive_block* header = e.load();
    EXPECT_EXIT(
        {
            hold_interrupts();  // as if the signal came while the entry was held
            interrupted = 1;
            release_interrupts();
            restore_entry(header, &e.file);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(contents("whole"), std::string(5000, 'w'));
}
