// Child commands: format, reset, mount and unmount commands and the
// operator's shell run as children with the real user and group ids, are
// waited for under an optional time limit, and the way they ended is decoded
// into the program's messages.
#include "sys/child.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "base/messages.h"
#include "base/session.h"
#include "base/signals.h"
#include "base/operator.h"
#include "sys/timed.h"

pid_t child_pid = -1;
static volatile int private_running;              // child_running's word without shared memory
volatile int* child_running = &private_running;
int child_exit_status = -1;

// Limits of the commands the device layer runs.
static const int RESET_COMMAND_SECONDS = 30;

// Decode a raw wait status: a normal exit sets child_exit_status, a stop, a
// killing signal (and its core) or a status that fits none is reported.
void decode_wait_status(int status, const char* path)
{
    int low = status & 0xff;
    int high = status >> 8;
    if (low == 0x7f) {
        if (high != 2)
            report_message(27, path, high);
    } else if (low == 0) {
        child_exit_status = high;
    } else if (high == 0) {
        report_message(28, path, status & 0x7f);
        if (low & 0x80)
            report_message(29, path);
    } else {
        report_message(30, status);
    }
}

// Take on the real group id, then the real user id (in this order, so that
// the group is dropped while the process may still change it). False when a
// step failed and the run is not root's.
bool reset_ids()
{
    // All three ids: a set-user-id installation keeps its own in the saved
    // ones, which the program run must not have.
    bool failed = false;
    gid_t gid = run_ctx.real_gid;
    uid_t uid = run_ctx.real_uid;
    if (setresgid(gid, gid, gid) != 0) {
        report_message(32, static_cast<int>(run_ctx.real_gid));
        failed = true;
    }
    if (setresuid(uid, uid, uid) != 0) {
        report_message(31, static_cast<int>(run_ctx.real_uid));
        failed = true;
    }
    return !(failed && run_ctx.real_uid != 0);
}

// True when the process is gone: it does not exist any more, or it was our
// child and has just been collected (a child that is dead but not collected
// still answers the probe).
static bool process_gone(pid_t pid)
{
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid)
        return true;
    errno = 0;
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// End the process with TERM, HUP, INT and KILL in turn, two seconds apart,
// until it is gone. True when it is gone.
bool stop_child(pid_t pid)
{
    struct sigaction ignore, old_chld;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGCHLD, &ignore, &old_chld);

    bool gone = false;
    if (pid > 1) {
        static const int escalation[] = {SIGTERM, SIGHUP, SIGINT, SIGKILL};
        for (int sig : escalation) {
            errno = 0;
            if (kill(pid, sig) != 0 && errno == ESRCH) {
                gone = true;
                break;
            }
            sleep_seconds(2);
            if (process_gone(pid)) {
                gone = true;
                break;
            }
        }
    }
    sigaction(SIGCHLD, &old_chld, nullptr);
    return gone;
}

// The child side of run_command: default dispositions, the real ids, then
// the program. Never returns.
[[noreturn]] static void exec_child(const char* path, char* const argv[],
                                    const struct sigaction& hangup)
{
    // Signals that reached the parent before the fork are the parent's to act
    // on; the child must never run the exit path because of them.
    leave_signals_to_parent();
    // Its few messages must not reach the run's limits and start the exit path.
    lift_message_limits();
    signal(SIGCHLD, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);  // ignored by the program itself
    signal(SIGPIPE, SIG_DFL);  // ignored while a pipe archive is written
    sigaction(SIGHUP, &hangup, nullptr);
    sleep(1);
    if (reset_ids()) {
        execv(path, argv);
        report_message(23, path);
    }
    _exit(1);
}

// What the timed wait needs and gives back.
struct child_wait {
    pid_t pid;
    int status;
};

// Wait for the child; other results are reported and waited through, except
// that a child that cannot be waited for at all (ECHILD) ends the wait.
// The child's process id, or -1.
static long wait_body(void* context)
{
    child_wait* w = static_cast<child_wait*>(context);
    for (;;) {
        pid_t got = waitpid(w->pid, &w->status, 0);
        if (got == w->pid)
            return got;
        timeout_hold();
        int wait_errno = errno;
        if (got == -1)
            report_message(26);
        else
            report_message(25, static_cast<int>(got));
        if (got == -1 && wait_errno == EINTR)
            poll_signals();
        timeout_release();
        if (got == -1 && wait_errno == ECHILD)
            return -1;
    }
}

// Run a program as a child and wait for it (at most seconds, 0 for ever).
// 1 when the child was reaped, 0 otherwise.
int run_command(const char* directory, const char* name, char* const argv[], int seconds)
{
    std::string path;
    if (directory && *directory) {
        path = directory;
        path += '/';
    }
    path += name;
    if (path.size() > static_cast<size_t>(MAX_COMMAND_PATH)) {
        report_message(14, path.c_str(), MAX_COMMAND_PATH);
        return 0;
    }

    struct sigaction hangup;
    sigaction(SIGHUP, nullptr, &hangup);

    // What is buffered now belongs before anything the command prints.
    fflush(nullptr);
    pid_t pid = fork_child();
    if (pid == 0)
        exec_child(path.c_str(), argv, hangup);
    if (pid < 0) {
        report_message(24);
        return 0;
    }

    tty_save_modes();
    struct sigaction child_default, old_chld;
    memset(&child_default, 0, sizeof child_default);
    child_default.sa_handler = SIG_DFL;
    sigemptyset(&child_default.sa_mask);
    sigaction(SIGCHLD, &child_default, &old_chld);
    saved_interrupts interrupts = save_interrupt_handlers();
    ignore_interrupts();
    child_pid = pid;
    *child_running = 1;
    child_exit_status = -1;

    child_wait w = {pid, 0};
    long got = -1;
    int result = 0;
    if (!run_timed(seconds, wait_body, &w, &got)) {
        report_message(139, static_cast<int>(pid));
        if (stop_child(pid)) {
            child_pid = -1;
            *child_running = 0;
        }
    } else {
        if (got == pid) {
            decode_wait_status(w.status, path.c_str());
            result = 1;
        }
        child_pid = -1;
        *child_running = 0;
    }

    tty_restore_modes();
    restore_interrupt_handlers(interrupts);
    sigaction(SIGCHLD, &old_chld, nullptr);
    return result;
}

// "/bin/sh -c command"; its exit status, or -1 when it did not exit normally
// or was not reaped.
int run_shell_command(const char* command, int seconds)
{
    char sh[] = "sh", dash_c[] = "-c";
    char* argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
    if (!run_command(nullptr, "/bin/sh", argv, seconds))
        return -1;
    return child_exit_status;
}

// The operator's shell: SHELL run under its own path as its name, or
// /bin/sh as "sh". No time limit.
int run_shell()
{
    const char* shell = getenv("SHELL");
    if (shell && *shell) {
        std::string name = shell;
        char* argv[] = {name.data(), nullptr};
        return run_command(nullptr, shell, argv, 0);
    }
    char sh[] = "sh";
    char* argv[] = {sh, nullptr};
    return run_command("/bin", "sh", argv, 0);
}

// The device's reset command, logged (L179); 1 when it exited with 0,
// otherwise W180 and 0 (also 0 when there is none).
int run_reset_command(const char* command)
{
    if (command == nullptr || *command == '\0')
        return 0;
    report_message(179, command);
    if (run_shell_command(command, RESET_COMMAND_SECONDS) == 0)
        return 1;
    // The cause was reported where it was found; no stale error text here.
    errno = 0;
    report_message(180);
    return 0;
}

// Quote a text as one word for "/bin/sh": in single quotes, each embedded
// single quote closed, escaped and reopened.
std::string shell_quote(const char* text)
{
    std::string quoted = "'";
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '\'')
            quoted += "'\\''";
        else
            quoted += *p;
    }
    quoted += '\'';
    return quoted;
}
