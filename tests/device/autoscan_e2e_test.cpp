// Autoscan verification through the program, on the simulated drive: each
// volume written is rewound and read back, and what the medium gives back
// decides the message.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "recover_fixture.h"

using strings = std::vector<std::string>;

class Autoscan : public drive_scenario {
protected:
    // The lines of the execution log that carry the code.
    strings log_lines(const std::string& code)
    {
        strings found;
        std::string log = slurp("execlog");
        for (size_t at = 0; at < log.size();) {
            size_t end = log.find('\n', at);
            if (end == std::string::npos)
                end = log.size();
            std::string line = log.substr(at, end - at);
            if (line.find("[" + code + "]") != std::string::npos)
                found.push_back(line.substr(line.find("[" + code + "]")));
            at = end + 1;
        }
        return found;
    }
};

TEST_F(Autoscan, WhatTheMediumGivesBackDecidesTheFinding)
{
    tree(30);  // about 120 blocks, twelve buffers of 20 Kb
    // An old archive of these files, for the medium that keeps it.
    table("- size=0 seek=0\n");
    ASSERT_EQ(qeb({"-c", "-Q", "T", "-f", "@/old.qeb", "src"}).status, 0);
    std::string old = slurp("old.qeb");

    struct {
        const char* medium;     // keywords of the medium
        bool holds_old;         // the medium holds the old archive before the run
        strings codes;          // what the writer reports
        const char* text;       // and one text among them
    } cases[] = {
        // Eight blocks come back altered: each is named, then the buffer
        // size is suspected.
        {"garble 20b 28b", false, {"E145", "E145", "E145", "E145", "E145", "E145", "E145", "E145", "W198"},
         "try using a smaller buffer size (like 16K)"},
        // A stretch that cannot be read: four failed reads end the scan.
        {"bad 20b 30b EIO 0 read", false, {"E148", "E148", "E148", "E148", "W198"},
         "autoscan read error at block 20 (0.04 Megabytes): errno = 5"},
        // Two blocks only: the medium is suspected, not the buffer size.
        {"garble 20b 22b", false, {"E145", "E145", "W149"}, "autoscan checksum error at block 21 "},
        // A read that finds the medium full: the volume ended early.
        {"bad 20b 30b ENOSPC 0 read", false, {"E148", "E148", "E148", "E148", "W062"},
         "premature end of volume 1"},
        // The drive ignored the medium's protection: the old archive is
        // still there, and the run ends.
        {"ignorewrites", true, {"W112", "E212"}, "media may be write protected or wrong density"},
        // Nothing on the medium at all: the rewind is taken to have failed.
        {"ignorewrites", false, {"E148", "E148", "E148", "E148", "W210"}, "could not rewind device"},
    };
    table("@/tape tape\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.medium);
        dir.write("m1", c.holds_old ? old : "");
        dir.write("drive.conf.1.state", "");
        drive(std::string("drive @/tape\n medium @/m1\n  ") + c.medium + "\n");
        run_result r = qeb({"-c", "-O", "-f", "@/tape", "src"});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(message_codes(r.err), c.codes) << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
    EXPECT_EQ(log_lines("L185").size(), 12u);  // three waits for each of the four empty reads
}

TEST_F(Autoscan, SlowRewindIsWaitedForThreeTimesPerRead)
{
    // The drive gives nothing for the first reads after it is opened again
    // to be scanned. Each empty read before any block came is followed by a
    // wait, three at most; a read that stays empty counts as failed.
    tree(30);
    table("@/tape tape\n");
    struct {
        int empty_reads;
        strings codes;
        size_t waits;
    } cases[] = {
        {2, {}, 2},                        // ready after two waits: a clean scan
        {4, {"E148", "W149"}, 3},          // the first read failed, the rest came
        {16, {"E148", "E148", "E148", "E148", "W210"}, 12},  // never ready: no rewind
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.empty_reads);
        unlink(dir.file("execlog").c_str());
        unlink(dir.file("m1").c_str());
        drive("drive @/tape\n rewinding " + std::to_string(c.empty_reads) + "\n medium @/m1\n");
        run_result r = qeb({"-c", "-v", "-O", "-f", "@/tape", "src"});
        EXPECT_EQ(message_codes(r.err), c.codes) << r.err;
        EXPECT_EQ(r.status, c.codes.empty() ? 0 : 2) << r.err;
        EXPECT_EQ(log_lines("L185"), strings(c.waits, "[L185] waiting 15 seconds to do rewind"));
        bool clean = r.out.find("[I150] autoscan of " + std::to_string(image("m1").count()) + " blocks") !=
                     std::string::npos;
        EXPECT_EQ(clean, c.codes.empty()) << r.out;
        EXPECT_NE(r.out.find("[I184] waiting 15 seconds to finish rewind"), std::string::npos) << r.out;
    }
}

TEST_F(Autoscan, CleanVolumesAreReportedAndTheBlocksCount)
{
    // A 1 Mb buffer with a 256 Kb scan buffer on a drive that hands out at
    // most 256 Kb per read: the scan works in pieces of that size, and says
    // once that it does.
    tree(270);
    drive("drive @/tape\n blocksize 256k\n medium @/m1\n medium @/m2\n");
    table("@/tape tape asbufsize=256k size=1024b\n");
    mount_by_volume();
    run_result r = qeb({"-c", "-v", "-b", "1m", "-f", "@/tape", "src"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(message_codes(r.err), strings{"W208"}) << r.err;
    EXPECT_NE(r.err.find("autoscan buffer size adjusted to 256Kb"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("[I150] autoscan of 1024 blocks (2048 kbytes) on volume [1]"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[I150] autoscan of 512 blocks (1024 kbytes) on volume [2]"), std::string::npos)
        << r.out;
    EXPECT_EQ(log_lines("L151").size(), 2u);
}

TEST_F(Autoscan, DevicesThatCannotBeScanned)
{
    tree(10);
    struct {
        const char* entry;      // keywords of the device entry
        const char* option;     // extra option, or ""
        strings codes;
    } cases[] = {
        {"noautoscan", "", {}},
        {"", "-A", {}},
        {"noreopen", "", {"W147"}},
        {"norewind", "", {"W147"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + c.option);
        unlink(dir.file("execlog").c_str());
        drive("drive @/tape\n medium @/m1\n");
        table(std::string("@/tape tape ") + c.entry + "\n");
        strings args = {"-c", "-O", "-f", "@/tape", "src"};
        if (c.option[0])
            args.insert(args.begin() + 1, c.option);
        run_result r = qeb(args);
        EXPECT_EQ(message_codes(r.err), c.codes) << r.err;
        EXPECT_EQ(r.status, c.codes.empty() ? 0 : 1) << r.err;
        EXPECT_TRUE(log_lines("L178").empty());  // never rewound to be scanned
        if (!c.codes.empty() && c.codes[0] == "W147") {
            EXPECT_NE(r.err.find(std::string("has \"") + c.entry + "\" flag set in qebtab"), std::string::npos);
        }
    }

    // An operator without read permission on the device: said at the open
    // and at the scan, and the archive is written all the same.
    unlink(dir.file("execlog").c_str());
    unlink(dir.file("m1").c_str());
    chmod(dir.path.c_str(), 0777);
    drive("drive @/tape\n mode 0222\n medium @/m1\n");
    table("@/tape tape\n");
    strings args = {"--reuid=65534", "--regid=65534", "--clear-groups", qeb_binary(), "-c", "-O", "-f",
                    dir.file("tape"), "src"};
    run_result r = run_program("/usr/bin/setpriv", args, env.vars, dir.path);
    EXPECT_EQ(message_codes(r.err), (strings{"W171", "W058", "W058", "W183"})) << r.err;  // W171: not root
    EXPECT_NE(r.err.find("skipped autoscan of volume [1]: do not have read permission on device"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_GT(image("m1").count(), 40u);
}

TEST_F(Autoscan, RewindWaitFollowsThePartOfTheMediumInUse)
{
    // 250 blocks of a 1000-block medium whose full rewind takes 120 seconds.
    tree(60);
    struct {
        int minimum;
        int expected;
    } cases[] = {{5, 30}, {45, 45}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minimum);
        unlink(dir.file("execlog").c_str());
        drive("drive @/tape\n medium @/m1\n");
        table("@/tape tape size=1000b maxrewindtime=120 minrewindtime=" + std::to_string(c.minimum) + "\n");
        run_result r = qeb({"-c", "-v", "-O", "-f", "@/tape", "src"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(image("m1").count(), 250u);
        std::string wait = "waiting " + std::to_string(c.expected) + " seconds";
        EXPECT_EQ(log_lines("L185"), strings{"[L185] " + wait + " to do rewind"});
        EXPECT_NE(r.out.find("[I184] " + wait + " to finish rewind"), std::string::npos) << r.out;
    }
}

TEST_F(Autoscan, ThroughputOfCompressedDataIsTheEffectiveOne)
{
    dir.mkdir("src");
    std::string text;
    for (int line = 0; text.size() < 200000; ++line)
        text += "line " + std::to_string(line) + " of a text that compresses well\n";
    dir.write("src/text", text);
    drive("drive @/tape\n medium @/m1\n");
    table("@/tape tape\n");
    run_result r = qeb({"-c", "-vvv", "-Z", "-f", "@/tape", "src"});
    EXPECT_EQ(r.status, 0) << r.err;
    size_t written = image("m1").count();
    // The line counts the blocks the data would have needed without
    // compression; the scan counts what is on the medium.
    size_t at = r.out.find("[I181] wrote ");
    ASSERT_NE(at, std::string::npos) << r.out;
    unsigned long effective = std::stoul(r.out.substr(at + 13));
    EXPECT_GT(effective, written + 50);
    std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(line.find("on volume [1]"), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 11), "(effective)") << line;
    EXPECT_NE(r.out.find("autoscan of " + std::to_string(written) + " blocks"), std::string::npos) << r.out;
}
