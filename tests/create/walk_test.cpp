// The tree walk as creation meets it: the order in which objects reach the
// handler, what the exclusions keep off, the in-order walk of -PF, and the
// status and access wrappers on real files, directories and mounts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "walk_fixture.h"

namespace {

// What the handler was given, in order.
std::vector<std::string> seen;
// "path: reason" for each object handed over with a skip reason (its contents
// are not walked).
std::vector<std::string> handed_with_reason;
// Open descriptors counted at each handler call.
std::vector<int> fds_at_handler;

// Directories the walk is reading when it hands over path, below the named
// directory top: the walk holds one open per level.
int levels_below(const std::string& path, const std::string& top)
{
    long depth = std::count(path.begin(), path.end(), '/') - std::count(top.begin(), top.end(), '/');
    return depth > 0 ? static_cast<int>(depth) : 0;
}

// The count includes ".", ".." and the descriptor opened for the counting itself. That surplus is
// the same at each call, so only the difference between two counts means anything.
int open_fd_count()
{
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d))
        ++count;
    if (d)
        closedir(d);
    return count;
}

// An object with a skip reason lands in both lists, so a test can tell one handed over but not
// entered from one that was never handed over.
void record(file_info* file)
{
    seen.push_back(file->path);
    if (file->skip_reason)
        handed_with_reason.push_back(std::string(file->path) + ": " + file->skip_reason);
}

void record_with_fds(file_info* file)
{
    seen.push_back(file->path);
    fds_at_handler.push_back(open_fd_count());
}

// The contents of a directory as a plain depth-first listing in the order
// the file system returns entries, each directory directly followed by its
// own contents.
void reference_walk(const std::string& path, std::vector<std::string>& into)
{
    // The names are read completely and the stream closed before the recursion starts, so the
    // depth of the tree costs no descriptors here. The resulting order is the one readdir gives,
    // which tests compare directly with the walk's.
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    ASSERT_NE(d, nullptr) << path;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    for (const std::string& name : names) {
        std::string child = path + "/" + name;
        into.push_back(child);
        struct stat st;
        // lstat keeps a symbolic link to a directory from being followed; it is listed as a plain
        // entry.
        ASSERT_EQ(lstat(child.c_str(), &st), 0);
        if (S_ISDIR(st.st_mode))
            reference_walk(child, into);
    }
}

void make_file(const std::string& path, const std::string& data = "x")
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
}

// Missing parents are created along the way, and a directory that already exists is no error, so
// tests may call this repeatedly for overlapping paths.
void make_dirs(const std::string& path)
{
    std::string cmd = "mkdir -p '" + path + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

// A small tmpfs mounted for the test's lifetime (tests run as root).
struct tmpfs_mount {
    std::string at;
    bool mounted = false;
    // A failed mount is not an error here: mounted stays false, and the test either skips or does
    // without the tmpfs.
    explicit tmpfs_mount(const std::string& where) : at(where)
    {
        mounted = mount("tmpfs", at.c_str(), "tmpfs", 0, "size=8m") == 0;
    }
    // As a local of the test body this runs before TearDown, so the mount is gone before the
    // fixture's directory is destroyed. MNT_DETACH lets the unmount succeed even while something
    // below is still in use.
    ~tmpfs_mount()
    {
        if (mounted)
            umount2(at.c_str(), MNT_DETACH);
    }
};

}  // namespace

// Builds real trees in the temporary directory, walks them with one of the recording handlers and
// compares what arrived with an expected list. The lists live at file level because the handler is
// a plain function with no place for a context, so SetUp has to empty them for each test.
class WalkTest : public WalkFixture {
protected:
    void SetUp() override
    {
        WalkFixture::SetUp();
        seen.clear();
        handed_with_reason.clear();
        fds_at_handler.clear();
    }

    // A member, because it needs the captured messages of the fixture; it ends the process and so
    // must run only inside EXPECT_EXIT.
    void walk_as_nobody();

    static bool handed_over_with(const std::string& entry)
    {
        return std::find(handed_with_reason.begin(), handed_with_reason.end(), entry) !=
               handed_with_reason.end();
    }
};

// ---------------------------------------------------------------------------
// Walk order

TEST_F(WalkTest, NamedPathAncestorsFirstThenContentsDepthFirst)
{
    std::string bin = dir.path + "/usr/bin";
    make_dirs(bin + "/sub/deeper");
    make_dirs(bin + "/empty");
    for (const char* f : {"ls", "cat", "sub/one", "sub/deeper/two", "zz"})
        make_file(bin + "/" + f);
    ASSERT_EQ(add_name(bin.c_str()), 0);

    walk_tree(record);

    std::vector<std::string> expected = {"/"};
    // Each slash after the first ends one ancestor: for a directory /t/w the loop adds "/t", and
    // "/t/w" itself follows after the loop. The search starts at 1 because "/" is already in the
    // list.
    for (size_t at = dir.path.find('/', 1); at != std::string::npos; at = dir.path.find('/', at + 1))
        expected.push_back(dir.path.substr(0, at));
    expected.push_back(dir.path);
    expected.push_back(dir.path + "/usr");
    expected.push_back(bin);
    reference_walk(bin, expected);
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(errors().empty()) << errors();
}

TEST_F(WalkTest, DotIsVisitedThenEverythingBelowWithDotSlashPaths)
{
    make_dirs("a/b");
    make_file("a/b/f");
    make_file("top");
    ASSERT_EQ(add_name("."), 0);

    walk_tree(record);

    std::vector<std::string> expected = {"."};
    // reference_walk builds its paths from the one it is given, so starting at "." yields the same
    // "./" prefix that the walk must show.
    reference_walk(".", expected);
    EXPECT_EQ(seen, expected);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "./a/b/f"), seen.end());
}

TEST_F(WalkTest, NamedDirectoryWithNamedChildIsWalkedTwice)
{
    make_dirs("a/b");
    make_file("a/b/f");
    add_name("a");
    add_name("a/b");

    walk_tree(record);

    // The first a/b and its file come from the descent into "a", the second pair from a/b as a
    // name of its own. The walk does not merge the two.
    std::vector<std::string> expected = {"a", "a/b", "a/b/f", "a/b", "a/b/f"};
    EXPECT_EQ(seen, expected);
}

TEST_F(WalkTest, WithoutPLetterAncestorsStillLeadToNamedPaths)
{
    // An incremental backup of a multi-component name (-n turns P off)
    // must still reach the named directory and everything below it.
    std::string target = dir.path + "/home/user";
    make_dirs(target + "/docs");
    make_file(target + "/docs/letter");
    session.archive_directories = false;
    add_name(target.c_str());

    walk_tree(record);

    std::vector<std::string> expected = {target};
    reference_walk(target, expected);
    EXPECT_EQ(seen, expected);
}

TEST_F(WalkTest, LargeDirectoryVisitsEveryEntryOnceHoldingOneStreamPerLevel)
{
    // A directory of more entries than one read returns, with a
    // subdirectory among them: on each kind of file system the walk must
    // neither lose nor repeat an entry, and holds one directory open per
    // level of the descent, no more.
    make_dirs("ext");
    make_dirs("tmpfs");
    tmpfs_mount mnt(dir.file("tmpfs"));
    std::vector<std::string> roots = {"ext"};
    if (mnt.mounted)
        roots.push_back("tmpfs");

    for (const std::string& root : roots) {
        SCOPED_TRACE(root);
        seen.clear();
        fds_at_handler.clear();
        free_name_tree();
        make_dirs(root + "/big/sub");
        for (int i = 0; i < 3000; ++i)
            make_file(root + "/big/f" + std::to_string(i), "");
        for (int i = 0; i < 40; ++i)
            make_file(root + "/big/sub/g" + std::to_string(i), "");
        add_name((root + "/big").c_str());

        int baseline = open_fd_count();
        walk_tree(record_with_fds);

        ASSERT_EQ(seen.size(), 1 + 3000u + 1 + 1 + 40);  // root, big, its files, sub, its files
        std::set<std::string> unique(seen.begin(), seen.end());
        EXPECT_EQ(unique.size(), seen.size());
        auto sub = std::find(seen.begin(), seen.end(), root + "/big/sub");
        ASSERT_NE(sub, seen.end());
        for (int i = 1; i <= 40; ++i)
            EXPECT_EQ((sub + i)->rfind(root + "/big/sub/g", 0), 0u) << *(sub + i);
        for (size_t i = 0; i < seen.size(); ++i)
            ASSERT_LE(fds_at_handler[i], baseline + levels_below(seen[i], root + "/big")) << seen[i];
    }
}

TEST_F(WalkTest, DirectoryOfManySubdirectoriesIsWalkedInListingOrder)
{
    // Subdirectories among files, more entries than one read of the
    // directory returns: the walk goes down into each subdirectory in the
    // middle of what it has read, and must go on afterwards exactly where it
    // was, in the listing order, on each kind of file system, with one
    // directory open per level.
    make_dirs("ext");
    make_dirs("tmpfs");
    tmpfs_mount mnt(dir.file("tmpfs"));
    std::vector<std::string> roots = {"ext"};
    if (mnt.mounted)
        roots.push_back("tmpfs");

    for (const std::string& root : roots) {
        SCOPED_TRACE(root);
        seen.clear();
        fds_at_handler.clear();
        free_name_tree();
        std::string top = root + "/mixed";
        make_dirs(top);
        for (int i = 0; i < 1500; ++i) {
            std::string name = top + "/entry_with_a_longish_name_" + std::to_string(i);
            if (i % 7 == 0) {
                make_dirs(name + "/inner");
                make_file(name + "/inner/leaf");
                make_file(name + "/file");
            } else {
                make_file(name, "");
            }
        }
        add_name(top.c_str());

        int baseline = open_fd_count();
        walk_tree(record_with_fds);

        std::vector<std::string> want = {root, top};
        reference_walk(top, want);
        EXPECT_EQ(seen, want);
        for (size_t i = 0; i < seen.size(); ++i)
            ASSERT_LE(fds_at_handler[i], baseline + levels_below(seen[i], top)) << seen[i];
    }
}

TEST_F(WalkTest, DeepTreeIsWalkedInOrderWithBoundedDescriptors)
{
    // Deeper than the walk holds directories open: below that, a directory
    // is closed while the walk is further down and opened again afterwards,
    // and its listing must go on where it stopped. No descriptor of the walk
    // may reach the range of remote connections (128).
    std::string top = "deep";
    std::string path = top;
    make_dirs(path);
    for (int level = 0; level < 90; ++level) {
        for (int i = 0; i < 3; ++i)
            make_file(path + "/a" + std::to_string(i));
        path += "/d";
        make_dirs(path);
        for (int i = 0; i < 3; ++i)
            make_file(path + "/z" + std::to_string(i));
    }
    seen.clear();
    fds_at_handler.clear();
    add_name(top.c_str());
    walk_tree(record_with_fds);
    std::vector<std::string> want = {top};
    reference_walk(top, want);
    EXPECT_EQ(seen, want);
    for (int count : fds_at_handler)
        ASSERT_LT(count, 100);
    EXPECT_TRUE(codes().empty()) << errors();
}

// Walk as an unprivileged user and exit 0 when only the readable objects
// were handed over and each unreadable one got W058.
void WalkTest::walk_as_nobody()
{
    // The groups must change first: once setuid has given up root, the process may no longer
    // change them. Exit code 3 tells a failed switch from a failed comparison, which gives 1.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
        _exit(3);
    // SetUp recorded root's ids, so they are brought into line with the new user before the walk.
    run_ctx.real_uid = 65534;
    run_ctx.real_gid = 65534;
    walk_tree(record);
    std::sort(seen.begin(), seen.end());
    // Neither tree/closed nor tree/secret may reach the handler, and tree/closed/inside must not
    // appear at all. The paths are sorted because the listing order is up to the file system.
    std::vector<std::string> want = {"tree", "tree/open"};
    std::string text = errors();
    // The two warnings may come in either order, so the codes are compared as a pair and each path
    // is looked for separately.
    bool ok = seen == want && codes() == std::vector<std::string>{"W058", "W058"} &&
              text.find("\"tree/closed\"") != std::string::npos &&
              text.find("\"tree/secret\"") != std::string::npos;
    if (!ok)
        fprintf(stderr, "%zu handed over; messages:\n%s", seen.size(), text.c_str());
    // _exit skips destructors and exit handlers, so the child leaves the clean-up of the shared
    // directory to the parent.
    _exit(ok ? 0 : 1);
}

TEST_F(WalkTest, UnreadableObjectsAreReportedAndPassedOver)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to switch to an unprivileged user";
    make_dirs("tree/closed/inside");
    make_file("tree/secret");
    make_file("tree/open");
    // Root owns both objects, so these modes leave other users no access at all.
    ASSERT_EQ(chmod("tree/closed", 0700), 0);
    ASSERT_EQ(chmod("tree/secret", 0600), 0);
    add_name("tree");
    // The unprivileged walk runs in a child process; it checks its own result.
    EXPECT_EXIT(walk_as_nobody(), testing::ExitedWithCode(0), "");
}

TEST_F(WalkTest, OverlongPathIsReportedAndTheRestOfTheWalkGoesOn)
{
    // From "." the deep directory is 2 + 4 * 250 + 3 = 1005 characters long. "/ok" brings it to
    // 1008, which fits, while the name of 100 characters makes 1106, over the limit of 1023.
    std::string deep = std::string(250, 'a') + "/" + std::string(250, 'b') + "/" +
                       std::string(250, 'c') + "/" + std::string(250, 'd');
    make_dirs(deep);
    make_file(deep + "/" + std::string(100, 'e'));
    make_file(deep + "/ok");
    add_name(".");

    walk_tree(record);

    // A single E037 shows that only the one long file was refused; the directories on the way and
    // the neighbour "ok" caused no message.
    EXPECT_EQ(codes(), std::vector<std::string>{"E037"});
    EXPECT_NE(errors().find(std::string(100, 'e')), std::string::npos);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "./" + deep + "/ok"), seen.end());
    for (const std::string& path : seen)
        EXPECT_LE(path.size(), 1023u);
}

// ---------------------------------------------------------------------------
// Exclusions

struct exclusion_case {
    const char* what;
    std::vector<const char*> dirs;
    std::vector<const char*> names;
    // Called after run_opts has been reset and before the names are added, so a case states only
    // what differs from the defaults.
    void (*options)();
    std::vector<std::string> handed_over;
    const char* reason;  // "path: reason" handed over, or the I245 text of a refusal
    bool handed;
};

TEST_F(WalkTest, ExclusionsHandOverOrRefuseAndStopTheDescent)
{
    const exclusion_case cases[] = {
        {"a directory named like /proc is handed over, not entered",
         {"procedures/inner", "keep"}, {"."}, [] {},
         {".", "./keep", "./procedures"}, "./procedures: /proc filesystem", true},
        {"a named proc-like directory", {"procfs/x"}, {"procfs"}, [] {},
         {"procfs"}, "procfs: /proc filesystem", true},
        {"-U 1: depth 1 is walked, depth 2 refused", {"a/b/c/d"}, {"a"},
         [] { run_opts.depth_limit_given = true; run_opts.depth_limit = 1; },
         {"a", "a/b"}, "\"a/b/c\": skipped file, too deep", false},
        {"-X: an excluded directory and everything below it", {"src/tmp/deep", "src/keep"}, {"src"},
         [] {
             run_opts.apply_pattern_file = true;
             ASSERT_EQ(xpat_parse_line("xs tmp"), nullptr);
         },
         {"src", "src/keep"}, "\"src/tmp\": skipped file, excluded by -X option", false},
    };
    int number = 0;
    for (const exclusion_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case in a directory of its own, with the options afresh.
        std::string case_dir = dir.file("case" + std::to_string(number++));
        make_dirs(case_dir);
        ASSERT_EQ(chdir(case_dir.c_str()), 0);
        run_opts = run_options{};
        session = run_session();
        xpat_clear();
        free_name_tree();
        seen.clear();
        handed_with_reason.clear();
        std::string before = output();
        for (const char* d : c.dirs)
            make_dirs(d);
        run_opts.verbosity = 5;
        c.options();
        for (const char* n : c.names)
            add_name(n);

        walk_tree(record);

        std::vector<std::string> got = seen;
        std::vector<std::string> want = c.handed_over;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        if (c.handed)
            EXPECT_TRUE(handed_over_with(c.reason));
        else
            EXPECT_NE(output().find(c.reason, before.size()), std::string::npos) << output();
    }
}

TEST_F(WalkTest, MountPointIsHandedOverButNotEnteredWithDashM)
{
    make_dirs("top/mnt");
    make_file("top/plain");
    tmpfs_mount mnt(dir.file("top/mnt"));
    if (!mnt.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    make_file("top/mnt/inner");

    add_name("top");
    walk_tree(record);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "top/mnt/inner"), seen.end());

    seen.clear();
    run_opts.one_file_system = true;
    walk_tree(record);
    std::vector<std::string> got = seen;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"top", "top/mnt", "top/plain"}));
    EXPECT_EQ(handed_with_reason, std::vector<std::string>{"top/mnt: mounted filesystem"});
}

TEST_F(WalkTest, FileSystemWithoutBlocksIsHandedOverButNotEntered)
{
    add_name("/proc");
    walk_tree(record);
    // "/" arrives only as the ancestor of the named path. /proc reports no blocks and gets the
    // reason that goes with that, not the one for names beginning with "proc".
    EXPECT_EQ(seen, (std::vector<std::string>{"/", "/proc"}));
    EXPECT_EQ(handed_with_reason, std::vector<std::string>{"/proc: not a filesystem"});
}

// ---------------------------------------------------------------------------
// In-order walk

TEST_F(WalkTest, InOrderWalkTakesListedNamesWithoutDescent)
{
    make_dirs("d/inner");
    make_file("f1");
    session.flat_list = true;
    run_opts.file_list = {"f1", "missing", "d"};
    run_opts.verbosity = 5;

    walk_in_order(record);

    EXPECT_EQ(seen, (std::vector<std::string>{"f1", "d"}));
    EXPECT_EQ(codes(), std::vector<std::string>{"W058"});
    EXPECT_NE(output().find("\"missing\": skipped file, no read permission"), std::string::npos);

    // A comparison pass in the same run meets the names from the first again.
    session.pass_letter = 'd';
    session.descend_named_directories = false;
    file_info f;
    f.path = const_cast<char*>("f1");
    EXPECT_EQ(name_match(&f), 3);
}

TEST_F(WalkTest, InOrderWalkReadsNamesFromStandardInput)
{
    make_file("f1");
    make_file("f2");
    std::string too_long(1100, 'z');
    dir.write("list", "f1\n\n" + too_long + "\nf2");
    int saved = dup(0);
    int fd = open(dir.file("list").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    dup2(fd, 0);
    close(fd);
    clearerr(stdin);
    run_ctx.files_from_stdin = true;
    session.flat_list = true;

    walk_in_order(record);

    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
    EXPECT_EQ(seen, (std::vector<std::string>{"f1", "f2"}));
    EXPECT_EQ(codes(), std::vector<std::string>{"E135"});
    EXPECT_NE(errors().find("\"" + std::string(1023, 'z') + "\" too large (1023"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Status and access

TEST(FileSystemFlags, TypeAndBlockCount)
{
    // No blocks means 0x11 for an ordinary type, but the NFS and SMB types give 0x03 whatever the
    // count. The automounter type gives 0x01 only while it has no blocks; with 1000 it is treated
    // like a disk and gives 0.
    struct { long type; uint64_t blocks; uint32_t flags; } cases[] = {
        {0xEF53, 1000, 0},            // ordinary disk file system
        {0x9fa0, 0, 0x11},            // no blocks (proc)
        {0x6969, 1000, 0x03},         // NFS
        {0x6969, 0, 0x03},            // NFS reporting no blocks is still a file system
        {0x517B, 0, 0x03},            // SMB
        {0x0187, 0, 0x01},            // automounter
        {0x0187, 1000, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(filesystem_flags(c.type, c.blocks), c.flags) << std::hex << c.type << " " << c.blocks;
}

TEST_F(WalkTest, StatFileFillsStatusAndFlags)
{
    make_file("dense", std::string(100000, 'd'));
    // truncate sets the size without writing data, so the file has far fewer blocks than its 10M
    // would need. That makes 0x40 expected here and not for "dense", whose bytes were all written.
    ASSERT_EQ(system("truncate -s 10M sparse"), 0);
    ASSERT_EQ(symlink("dense", "link"), 0);

    struct { const char* path; bool sparse; } cases[] = {{"dense", false}, {"sparse", true}};
    for (auto& c : cases) {
        file_info f;
        f.path = const_cast<char*>(c.path);
        ASSERT_TRUE(stat_file(&f, true)) << c.path;
        struct stat st;
        ASSERT_EQ(lstat(c.path, &st), 0);
        EXPECT_EQ(f.stat.full_dev, st.st_dev);
        EXPECT_EQ(f.stat.full_ino, st.st_ino);
        EXPECT_EQ(f.stat.size, st.st_size);
        // The status keeps the time in 32 bits, so the system's wider value is narrowed before
        // comparing.
        EXPECT_EQ(f.stat.mtime, static_cast<uint32_t>(st.st_mtime));
        // The temporary directory lies on the file system of "/".
        EXPECT_EQ(f.stat.fsflags & 0x21, 0x21u) << c.path;
        EXPECT_EQ((f.stat.fsflags & 0x40) != 0, c.sparse) << c.path;
    }

    file_info l;
    l.path = const_cast<char*>("link");
    // The link itself is described, not its target: the mode says link, and linkname holds the
    // target's text as it was written.
    ASSERT_TRUE(stat_file(&l, true));
    EXPECT_TRUE(S_ISLNK(l.stat.mode));
    ASSERT_NE(l.linkname, nullptr);
    EXPECT_STREQ(l.linkname, "dense");
    EXPECT_TRUE(errors().empty()) << errors();
}

TEST_F(WalkTest, StatFileOnOtherFileSystemHasNoRootFlag)
{
    make_dirs("mnt");
    tmpfs_mount mnt(dir.file("mnt"));
    if (!mnt.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    make_file("mnt/f");
    make_file("here");
    // Going back to "here" after the tmpfs checks that the answer for one file system does not
    // stick to the next file.
    for (const char* path : {"here", "mnt/f", "here"}) {
        file_info f;
        f.path = const_cast<char*>(path);
        ASSERT_TRUE(stat_file(&f, true));
        EXPECT_EQ((f.stat.fsflags & 0x20) != 0, strcmp(path, "here") == 0) << path;
    }
}

TEST_F(WalkTest, LongSymbolicLinkKeepsWhatFitsInItsBuffer)
{
    std::string target(1500, 't');
    ASSERT_EQ(symlink(target.c_str(), "long"), 0);
    file_info f;
    f.path = const_cast<char*>("long");
    ASSERT_TRUE(stat_file(&f, true));
    ASSERT_NE(f.linkname, nullptr);
    // The target has 1500 characters and the first 1023 are kept. The call still succeeds, so a
    // caller cannot tell from the result that the target was cut.
    EXPECT_EQ(std::string(f.linkname), target.substr(0, 1023));
}

TEST_F(WalkTest, StatFileRefusals)
{
    struct { const char* path; const char* code; } cases[] = {
        {"missing", "W013"},
        {"host:/dev/rmt0", "W013"},
    };
    for (auto& c : cases) {
        reset_reporting_for_tests();
        file_info f;
        f.path = const_cast<char*>(c.path);
        // Each path is tried twice, but only the call with true writes a message, so two cases
        // give two W013 and not four.
        EXPECT_FALSE(stat_file(&f, true)) << c.path;
        EXPECT_FALSE(stat_file(&f, false)) << c.path;
    }
    EXPECT_EQ(codes(), (std::vector<std::string>{"W013", "W013"}));

    file_stat st;
    // Failure gives a null pointer, success the address of the caller's own file_stat.
    EXPECT_EQ(stat_any("missing", &st, true), nullptr);
    make_file("real", "12345");
    ASSERT_EQ(symlink("real", "via"), 0);
    ASSERT_EQ(stat_any("via", &st, true), &st);
    // 5 is the length of "12345" in the target; the link's own size would be 4, the length of
    // "real".
    EXPECT_EQ(st.size, 5);  // the link is followed
    EXPECT_TRUE(S_ISREG(st.mode));
}

TEST_F(WalkTest, AccessChecks)
{
    ASSERT_EQ(symlink("nowhere", "dangling"), 0);
    make_file("plain");
    // A null code means that the call must add no message. For the same missing file the mode
    // decides the code: F_OK gives W012, R_OK gives W058.
    struct { const char* path; int mode; int result; const char* code; } cases[] = {
        {"dangling", R_OK, 0, nullptr},   // a link passes without its target
        {"dangling", W_OK, -1, "W057"},   // except for writing
        {"missing", R_OK, -1, "W058"},
        {"missing", F_OK, -1, "W012"},
        {"plain", R_OK | W_OK, 0, nullptr},
    };
    for (auto& c : cases) {
        // The captured text is cumulative, so cutting off its earlier length leaves just what this
        // call wrote.
        std::string before = errors();
        EXPECT_EQ(file_access(c.path, c.mode, true), c.result) << c.path << " " << c.mode;
        std::vector<std::string> added = message_codes(errors().substr(before.size()));
        EXPECT_EQ(added, c.code ? std::vector<std::string>{c.code} : std::vector<std::string>{})
            << c.path;
    }
    // Unlike file_access, this fails on the dangling link, because the target is what gets
    // checked.
    EXPECT_EQ(plain_access("dangling", R_OK, false), -1);

    // The check is made on the directory that holds the path, named at the end of each line.
    // "/anything" therefore passes although it need not exist, while "nodir/x" fails because its
    // directory is missing.
    EXPECT_EQ(dir_access("plain", W_OK, true), 0);       // "."
    EXPECT_EQ(dir_access("/anything", R_OK, true), 0);   // "/"
    EXPECT_EQ(dir_access("nodir/x", R_OK, false), -1);   // "nodir"
    EXPECT_EQ(dir_access(nullptr, R_OK, true), -1);
    // A null path is refused with -1 and a message that names the function.
    EXPECT_NE(errors().find("\"dir_access\""), std::string::npos);
}

TEST_F(WalkTest, ResetTimesPutsRecordedTimesBackOnlyWithDashA)
{
    make_file("f");
    struct timespec old_times[2] = {{1000000, 0}, {2000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "f", old_times, 0), 0);
    file_info f;
    f.path = const_cast<char*>("f");
    ASSERT_TRUE(stat_file(&f, true));

    for (int a : {0, 1}) {
        run_opts.time_reset_level = a;
        ASSERT_EQ(utimensat(AT_FDCWD, "f", nullptr, 0), 0);  // now
        reset_times(&f);
        struct stat st;
        ASSERT_EQ(stat("f", &st), 0);
        EXPECT_EQ(st.st_atime == 1000000 && st.st_mtime == 2000000, a == 1) << a;
    }
    file_info empty;
    reset_times(&empty);
    EXPECT_EQ(codes(), std::vector<std::string>{"E034"});
}
