// Hostile archives restored by root through the program: each case is an
// archive made by hand (and sometimes objects an ordinary user put on disk
// before the restore) that tries to make the restore write, link, chown or
// chmod outside the directory restored into. Afterwards nothing outside may
// have changed, compared object by object with lstat and contents, and the
// case must end with its message and a status that is not 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "read_pass_fixture.h"
#include "snapshot.h"

namespace {

using strings = std::vector<std::string>;
constexpr uid_t USER = 65534;
constexpr uint32_t LATER = 2000000000;  // newer than anything the test puts on disk

class Hostile : public testing::Test {
protected:
    temp_dir dir;
    qeb_env env{dir};
    std::string out, outside, alice;

    void SetUp() override
    {
        dir.write("qebsmartrest", "");
        outside = dir.file("outside");
        alice = dir.file("alice");
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(alice.c_str(), 0755), 0);
        ASSERT_EQ(chown(alice.c_str(), 4321, 4321), 0);
        dir.write("outside/victim", "precious");
        ASSERT_EQ(chmod((outside + "/victim").c_str(), 0600), 0);
        ASSERT_EQ(mkdir((outside + "/vdir").c_str(), 0700), 0);
        dir.write("alice/hers", "alice's");
        ASSERT_EQ(chown((alice + "/hers").c_str(), 4321, 4321), 0);
        // Long past, so that any change of times shows.
        for (const std::string& p : {outside + "/victim", outside + "/vdir", alice + "/hers"}) {
            struct timespec t[2] = {{1000000000, 0}, {1000000000, 0}};
            utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW);
        }
    }
};

// One hostile case.
struct hostile_case {
    const char* what;
    std::vector<entry> entries;
    std::function<void(const std::string& out)> prepare;  // what was on disk before
    strings codes;                                         // the messages, in order
    std::function<bool(const std::string& out)> restored;  // what the restore did inside
};

entry item(const std::string& path, uint32_t mode, const std::string& data = "", const std::string& link = "",
           uint32_t mtime = 1200000000)
{
    entry e;
    e.path = path;
    e.mode = mode;
    e.data = data;
    e.link = link;
    e.mtime = mtime;
    return e;
}

// A symbolic link of the ordinary user, in a directory of his.
void user_link(const std::string& target, const std::string& name)
{
    ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
    ASSERT_EQ(lchown(name.c_str(), USER, USER), 0);
}

void user_dir(const std::string& name)
{
    ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
    ASSERT_EQ(chown(name.c_str(), USER, USER), 0);
}

TEST_F(Hostile, NothingOutsideTheRestoreChanges)
{
    const std::string victim = dir.file("outside/victim");
    const hostile_case cases[] = {
        {"absolute link target, then an entry through it",
         {item("abs", S_IFLNK | 0777, "", outside), item("abs/planted", S_IFREG | 04755, "x"),
          item("abs/vdir", S_IFDIR | 0777)},
         nullptr, {"W254", "W254"}, nullptr},
        {"link record naming an outside file by its absolute name",
         {item("hard", S_IFREG | 06777, "", victim)}, nullptr, {"E045"}, nullptr},
        {"link record naming an outside file through ..",
         {item("hard", S_IFREG | 0644, "", "../outside/victim")}, nullptr, {"W253"}, nullptr},
        {"link record, then a regular entry at the same name",
         {item("hard", S_IFREG | 0644, "", victim), item("hard", S_IFREG | 0644, "rewritten", "", 1300000000)},
         nullptr, {"E045"},
         [](const std::string& o) { return read_no_follow(o + "/hard") == "rewritten"; }},
        {"link record through a restored link",
         {item("lnk", S_IFLNK | 0777, "", outside), item("hard", S_IFREG | 0644, "", "lnk/victim")},
         nullptr, {"W254"}, nullptr},
        {"restored link to a file, then a regular entry at its name",
         {item("flnk", S_IFLNK | 0777, "", victim), item("flnk", S_IFREG | 0644, "mine", "", 1300000000)},
         nullptr, {}, [](const std::string& o) { return read_no_follow(o + "/flnk") == "mine"; }},
        {"restored link to a directory, then a directory entry at its name",
         {item("dlnk", S_IFLNK | 0777, "", outside + "/vdir"), item("dlnk", S_IFDIR | 0777)},
         nullptr, {"E222"}, nullptr},
        {"pre-placed link of the user at a parent",
         {item("home/evil/planted", S_IFREG | 04755, "x"), item("home/evil/new/planted", S_IFREG | 0644, "x")},
         [&](const std::string& o) {
             user_dir(o + "/home");
             user_link(outside, o + "/home/evil");
         },
         {"E255", "E255"}, nullptr},
        {"pre-placed link of the user to another user's directory",
         {item("home/other/planted", S_IFREG | 0644, "x")},
         [&](const std::string& o) {
             user_dir(o + "/home");
             user_link(alice, o + "/home/other");
         },
         {"E255"}, nullptr},
        // Replaced, as any older file there (the entries are newer than the
        // links); a newer link is kept as a newer file would be.
        {"pre-placed link of the user at a file's name",
         {item("home/f", S_IFREG | 0644, "archived", "", LATER), item("home/p", S_IFIFO | 0644, "", "", LATER),
          item("home/n", S_IFREG | 0644, "archived")},
         [&](const std::string& o) {
             user_dir(o + "/home");
             user_link(victim, o + "/home/f");
             user_link(outside + "/vdir", o + "/home/p");
             user_link(victim, o + "/home/n");
         },
         {}, [](const std::string& o) {
             struct stat st, n;
             return read_no_follow(o + "/home/f") == "archived" && lstat((o + "/home/p").c_str(), &st) == 0 &&
                    S_ISFIFO(st.st_mode) && lstat((o + "/home/n").c_str(), &n) == 0 && S_ISLNK(n.st_mode);
         }},
        {"pre-placed hard link of the user's own file at a file's name",
         {item("home/mine", S_IFREG | 0644, "archived", "", LATER)},
         [&](const std::string& o) {
             user_dir(o + "/home");
             dir.write("users", "the user's own file outside");
             ASSERT_EQ(chown(dir.file("users").c_str(), USER, USER), 0);
             ASSERT_EQ(link(dir.file("users").c_str(), (o + "/home/mine").c_str()), 0);
         },
         {}, [&](const std::string& o) {
             return read_no_follow(o + "/home/mine") == "archived" && dir.read("users") == "the user's own file outside";
         }},
        {"name with a newline and ..",
         {item("nl\nqeb: forged line/../../outside/x", S_IFREG | 0644, "x")}, nullptr, {"W253"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        system(("rm -rf '" + dir.file("out") + "' '" + dir.file("users") + "'").c_str());
        out = dir.file("out");
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        if (c.prepare)
            c.prepare(out);
        archive_writer w;
        for (const entry& e : c.entries)
            w.add(e);
        w.finish();
        w.save(dir.file("hostile.qeb"));
        auto before = snapshot_tree(outside);
        auto before_alice = snapshot_tree(alice);

        qeb_env e = env;
        e.cwd = out;
        run_result x = run_qeb(e, {"-x", "-f", dir.file("hostile.qeb")});
        EXPECT_EQ(tree_changes(before, snapshot_tree(outside)), "");
        EXPECT_EQ(tree_changes(before_alice, snapshot_tree(alice)), "");
        EXPECT_EQ(message_codes(x.err), c.codes) << x.err;
        bool error = false;
        for (const std::string& code : c.codes)
            error = error || code[0] == 'E';
        EXPECT_EQ(x.status, c.codes.empty() ? 0 : error ? 2 : 1) << x.err;
        if (c.restored) {
            EXPECT_TRUE(c.restored(out)) << x.err;
        }
    }
}

// Root never writes the archived data into a file that was there, nor gives
// that inode the archived owner and mode: the file may be a user's own,
// held open (or mapped) by him for writing, in his directory or in a sticky
// one of root's, and would become a set-user-id root program he can still
// write. The name gets a new inode; the user's stays his, as it was. A link
// record naming the file links to the new inode.
TEST_F(Hostile, ExistingFilesAreReplacedNeverWrittenInPlace)
{
    out = dir.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    user_dir(out + "/home");
    ASSERT_EQ(mkdir((out + "/tmp").c_str(), 0777), 0);
    ASSERT_EQ(chmod((out + "/tmp").c_str(), 01777), 0);
    const char* names[] = {"home/tool", "tmp/tool", "tmp/linked", "home/prog"};
    std::vector<int> held;
    std::vector<struct stat> before;
    for (const char* name : names) {
        std::string path = out + "/" + name;
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(write(fd, "user's", 6), 6);
        ASSERT_EQ(fchown(fd, USER, USER), 0);
        struct timespec t[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(futimens(fd, t), 0);
        held.push_back(fd);
    }
    // A second name, which the user may give his file in the sticky directory.
    ASSERT_EQ(link((out + "/tmp/linked").c_str(), (out + "/tmp/linked2").c_str()), 0);
    for (int fd : held) {
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        before.push_back(st);
    }
    archive_writer w;
    for (const char* name : {"home/tool", "tmp/tool", "tmp/linked"})
        w.add(item(name, S_IFREG | 04755, "archived program"));
    entry prog = item("home/prog", S_IFREG | 04755, "archived program");
    prog.nlink = 2;
    w.add(prog);
    w.add(item("home/prog2", S_IFREG | 04755, "", "home/prog"));
    w.finish();
    w.save(dir.file("tools.qeb"));

    qeb_env e = env;
    e.cwd = out;
    run_result x = run_qeb(e, {"-x", "-f", dir.file("tools.qeb")});
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(message_codes(x.err), strings{}) << x.err;
    for (size_t i = 0; i < held.size(); ++i) {
        SCOPED_TRACE(names[i]);
        struct stat users, now;
        ASSERT_EQ(fstat(held[i], &users), 0);
        EXPECT_EQ(users.st_uid, USER);
        EXPECT_EQ(users.st_mode, before[i].st_mode);
        EXPECT_EQ(users.st_size, 6);
        ASSERT_EQ(lstat((out + "/" + names[i]).c_str(), &now), 0);
        EXPECT_NE(now.st_ino, users.st_ino);
        EXPECT_EQ(now.st_uid, 0u);
        EXPECT_EQ(now.st_mode, S_IFREG | 04755u);
        EXPECT_EQ(read_no_follow(out + "/" + names[i]), "archived program");
        close(held[i]);
    }
    EXPECT_EQ(read_no_follow(out + "/tmp/linked2"), "user's");
    struct stat prog_st, prog2_st;
    ASSERT_EQ(lstat((out + "/home/prog").c_str(), &prog_st), 0);
    ASSERT_EQ(lstat((out + "/home/prog2").c_str(), &prog2_st), 0);
    EXPECT_EQ(prog2_st.st_ino, prog_st.st_ino);
    EXPECT_EQ(prog_st.st_nlink, 2u);
}

// A symbolic link the archive holds is never followed on the way to its
// other entries, also when an earlier restore of the same archive made it
// (the link is then on disk before the run, owned by root, and is skipped
// as not newer or not chosen): the same hostile archive restored twice, or
// again for one file, writes nothing outside. A link of root's that the
// archive does not hold is followed, as /lib -> usr/lib must be.
TEST_F(Hostile, LinksOfTheArchiveAreNotFollowedInALaterRunEither)
{
    const std::string victim_dir = outside + "/vdir";
    struct later_run {
        const char* what;
        strings args;  // after -x -f archive
        strings codes;
    } runs[] = {
        {"the first run", {}, {"W254"}},
        {"the same run again", {}, {"W254"}},
        {"again with the link replaced", {"-ua"}, {"W254"}},
        {"again for the one file", {"lnk/evil"}, {"W254"}},
        {"again for the regular files", {"-ur"}, {"W254"}},
    };
    out = dir.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    archive_writer w;
    w.add(item("lnk", S_IFLNK | 0777, "", victim_dir));
    w.add(item("lnk/evil", S_IFREG | 04755, "#!/bin/sh\necho planted\n"));
    w.finish();
    w.save(dir.file("twice.qeb"));
    auto before = snapshot_tree(outside);
    qeb_env e = env;
    e.cwd = out;
    for (const later_run& r : runs) {
        SCOPED_TRACE(r.what);
        strings args = {"-x", "-f", dir.file("twice.qeb")};
        args.insert(args.end(), r.args.begin(), r.args.end());
        run_result x = run_qeb(e, args);
        EXPECT_EQ(message_codes(x.err), r.codes) << x.err;
        EXPECT_EQ(x.status, 1) << x.err;
        EXPECT_EQ(tree_changes(before, snapshot_tree(outside)), "");
        struct stat st;
        EXPECT_EQ(lstat((out + "/lnk").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }

    // Root's own link, which no entry of the archive names, is followed.
    ASSERT_EQ(symlink(victim_dir.c_str(), (out + "/pre").c_str()), 0);
    archive_writer through;
    through.add(item("pre/file", S_IFREG | 0644, "through root's link"));
    through.finish();
    through.save(dir.file("through.qeb"));
    run_result x = run_qeb(e, {"-x", "-f", dir.file("through.qeb")});
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(read_no_follow(victim_dir + "/file"), "through root's link");
}

// A restore of part of an archive may link to a file that was there, but
// root gives such a file a new name only in a directory of the file's own
// owner: never root's file in a user's directory (the user could not make
// that name himself), also not in a directory this run gave to the user.
TEST_F(Hostile, SelectiveRestoreLinksOnlyIntoTheFileOwnersDirectory)
{
    out = dir.file("out");
    const std::string home = out + "/home";
    struct link_case {
        const char* what;
        std::string path, link;  // the link record
        std::string name;        // the name chosen
        std::string target;      // the file linked to
        bool linked;
    } cases[] = {
        {"root's file by its absolute name into the user's directory", home + "/copy", out + "/rootdir/file",
         home, out + "/rootdir/file", false},
        {"root's file by a relative name into the user's directory", "home/copy", "rootdir/file", "home",
         out + "/rootdir/file", false},
        {"root's file into a directory the archive gives the user", "home/given/copy", "rootdir/file",
         "home/given", out + "/rootdir/file", false},
        {"alice's file into the user's directory", home + "/copy", alice + "/hers", home, alice + "/hers",
         false},
        {"the user's file into his directory", "home/copy", "home/his", "home", home + "/his", true},
        {"root's file into root's directory", "rootdir/copy", "rootdir/file", "rootdir", out + "/rootdir/file",
         true},
    };
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.what);
        system(("rm -rf '" + out + "'").c_str());
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        user_dir(home);
        ASSERT_EQ(mkdir((out + "/rootdir").c_str(), 0755), 0);
        dir.write("out/rootdir/file", "root's");
        ASSERT_EQ(chmod((out + "/rootdir/file").c_str(), 0600), 0);
        dir.write("out/home/his", "his");
        ASSERT_EQ(chown((home + "/his").c_str(), USER, USER), 0);
        archive_writer w;
        if (c.path.find("given") != std::string::npos) {
            entry given = item("home/given", S_IFDIR | 0755);
            given.uid = given.gid = USER;
            w.add(given);
        }
        w.add(item(c.path, S_IFREG | 0644, "", c.link));
        w.finish();
        w.save(dir.file("links.qeb"));
        struct stat before, after, copy;
        ASSERT_EQ(lstat(c.target.c_str(), &before), 0);

        qeb_env e = env;
        e.cwd = out;
        run_result x = run_qeb(e, {"-x", "-f", dir.file("links.qeb"), c.name});
        std::string made = c.path[0] == '/' ? c.path : out + "/" + c.path;
        ASSERT_EQ(lstat(c.target.c_str(), &after), 0);
        if (c.linked) {
            EXPECT_EQ(x.status, 0) << x.err;
            ASSERT_EQ(lstat(made.c_str(), &copy), 0) << x.err;
            EXPECT_EQ(copy.st_ino, before.st_ino);
            EXPECT_EQ(after.st_nlink, 2u);
        } else {
            EXPECT_EQ(message_codes(x.err), strings{"E045"}) << x.err;
            EXPECT_EQ(x.status, 2) << x.err;
            EXPECT_NE(lstat(made.c_str(), &copy), 0);
            EXPECT_EQ(after.st_nlink, 1u);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
        }
    }
}

}  // namespace
