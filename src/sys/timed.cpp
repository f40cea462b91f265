// System calls under a time limit. A device that never answers an open or a
// read would hang the run; each such call runs with the alarm clock set, and
// the alarm's handler jumps back to a point saved just before the call.
//
// The jump may only leave the call itself (a system call, which is safe to
// abandon), never the reporting or stdio code around it: the handler jumps
// only while a call is in progress or a body has not put the time-out on hold,
// and otherwise just notes that the time-out fell due.
#include "sys/timed.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_record.h"
#include "base/end_run.h"
#include "base/messages.h"
#include "base/session.h"
#include "base/signals.h"

int open_timed_out;
bool read_timed_out;
bool write_timed_out;

static sigjmp_buf timeout_jump;                  // where the alarm handler returns to
static volatile sig_atomic_t jump_ready;         // the jump point may be used now
static volatile sig_atomic_t timeout_due;        // the alarm fired while the jump was held
static bool timed_active;                        // a timed section is in progress
static unsigned alarm_left;                      // seconds left on the alarm pending at timer_arm
static struct sigaction previous_alarm_action;   // the alarm disposition before timer_arm
static bool handler_installed;                   // timer_arm installed the time-out handler

// The time-out handler: back to the saved point with 1, or note the time-out
// when the jump is on hold.
static void timeout_handler(int)
{
    if (jump_ready)
        siglongjmp(timeout_jump, 1);
    timeout_due = 1;
}

// Install the previous alarm disposition again when timer_arm replaced it.
static void restore_alarm_handler()
{
    if (!handler_installed)
        return;
    sigaction(SIGALRM, &previous_alarm_action, nullptr);
    handler_installed = false;
}

// Cancel any pending alarm, remembering its seconds; for seconds above 0 take
// the alarm signal over and start the alarm.
void timer_arm(int seconds)
{
    int saved_errno = errno;
    unsigned left = alarm(0);
    if (handler_installed)
        restore_alarm_handler();  // armed twice: what was pending was our own alarm
    else
        alarm_left = left;
    timeout_due = 0;
    if (seconds > 0) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = timeout_handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        if (sigaction(SIGALRM, &sa, &previous_alarm_action) == 0)
            handler_installed = true;
        alarm(static_cast<unsigned>(seconds));
    }
    errno = saved_errno;
}

// Stop our alarm, put the previous handler back and restart the alarm that
// was pending at timer_arm (none when nothing was).
void timer_disarm()
{
    int saved_errno = errno;
    alarm(0);
    restore_alarm_handler();
    if (alarm_left > 0)
        alarm(alarm_left);
    alarm_left = 0;
    errno = saved_errno;
}

// Run body(context) with the time limit; true with its result when it
// finished in time, false when the time-out struck.
bool run_timed(int seconds, long (*body)(void*), void* context, long* result)
{
    if (timed_active) {
        // A second jump point would orphan the first one: run without a limit.
        report_message(34, "run_timed (nested)");
        *result = body(context);
        return true;
    }
    timed_active = true;
    if (sigsetjmp(timeout_jump, 0) != 0) {
        int saved_errno = errno;
        jump_ready = 0;
        // The jump left the handler with the alarm signal still blocked.
        sigset_t alarm_set;
        sigemptyset(&alarm_set);
        sigaddset(&alarm_set, SIGALRM);
        sigprocmask(SIG_UNBLOCK, &alarm_set, nullptr);
        timer_disarm();
        timed_active = false;
        open_timed_out = 1;
        errno = saved_errno;
        return false;
    }
    open_timed_out = 0;
    jump_ready = 1;
    timer_arm(seconds);
    long r = body(context);
    jump_ready = 0;
    timer_disarm();
    timed_active = false;
    *result = r;
    return true;
}

void timeout_hold()
{
    jump_ready = 0;
}

void timeout_release()
{
    jump_ready = 1;
    if (timeout_due)
        siglongjmp(timeout_jump, 1);
}

// Inside a timed section with the time-out not on hold.
bool timeout_can_strike()
{
    return timed_active && jump_ready;
}

// The arguments of one timed open, read or write.
struct timed_call {
    const device_ops* ops;
    const char* path;
    int flags;
    mode_t mode;
    ssize_t (*transfer)(int fd, void* buffer, size_t count);
    int fd;
    void* buffer;
    size_t count;
};

static long open_body(void* context)
{
    timed_call* c = static_cast<timed_call*>(context);
    return c->ops->open(c->path, c->flags, c->mode);
}

static long transfer_body(void* context)
{
    timed_call* c = static_cast<timed_call*>(context);
    return c->transfer(c->fd, c->buffer, c->count);
}

// The transfers of the plain and the device variants, in one shape.
static ssize_t local_write(int fd, void* buffer, size_t count)
{
    return write(fd, buffer, count);
}

static ssize_t switched_write(int fd, void* buffer, size_t count)
{
    return dev_write(fd, buffer, count);
}

// Act on a signal that cut a call short, keeping the call's errno.
static void after_call(long result)
{
    if (result < 0 && errno == EINTR)
        poll_signals();
}

// One open under the time limit; E152 when it struck.
static int open_with(const device_ops* ops, const char* path, int flags, mode_t mode, int seconds)
{
    timed_call c = {ops, path, flags, mode, nullptr, -1, nullptr, 0};
    long result;
    if (!run_timed(seconds, open_body, &c, &result)) {
        report_message(152, path);
        return -1;
    }
    after_call(result);
    return static_cast<int>(result);
}

// The time limit of a transfer: one more second per 1000 bytes.
static int transfer_limit(int seconds, size_t count)
{
    long limit = seconds + static_cast<long>(count / 1000);
    return limit > 0x7fffffff ? 0x7fffffff : static_cast<int>(limit);
}

// One read or write under the limit; without a limit (seconds 0 or less) the
// call is made directly.
static ssize_t transfer_with(ssize_t (*transfer)(int, void*, size_t), bool writing, int fd,
                             void* buffer, size_t count, int seconds)
{
    timed_call c = {nullptr, nullptr, 0, 0, transfer, fd, buffer, count};
    long result;
    if (seconds <= 0) {
        open_timed_out = 0;
        result = transfer(fd, buffer, count);
    } else if (!run_timed(transfer_limit(seconds, count), transfer_body, &c, &result)) {
        if (writing)
            write_timed_out = true;
        else
            read_timed_out = true;
        return -1;
    }
    after_call(result);
    return result;
}

// Timed opens with attempts; a failed attempt is followed by one second of
// rest, an attempt that timed out without an error number is not repeated.
static int open_retry_with(const device_ops* ops, const char* path, int flags, mode_t mode,
                           int seconds, int attempts)
{
    int result = 0;
    int left = attempts;
    for (;;) {
        if (result < 0)
            sleep_seconds(1);
        errno = 0;
        result = open_with(ops, path, flags, mode, seconds);
        --left;
        if (left <= 0 || result >= 0 || errno == 0)
            break;
    }
    return result;
}

int timed_open(const char* path, int flags, mode_t mode, int seconds)
{
    return open_with(&local_device_ops, path, flags, mode, seconds);
}

int timed_dev_open(const char* path, int flags, mode_t mode, int seconds)
{
    return open_with(installed_device_ops(), path, flags, mode, seconds);
}

// The open of timed_openat.
struct timed_openat_call {
    int dir;
    const char* name;
    int flags;
};

static long openat_body(void* context)
{
    timed_openat_call* c = static_cast<timed_openat_call*>(context);
    int fd = openat(c->dir, c->name, c->flags);
    if (fd >= REMOTE_FD_BASE) {
        close(fd);
        errno = EMFILE;
        return -1;
    }
    return fd;
}

int timed_openat(int dir, const char* name, int flags, int seconds, const char* shown)
{
    timed_openat_call c = {dir, name, flags};
    long result;
    if (!run_timed(seconds, openat_body, &c, &result)) {
        report_message(152, shown);
        return -1;
    }
    after_call(result);
    return static_cast<int>(result);
}

int timed_open_retry(const char* path, int flags, mode_t mode, int seconds, int attempts)
{
    return open_retry_with(&local_device_ops, path, flags, mode, seconds, attempts);
}

int timed_dev_open_retry(const char* path, int flags, mode_t mode, int seconds, int attempts)
{
    return open_retry_with(installed_device_ops(), path, flags, mode, seconds, attempts);
}

ssize_t timed_read(int fd, void* buffer, size_t count, int seconds)
{
    return transfer_with(read, false, fd, buffer, count, seconds);
}

ssize_t timed_write(int fd, const void* buffer, size_t count, int seconds)
{
    return transfer_with(local_write, true, fd, const_cast<void*>(buffer), count, seconds);
}

ssize_t timed_dev_read(int fd, void* buffer, size_t count, int seconds)
{
    return transfer_with(dev_read, false, fd, buffer, count, seconds);
}

ssize_t timed_dev_write(int fd, const void* buffer, size_t count, int seconds)
{
    return transfer_with(switched_write, true, fd, const_cast<void*>(buffer), count, seconds);
}

// Read the start of a file being archived under the test-read limit, then
// put its position back to 0. The count read, or -1 (E038 when the seek fails).
ssize_t test_read_file(file_info* file, void* buffer, size_t count)
{
    ssize_t n = timed_read(file->fd, buffer, count, TEST_READ_TIMEOUT);
    int read_errno = errno;
    if (lseek(file->fd, 0, SEEK_SET) < 0) {
        report_message(38, file->path ? file->path : "");
        return -1;
    }
    errno = read_errno;
    return n;
}

// ---- The device I/O switch ----

// Local open: a descriptor in the remote range would be taken for a remote
// connection, so one that lands there is given back as "too many open files".
// Local descriptors are never handed to a child: the archive device stays
// the run's own while a command, the operator's shell or a remote shell
// runs (the double-buffering process is a fork and keeps it).
static int local_open(const char* path, int flags, mode_t mode)
{
    int fd = open(path, flags | O_CLOEXEC, mode);
    if (fd >= REMOTE_FD_BASE) {
        close(fd);
        errno = EMFILE;
        return -1;
    }
    return fd;
}

static int local_creat(const char* path, mode_t mode)
{
    return local_open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

static int local_dup(int fd)
{
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= REMOTE_FD_BASE) {
        close(copy);
        errno = EMFILE;
        return -1;
    }
    return copy;
}

const device_ops local_device_ops = {
    local_open, local_creat, access, read, write, lseek, close, isatty, local_dup,
};

static const device_ops* device_switch = &local_device_ops;  // operations installed now

void install_device_ops(const device_ops* ops)
{
    device_switch = ops ? ops : &local_device_ops;
}

const device_ops* installed_device_ops()
{
    return device_switch;
}

bool is_remote_fd(int fd)
{
    return fd >= REMOTE_FD_BASE;
}

// The operations for a remote descriptor, or nullptr (errno EBADF) when no
// remote operations are installed.
static const device_ops* remote_ops(int fd)
{
    (void)fd;
    if (device_switch == &local_device_ops) {
        errno = EBADF;
        return nullptr;
    }
    return device_switch;
}

int dev_open(const char* path, int flags, mode_t mode)
{
    return device_switch->open(path, flags, mode);
}

int dev_creat(const char* path, mode_t mode)
{
    return device_switch->creat(path, mode);
}

int dev_access(const char* path, int mode)
{
    return device_switch->access(path, mode);
}

ssize_t dev_read(int fd, void* buffer, size_t count)
{
    if (fd < REMOTE_FD_BASE)
        return read(fd, buffer, count);
    const device_ops* ops = remote_ops(fd);
    return ops ? ops->read(fd, buffer, count) : -1;
}

ssize_t dev_write(int fd, const void* buffer, size_t count)
{
    if (fd < REMOTE_FD_BASE)
        return write(fd, buffer, count);
    const device_ops* ops = remote_ops(fd);
    return ops ? ops->write(fd, buffer, count) : -1;
}

off_t dev_lseek(int fd, off_t offset, int whence)
{
    if (fd < REMOTE_FD_BASE)
        return lseek(fd, offset, whence);
    const device_ops* ops = remote_ops(fd);
    return ops ? ops->lseek(fd, offset, whence) : -1;
}

int dev_close(int fd)
{
    if (fd < REMOTE_FD_BASE)
        return close(fd);
    const device_ops* ops = remote_ops(fd);
    return ops ? ops->close(fd) : -1;
}

int dev_isatty(int fd)
{
    if (fd < REMOTE_FD_BASE)
        return isatty(fd);
    const device_ops* ops = remote_ops(fd);
    return ops ? ops->isatty(fd) : 0;
}

int dev_dup(int fd)
{
    if (fd < REMOTE_FD_BASE)
        return local_dup(fd);
    const device_ops* ops = remote_ops(fd);
    return ops ? ops->dup(fd) : -1;
}

// fcntl for a local descriptor; a remote one offers none (EOPNOTSUPP, or
// EBADF without remote operations). The call's result or -1.
int dev_fcntl(int fd, int command, long argument)
{
    if (fd < REMOTE_FD_BASE)
        return fcntl(fd, command, argument);
    if (!remote_ops(fd))
        return -1;
    errno = EOPNOTSUPP;
    return -1;
}

// ioctl for a local descriptor; a remote one offers none, as for dev_fcntl.
int dev_ioctl(int fd, unsigned long request, void* argument)
{
    if (fd < REMOTE_FD_BASE)
        return ioctl(fd, request, argument);
    if (!remote_ops(fd))
        return -1;
    errno = EOPNOTSUPP;
    return -1;
}

// ---- Thin wrappers ----

// Install a handler with an empty mask and no flags, so that a system call it
// interrupts fails with EINTR. The previous handler, or SIG_ERR.
signal_handler set_signal(int sig, signal_handler handler)
{
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    if (sigaction(sig, &sa, &old) != 0)
        return SIG_ERR;
    return old.sa_handler;
}

// fork; the child takes its own process id into the run context so that its
// log lines name it. The process id, 0 in the child, -1 on failure.
pid_t fork_child()
{
    // Messages held for another thread come out first, and lines held in
    // the output buffer would otherwise go out twice.
    flush_held();
    release_held_output();
    fflush(run_ctx.out);
    pid_t pid = fork();
    if (pid == 0)
        run_ctx.pid = getpid();
    return pid;
}

// Flush a stream. Output that cannot be delivered ends the run in order:
// E040, then the exit path with status 2. Returns 0 when the flush worked.
int flush_stream(FILE* stream)
{
    if (fflush(stream) == 0)
        return 0;
    const char* name = stream == stdout      ? "standard output"
                       : stream == stderr    ? "error stream"
                       : stream == run_ctx.out ? "listing file"
                                               : "output stream";
    int saved_errno = errno;
    // What could not be written is dropped, so the exit path's own flush does
    // not fail on the same bytes again.
    __fpurge(stream);
    errno = saved_errno;
    report_message(40, name);
    end_run();
}

// mknod for anything but a symbolic link, which is an internal error (E034).
int s_mknod(const char* path, mode_t mode, dev_t device)
{
    if (S_ISLNK(mode)) {
        report_message(34, "s_mknod (symlink)");
        errno = EINVAL;
        return -1;
    }
    return mknod(path, mode, device);
}

// readlink for a path that is itself a symbolic link; otherwise -1 (ENXIO
// when it is something else). The text is terminated when there is room.
ssize_t read_symlink(const char* path, char* buffer, size_t size)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return -1;
    if (!S_ISLNK(st.st_mode)) {
        errno = ENXIO;
        return -1;
    }
    ssize_t n = readlink(path, buffer, size);
    if (n >= 0 && static_cast<size_t>(n) < size)
        buffer[n] = '\0';
    return n;
}

// A contiguous file is restored as a regular one (W060): open for reading and
// writing, created and truncated. The descriptor or -1.
int create_contiguous(const char* path, mode_t mode)
{
    report_message(60, path);
    return open(path, O_RDWR | O_CREAT | O_TRUNC, mode);
}

// Sleep whole seconds; a signal that cuts the sleep short is acted on and
// the rest of the sleep follows.
void sleep_seconds(unsigned seconds)
{
    struct timespec left = {static_cast<time_t>(seconds), 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR)
        poll_signals();
}
