// The simulated tape drive (tests/tools/simdrive) that the device tests stage
// their drive failures on: each behaviour is driven through the preloaded
// library by simdrive_io (a sanitized program, as qeb's test build is) or by
// plain system tools, and checked against the answers and the backing files.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

using lines = std::vector<std::string>;

std::string tool_path(const std::string& name)
{
    return std::string(QEB_TEST_BINARY_DIR) + "/" + name;
}

// Splits program output into its lines.
lines split_lines(const std::string& text)
{
    lines out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A temporary directory with a drive configuration in it; "@" in texts
// given to it stands for the directory.
class SimDrive : public ::testing::Test {
protected:
    temp_dir dir;

    std::string at(const std::string& text) const
    {
        std::string out;
        for (char c : text)
            out += c == '@' ? dir.path : std::string(1, c);
        return out;
    }

    void config(const std::string& text) const { dir.write("drive.conf", at(text)); }

    std::map<std::string, std::string> env() const
    {
        return {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                {"SIMDRIVE_CONFIG", dir.file("drive.conf")},
                {"LD_PRELOAD", tool_path("libsimdrive.so")},
                {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1"}};
    }

    // Runs simdrive_io with the operations ("@" expanded); its output lines.
    lines io(const lines& ops) const
    {
        std::vector<std::string> args;
        for (auto& op : ops)
            args.push_back(at(op));
        run_result r = run_program(tool_path("simdrive_io"), args, env(), dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return split_lines(r.out);
    }

    run_result shell(const std::string& command) const
    {
        return run_program("/bin/sh", {"-c", at(command)}, env(), dir.path);
    }
};

TEST_F(SimDrive, DrivePathIsACharacterDeviceToStatAndAccess)
{
    config("drive @/tape\n mode 0660\n medium @/m1\n");
    dir.write("other", "x");
    EXPECT_EQ(io({"st:@/tape", "lst:@/tape", "xst:@/tape", "o:@/tape:r", "fst", "ac:@/tape:rw",
                  "st:@/other", "xst:@/other"}),
              (lines{"st 0 0 c0660", "lst 0 0 c0660", "xst 0 0 c0660", "o 0 0", "fst 0 0 c0660",
                     "ac 0 0", "st 0 0 f0644", "xst 0 0 f0644"}));

    // Plain tools see it too: the shell's test builtin and coreutils' statx.
    run_result r = shell("test -c @/tape && stat -c '%F %a' @/tape");
    EXPECT_EQ(r.out, "character special file 660\n") << r.err;

    // Owner and group are root: another user gets the "other" bits, none here.
    r = run_program("/usr/bin/setpriv",
                    {"--reuid=65534", "--regid=65534", "--clear-groups", tool_path("simdrive_io"),
                     at("ac:@/tape:r"), at("o:@/tape:r")},
                    env(), dir.path);
    EXPECT_EQ(split_lines(r.out), (lines{"ac -1 EACCES", "o -1 EACCES"})) << r.err;

    // Without the configuration the path is just a missing file.
    r = run_program(tool_path("simdrive_io"), {at("st:@/tape")},
                    {{"LD_PRELOAD", tool_path("libsimdrive.so")},
                     {"ASAN_OPTIONS", "verify_asan_link_order=0"}},
                    dir.path);
    EXPECT_EQ(r.out, "st -1 ENOENT\n") << r.err;
}

TEST_F(SimDrive, CapacityEndsTransfersAsTheRuleSays)
{
    struct row {
        std::string rule;
        bool reading;
        lines expected;
        size_t backing_size;
    } rows[] = {
        {"", false, {"w 1000 0", "w 1000 0", "w 500 0", "w 0 0"}, 2500},
        {"wend short ENOSPC", false, {"w 1000 0", "w 1000 0", "w 500 ENOSPC", "w 0 ENOSPC"}, 2500},
        {"wend fail ENOSPC", false, {"w 1000 0", "w 1000 0", "w -1 ENOSPC", "w -1 ENOSPC"}, 2000},
        {"wend shortfail EIO", false, {"w 1000 0", "w 1000 0", "w 500 EIO", "w -1 EIO"}, 2500},
        {"", true, {"r 1000 0", "r 1000 0", "r 500 0", "r 0 0"}, 3000},
        {"rend fail EIO", true, {"r 1000 0", "r 1000 0", "r -1 EIO", "r -1 EIO"}, 3000},
        {"rend shortfail 5", true, {"r 1000 0", "r 1000 0", "r 500 EIO", "r -1 EIO"}, 3000},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.rule + (c.reading ? " reading" : " writing"));
        config("drive @/tape\n medium @/m1\n capacity 2500\n " + c.rule + "\n");
        dir.write("m1", std::string(3000, 'x'));  // more than fits: reads stop at the capacity
        std::string op = c.reading ? "r:1000" : "w:1000";
        lines out = io({c.reading ? "o:@/tape:r" : "o:@/tape:w", op, op, op, op});
        EXPECT_EQ(lines(out.begin() + 1, out.end()), c.expected);
        EXPECT_EQ(dir.read("m1").size(), c.backing_size);
    }

    // A program that knows nothing of the drive meets the same end.
    config("drive @/tape\n medium @/m1\n capacity 2500\n wend fail ENOSPC\n");
    run_result r = shell("dd if=/dev/zero of=@/tape bs=1000 count=5");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(dir.read("m1"), std::string(2000, '\0'));
}

TEST_F(SimDrive, WriteProtectedMediumRefusesEveryWriteButReads)
{
    config("drive @/tape\n medium @/m1\n protect EROFS\n");
    dir.write("m1", "old archive");
    EXPECT_EQ(io({"o:@/tape:w", "w:2048", "dup", "w:2048", "o:@/tape:r", "rs:11"}),
              (lines{"o 0 0", "w -1 EROFS", "dup 0 0", "w -1 EROFS", "o 0 0", "rs 11 0 old archive"}));
    EXPECT_EQ(dir.read("m1"), "old archive");
}

TEST_F(SimDrive, UnformattedMediumFailsUntilFormatted)
{
    config("drive @/tape\n medium @/m1\n unformatted EIO ENXIO\n");
    EXPECT_EQ(io({"o:@/tape:r", "r:2048", "o:@/tape:w", "w:2048"}),
              (lines{"o 0 0", "r -1 EIO", "o 0 0", "w -1 ENXIO"}));

    // A format command stands for rewriting the configuration: the next
    // open of the drive takes the medium as it is now described.
    EXPECT_EQ(io({"o:@/tape:w", "put:@/drive.conf:drive @/tape\nmedium @/m1\n", "w:10",
                  "o:@/tape:w", "w:10"}),
              (lines{"o 0 0", "put 0 0", "w -1 ENXIO", "o 0 0", "w 10 0"}));
}

TEST_F(SimDrive, BadSpotFailsItsCountAcrossProcessesThenHeals)
{
    config("drive @/tape\n medium @/m1\n bad 2048 4096 EIO 2\n");
    // The failures are counted on disk: a second process (a reopen after a
    // media change, the double-buffering child) sees the spot half healed.
    EXPECT_EQ(io({"o:@/tape:w", "w:2048", "w:2048"}), (lines{"o 0 0", "w 2048 0", "w -1 EIO"}));
    EXPECT_EQ(io({"o:@/tape:w", "w:2048", "w:2048", "w:2048", "w:2048"}),
              (lines{"o 0 0", "w 2048 0", "w -1 EIO", "w 2048 0", "w 2048 0"}));
    EXPECT_EQ(dir.read("m1").size(), 6144u);

    // A spot that never heals, for reads only; writes pass over it.
    config("drive @/tape\n medium @/m1\n bad 0 1 EIO 0 read\n");
    EXPECT_EQ(io({"o:@/tape:w", "ws:data", "o:@/tape:r", "r:4", "r:4", "s:0"}),
              (lines{"o 0 0", "ws 4 0", "o 0 0", "r -1 EIO", "r -1 EIO", "s -1 ESPIPE"}));
}

TEST_F(SimDrive, AdvanceMovesPastTheFailedTransfer)
{
    config("drive @/tape\n advance\n medium @/m1\n bad 0 1 EIO 1 write\n");
    EXPECT_EQ(io({"o:@/tape:w", "ws:LOST", "ws:KEPT"}), (lines{"o 0 0", "ws -1 EIO", "ws 4 0"}));
    EXPECT_EQ(dir.read("m1"), std::string(4, '\0') + "KEPT");

    // Without it the next write lands where the failed one would have.
    // (The spot's failure count lives in the state file: removed to start over.)
    config("drive @/tape\n medium @/m1\n bad 0 1 EIO 1 write\n");
    ASSERT_EQ(unlink(dir.file("drive.conf.1.state").c_str()), 0);
    EXPECT_EQ(io({"o:@/tape:w", "ws:LOST", "ws:KEPT"}), (lines{"o 0 0", "ws -1 EIO", "ws 4 0"}));
    EXPECT_EQ(dir.read("m1"), "KEPT");
}

TEST_F(SimDrive, CloseRewindsUnlessNorewind)
{
    // A write ends the recorded data, so after a rewind the second write
    // replaces the first; a norewind drive appends, also in a later process.
    config("drive @/tape\n medium @/m1\n");
    EXPECT_EQ(io({"o:@/tape:w", "ws:ONE", "c", "o:@/tape:r", "rs:3"}),
              (lines{"o 0 0", "ws 3 0", "c 0 0", "o 0 0", "rs 3 0 ONE"}));
    io({"o:@/tape:w", "ws:TWO"});
    EXPECT_EQ(dir.read("m1"), "TWO");

    config("drive @/tape\n norewind\n medium @/m1\n");
    dir.write("m1", "");
    EXPECT_EQ(io({"o:@/tape:w", "ws:ONE", "c", "o:@/tape:r", "r:3"}),
              (lines{"o 0 0", "ws 3 0", "c 0 0", "o 0 0", "r 0 0"}));
    io({"o:@/tape:w", "ws:TWO"});
    EXPECT_EQ(dir.read("m1"), "ONETWO");
}

TEST_F(SimDrive, SeekFailsUnlessAllowed)
{
    dir.write("m1", "0123456789");
    config("drive @/tape\n medium @/m1\n");
    EXPECT_EQ(io({"o:@/tape:r", "s:4", "rs:2"}), (lines{"o 0 0", "s -1 ESPIPE", "rs 2 0 01"}));
    config("drive @/tape\n seek\n medium @/m1\n");
    EXPECT_EQ(io({"o:@/tape:r", "s:4", "rs:2"}), (lines{"o 0 0", "s 4 0", "rs 2 0 45"}));
}

TEST_F(SimDrive, SlowRewindGivesEmptyReadsAfterEveryOpen)
{
    // The first two reads after each open find the drive still rewinding:
    // nothing comes and the position stays; writes are not held up.
    config("drive @/tape\n rewinding 2\n medium @/m1\n");
    dir.write("m1", "0123456789");
    EXPECT_EQ(io({"o:@/tape:r", "rs:4", "rs:4", "rs:4", "rs:4", "o:@/tape:r", "rs:4", "rs:4", "rs:4"}),
              (lines{"o 0 0", "rs 0 0 ", "rs 0 0 ", "rs 4 0 0123", "rs 4 0 4567", "o 0 0", "rs 0 0 ",
                     "rs 0 0 ", "rs 4 0 0123"}));
    EXPECT_EQ(io({"o:@/tape:w", "ws:AB", "o:@/tape:r", "r:2", "r:2", "rs:2"}),
              (lines{"o 0 0", "ws 2 0", "o 0 0", "r 0 0", "r 0 0", "rs 2 0 AB"}));
}

TEST_F(SimDrive, FixedBlockSizeReadReturnsOneDriveBlock)
{
    config("drive @/tape\n blocksize 10k\n medium @/m1\n");
    dir.write("m1", std::string(25000, 'x'));
    EXPECT_EQ(io({"o:@/tape:r", "r:20480", "r:20480", "r:20480", "r:20480", "o:@/tape:r", "r:512"}),
              (lines{"o 0 0", "r 10240 0", "r 10240 0", "r 4520 0", "r 0 0", "o 0 0", "r 512 0"}));
}

TEST_F(SimDrive, ByteSwappingOnRead)
{
    struct row {
        const char* swap;
        const char* read_back;
    } rows[] = {{"bytes", "BADCFEHGJI"}, {"halves", "CDABGHEFIJ"}, {"both", "DCBAHGFEJI"}};
    for (const row& c : rows) {
        SCOPED_TRACE(c.swap);
        config(std::string("drive @/tape\n swap ") + c.swap + "\n medium @/m1\n");
        EXPECT_EQ(io({"o:@/tape:w", "ws:ABCDEFGHIJ", "o:@/tape:r", "rs:10"}),
                  (lines{"o 0 0", "ws 10 0", "o 0 0", std::string("rs 10 0 ") + c.read_back}));
        EXPECT_EQ(dir.read("m1"), "ABCDEFGHIJ");  // written as it came
    }
}

TEST_F(SimDrive, SlotFileChoosesTheMedium)
{
    config("drive @/tape\n slot @/slot\n empty EIO\n medium @/m1\n medium @/m2\n");
    // No slot file: the first medium. A number loads that medium at the next
    // open; 0 or one beyond the list leaves the drive empty.
    EXPECT_EQ(io({"o:@/tape:w", "ws:ONE", "put:@/slot:2\n", "o:@/tape:w", "ws:TWO",
                  "put:@/slot:3", "o:@/tape:r", "put:@/slot:0", "o:@/tape:r"}),
              (lines{"o 0 0", "ws 3 0", "put 0 0", "o 0 0", "ws 3 0", "put 0 0", "o -1 EIO",
                     "put 0 0", "o -1 EIO"}));
    EXPECT_EQ(dir.read("m1"), "ONE");
    EXPECT_EQ(dir.read("m2"), "TWO");

    // A medium changed while the drive stays open is used from its start
    // by the next transfer; an empty drive fails transfers.
    EXPECT_EQ(io({"put:@/slot:1", "o:@/tape:w", "ws:AAAA", "put:@/slot:2", "ws:BB",
                  "put:@/slot:0", "ws:CC", "put:@/slot:1", "ws:DD"}),
              (lines{"put 0 0", "o 0 0", "ws 4 0", "put 0 0", "ws 2 0", "put 0 0", "ws -1 EIO",
                     "put 0 0", "ws 2 0"}));
    EXPECT_EQ(dir.read("m1"), "DD");
    EXPECT_EQ(dir.read("m2"), "BB");
}

TEST_F(SimDrive, ConfigurationMistakesAreReported)
{
    config("capacity 10\ndrive @/tape\n medium @/m1\n capacity ten\n bad 5 1 EIO\n"
           " protect EBOGUS\n swap sideways\n");
    run_result r = run_program(tool_path("simdrive_io"), {at("o:@/tape:w"), "w:20"}, env(), dir.path);
    EXPECT_EQ(r.out, "o 0 0\nw 20 0\n");  // the good lines still make a drive
    for (const char* complaint :
         {":1: keyword outside a drive section \"capacity\"", ":4: bad or misplaced keyword \"capacity\"",
          ":5: bad or misplaced keyword \"bad\"", ":6: bad or misplaced keyword \"protect\"",
          ":7: bad or misplaced keyword \"swap\""})
        EXPECT_NE(r.err.find(complaint), std::string::npos) << complaint << "\n" << r.err;
}

}  // namespace
