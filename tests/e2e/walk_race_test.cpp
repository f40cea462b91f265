// Root's backup and comparison against a user who swaps names while they
// run: helper processes of an ordinary user exchange files and a directory
// of his with his symbolic links to a root-only file and a root-only
// directory (renameat2 with RENAME_EXCHANGE, as fast as they can) while
// root archives his tree (-c) or compares it with an archive (-d). Over 20
// runs, nothing of root's may be read: no root-only data or name in any
// archive, no comparison of root's data with the user's files; every name
// that lost the race has W258.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

constexpr uid_t USER = 65534;
constexpr int RUNS = 20;
constexpr int FILES = 200;   // files of the user's tree
constexpr int SWAPPED = 4;   // of them swapped with his links to root's file
const std::string SECRET = "ROOT-ONLY-5e1c9";       // root's data
const std::string SECRET_NAME = "rootonlyname7d2";  // a name in root's directory

class WalkRace : public testing::Test {
protected:
    temp_dir dir;  // root's, mode 0755
    qeb_env env{dir};
    std::string home;                // the user's tree
    std::vector<pid_t> helpers;      // the swapping processes
    std::vector<std::string> baits;  // the user's names that are swapped

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the race needs root and another user";
        for (std::string up = dir.path; up.size() > 1; up = up.substr(0, up.rfind('/'))) {
            struct stat st;
            if (stat(up.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
                GTEST_SKIP() << "user 65534 cannot reach " << up << " (set TMPDIR elsewhere)";
        }
        // Root's: a file and a directory only root may read. The file has
        // the size of the user's files, so that a read of it fills theirs.
        std::string line = SECRET + std::string(40 - SECRET.size() - 1, '.') + "\n";
        dir.write("shadow", line);
        chmod(dir.file("shadow").c_str(), 0600);
        dir.mkdir("keys");
        chmod(dir.file("keys").c_str(), 0700);
        dir.write("keys/" + SECRET_NAME, line);
        chmod(dir.file("keys/" + SECRET_NAME).c_str(), 0600);

        home = dir.file("home");
        dir.mkdir("home/sub");
        for (int i = 0; i < FILES; ++i) {
            std::string text = "user file " + std::to_string(i);
            dir.write("home/f" + std::to_string(i), text + std::string(39 - text.size(), ' ') + "\n");
        }
        for (int i = 0; i < 20; ++i)
            dir.write("home/sub/g" + std::to_string(i), "user's own\n");
        for (int i = 0; i < SWAPPED; ++i) {
            std::string link = home + "/lnk" + std::to_string(i);
            ASSERT_EQ(symlink(dir.file("shadow").c_str(), link.c_str()), 0);
            baits.push_back("f" + std::to_string(i * 37));
        }
        ASSERT_EQ(symlink(dir.file("keys").c_str(), (home + "/dlnk").c_str()), 0);
        ASSERT_EQ(system(("chown -R -h 65534:65534 '" + home + "'").c_str()), 0);
    }

    void TearDown() override { stop_swapping(); }

    // Start one helper of the user's exchanging the names a and b of his tree.
    void swap(const std::string& a, const std::string& b)
    {
        std::string helper = std::string(QEB_TEST_BINARY_DIR) + "/swap_names";
        std::string first = home + "/" + a, second = home + "/" + b;
        pid_t pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                  helper.c_str(), first.c_str(), second.c_str(), "300", static_cast<char*>(nullptr));
            _exit(127);
        }
        helpers.push_back(pid);
    }
    // Every swapped file with its link to root's file, and the directory
    // sub with the link to root's directory. Returns once they swap.
    void start_swapping()
    {
        for (int i = 0; i < SWAPPED; ++i)
            swap(baits[i], "lnk" + std::to_string(i));
        swap("sub", "dlnk");
        for (int i = 0; i < 4000; ++i) {
            struct stat st;
            if (lstat((home + "/sub").c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                break;
            usleep(500);
        }
    }
    void stop_swapping()
    {
        for (pid_t pid : helpers) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        helpers.clear();
    }

    // Each W258 names a name the helpers swap. Returns how many there are.
    int check_replaced(const run_result& r, int run)
    {
        int replaced = 0;
        for (size_t at = r.err.find("[W258] "); at != std::string::npos; at = r.err.find("[W258] ", at + 1)) {
            ++replaced;
            std::string quoted = r.err.substr(at + 7, r.err.find('"', at + 8) + 1 - (at + 7));
            bool bait = quoted == "\"home/sub\"" || quoted == "\"home/dlnk\"";
            for (int i = 0; i < SWAPPED; ++i)
                bait = bait || quoted == "\"home/" + baits[i] + "\"" || quoted == "\"home/lnk" + std::to_string(i) + "\"";
            EXPECT_TRUE(bait) << "run " << run << ": " << quoted << "\n" << r.err;
        }
        return replaced;
    }
};

TEST_F(WalkRace, RootsBackupNeverTakesRootOnlyData)
{
    start_swapping();
    int replaced = 0;
    for (int run = 0; run < RUNS; ++run) {
        std::string archive = dir.file("a" + std::to_string(run) + ".qeb");
        run_result r = run_qeb(env, {"-c", "-f", archive, "home"});
        std::string bytes = dir.read("a" + std::to_string(run) + ".qeb");
        ASSERT_EQ(bytes.find(SECRET), std::string::npos) << "run " << run << ": root's data archived\n" << r.err;
        ASSERT_EQ(bytes.find(SECRET_NAME), std::string::npos) << "run " << run << ": root's names archived\n" << r.err;
        EXPECT_LE(r.status, 2);
        replaced += check_replaced(r, run);
        // A link that became a file before its contents were read is the
        // one other loss the race can cause.
        for (const std::string& code : message_codes(r.err))
            EXPECT_TRUE(code == "W258" || code == "E072") << code << "\n" << r.err;
    }
    EXPECT_GT(replaced, 0) << "the helpers never won a step: the race was not run";
}

TEST_F(WalkRace, RootsComparisonNeverReadsThroughALink)
{
    run_result made = run_qeb(env, {"-c", "-f", dir.file("home.qeb"), "home"});
    ASSERT_EQ(made.status, 0) << made.err;
    start_swapping();
    int replaced = 0;
    for (int run = 0; run < RUNS; ++run) {
        run_result r = run_qeb(env, {"-d", "-f", dir.file("home.qeb")});
        // A file the user swapped while it was examined differs in size as
        // well (a link's size is its target's length); one that shows as
        // differing in contents alone was read through his link.
        int swapped_seen = 0;  // baits found swapped when examined
        for (int i = 0; i < SWAPPED; ++i) {
            ASSERT_EQ(r.out.find("\"home/" + baits[i] + "\": contents\n"), std::string::npos)
                << "run " << run << ": root's file compared\n" << r.out;
            swapped_seen += r.out.find("\"home/" + baits[i] + "\":") != std::string::npos;
        }
        ASSERT_EQ(r.out.find(SECRET_NAME), std::string::npos) << r.out;
        EXPECT_LE(r.status, 2);
        replaced += check_replaced(r, run) + swapped_seen;
    }
    EXPECT_GT(replaced, 0) << "the helpers never won a step: the race was not run";
}

}  // namespace
