// The restore against a user who swaps names while it runs: a helper
// process of an ordinary user exchanges a directory of the restore and a
// symbolic link to a directory he may not write (renameat2 with
// RENAME_EXCHANGE, as fast as it can) while a few hundred entries are
// restored into a directory he can write, by root and by the user himself
// through a set-user-id root installation. Over 20 runs of each, nothing
// may be created, linked, chowned or chmodded outside the restore, and
// every entry that lost the race (is not restored) has a message naming it.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "snapshot.h"

namespace {

constexpr uid_t USER = 65534;
constexpr int RUNS = 20;
constexpr int FILES = 150;  // files in the swapped directory, each with a second name elsewhere

class Race : public testing::Test {
protected:
    temp_dir dir;  // root's, mode 0755
    qeb_env env{dir};
    std::string area;     // where the entries are restored: the user may write it
    std::vector<std::string> names;  // every file the archive holds, in order

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the race needs root and another user";
        for (std::string up = dir.path; up.size() > 1; up = up.substr(0, up.rfind('/'))) {
            struct stat st;
            if (stat(up.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
                GTEST_SKIP() << "user 65534 cannot reach " << up << " (set TMPDIR elsewhere)";
        }
        area = dir.file("area");
        env.vars["QEBSMARTREST"] = dir.file("qebsmartrest");
        env.vars["QEBEXECLOG"] = dir.file("execlog");
        dir.write("qebsmartrest", "");
        dir.write("execlog", "");
        chmod(dir.file("execlog").c_str(), 0666);  // the operator logs too
        // Places the user must not reach through the restore, each holding
        // files with the names the archive holds.
        for (const char* place : {"outside", "alice", "locked"}) {
            dir.mkdir(std::string(place) + "/sub");
            for (int i = 0; i < 10; ++i)
                dir.write(std::string(place) + "/f" + std::to_string(i), std::string(place) + "'s file\n");
        }
        ASSERT_EQ(system(("chown -R 4321:4321 '" + dir.file("alice") + "'").c_str()), 0);

        // The archive, made by the program: entries alternate between the
        // directory the user swaps and another one, so that the swapped one
        // is reached again for every entry; the second names of the files
        // lie in the other one and name the swapped directory.
        dir.mkdir("src/sub");
        dir.mkdir("src/plain");
        std::string list = "sub\nplain\n";
        for (int i = 0; i < FILES; ++i) {
            std::string f = "sub/f" + std::to_string(i);
            dir.write("src/" + f, "restored " + f + "\n");
            chmod(dir.file("src/" + f).c_str(), 04755);
            std::string g = "plain/g" + std::to_string(i);
            dir.write("src/" + g, "restored " + g + "\n");
            std::string h = "plain/h" + std::to_string(i);
            link(dir.file("src/" + f).c_str(), dir.file("src/" + h).c_str());
            list += f + "\n" + g + "\n" + h + "\n";
            names.insert(names.end(), {f, g, h});
            if (i % 10 == 0) {
                std::string d = "sub/d" + std::to_string(i);
                dir.mkdir("src/" + d);
                dir.write("src/" + d + "/x", "deeper\n");
                list += d + "\n" + d + "/x\n";
                names.push_back(d + "/x");
            }
        }
        qeb_env in_src = env;
        in_src.cwd = dir.file("src");
        run_result made = run_qeb(in_src, {"-c", "-PF", "-f", dir.file("race.qeb"), "-"}, list);
        ASSERT_EQ(made.status, 0) << made.err;
        chmod(dir.file("race.qeb").c_str(), 0644);
    }

    // A fresh area of the user's: his directory sub and his link lnk to
    // target, which the helper then exchanges. Returns the helper's pid.
    pid_t start_swapping(const std::string& target)
    {
        system(("rm -rf '" + area + "'").c_str());
        mkdir(area.c_str(), 0755);
        chown(area.c_str(), USER, USER);
        mkdir((area + "/sub").c_str(), 0755);
        chown((area + "/sub").c_str(), USER, USER);
        symlink(target.c_str(), (area + "/lnk").c_str());
        lchown((area + "/lnk").c_str(), USER, USER);
        std::string helper = std::string(QEB_TEST_BINARY_DIR) + "/swap_names";
        pid_t pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                  helper.c_str(), (area + "/sub").c_str(), (area + "/lnk").c_str(), "60",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // Until the exchanges have begun.
        for (int i = 0; i < 2000; ++i) {
            struct stat st;
            if (lstat((area + "/sub").c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                break;
            usleep(500);
        }
        return pid;
    }
    static void stop_swapping(pid_t pid)
    {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }

    // Everything outside the area that the restore must leave alone.
    std::map<std::string, object_status> outside_area()
    {
        std::map<std::string, object_status> objects;
        for (const char* place : {"outside", "alice", "locked"})
            snapshot_tree(dir.file(place), &objects);
        DIR* d = opendir(dir.path.c_str());
        while (dirent* e = d ? readdir(d) : nullptr) {
            object_status o;
            std::string path = dir.file(e->d_name);
            std::string name = e->d_name;
            if (name != "." && name != ".." && name != "area" && name != "execlog" &&
                lstat(path.c_str(), &o.st) == 0 && !objects.count(path))
                objects[path] = o;
        }
        if (d)
            closedir(d);
        return objects;
    }

    // Each entry not restored has a message naming it. Returns how many
    // lost the race.
    int check_entries(const run_result& r, int run)
    {
        int lost = 0;
        for (const std::string& name : names) {
            std::string here = read_no_follow(area + "/" + name);
            if (here == "restored " + name + "\n" || here == "deeper\n" ||
                (name[6] == 'h' && here == "restored sub/f" + name.substr(7) + "\n"))
                continue;
            ++lost;
            EXPECT_NE(r.err.find("\"" + name + "\""), std::string::npos)
                << "run " << run << ": " << name << " lost without a message\n" << r.err;
        }
        return lost;
    }
};

TEST_F(Race, RootsRestoreIsNeverSentOutside)
{
    int lost = 0;
    for (int run = 0; run < RUNS; ++run) {
        // His link leads to root's directory, or to another user's.
        std::string target = dir.file(run % 2 ? "alice" : "outside");
        auto before = outside_area();
        pid_t helper = start_swapping(target);
        qeb_env e = env;
        e.cwd = area;
        run_result r = run_qeb(e, {"-x", "-f", dir.file("race.qeb")});
        stop_swapping(helper);
        ASSERT_EQ(tree_changes(before, outside_area()), "") << "run " << run << "\n" << r.err;
        lost += check_entries(r, run);
        EXPECT_LE(r.status, 2);
        for (const std::string& code : message_codes(r.err))
            EXPECT_TRUE(code == "E255" || code == "W057" || code == "E222" || code == "E045") << code << "\n" << r.err;
    }
    EXPECT_GT(lost, 0) << "the helper never won a step: the race was not run";
}

TEST_F(Race, ASetUserIdOperatorIsNeverSentOutside)
{
    dir.mkdir("bin");
    std::string program = dir.file("bin/qeb");
    ASSERT_EQ(system(("cp '" + std::string(QEB_PLAIN_BINARY) + "' '" + program + "'").c_str()), 0);
    ASSERT_EQ(chown(program.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(program.c_str(), 04755), 0);
    int lost = 0;
    for (int run = 0; run < RUNS; ++run) {
        auto before = outside_area();
        pid_t helper = start_swapping(dir.file("locked"));
        run_result r = run_program("/usr/bin/setpriv",
                                   {"--reuid=65534", "--regid=65534", "--clear-groups", program, "-x", "-f",
                                    dir.file("race.qeb")},
                                   env.vars, area);
        stop_swapping(helper);
        if (run == 0 && has_code(r.err, "W171"))
            GTEST_SKIP() << "the set-user-id bit has no effect here (nosuid mount or no_new_privs)";
        ASSERT_EQ(tree_changes(before, outside_area()), "") << "run " << run << "\n" << r.err;
        lost += check_entries(r, run);
        // What he restores is his: the archived set-user-id bits go (W021).
        // His own link is followed as he could follow it himself; where it
        // leads to a file of the name that he may not write, the system
        // refuses the write (E056).
        for (const std::string& code : message_codes(r.err))
            EXPECT_TRUE(code == "W021" || code == "W057" || code == "E045" || code == "E222" || code == "E016" ||
                        code == "E056")
                << code << "\n" << r.err;
    }
    EXPECT_GT(lost, 0) << "the helper never won a step: the race was not run";
}

}  // namespace
