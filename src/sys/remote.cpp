// The remote device client. For a name [user@]host:/dev/... a remote shell
// is started that runs the remote device server on the host; requests go to
// its standard input and replies come from its standard output:
//
//   open  "O<path>\n<flags>\n"     close "C\n"
//   seek  "L<whence>\n<offset>\n"  read  "R<count>\n"
//   write "W<count>\n" followed by the data
//
// and the server answers "A<number>\n" (followed by the data of a read),
// "E<errno>\n<text>\n" (failed, connection usable) or "F<errno>\n<text>\n"
// (failed, connection unusable). Any break in this exchange drops the
// connection, so that the program never reads the answer to one request as
// the answer to another.
#include "sys/remote.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdio_ext.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "base/messages.h"
#include "base/session.h"
#include "base/signals.h"
#include "sys/child.h"

pid_t remote_shell_pid;

// One connection: the two pipe ends (-1 when free) and the remote shell.
struct rmt_connection {
    int from_server = -1;  // read end of the pipe carrying the replies
    int to_server = -1;    // write end of the pipe carrying the requests
    pid_t pid = 0;         // the remote shell, 0 when none
    pid_t owner = 0;       // the process that started the shell (its parent)
    bool busy = false;     // an exchange started and has not been completed
};

static rmt_connection connections[RMT_SLOTS];  // the connection table

// The remote shells to try, in order; the first is replaced by the shell
// the device table names whenever the switch is set up for a remote device.
static std::string shell_list[] = {"/usr/bin/rsh",   "/usr/ucb/rsh",  "/usr/bsd/rsh",
                                   "/usr/bin/remsh", "/usr/bin/rcmd", "/usr/bin/rshl"};
static std::string chosen_shell;  // the shell of this run once chosen, empty before
// The remote device server to start: the device table's, read when a
// connection is made; nullptr before the switch is set up.
static const std::string* server_program = nullptr;
static const char DEFAULT_SERVER[] = "/etc/rmt";  // the server when none was given

// A remote exchange may run inside a timed transfer of the switch. The alarm
// may only tear the blocking pipe calls out of it, never the bookkeeping,
// the reporting or the starting and stopping of processes around them.
static bool timeout_held;                  // this module put the time-out on hold
static bool pipe_signal_saved;             // the broken-pipe disposition is ours now
static struct sigaction saved_pipe_action; // the disposition to put back

// Put the broken-pipe disposition back when a write was torn out by the
// time-out before it could do so itself.
static void restore_pipe_signal()
{
    if (!pipe_signal_saved)
        return;
    sigaction(SIGPIPE, &saved_pipe_action, nullptr);
    pipe_signal_saved = false;
}

// Start of a public operation: hold the time-out when it could strike.
static void guard_begin()
{
    restore_pipe_signal();
    timeout_held = timeout_can_strike();
    if (timeout_held)
        timeout_hold();
}

// End of a public operation: let a held time-out strike again (one that fell
// due meanwhile strikes now). Returns result, keeping errno.
template <typename T> static T guard_end(T result)
{
    if (timeout_held) {
        int saved_errno = errno;
        timeout_held = false;
        timeout_release();
        errno = saved_errno;
    }
    return result;
}

// One read of the pipe from the server, open to the time-out.
static ssize_t pipe_read(int fd, void* buffer, size_t count)
{
    if (timeout_held)
        timeout_release();
    ssize_t n = read(fd, buffer, count);
    int saved_errno = errno;
    if (timeout_held)
        timeout_hold();
    errno = saved_errno;
    return n;
}

// One write of the pipe to the server, open to the time-out.
static ssize_t pipe_write(int fd, const void* buffer, size_t count)
{
    if (timeout_held)
        timeout_release();
    ssize_t n = write(fd, buffer, count);
    int saved_errno = errno;
    if (timeout_held)
        timeout_hold();
    errno = saved_errno;
    return n;
}

// The connection of a slot number, or nullptr (errno EBADF) when the slot is
// out of range or free.
static rmt_connection* connection_of(int slot)
{
    if (slot < 0 || slot >= RMT_SLOTS || connections[slot].to_server < 0) {
        errno = EBADF;
        return nullptr;
    }
    return &connections[slot];
}

// Wait a little for a remote shell whose pipes were just closed: a healthy
// one ends by itself as soon as it sees the end of its input. True when it
// was collected.
static bool shell_ended_by_itself(pid_t pid)
{
    struct timespec pause = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 100; ++i) {
        int status;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return true;
        if (got < 0 && errno != EINTR)
            return false;  // not ours to collect: stop_child decides
        nanosleep(&pause, nullptr);
    }
    return false;
}

// Close both pipe ends of a slot and stop its remote shell; errno is kept.
// The slot keeps the shell's process id until the shell is gone, so that a
// child-death handler running meanwhile still knows the shell for one of
// ours (is_remote_shell) when it is not the most recent one. A connection
// inherited across a fork (the double-buffering process drives the archive
// of the main process) only has its pipe ends closed here: the shell is the
// other process's child, which collects it once it has ended.
static void drop_connection(int slot)
{
    if (slot < 0 || slot >= RMT_SLOTS)
        return;
    int saved_errno = errno;
    rmt_connection& c = connections[slot];
    int from = c.from_server, to = c.to_server;
    pid_t pid = c.owner == getpid() ? c.pid : 0;
    c.from_server = c.to_server = -1;
    c.busy = false;
    if (from >= 0)
        close(from);
    if (to >= 0)
        close(to);
    if (pid > 0 && !shell_ended_by_itself(pid))
        stop_child(pid);
    c.pid = 0;
    errno = saved_errno;
}

// Drop the connection after a break in the exchange: -1 with errno EIO.
static int protocol_failure(int slot)
{
    drop_connection(slot);
    errno = EIO;
    return -1;
}

// Write all of data to the server with the broken-pipe signal ignored (a
// server that died makes the write fail instead of ending the program); the
// previous disposition is restored after it. True when everything went.
static bool send_to_server(rmt_connection& c, const void* data, size_t count)
{
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGPIPE, &ignore, &saved_pipe_action) == 0)
        pipe_signal_saved = true;
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        ssize_t n = pipe_write(c.to_server, p, count);
        if (n > 0) {
            p += n;
            count -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            poll_signals();
        } else {
            break;
        }
    }
    int saved_errno = errno;
    restore_pipe_signal();
    errno = saved_errno;
    return count == 0;
}

// Read one character from the server; false at the end of the pipe or on
// an error.
static bool receive_char(rmt_connection& c, char* ch)
{
    for (;;) {
        ssize_t n = pipe_read(c.from_server, ch, 1);
        if (n == 1)
            return true;
        if (n < 0 && errno == EINTR) {
            poll_signals();
            continue;
        }
        return false;
    }
}

// Parse the decimal number of a reply (digits, optionally signed, then
// nothing but blanks). False when there is none.
static bool reply_number(const char* text, long long* value)
{
    char* end;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (end == text || errno == ERANGE)
        return false;
    while (*end == ' ' || *end == '\t')
        ++end;
    if (*end != '\0')
        return false;
    *value = v;
    return true;
}

// Skip the error text line that follows an "E" or "F" reply. False when the
// pipe ends first or the line does not end within a sane length.
static bool skip_text_line(rmt_connection& c)
{
    for (int i = 0; i < 1024; ++i) {
        char ch;
        if (!receive_char(c, &ch))
            return false;
        if (ch == '\n')
            return true;
    }
    return false;
}

// Read one reply of the server. The number of an "A" reply, or -1: with the
// server's error number for "E" (connection kept) and "F" (dropped), with
// EIO when the exchange broke (dropped).
static long long read_reply(int slot)
{
    rmt_connection& c = connections[slot];
    char line[RMT_REPLY_LINE];
    int length = 0;
    for (;;) {
        if (length == RMT_REPLY_LINE)
            return protocol_failure(slot);  // no newline within the line's limit
        char ch;
        if (!receive_char(c, &ch))
            return protocol_failure(slot);
        if (ch == '\n')
            break;
        line[length++] = ch;
    }
    line[length] = '\0';

    const char* p = line;
    while (*p == ' ' || *p == '\t')
        ++p;
    long long number;
    if (*p == 'A') {
        if (!reply_number(p + 1, &number) || number < 0)
            return protocol_failure(slot);
        return number;
    }
    if (*p == 'E' || *p == 'F') {
        if (!reply_number(p + 1, &number) || !skip_text_line(c))
            return protocol_failure(slot);
        if (*p == 'F')
            drop_connection(slot);
        errno = number > 0 && number < 4096 ? static_cast<int>(number) : EIO;
        return -1;
    }
    return protocol_failure(slot);
}

// Start an exchange on a slot: the connection, or nullptr with errno. An
// exchange that never completed (torn out by a time-out) leaves the server's
// answer unread, so such a connection is dropped (EIO).
static rmt_connection* begin_exchange(int slot)
{
    rmt_connection* c = connection_of(slot);
    if (!c)
        return nullptr;
    if (c->busy) {
        protocol_failure(slot);
        return nullptr;
    }
    c->busy = true;
    return c;
}

// Send one request line; false (connection dropped, errno EIO) when it was
// not written whole.
static bool send_request(int slot, const std::string& request)
{
    if (send_to_server(connections[slot], request.data(), request.size()))
        return true;
    protocol_failure(slot);
    return false;
}

// End an exchange that completed (the connection may be gone meanwhile).
static void end_exchange(int slot)
{
    connections[slot].busy = false;
}

// Choose the remote shell of the run when none is chosen yet: the first of
// the list that exists (L186). False after E188 when none does.
static bool choose_shell()
{
    if (!chosen_shell.empty())
        return true;
    for (const std::string& shell : shell_list) {
        if (!shell.empty() && access(shell.c_str(), F_OK) == 0) {
            chosen_shell = shell;
            report_message(186, chosen_shell.c_str());
            return true;
        }
    }
    report_message(188);
    errno = ENOENT;
    return false;
}

// The child side of rmt_open: the pipes become standard input and output,
// the real ids are taken, and the remote shell runs the server on the host.
// Never returns.
[[noreturn]] static void exec_remote_shell(int to_server[2], int from_server[2],
                                           const std::string& host, const std::string& user,
                                           bool with_user)
{
    // Signals that reached the parent are the parent's to act on, and the
    // child's own messages must not reach the run's limits.
    leave_signals_to_parent();
    lift_message_limits();
    // Standard output is about to carry the server's replies: nothing the
    // parent had buffered may ever go there.
    __fpurge(stdout);

    int in = fcntl(to_server[0], F_DUPFD, 3);
    int out = fcntl(from_server[1], F_DUPFD, 3);
    close(to_server[0]);
    close(to_server[1]);
    close(from_server[0]);
    close(from_server[1]);
    if (in < 0 || out < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0)
        _exit(1);
    close(in);
    close(out);

    // The operator's interrupt is for the program, which ends the archive in
    // order; it must not cut the connection under it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);

    if (reset_ids()) {
        std::string base = chosen_shell.substr(chosen_shell.rfind('/') + 1);
        std::string login = "-l";
        std::string host_arg = host, user_arg = user;
        std::string server = server_program != nullptr ? *server_program : DEFAULT_SERVER;
        char* argv[6];
        int n = 0;
        argv[n++] = base.data();
        argv[n++] = host_arg.data();
        if (with_user) {
            argv[n++] = login.data();
            argv[n++] = user_arg.data();
        }
        argv[n++] = server.data();
        argv[n] = nullptr;
        execv(chosen_shell.c_str(), argv);
        report_message(187, chosen_shell.c_str());
    }
    _exit(1);
}

// Open a remote device; the slot number, or -1 with errno.
int rmt_open(const char* name, int flags)
{
    guard_begin();
    int slot = 0;
    while (slot < RMT_SLOTS && (connections[slot].from_server >= 0 || connections[slot].to_server >= 0))
        ++slot;
    if (slot == RMT_SLOTS) {
        errno = EMFILE;
        return guard_end(-1);
    }

    // [user@]host:path, split at the first "@" or ":".
    const char* text = name ? name : "";
    size_t first = strcspn(text, "@:");
    std::string user, host;
    bool with_user = false;
    const char* rest;
    if (text[first] == '@') {
        with_user = true;
        user.assign(text, first);
        const char* at_host = text + first + 1;
        size_t host_len = strcspn(at_host, ":");
        host.assign(at_host, host_len);
        rest = at_host + host_len;
    } else {
        host.assign(text, first);
        rest = text + first;
    }
    // A host or user that looks like an option would be taken as one by the
    // remote shell, and a newline in the path would end the open request
    // early and smuggle in another: such names are refused.
    bool bad_user = with_user && (user.empty() || user[0] == '-');
    if (*rest != ':' || host.empty() || host[0] == '-' || bad_user ||
        strchr(rest + 1, '\n') != nullptr) {
        errno = EINVAL;
        return guard_end(-1);
    }
    const char* path = rest + 1;
    if (strlen(path) > static_cast<size_t>(MAX_PATH_LEN)) {
        errno = ENAMETOOLONG;
        return guard_end(-1);
    }

    if (!choose_shell())
        return guard_end(-1);

    int to_server[2], from_server[2];
    if (pipe2(to_server, O_CLOEXEC) != 0)
        return guard_end(-1);
    if (pipe2(from_server, O_CLOEXEC) != 0) {
        int saved_errno = errno;
        close(to_server[0]);
        close(to_server[1]);
        errno = saved_errno;
        return guard_end(-1);
    }
    pid_t pid = fork_child();
    if (pid == 0)
        exec_remote_shell(to_server, from_server, host, user, with_user);
    int fork_errno = errno;
    close(to_server[0]);
    close(from_server[1]);
    if (pid < 0) {
        close(to_server[1]);
        close(from_server[0]);
        errno = fork_errno;
        return guard_end(-1);
    }
    rmt_connection& c = connections[slot];
    c.from_server = from_server[0];
    c.to_server = to_server[1];
    c.pid = pid;
    c.owner = getpid();
    c.busy = true;
    remote_shell_pid = pid;

    std::string request = "O";
    request += path;
    request += '\n';
    request += std::to_string(flags);
    request += '\n';
    if (!send_request(slot, request))
        return guard_end(-1);
    long long reply = read_reply(slot);
    if (reply < 0) {
        // The caller gets no descriptor for a refused open, so nothing would
        // ever close this connection: it ends here, keeping the error.
        drop_connection(slot);
        return guard_end(-1);
    }
    end_exchange(slot);
    return guard_end(slot);
}

// Read up to count bytes from the remote device; the count, or -1.
ssize_t rmt_read(int slot, void* buffer, size_t count)
{
    guard_begin();
    if (!begin_exchange(slot))
        return guard_end<ssize_t>(-1);
    char request[32];
    snprintf(request, sizeof request, "R%zu\n", count);
    if (!send_request(slot, request))
        return guard_end<ssize_t>(-1);
    long long n = read_reply(slot);
    if (n < 0) {
        if (connections[slot].to_server >= 0)
            end_exchange(slot);
        return guard_end<ssize_t>(-1);
    }
    if (static_cast<unsigned long long>(n) > count)
        return guard_end<ssize_t>(protocol_failure(slot));  // more than asked for
    char* p = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < static_cast<size_t>(n)) {
        ssize_t r = pipe_read(connections[slot].from_server, p + got, static_cast<size_t>(n) - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            poll_signals();
        } else {
            return guard_end<ssize_t>(protocol_failure(slot));
        }
    }
    end_exchange(slot);
    return guard_end(static_cast<ssize_t>(n));
}

// Write count bytes to the remote device; the count written, or -1.
ssize_t rmt_write(int slot, const void* data, size_t count)
{
    guard_begin();
    rmt_connection* c = begin_exchange(slot);
    if (!c)
        return guard_end<ssize_t>(-1);
    char request[32];
    snprintf(request, sizeof request, "W%zu\n", count);
    if (!send_request(slot, request))
        return guard_end<ssize_t>(-1);
    if (!send_to_server(*c, data, count))
        return guard_end<ssize_t>(protocol_failure(slot));
    long long n = read_reply(slot);
    if (n < 0) {
        if (connections[slot].to_server >= 0)
            end_exchange(slot);
        return guard_end<ssize_t>(-1);
    }
    if (static_cast<unsigned long long>(n) > count)
        return guard_end<ssize_t>(protocol_failure(slot));  // more than was sent
    end_exchange(slot);
    return guard_end(static_cast<ssize_t>(n));
}

// Position the remote device; the new offset, or -1. The server takes the
// whence line first and the offset second.
off_t rmt_seek(int slot, off_t offset, int whence)
{
    guard_begin();
    if (!begin_exchange(slot))
        return guard_end<off_t>(-1);
    char request[64];
    snprintf(request, sizeof request, "L%d\n%lld\n", whence, static_cast<long long>(offset));
    if (!send_request(slot, request))
        return guard_end<off_t>(-1);
    long long n = read_reply(slot);
    if (n < 0) {
        if (connections[slot].to_server >= 0)
            end_exchange(slot);
        return guard_end<off_t>(-1);
    }
    end_exchange(slot);
    return guard_end(static_cast<off_t>(n));
}

// Close the remote device and end the connection whatever the answer; the
// server's result, or -1.
int rmt_close(int slot)
{
    guard_begin();
    if (!begin_exchange(slot))
        return guard_end(-1);
    if (!send_request(slot, "C\n"))
        return guard_end(-1);
    long long n = read_reply(slot);
    drop_connection(slot);
    return guard_end(n < 0 ? -1 : static_cast<int>(n));
}

// End a connection: both pipes closed, the remote shell stopped.
void rmt_drop(int slot)
{
    guard_begin();
    drop_connection(slot);
    guard_end(0);
}

// Give the connection over to another process of the run that holds it
// since a fork: this process's pipe ends are closed without a word to the
// server. The remote shell stays this process's child; its process id is
// returned (0 when none) for the caller to collect once the other process
// has closed the connection.
pid_t rmt_release(int slot)
{
    if (slot < 0 || slot >= RMT_SLOTS)
        return 0;
    int saved_errno = errno;
    rmt_connection& c = connections[slot];
    pid_t pid = c.owner == getpid() ? c.pid : 0;
    if (c.from_server >= 0)
        close(c.from_server);
    if (c.to_server >= 0)
        close(c.to_server);
    c = rmt_connection();
    errno = saved_errno;
    return pid;
}

// Whether the slot holds a connection.
bool rmt_slot_open(int slot)
{
    return slot >= 0 && slot < RMT_SLOTS && connections[slot].to_server >= 0;
}

// The remote shell of a slot, 0 when none.
pid_t rmt_server_pid(int slot)
{
    return slot >= 0 && slot < RMT_SLOTS ? connections[slot].pid : 0;
}

// Whether pid is the most recent remote shell or one of the connections'.
bool is_remote_shell(pid_t pid)
{
    if (pid <= 0)
        return false;
    if (pid == remote_shell_pid)
        return true;
    for (const rmt_connection& c : connections)
        if (c.pid == pid)
            return true;
    return false;
}

// A remote name holds ":" directly followed by "/dev/"; any other name,
// also one with a ":", is local.
bool is_remote_name(const char* name)
{
    return name != nullptr && strstr(name, ":/dev/") != nullptr;
}

// ---- The remote-capable forms of the device I/O switch ----

// The slot of a remote descriptor, or -1 (EBADF).
static int slot_of(int fd)
{
    int slot = fd - REMOTE_FD_BASE;
    if (slot < 0 || slot >= RMT_SLOTS) {
        errno = EBADF;
        return -1;
    }
    return slot;
}

// open: a connection (128 + slot) for a remote name, the system otherwise.
static int remote_open(const char* path, int flags, mode_t mode)
{
    if (!is_remote_name(path))
        return local_device_ops.open(path, flags, mode);
    int slot = rmt_open(path, flags);
    return slot < 0 ? -1 : REMOTE_FD_BASE + slot;
}

// creat of a remote name: the server has no creat, so an open for writing
// with creation (no mode travels in the protocol).
static int remote_creat(const char* path, mode_t mode)
{
    if (!is_remote_name(path))
        return local_device_ops.creat(path, mode);
    int slot = rmt_open(path, O_WRONLY | O_CREAT);
    return slot < 0 ? -1 : REMOTE_FD_BASE + slot;
}

// A remote name cannot be checked from here; it counts as accessible and the
// open tells.
static int remote_access(const char* path, int mode)
{
    if (is_remote_name(path))
        return 0;
    return local_device_ops.access(path, mode);
}

// read, write, lseek and close: the client for a remote descriptor, the
// system for a local one.
static ssize_t remote_read(int fd, void* buffer, size_t count)
{
    if (fd < REMOTE_FD_BASE)
        return local_device_ops.read(fd, buffer, count);
    int slot = slot_of(fd);
    return slot < 0 ? -1 : rmt_read(slot, buffer, count);
}

static ssize_t remote_write(int fd, const void* buffer, size_t count)
{
    if (fd < REMOTE_FD_BASE)
        return local_device_ops.write(fd, buffer, count);
    int slot = slot_of(fd);
    return slot < 0 ? -1 : rmt_write(slot, buffer, count);
}

static off_t remote_lseek(int fd, off_t offset, int whence)
{
    if (fd < REMOTE_FD_BASE)
        return local_device_ops.lseek(fd, offset, whence);
    int slot = slot_of(fd);
    return slot < 0 ? -1 : rmt_seek(slot, offset, whence);
}

static int remote_close(int fd)
{
    if (fd < REMOTE_FD_BASE)
        return local_device_ops.close(fd);
    int slot = slot_of(fd);
    return slot < 0 ? -1 : rmt_close(slot);
}

// A connection is never a terminal.
static int remote_isatty(int fd)
{
    if (fd < REMOTE_FD_BASE)
        return local_device_ops.isatty(fd);
    return 0;
}

// A connection cannot be duplicated (EOPNOTSUPP).
static int remote_dup(int fd)
{
    if (fd < REMOTE_FD_BASE)
        return local_device_ops.dup(fd);
    errno = EOPNOTSUPP;
    return -1;
}

const device_ops remote_device_ops = {
    remote_open, remote_creat, remote_access, remote_read, remote_write,
    remote_lseek, remote_close, remote_isatty, remote_dup,
};

// Fill the switch for the archive device name: the remote-capable forms with
// rmtsh first in the shell list for a remote name, the local forms otherwise.
void setup_device_switch(const char* name, const std::string* remote_shell,
                         const std::string* remote_server)
{
    server_program = remote_server;
    if (!is_remote_name(name)) {
        install_device_ops(nullptr);
        return;
    }
    if (remote_shell != nullptr && !remote_shell->empty())
        shell_list[0] = *remote_shell;
    install_device_ops(&remote_device_ops);
}

// Drop every connection, forget the chosen shell, put the local forms back.
void reset_remote_for_tests()
{
    for (int slot = 0; slot < RMT_SLOTS; ++slot)
        drop_connection(slot);
    chosen_shell.clear();
    shell_list[0] = "/usr/bin/rsh";
    remote_shell_pid = 0;
    server_program = nullptr;
    install_device_ops(nullptr);
}
