// Transfer error recovery through the program, on the simulated drive: the
// medium ends, fills up, refuses writes, has bad spots or another block
// size, and the archive written is read back and compared file by file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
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
    // without a question: every file is met once, the file whose buffer
    // was written again on volume 2 among them.
    tree(40);
    table(default_tape_entry("@/tape1|@/tape2"));
    strings all;
    for (int i = 0; i < 40; ++i)
        all.push_back("src/f" + std::to_string(1000 + i));
    for (const char* mode : {"-cd", "-ci"}) {
        SCOPED_TRACE(mode);
        drive("drive @/tape1\n medium @/m1\n  capacity 95b\ndrive @/tape2\n medium @/m2\n");
        unlink(dir.file("m1").c_str());
        unlink(dir.file("m2").c_str());
        replies("");
        run_result r = qeb({mode, "-vvv", "-f", "@/tape1", "-f", "@/tape2", "-I", "q,@/query", "-I", "r,@/reply",
                            "src"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(message_codes(r.err).empty()) << r.err;
        EXPECT_EQ(slurp("query"), "");
        EXPECT_GT(image("m2").count(), 0u);
        size_t verifying = r.out.find("[I114] ready for");
        ASSERT_NE(verifying, std::string::npos) << r.out;
        std::string out = r.out.substr(verifying);
        strings met;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            size_t at = line.find("src/f");
            if (at != std::string::npos)
                met.push_back(line.substr(at));
        }
        std::sort(met.begin(), met.end());
        EXPECT_EQ(met, all) << out;
        EXPECT_NE(out.find("read 90 blocks (180 KBytes) on volume [1]"), std::string::npos) << out;
        EXPECT_NE(out.find("KBytes) on volume [2]"), std::string::npos) << out;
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

// The names the writer gave as lost (E107), in its order.
static strings named_lost(const std::string& err)
{
    strings named;
    for (size_t at = err.find("[E107] \""); at != std::string::npos; at = err.find("[E107] \"", at + 1)) {
        size_t from = at + 8;
        named.push_back(err.substr(from, err.find('"', from) - from));
    }
    return named;
}

// Paths of the file headers under src/ on the given media, each once, sorted.
static strings headers_on(const std::vector<archive_image>& media)
{
    std::set<std::string> paths;
    for (const archive_image& img : media)
        for (const ar_block& b : img.files())
            if (b.path.rfind("src/f", 0) == 0)
                paths.insert(b.path);
    return strings(paths.begin(), paths.end());
}

// The lines of a listing that name files under src/, sorted.
static strings listed_files(const std::string& out)
{
    strings names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("src/f", 0) == 0)
            names.push_back(line);
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(Recovery, HardWriteFailureByItsPlaceOnTheMedium)
{
    // A spot that never takes a write, on a medium declared at 1000 blocks,
    // written with ten-block buffers. The files take four blocks each from
    // block 2 on, so a buffer starting at 500 begins with the last two data
    // blocks of a file, and one starting at 510 begins with a file header
    // and ends in the middle of a file.
    const strings given_up = {"W005", "E107", "E107", "E107", "W062"};
    struct {
        int at;                // first block of the bad spot
        strings codes;         // what the writer says
        int status;
        strings read_codes;    // what restoring says
        long tail_lost;        // blocks of the first file named lost that read as damaged
    } cases[] = {
        // In the last tenth: the size is taken as too large, nothing is lost.
        {950, {"W109", "W177"}, 1, {}, 0},
        // Earlier: the buffer is given up, every file in it named once, and
        // the volume ends there. Reading back, the file whose end was lost
        // has checksum errors for those blocks, the files wholly lost are
        // stepped over once, and every other file comes back.
        {500, given_up, 2, {"W033", "W011"}, 2},
        {510, given_up, 2, {"W011"}, 0},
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
        strings named = named_lost(w.err);

        // Exactly what the writer named as lost does not come back.
        run_result r;
        strings differ = restore_differences({"-f", "@/tape"}, &r, 250);
        strings lost = named;
        std::sort(lost.begin(), lost.end());
        EXPECT_EQ(differ, lost) << r.err;
        EXPECT_EQ(message_codes(r.err), c.read_codes) << r.err;
        if (c.tail_lost != 0) {
            ASSERT_FALSE(named.empty());
            EXPECT_NE(r.err.find("\"" + named[0] + "\": warning - " + std::to_string(c.tail_lost) +
                                 " block checksum errors"),
                      std::string::npos)
                << r.err;
        }

        // A listing names every file whose header reached a medium.
        run_result t = qeb({"-t", "-f", "@/tape"});
        EXPECT_EQ(listed_files(t.out), headers_on({image("m1"), image("m2")})) << t.err;
        EXPECT_EQ(message_codes(t.err), c.at == 950 ? strings{} : strings{"W011"}) << t.err;

        if (c.at == 950) {
            EXPECT_NE(w.err.find("try setting size to 1800 Kbytes"), std::string::npos) << w.err;
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(image("m2").block(0).blkno, 950u);
        } else {
            EXPECT_NE(w.err.find("archive write error at block " + std::to_string(c.at)), std::string::npos)
                << w.err;
            EXPECT_NE(w.err.find("premature end of volume 1"), std::string::npos) << w.err;
            EXPECT_EQ(image("m2").block(0).blkno, static_cast<uint32_t>(c.at + 10));
            EXPECT_EQ(r.status, 1) << r.err;
        }
    }
}

TEST_F(Recovery, SizeTakenAsTooLargeLeavesTheWrittenVolumesWhereTheyAre)
{
    // A hard write failure at block 950 of a declared 1000 makes the writer
    // take the size as too large (900 blocks) and go on with volume 2 from
    // block 950; volume 2 then takes the rest, past 900 blocks. The run's
    // own verifying pass and a later listing with the declared size find
    // every file once where it was written: none out of sequence, and no
    // third volume asked for.
    const int count = 475;
    tree(count);
    table("@/tape tape size=1000b\n");
    mount_by_volume();
    strings all;
    for (int i = 0; i < count; ++i)
        all.push_back("src/f" + std::to_string(1000 + i));
    for (const char* mode : {"-d", "-i"}) {
        SCOPED_TRACE(mode);
        unlink(dir.file("m1").c_str());
        unlink(dir.file("m2").c_str());
        drive("drive @/tape\n medium @/m1\n  bad 950b 960b EIO 0 write\n medium @/m2\n");
        run_result w = qeb({"-c", mode, "-vvv", "-f", "@/tape", "-s", "1000b", "src"});
        EXPECT_EQ(w.status, 1) << w.err;
        EXPECT_EQ(message_codes(w.err), (strings{"W109", "W177"})) << w.err;
        ASSERT_EQ(image("m1").count(), 950u);
        ASSERT_GT(image("m2").count(), 900u);
        size_t verifying = w.out.find("[I114] ready for");
        ASSERT_NE(verifying, std::string::npos) << w.out;
        strings met;
        std::istringstream lines(w.out.substr(verifying));
        for (std::string line; std::getline(lines, line);) {
            size_t at = line.find("src/f");
            if (at != std::string::npos)
                met.push_back(line.substr(at));
        }
        std::sort(met.begin(), met.end());
        EXPECT_EQ(met, all);
    }
    run_result t = qeb({"-t", "-f", "@/tape", "-s", "1000b"});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(message_codes(t.err), strings{}) << t.err;
    EXPECT_EQ(listed_files(t.out), all);

    // Read with the size the writer suggested: both volumes hold more than
    // it (volume 1 blocks 0-949), and the reader goes on to the real end
    // of each instead of leaving blocks 900-949 unread.
    for (const char* size : {"900b", "1800k"}) {
        SCOPED_TRACE(size);
        t = qeb({"-t", "-f", "@/tape", "-s", size});
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(message_codes(t.err), strings{}) << t.err;
        EXPECT_EQ(listed_files(t.out), all);
    }
    run_result r;
    EXPECT_EQ(restore_differences({"-f", "@/tape", "-s", "900b"}, &r, count), strings{}) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(message_codes(r.err), strings{}) << r.err;
}

TEST_F(Recovery, HardWriteFailureOnADriveThatGoesPastItLeavesAGapInTheVolume)
{
    // A drive that seeks, or one that moves past a failed write: the
    // writer passes over the failed buffer and the volume goes on; the
    // reader finds that stretch empty and every other file intact. The
    // writer's read-back knows the gap for what it is: the loss has been
    // reported, and nothing more is said of it.
    struct {
        const char* drive_keyword;
        const char* entry_keyword;
    } cases[] = {{"seek", "seek=2048"}, {"advance", "advance"}};
    tree(250);
    mount_by_volume();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drive_keyword);
        unlink(dir.file("m1").c_str());
        unlink(dir.file("m2").c_str());
        table(std::string("@/tape tape size=1000b ") + c.entry_keyword + "\n");
        drive(std::string("drive @/tape\n ") + c.drive_keyword +
              "\n medium @/m1\n  bad 500b 510b EIO 0 write\n medium @/m2\n");
        run_result w = qeb({"-c", "-v", "-f", "@/tape", "src"});
        EXPECT_EQ(w.status, 2) << w.err;
        EXPECT_EQ(message_codes(w.err), (strings{"W005", "E107", "E107", "E107"})) << w.err;
        EXPECT_NE(w.out.find("[I150] autoscan of 1000 blocks (2000 kbytes) on volume [1]"), std::string::npos)
            << w.out;
        EXPECT_EQ(image("m1").count(), 1000u);
        EXPECT_EQ(image("m1").block(510).blkno, 510u);
        strings named = named_lost(w.err);
        ASSERT_EQ(named.size(), 3u);

        run_result r;
        strings differ = restore_differences({"-f", "@/tape"}, &r, 250);
        strings lost = named;
        std::sort(lost.begin(), lost.end());
        EXPECT_EQ(differ, lost) << r.err;
        EXPECT_EQ(message_codes(r.err), (strings{"W033", "W011"})) << r.err;
        EXPECT_NE(r.err.find("\"" + named[0] + "\": warning - 2 block checksum errors"), std::string::npos)
            << r.err;
    }

    // A block the medium really garbles after the gap is still found.
    unlink(dir.file("m1").c_str());
    unlink(dir.file("m2").c_str());
    unlink(dir.file("drive.conf.1.state").c_str());
    table("@/tape tape size=1000b seek=2048\n");
    drive("drive @/tape\n seek\n medium @/m1\n  bad 500b 510b EIO 0 write\n  garble 700b 701b\n medium @/m2\n");
    run_result w = qeb({"-c", "-f", "@/tape", "src"});
    EXPECT_EQ(message_codes(w.err), (strings{"W005", "E107", "E107", "E107", "E145", "W149"})) << w.err;
    EXPECT_NE(w.err.find("autoscan checksum error at block 701 "), std::string::npos) << w.err;
}

// src/a and src/c with 20 files of 5000 bytes each, and src/b/big of 60
// data blocks between them.
static void tree_with_big_file(const temp_dir& dir, std::vector<std::string>* names)
{
    for (const char* d : {"src", "src/a", "src/b", "src/c"})
        dir.mkdir(d);
    for (int i = 0; i < 20; ++i) {
        dir.write("src/a/a" + std::to_string(i), std::string(5000, static_cast<char>('a' + i)));
        dir.write("src/c/c" + std::to_string(i), std::string(5000, static_cast<char>('A' + i)));
    }
    dir.write("src/b/big", std::string(60 * 1792, 'b'));
    *names = {"src", "src/a", "src/b", "src/b/big", "src/c"};
    for (int i = 0; i < 20; ++i) {
        names->push_back("src/a/a" + std::to_string(i));
        names->push_back("src/c/c" + std::to_string(i));
    }
    std::sort(names->begin(), names->end());
}

TEST_F(Recovery, PositioningOverDataAcrossTheEndOfAVolumeLandsWhereTheWriterWent)
{
    // The first medium ends at block 95, inside the data of src/b/big; the
    // writer begins volume 2 with block 90 again. A listing, or restoring a
    // file behind it alone, positions over that data onto volume 2, whose
    // first block says where it is: no file is missed and nothing warns.
    std::vector<std::string> names;
    tree_with_big_file(dir, &names);
    struct {
        const char* what;
        const char* drive_keyword;  // of both drives
        const char* seek;           // the entry's seek value
    } cases[] = {
        {"sequential", "", "seek=0"},
        {"random access", "\n seek", "seek=2048"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(dir.file("m1").c_str());
        unlink(dir.file("m2").c_str());
        drive(std::string("drive @/tape1") + c.drive_keyword + "\n medium @/m1\n  capacity 95b\ndrive @/tape2" +
              c.drive_keyword + "\n medium @/m2\n");
        std::string entry = default_tape_entry("@/tape1|@/tape2");
        entry.replace(entry.find("seek=0"), 6, c.seek);
        table(entry);
        replies("n\n@/tape2\nc\n");
        run_result w = qeb({"-c", "-f", "@/tape1", "-I", "q,@/query", "-I", "r,@/reply", "src/a", "src/b", "src/c"});
        ASSERT_EQ(w.status, 0) << w.err;
        ASSERT_EQ(image("m2").block(0).blkno, 90u);

        replies("n\n@/tape2\n");
        run_result t = qeb({"-t", "-f", "@/tape1", "-I", "q,@/query", "-I", "r,@/reply"});
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_TRUE(message_codes(t.err).empty()) << t.err;
        strings listed;
        std::istringstream lines(t.out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("src", 0) == 0)
                listed.push_back(line);
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, names);

        std::string wipe = "rm -rf '" + dir.file("out") + "'";
        ASSERT_EQ(system(wipe.c_str()), 0);
        dir.mkdir("out");
        qeb_env here = env;
        here.cwd = dir.file("out");
        replies("n\n@/tape2\n");
        run_result x = run_qeb(here, at_all({"-x", "-f", "@/tape1", "-I", "q,@/query", "-I", "r,@/reply", "src/c/c7"}));
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_TRUE(message_codes(x.err).empty()) << x.err;
        EXPECT_EQ(slurp("out/src/c/c7"), std::string(5000, 'A' + 7));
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

TEST_F(Recovery, MediaRefusingTheSameBufferAgainAndAgainEndTheVolumeAfterThreeRetries)
{
    // A mount command that loads medium N for volume N, and a first medium
    // that refuses every write: it is loaded again for volume 1 three times,
    // then volume 1 is taken as ended and the archive begins on volume 2.
    // When the next medium refuses as well, media keep refusing and the run
    // ends instead of going on from volume to volume.
    struct {
        const char* second_medium;  // keywords of medium 2
        strings codes;
        int status;
        const char* mounted;        // volume numbers the mount command was given
    } cases[] = {
        {"", {"W067", "W067", "W067", "W067", "W062"}, 1, "1 1 1 1 1 2 "},
        {"protect EROFS",
         {"W067", "W067", "W067", "W067", "W062", "W067", "W067", "W067", "W067", "E212"}, 2,
         "1 1 1 1 1 2 2 2 2 2 "},
    };
    tree(20);
    table("@/tape tape wperr=EROFS\n");
    dir.write("mount.sh", at("#!/bin/sh\nprintf '%s ' \"$2\" >> @/mounted\necho \"$2\" > @/drive.conf.1.slot\n"));
    chmod(dir.file("mount.sh").c_str(), 0755);
    env.vars["MOUNTCMD"] = dir.file("mount.sh");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second_medium);
        for (const char* f : {"m1", "m2", "mounted"})
            unlink(dir.file(f).c_str());
        drive(std::string("drive @/tape\n medium @/m1\n  protect EROFS\n medium @/m2\n  ") + c.second_medium +
              "\n");
        run_result w = qeb({"-c", "-f", "@/tape", "src"});
        EXPECT_EQ(w.status, c.status) << w.err;
        EXPECT_EQ(message_codes(w.err), c.codes) << w.err;
        EXPECT_NE(w.err.find("premature end of volume 1"), std::string::npos) << w.err;
        EXPECT_EQ(slurp("mounted"), c.mounted);
        EXPECT_EQ(image("m1").count(), 0u);
        if (c.status == 2) {
            EXPECT_EQ(image("m2").count(), 0u);
            continue;
        }
        archive_image two = image("m2");
        ASSERT_GT(two.count(), 80u);
        EXPECT_EQ(two.block(0).blkno, 0u);
        EXPECT_EQ(two.block(0).volume, 1u);

        // The reader meets the empty first medium the same way and goes on
        // to volume 2, where the whole archive is.
        unlink(dir.file("mounted").c_str());
        run_result r;
        EXPECT_EQ(restore_differences({"-f", "@/tape"}, &r, 20), strings{}) << r.err;
        EXPECT_EQ(message_codes(r.err), (strings{"W130", "W130", "W130", "W130", "W062"})) << r.err;
        EXPECT_EQ(r.status, 1) << r.err;
    }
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
