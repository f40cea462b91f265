// The remote client against GNU tar's remote device server, run through the
// stand-in remote shell: files under /dev/shm and /dev/null as the remote
// devices, the server killed while a transfer waits on it.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "remote_support.h"

namespace {

// A name under /dev/shm private to this test process, removed at the end.
struct shm_name {
    std::string path;
    explicit shm_name(const std::string& what)
        : path("/dev/shm/qeb-remote-" + std::to_string(getpid()) + "-" + what)
    {
        unlink(path.c_str());
    }
    ~shm_name() { unlink(path.c_str()); }
    std::string remote() const { return "backup@host2:" + path; }
};

// Three blocks of 2048 bytes, each byte telling its block and position.
std::string pattern_blocks()
{
    std::string data(3 * 2048, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i / 2048) * 64 + i % 61);
    return data;
}

std::string file_contents(const std::string& path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY);
    char buffer[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    if (fd >= 0)
        close(fd);
    return text;
}

// A process that kills pid after the delay; collect it with waitpid.
pid_t kill_later(pid_t pid, int milliseconds)
{
    pid_t killer = fork();
    if (killer == 0) {
        usleep(static_cast<useconds_t>(milliseconds) * 1000);
        kill(pid, SIGKILL);
        _exit(0);
    }
    return killer;
}

}  // namespace

TEST_F(Remote, RoundTripThroughTheClientRoutines)
{
    shm_name file("direct");
    std::string data = pattern_blocks();
    int slot = rmt_open(file.remote().c_str(), O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_GE(slot, 0) << strerror(errno) << msgs.errors();
    EXPECT_EQ(rmt_write(slot, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(rmt_seek(slot, 2048, SEEK_SET), 2048);
    std::string back(2048, '\0');
    EXPECT_EQ(rmt_read(slot, back.data(), back.size()), 2048);
    EXPECT_EQ(back, data.substr(2048, 2048));
    EXPECT_EQ(rmt_seek(slot, -1024, SEEK_END), 5120);
    EXPECT_EQ(rmt_seek(slot, 512, SEEK_CUR), 5632);
    std::string tail(2048, '\0');
    EXPECT_EQ(rmt_read(slot, tail.data(), tail.size()), 512);
    EXPECT_EQ(tail.substr(0, 512), data.substr(5632));
    EXPECT_EQ(rmt_read(slot, tail.data(), tail.size()), 0);  // the end of the file

    // An error of the server keeps the connection: seeking before the start.
    errno = 0;
    EXPECT_EQ(rmt_seek(slot, -1, SEEK_SET), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(rmt_seek(slot, 0, SEEK_SET), 0);

    pid_t server = rmt_server_pid(slot);
    double start = now_seconds();
    EXPECT_EQ(rmt_close(slot), 0);
    EXPECT_LT(now_seconds() - start, 1.5);  // the server ends by itself, nobody waits for it
    EXPECT_TRUE(process_gone(server));
    EXPECT_EQ(file_contents(file.path), data);
}

TEST_F(Remote, RoundTripThroughTheSwitch)
{
    shm_name file("switch");
    std::string data = pattern_blocks();
    setup_device_switch(file.remote().c_str(), &rmtsh, &rmtsvr);
    EXPECT_EQ(installed_device_ops(), &remote_device_ops);
    EXPECT_EQ(dev_access(file.remote().c_str(), W_OK), 0);  // cannot be checked from here

    int fd = timed_dev_open_retry(file.remote().c_str(), O_RDWR | O_CREAT, 0666, 10, 1);
    ASSERT_GE(fd, REMOTE_FD_BASE) << strerror(errno) << msgs.errors();
    EXPECT_TRUE(is_remote_fd(fd));
    EXPECT_EQ(timed_dev_write(fd, data.data(), data.size(), 10), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(dev_lseek(fd, 4096, SEEK_SET), 4096);
    std::string back(2048, '\0');
    EXPECT_EQ(timed_dev_read(fd, back.data(), back.size(), 10), 2048);
    EXPECT_EQ(back, data.substr(4096));
    EXPECT_EQ(dev_isatty(fd), 0);
    errno = 0;
    EXPECT_EQ(dev_dup(fd), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    errno = 0;
    EXPECT_EQ(dev_fcntl(fd, F_GETFL, 0), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    int pending;
    errno = 0;
    EXPECT_EQ(dev_ioctl(fd, FIONREAD, &pending), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);

    // A name with a colon but no "/dev/" after it is a local file, also while
    // the remote forms are in place.
    std::string local = msgs.dir.file("host2:archive.file");
    int local_fd = dev_open(local.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(local_fd, 0) << strerror(errno);
    EXPECT_LT(local_fd, REMOTE_FD_BASE);
    EXPECT_EQ(dev_write(local_fd, "x", 1), 1);
    EXPECT_EQ(dev_fcntl(local_fd, F_GETFD, 0), FD_CLOEXEC);  // never handed to a child
    EXPECT_EQ(dev_close(local_fd), 0);
    EXPECT_EQ(msgs.dir.read("host2:archive.file"), "x");
    EXPECT_EQ(dev_access(msgs.dir.file("missing").c_str(), F_OK), -1);

    EXPECT_EQ(dev_close(fd), 0);
    EXPECT_EQ(file_contents(file.path), data);
    errno = 0;
    EXPECT_EQ(dev_read(fd, back.data(), 1), -1);
    EXPECT_EQ(errno, EBADF);

    setup_device_switch(local.c_str(), &rmtsh, &rmtsvr);
    EXPECT_EQ(installed_device_ops(), &local_device_ops);
}

TEST_F(Remote, FifthConnectionIsRefused)
{
    int slots[RMT_SLOTS];
    for (int i = 0; i < RMT_SLOTS; ++i) {
        slots[i] = rmt_open("host2:/dev/null", O_WRONLY);
        ASSERT_EQ(slots[i], i) << strerror(errno);
    }
    pid_t last = remote_shell_pid;
    errno = 0;
    EXPECT_EQ(rmt_open("host2:/dev/null", O_WRONLY), -1);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(remote_shell_pid, last);  // no shell was started for it
    EXPECT_EQ(shell_calls().size(), static_cast<size_t>(RMT_SLOTS));
    for (int i = 0; i < RMT_SLOTS; ++i)
        EXPECT_TRUE(is_remote_shell(rmt_server_pid(i)));

    // A freed slot is taken again, and the others still work.
    EXPECT_EQ(rmt_close(slots[1]), 0);
    EXPECT_EQ(rmt_open("host2:/dev/null", O_WRONLY), 1);
    for (int i = 0; i < RMT_SLOTS; ++i) {
        EXPECT_EQ(rmt_write(i, "data", 4), 4);
        EXPECT_EQ(rmt_close(i), 0);
    }
}

TEST_F(Remote, ServerKilledDuringATransfer)
{
    // The server blocks on a FIFO nobody feeds (reading) or drains (writing),
    // and is killed while the client waits on it; or it is dead already when
    // the next request goes out.
    shm_name fifo("fifo");
    ASSERT_EQ(mkfifo(fifo.path.c_str(), 0600), 0);
    std::vector<char> big(8 << 20, 'x');
    for (const char* when : {"reading", "writing", "before writing"}) {
        SCOPED_TRACE(when);
        std::string what = when;
        int slot = rmt_open(fifo.remote().c_str(), O_RDWR);
        ASSERT_GE(slot, 0) << strerror(errno);
        pid_t server = rmt_server_pid(slot);
        pid_t killer = kill_later(server, what == "before writing" ? 0 : 300);
        if (what == "before writing") {
            waitpid(killer, nullptr, 0);
            usleep(200 * 1000);
        }
        double start = now_seconds();
        errno = 0;
        ssize_t n = what == "reading" ? rmt_read(slot, big.data(), 2048)
                                      : rmt_write(slot, big.data(), big.size());
        int transfer_errno = errno;
        waitpid(killer, nullptr, 0);
        EXPECT_EQ(n, -1);
        EXPECT_EQ(transfer_errno, EIO);
        EXPECT_LT(now_seconds() - start, 3.0);
        EXPECT_FALSE(rmt_slot_open(slot));
        EXPECT_TRUE(process_gone(server));
        // The program was not ended by the broken pipe, and its signal is back.
        struct sigaction now;
        sigaction(SIGPIPE, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL);
    }
}

// What a child-death handler makes of the deaths it sees.
static volatile sig_atomic_t deaths_seen, remote_shells_seen;
static void note_child_death(int, siginfo_t* info, void*)
{
    deaths_seen = deaths_seen + 1;
    if (is_remote_shell(info->si_pid))
        remote_shells_seen = remote_shells_seen + 1;
}

TEST_F(Remote, EveryEndingShellIsKnownToTheChildDeathHandler)
{
    // The older connection is dropped first: its shell is no longer the most
    // recent one, and it dies (its input ended) while the drop waits for it.
    // The newer one is closed, and its server ends on the close request.
    int older = rmt_open("host2:/dev/null", O_WRONLY);
    int newer = rmt_open("host2:/dev/null", O_WRONLY);
    ASSERT_GE(older, 0) << strerror(errno);
    ASSERT_GE(newer, 0) << strerror(errno);
    EXPECT_EQ(remote_shell_pid, rmt_server_pid(newer));

    struct sigaction note, old;
    memset(&note, 0, sizeof note);
    note.sa_sigaction = note_child_death;
    note.sa_flags = SA_SIGINFO;
    sigemptyset(&note.sa_mask);
    deaths_seen = 0;
    remote_shells_seen = 0;
    sigaction(SIGCHLD, &note, &old);
    rmt_drop(older);
    EXPECT_EQ(rmt_close(newer), 0);
    sigaction(SIGCHLD, &old, nullptr);

    EXPECT_EQ(deaths_seen, 2);
    EXPECT_EQ(remote_shells_seen, 2);
    EXPECT_FALSE(is_remote_shell(getpid()));
}
