// The remove log through the program: a file of rm commands for the
// administrator to run, listing the temporary names of running programs
// that could not be removed. Linux lets such a name go, so the test makes
// the files that stand for running programs busy the way other systems do
// (tests/tools/busy). Names come from the archive: none may end an rm
// command or start another one, and the file is root's alone, whatever the
// umask.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "read_pass_fixture.h"

namespace {

TEST(RemoveLog, NamesCannotMakeCommandsAndTheFileIsPrivate)
{
    temp_dir dir;
    dir.write("qebsmartrest", "");
    qeb_env env(dir);
    env.cwd = dir.file("out");
    env.vars["LD_PRELOAD"] = std::string(QEB_TEST_BINARY_DIR) + "/libbusy.so";
    env.vars["ASAN_OPTIONS"] += ":verify_asan_link_order=0";

    // Directories whose names an archive chose, each holding a running
    // program that the archive replaces by a symbolic link.
    const std::vector<std::string> places = {"x\nrm -rf ~ \n#", "a;touch owned", "q'uote $(id)", "plain"};
    archive_writer w;
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    for (const std::string& place : places) {
        ASSERT_EQ(mkdir(dir.file("out/" + place).c_str(), 0755), 0);
        dir.write("out/" + place + "/prog", "running program");
        ASSERT_EQ(chmod(dir.file("out/" + place + "/prog").c_str(), 01755), 0);
        entry e;
        e.path = place + "/prog";
        e.mode = S_IFLNK | 0777;
        e.link = "new";
        e.mtime = 2000000000;
        w.add(e);
    }
    w.finish().save(dir.file("archive"));

    mode_t old_mask = umask(0);
    run_result r = run_qeb(env, {"-x", "-f", "../archive"});
    umask(old_mask);
    EXPECT_EQ(message_codes(r.err), std::vector<std::string>{"W244"}) << r.err;

    struct stat st;
    ASSERT_EQ(stat(dir.file("removelog").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string log = dir.read("removelog");
    std::vector<std::string> commands;
    for (const std::string& line : lines_of(log)) {
        if (line.empty() || line[0] == '#')
            continue;
        ASSERT_EQ(line.rfind("rm  ", 0), 0u) << "a line that is no rm command:\n" << log;
        commands.push_back(line);
    }
    ASSERT_EQ(commands.size(), places.size()) << log;
    const std::string out = dir.file("out");
    EXPECT_EQ(commands[0].rfind("rm  '" + out + "/x\\012rm -rf ~ \\012#/DELETE.", 0), 0u) << commands[0];
    EXPECT_EQ(commands[1].rfind("rm  '" + out + "/a;touch owned/DELETE.", 0), 0u) << commands[1];
    EXPECT_EQ(commands[2].rfind("rm  '" + out + "/q'\\''uote $(id)/DELETE.", 0), 0u) << commands[2];
    EXPECT_EQ(commands[3].rfind("rm  " + out + "/plain/DELETE.", 0), 0u) << commands[3];

    // Run as it is meant to be, once the programs have stopped, the log
    // removes the names it can and does nothing else.
    env.vars.erase("LD_PRELOAD");
    run_result ran = run_program("/bin/sh", {dir.file("removelog")}, env.vars, env.cwd);
    EXPECT_NE(lstat(dir.file("out/owned").c_str(), &st), 0) << "a name ran a command";
    for (const std::string& place : {std::string("plain"), places[1], places[2]}) {
        std::string listed = dir.file("out/" + place);
        std::string names = run_program("/bin/ls", {"-A", listed}, env.vars, env.cwd).out;
        EXPECT_EQ(names, "prog\n") << place << ": " << ran.err;
    }
}

}  // namespace
