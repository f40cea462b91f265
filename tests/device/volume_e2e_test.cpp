// Volumes through the program: media changes that nobody answers must end,
// never loop; and, on the simulated drive, which medium the operator loads
// and where the reader takes each volume to begin.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "harness.h"
#include "recover_fixture.h"

namespace {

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

}  // namespace

using strings = std::vector<std::string>;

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
