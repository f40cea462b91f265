// What the operator asked stays as validation left it: whole runs, start-up
// and every pass in this process (a child of the test, so that each run is
// a fresh one), whose passes adopt sizes from archive headers, fit the
// shared memory, cycle and change devices, take a label typed at the media
// prompt and hear "g" at a confirmation. At the end of each run the options
// must equal the copy taken when start-up returned.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app/startup.h"
#include "base/end_run.h"
#include "base/session.h"
#include "base/signals.h"
#include "codec/compression.h"
#include "config/devtab.h"
#include "create/create.h"
#include "device/blockio.h"
#include "format/block.h"
#include "harness.h"
#include "restore/read_pass.h"
#include "select/patterns.h"
#include "sys/timed.h"

namespace {

constexpr int OPTIONS_CHANGED = 99;     // exit status of a run whose options moved
constexpr int STARTUP_NEVER_DONE = 98;  // the run ended inside start-up

const run_options* validated;  // the copy taken when start-up returned

void compare_and_exit(int status)
{
    if (!validated)
        _exit(STARTUP_NEVER_DONE);
    _exit(run_opts == *validated ? status : OPTIONS_CHANGED);
}

// One run as main has it, in a child process; returns its exit status.
int run_in_child(const temp_dir& dir, const std::vector<std::string>& args,
                 const std::string& stdin_data)
{
    dir.write("stdin", stdin_data);
    pid_t pid = fork();
    if (pid == 0) {
        qeb_env env(dir);
        clearenv();
        for (const auto& [name, value] : env.vars)
            setenv(name.c_str(), value.c_str(), 1);
        if (chdir(dir.path.c_str()) != 0)
            _exit(97);
        int in = open("stdin", O_RDONLY);
        int out = open("out", O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(97);
        reset_base_for_tests();
        reset_config_for_tests();
        reset_sys_for_tests();
        reset_format_for_tests();
        reset_codec_for_tests();
        reset_select_for_tests();
        reset_device_for_tests();
        reset_create_for_tests();
        reset_restore_for_tests();
        reset_app_for_tests();
        end_run_instead_of_exit(compare_and_exit);
        install_signals();
        std::vector<std::string> words{"qeb"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        startup(static_cast<int>(words.size()), argv.data());
        static run_options copy = run_opts;
        validated = &copy;
        run_passes();
        end_run();
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct kept_case {
    const char* what;
    std::vector<std::string> args;
    std::string stdin_data;  // the file list of "-", or the answers of -I r,reply
    int status;
};

}  // namespace

TEST(OptionsKept, WholeRunsLeaveTheValidatedOptionsAsTheyWere)
{
    temp_dir dir;
    // Files as devices, no overwrite protection; enough data for four
    // volumes of 40 blocks.
    dir.write("qebtab", "#+ OVERWRITEPROTECT=NO\n- size=0 seek=0\nvol1|vol2|vol3|vol4 size=0\n");
    for (const char* side : {"qebxpat", "qebsmartrest", "qebraw"})
        dir.write(side, "");
    dir.mkdir("t");
    dir.mkdir("t/sub");
    std::string data;
    for (int i = 0; i < 120000; ++i)
        data += static_cast<char>('a' + (i * 7 + i / 13) % 26);
    dir.write("t/one", data);
    dir.write("t/sub/two", data.substr(0, 90000));
    dir.write("t/sub/three", data.substr(5000, 40000));
    const kept_case cases[] = {
        {"creation with double buffering and a label", {"-c", "-D", "-L", "first", "-QV", "-f", "one.qeb", "t"}, "", 0},
        {"listing adopts the header's sizes", {"-tv", "-f", "one.qeb"}, "", 0},
        {"listing with double buffering", {"-t", "-D", "-f", "one.qeb"}, "", 0},
        {"header information", {"-g", "-f", "one.qeb"}, "", 0},
        {"compressed creation compared", {"-c", "-Z", "-d", "-f", "z.qeb", "t"}, "", 0},
        {"names from standard input, then compared", {"-c", "-d", "-f", "s.qeb", "-"}, "t\nt/sub\n", 0},
        {"volumes cycled, then a label and a device typed",
         {"-c", "-s", "40b", "-f", "vol1", "-f", "vol2", "-f", "vol3", "-I", "q,query", "-I", "r,reply", "t"},
         "l\nlabel4\nn\nvol4\n", 0},
        {"the volumes listed", {"-t", "-f", "vol1", "-f", "vol2", "-f", "vol3", "-f", "vol4"}, "", 0},
        {"extraction confirmed with g", {"-x", "-w", "-u", "a", "-I", "q,query", "-I", "r,reply", "-f", "one.qeb"}, "g\n", 0},
    };
    for (const kept_case& c : cases) {
        SCOPED_TRACE(c.what);
        bool replies = false;
        for (const std::string& a : c.args)
            replies = replies || a == "r,reply";
        if (replies) {
            dir.write("query", "");
            dir.write("reply", c.stdin_data);
        }
        EXPECT_EQ(run_in_child(dir, c.args, replies ? "" : c.stdin_data), c.status)
            << dir.read("out");
        dir.write("out", "");
    }
}
