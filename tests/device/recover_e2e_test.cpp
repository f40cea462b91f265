// Transfer error recovery through the program, on the simulated drive: the
// medium ends, fills up, refuses writes, has bad spots or another block
// size, and the archive written is read back and compared file by file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <vector>

#include "recover_fixture.h"

using strings = std::vector<std::string>;

class Recovery : public drive_scenario {};

TEST_F(Recovery, EndOfMediumMidVolumeContinuesOnTheNextVolumeAndNothingIsLost)
{
    // The first medium ends 95 blocks in, half way through a buffer; the
    // operator names the second drive for volume 2.
    tree(40);
    drive("drive @/tape1\n medium @/m1\n  capacity 95b\ndrive @/tape2\n medium @/m2\n");
    table(default_tape_entry("@/tape1|@/tape2"));
    replies("n\n@/tape2\nc\n");
    run_result w = qeb({"-c", "-v", "-f", "@/tape1", "-I", "q,@/query", "-I", "r,@/reply", "src"});
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_TRUE(message_codes(w.err).empty()) << w.err;
    EXPECT_NE(slurp("query").find("load volume 2"), std::string::npos) << slurp("query");

    // Volume 1 ends after its last whole buffer (the part of the buffer
    // that fitted is no block of the archive for the reader); volume 2
    // starts with that buffer again, marked as volume 2.
    archive_image one = image("m1"), two = image("m2");
    ASSERT_EQ(one.count(), 95u);
    ASSERT_GT(two.count(), 0u);
    EXPECT_EQ(two.block(0).blkno, 90u);
    EXPECT_EQ(two.block(0).volume, 1u);
    EXPECT_TRUE(two.block(0).checksum_valid);
    // Each volume was read back after it was written.
    EXPECT_NE(w.out.find("autoscan of 90 blocks (180 kbytes) on volume [1]"), std::string::npos) << w.out;
    EXPECT_NE(w.out.find("autoscan of " + std::to_string(two.count()) + " blocks"), std::string::npos)
        << w.out;

    // Read back through both drives in turn: every file exactly.
    run_result r;
    EXPECT_EQ(restore_differences({"-vvv", "-f", "@/tape1", "-f", "@/tape2"}, &r, 40), strings{}) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("read 90 blocks (180 KBytes) on volume [1]"), std::string::npos) << r.out;
}

TEST_F(Recovery, VerifyingPassesReadAMultiVolumeArchiveBackWithoutDifferences)
{
    // Written across two drives taken in turn; the verifying pass starts
    // again at the first drive, where volume 1 is, and reads both back
    // without a question.
    tree(40);
    table(default_tape_entry("@/tape1|@/tape2"));
    for (const char* mode : {"-cd", "-ci"}) {
        SCOPED_TRACE(mode);
        drive("drive @/tape1\n medium @/m1\n  capacity 95b\ndrive @/tape2\n medium @/m2\n");
        unlink(dir.file("m1").c_str());
        unlink(dir.file("m2").c_str());
        replies("");
        run_result r = qeb({mode, "-f", "@/tape1", "-f", "@/tape2", "-I", "q,@/query", "-I", "r,@/reply", "src"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(message_codes(r.err).empty()) << r.err;
        EXPECT_NE(r.out.find("ready for"), std::string::npos) << r.out;
        EXPECT_EQ(slurp("query"), "");
        EXPECT_GT(image("m2").count(), 0u);
    }
}

TEST_F(Recovery, FullDeviceBeforeTheDeclaredSizeAdjustsTheSize)
{
    // 1000 blocks declared, the medium takes 800: the size becomes 800
    // blocks and volume 2 begins with the buffer that did not fit.
    tree(230);
    drive("drive @/tape\n medium @/m1\n  capacity 800b\n  wend fail ENOSPC\n medium @/m2\n");
    table("@/tape tape size=1000b\n");
    mount_by_volume();
    run_result w = qeb({"-c", "-f", "@/tape", "src"});
    EXPECT_EQ(w.status, 1) << w.err;
    EXPECT_EQ(message_codes(w.err), strings{"W132"}) << w.err;
    EXPECT_NE(w.err.find("media size automatically adjusted to 1600Kb"), std::string::npos) << w.err;
    EXPECT_EQ(image("m1").count(), 800u);
    EXPECT_EQ(image("m2").block(0).blkno, 800u);
    EXPECT_EQ(image("m2").block(0).volume, 1u);

    // The reader finds volume 1 shorter than its header says and goes on
    // with volume 2 where the writer did.
    run_result r;
    EXPECT_EQ(restore_differences({"-f", "@/tape"}, &r, 230), strings{}) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Recovery, HardWriteFailureByItsPlaceOnTheMedium)
{
    // A spot that never takes a write, on a medium declared at 1000 blocks,
    // written with ten-block buffers.
    struct {
        int at;                // first block of the bad spot
        strings codes;         // what the writer says
        int status;
    } cases[] = {
        // In the last tenth: the size is taken as too large, nothing is lost.
        {950, {"W109", "W177"}, 1},
        // Earlier: the buffer is given up, every file in it named once, and
        // the volume ends there.
        {500, {"W005", "E107", "E107", "E107", "W062"}, 2},
    };
    tree(250);
    table("@/tape tape size=1000b\n");
    mount_by_volume();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        unlink(dir.file("m1").c_str());
        unlink(dir.file("m2").c_str());
        drive("drive @/tape\n medium @/m1\n  bad " + std::to_string(c.at) + "b " + std::to_string(c.at + 10) +
              "b EIO 0 write\n medium @/m2\n");
        run_result w = qeb({"-c", "-f", "@/tape", "src"});
        EXPECT_EQ(w.status, c.status) << w.err;
        EXPECT_EQ(message_codes(w.err), c.codes) << w.err;
        EXPECT_EQ(image("m1").count(), static_cast<size_t>(c.at));

        // What the writer named as lost does not come back; everything else
        // does, except that the reader, whose next volume begins a buffer
        // later than its block count says, may also miss the file that
        // begins right after the lost buffer (it is on the medium).
        strings named;
        for (size_t at = w.err.find("[E107] \""); at != std::string::npos; at = w.err.find("[E107] \"", at + 1)) {
            size_t from = at + 8;
            named.push_back(w.err.substr(from, w.err.find('"', from) - from));
        }
        run_result r;
        strings differ = restore_differences({"-f", "@/tape"}, &r, 250);
        std::sort(named.begin(), named.end());
        EXPECT_TRUE(std::includes(differ.begin(), differ.end(), named.begin(), named.end())) << r.err;
        EXPECT_LE(differ.size(), named.size() + 1) << r.err;
        if (c.at == 950) {
            EXPECT_NE(w.err.find("try setting size to 1800 Kbytes"), std::string::npos) << w.err;
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(image("m2").block(0).blkno, 950u);
        } else {
            EXPECT_NE(w.err.find("archive write error at block 500"), std::string::npos) << w.err;
            EXPECT_NE(w.err.find("premature end of volume 1"), std::string::npos) << w.err;
            EXPECT_EQ(image("m2").block(0).blkno, 510u);
        }
    }
}

TEST_F(Recovery, WriteProtectedFirstMediumIsReplaced)
{
    tree(20);
    drive("drive @/tape\n medium @/m1\n  protect EROFS\n medium @/m2\n");
    table("@/tape tape wperr=EROFS\n");
    // Every mount loads the next medium, as an autoloader would.
    dir.write("mount.sh", at("#!/bin/sh\nn=$(cat @/slot 2>/dev/null || echo 0)\necho $((n + 1)) > @/slot\n"));
    chmod(dir.file("mount.sh").c_str(), 0755);
    drive("drive @/tape\n slot @/slot\n medium @/m1\n  protect EROFS\n medium @/m2\n");
    env.vars["MOUNTCMD"] = dir.file("mount.sh");
    run_result w = qeb({"-c", "-f", "@/tape", "src"});
    EXPECT_EQ(w.status, 1) << w.err;
    EXPECT_EQ(message_codes(w.err), strings{"W067"}) << w.err;
    EXPECT_EQ(slurp("slot"), "2\n");
    EXPECT_EQ(image("m1").count(), 0u);
    archive_image two = image("m2");
    ASSERT_GT(two.count(), 0u);
    EXPECT_EQ(two.block(0).volume, 0u);  // the same volume, on the other medium

    env.vars.erase("MOUNTCMD");
    run_result r;
    EXPECT_EQ(restore_differences({"-f", "@/tape"}, &r, 20), strings{}) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Recovery, AdvancingDriveWithoutMediaSizeEndsTheVolumeAtAHardFailure)
{
    // No size declared and a drive that moves past a failed write: the
    // first hard failure ends the volume at once.
    tree(100);
    drive("drive @/tape\n advance\n medium @/m1\n  bad 300b 310b EIO 0 write\n medium @/m2\n");
    table("@/tape tape advance\n");
    mount_by_volume();
    run_result w = qeb({"-c", "-f", "@/tape", "src"});
    EXPECT_EQ(w.status, 1) << w.err;
    EXPECT_EQ(message_codes(w.err), strings{"W109"}) << w.err;
    EXPECT_NE(w.err.find("assuming end of volume 1 (unknown size)"), std::string::npos) << w.err;
    EXPECT_EQ(image("m2").block(0).blkno, 300u);

    run_result r;
    EXPECT_EQ(restore_differences({"-f", "@/tape"}, &r, 100), strings{}) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Recovery, RawtapeDriveDeliveringSmallerBlocksIsReadWithItsSize)
{
    // Written with 10 Kb buffers on a drive that hands out 10 Kb at a time;
    // read with the entry's 20 Kb buffer, the first short read tells the
    // size to use.
    tree(30);
    drive("drive @/tape\n blocksize 10k\n medium @/m1\n");
    table("@/tape tape rawtape\n");
    run_result w = qeb({"-c", "-b", "10k", "-f", "@/tape", "src"});
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(image("m1").block(0).bufsize, 10240u);

    run_result r;
    EXPECT_EQ(restore_differences({"-f", "@/tape"}, &r, 30), strings{}) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(message_codes(r.err).empty()) << r.err;

    // Without the flag the short read is no block size: the reader says so
    // instead of taking a wrong stretch of the medium.
    table("@/tape tape\n");
    r = qeb({"-t", "-f", "@/tape"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has_code(r.err, "W130")) << r.err;
}

TEST_F(Recovery, RegularFileArchiveOnAFullFileSystem)
{
    tree(40);
    dir.mkdir("small");
    ASSERT_EQ(mount("tmpfs", dir.file("small").c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    struct unmount_at_end {
        std::string path;
        ~unmount_at_end() { umount2(path.c_str(), MNT_DETACH); }
    } guard{dir.file("small")};

    // Without an operator the run ends with the volume said to be full.
    run_result w = qeb({"-c", "-f", "small/a.qeb", "src"});
    EXPECT_EQ(w.status, 2) << w.err;
    EXPECT_EQ(message_codes(w.err), (strings{"W109", "A121", "Q120", "E070"})) << w.err;

    // With one, volume 2 goes to a file elsewhere; volume 1 ends after its
    // last whole buffer and the two read back as one archive.
    unlink(dir.file("small/a.qeb").c_str());
    replies("n\n@/b.qeb\nc\n");
    w = qeb({"-c", "-f", "small/a.qeb", "-I", "q,@/query", "-I", "r,@/reply", "src"});
    EXPECT_EQ(message_codes(w.err), (strings{"W109", "W133"})) << w.err;
    EXPECT_EQ(image("small/a.qeb").bytes.size() % 20480, 0u);
    ASSERT_GT(image("b.qeb").count(), 0u);
    EXPECT_EQ(image("b.qeb").block(0).volume, 1u);

    replies("n\n@/b.qeb\n");
    run_result r;
    EXPECT_EQ(restore_differences({"-f", "@/small/a.qeb", "-I", "q,@/query", "-I", "r,@/reply"}, &r, 40),
              strings{})
        << r.err;
    EXPECT_EQ(message_codes(r.err), strings{"W133"}) << r.err;

    // A device that takes nothing at all: its first block cannot be written.
    table("/dev/full tape\n");
    w = qeb({"-c", "-f", "/dev/full", "src"});
    EXPECT_EQ(w.status, 2) << w.err;
    EXPECT_EQ(message_codes(w.err), (strings{"W130", "A121", "Q120", "E070"})) << w.err;
    EXPECT_NE(w.err.find("write error on first block: errno = 28"), std::string::npos) << w.err;
}

TEST_F(Recovery, UnformattedOrProtectedFirstMediumIsFormattedOrReplaced)
{
    // The format command stands for a good format: the drive forgets the
    // medium's faults, and the call is noted.
    tree(10);
    dir.write("fmt.sh", at("#!/bin/sh\necho \"$1\" >> @/formatted\n"
                           "printf 'drive @/tape\\n medium @/m1\\ndrive @/tape2\\n medium @/m2\\n' > @/drive.conf\n"));
    chmod(dir.file("fmt.sh").c_str(), 0755);
    struct {
        const char* faults;     // keywords of the first medium
        const char* wperr;      // the entry's write-protection error
        bool format;            // the entry can format
        const char* reply;      // answers of the operator
        bool formats;           // the format command runs
        strings codes;
        int status;
        const char* written;    // the medium that holds the archive, or ""
    } cases[] = {
        // Unformatted: formatted without a question, or another medium.
        {"unformatted ENXIO", "EROFS", true, "", true, {}, 0, "m1"},
        {"unformatted ENXIO", "EROFS", false, "n\n@/tape2\nc\n", false, {"W063"}, 1, "m2"},
        // The drive cannot tell unformatted from protected: the operator
        // decides whether to format.
        {"protect ENXIO\n  unformatted ENXIO", "ENXIO", true, "y\n", true, {"W108"}, 1, "m1"},
        {"protect ENXIO\n  unformatted ENXIO", "ENXIO", true, "n\nn\n@/tape2\nc\n", false, {"W108"}, 1, "m2"},
        {"protect ENXIO\n  unformatted ENXIO", "ENXIO", true, "q\n", false, {"W108", "E201"}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.faults) + " / " + c.reply);
        for (const char* f : {"m1", "m2", "formatted"})
            unlink(dir.file(f).c_str());
        drive(std::string("drive @/tape\n medium @/m1\n  ") + c.faults + "\ndrive @/tape2\n medium @/m2\n");
        std::string entry = std::string(" tape fwerr=ENXIO wperr=") + c.wperr;
        if (c.format)
            entry += " fmtcmd=\"@/fmt.sh %s\"";
        table("@/tape" + entry + "\n@/tape2" + entry + "\n");
        replies(c.reply);
        run_result w = qeb({"-c", "-O", "-f", "@/tape", "-I", "q,@/query", "-I", "r,@/reply", "src"});
        EXPECT_EQ(w.status, c.status) << w.err;
        EXPECT_EQ(message_codes(w.err), c.codes) << w.err;
        EXPECT_EQ(slurp("formatted"), c.formats ? at("@/tape\n") : "");
        if (c.written[0]) {
            archive_image img = image(c.written);
            ASSERT_GT(img.count(), 40u);
            EXPECT_EQ(img.block(0).volume, 0u);
        }
        bool asked = slurp("query").find("should I try to format this device? (y/n/q)") != std::string::npos;
        EXPECT_EQ(asked, std::string(c.wperr) == "ENXIO");
    }
}
