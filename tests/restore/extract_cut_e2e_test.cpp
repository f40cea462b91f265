// A restore that ends inside a file (the operator quits at the media prompt,
// a signal ends the run, the file system fills up) must not leave a file
// that looks restored: a later restore of the same archive would take it
// as up to date and keep the corrupt copy.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

using strings = std::vector<std::string>;

class CutFile : public testing::Test {
protected:
    temp_dir dir;
    qeb_env env{dir};
    std::string big;  // the data of src/big, which spans two volumes

    void SetUp() override
    {
        dir.write("qebsmartrest", "");
        dir.mkdir("src");
        dir.mkdir("out");
        big.resize(300000);
        uint32_t x = 12345;
        for (char& c : big) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        dir.write("src/big", big);
        dir.write("src/small", "small\n");
        struct timespec times[2] = {{1200000000, 0}, {1200000000, 0}};
        utimensat(AT_FDCWD, dir.file("src/big").c_str(), times, 0);
        // Two volumes of 100 blocks: big is cut by the end of the first.
        dir.write("query", "");
        dir.write("reply", "y\n");  // the second volume file may be made
        run_result made = qeb({"-c", "-s", "100b", "-f", "v1", "-f", "v2", "src"}, dir.path);
        ASSERT_LE(made.status, 1) << made.err;
        struct stat st;
        ASSERT_EQ(stat(dir.file("v2").c_str(), &st), 0) << made.err;
    }
    // qeb with its questions in "query", answered from "reply".
    run_result qeb(strings args, const std::string& cwd, const std::string& answers = "")
    {
        if (!answers.empty())
            dir.write("reply", answers);
        args.insert(args.begin() + 1, {"-I", "q," + dir.file("query"), "-I", "r," + dir.file("reply")});
        qeb_env e = env;
        e.cwd = cwd;
        return run_qeb(e, args);
    }
    struct stat status_of(const std::string& name)
    {
        struct stat st {};
        if (lstat(dir.file(name).c_str(), &st) != 0)
            st.st_ino = 0;
        return st;
    }
};

TEST_F(CutFile, QuitAtTheMediaPromptLeavesNoFileThatLooksRestored)
{
    // A new file: removed.
    run_result r = qeb({"-x", "-f", dir.file("v1")}, dir.file("out"), "q\n");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(message_codes(r.err), (strings{"E201", "W019"})) << r.err;
    EXPECT_NE(r.err.find("\"src/big\": warning - file was truncated"), std::string::npos) << r.err;
    EXPECT_EQ(status_of("out/src/big").st_ino, 0u);
    EXPECT_EQ(dir.read("out/src/small"), "small\n");

    // Over an older file: root's run replaces it by a new file, so the old
    // one stays as it was, and older than the archive.
    dir.write("out/src/big", "an older copy");
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, dir.file("out/src/big").c_str(), old_times, 0);
    r = qeb({"-x", "-f", dir.file("v1")}, dir.file("out"), "q\n");
    EXPECT_EQ(message_codes(r.err), (strings{"E201", "W019"})) << r.err;
    EXPECT_EQ(dir.read("out/src/big"), "an older copy");
    EXPECT_EQ(status_of("out/src/big").st_mtime, 1000000000);

    // The next restore from both volumes restores it whole.
    r = qeb({"-x", "-f", dir.file("v1"), "-f", dir.file("v2")}, dir.file("out"), "\n");
    EXPECT_LE(r.status, 1) << r.err;
    EXPECT_EQ(dir.read("out/src/big"), big) << r.err;
    EXPECT_EQ(status_of("out/src/big").st_mtime, 1200000000);
}

TEST_F(CutFile, ASignalInTheMiddleOfAFileLeavesNoFileThatLooksRestored)
{
    // The archive comes through a pipe that stops in the middle of big;
    // the restore is then ended by a termination signal.
    std::string script =
        "head -c 150000 v1 > part && mkfifo feed || exit 90\n"
        "{ cat part; sleep 30; } > feed & feeder=$!\n"
        "cd out && '" + qeb_binary() + "' -x -f - < ../feed 2> ../stderr & pid=$!\n"
        "n=0; while [ ! -s out/src/big ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done\n"
        "sleep 0.3; kill -TERM $pid; wait $pid; status=$?\n"
        "kill $feeder 2>/dev/null; exit $status\n";
    run_result r = run_program("/bin/sh", {"-c", script}, env.vars, dir.path);
    std::string err = dir.read("stderr");
    EXPECT_EQ(r.status, 2) << err << r.err;
    EXPECT_EQ(message_codes(err), (strings{"E157", "W019"})) << err;  // the signal, then the file
    EXPECT_EQ(status_of("out/src/big").st_ino, 0u);
    EXPECT_NE(dir.read("execlog").find("\"src/big\": warning - file was truncated"), std::string::npos);
}

TEST_F(CutFile, AFullFileSystemLeavesNoFileThatLooksRestored)
{
    dir.mkdir("small");
    ASSERT_EQ(mount("tmpfs", dir.file("small").c_str(), "tmpfs", 0, "size=128k"), 0);
    run_result r = qeb({"-x", "-f", dir.file("v1"), "-f", dir.file("v2")}, dir.file("small"), "\n");
    std::string small_copy = status_of("small/src/small").st_ino ? dir.read("small/src/small") : "";
    bool left = status_of("small/src/big").st_ino != 0;
    umount(dir.file("small").c_str());
    EXPECT_NE(r.status, 0) << r.err;
    strings seen = message_codes(r.err);
    EXPECT_TRUE(seen.size() >= 1 && seen.back() == "W019") << r.err;
    EXPECT_NE(r.err.find("\"src/big\": warning - file was truncated"), std::string::npos) << r.err;
    EXPECT_FALSE(left);
    EXPECT_EQ(small_copy, "small\n");  // the files that fit are there

    // With room, the same archive restores it whole.
    r = qeb({"-x", "-f", dir.file("v1"), "-f", dir.file("v2")}, dir.file("small"), "\n");
    EXPECT_LE(r.status, 1) << r.err;
    EXPECT_EQ(dir.read("small/src/big"), big) << r.err;
}

}  // namespace
