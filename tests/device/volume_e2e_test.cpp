// Media changes that nobody answers must end, never loop.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "harness.h"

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
