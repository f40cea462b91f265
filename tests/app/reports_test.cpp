// Reports: media size texts, the help report and the device line of the log.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/devtab.h"
#include "base/messages.h"
#include "app/reports.h"
#include "base/datesize.h"
#include "base/version.h"
#include "device/blockio.h"
#include "base/session.h"
#include "harness.h"

namespace {

// Collects what the reports print on the output stream.
class Reports : public testing::Test {
protected:
    temp_dir dir;
    // open_memstream updates out_text and out_size only when out is flushed or closed, so neither
    // may be read before an fflush.
    FILE* out = nullptr;
    char* out_text = nullptr;
    size_t out_size = 0;

    void SetUp() override
    {
        // The tests assign to globals such as session, run_ctx, run_opts and gparams, so each test
        // starts from these resets rather than from what the one before it left.
        reset_base_for_tests();
        reset_config_for_tests();
        reset_device_for_tests();
        out = open_memstream(&out_text, &out_size);
        run_ctx.out = out;
    }
    void TearDown() override
    {
        // Put stdout back before the stream is closed, so that run_ctx.out never points to a
        // closed FILE.
        run_ctx.out = stdout;
        fclose(out);
        // The memory stream's buffer belongs to the caller. It is freed only after fclose, which
        // still flushes into it and may move it.
        free(out_text);
    }
    // Returns everything printed since SetUp, not just what is new since the last call. Blank
    // lines are kept as empty strings, while text after the last newline is dropped, so an
    // unfinished line lowers the count.
    std::vector<std::string> lines()
    {
        fflush(out);
        std::vector<std::string> result;
        std::string text(out_text, out_size);
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            result.push_back(text.substr(start, nl - start));
        return result;
    }
};

TEST_F(Reports, MediaSizeText)
{
    // A block is 2 kilobytes, and the larger units divide by 1000 and cut instead of rounding:
    // 524288 blocks are 1048576 Kilobytes, shown as 1.04 Gigabytes and not 1.05. Megabytes appear
    // from 1024 Kilobytes and Gigabytes from 1048576. The last row doubles to a value beyond 32
    // bits.
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "<unknown>"},
        {300, "600 Kilobytes usable"},
        {511, "1022 Kilobytes usable"},
        {512, "1024 Kilobytes (1.02 Megabytes) usable"},
        {720, "1440 Kilobytes (1.44 Megabytes) usable"},
        {524287, "1048574 Kilobytes (1048.57 Megabytes) usable"},
        {524288, "1048576 Kilobytes (1.04 Gigabytes) usable"},
        {600000, "1200000 Kilobytes (1.20 Gigabytes) usable"},
        {4294967295u, "8589934590 Kilobytes (8589.93 Gigabytes) usable"},
    };
    for (const auto& [blocks, text] : cases) {
        session.media_size = blocks;
        media_size_text(session.media_size);
        flush_report_line();
    }
    std::vector<std::string> got = lines();
    // Must stop the test on a mismatch, because the loop below uses the index of got for cases as
    // well.
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], cases[i].second) << cases[i].first << " blocks";
    EXPECT_STREQ(gigabytes_text(600000, false), "1.20");
    // 2499 blocks are 4998 kilobytes, which rounding would turn into 5.00.
    EXPECT_STREQ(megabytes_text(2499, false), "4.99");
}

TEST_F(Reports, HelpItemsWithoutHelpFile)
{
    gparams.QEBHELP = dir.file("no-such-help");
    session.archive_name = "/dev/nst0";
    run_ctx.query_device = "/dev/tty";
    run_ctx.reply_device = "error stream";
    session.media_size = 720;
    devtab_source_name = "/etc/qebtab";
    print_help();
    std::vector<std::string> got = lines();
    // One blank line and the 18 labelled items.
    ASSERT_EQ(got.size(), 19u);
    EXPECT_EQ(got[0], "");
    const char* labels[] = {"release:",      "variant:",           "qeb id:",
                            "config:",       "capabilities:",      "remote shell:",
                            "remote device server:", "archive:",   "media size:",
                            "buffer size:",  "queries to:",        "replies from:",
                            "device table:", "incl/excl pattern:", "compression:",
                            "compression buffer:", "max warnings:", "max errors:"};
    for (size_t i = 0; i < std::size(labels); ++i) {
        char start[32];
        // A tab and the label padded to 22 columns make the 23 characters compared here and
        // skipped by value() below.
        snprintf(start, sizeof start, "\t%-22s", labels[i]);
        EXPECT_EQ(got[i + 1].compare(0, 23, start), 0) << got[i + 1];
    }
    // The blank line is got[0], so item counts the labels from 1. A line shorter than 23
    // characters makes substr throw.
    auto value = [&](int item) { return got[item].substr(23); };
    EXPECT_EQ(value(1), "15.1 " + std::string(qeb_edition_text));
    EXPECT_EQ(value(2), "1.1.21 ");
    EXPECT_EQ(value(3), qeb_id_text);
    EXPECT_EQ(value(8), "/dev/nst0");
    EXPECT_EQ(value(9), "1440 Kilobytes (1.44 Megabytes) usable");
    EXPECT_EQ(value(10), "20k bytes");
    EXPECT_EQ(value(12), "error stream");
    EXPECT_EQ(value(13), "/etc/qebtab              [ QEBTAB ]");
    EXPECT_EQ(value(15), "16 bits");
    EXPECT_EQ(value(16), "1025k bytes");
    EXPECT_EQ(value(17), "1000                     [ QEBMAXWARNINGS ]");
    EXPECT_EQ(value(18), "500                      [ QEBMAXERRORS ]");
    EXPECT_LE(std::string(qeb_id_text).size(), 63u);
}

TEST_F(Reports, HelpFileLinesComeFirstUncut)
{
    std::string long_line(400, 'h');
    // The last line lacks its newline on purpose: the report has to add one, or its own leading
    // blank line would merely end this line and the count would be 22 instead of 23.
    dir.write("help", "qeb - backup and restore\n\n" + long_line + "\nlast line without newline");
    gparams.QEBHELP = dir.file("help");
    print_help();
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 4u + 19u);
    EXPECT_EQ(got[0], "qeb - backup and restore");
    EXPECT_EQ(got[1], "");
    EXPECT_EQ(got[2], long_line);
    EXPECT_EQ(got[3], "last line without newline");
    EXPECT_EQ(got[4], "");
    EXPECT_EQ(got[5].compare(0, 9, "\trelease:"), 0);
}

TEST_F(Reports, DeviceLineLoggedOncePerRun)
{
    run_ctx.exec_log_path = dir.file("execlog");
    session.archive_name = "/backup/home.qeb";
    snprintf(session.archive_id, sizeof session.archive_id, "%s", "5f5e10000abc");
    session.pass_letter = 'c';
    session.media_size = 720;
    run_opts.verbosity = 2;
    log_device_line(true);  // creation keeps its buffer size
    // 20480 bytes are ten blocks of 2048.
    EXPECT_EQ(session.buffer_size, 20480u);
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "buffer size = 20k bytes");
    EXPECT_EQ(got[1], "media size = 1440 Kilobytes (1.44 Megabytes) usable");

    // A second pass (differences after creation) that only positions on a
    // regular file reads block by block, but the line is not logged again.
    session.pass_letter = 'g';
    log_device_line(true);
    EXPECT_EQ(session.buffer_size, 2048u);
    // Still the two lines of the first call, since lines() returns the whole output.
    EXPECT_EQ(lines().size(), 2u);

    std::string log = dir.read("execlog");
    // Equal positions rule out a second entry, but would also hold if there were none; the next
    // check covers that.
    EXPECT_EQ(log.find("[L167]"), log.rfind("[L167]")) << log;
    EXPECT_NE(log.find("|[L167] device = /backup/home.qeb, buffer = 20K bytes, media size = 1440K "
                       "bytes, archive id = 5f5e10000abc, (Op)\n"),
              std::string::npos)
        << log;
}

TEST_F(Reports, BufferShrinksOnlyWhereSingleBlocksWork)
{
    device_entry entry;
    struct {
        char pass;
        bool b_given, p, regular;
        // Differs from 0, which stands for an entry that exists but has a seek value of 0.
        int32_t seek;  // -1: no device entry
        uint32_t expected;
    } cases[] = {
        {'g', false, false, true, -1, 2048},   {'g', true, false, true, -1, 20480},
        {'g', false, false, false, -1, 20480}, {'g', false, false, false, 512, 2048},
        {'g', false, false, false, 4096, 20480}, {'g', false, false, false, 0, 20480},
        {'t', false, false, true, -1, 2048},   {'t', false, true, true, -1, 20480},
        {'x', false, false, true, -1, 20480},
    };
    for (const auto& c : cases) {
        // An earlier row may have shrunk the buffer to 2048, so it is set anew for each row.
        session.buffer_size = 20480;
        // Has to be non-zero for the 't' row that expects 2048; the case after the loop shows that
        // 0 keeps the full buffer.
        session.media_size = 1000;
        session.pass_letter = c.pass;
        session.buffer_size_fixed = c.b_given;
        run_opts.never_seek = c.p;
        entry.seek = c.seek;
        current_device = c.seek < 0 ? nullptr : &entry;
        log_device_line(c.regular);
        EXPECT_EQ(session.buffer_size, c.expected)
            << c.pass << " b=" << c.b_given << " p=" << c.p << " regular=" << c.regular
            << " seek=" << c.seek;
    }
    // A table of contents without a known media size reads whole buffers.
    session.buffer_size = 20480;
    session.media_size = 0;
    session.pass_letter = 't';
    session.buffer_size_fixed = run_opts.never_seek = false;
    log_device_line(true);
    EXPECT_EQ(session.buffer_size, 20480u);
    // entry is a local, so the global must not point to it after the test returns, even if a row
    // with a device entry is later put last.
    current_device = nullptr;
}

}  // namespace
