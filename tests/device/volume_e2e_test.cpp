// Archives spanning several volumes on several -f devices and on one
// regular file, through the qeb binary: every pass finds each volume where
// it was written, without a question unless the operator has to act, and
// no volume is ever written over another one. Media changes that nobody
// answers must end, never loop. On the simulated drive: which medium the
// operator loads, and where the reader takes each volume to begin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "archive_reader.h"
#include "harness.h"
#include "recover_fixture.h"

namespace {

using strings = std::vector<std::string>;

class VolumesOnDevices : public testing::Test {
protected:
    temp_dir dir;
    qeb_env env{dir};

    // t/ with 30 files of 5000 bytes that do not compress: a header and
    // three data blocks each, 130 blocks of archive in all.
    void SetUp() override
    {
        dir.mkdir("t");
        for (int i = 0; i < 30; ++i)
            dir.write("t/f" + std::to_string(i), noise(5000, static_cast<uint32_t>(i + 1)));
        dir.write("qebtab", "- size=0 seek=0\nv1|v2|v3 size=0\n");
        dir.write("qebsmartrest", "");
    }

    static std::string noise(size_t size, uint32_t seed)
    {
        std::string data(size, '\0');
        uint32_t x = seed * 2654435761u + 12345;
        for (char& c : data) {
            x = x * 1103515245u + 12345;
            c = static_cast<char>(x >> 24);
        }
        return data;
    }

    // Run qeb with questions shown in "query" and answered from "reply"
    // (empty by default: a question then ends the run).
    run_result qeb(const strings& args, const std::string& answers = "")
    {
        dir.write("query", "");
        dir.write("reply", answers);
        strings full = args;
        full.insert(full.begin() + 1, {"-I", "q,query", "-I", "r,reply"});
        return run_qeb(env, full);
    }

    bool sh(const std::string& command)
    {
        return system(("cd '" + dir.path + "' && " + command).c_str()) == 0;
    }

    // The texts of the log lines with the code, in order.
    strings logged(const std::string& code)
    {
        strings found;
        std::string log = dir.read("execlog");
        std::string mark = "[" + code + "] ";
        for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
            found.push_back(log.substr(at + mark.size(), log.find('\n', at) - at - mark.size()));
        return found;
    }

    // Each file holds one volume of the archive, in order: its blocks carry
    // its volume number and continue the block numbers of the one before.
    void expect_volumes(const strings& names, uint32_t media_blocks)
    {
        uint32_t first = 0;
        for (size_t v = 0; v < names.size(); ++v) {
            SCOPED_TRACE(names[v]);
            archive_image part;
            ASSERT_TRUE(part.load(dir.file(names[v])));
            std::vector<ar_block> blocks = part.blocks();
            ASSERT_FALSE(blocks.empty());
            if (v + 1 < names.size()) {
                EXPECT_EQ(part.count(), media_blocks);
            } else {
                EXPECT_EQ(blocks.back().kind, 0x7890u);  // the end of the archive
            }
            for (const ar_block& b : blocks) {
                EXPECT_TRUE(b.checksum_valid);
                EXPECT_EQ(b.volume, v);
                EXPECT_EQ(b.blkno, first + b.index);
            }
            first += media_blocks;
        }
    }

    // A loader run by the mount commands: unmounting puts the medium of the
    // device on the shelf under its volume number, mounting takes the one of
    // the volume asked for from the shelf, when there is one.
    void use_loader()
    {
        dir.mkdir("shelf");
        dir.write("mount.sh", "#!/bin/sh\necho mount \"$1\" $2 $3 >> calls\n"
                              "[ ! -f \"shelf/$2\" ] || mv \"shelf/$2\" \"$1\"\n");
        dir.write("unmount.sh", "#!/bin/sh\necho unmount \"$1\" $2 $3 >> calls\nmv \"$1\" \"shelf/$2\"\n");
        chmod(dir.file("mount.sh").c_str(), 0755);
        chmod(dir.file("unmount.sh").c_str(), 0755);
        env.vars["MOUNTCMD"] = dir.file("mount.sh");
        env.vars["UNMOUNTCMD"] = dir.file("unmount.sh");
    }
};

// Writing and verifying in one run over three devices: the verifying pass
// starts again at the first device and follows the volumes, as a backup
// script needs it: no question, no difference, status 0. With two volumes
// the third device is never touched.
TEST_F(VolumesOnDevices, VerifyingPassStartsAgainAtTheFirstDevice)
{
    struct {
        const char* mode;
        const char* media;
        uint32_t blocks;
        strings volumes;
        strings changes;  // the media changes of both passes
    } cases[] = {
        {"-cd", "60b", 60, {"v1", "v2", "v3"},
         {"starting volume [2] on device \"v2\"", "starting volume [3] on device \"v3\"",
          "starting volume [2] on device \"v2\"", "starting volume [3] on device \"v3\""}},
        {"-ci", "60b", 60, {"v1", "v2", "v3"},
         {"starting volume [2] on device \"v2\"", "starting volume [3] on device \"v3\"",
          "starting volume [2] on device \"v2\"", "starting volume [3] on device \"v3\""}},
        {"-cd", "100b", 100, {"v1", "v2"},
         {"starting volume [2] on device \"v2\"", "starting volume [2] on device \"v2\""}},
        {"-ci", "100b", 100, {"v1", "v2"},
         {"starting volume [2] on device \"v2\"", "starting volume [2] on device \"v2\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " -s " + c.media);
        ASSERT_TRUE(sh("rm -f v1 v2 v3 execlog"));
        run_result r = qeb({c.mode, "-s", c.media, "-f", "v1", "-f", "v2", "-f", "v3", "t"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(dir.read("query"), "");
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find(std::string("ready for ") + (c.mode[2] == 'd' ? "differences" : "archive inspection") +
                             " pass"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(logged("L166"), c.changes);
        expect_volumes(c.volumes, c.blocks);
        struct stat st;
        EXPECT_EQ(stat(dir.file("v3").c_str(), &st) == 0, c.volumes.size() == 3);
    }
}

// A run of its own reads the volumes from the devices in turn.
TEST_F(VolumesOnDevices, ReadingRunTakesTheDevicesInTurn)
{
    for (const char* media : {"60b", "100b"}) {
        SCOPED_TRACE(media);
        ASSERT_TRUE(sh("rm -f v1 v2 v3"));
        ASSERT_EQ(qeb({"-c", "-s", media, "-f", "v1", "-f", "v2", "-f", "v3", "t"}).status, 0);
        for (const strings& mode : {strings{"-t"}, strings{"-d", "t"}, strings{"-i"}}) {
            SCOPED_TRACE(mode[0]);
            strings args = mode;
            args.insert(args.begin() + 1, {"-f", "v1", "-f", "v2", "-f", "v3"});
            run_result r = qeb(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(dir.read("query"), "");
            if (mode[0] == "-t") {
                for (int i = 0; i < 30; ++i)
                    EXPECT_NE(r.out.find("t/f" + std::to_string(i) + "\n"), std::string::npos) << i;
            }
        }
    }
}

// Four volumes on three devices: the fourth went to the first device, so
// volume 1 is no longer there. The verifying pass asks for it there, once,
// before it reads anything.
TEST_F(VolumesOnDevices, OperatorLoadsVolumeOneWhenTheListStartedOver)
{
    // Continue on the first device at volume 4, overwrite volume 1 there,
    // then quit when asked for volume 1.
    run_result r = qeb({"-cd", "-s", "40b", "-f", "v1", "-f", "v2", "-f", "v3", "t"}, "c\no\nq\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(message_codes(r.err), strings{"E201"}) << r.err;
    EXPECT_NE(r.out.find("ready for differences pass"), std::string::npos) << r.out;
    std::string asked = dir.read("query");
    size_t at = asked.find("load volume 1 - press ENTER to continue on device 'v1'");
    EXPECT_NE(at, std::string::npos) << asked;
    EXPECT_EQ(asked.find("load volume", at + 1), std::string::npos) << asked;
    EXPECT_EQ(logged("W002"), strings{});
}

// A device that ejects its medium: each pass has volume 1 loaded on the
// first device, and cycling follows from there.
TEST_F(VolumesOnDevices, EjectedMediumIsAskedForOnTheFirstDevice)
{
    dir.write("qebtab", "- size=0 seek=0\nv1|v2|v3 size=0 eject\n");
    // Continue (and create the new file v1), then continue again.
    run_result r = qeb({"-cd", "-s", "60b", "-f", "v1", "-f", "v2", "-f", "v3", "t"}, "\ny\n\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string asked = dir.read("query");
    std::string load = "load volume 1 - press ENTER to continue on device 'v1'";
    size_t first = asked.find(load);
    ASSERT_NE(first, std::string::npos) << asked;
    size_t second = asked.find(load, first + 1);
    EXPECT_NE(second, std::string::npos) << asked;
    EXPECT_EQ(asked.find("load volume", second + 1), std::string::npos) << asked;
    EXPECT_EQ(logged("L166"), (strings{"starting volume [2] on device \"v2\"", "starting volume [3] on device \"v3\"",
                                       "starting volume [2] on device \"v2\"",
                                       "starting volume [3] on device \"v3\""}));
    expect_volumes({"v1", "v2", "v3"}, 60);
}

// With a loader behind the mount commands the operator has nothing to do:
// across the start-over of the list, each pass mounts every volume on the
// device it went to.
TEST_F(VolumesOnDevices, LoaderFollowsTheVolumesAcrossTheDevices)
{
    use_loader();
    run_result r = qeb({"-cd", "-s", "40b", "-f", "v1", "-f", "v2", "-f", "v3", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.read("calls"),
              "mount v1 1 c\nunmount v1 1 c\nmount v2 2 c\nunmount v2 2 c\n"
              "mount v3 3 c\nunmount v3 3 c\nmount v1 4 c\nunmount v1 4 c\n"
              "mount v1 1 d\nunmount v1 1 d\nmount v2 2 d\nunmount v2 2 d\n"
              "mount v3 3 d\nunmount v3 3 d\nmount v1 4 d\nunmount v1 4 d\n");
    expect_volumes({"shelf/1", "shelf/2", "shelf/3", "shelf/4"}, 40);
}

// A file whose data covers whole volumes: the reader that skips the data
// moves from volume 1 straight on to the volume after it. With device
// cycling it takes the device that volume went to, passing over the ones
// of the volumes between; without cycling it asks for that volume.
TEST_F(VolumesOnDevices, SkippingWholeVolumesTakesTheDeviceOfTheVolumeWanted)
{
    dir.write("qebtab", "- size=0 seek=0\nv1|v2|v3|v4 size=0\n");
    const std::string late = "the last file\n";
    struct {
        int volumes;          // of the archive
        size_t big;           // bytes of t/big, which starts on volume 1
        strings devices;      // -f devices of the reading runs
    } cases[] = {
        {3, 360000, {"v1", "v2", "v3"}},
        {3, 360000, {"v1", "v2", "v3", "v4"}},
        {4, 540000, {"v1", "v2", "v3", "v4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.volumes) + " volumes on " + std::to_string(c.devices.size()) + " devices");
        ASSERT_TRUE(sh("rm -rf t v1 v2 v3 v4 && mkdir t"));
        dir.write("t/a", "first\n");
        dir.write("t/big", noise(c.big, 7));
        dir.write("t/z", late);
        run_result r = qeb({"-c", "-s", "100b", "-f", "v1", "-f", "v2", "-f", "v3", "-f", "v4", "t/a", "t/big", "t/z"});
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st;
        ASSERT_EQ(stat(dir.file("v" + std::to_string(c.volumes)).c_str(), &st), 0);
        ASSERT_NE(stat(dir.file("v" + std::to_string(c.volumes + 1)).c_str(), &st), 0);
        strings devices;
        for (const auto& d : c.devices)
            devices.insert(devices.end(), {"-f", d});
        std::string jump = "starting volume [" + std::to_string(c.volumes) + "] on device \"v" +
                           std::to_string(c.volumes) + "\"";

        struct {
            const char* what;
            strings args;
            std::function<void()> prepare;
        } runs[] = {
            {"table of contents", {"-t"}, [] {}},
            {"a late name", {"-x", "t/z"}, [&] { ASSERT_TRUE(sh("rm t/z")); }},
            {"over a newer file", {"-x"}, [&] { ASSERT_TRUE(sh("rm t/a t/z && touch -d '+1 hour' t/big")); }},
        };
        for (const auto& run : runs) {
            SCOPED_TRACE(run.what);
            ASSERT_TRUE(sh("rm -f execlog"));
            run.prepare();
            strings args = run.args;
            args.insert(args.begin() + 1, devices.begin(), devices.end());
            r = qeb(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(dir.read("query"), "");
            EXPECT_EQ(logged("L166"), strings{jump});
            if (run.args[0] == "-t") {
                EXPECT_EQ(r.out, "t\nt/a\nt/big\nt/z\n");
            } else {
                EXPECT_EQ(dir.read("t/z"), late);
            }
        }
    }

    // One device: the operator is asked for the volume after the skip.
    run_result r = qeb({"-t", "-f", "v1"}, "q\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(dir.read("query").find("load volume 4 - press ENTER to continue on device 'v1'"), std::string::npos)
        << dir.read("query");
    EXPECT_EQ(dir.read("query").find("load volume 2"), std::string::npos) << dir.read("query");

    // Three devices for four volumes: the list runs out before volume 4,
    // which the operator is asked to load on the first device; he names
    // the device that holds it instead.
    r = qeb({"-t", "-f", "v1", "-f", "v2", "-f", "v3"}, "n\nv4\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "t\nt/a\nt/big\nqeb: [I203] device cycling discontinued\nt/z\n");
    EXPECT_NE(dir.read("query").find("load volume 4 - press ENTER to continue on device 'v1'"), std::string::npos)
        << dir.read("query");
    EXPECT_EQ(logged("L166").back(), "starting volume [4] on device \"v4\"");
}

// "/" alone as the name of a reading run compares absolute paths as they
// are stored (the level of matching is lowered for it at start-up); the
// device lookup of a volume change must not raise it again, or the files of
// the later volumes are no longer selected.
TEST_F(VolumesOnDevices, RootAloneSelectsTheFilesOfEveryVolume)
{
    ASSERT_TRUE(sh("rm -f v1 v2 v3"));
    const std::string tree = dir.file("t");
    ASSERT_EQ(qeb({"-c", "-s", "60b", "-f", "v1", "-f", "v2", "-f", "v3", tree}).status, 0);
    struct stat st;
    ASSERT_EQ(stat(dir.file("v3").c_str(), &st), 0);
    run_result r = qeb({"-t", "-f", "v1", "-f", "v2", "-f", "v3", "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (int i = 0; i < 30; ++i)
        EXPECT_NE(r.out.find(tree + "/f" + std::to_string(i) + "\n"), std::string::npos) << i << r.out;
}

// "noreopen" on a regular file archive: the file is closed and opened again
// at every volume change all the same, so each volume lands in a file of
// its own and is read back from it, and overwrite protection still looks
// at what the file holds.
TEST_F(VolumesOnDevices, NoreopenNeverKeepsARegularFileOpen)
{
    dir.write("qebtab", "- size=0 seek=0\na.qeb noreopen noautoscan size=0\n");

    // The loader moves each volume aside: three volumes, three files.
    use_loader();
    run_result r = qeb({"-c", "-s", "60b", "-f", "a.qeb", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_volumes({"shelf/1", "shelf/2", "shelf/3"}, 60);
    r = qeb({"-d", "-f", "a.qeb", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.read("calls"),
              "mount a.qeb 1 c\nunmount a.qeb 1 c\nmount a.qeb 2 c\nunmount a.qeb 2 c\n"
              "mount a.qeb 3 c\nunmount a.qeb 3 c\n"
              "mount a.qeb 1 d\nunmount a.qeb 1 d\nmount a.qeb 2 d\nunmount a.qeb 2 d\n"
              "mount a.qeb 3 d\nunmount a.qeb 3 d\n");

    // No loader: the operator continues on the same file and confirms it,
    // the file still holds volume 1, and quitting at the protection keeps it.
    env.vars.erase("MOUNTCMD");
    env.vars.erase("UNMOUNTCMD");
    r = qeb({"-c", "-s", "60b", "-f", "a.qeb", "t"}, "c\ny\nq\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(message_codes(r.err), strings{"E201"}) << r.err;
    EXPECT_NE(dir.read("query").find("OVERWRITE PROTECT: volume not changed"), std::string::npos)
        << dir.read("query");
    archive_image kept;
    ASSERT_TRUE(kept.load(dir.file("a.qeb")));
    ASSERT_EQ(kept.count(), 60u);
    for (const ar_block& b : kept.blocks()) {
        EXPECT_TRUE(b.checksum_valid);
        EXPECT_EQ(b.volume, 0u);
        EXPECT_EQ(b.blkno, b.index);
    }
}

// A mount command loads the media, so no question is asked; when the medium
// never opens, the run ends after the attempt limit with E196.
TEST(VolumeRun, MediumThatNeverOpensUnderAMountCommandEndsTheRun)
{
    temp_dir dir;
    qeb_env env(dir);
    dir.write("mount.sh", "#!/bin/sh\nexit 0\n");
    chmod(dir.file("mount.sh").c_str(), 0755);
    env.vars["MOUNTCMD"] = dir.file("mount.sh");
    env.timeout_seconds = 60;
    run_result r = run_qeb(env, {"-t", "-B", "-f", dir.file("missing/archive")});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2) << r.err;
    std::vector<std::string> codes = message_codes(r.err);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), "E196") << r.err;
    EXPECT_LE(std::count(codes.begin(), codes.end(), "W002"), 12) << r.err;
}

class VolumeScenario : public drive_scenario {};

TEST_F(VolumeScenario, ContinuingWithALaterVolumeReadsItWhereItsBlocksSay)
{
    // Three media of 65 blocks on a drive with no declared size: the
    // volumes hold blocks 0-59, 60-119 and 120 on. Asked for volume 2,
    // the operator loads volume 3 and continues with it.
    tree(40);
    drive("drive @/tape\n medium @/m1\n  capacity 65b\n medium @/m2\n  capacity 65b\n medium @/m3\n");
    table(default_tape_entry("@/tape"));
    mount_by_volume();
    run_result w = qeb({"-c", "-f", "@/tape", "src"});
    ASSERT_EQ(w.status, 0) << w.err;
    ASSERT_EQ(image("m3").block(0).blkno, 120u);

    dir.write("mount.sh", at("#!/bin/sh\ncase \"$2\" in 2) echo 3;; *) echo \"$2\";; esac > @/drive.conf.1.slot\n"));
    replies("c\n");
    run_result r;
    strings differ = restore_differences({"-f", "@/tape", "-I", "q,@/query", "-I", "r,@/reply"}, &r, 40);
    EXPECT_EQ(r.status, 1) << r.err;
    // The warning names the volume skipped; the file whose data went on
    // there is cut short, and the first file on volume 3 (whose header
    // was on volume 2) is stepped over.
    EXPECT_EQ(message_codes(r.err), (strings{"W110", "W019", "W011"})) << r.err;
    EXPECT_NE(r.err.find("found volume 3, expecting 2"), std::string::npos) << r.err;

    // Every file all of whose blocks are on the first 60 blocks of volume 1
    // or on volume 3 comes back, and no other.
    std::set<uint32_t> readable;
    for (const ar_block& b : image("m1").blocks())
        if (b.index < 60)
            readable.insert(b.blkno);
    for (const ar_block& b : image("m3").blocks())
        readable.insert(b.blkno);
    std::set<std::string> lost;
    for (const char* medium : {"m1", "m2", "m3"})
        for (const ar_block& h : image(medium).files())
            for (uint32_t n = h.blkno; n < h.blkno + 4 && h.path.rfind("src/f", 0) == 0; ++n)
                if (!readable.count(n))
                    lost.insert(h.path);
    EXPECT_EQ(differ, strings(lost.begin(), lost.end())) << r.err;
    EXPECT_EQ(lost.size(), 16u);
}

}  // namespace
