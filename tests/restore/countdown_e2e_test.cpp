// The -j countdown as an operator meets it: on standard output while that
// is free, and never inside an archive or a listing written there; its
// figures are 64-bit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "read_pass_fixture.h"

namespace {

std::string noise(size_t size)
{
    std::string data(size, '\0');
    uint32_t x = 12345;
    for (char& c : data) {
        x = x * 1103515245u + 12345;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

class Countdown : public testing::Test {
protected:
    temp_dir dir;
    qeb_env env{dir};
    const std::string big = noise(600000);

    void SetUp() override
    {
        dir.mkdir("t");
        dir.mkdir("out");
        dir.write("t/big", big);
        dir.write("qebsmartrest", "");
    }
};

// An archive written to standard output with -j reads back whole: the
// countdown went to the terminal (here, without one, the error stream).
TEST_F(Countdown, StaysOutOfAnArchiveOnStandardOutput)
{
    run_result w = run_qeb(env, {"-c", "-j", "-f", "-", "t"});
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_NE(w.err.find("File Bytes Remaining:       600000"), std::string::npos) << w.err;
    EXPECT_EQ(w.out.find("Remaining"), std::string::npos);
    dir.write("a.qeb", w.out);

    run_result r = run_qeb(env, {"-t", "-f", "a.qeb"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "t\nt/big\n");
    env.cwd = dir.file("out");
    r = run_qeb(env, {"-x", "-f", "../a.qeb"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.read("out/t/big"), big);
}

// A listing file that is standard output under another name keeps the
// listing alone; with the listing elsewhere, standard output shows the
// countdown as it always did.
TEST_F(Countdown, StaysOutOfAListingFileOnStandardOutput)
{
    ASSERT_EQ(run_qeb(env, {"-c", "-f", "a.qeb", "t"}).status, 0);
    env.cwd = dir.file("out");
    struct {
        std::vector<std::string> args;
        const char* label;
    } cases[] = {
        {{"-x", "-j", "-v"}, "File Bytes Remaining:       600000"},
        {{"-d", "-j", "-v"}, nullptr},  // differences show no countdown
        {{"-i", "-j", "-v"}, "Bytes Remaining =       600000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-f", "../a.qeb", "-I", "l,/dev/stdout"});
        run_result r = run_qeb(env, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "t\nt/big\n");
        if (c.label) {
            EXPECT_NE(r.err.find(c.label), std::string::npos) << r.err;
        }
        if (c.args[0] == "-x") {
            ASSERT_EQ(system(("rm -rf '" + dir.file("out/t") + "'").c_str()), 0);
        }

        args = c.args;
        args.insert(args.end(), {"-f", "../a.qeb", "-I", "l,../list"});
        r = run_qeb(env, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(dir.read("list"), "t\nt/big\n");
        if (c.label) {
            EXPECT_NE(r.out.find(c.label), std::string::npos) << r.out;
        }
        EXPECT_EQ(r.err, "");
    }
}

// The figures are not cut to 32 bits: a file header that says 5 GiB.
TEST_F(Countdown, CountsBeyondFourGibibytes)
{
    archive_writer w;
    entry e;
    e.path = "huge";
    e.data = std::string(4000, 'h');
    size_t at = w.add(e);
    archive_block* h = &w.blocks[at];
    uint64_t size = 5ull << 30;
    tohex(h->bytes + OFF_FH_SIZE, static_cast<uint32_t>(size), 8);
    tohex(h->bytes + OFF_FH_SIZE_OVF, static_cast<uint32_t>(size >> 32), 8);
    w.reseal(at);
    w.finish().save(dir.file("archive"));
    run_result r = run_qeb(env, {"-i", "-j", "-f", "archive"});
    EXPECT_NE(r.out.find("Bytes Remaining =   5368709120"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string(12, '\b') + "  5368707328"), std::string::npos) << r.out;
}

}  // namespace
