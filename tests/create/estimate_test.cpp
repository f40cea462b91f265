// Estimate mode through the qeb binary: the summary line for the design's
// cases, the listing without it, compression ignored, and agreement with
// the archive a creation run really writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "create_fixture.h"

class Estimate : public CreateRun {
protected:
    static std::string line(int volumes, int files, int blocks)
    {
        return "qeb: " + std::to_string(volumes) + " volume(s), " + std::to_string(files) + " files, " +
               std::to_string(blocks) + " archive blocks, " + std::to_string(2 * blocks) + " Kbytes\n";
    }
};

TEST_F(Estimate, SummaryLineCounts)
{
    dir.mkdir("empty");
    put("f1000", noise(1000));
    put("f1025", noise(1025));
    put("f3585", noise(3585));
    put("h1", noise(5000));
    ASSERT_TRUE(sh("ln h1 h2"));
    put("big", noise(247 * 1792));
    put("fits", noise(197 * 1792));
    struct {
        const char* what;
        std::string cwd;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"empty directory named .", "empty", {"-e", "."}, line(1, 0, 2)},
        {"1000 bytes: in the header", "", {"-e", "f1000"}, line(1, 1, 3)},
        {"1025 bytes: one data block", "", {"-e", "f1025"}, line(1, 1, 4)},
        {"3585 bytes: three data blocks", "", {"-e", "f3585"}, line(1, 1, 6)},
        {"two names of one file", "", {"-e", "h1", "h2"}, line(1, 2, 7)},
        {"250 blocks on media of 100", "", {"-e", "-s", "100b", "big"}, line(3, 1, 250)},
        // Blocks 0 to 199: creation ends on the second medium.
        {"200 blocks on media of 100", "", {"-e", "-s", "100b", "fits"}, line(2, 1, 200)},
        {"-QH keeps small files out of headers", "", {"-e", "-QH", "f1000"}, line(1, 1, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env.cwd = c.cwd.empty() ? dir.path : dir.file(c.cwd);
        run_result r = qeb(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Estimate, ListingAloneAndCompressionIgnored)
{
    put("t/a", text(100000));
    put("t/b", "b");
    run_result r = qeb({"-e", "-v", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("volume(s)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("t/a\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("t/b\n"), std::string::npos) << r.out;

    // -Z: W089, and the text is counted at its full size (1 + 56 blocks).
    r = qeb({"-e", "-Z", "t"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(message_codes(r.err), std::vector<std::string>{"W089"}) << r.err;
    EXPECT_EQ(r.out, line(1, 3, 1 + 1 + 57 + 1 + 1));
}

TEST_F(Estimate, AgreesWithTheArchiveCreationWrites)
{
    put("t/empty", "");
    put("t/small", noise(700));
    put("t/exact", noise(1792 * 3));
    // In the header behind its long name; and a name so long that the
    // header has no room left for the data.
    put("t/" + std::string(200, 'n') + "/" + std::string(100, 'n'), noise(700));
    std::string deep = "t";
    for (int i = 0; i < 4; ++i)
        deep += "/" + std::string(200, 'm');
    put(deep + "/" + std::string(150, 'f'), noise(100));
    put("t/sub/deeper/file", noise(20000));
    ASSERT_TRUE(sh("ln -s small t/link && ln t/exact t/again && mkfifo t/fifo"));
    run_result e = qeb({"-e", "t"});
    ASSERT_EQ(e.status, 0) << e.err;
    ASSERT_EQ(qeb({"-c", "-f", "a.qeb", "t"}).status, 0);
    std::vector<ar_block> blocks = image("a.qeb").blocks();
    size_t files = image("a.qeb").files().size();
    EXPECT_EQ(e.out, line(1, static_cast<int>(files), static_cast<int>(blocks.size())));
}
