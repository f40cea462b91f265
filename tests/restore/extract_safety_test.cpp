// Hostile names: "..", symbolic links restored by the same run, special
// files where a regular file is restored.
#include <algorithm>
#include <dirent.h>
#include <sys/sysmacros.h>

#include "extract_fixture.h"

// The extraction runs in dir/work; dir/outside is a neighbour it must not touch.
class SafetyTest : public ExtractTest {
protected:
    void SetUp() override
    {
        ExtractTest::SetUp();
        dir.mkdir("work");
        dir.mkdir("outside");
        ASSERT_EQ(chdir(dir.file("work").c_str()), 0);
    }
    // Names in dir/outside.
    std::vector<std::string> outside()
    {
        std::vector<std::string> names;
        DIR* d = opendir(dir.file("outside").c_str());
        while (dirent* e = d ? readdir(d) : nullptr)
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        if (d)
            closedir(d);
        return names;
    }
};

TEST_F(SafetyTest, NamesWithDotDotAreNeverRestored)
{
    for (const char* name : {"../outside/a", "x/../../outside/b", "..", "x/..", "./../outside/c"}) {
        archived_entry e(name, S_IFREG | 0644);
        e.with_data("escaped");
        EXPECT_EQ(extract(e), codes({"W253"})) << name;
        EXPECT_NE(err.find(std::string("\"") + name + "\": warning - path contains \"..\", not restored"),
                  std::string::npos) << err;
    }
    archived_entry up("../outside", S_IFDIR | 0777);
    EXPECT_EQ(extract(up), codes({"W253"}));
    dir.write("outside/secret", "s");
    archived_entry hard("stolen", S_IFREG | 0644, "../outside/secret");
    EXPECT_EQ(extract(hard), codes({"W253"}));
    EXPECT_EQ(lstat_of("stolen").st_ino, 0u);
    EXPECT_EQ(outside(), std::vector<std::string>{"secret"});
    EXPECT_EQ(lstat_of(dir.file("outside")).st_mode & 0777, 0755u);

    // Dots inside a component are ordinary; a symbolic link may point upwards.
    for (const char* name : {"..a", "a..", "...", "b/..c/d"}) {
        archived_entry e(name, S_IFREG | 0644);
        e.with_data("fine");
        EXPECT_EQ(extract(e), codes({})) << name;
        EXPECT_EQ(contents(name), "fine") << name;
    }
    archived_entry up_link("uplink", S_IFLNK | 0777, "../outside");
    EXPECT_EQ(extract(up_link), codes({}));
}

TEST_F(SafetyTest, AForcedTranslationPrefixIsTheOperatorsChoice)
{
    dir.write("table", "/data ../outside/restored f\n");
    load_translation(dir.file("table").c_str());
    archived_entry e("/data/file", S_IFREG | 0644);
    ASSERT_EQ(translate_names(&e.file, false), 1);
    e.with_data("placed");
    EXPECT_EQ(extract(e), codes({})) << err;
    EXPECT_EQ(contents(dir.file("outside/restored/file")), "placed");

    // What comes from the archive after the prefix is still checked.
    archived_entry sneaky("/data/../../x", S_IFREG | 0644);
    ASSERT_EQ(translate_names(&sneaky.file, false), 1);
    sneaky.with_data("no");
    EXPECT_EQ(extract(sneaky), codes({"W253"}));
}

TEST_F(SafetyTest, NothingIsWrittenThroughALinkThisRunRestored)
{
    dir.write("outside/victim", "precious");
    archived_entry to_dir("lnk", S_IFLNK | 0777, dir.file("outside"));
    archived_entry to_file("flnk", S_IFLNK | 0777, "../outside/victim");
    EXPECT_EQ(extract(to_dir), codes({}));
    EXPECT_EQ(extract(to_file), codes({}));

    run_opts.replace_letters_given = run_opts.replace_all = true;
    struct { std::string name; uint32_t mode; std::string link; std::vector<std::string> codes; } attacks[] = {
        {"lnk/planted", S_IFREG | 0644, "", {"W254"}},
        {"./lnk//planted", S_IFREG | 0644, "", {"W254"}},
        {dir.file("work/lnk/planted"), S_IFREG | 0644, "", {"W254"}},   // the same, absolute
        {"lnk/new/deep/planted", S_IFREG | 0644, "", {"W254"}},          // parents would go there too
        {"lnk/sub", S_IFDIR | 0755, "", {"W254"}},
        {"lnk/fifo", S_IFIFO | 0644, "", {"W254"}},
        {"lnk/symlink", S_IFLNK | 0777, "x", {"W254"}},
        {"lnk", S_IFDIR | 0755, "", {"E222"}},                           // keeps the link, no attributes
        {"victim-link", S_IFREG | 0644, "lnk/victim", {"W254"}},         // a hard link to what it points at
        {"flnk", S_IFREG | 0644, "", {}},                                // replaces the link, not its target
    };
    for (auto& a : attacks) {
        archived_entry e(a.name, a.mode, a.link);
        e.with_data("overwritten");
        EXPECT_EQ(extract(e), a.codes) << a.name << err;
    }
    EXPECT_EQ(outside(), std::vector<std::string>{"victim"});
    EXPECT_EQ(contents(dir.file("outside/victim")), "precious");
    EXPECT_EQ(lstat_of(dir.file("outside")).st_mode & 07777, 0755u);
    EXPECT_TRUE(S_ISREG(lstat_of("flnk").st_mode));
    EXPECT_EQ(contents("flnk"), "overwritten");

    // Replacing the link itself is fine; afterwards the name is a plain file.
    archived_entry relink("lnk", S_IFLNK | 0777, "elsewhere");
    EXPECT_EQ(extract(relink), codes({}));
    archived_entry node("lnk", S_IFIFO | 0600);
    EXPECT_EQ(extract(node), codes({}));
    archived_entry inside("lnk-free/x", S_IFREG | 0644);
    inside.with_data("ok");
    EXPECT_EQ(extract(inside), codes({}));
}

TEST_F(SafetyTest, AHardLinkToARestoredLinkIsARestoredLink)
{
    archived_entry link("lnk", S_IFLNK | 0777, dir.file("outside"));
    EXPECT_EQ(extract(link), codes({}));
    archived_entry twin("twin", S_IFREG | 0644, "lnk");
    EXPECT_EQ(extract(twin), codes({}));
    ASSERT_TRUE(S_ISLNK(lstat_of("twin").st_mode));
    archived_entry through("twin/planted", S_IFREG | 0644);
    through.with_data("x");
    EXPECT_EQ(extract(through), codes({"W254"}));
    EXPECT_TRUE(outside().empty());
}

TEST_F(SafetyTest, LinksThatWereOnDiskAreFollowed)
{
    ASSERT_EQ(symlink(dir.file("outside").c_str(), "pre"), 0);
    archived_entry e("pre/placed", S_IFREG | 0644);
    e.with_data("through an old link");
    EXPECT_EQ(extract(e), codes({}));
    EXPECT_EQ(contents(dir.file("outside/placed")), "through an old link");
}

TEST_F(SafetyTest, FileDataGoesOnlyIntoRegularFiles)
{
    run_opts.replace_letters_given = run_opts.replace_all = true;
    // A fifo where a file is restored: replaced, no writer waits for a reader.
    ASSERT_EQ(mkfifo("pipe", 0644), 0);
    archived_entry over_fifo("pipe", S_IFREG | 0644);
    over_fifo.with_data("data");
    EXPECT_EQ(extract(over_fifo), codes({}));
    EXPECT_TRUE(S_ISREG(lstat_of("pipe").st_mode));
    EXPECT_EQ(contents("pipe"), "data");

    // A device node restored earlier, then a file of the same name.
    archived_entry node("node", S_IFCHR | 0666);
    node.file.stat.rdev = static_cast<uint32_t>(makedev(1, 5));  // /dev/zero
    EXPECT_EQ(extract(node), codes({}));
    archived_entry over_node("node", S_IFREG | 0644);
    over_node.with_data("file, not device");
    EXPECT_EQ(extract(over_node), codes({}));
    EXPECT_TRUE(S_ISREG(lstat_of("node").st_mode));

    // A link that was on disk to a fifo: the link is replaced, no hang.
    ASSERT_EQ(mkfifo(dir.file("outside/fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink(dir.file("outside/fifo").c_str(), "to-fifo"), 0);
    archived_entry via("to-fifo", S_IFREG | 0644);
    via.with_data("x");
    EXPECT_EQ(extract(via), codes({})) << err;
    EXPECT_EQ(contents("to-fifo"), "x");
    EXPECT_TRUE(S_ISFIFO(lstat_of(dir.file("outside/fifo")).st_mode));

    // Raw-device contents go only onto a device.
    dir.write("work/plain", "keep");
    archived_entry raw("plain", S_IFBLK | 0600);
    raw.file.flags = F_RAWDEV;
    raw.file.raw_bsize = 512;
    raw.with_data(std::string(1024, 'r'));
    run_opts.restore_raw_without_names = true;
    EXPECT_EQ(extract(raw), codes({"W230"}));
    EXPECT_EQ(contents("plain"), "keep");
}

// A link on the way that an ordinary user owns, or that lies in his
// directory, is followed only into his own directories: in a root restore
// into a directory he may write, he could otherwise send entries anywhere.
TEST_F(SafetyTest, LinksOfOrdinaryUsersLeadOnlyToTheirOwnDirectories)
{
    constexpr uid_t USER = 65534;
    dir.write("outside/victim", "precious");
    ASSERT_EQ(mkdir("home", 0755), 0);
    ASSERT_EQ(chown("home", USER, USER), 0);
    ASSERT_EQ(mkdir("home/own", 0755), 0);
    ASSERT_EQ(chown("home/own", USER, USER), 0);
    auto user_link = [](const std::string& target, const std::string& name, uid_t owner) {
        ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
        ASSERT_EQ(lchown(name.c_str(), owner, owner), 0);
    };
    user_link(dir.file("outside"), "home/evil", USER);       // his link to root's directory
    user_link(dir.file("outside"), "home/rootlink", 0);      // root's link in his directory
    user_link("own", "home/fine", USER);                     // his link to his directory
    user_link(dir.file("outside"), "rootdir-link", 0);       // root's link in root's directory
    user_link("home/evil", "chain", 0);                      // root's link to his link

    struct { const char* name; std::vector<std::string> codes; const char* link; } cases[] = {
        {"home/evil/planted", {"E255"}, "home/evil"},
        {"home/evil/new/deep/planted", {"E255"}, "home/evil"},
        {"home/rootlink/planted", {"E255"}, "home/rootlink"},
        {"chain/planted", {"E255"}, nullptr},
        {"home/fine/mine", {}, nullptr},
        {"rootdir-link/placed", {}, nullptr},
    };
    for (const auto& c : cases) {
        archived_entry e(c.name, S_IFREG | 04755);
        e.with_data("data");
        EXPECT_EQ(extract(e), c.codes) << c.name << err;
        if (c.link != nullptr) {
            EXPECT_NE(err.find(std::string("\"") + c.name + "\": symbolic link \"" + c.link +
                               "\" leads to another owner's file, not restored"),
                      std::string::npos) << err;
        }
    }
    EXPECT_EQ(contents("home/own/mine"), "data");
    EXPECT_EQ(contents(dir.file("outside/placed")), "data");
    std::vector<std::string> names = outside();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"placed", "victim"}));
    EXPECT_EQ(run_stats.errors, 4);  // each refused step counts as an error
}

// A backup of "/" restored onto a system whose /lib is a link into /usr:
// the link of root's in root's directories is followed, for absolute names
// as for relative ones.
TEST_F(SafetyTest, RootsLinksOnTheWayAreFollowed)
{
    ASSERT_EQ(mkdir("sys", 0755), 0);
    ASSERT_EQ(mkdir("sys/usr", 0755), 0);
    ASSERT_EQ(mkdir("sys/usr/lib", 0755), 0);
    ASSERT_EQ(symlink("usr/lib", "sys/lib"), 0);
    for (const std::string& name : {dir.file("work/sys/lib/libx.so"), std::string("sys/lib/deeper/liby.so")}) {
        archived_entry e(name, S_IFREG | 0644);
        e.with_data("library");
        EXPECT_EQ(extract(e), codes({})) << name << err;
    }
    EXPECT_EQ(contents("sys/usr/lib/libx.so"), "library");
    EXPECT_EQ(contents("sys/usr/lib/deeper/liby.so"), "library");
    EXPECT_TRUE(S_ISLNK(lstat_of("sys/lib").st_mode));
}

// A link record names only what this run restored from the archive (or, in
// a selective restore, a regular file inside the restore); anything else is
// refused as a missing target would be, and the record's owner and mode go
// only onto an object the run made.
TEST_F(SafetyTest, LinkRecordsNameOnlyWhatTheArchivePutThere)
{
    dir.write("outside/secret", "root only");
    ASSERT_EQ(chmod(dir.file("outside/secret").c_str(), 0600), 0);
    dir.write("work/existing", "was here");
    ASSERT_EQ(chmod("existing", 0600), 0);
    ASSERT_EQ(symlink(dir.file("outside").c_str(), "pre"), 0);  // root's link, followed on the way
    struct { const char* name; std::string link; } refused[] = {
        {"abs", dir.file("outside/secret")},  // an absolute name outside the restore
        {"via-pre", "pre/secret"},            // a file outside, through a link on the way
        {"old", "existing"},                  // a file that was there, not restored
        {"up", "."},                          // a directory
    };
    for (const auto& r : refused) {
        archived_entry e(r.name, S_IFREG | 06777, r.link);
        e.file.stat.uid = 4321;
        EXPECT_EQ(extract(e), codes({"E045"})) << r.name << err;
        EXPECT_EQ(lstat_of(r.name).st_ino, 0u) << r.name;
    }
    struct stat secret = lstat_of(dir.file("outside/secret"));
    EXPECT_EQ(secret.st_nlink, 1u);
    EXPECT_EQ(secret.st_mode & 07777, 0600u);
    EXPECT_EQ(secret.st_uid, 0u);
    EXPECT_EQ(lstat_of("existing").st_mode & 07777, 0600u);

    // A link record followed by a regular entry at the same name: the
    // regular entry writes the restore's own file, nothing outside.
    archived_entry hard("hard", S_IFREG | 0644, dir.file("outside/secret"));
    archived_entry over("hard", S_IFREG | 0644);
    over.with_data("rewritten");
    run_opts.replace_letters_given = run_opts.replace_regular_files = true;
    EXPECT_EQ(extract(hard), codes({"E045"}));
    EXPECT_EQ(extract(over), codes({}));
    EXPECT_EQ(contents(dir.file("outside/secret")), "root only");

    // Links among the entries restored: made, with the record's attributes.
    // (The first name of a file stored with its links carries their count.)
    archived_entry lone("lone", S_IFREG | 0640);
    lone.with_data("one name only");
    archived_entry to_lone("to-lone", S_IFREG | 0640, "lone");
    EXPECT_EQ(extract(lone), codes({}));
    EXPECT_EQ(extract(to_lone), codes({"E045"})) << "the archive gave it no other name";
    archived_entry first("first", S_IFREG | 0640);
    first.file.stat.nlink = 2;
    first.with_data("shared");
    archived_entry second("second", S_IFREG | 0640, "first");
    second.file.stat.mtime = 1200000000;
    EXPECT_EQ(extract(first), codes({}));
    EXPECT_EQ(extract(second), codes({}));
    EXPECT_EQ(lstat_of("second").st_ino, lstat_of("first").st_ino);
    EXPECT_EQ(lstat_of("first").st_mtime, 1200000000);

    // In a selective restore a regular file that is there may be named,
    // but not given the record's attributes.
    run_opts.file_list = {"old"};
    archived_entry named("old", S_IFREG | 06777, "existing");
    named.file.stat.uid = 4321;
    EXPECT_EQ(extract(named), codes({})) << err;
    EXPECT_EQ(lstat_of("old").st_ino, lstat_of("existing").st_ino);
    EXPECT_EQ(lstat_of("existing").st_mode & 07777, 0600u);
    EXPECT_EQ(lstat_of("existing").st_uid, 0u);
    archived_entry still_outside("abs2", S_IFREG | 0644, dir.file("outside/secret"));
    EXPECT_EQ(extract(still_outside), codes({"E045"}));
    EXPECT_EQ(lstat_of(dir.file("outside/secret")).st_nlink, 1u);
}
