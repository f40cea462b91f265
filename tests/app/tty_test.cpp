// The operator dialogue, driven in-process through a query file and a reply
// file (what -I q,FILE and -I r,FILE select). Paths that end the run are
// death tests; the query file then shows what the operator saw.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "config/devtab.h"
#include "format/block.h"
#include "base/messages.h"
#include "base/session.h"
#include "base/signals.h"
#include "app/dialogue.h"
#include "app/startup.h"
#include "base/operator.h"
#include "device/volume.h"
#include "harness.h"

namespace {

// Count the occurrences of what in text.
int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class Dialogue : public testing::Test {
protected:
    temp_dir dir;
    FILE* out = nullptr;
    char* out_text = nullptr;
    size_t out_size = 0;

    void SetUp() override
    {
        reset_base_for_tests();
        reset_config_for_tests();
        reset_app_for_tests();
        run_ctx.background = true;  // no terminal, as under a backup script
        run_ctx.query_device = dir.file("q");
        run_ctx.reply_device = dir.file("r");
        out = open_memstream(&out_text, &out_size);
        run_ctx.out = out;
        dir.write("q", "");
        dir.write("r", "");
    }

    void TearDown() override
    {
        tty_reset_for_tests();
        run_ctx.out = stdout;
        fclose(out);
        free(out_text);
    }

    // More answers after those already given (the reply device stays open).
    void replies(const std::string& text)
    {
        std::ofstream f(dir.file("r"), std::ios::app);
        f << text;
    }
    // Start over: devices closed, no questions shown, these answers waiting.
    void restart(const std::string& text)
    {
        tty_reset_for_tests();
        dir.write("q", "");
        dir.write("r", text);
    }
    std::string queries() { return dir.read("q"); }
    std::string output()
    {
        fflush(out);
        return std::string(out_text, out_size);
    }
};

TEST_F(Dialogue, BatchEndsAtTheFirstQuestionOfAnyKind)
{
    file_info file;
    char path[] = "/etc/passwd";
    file.path = path;
    char device[64];
    const std::pair<const char*, std::function<void()>> questions[] = {
        {"tty_ask", [] { tty_ask("go", 'n', "YyNn"); }},
        {"tty_confirm", [&] { session.confirm_each_file = true; tty_confirm("c", &file); }},
        {"tty_newmedia", [&] { medium_for_volume(2, "/dev/nst0", device, sizeof device); }},
        {"nameconfirm", [] { nameconfirm("q", false); }},
    };
    for (const auto& [name, ask] : questions) {
        run_ctx.batch = true;
        restart("y\n");
        EXPECT_EXIT(ask(), testing::ExitedWithCode(2),
                    "\\[E070\\] interaction needed, aborted by -B option")
            << name;
        // Batch mode never opens the devices: the question went to the error stream.
        EXPECT_EQ(queries(), "") << name;
    }
}

TEST_F(Dialogue, EmptyAnswersTakeTheDefault)
{
    replies("\n\n\n");
    EXPECT_EQ(tty_ask("go on?", 'n', "YyNn"), 'n');
    EXPECT_EQ(nameconfirm("tape\tone", false), 0);  // the unusual-name question, default n
    char device[64] = "junk";
    medium_for_volume(2, "/dev/nst0", device, sizeof device);  // default C: keep the device
    EXPECT_STREQ(device, "");
    std::string q = queries();
    EXPECT_NE(q.find("qeb: [Q120] go on? [default: n] >> "), std::string::npos) << q;
    EXPECT_NE(q.find("[Q120] \"tape\\011one\" is an unusual device name, use it anyway? [y/n] "
                     "[default: n] >> "),
              std::string::npos)
        << q;
    EXPECT_NE(q.find("[A121] load volume 2 - press ENTER to continue on device '/dev/nst0'\a\n"),
              std::string::npos)
        << q;
    EXPECT_NE(q.find("[Q120] (C)ontinue  (N)ew device  (Q)uit [default: C] >> "), std::string::npos)
        << q;
}

TEST_F(Dialogue, BadAnswersRingTheBellAndAreAskedAgain)
{
    // Only the first character counts; the rest of a long line is dropped
    // rather than taken as the next answers.
    replies(std::string(3000, 'z') + "\nmaybe\nyes please\n");
    EXPECT_EQ(tty_ask("go on?", 'n', "YyNn"), 'y');
    std::string q = queries();
    EXPECT_EQ(count_of(q, "[Q120] go on?"), 3) << q;
    EXPECT_EQ(count_of(q, "\a"), 2) << q;
}

TEST_F(Dialogue, AttemptLimit)
{
    std::string ten_bad;
    for (int i = 0; i < 10; ++i)
        ten_bad += "x\n";
    replies(ten_bad + "Y\n");
    EXPECT_EQ(tty_ask("go on?", 'n', "YyNn"), 'Y');  // the 11th attempt still counts

    restart(ten_bad + "x\ny\n");
    EXPECT_EXIT(tty_ask("go on?", 'n', "YyNn"), testing::ExitedWithCode(2),
                "\\[E196\\] error - attempt limit exceeded \\.\\.\\. QEB terminated");
    EXPECT_EQ(count_of(queries(), "[Q120] go on?"), 11);
}

TEST_F(Dialogue, EndOfRepliesEndsTheRunAtOnce)
{
    replies("y");  // a last line without its newline is still an answer
    EXPECT_EQ(tty_ask("first?", 'n', "YyNn"), 'y');
    EXPECT_EXIT(tty_ask("second?", 'n', "YyNn"), testing::ExitedWithCode(2), "\\[E196\\]");
    EXPECT_EQ(count_of(queries(), "[Q120] second?"), 1);

    session.confirm_each_file = true;
    file_info file;
    EXPECT_EXIT(tty_confirm("x", &file), testing::ExitedWithCode(2), "\\[E196\\]");
}

TEST_F(Dialogue, ConfirmationYesNoAndGoOn)
{
    file_info file;
    char path[] = "/home/alice/notes";
    file.path = path;
    EXPECT_EQ(tty_confirm("c", &file), 1);  // without -w or -u q nothing is asked
    EXPECT_EQ(queries(), "");

    session.confirm_each_file = true;
    replies("y\nno\n\ngo\n");
    EXPECT_EQ(tty_confirm("c", &file), 1);
    EXPECT_EQ(tty_confirm("c", &file), 0);
    EXPECT_EQ(tty_confirm("c", &file), 0);  // empty answer: no
    EXPECT_EQ(tty_confirm("c", &file), 1);
    EXPECT_FALSE(session.confirm_each_file);
    // Later files go without asking: the reply file is used up, so a question
    // would end the run.
    EXPECT_EQ(tty_confirm("c", &file), 1);
    EXPECT_EQ(count_of(queries(), "c /home/alice/notes: please confirm [y/n/g] "), 4);

    session.replace_after_asking = true;
    replies("G\n");
    EXPECT_EQ(tty_confirm("extract", &file), 1);
    EXPECT_FALSE(session.replace_after_asking);
}

struct name_case {
    const char* name;
    bool no_entry;
    char pass;
    const char* reply;
    int expected;
    const char* question;  // text the operator must have seen; "" when nothing is asked
};

TEST_F(Dialogue, NameConfirmation)
{
    dir.mkdir("adir");
    dir.write("old.qeb", "data");
    std::string adir = dir.file("adir");
    std::string old = dir.file("old.qeb");
    const name_case cases[] = {
        {"q", false, '?', "c\n", 1, "(Q)uit  (C)ontinue [default: Q] >> "},
        {"exit", false, '?', "C\n", 1, "(Q)uit  (C)ontinue"},
        {"tape\tone", false, '?', "y\n", 1, "\"tape\\011one\" is an unusual device name"},
        {"tape\tone", false, '?', "n\n", 0, "unusual device name"},
        {"/dev/null", true, '?', "", 1, ""},
        {"/dev/zero", false, '?', "", 1, ""},
        {"/dev/zero", true, '?', "\n", 0, "use device \"/dev/zero\" ? [y/n] [default: n]"},
        {"/dev/zero", true, '?', "y\n", 1, "use device \"/dev/zero\""},
        {old.c_str(), false, '?', "", 1, ""},
        {adir.c_str(), false, '?', "", 1, ""},
        {adir.c_str(), false, 'c', "", 0, ""},
        {old.c_str(), false, 'c', "\n", 0, "[A190] file \""},
        {old.c_str(), false, 'c', "y\n", 1, "overwrite file \""},
        {"/dev/nosuchdevice", false, 'c', "\n", 0, "[A189] \"/dev/nosuchdevice\" is not a device"},
        {"/backup.qeb", false, 'c', "y\n", 1, "create archive file with name \"/backup.qeb\""},
        {"ab", false, 'c', "\n", 0, "create archive file with name \"ab\""},
        {"/var/tmp/x.qeb", false, 'c', "", 1, ""},
        {"archive.qeb", false, 'c', "", 1, ""},
        {"/backup.qeb", false, '?', "", 1, ""},
    };
    for (const auto& c : cases) {
        restart(c.reply);
        session.pass_letter = c.pass;
        EXPECT_EQ(nameconfirm(c.name, c.no_entry), c.expected) << c.name << " pass " << c.pass;
        std::string q = queries();
        if (*c.question)
            EXPECT_NE(q.find(c.question), std::string::npos) << c.name << ": " << q;
        else
            EXPECT_EQ(q, "") << c.name;
    }
    EXPECT_NE(output().find("[I205] \"" + adir + "\" is an existing directory"), std::string::npos);

    // An existing file under a mount command is the mount command's business.
    restart("");
    gparams.MOUNTCMD_set = true;
    session.pass_letter = 'c';
    EXPECT_EQ(nameconfirm(old.c_str(), false), 1);
    EXPECT_EQ(queries(), "");
    // DEVNAMECHECK off: any new name is taken.
    gparams.DEVNAMECHECK = false;
    EXPECT_EQ(nameconfirm("/dev/nosuchdevice", false), 1);
}

TEST_F(Dialogue, QuitAtNameConfirmation)
{
    replies("\n");
    EXPECT_EXIT(nameconfirm("qq", false), testing::ExitedWithCode(2),
                "\\[E201\\] user entered Q => QUIT in routine \\[nameconfirm\\]");
}

TEST_F(Dialogue, DeviceCyclingThenPrompt)
{
    session.pass_letter = 'c';
    session.device_count = 3;
    run_opts.devices = {"/dev/fd0", "/dev/fd1", "/dev/fd2"};
    char device[PATH_BUF];
    medium_for_volume(2, "/dev/fd0", device, sizeof device);
    EXPECT_STREQ(device, "/dev/fd1");
    medium_for_volume(3, "/dev/fd1", device, sizeof device);
    EXPECT_STREQ(device, "/dev/fd2");
    EXPECT_EQ(queries(), "");  // switched without a prompt

    // The list is used up: the first device is proposed; N and a new name
    // end the cycling.
    replies("n\n/dev/fd9\n\n");
    medium_for_volume(4, "/dev/fd2", device, sizeof device);
    EXPECT_STREQ(device, "/dev/fd9");
    std::string q = queries();
    EXPECT_NE(q.find("[A121] load volume 4 - press ENTER to continue on device '/dev/fd0'\a"),
              std::string::npos)
        << q;
    EXPECT_NE(q.find("(C)ontinue  (L)abel  (N)ew device  (Q)uit [default: C] >> "),
              std::string::npos);
    EXPECT_NE(q.find("[Q195] enter new device name [default: /dev/fd0] >> "), std::string::npos);
    EXPECT_NE(q.find("[Q120] (C)ontinue  (L)abel [default: C] >> "), std::string::npos);
    EXPECT_NE(output().find("[I203] device cycling discontinued"), std::string::npos);
    EXPECT_EQ(session.device_count, 0);

    // Cycling stays off: the next change asks about the device in use.
    dir.write("q", "");
    replies("\n");
    medium_for_volume(5, "/dev/fd9", device, sizeof device);
    EXPECT_STREQ(device, "");
    EXPECT_NE(queries().find("on device '/dev/fd9'"), std::string::npos);
}

TEST_F(Dialogue, ContinueAtTheEndOfTheDeviceListStartsOver)
{
    session.pass_letter = 'x';
    session.device_count = 2;
    run_opts.devices = {"/dev/st0", "/dev/st1"};
    char device[PATH_BUF];
    medium_for_volume(2, "/dev/st0", device, sizeof device);
    EXPECT_STREQ(device, "/dev/st1");
    replies("\n");
    medium_for_volume(3, "/dev/st1", device, sizeof device);
    EXPECT_STREQ(device, "/dev/st0");
    medium_for_volume(4, "/dev/st0", device, sizeof device);  // still cycling
    EXPECT_STREQ(device, "/dev/st1");
    // The list is used up while the first device is the one in use:
    // continuing keeps it, and cycling goes on from there.
    replies("\n");
    medium_for_volume(5, "/dev/st0", device, sizeof device);
    EXPECT_STREQ(device, "");
    EXPECT_NE(queries().find("load volume 5 - press ENTER to continue on device '/dev/st0'"), std::string::npos);
    medium_for_volume(6, "/dev/st0", device, sizeof device);
    EXPECT_STREQ(device, "/dev/st1");
    EXPECT_EQ(session.device_count, 2);
    EXPECT_EQ(output().find("I203"), std::string::npos);
}

TEST_F(Dialogue, NewDeviceThenLabelWhileCreating)
{
    session.pass_letter = 'c';
    // A further question would meet the end of the replies and end the run.
    replies("n\n/dev/st1\nL\nMONDAY backup\n");
    char device[PATH_BUF];
    medium_for_volume(2, "/dev/st0", device, sizeof device);
    EXPECT_STREQ(device, "/dev/st1");
    EXPECT_TRUE(session.label_given);
    EXPECT_EQ(session.label_text, "MONDAY backup");
    EXPECT_TRUE(session.label_is_text);
    std::string q = queries();
    EXPECT_EQ(count_of(q, "[Q120]"), 2) << q;
    EXPECT_NE(q.find("[A242] enter label for volume 2: \n"), std::string::npos) << q;

    // A label typed for one volume does not carry over to the next.
    replies("\n");
    medium_for_volume(3, "/dev/st1", device, sizeof device);
    EXPECT_FALSE(session.label_given);
    EXPECT_EQ(session.label_text, "");
}

TEST_F(Dialogue, LabelThenNewDeviceWhileCreating)
{
    session.pass_letter = 'c';
    replies("l\nvol2\nn\n/dev/st1\n");
    char device[PATH_BUF];
    medium_for_volume(2, "/dev/st0", device, sizeof device);
    EXPECT_STREQ(device, "/dev/st1");
    EXPECT_EQ(session.label_text, "vol2");
    EXPECT_EQ(count_of(queries(), "(C)ontinue  (L)abel  (N)ew device  (Q)uit"), 2);
}

TEST_F(Dialogue, MediaPromptWhileReading)
{
    session.pass_letter = 't';
    replies("l\nN\n/dev/st1\n");  // no labels while reading; N leaves at once
    char device[PATH_BUF];
    medium_for_volume(2, "/dev/st0", device, sizeof device);
    EXPECT_STREQ(device, "/dev/st1");
    std::string q = queries();
    EXPECT_EQ(count_of(q, "[Q120] (C)ontinue  (N)ew device  (Q)uit [default: C] >> "), 2) << q;
    EXPECT_EQ(count_of(q, "\a"), 2);  // A121's bell and the refused L

    restart("q\n");
    EXPECT_EXIT(medium_for_volume(3, "/dev/st1", device, sizeof device), testing::ExitedWithCode(2),
                "\\[E201\\] user entered Q => QUIT in routine \\[tty_newmedia\\]");
}

TEST_F(Dialogue, MountCommandMeansNoPrompt)
{
    gparams.MOUNTCMD_set = true;
    char device[PATH_BUF] = "junk";
    medium_for_volume(2, "/dev/st0", device, sizeof device);
    EXPECT_STREQ(device, "");
    session.device_count = 2;
    run_opts.devices = {"/dev/st0", "/dev/st1"};
    medium_for_volume(3, "/dev/st0", device, sizeof device);
    EXPECT_STREQ(device, "/dev/st1");
    medium_for_volume(4, "/dev/st1", device, sizeof device);
    EXPECT_STREQ(device, "/dev/st0");
    EXPECT_EQ(queries(), "");
}

TEST_F(Dialogue, DevicesThatCannotBeOpened)
{
    // No query device: questions go to the error stream, answers still come.
    run_ctx.query_device = dir.file("nodir/q");
    replies("y\n");
    testing::internal::CaptureStderr();
    int answer = tty_ask("go on?", 'n', "YyNn");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, 'y');
    EXPECT_NE(err.find("[W057] \"" + dir.file("nodir/q") + "\": can't access for write"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[Q120] go on? [default: n] >> "), std::string::npos) << err;
    EXPECT_EQ(run_ctx.query_device, "error stream");

    // No reply device in the background: nobody can answer.
    tty_reset_for_tests();
    run_ctx.query_device = dir.file("q");
    run_ctx.reply_device = dir.file("nodir/r");
    EXPECT_EXIT(tty_ask("go on?", 'n', "YyNn"), testing::ExitedWithCode(2),
                "\\[W058\\].*can't access for read(.|\n)*\\[E070\\]");
}

TEST_F(Dialogue, QueryWritesThatKeepFailingAreGivenUp)
{
    // Every write to /dev/full fails: ten attempts a second apart, then the
    // question is read without having been shown, and without a message.
    run_ctx.query_device = "/dev/full";
    replies("y\n");
    testing::internal::CaptureStderr();
    int answer = tty_ask("go on?", 'n', "YyNn");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, 'y');
    EXPECT_EQ(err, "");
}

TEST_F(Dialogue, InterruptDuringQuestionEndsTheRun)
{
    // Even in creation, where an interrupt otherwise only stops the pass at
    // its next safe point, an interrupt while waiting for an answer ends the run.
    std::string fifo = dir.file("reply.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    run_ctx.reply_device = fifo;
    session.pass_letter = 'c';
    auto ask_and_interrupt = [&] {
        install_signals();
        int writer = open(fifo.c_str(), O_RDWR);  // keeps the reader waiting, not at end
        (void)writer;
        pid_t me = getpid();
        if (fork() == 0) {
            usleep(300000);
            kill(me, SIGINT);
            _exit(0);
        }
        tty_ask("go on?", 'n', "YyNn");
    };
    EXPECT_EXIT(ask_and_interrupt(), testing::ExitedWithCode(2),
                "\\[E159\\] error - received interrupt signal \\(SIGINT\\)");
}

TEST_F(Dialogue, TerminalModesAreRestored)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    run_ctx.query_device = slave;
    run_ctx.reply_device = slave;
    tty_open();

    int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    struct termios modes;
    ASSERT_EQ(tcgetattr(fd, &modes), 0);
    ASSERT_TRUE(modes.c_lflag & ECHO);
    tty_save_modes();
    modes.c_lflag &= ~(ECHO | ICANON);  // what a child command might leave behind
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &modes), 0);
    tty_restore_modes();
    ASSERT_EQ(tcgetattr(fd, &modes), 0);
    EXPECT_TRUE(modes.c_lflag & ECHO);
    EXPECT_TRUE(modes.c_lflag & ICANON);
    close(fd);
    tty_reset_for_tests();
    close(master);
}

}  // namespace
