// The program installed as it is deployed for operators: owned by root with
// the set-user-id bit, run by an ordinary user (65534). Whatever he names
// through the environment, the command line, a device table or an archive,
// he must not read, write, link or remove through the program anything he
// could not himself. The sanitized test build refuses to run set-user-id,
// so these tests install the plain copy built beside it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "format/block.h"
#include "format/header.h"
#include "format/identity.h"
#include "format/link_text.h"
#include "format/entry_line.h"
#include "harness.h"
#include "restore/read_pass.h"

namespace {

constexpr uid_t OPERATOR = 65534;
constexpr uid_t ALICE = 4321;  // another ordinary user
const std::string SECRET = "TOPSECRET-7f3a";

class Setuid : public ::testing::Test {
protected:
    temp_dir dir;  // root's, mode 0755
    qeb_env env{dir};
    std::string program;  // the installed copy
    std::string home;     // the operator's own directory
    std::string locked;   // root's directory the operator cannot write
    std::string secret;   // root's file the operator cannot read

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "installing the program set-user-id root needs root";
        for (std::string up = dir.path; up.size() > 1; up = up.substr(0, up.rfind('/'))) {
            struct stat st;
            if (stat(up.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
                GTEST_SKIP() << "user 65534 cannot reach " << up << " (set TMPDIR elsewhere)";
        }
        dir.mkdir("bin");
        program = dir.file("bin/qeb");
        std::string copy = "cp '" + std::string(QEB_PLAIN_BINARY) + "' '" + program + "'";
        ASSERT_EQ(system(copy.c_str()), 0);
        ASSERT_EQ(chown(program.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(program.c_str(), 04755), 0);

        home = make_dir("home", OPERATOR, 0755);
        locked = make_dir("locked", 0, 0755);
        secret = dir.file("secret");
        put(secret, SECRET + "\n", 0, 0600);

        env.cwd = home;
        env.vars["QEBEXECLOG"] = home + "/execlog";
        env.vars["QEBXPAT"] = home + "/qebxpat";
        env.vars["QEBRAW"] = home + "/qebraw";
        env.vars["QEBSMARTREST"] = home + "/qebsmartrest";
        env.vars["QEBREMOVELOG"] = home + "/removelog";
        env.vars["QEBTMPDIR"] = home;
        env.vars["QEBCATDIR"] = home + "/catalog/";
        env.vars["RECYCLEDAYS"] = "0";
        put(home + "/qebsmartrest", "s *.so\n", OPERATOR, 0644);
        make_dir("home/data", OPERATOR, 0755);
        put(home + "/data/a", "data of a\n", OPERATOR, 0644);

        // A mount with nosuid, or a container that forbids new privileges,
        // runs the copy with the operator's ids only (W171 says so).
        run_result probe = as_operator({"-t", "-f", home + "/none"});
        if (has_code(probe.err, "W171"))
            GTEST_SKIP() << "the set-user-id bit has no effect here (nosuid mount or no_new_privs)";
    }

    std::string make_dir(const std::string& name, uid_t owner, mode_t mode)
    {
        dir.mkdir(name);
        std::string path = dir.file(name);
        EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
    static void put(const std::string& path, const std::string& content, uid_t owner, mode_t mode)
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    // Give the object at path a modification time long past.
    static void age(const std::string& path)
    {
        struct timespec times[2] = {{946684800, 0}, {946684800, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    static std::string contents(const std::string& path)
    {
        std::string text;
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0)
            return "<missing>";
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        close(fd);
        return text;
    }
    static struct stat status(const std::string& path)
    {
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st;
    }

    // The operator at the terminal, as a process of its own: answers "y" to
    // every question that appears in the query file, through the reply
    // fifo; just before answering the first one that names trigger, it
    // moves the directory at swap aside and puts a link to target there.
    // Returns its process id (the caller kills it when the run is over).
    static pid_t answer_questions(const std::string& queries, const std::string& fifo,
                                  const std::string& trigger, const std::string& swap,
                                  const std::string& target)
    {
        pid_t helper = fork();
        if (helper != 0)
            return helper;
        int replies = open(fifo.c_str(), O_RDWR);
        size_t answered = 0;
        bool swapped = false;
        for (int tick = 0; tick < 15000 && replies >= 0; ++tick) {
            std::string text = contents(queries);
            std::vector<size_t> ends;
            for (size_t at = text.find("please confirm"); at != std::string::npos;
                 at = text.find("please confirm", at + 1))
                ends.push_back(at);
            for (; answered < ends.size(); ++answered) {
                size_t start = text.rfind('\n', ends[answered]);
                start = start == std::string::npos ? 0 : start + 1;
                std::string question = text.substr(start, ends[answered] - start);
                if (!swapped && question.find(trigger) != std::string::npos) {
                    rename(swap.c_str(), (swap + ".old").c_str());
                    symlink(target.c_str(), swap.c_str());
                    swapped = true;
                }
                if (write(replies, "y\n", 2) != 2)
                    _exit(1);
            }
            usleep(2000);
        }
        _exit(0);
    }
    static void stop(pid_t helper)
    {
        kill(helper, SIGKILL);
        waitpid(helper, nullptr, 0);
    }
    // A fifo the operator may read the answers from.
    static void make_fifo(const std::string& path)
    {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        ASSERT_EQ(chown(path.c_str(), OPERATOR, OPERATOR), 0);
    }

    // The installed program run by the operator.
    run_result as_operator(const std::vector<std::string>& args, const std::string& cwd = "")
    {
        std::vector<std::string> argv = {"--reuid=65534", "--regid=65534", "--clear-groups", program};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program("/usr/bin/setpriv", argv, env.vars, cwd.empty() ? home : cwd);
    }
};

// The execution log the environment names is appended to only as the
// operator could append to it: a file of root's is left alone (W162), and
// a new log is the operator's.
TEST_F(Setuid, ExecutionLogIsWrittenWithTheOperatorsRights)
{
    std::string rootlog = dir.file("rootlog");
    put(rootlog, "old\n", 0, 0600);
    env.vars["QEBEXECLOG"] = rootlog;
    run_result r = as_operator({"-c", "-f", "a.qeb", "data"});
    EXPECT_TRUE(has_code(r.err, "W162")) << r.err;
    EXPECT_EQ(contents(rootlog), "old\n");

    env.vars["QEBEXECLOG"] = home + "/newlog";
    r = as_operator({"-c", "-f", "b.qeb", "data"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(contents(home + "/newlog").find("START"), std::string::npos);
    EXPECT_EQ(status(home + "/newlog").st_uid, OPERATOR);
}

// Side files named by the operator are read with his rights: a file he
// cannot read gives its "unable to read" message, and nothing of it shows.
TEST_F(Setuid, SideFilesTheOperatorCannotReadAreNotRead)
{
    run_result made = as_operator({"-c", "-f", "a.qeb", "data"});
    ASSERT_EQ(made.status, 0) << made.err;
    put(home + "/helptab", "#+ QEBHELP=" + secret + "\n- size=0 seek=0\n", OPERATOR, 0644);
    struct {
        const char* what;
        std::string variable, value;
        std::vector<std::string> args;
        std::string code;
    } cases[] = {
        {"translation table", "", "", {"-x", "-T", secret, "-f", "a.qeb"}, "E218"},
        {"include/exclude patterns", "QEBXPAT", secret, {"-c", "-X", "-f", "pat.qeb", "data"}, "E140"},
        {"smart-restore patterns", "QEBSMARTREST", secret, {"-x", "-f", "a.qeb"}, "W233"},
        {"raw-partition table", "QEBRAW", secret, {"-c", "-r", "/dev/null", "-f", "raw.qeb"}, "E228"},
        {"help file of a device table", "QEBTAB", home + "/helptab", {"-h"}, ""},
    };
    for (const auto& c : cases) {
        qeb_env saved = env;
        if (!c.variable.empty())
            env.vars[c.variable] = c.value;
        run_result r = as_operator(c.args);
        env = saved;
        if (!c.code.empty()) {
            EXPECT_TRUE(has_code(r.err + r.out, c.code)) << c.what << "\n" << r.err;
        }
        EXPECT_EQ((r.out + r.err).find(SECRET), std::string::npos) << c.what << "\n" << r.out << r.err;
    }
}

// With -a the times of the files read are put back only where the operator
// could put them back himself: on his own files, not on root's (W043).
TEST_F(Setuid, AccessTimesAreResetOnlyOnTheOperatorsFiles)
{
    put(home + "/data/roots", "root's readable file\n", 0, 0644);
    age(home + "/data/a");
    age(home + "/data/roots");
    struct stat before = status(home + "/data/roots");
    run_result r = as_operator({"-c", "-a", "-f", "t.qeb", "data"});
    EXPECT_TRUE(has_code(r.err, "W043")) << r.err;
    struct stat after = status(home + "/data/roots");
    // Setting times would have changed the status change time.
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(status(home + "/data/a").st_atime, 946684800);
}

// Comparing with the disk tells nothing about a symbolic link the operator
// could not see himself (in a directory of root's he cannot search).
TEST_F(Setuid, DifferencesDoNotRevealLinksOutOfTheOperatorsReach)
{
    std::string work = make_dir("home/w", OPERATOR, 0755);
    make_dir("home/w/s", OPERATOR, 0755);
    ASSERT_EQ(symlink("guess", (work + "/s/link").c_str()), 0);
    run_result made = as_operator({"-c", "-f", home + "/l.qeb", "s/link"}, work);
    ASSERT_EQ(made.status, 0) << made.err;

    std::string hidden = make_dir("hidden", 0, 0700);
    ASSERT_EQ(symlink("guess", (hidden + "/link").c_str()), 0);
    std::string probe = make_dir("home/probe", OPERATOR, 0755);
    ASSERT_EQ(symlink(hidden.c_str(), (probe + "/s").c_str()), 0);
    run_result r = as_operator({"-d", "-f", home + "/l.qeb", "s/link"}, probe);
    EXPECT_TRUE(has_code(r.err, "W012")) << r.out << r.err;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
}

// An archive name that leads through a link into a directory the operator
// cannot write creates nothing there.
TEST_F(Setuid, ArchiveIsCreatedOnlyWhereTheOperatorMayCreateIt)
{
    std::string target = locked + "/new.qeb";
    ASSERT_EQ(symlink(target.c_str(), (home + "/link.qeb").c_str()), 0);
    run_result r = as_operator({"-c", "-f", "link.qeb", "data"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has_code(r.err, "W002")) << r.err;
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "archive made in root's directory";
}

// The temporary files of the archive catalog (-G when writing, -gg when
// showing it) go only where the operator may create files himself.
TEST_F(Setuid, CatalogTemporaryFilesNeedTheOperatorsRights)
{
    run_result made = as_operator({"-c", "-G", "-f", "cat.qeb", "data"});
    ASSERT_EQ(made.status, 0) << made.err;
    run_result shown = as_operator({"-gg", "-f", "cat.qeb"});
    ASSERT_NE(shown.out.find("data/a"), std::string::npos) << shown.out << shown.err;

    env.vars["QEBTMPDIR"] = locked;
    run_result r = as_operator({"-c", "-G", "-f", "cat2.qeb", "data"});
    EXPECT_TRUE(has_code(r.err, "W235")) << r.err;
    r = as_operator({"-gg", "-f", "cat.qeb"});
    EXPECT_TRUE(has_code(r.err, "E016")) << r.err;
    EXPECT_EQ(r.out.find("data/a"), std::string::npos) << r.out;
    std::string left = "ls -A '" + locked + "' | grep -q .";
    EXPECT_NE(system(left.c_str()), 0) << "a temporary file was left in root's directory";
}

// Overwriting an archive removes its stale catalog only from a catalog
// directory the operator may remove files from.
TEST_F(Setuid, StaleCatalogIsRemovedOnlyWithTheOperatorsRights)
{
    run_result made = as_operator({"-c", "-f", "a.qeb", "data"});
    ASSERT_EQ(made.status, 0) << made.err;
    std::string image = contents(home + "/a.qeb");
    ASSERT_GE(image.size(), sizeof(archive_block));
    archive_block header;
    memcpy(header.bytes, image.data(), sizeof header.bytes);
    std::string id = archive_id(&header);
    ASSERT_EQ(id.size(), 12u);
    std::string catalog = locked + "/" + id;
    put(catalog, "root's catalog\n", 0, 0644);

    env.vars["QEBCATDIR"] = locked + "/";
    run_result r = as_operator({"-c", "-f", "a.qeb", "data"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(contents(catalog), "root's catalog\n");
}

// A hard link in an archive the operator made himself, whose link name
// leads (through a directory link he put on disk) to a file of root's,
// neither links to that file nor gives it the archived owner and mode.
TEST_F(Setuid, HardLinkToAnotherUsersFileIsRefused)
{
    std::string work = make_dir("home/w", OPERATOR, 0755);
    make_dir("home/w/d", OPERATOR, 0755);
    make_dir("home/w/e", OPERATOR, 0755);
    put(work + "/d/mine", "mine\n", OPERATOR, 0666);
    ASSERT_EQ(link((work + "/d/mine").c_str(), (work + "/e/hl").c_str()), 0);
    run_result made = as_operator({"-c", "-f", home + "/links.qeb", "d/mine", "e/hl"}, work);
    ASSERT_EQ(made.status, 0) << made.err;

    std::string vault = make_dir("vault", 0, 0755);
    put(vault + "/mine", SECRET, 0, 0600);
    ASSERT_EQ(unlink((work + "/e/hl").c_str()), 0);
    ASSERT_EQ(system(("rm -rf '" + work + "/d'").c_str()), 0);
    ASSERT_EQ(symlink(vault.c_str(), (work + "/d").c_str()), 0);

    run_result r = as_operator({"-x", "-f", home + "/links.qeb", "e/hl"}, work);
    EXPECT_TRUE(has_code(r.err, "E045")) << r.err;
    struct stat st = status(vault + "/mine");
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);

    // Links among files the run restores itself are made as before.
    ASSERT_EQ(unlink((work + "/d").c_str()), 0);
    r = as_operator({"-x", "-f", home + "/links.qeb"}, work);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(status(work + "/d/mine").st_ino, status(work + "/e/hl").st_ino);
}

// Restoring into a shared sticky directory: what another user has there is
// neither removed nor given the archived owner and mode, though the
// operator may write into the directory (and into the one file he may).
TEST_F(Setuid, OtherUsersObjectsInASharedDirectoryKeepTheirOwner)
{
    std::string src = make_dir("home/src", OPERATOR, 0755);
    make_dir("home/src/adir", OPERATOR, 0777);
    put(src + "/open", "operator's data\n", OPERATOR, 0644);
    ASSERT_EQ(symlink("elsewhere", (src + "/note").c_str()), 0);
    ASSERT_EQ(lchown((src + "/note").c_str(), OPERATOR, OPERATOR), 0);
    run_result made = as_operator({"-c", "-f", home + "/shared.qeb", "adir", "open", "note"}, src);
    ASSERT_EQ(made.status, 0) << made.err;

    std::string shared = make_dir("shared", 0, 01777);
    make_dir("shared/adir", ALICE, 0755);
    put(shared + "/open", "alice's data\n", ALICE, 0666);
    put(shared + "/note", "alice's note\n", ALICE, 0644);
    for (const char* name : {"adir", "open", "note"})
        age(shared + "/" + name);  // older than the archive: it would replace them

    run_result r = as_operator({"-x", "-f", home + "/shared.qeb"}, shared);
    EXPECT_TRUE(has_code(r.err, "W042")) << r.err;
    EXPECT_TRUE(has_code(r.err, "W057")) << r.err;
    struct stat st = status(shared + "/adir");
    EXPECT_EQ(st.st_uid, ALICE);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The operator may write alice's file, as he could himself; it stays hers.
    EXPECT_EQ(contents(shared + "/open"), "operator's data\n");
    st = status(shared + "/open");
    EXPECT_EQ(st.st_uid, ALICE);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    // Her note is not replaced by the operator's link.
    EXPECT_TRUE(S_ISREG(status(shared + "/note").st_mode));
    EXPECT_EQ(contents(shared + "/note"), "alice's note\n");
}

// Contents of a raw device go back only onto a device the operator could
// write himself, even one that sits in a directory of his.
TEST_F(Setuid, RawContentsGoOnlyOntoADeviceTheOperatorMayWrite)
{
    std::string work = make_dir("home/w", OPERATOR, 0755);
    std::string node = work + "/zero";
    ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);  // like /dev/zero
    put(home + "/qebraw", node + " 8k 4k 0\n", OPERATOR, 0644);
    put(home + "/qebsmartrest", "", OPERATOR, 0644);
    qeb_env as_root = env;
    run_result made = run_qeb(as_root, {"-c", "-r", node, "-f", home + "/raw.qeb"});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(chown((home + "/raw.qeb").c_str(), OPERATOR, OPERATOR), 0);

    run_result r = as_operator({"-x", "-uc", "-r", node, "-f", home + "/raw.qeb"});
    EXPECT_TRUE(has_code(r.err, "E016")) << r.err;
    EXPECT_EQ(r.status, 2) << r.err;
}

// A directory the operator replaces by a link to root's directory between
// two entries gets nothing there: the second entry goes into the directory
// held open for the first (wherever it was moved), or is refused with its
// message.
TEST_F(Setuid, DirectoryReplacedBetweenEntriesIsCheckedAgain)
{
    std::string work = make_dir("home/w", OPERATOR, 0755);
    make_dir("home/w/d", OPERATOR, 0755);
    put(work + "/d/a", "first\n", OPERATOR, 0644);
    put(work + "/d/x", "second\n", OPERATOR, 0644);
    run_result made = as_operator({"-c", "-f", home + "/two.qeb", "d/a", "d/x"}, work);
    ASSERT_EQ(made.status, 0) << made.err;

    std::string into = make_dir("home/into", OPERATOR, 0755);
    std::string fifo = home + "/replies";
    std::string queries = home + "/queries";
    make_fifo(fifo);

    // Replace d by a link to root's directory just before answering the
    // question for d/x.
    pid_t helper = answer_questions(queries, fifo, "d/x", into + "/d", locked);
    run_result r = as_operator({"-x", "-w", "-I", "q," + queries, "-I", "r," + fifo, "-f",
                                home + "/two.qeb"}, into);
    stop(helper);
    EXPECT_EQ(contents(into + "/d.old/a"), "first\n") << r.err;
    EXPECT_NE(access((locked + "/x").c_str(), F_OK), 0) << "an entry was made in root's directory";
    EXPECT_TRUE(contents(into + "/d.old/x") == "second\n" || has_code(r.err, "W057")) << r.err;
}

// Objects the operator cannot examine (in a directory of root's he cannot
// search, reached through a link of his) all get the same W013, whether
// they are there or not.
TEST_F(Setuid, ObjectsOutOfReachCannotBeToldFromMissingOnes)
{
    std::string hidden = make_dir("hidden", 0, 0700);
    put(hidden + "/x", "x\n", 0, 0644);
    std::string work = make_dir("home/w", OPERATOR, 0755);
    ASSERT_EQ(symlink(hidden.c_str(), (work + "/d").c_str()), 0);
    run_result r = as_operator({"-c", "-f", home + "/a.qeb", "d/x", "d/nothere"}, work);
    EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"W013", "W013"})) << r.err;
}

// Restoring into a directory of root's the operator cannot search (through
// a link of his) tells him nothing of what is there: every entry is
// refused alike, whether a newer file is there or nothing.
TEST_F(Setuid, RestoreOutOfReachTellsNothingOfWhatIsThere)
{
    std::string work = make_dir("home/w", OPERATOR, 0755);
    make_dir("home/w/d", OPERATOR, 0755);
    put(work + "/d/x", "x\n", OPERATOR, 0644);
    put(work + "/d/nothere", "n\n", OPERATOR, 0644);
    age(work + "/d/x");
    age(work + "/d/nothere");
    run_result made = as_operator({"-c", "-f", home + "/a.qeb", "d/x", "d/nothere"}, work);
    ASSERT_EQ(made.status, 0) << made.err;

    std::string hidden = make_dir("hidden", 0, 0700);
    put(hidden + "/x", "root's newer x\n", 0, 0644);
    std::string into = make_dir("home/into", OPERATOR, 0755);
    ASSERT_EQ(symlink(hidden.c_str(), (into + "/d").c_str()), 0);
    run_result r = as_operator({"-x", "-f", home + "/a.qeb", "d/x", "d/nothere"}, into);
    // E222: the directory d of the archive does not replace his link d.
    EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"E222", "W057", "W057"})) << r.err;
    EXPECT_EQ(contents(hidden + "/x"), "root's newer x\n");
}

// A directory the walk is reading, replaced by a link to root's directory
// while one of its subdirectories is walked, is not read any further: the
// walk opens it again (at the position reached) only as the operator.
TEST_F(Setuid, DirectoryReplacedDuringItsWalkIsNotListed)
{
    std::string hidden = make_dir("hidden", 0, 0700);
    for (int i = 0; i < 40; ++i)
        put(hidden + "/leak-" + std::to_string(i), "", 0, 0644);
    std::string work = make_dir("home/w", OPERATOR, 0755);
    std::string d = make_dir("home/w/d", OPERATOR, 0755);
    // More subdirectories than one read of the directory returns, so that
    // the walk must open it again after the first of them.
    for (int i = 0; i < 1000; ++i) {
        std::string sub = d + "/s-" + std::to_string(i);
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        ASSERT_EQ(chown(sub.c_str(), OPERATOR, OPERATOR), 0);
        put(sub + "/f", "", OPERATOR, 0644);
    }
    std::string fifo = home + "/replies";
    std::string queries = home + "/queries";
    make_fifo(fifo);

    // Replaced while the first subdirectory is walked, at its file's question.
    pid_t helper = answer_questions(queries, fifo, "/f", d, hidden);
    run_result r = as_operator({"-c", "-w", "-I", "q," + queries, "-I", "r," + fifo, "-f",
                                home + "/a.qeb", "d"}, work);
    stop(helper);
    ASSERT_TRUE(S_ISLNK(status(d).st_mode)) << "the directory was never replaced";
    std::string seen = r.out + r.err + contents(queries);
    EXPECT_EQ(seen.find("leak-"), std::string::npos) << r.err;
    EXPECT_TRUE(has_code(r.err, "E016")) << r.err;
}

// What the operator restores is his own, whoever the archive names as the
// owner: another owner's set-id bits go (W021), and no owner is given away.
TEST_F(Setuid, RestoredFilesBelongToTheOperator)
{
    std::string src = make_dir("rootsrc", 0, 0755);
    make_dir("rootsrc/tree", ALICE, 0750);
    put(src + "/tree/tool", "alice's tool\n", ALICE, 04755);
    put(src + "/tree/conf", "root's file\n", 0, 0640);
    qeb_env as_root = env;
    as_root.cwd = src;
    run_result made = run_qeb(as_root, {"-c", "-f", home + "/tree.qeb", "tree"});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(chown((home + "/tree.qeb").c_str(), OPERATOR, OPERATOR), 0);

    run_result r = as_operator({"-x", "-f", home + "/tree.qeb"});
    EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"W021"})) << r.err;
    for (const char* name : {"tree", "tree/tool", "tree/conf"}) {
        struct stat st = status(home + "/" + name);
        EXPECT_EQ(st.st_uid, OPERATOR) << name;
        EXPECT_EQ(st.st_gid, OPERATOR) << name;
    }
    EXPECT_EQ(status(home + "/tree/tool").st_mode & 07777, 0755u);
    EXPECT_EQ(status(home + "/tree/conf").st_mode & 07777, 0640u);
    EXPECT_EQ(contents(home + "/tree/conf"), "root's file\n");
}

// The commands the run starts have the operator's ids only: none of root's
// is left in the saved ids for them to take back.
TEST_F(Setuid, CommandsRunWithNothingOfRootsIds)
{
    std::string script = home + "/mount";
    put(script, "#!/bin/sh\ngrep -E '^(Uid|Gid):' /proc/self/status > '" + home + "/ids'\n", OPERATOR, 0755);
    env.vars["MOUNTCMD"] = script;
    env.vars["UNMOUNTCMD"] = "/bin/true";
    run_result r = as_operator({"-c", "-f", "m.qeb", "data"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(contents(home + "/ids"), "Uid:\t65534\t65534\t65534\t65534\nGid:\t65534\t65534\t65534\t65534\n");
}

}  // namespace
