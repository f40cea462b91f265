// Creating archives through the qeb binary: what lands in the archive for
// every kind of object, block by block, reproducible test-mode archives, the
// walk order as the archive shows it, and the options that change what is
// stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "create_fixture.h"

namespace {

// Paths of the file headers in archive order.
std::vector<std::string> paths_of(const archive_image& img)
{
    std::vector<std::string> out;
    for (const ar_block& b : img.files())
        out.push_back(b.path);
    return out;
}

bool below(const std::string& path, const std::string& dir)
{
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Each directory is followed directly by everything below it (depth first,
// the directory before its contents).
bool depth_first(const std::vector<std::string>& paths)
{
    for (size_t i = 0; i < paths.size(); ++i) {
        size_t last = i;
        for (size_t j = i + 1; j < paths.size(); ++j)
            if (below(paths[j], paths[i]))
                last = j;
        for (size_t k = i + 1; k <= last; ++k)
            if (!below(paths[k], paths[i]))
                return false;
    }
    return true;
}

bool has(const std::vector<std::string>& paths, const std::string& p)
{
    return std::find(paths.begin(), paths.end(), p) != paths.end();
}

}  // namespace

class CreateArchive : public CreateRun {};

TEST_F(CreateArchive, EveryKindOfObjectBlockByBlock)
{
    dir.mkdir("t/emptydir");
    std::string long_dir = "t/" + std::string(200, 'd');
    dir.mkdir(long_dir);
    std::map<std::string, std::string> data = {
        {"t/empty", ""},
        {"t/one", "x"},
        {"t/k1024", noise(1024, 2)},
        {"t/k1025", noise(1025, 3)},
        {"t/k1792", noise(1792, 4)},
        {"t/k3585", noise(3585, 5)},
        {long_dir + "/" + std::string(150, 'f'), noise(2000, 6)},
        {long_dir + "/small", noise(100, 7)},  // in its header behind the long name
        {"t/h1", noise(5000, 8)},
    };
    for (const auto& [name, bytes] : data)
        put(name, bytes);
    std::string long_target = "/" + std::string(299, 'l');
    ASSERT_TRUE(sh("ln -s k1024 t/sym && ln -s " + long_target + " t/longsym && ln t/h1 t/h2 && "
                   "mkfifo t/fifo && mknod t/null c 1 3 && truncate -s 1M t/sparse && "
                   "printf x >> t/sparse"));
    data["t/sparse"] = std::string(1 << 20, '\0') + "x";

    run_result r = qeb({"-c", "-f", "a.qeb", "t"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(message_codes(r.err).size(), 0u) << r.err;
    archive_image img = image("a.qeb");
    expect_well_formed(img);

    ar_block info = img.block(0);
    EXPECT_EQ(info.name, "a.qeb");
    EXPECT_EQ(info.device, "a.qeb");
    EXPECT_NE(info.artime, 0u);
    EXPECT_NE(info.banner.find("QEB BACKUP DATA"), std::string::npos);

    std::map<std::string, ar_block> h = headers_by_path(img);
    std::vector<std::string> order = paths_of(img);
    EXPECT_EQ(order.front(), "t");
    EXPECT_TRUE(depth_first(order));
    EXPECT_EQ(order.size(), 18u);

    // Status fields come from the objects themselves.
    for (const std::string& path : order) {
        SCOPED_TRACE(path);
        struct stat st;
        ASSERT_EQ(lstat(dir.file(path).c_str(), &st), 0);
        const ar_block& b = h[path];
        EXPECT_EQ(b.mode, st.st_mode & 0xffff);
        EXPECT_EQ(b.ino, static_cast<uint32_t>(st.st_ino));
        EXPECT_EQ(b.uid, st.st_uid);
        EXPECT_EQ(b.mtime, static_cast<uint32_t>(st.st_mtime));
        EXPECT_EQ(b.nlink, S_ISLNK(st.st_mode) ? 1u : static_cast<uint32_t>(st.st_nlink));
        if (!S_ISREG(st.st_mode)) {
            EXPECT_EQ(b.size, 0u);
        }
    }

    // Regular files: where the data went and that it is exact.
    struct {
        std::string path;
        bool in_header;
        uint64_t blocks;
    } files[] = {
        {"t/one", true, 0},
        {"t/k1024", true, 0},
        {"t/k1025", false, 1},
        {"t/k1792", false, 1},
        {"t/k3585", false, 3},
        {long_dir + "/" + std::string(150, 'f'), false, 2},
        {long_dir + "/small", true, 0},
        {"t/sparse", false, 586},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.path);
        const ar_block& b = h[f.path];
        EXPECT_EQ(b.size, data[f.path].size());
        EXPECT_EQ((b.flags & 0x200) != 0, f.in_header);
        EXPECT_EQ(expected_data_blocks(b), f.blocks);
        EXPECT_EQ(img.data_of(b.index), data[f.path]);
    }
    EXPECT_EQ(h["t/empty"].size, 0u);
    EXPECT_EQ(expected_data_blocks(h["t/empty"]), 0u);
    EXPECT_EQ(img.block(h["t/empty"].index + 1).kind, 0x2345u);

    // Long names: the full name in the long-name area, a short form in name.
    const ar_block& long_file = h[long_dir + "/" + std::string(150, 'f')];
    EXPECT_EQ(long_file.flags & 0x020, 0x020u);
    std::string long_path = long_dir + "/" + std::string(150, 'f');
    EXPECT_EQ(long_file.name, long_path.substr(long_path.size() - 127));  // no "/" near the end
    EXPECT_EQ(h[long_dir].flags & 0x020, 0x020u);
    EXPECT_EQ(h[long_dir + "/small"].name, "qebtmp/small");

    // Links, special files and the sparse mark.
    EXPECT_EQ(h["t/sym"].link, "k1024");
    EXPECT_EQ(h["t/sym"].mode & S_IFMT, unsigned(S_IFLNK));
    EXPECT_EQ(h["t/longsym"].flags & 0x040, 0x040u);
    EXPECT_EQ(h["t/longsym"].link, long_target);
    bool h1_first = h["t/h1"].index < h["t/h2"].index;
    const ar_block& first = h1_first ? h["t/h1"] : h["t/h2"];
    const ar_block& second = h1_first ? h["t/h2"] : h["t/h1"];
    EXPECT_EQ(img.data_of(first.index), data["t/h1"]);
    EXPECT_EQ(second.link, first.path);
    EXPECT_EQ(second.size, 5000u);
    EXPECT_EQ(img.block(second.index + 1).fblkno, 0u);  // no data behind a link record
    EXPECT_EQ(h["t/fifo"].mode & S_IFMT, unsigned(S_IFIFO));
    EXPECT_EQ(h["t/null"].rdev, static_cast<uint32_t>(makedev(1, 3)));
    EXPECT_EQ(h["t/sparse"].fsflags & 0x41, 0x41u);
    EXPECT_EQ(h["t/k1025"].fsflags & 0x40, 0u);

    // The program's own reader walks the same archive file by file.
    run_result t = qeb({"-t", "-f", "a.qeb"});
    EXPECT_EQ(t.status, 0) << t.err;
    std::string listed;
    for (const std::string& path : order)
        listed += path + "\n";
    EXPECT_EQ(t.out, listed);
}

TEST_F(CreateArchive, TestModeRunsAreByteIdentical)
{
    put("t/a", noise(5000));
    put("t/b", "small");
    ASSERT_TRUE(sh("ln -s a t/link && mkdir t/d"));
    ASSERT_EQ(qeb({"-c", "-QT", "-f", "a.qeb", "t"}).status, 0);
    ASSERT_EQ(rename(dir.file("a.qeb").c_str(), dir.file("one.qeb").c_str()), 0);
    sleep(1);  // another second, another process: nothing of the run may show
    ASSERT_EQ(qeb({"-c", "-QT", "-f", "a.qeb", "t"}).status, 0);
    ASSERT_EQ(rename(dir.file("a.qeb").c_str(), dir.file("two.qeb").c_str()), 0);
    archive_image one = image("one.qeb"), two = image("two.qeb");
    expect_well_formed(one);
    EXPECT_TRUE(one.bytes == two.bytes);
    ar_block info = one.block(0);
    EXPECT_EQ(info.artime, 0u);
    EXPECT_EQ(info.arpid, 0u);
    EXPECT_EQ(info.name, "Qeb Test FileName");
    EXPECT_EQ(info.device, "Qeb Test Device-Name");
    for (const ar_block& b : one.files())
        EXPECT_EQ(b.atime, b.mtime) << b.path;
}

// An ordinary user's run: the open of each regular file is its read check.
// A file he may not read gets W058 and is neither archived nor counted, and
// neither is any other name of it (no link record naming a file the archive
// does not hold); with -w the question comes first and the check before it,
// with the same outcome.
TEST_F(CreateArchive, FilesTheUserMayNotReadAreLeftOut)
{
    put("t/open", "anyone may read this");
    put("t/secret", "only root reads this");
    ASSERT_TRUE(sh("ln t/secret t/secret2 && chmod 0600 t/secret && chmod 0777 . && chmod 0755 t"));
    for (bool confirm : {false, true}) {
        SCOPED_TRACE(confirm ? "with -w" : "without -w");
        sh("rm -f a.qeb");
        std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups", qeb_binary(),
                                         "-c", "-V", "-f", "a.qeb", "t"};
        if (confirm) {
            put("answers", "g\n");
            args.insert(args.end() - 1, {"-w", "-I", "r," + dir.file("answers"), "-I",
                                         "q," + dir.file("questions")});
        }
        std::map<std::string, std::string> vars = env.vars;
        vars["QEBEXECLOG"] = "";
        run_result r = run_program("/usr/bin/setpriv", args, vars, dir.path);
        EXPECT_EQ(r.status, 1) << r.err;
        std::vector<std::string> codes = message_codes(r.err);
        codes.erase(std::remove(codes.begin(), codes.end(), "W171"), codes.end());
        EXPECT_EQ(codes, (std::vector<std::string>{"W058", "W058"})) << r.err;
        EXPECT_NE(r.out.find("Files written:\t\t2 files (1 regular, 1 other)"), std::string::npos) << r.out;
        std::vector<std::string> paths;
        for (const ar_block& b : image("a.qeb").files())
            paths.push_back(b.path);
        EXPECT_EQ(paths, (std::vector<std::string>{"t", "t/open"}));
    }
}

TEST_F(CreateArchive, ArchiveFileHoldsWhatStandardOutputIsGiven)
{
    // Many files, some with their data in the header, some spanning many
    // buffers: an archive file is written a few buffers at a time, standard
    // output one buffer at a time, and both hold the same blocks (but for
    // the archive's name in the end-of-archive block).
    for (int i = 0; i < 120; ++i)
        put("t/d" + std::to_string(i % 7) + "/f" + std::to_string(i), noise(static_cast<size_t>(i) * 977, i + 1));
    put("t/big", noise(3 << 20, 99));
    put("t/text", text(600000));
    struct {
        const char* what;
        std::vector<std::string> options;
        uint32_t buffer_size;
    } cases[] = {
        {"plain", {"-c", "-QT"}, 20480},
        {"compressed", {"-cZ", "-QT"}, 20480},
        {"a buffer of three blocks", {"-c", "-QT", "-b", "6144"}, 6144},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> to_file = c.options, to_stdout = c.options;
        for (const char* arg : {"-f", "a.qeb", "t"})
            to_file.push_back(arg);
        for (const char* arg : {"-f", "-", "t"})
            to_stdout.push_back(arg);
        unlink(dir.file("a.qeb").c_str());
        run_result f = qeb(to_file);
        ASSERT_EQ(f.status, 0) << f.err;
        run_result s = qeb(to_stdout);
        ASSERT_EQ(s.status, 0) << s.err;
        archive_image one = image("a.qeb"), two;
        two.bytes.assign(s.out.begin(), s.out.end());
        expect_well_formed(one, c.buffer_size);
        EXPECT_EQ(one.files().size(), 130u);  // the directories and files
        ASSERT_EQ(one.bytes.size(), two.bytes.size());
        size_t end = one.blocks().size() - 1;
        EXPECT_EQ(one.block(end).kind, 0x7890u);
        for (size_t n = 0; n < one.count(); ++n) {
            if (n != end) {
                ASSERT_EQ(memcmp(&one.bytes[n * 2048], &two.bytes[n * 2048], 2048), 0) << "block " << n;
            }
        }
    }
}

TEST_F(CreateArchive, WalkOrderSeenThroughTheArchive)
{
    // A named path three levels down: its ancestors first, then its tree.
    put("u/usr/bin/a", "1");
    put("u/usr/bin/sub/x", "2");
    put("u/usr/bin/sub/y", "3");
    put("u/usr/bin/z", "4");
    put("u/usr/lib/notnamed", "5");
    ASSERT_EQ(qeb({"-c", "-f", "a.qeb", "u/usr/bin"}).status, 0);
    std::vector<std::string> order = paths_of(image("a.qeb"));
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
              (std::vector<std::string>{"u", "u/usr", "u/usr/bin"}));
    EXPECT_EQ(order.size(), 8u);
    EXPECT_TRUE(depth_first(order));
    EXPECT_FALSE(has(order, "u/usr/lib"));

    // "." itself is not archived; everything below it is, as "./...".
    env.cwd = dir.file("u");
    ASSERT_EQ(qeb({"-c", "-f", "../dot.qeb", "."}).status, 0);
    order = paths_of(image("dot.qeb"));
    EXPECT_EQ(order.size(), 9u);
    for (const std::string& p : order)
        EXPECT_EQ(p.compare(0, 2, "./"), 0) << p;
    EXPECT_TRUE(depth_first(order));
    env.cwd = dir.path;

    // Directories whose names begin with "proc" are archived, not walked.
    put("proc/inside", "p");
    put("procedures/inside", "p");
    ASSERT_EQ(qeb({"-c", "-f", "proc.qeb", "proc", "procedures"}).status, 0);
    EXPECT_EQ(paths_of(image("proc.qeb")), (std::vector<std::string>{"proc", "procedures"}));

    // -U 1: a/b (depth 1) is walked, a/b/c (depth 2) is too deep, and
    // nothing below it is seen.
    put("a/f", "f");
    put("a/b/c/d/e", "e");
    ASSERT_EQ(qeb({"-c", "-U", "1", "-f", "deep.qeb", "a"}).status, 0);
    order = paths_of(image("deep.qeb"));
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<std::string>{"a", "a/b", "a/f"}));
}

TEST_F(CreateArchive, MountPointIsArchivedButNotCrossedWithM)
{
    put("m/outside", "o");
    dir.mkdir("m/mnt");
    ASSERT_EQ(mount("tmpfs", dir.file("m/mnt").c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    struct unmount_at_end {
        std::string path;
        ~unmount_at_end() { umount2(path.c_str(), MNT_DETACH); }
    } guard{dir.file("m/mnt")};
    put("m/mnt/inner", "i");

    ASSERT_EQ(qeb({"-c", "-m", "-f", "m.qeb", "m"}).status, 0);
    std::vector<std::string> order = paths_of(image("m.qeb"));
    EXPECT_TRUE(has(order, "m/mnt"));
    EXPECT_TRUE(has(order, "m/outside"));
    EXPECT_FALSE(has(order, "m/mnt/inner"));

    ASSERT_EQ(qeb({"-c", "-f", "all.qeb", "m"}).status, 0);
    EXPECT_TRUE(has(paths_of(image("all.qeb")), "m/mnt/inner"));
}

TEST_F(CreateArchive, OptionsThatChangeWhatIsStored)
{
    put("t/k1024", noise(1024));
    put("t/sub/f", noise(10));
    // -QH: no data inside headers; a 1024-byte file gets one data block.
    ASSERT_EQ(qeb({"-c", "-QH", "-f", "h.qeb", "t"}).status, 0);
    archive_image qh = image("h.qeb");
    expect_well_formed(qh);
    ar_block k = headers_by_path(qh)["t/k1024"];
    EXPECT_EQ(k.flags & 0x200, 0u);
    EXPECT_EQ(expected_data_blocks(k), 1u);
    EXPECT_EQ(qh.data_of(k.index), noise(1024));

    // -n (a date long past): directories are not archived, their files are.
    ASSERT_EQ(qeb({"-c", "-n", "1-Jan-1990", "-f", "n.qeb", "t"}).status, 0);
    EXPECT_EQ(paths_of(image("n.qeb")).size(), 2u);
    for (const ar_block& b : image("n.qeb").files())
        EXPECT_EQ(b.mode & S_IFMT, unsigned(S_IFREG)) << b.path;
    // A name of several components still leads the walk down to it.
    ASSERT_EQ(qeb({"-c", "-n", "1-Jan-1990", "-f", "n2.qeb", dir.file("t/sub")}).status, 0);
    EXPECT_EQ(paths_of(image("n2.qeb")), std::vector<std::string>{dir.file("t/sub/f")});

    // A symbolic link whose target does not fit beside its long name: W136
    // and no header at all.
    std::string name = "t/" + std::string(200, 's');
    ASSERT_EQ(symlink(("/" + std::string(899, 't')).c_str(), dir.file(name).c_str()), 0);
    run_result r = qeb({"-c", "-f", "link.qeb", "t"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(message_codes(r.err), std::vector<std::string>{"W136"});
    EXPECT_EQ(headers_by_path(image("link.qeb")).count(name), 0u);
    expect_well_formed(image("link.qeb"));
}

TEST_F(CreateArchive, CatalogComesFirstAndTheArchiveIsNotInItself)
{
    put("one", "1");
    put("two", noise(3000));
    // The execution log would be in "." too, growing (W209 is logged)
    // while it may be read: W020 then, depending on the timing.
    env.vars["QEBEXECLOG"] = "";
    // "." covers the temporary directory holding the catalog and the
    // archive file itself: neither is archived as a plain file.
    run_result r = qeb({"-c", "-G", "-f", "a.qeb", "."});
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(message_codes(r.err), std::vector<std::string>{"W209"});  // the archive file
    archive_image img = image("a.qeb");
    expect_well_formed(img);
    std::vector<ar_block> files = img.files();
    ASSERT_FALSE(files.empty());
    const ar_block& catalog = files.front();
    EXPECT_EQ(catalog.flags & 0x400, 0x400u);
    EXPECT_EQ(catalog.filenum, 1u);
    std::string listing = img.data_of(catalog.index);
    EXPECT_NE(listing.find("./one\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("./two\n"), std::string::npos) << listing;
    for (size_t i = 1; i < files.size(); ++i) {
        EXPECT_EQ(files[i].path.find("tmp.b"), std::string::npos) << files[i].path;
        EXPECT_NE(files[i].path, "./a.qeb");
    }
    EXPECT_FALSE(sh("ls tmp.b* >/dev/null 2>&1"));  // removed at the end of the run
}

TEST_F(CreateArchive, ProgressCountdownForLargeFiles)
{
    put("large", noise(600000));
    put("smaller", noise(500000));
    run_result r = qeb({"-c", "-j", "-f", "a.qeb", "large", "smaller"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string back12(12, '\b'), back34(34, '\b');
    // Only the file above 500000 bytes counts down, to 0, and the display
    // (label and figure, 34 characters) is wiped at the end.
    EXPECT_EQ(r.out.find("File Bytes Remaining: "), 0u) << r.out;
    EXPECT_EQ(r.out.rfind("File Bytes Remaining: "), 0u);
    EXPECT_EQ(r.out.find("      600000" + back12), 22u);
    EXPECT_NE(r.out.find(back12 + "           0" + back34 + std::string(34, ' ') + back34),
              std::string::npos);
    expect_well_formed(image("a.qeb"));
}
