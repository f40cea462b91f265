// Started with standard input, output or error closed, the program keeps
// its archive and side files off those descriptors: what it would write to
// the closed streams (the listing, its warnings) never lands in the
// archive, and the archive reads back exactly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_reader.h"
#include "harness.h"

namespace {

// Run qeb through the shell with the given redirections, which close
// descriptors before the program starts.
run_result run_closed(const qeb_env& env, const std::string& closing, const std::vector<std::string>& args)
{
    std::vector<std::string> shell_args = {"-c", "exec \"$0\" \"$@\" " + closing, qeb_binary()};
    shell_args.insert(shell_args.end(), args.begin(), args.end());
    return run_program("/bin/sh", shell_args, env.vars, env.cwd, "", env.timeout_seconds);
}

TEST(StandardDescriptors, ClosedOnesNeverCarryTheArchive)
{
    const std::string data(70000, 'd');
    for (const char* closing : {"0<&-", "1>&-", "2>&-", "0<&- 1>&- 2>&-"}) {
        SCOPED_TRACE(closing);
        temp_dir dir;
        qeb_env env(dir);
        dir.mkdir("t");
        dir.write("t/a", data);
        dir.write("t/b", "small\n");
        dir.write("qebsmartrest", "");

        // The listing (-v) and W012 for the missing name go to the closed
        // streams; neither may reach the archive.
        run_result r = run_closed(env, closing, {"-cv", "-f", "a.qeb", "t", "missing"});
        EXPECT_EQ(r.status, 1) << r.err;
        archive_image image;
        ASSERT_TRUE(image.load(dir.file("a.qeb")));
        std::vector<ar_block> blocks = image.blocks();
        ASSERT_FALSE(blocks.empty());
        size_t damaged = 0;
        for (const ar_block& b : blocks)
            damaged += b.checksum_valid ? 0 : 1;
        EXPECT_EQ(damaged, 0u);
        EXPECT_EQ(blocks.back().kind, 0x7890u);
        run_result check = run_qeb(env, {"-d", "-f", "a.qeb", "t"});
        EXPECT_EQ(check.status, 0) << check.err << check.out;

        std::string before = dir.read("a.qeb");
        dir.mkdir("out");
        env.cwd = dir.file("out");
        r = run_closed(env, closing, {"-xv", "-f", "../a.qeb", "t", "missing"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(dir.read("out/t/a"), data);
        EXPECT_EQ(dir.read("out/t/b"), "small\n");
        EXPECT_TRUE(dir.read("a.qeb") == before);
        // The log went where it belongs, whole.
        std::string log = dir.read("execlog");
        EXPECT_NE(log.find("[W068] \"missing\": warning - not found or not selected"), std::string::npos) << log;
    }
}

}  // namespace
