// What the reading passes report about an archive as a whole, through the
// program: the execution summary's compression figures on archives of more
// than 4 GiB, and the header information of -g.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "read_pass_fixture.h"

namespace {

// The summary's totals of original and compressed bytes do not wrap at
// 4 GiB: a file of 4 GiB that compressed to almost nothing, and a small one
// that did not compress, average to a 100% saving (wrapped, the totals
// would be equal and the average 0%).
TEST(Summary, CompressionTotalsBeyondFourGibibytes)
{
    temp_dir dir;
    archive_writer w;
    entry huge;
    huge.path = "huge";
    huge.flags = F_COMPRESSED | F_ZREQUESTED;
    huge.data = std::string(1000, 'z');
    huge.usize = int64_t(1) << 32;
    w.add(huge);
    entry small = huge;
    small.path = "small";
    small.usize = 2000;
    w.add(small);
    w.finish().save(dir.file("archive"));

    qeb_env env(dir);
    run_result r = run_qeb(env, {"-i", "-Z", "-V", "-f", "archive"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Avg Compression:\t100%\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Min Compression:\t50%\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Max Compression:\t100%\n"), std::string::npos) << r.out;
}

// The archive's creation time is shown as its nine digits, nothing after.
TEST(HeaderInformation, CreationTimeIsItsDigitsAlone)
{
    temp_dir dir;
    archive_writer w;  // created at 0x60000000
    w.finish().save(dir.file("archive"));
    qeb_env env(dir);
    run_result r = run_qeb(env, {"-g", "-f", "archive"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nartime:\t\t1610612736\n"), std::string::npos) << r.out;
}

}  // namespace
