// The operator interface without the terminal dialogue installed: a part of
// the program used on its own never waits for an answer.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/startup.h"
#include "base/file_record.h"
#include "base/messages.h"
#include "base/operator.h"
#include "base/session.h"

namespace {

class NoDialogue : public testing::Test {
protected:
    void SetUp() override
    {
        run_opts = run_options();
        run_ctx = run_context();
        run_ctx.program_name = "qeb";
        run_stats = run_statistics();
        reset_reporting_for_tests();
        set_operator_interface(nullptr);
    }
    void TearDown() override
    {
        run_ctx.err = stderr;
        install_app_interfaces();
    }
};

TEST_F(NoDialogue, LinesGoToTheErrorStreamAndQuestionsEndTheRun)
{
    FILE* err = tmpfile();
    ASSERT_NE(err, nullptr);
    run_ctx.err = err;
    tty_alert("a question? ", false);
    tty_alert("an alarm", true);
    tty_open();
    tty_save_modes();
    tty_restore_modes();
    rewind(err);
    char text[64] = "";
    size_t n = fread(text, 1, sizeof text - 1, err);
    EXPECT_EQ(std::string(text, n), "a question? an alarm\n");
    fclose(err);
    run_ctx.err = stderr;

    // Nothing to confirm without -w or -u q; with -w the question is asked
    // and the answer that cannot come ends the run as in batch mode.
    file_info file;
    char path[] = "some/file";
    file.path = path;
    EXPECT_EQ(tty_confirm("x", &file), 1);
    run_opts.w = true;
    EXPECT_EXIT(tty_confirm("x", &file), testing::ExitedWithCode(2), "E070");
    EXPECT_EXIT(tty_ask("(C)ontinue", 'C', "Cc"), testing::ExitedWithCode(2), "E070");
    EXPECT_EXIT(nameconfirm("/dev/null", false), testing::ExitedWithCode(2), "E070");
}

}  // namespace
