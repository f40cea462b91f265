// Reporting inside one process: the execution log's repeat suppression,
// unknown numbers, the errno text, silence after the FINISH line, and the
// warning and error limits that end the run.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/messages.h"
#include "base/session.h"
#include "app/dialogue.h"
#include "harness.h"

namespace {

class Reporting : public testing::Test {
protected:
    temp_dir dir;
    void SetUp() override
    {
        errno = 0;  // an earlier test's failing call would show in messages that give the errno text
        reset_base_for_tests();
        run_ctx.pid = 4242;
        run_ctx.user_name = "operator";
        run_ctx.exec_log_path = dir.file("execlog");
    }
    void TearDown() override
    {
        run_ctx.exec_log_path.clear();
        run_stats = run_statistics{};
        reset_reporting_for_tests();
    }

    // The message part of each log line (after "date time|pid|user|").
    std::vector<std::string> logged() const
    {
        std::vector<std::string> lines;
        std::string text = dir.read("execlog");
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            std::string line = text.substr(start, end - start);
            EXPECT_EQ(line.find("|4242|operator|"), 17u) << line;
            lines.push_back(line.substr(line.find("|operator|") + 10));
            start = end + 1;
        }
        return lines;
    }
};

TEST_F(Reporting, RepeatsAreLoggedEightTimesThenCounted)
{
    testing::internal::CaptureStderr();
    for (int i = 0; i < 9; ++i)
        report_message(18, "disk%file");
    report_message(19, "other");
    for (int i = 0; i < 12; ++i)
        report_message(18, "again");  // a run that ends inside repeats logs no count
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message_codes(err).size(), 22u) << "every message still reaches the error stream";

    std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), 8u + 1 + 1 + 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(lines[i], "[E018] \"disk%file\": read error") << i;
    EXPECT_EQ(lines[8], "[E018] PREVIOUS MESSAGE REPEATED 1 MORE TIMES");
    EXPECT_EQ(lines[9], "[W019] \"other\": warning - file was truncated");
    EXPECT_EQ(lines[17], "[E018] \"again\": read error");
}

// Every conversion of the catalogue formats its argument as printf does;
// only the control characters of %s arguments change, to their visible
// form, and only outside the report line (I116).
TEST_F(Reporting, ArgumentsAreFormattedAsPrintfWouldWithNamesVisible)
{
    auto shown = [](const std::string& err) { return err.substr(0, err.size() - 1); };
    struct {
        int number;
        std::string expected;
        std::function<void()> report;
    } cases[] = {
        {33, "qeb: [W033] \"f\": warning - 123456789012 block checksum errors",
         [] { report_message(33, "f", 123456789012L); }},
        {102, "qeb: [W102] warning - unknown child died, pid -7 (expected 42), status 0x1ff",
         [] { report_message(102, -7, 42, 0x1ff); }},
        {30, "qeb: [E030] inconsistent wait status 777", [] { report_message(30, 0777); }},
        {150, "qeb: [I150] autoscan of 4294967295 blocks (-3 kbytes) on volume [2], x, 9 Kb/sec",
         [] { report_message(150, 4294967295UL, -3L, 2, "x", 9L); }},
        {121, "qeb: [A121] load volume 3 - press ENTER to continue on device 'a b\\011c'!",
         [] { report_message(121, 3, "a b\tc", '!'); }},
        {256, "qeb: [W256] \"r\\033\": warning - raw device gave 5000000000 of -1 bytes, the rest archived as zeros",
         [] { report_message(256, "r\033", 5000000000LL, -1LL); }},
        {37, "qeb: [E037] pathname too big, lost \"100% \\012sure\"", [] { report_message(37, "100% ", "\nsure"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        run_ctx.out = stderr;  // information messages too
        run_ctx.batch = true;  // and the terminal line: the query device is the error stream
        testing::internal::CaptureStderr();
        c.report();
        EXPECT_EQ(shown(testing::internal::GetCapturedStderr()), c.expected);
    }
    run_ctx.out = stdout;
    run_ctx.batch = false;
    tty_reset_for_tests();

    testing::internal::CaptureStdout();
    report_message(116, "a\tb\nc");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a\tb\nc\n");
}

// A number the catalogue lacks is the caller's bug: counted as an error and
// logged as E999, shown nowhere, and it ends any run of repeats.
TEST_F(Reporting, UnknownNumbersAreLoggedAndCountedOnly)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 8; ++i)
        report_message(18, "f");
    report_message(300);
    report_message(18, "f");
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(message_codes(err), std::vector<std::string>(9, "E018")) << err;
    EXPECT_EQ(out, "");
    EXPECT_EQ(run_stats.errors, 10);

    std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[8], "[E999] unknown internal error 300!!!");
    EXPECT_EQ(lines[9], "[E018] \"f\": read error") << "the repeat count starts again";
}

// The system's error text follows when errno is set, a number it does not
// know is marked, and after the FINISH line nothing is reported at all.
TEST_F(Reporting, ErrnoTextAndSilenceAfterTheFinishLine)
{
    testing::internal::CaptureStderr();
    errno = ENOENT;
    report_message(16, "x");
    errno = 0;
    report_message(16, "y");
    errno = 9999;
    report_message(16, "z");
    report_message(165, 0, 3, 2);
    report_message(18, "late");
    report_message(300);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "qeb: [E016] \"x\": can't open: errno = 2, No such file or directory\n"
              "qeb: [E016] \"y\": can't open\n"
              "qeb: [E016] \"z\": can't open: !! bad errno 9999 !!\n");
    EXPECT_EQ(run_stats.errors, 3);
    std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "[L165] FINISH - 0 warnings, 3 errors, exit code = 2");
}

TEST_F(Reporting, ThousandthWarningEndsTheRun)
{
    EXPECT_EXIT(
        {
            for (int i = 0; i < 999; ++i)
                report_message(19, "f");
            fputs("still running after 999\n", stderr);
            report_message(19, "f");
            _exit(99);
        },
        testing::ExitedWithCode(2),
        "still running after 999\n.*\\[W019\\][^\n]*\n[^\n]*\\[E173\\] error - exceeded warning "
        "count limit of 1000");
}

TEST_F(Reporting, FiveHundredthErrorEndsTheRun)
{
    EXPECT_EXIT(
        {
            for (int i = 0; i < 499; ++i)
                report_message(18, "f");
            fputs("still running after 499\n", stderr);
            report_message(18, "f");
            _exit(99);
        },
        testing::ExitedWithCode(2),
        "still running after 499\n[^\n]*\\[E018\\][^\n]*\n[^\n]*\\[E174\\] error - exceeded error "
        "count limit of 500");
}

}  // namespace
