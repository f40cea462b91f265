// Timed opens, reads and writes; the alarm state around them; the device
// I/O switch and the wrappers with behaviour of their own.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "format/block.h"
#include "sys/timed.h"
#include "sys_support.h"

namespace {

// A device that records what the switch hands it: opens refuse with EIO for
// the first `refusals` attempts, then give a descriptor on /dev/null.
struct fake_device_state {
    // One entry per call, the operation's name and then its path or descriptor, in call order.
    // Tests compare the whole list, so an extra or missing call shows up.
    std::vector<std::string> calls;
    // One time for each fake_open, refused or not, so its size is also the number of attempts so
    // far.
    std::vector<double> open_times;
    int refusals = 0;
};
fake_device_state fake;

// The attempt is recorded before it is compared: with refusals = 1 the first call sees a size of 1
// and fails, the second sees 2 and opens. With refusals = 0 no open fails.
int fake_open(const char* path, int, mode_t)
{
    fake.calls.push_back(std::string("open ") + path);
    fake.open_times.push_back(now_seconds());
    if (static_cast<int>(fake.open_times.size()) <= fake.refusals) {
        errno = EIO;
        return -1;
    }
    return open("/dev/null", O_RDWR);
}
int fake_creat(const char* path, mode_t) { fake.calls.push_back(std::string("creat ") + path); return 200; }
int fake_access(const char* path, int) { fake.calls.push_back(std::string("access ") + path); return 0; }
// The buffer is left untouched and the full count returned, so these calls can show where a
// request went but not what data it carried.
ssize_t fake_read(int fd, void*, size_t n) { fake.calls.push_back("read " + std::to_string(fd)); return n; }
ssize_t fake_write(int fd, const void*, size_t n) { fake.calls.push_back("write " + std::to_string(fd)); return n; }
// The fixed 7 ignores the offset asked for, so a seek to 0 that returns 7 must have been answered
// here.
off_t fake_lseek(int fd, off_t, int) { fake.calls.push_back("lseek " + std::to_string(fd)); return 7; }
int fake_close(int fd) { fake.calls.push_back("close " + std::to_string(fd)); return 0; }
int fake_isatty(int fd) { fake.calls.push_back("isatty " + std::to_string(fd)); return 1; }
int fake_dup(int fd) { fake.calls.push_back("dup " + std::to_string(fd)); errno = EOPNOTSUPP; return -1; }

// The initialisers are matched by position, so their order has to follow the members of
// device_ops.
const device_ops fake_ops = {fake_open, fake_creat, fake_access, fake_read, fake_write,
                             fake_lseek, fake_close, fake_isatty, fake_dup};

class Timed : public ::testing::Test {
protected:
    captured_messages msgs;
    void SetUp() override
    {
        // The fake's record and the time-out flags are globals that outlive a test, so each test
        // has to start by clearing them.
        fake = {};
        read_timed_out = write_timed_out = false;
        open_timed_out = 0;
    }
    // Runs after a failed ASSERT too, so the fake operations cannot stay installed for the next
    // test.
    void TearDown() override { install_device_ops(nullptr); }
};

volatile sig_atomic_t own_alarm_hits;
void own_alarm_handler(int) { own_alarm_hits = 1; }

bool alarm_blocked()
{
    sigset_t mask;
    // With a null set nothing is changed; the call only fetches the current mask.
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGALRM);
}

}  // namespace

TEST_F(Timed, OpenOfFifoWithoutWriterTimesOutOnceWithoutRetry)
{
    std::string fifo = msgs.dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    double start = now_seconds();
    // Opening a FIFO read-only blocks until a writer appears, so only the 1 second alarm can end
    // this call. Of the three attempts allowed only one may be used: a second would push the
    // elapsed time past the 1.9 second bound.
    int fd = timed_dev_open_retry(fifo.c_str(), O_RDONLY, 0, 1, 3);
    double elapsed = now_seconds() - start;
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(open_timed_out, 1);
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 1.9) << "a time-out without an error number must not be retried";
    std::string errors = msgs.errors();
    EXPECT_EQ(message_codes(errors), std::vector<std::string>{"E152"});
    EXPECT_NE(errors.find("error - timed out trying to open \"" + fifo + "\""), std::string::npos);
    // A signal is normally blocked while its handler runs. Leaving the handler by a jump without
    // restoring the mask would keep SIGALRM blocked and disable later time-outs.
    EXPECT_FALSE(alarm_blocked());

    // The next timed open starts clean and succeeds.
    fd = timed_open(fifo.c_str(), O_RDWR, 0, 1);
    // On Linux a FIFO opened O_RDWR does not wait for another process, so this open returns at
    // once.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(open_timed_out, 0);
    close(fd);
}

TEST_F(Timed, RefusingDeviceIsOpenedAgainOneSecondApart)
{
    install_device_ops(&fake_ops);
    // The expected number of opens is the smaller of attempts and refusals + 1: for {1, 3} that is
    // 2, for {5, 3} it is 3.
    struct { int refusals, attempts, expected_opens; bool opens; } cases[] = {
        {5, 3, 3, false},  // refuses every time: three attempts
        {1, 3, 2, true},   // refuses once: the second attempt succeeds
        {5, 1, 1, false},  // a single attempt
    };
    for (const auto& c : cases) {
        fake = {};
        fake.refusals = c.refusals;
        int fd = timed_dev_open_retry("/dev/tape0", O_RDONLY, 0, 10, c.attempts);
        EXPECT_EQ(fd >= 0, c.opens) << c.refusals << "/" << c.attempts;
        if (fd >= 0)
            close(fd);
        else
            EXPECT_EQ(errno, EIO);
        ASSERT_EQ(static_cast<int>(fake.open_times.size()), c.expected_opens);
        // Starts at the second open, since a gap needs two times; a case with a single open checks
        // none.
        for (size_t i = 1; i < fake.open_times.size(); ++i) {
            double gap = fake.open_times[i] - fake.open_times[i - 1];
            EXPECT_GE(gap, 0.95);
            EXPECT_LT(gap, 1.8);
        }
    }
    EXPECT_EQ(msgs.errors(), "") << "refusals are the caller's to report";
}

TEST_F(Timed, ReadLimitGrowsWithCountAndTimeOutsKeepFiring)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::vector<char> buffer(2000);

    // 1 second + 1000 bytes / 1000: a limit of 2 seconds.
    double start = now_seconds();
    // The write end stays open in this process, so the empty pipe makes the read block instead of
    // reporting end of file.
    EXPECT_EQ(timed_read(p[0], buffer.data(), 1000, 1), -1);
    double elapsed = now_seconds() - start;
    EXPECT_TRUE(read_timed_out);
    EXPECT_FALSE(write_timed_out);
    // A read time-out raises this flag as well; the successful read further down is expected to
    // clear it.
    EXPECT_EQ(open_timed_out, 1);
    EXPECT_GE(elapsed, 1.9);
    EXPECT_LT(elapsed, 2.9);
    ASSERT_FALSE(alarm_blocked()) << "after the jump the alarm must be deliverable again";

    // A second time-out still fires (999 bytes add nothing).
    read_timed_out = false;
    start = now_seconds();
    // The division is a whole-number one: 999 / 1000 is 0, so the limit stays at 1 second.
    EXPECT_EQ(timed_dev_read(p[0], buffer.data(), 999, 1), -1);
    elapsed = now_seconds() - start;
    EXPECT_TRUE(read_timed_out);
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 1.9);

    // Data that is there is read at once.
    ASSERT_EQ(write(p[1], "abc", 3), 3);
    read_timed_out = false;
    EXPECT_EQ(timed_dev_read(p[0], buffer.data(), buffer.size(), 1), 3);
    EXPECT_EQ(open_timed_out, 0);
    EXPECT_FALSE(read_timed_out);
    EXPECT_EQ(msgs.errors(), "") << "read time-outs are reported by the caller";
    close(p[0]);
    close(p[1]);
}

TEST_F(Timed, WriteToFullPipeTimesOut)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Non-blocking while the pipe is filled, so that the loop ends with a failed write instead of
    // hanging once there is no room.
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    char block[4096] = {};
    while (write(p[1], block, sizeof block) > 0) {
    }
    // Blocking again, otherwise the timed write would fail at once with EAGAIN and never reach its
    // time-out.
    fcntl(p[1], F_SETFL, 0);
    double start = now_seconds();
    EXPECT_EQ(timed_dev_write(p[1], block, 100, 1), -1);
    EXPECT_LT(now_seconds() - start, 1.9);
    EXPECT_TRUE(write_timed_out);
    EXPECT_FALSE(read_timed_out);
    close(p[0]);
    close(p[1]);
}

TEST_F(Timed, AlarmHandlerAndPendingAlarmAreGivenBack)
{
    struct sigaction own, seen;
    memset(&own, 0, sizeof own);
    own.sa_handler = own_alarm_handler;
    sigaction(SIGALRM, &own, nullptr);
    own_alarm_hits = 0;
    // Long enough not to go off during the test; it stands for an alarm the caller already had
    // running.
    alarm(100);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    char c;
    EXPECT_EQ(timed_read(p[0], &c, 1, 1), -1);  // times out
    sigaction(SIGALRM, nullptr, &seen);
    EXPECT_EQ(seen.sa_handler, own_alarm_handler);
    // alarm returns the seconds left on the previous alarm and sets a new one. The timed read used
    // about one of the 100, and the lower bound leaves some slack.
    unsigned left = alarm(100);
    EXPECT_GE(left, 97u);
    EXPECT_LE(left, 100u);

    // Arming with 0 seconds installs nothing and leaves nothing behind.
    timer_arm(0);
    sigaction(SIGALRM, nullptr, &seen);
    EXPECT_EQ(seen.sa_handler, own_alarm_handler);
    timer_disarm();
    sigaction(SIGALRM, nullptr, &seen);
    EXPECT_EQ(seen.sa_handler, own_alarm_handler);
    // alarm(0) also cancels, which gives the next step its starting point of no pending alarm.
    EXPECT_GT(alarm(0), 0u) << "the pending alarm is restarted";
    EXPECT_EQ(own_alarm_hits, 0);

    // With no alarm pending before, none is left running after.
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(timed_read(p[0], &c, 1, 5), 1);
    EXPECT_EQ(alarm(0), 0u);
    // Signal handlers belong to the whole process, so the default is put back for the tests that
    // follow.
    signal(SIGALRM, SIG_DFL);
    close(p[0]);
    close(p[1]);
}

TEST_F(Timed, TestReadPutsTheFileBackAtItsStart)
{
    msgs.dir.write("data", "hello, world");
    file_info file;
    std::string path = msgs.dir.file("data");
    file.path = path.data();
    file.fd = open(path.c_str(), O_RDONLY);
    char buffer[5];
    EXPECT_EQ(test_read_file(&file, buffer, sizeof buffer), 5);
    // A seek by 0 from the current place only reports the position; without the rewind it would be
    // 5.
    EXPECT_EQ(lseek(file.fd, 0, SEEK_CUR), 0);
    close(file.fd);

    // A descriptor that cannot seek: E038 with the name.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "abc", 3), 3);
    std::string pipe_name = "some/pipe";
    file.path = pipe_name.data();
    file.fd = p[0];
    EXPECT_EQ(test_read_file(&file, buffer, sizeof buffer), -1);
    std::string errors = msgs.errors();
    EXPECT_EQ(message_codes(errors), std::vector<std::string>{"E038"});
    // 29 is ESPIPE on Linux, the error for seeking on a pipe.
    EXPECT_NE(errors.find("\"some/pipe\": seek error: errno = 29"), std::string::npos);
    close(p[0]);
    close(p[1]);
}

TEST_F(Timed, SwitchSendsRemoteDescriptorsAndPathsToInstalledOperations)
{
    char buffer[16];
    // Without remote operations a remote descriptor is no descriptor at all.
    errno = 0;
    EXPECT_EQ(dev_read(REMOTE_FD_BASE, buffer, 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(dev_close(REMOTE_FD_BASE + 3), -1);
    EXPECT_EQ(dev_isatty(REMOTE_FD_BASE), 0);

    install_device_ops(&fake_ops);
    int local = open("/dev/zero", O_RDONLY);
    ASSERT_LT(local, REMOTE_FD_BASE);
    EXPECT_EQ(dev_read(local, buffer, sizeof buffer), 16);  // the system, not the fake
    // The numbers 128 to 131 are not opened by this test. The switch goes by the number alone, so
    // the fake gets them.
    EXPECT_EQ(dev_read(130, buffer, 4), 4);
    EXPECT_EQ(dev_write(130, buffer, 4), 4);
    EXPECT_EQ(dev_lseek(131, 0, SEEK_SET), 7);
    EXPECT_EQ(dev_isatty(128), 1);
    EXPECT_EQ(dev_dup(128), -1);
    EXPECT_EQ(dev_close(130), 0);
    EXPECT_EQ(dev_access("host:/dev/rmt0", R_OK), 0);
    EXPECT_EQ(dev_creat("host:/dev/rmt0", 0600), 200);
    EXPECT_EQ(timed_dev_read(129, buffer, 8, 3), 8);
    EXPECT_EQ(dev_close(local), 0);
    std::vector<std::string> expected = {
        "read 130", "write 130", "lseek 131", "isatty 128", "dup 128", "close 130",
        "access host:/dev/rmt0", "creat host:/dev/rmt0", "read 129"};
    // The read and close of the local descriptor must leave no entry here, which shows that they
    // went to the system.
    EXPECT_EQ(fake.calls, expected);
}

TEST_F(Timed, LocalDescriptorNeverEntersTheRemoteRange)
{
    // Runs in a child process, so using up the descriptors does not harm the other tests. The
    // system hands out the lowest free number, so the loop stops just below REMOTE_FD_BASE; the
    // next descriptor would be in the remote range, and both calls must refuse with EMFILE.
    EXPECT_EXIT(
        {
            // Use up every descriptor below the remote range.
            int fd;
            while ((fd = open("/dev/null", O_RDONLY)) >= 0 && fd < REMOTE_FD_BASE - 1) {
            }
            errno = 0;
            int opened = dev_open("/dev/null", O_RDONLY, 0);
            int open_errno = errno;
            int copied = dev_dup(0);
            int dup_errno = errno;
            _exit(opened == -1 && open_errno == EMFILE && copied == -1 && dup_errno == EMFILE
                      ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Timed, FailedFlushEndsTheRunInOrder)
{
    std::string log = msgs.dir.file("log");
    // Writes to /dev/full fail with ENOSPC, which is 28. The line sits in the stream's buffer
    // until the flush, where the error appears. The child's messages go to stderr because that is
    // what the pattern is matched against.
    EXPECT_EXIT(
        {
            FILE* full = fopen("/dev/full", "w");
            run_ctx.out = full;
            run_ctx.err = stderr;
            fputs("listing line\n", full);
            flush_stream(full);
            _exit(99);  // not reached
        },
        ::testing::ExitedWithCode(2), "E040.*\"listing file\": write error: errno = 28");
    // The child wrote the log to a file in the shared directory, so it can be read here after the
    // child has ended.
    std::string text = msgs.log();
    EXPECT_NE(text.find("[E040]"), std::string::npos);
    EXPECT_NE(text.find("FINISH - 0 warnings, 1 errors, exit code = 2"), std::string::npos);
}

TEST_F(Timed, WrappersWithBehaviourOfTheirOwn)
{
    std::string file = msgs.dir.file("plain");
    std::string link = msgs.dir.file("link");
    msgs.dir.write("plain", "x");
    ASSERT_EQ(symlink("target/path", link.c_str()), 0);

    char buffer[64];
    // The result is the length without the terminator. readlink itself adds none, so the string
    // comparison below relies on the wrapper to do it.
    EXPECT_EQ(read_symlink(link.c_str(), buffer, sizeof buffer), 11);
    EXPECT_STREQ(buffer, "target/path");
    errno = 0;
    EXPECT_EQ(read_symlink(file.c_str(), buffer, sizeof buffer), -1);
    // readlink reports EINVAL for a file that is no link; the wrapper is expected to give ENXIO,
    // while ENOENT for a missing file stays as it is.
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(read_symlink(msgs.dir.file("missing").c_str(), buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, ENOENT);

    EXPECT_EQ(s_mknod(msgs.dir.file("node").c_str(), S_IFLNK | 0777, 0), -1);
    EXPECT_NE(msgs.errors().find("internal bug in routine \"s_mknod (symlink)\""),
              std::string::npos);
    EXPECT_EQ(s_mknod(msgs.dir.file("fifo").c_str(), S_IFIFO | 0600, 0), 0);

    int fd = create_contiguous(file.c_str(), 0600);
    ASSERT_GE(fd, 0);
    struct stat st;
    fstat(fd, &st);
    EXPECT_EQ(st.st_size, 0) << "created truncated";
    EXPECT_EQ(write(fd, "y", 1), 1);
    close(fd);
    // The error file collects everything since the test began, so the code of the s_mknod message
    // comes first.
    EXPECT_EQ(message_codes(msgs.errors()), (std::vector<std::string>{"E034", "W060"}));

    // Handlers go in without flags, so blocked calls are interrupted.
    signal_handler previous = set_signal(SIGUSR1, own_alarm_handler);
    struct sigaction seen;
    sigaction(SIGUSR1, nullptr, &seen);
    EXPECT_EQ(seen.sa_handler, own_alarm_handler);
    EXPECT_EQ(seen.sa_flags & SA_RESTART, 0);
    // set_signal returns the handler it replaces, so this call both restores the old one and
    // checks the one that was in place.
    EXPECT_EQ(set_signal(SIGUSR1, previous), own_alarm_handler);

    // The child of fork_child names itself in the run context.
    pid_t pid = fork_child();
    // The child leaves by _exit so that it neither runs the remaining tests nor destroys the
    // fixture and its directory, which the parent still uses.
    if (pid == 0)
        _exit(run_ctx.pid == getpid() ? 0 : 1);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The raw wait status is 0 only for a normal exit with code 0, so a death by signal fails here
    // too.
    EXPECT_EQ(status, 0);
}
