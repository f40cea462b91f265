// The remote client against the scripted fake server: how the remote shell
// is chosen and called, the requests on the wire, and every kind of reply,
// including the broken ones a real server gives only when something fails.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "remote_support.h"

using strings = std::vector<std::string>;

TEST(RemoteName, OnlyAColonDirectlyBeforeDevMakesANameRemote)
{
    struct {
        const char* name;
        bool remote;
    } cases[] = {
        {"tape@host2:/dev/rmt0", true},
        {"host2:/dev/rmt0", true},
        {"host2:archive.file", false},
        {"host2:dev/rmt0", false},
        {"/dev/rmt0", false},
        {"/backups/host2:/devices", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_remote_name(c.name), c.remote) << c.name;
    EXPECT_FALSE(is_remote_name(nullptr));
}

TEST_F(Remote, ShellArgumentsAndRequestsOnTheWire)
{
    std::string first = fake_server({"A0\\n", "A4\\n", "A2\\n", "A2048\\n", "A3\\n|#3", "A0\\n"});
    int slot = rmt_open("tape@host2:/dev/rmt0", O_RDWR);
    ASSERT_EQ(slot, 0) << strerror(errno);
    EXPECT_EQ(rmt_server_pid(0), remote_shell_pid);
    EXPECT_EQ(rmt_write(slot, "abcd", 4), 4);
    EXPECT_EQ(rmt_write(slot, "efgh", 4), 2);  // a short write is the server's count
    EXPECT_EQ(rmt_seek(slot, 2048, SEEK_SET), 2048);
    char buffer[512];
    EXPECT_EQ(rmt_read(slot, buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(rmt_close(slot), 0);
    EXPECT_FALSE(rmt_slot_open(slot));

    // Through the switch: creat of a name without a user.
    std::string second = fake_server({"A0\\n", "A0\\n"});
    int fd = dev_creat("host2:/dev/rmt0", 0600);
    ASSERT_EQ(fd, REMOTE_FD_BASE) << strerror(errno);
    EXPECT_EQ(dev_close(fd), 0);

    std::string server1 = test_tool("fake_rmt") + " " + msgs.dir.file("script0") + " " +
                          msgs.dir.file(first);
    std::string server2 = test_tool("fake_rmt") + " " + msgs.dir.file("script1") + " " +
                          msgs.dir.file(second);
    std::vector<strings> expected_calls = {{"myrsh", "host2", "-l", "tape", server1},
                                           {"myrsh", "host2", server2}};
    EXPECT_EQ(shell_calls(), expected_calls);
    EXPECT_EQ(lines(first), (strings{"O/dev/rmt0\\n2\\n", "W4\\nabcd", "W4\\nefgh",
                                     "L0\\n2048\\n", "R512\\n", "C\\n"}));
    EXPECT_EQ(lines(second), (strings{"O/dev/rmt0\\n65\\n", "C\\n"}));

    // The shell is chosen once for the run.
    std::string log = msgs.log();
    std::string chosen = "using '" + shell + "' as remote shell";
    ASSERT_NE(log.find(chosen), std::string::npos) << log;
    EXPECT_EQ(log.find(chosen, log.find(chosen) + 1), std::string::npos) << log;
}

TEST_F(Remote, NamesTheRemoteShellWouldMisreadAreRefused)
{
    const char* names[] = {
        "-oProxyCommand=touch PWNED:/dev/rmt0",  // host taken for an option
        "-l@host2:/dev/rmt0",                    // user taken for an option
        "@host2:/dev/rmt0",                      // empty user
        ":/dev/rmt0",                            // no host
        "host2:/dev/rmt0\nW5",                   // a second request in the path
    };
    for (const char* name : names) {
        errno = 0;
        EXPECT_EQ(rmt_open(name, O_RDONLY), -1) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
    EXPECT_TRUE(shell_calls().empty());
    EXPECT_EQ(remote_shell_pid, 0);
}

// One reply to a read of 100 bytes, and what the client makes of it.
struct reply_case {
    const char* what;
    std::string reply;   // the fake server's script line for the read
    ssize_t result;
    int error;           // errno when the result is -1
    bool kept;           // the connection is still there (and in step)
};

TEST_F(Remote, RepliesToARead)
{
    const reply_case cases[] = {
        {"data follows", "A4\\n|#4", 4, 0, true},
        {"blanks before the letter", "  \tA4\\n|#4", 4, 0, true},
        {"longest reply line", std::string(61, ' ') + "A2\\n|#2", 2, 0, true},
        {"error with its text", "E5\\nInput/output error\\n", -1, 5, true},
        {"fatal error", "F5\\nInput/output error\\n", -1, 5, false},
        {"fewer data than announced", "A100\\n|#60|!exit", -1, EIO, false},
        {"more data than asked for", "A101\\n|#101", -1, EIO, false},
        {"no newline within the line", std::string(64, ' '), -1, EIO, false},
        {"unknown reply", "X5\\n", -1, EIO, false},
        {"no number", "A\\n", -1, EIO, false},
        {"negative count", "A-3\\n", -1, EIO, false},
        {"server ends without a reply", "!exit", -1, EIO, false},
    };
    for (const reply_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string requests = fake_server({"A0\\n", c.reply, "A0\\n"});
        int slot = rmt_open("host2:/dev/tape", O_RDONLY);
        ASSERT_GE(slot, 0) << strerror(errno);
        pid_t server = rmt_server_pid(slot);
        char buffer[100];
        errno = 0;
        ssize_t n = rmt_read(slot, buffer, sizeof buffer);
        EXPECT_EQ(n, c.result);
        if (n < 0)
            EXPECT_EQ(errno, c.error);
        else
            EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), std::string("abcd", static_cast<size_t>(n)));
        EXPECT_EQ(rmt_slot_open(slot), c.kept);
        if (c.kept) {
            // The next exchange gets its own reply, not a left-over.
            EXPECT_EQ(rmt_seek(slot, 0, SEEK_SET), 0);
            EXPECT_EQ(lines(requests), (strings{"O/dev/tape\\n0\\n", "R100\\n", "L0\\n0\\n"}));
            rmt_drop(slot);
        } else {
            errno = 0;
            EXPECT_EQ(rmt_read(slot, buffer, sizeof buffer), -1);
            EXPECT_EQ(errno, EBADF);
        }
        EXPECT_FALSE(rmt_slot_open(slot));
        EXPECT_TRUE(process_gone(server));
    }
}

TEST_F(Remote, RefusedOpenLeavesNoConnectionBehind)
{
    for (int i = 0; i < RMT_SLOTS + 1; ++i) {
        fake_server({"E13\\nPermission denied\\n"});
        errno = 0;
        EXPECT_EQ(dev_open("host2:/dev/rmt0", O_RDONLY, 0), -1);
        EXPECT_EQ(errno, EACCES);  // the server's error, never EMFILE
    }
    for (int slot = 0; slot < RMT_SLOTS; ++slot)
        EXPECT_FALSE(rmt_slot_open(slot));
}

TEST_F(Remote, TimedOutTransferDropsTheConnection)
{
    fake_server({"A0\\n", "!hang"});
    int fd = timed_dev_open("host2:/dev/rmt0", O_RDONLY, 0, 5);
    ASSERT_GE(fd, REMOTE_FD_BASE) << strerror(errno);
    char buffer[10];
    double start = now_seconds();
    EXPECT_EQ(timed_dev_read(fd, buffer, sizeof buffer, 1), -1);
    EXPECT_TRUE(read_timed_out);
    EXPECT_LT(now_seconds() - start, 3.0);
    // The answer to that read may still come: the connection cannot be used.
    read_timed_out = false;
    errno = 0;
    EXPECT_EQ(timed_dev_read(fd, buffer, sizeof buffer, 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(read_timed_out);
    EXPECT_FALSE(rmt_slot_open(fd - REMOTE_FD_BASE));
    // The broken-pipe signal is back to what it was.
    struct sigaction now;
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(Remote, ShellIsTheFirstOfTheListThatExists)
{
    const char* fixed[] = {"/usr/ucb/rsh", "/usr/bsd/rsh", "/usr/bin/remsh", "/usr/bin/rcmd",
                           "/usr/bin/rshl"};
    for (const char* other : fixed)
        if (access(other, F_OK) == 0)
            GTEST_SKIP() << other << " exists on this machine";

    rmtsh = msgs.dir.file("no-such-shell");
    setup_device_switch("host2:/dev/rmt0", &rmtsh, &rmtsvr);
    EXPECT_EQ(rmt_open("host2:/dev/rmt0", O_RDONLY), -1);
    EXPECT_TRUE(has_code(msgs.errors(), "E188"));
    EXPECT_NE(msgs.errors().find("cannot find remote shell to execute"), std::string::npos);

    // Nothing was chosen, so the next open looks again.
    rmtsh = shell;
    setup_device_switch("host2:/dev/rmt0", &rmtsh, &rmtsvr);
    fake_server({"A0\\n", "A0\\n"});
    int slot = rmt_open("host2:/dev/rmt0", O_RDONLY);
    ASSERT_GE(slot, 0) << strerror(errno);
    EXPECT_EQ(rmt_close(slot), 0);
    EXPECT_NE(msgs.log().find("using '" + shell + "' as remote shell"), std::string::npos);
}

TEST_F(Remote, ShellThatCannotRunFailsTheOpen)
{
    msgs.dir.write("not-a-program", "just text\n");
    rmtsh = msgs.dir.file("not-a-program");
    chmod(rmtsh.c_str(), 0644);
    setup_device_switch("host2:/dev/rmt0", &rmtsh, &rmtsvr);
    errno = 0;
    EXPECT_EQ(rmt_open("host2:/dev/rmt0", O_RDONLY), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(rmt_slot_open(0));
    std::string errors = msgs.errors();
    EXPECT_TRUE(has_code(errors, "E187")) << errors;
    EXPECT_NE(errors.find("unable to execute remote shell '" + rmtsh + "'"), std::string::npos)
        << errors;
}

TEST_F(Remote, ShellRunsWithTheRealIds)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to take other ids";
    msgs.dir.write("rsh.log", "");
    chmod(msgs.dir.file("rsh.log").c_str(), 0666);
    uid_t saved_uid = run_ctx.real_uid;
    gid_t saved_gid = run_ctx.real_gid;
    run_ctx.real_uid = 65534;
    run_ctx.real_gid = 65534;
    rmtsvr = "/bin/true";
    int slot = rmt_open("host2:/dev/rmt0", O_RDONLY);
    int open_errno = errno;
    run_ctx.real_uid = saved_uid;
    run_ctx.real_gid = saved_gid;
    EXPECT_EQ(slot, -1);  // the server ended without a reply
    EXPECT_EQ(open_errno, EIO);
    EXPECT_EQ(shell_ids(), strings{"ids 65534 65534 65534 65534"});
}
