// Signal handling. A handler records the signal and the kind of handler that
// caught it; the message and the end of the run follow at the next safe point
// (poll_signals), so a signal arriving inside reporting, stdio or allocation
// can never deadlock or corrupt them. Faults that cannot be returned from
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) are acted on at once.
#include "base/signals.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "base/end_run.h"
#include "base/messages.h"
#include "base/session.h"

volatile sig_atomic_t interrupted;

enum handler_kind { KIND_NONE = 0, KIND_INTERRUPT = 1, KIND_FATAL = 2 };

static volatile sig_atomic_t pending[NSIG];   // kind of the handler that caught each signal
static volatile sig_atomic_t any_pending;     // some entry of pending is set
static int hold_depth;                        // interrupts are held while above 0
static bool never_act;                        // a child process: signals of the parent are not acted on
static bool acting;                           // poll_signals is running an action


static const char* const signal_names[NSIG] = {
    nullptr,   "SIGHUP",  "SIGINT",  "SIGQUIT", "SIGILL",  "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",  "SIGKILL", "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGARLM", "SIGTERM",
    nullptr,   "SIGCLD",  nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
    nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   "SIGPWR",
};

const char* signal_name(int sig)
{
    if (sig <= 0 || sig >= NSIG)
        return nullptr;
    return signal_names[sig];
}

static bool is_synchronous_fault(int sig)
{
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGABRT;
}

static void interrupt_handler(int sig)
{
    pending[sig] = KIND_INTERRUPT;
    any_pending = 1;
}

static void fatal_handler(int sig)
{
    if (is_synchronous_fault(sig)) {
        // Returning would fault again: end the run from here, best effort.
        signal(sig, SIG_DFL);
        fatal_action(sig);
    }
    pending[sig] = KIND_FATAL;
    any_pending = 1;
}

static void install(int sig, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocked call fails with EINTR and its loop polls
    sigaction(sig, &sa, nullptr);
}

static bool is_ignored(int sig)
{
    struct sigaction sa;
    sigaction(sig, nullptr, &sa);
    return sa.sa_handler == SIG_IGN;
}

void install_signals()
{
    run_ctx.background = false;
    int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        run_ctx.background = true;
    else
        close(fd);

    if (is_ignored(SIGINT))
        run_ctx.background = true;
    else
        install(SIGINT, interrupt_handler);
    if (!is_ignored(SIGQUIT))
        install(SIGQUIT, interrupt_handler);
    if (is_ignored(SIGHUP) || run_ctx.background)
        signal(SIGHUP, SIG_IGN);
    else
        install(SIGHUP, fatal_handler);
    install(SIGTERM, fatal_handler);
    // A write beyond the file-size limit fails with EFBIG, to be reported
    // and recovered as the end of a medium, rather than killing the run
    // with nothing said and the archive not ended.
    signal(SIGXFSZ, SIG_IGN);
    static const int fatal_signals[] = {SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGBUS, SIGSEGV,
                                        SIGALRM, SIGUSR1, SIGUSR2, SIGPWR};
    for (int sig : fatal_signals)
        install(sig, fatal_handler);
}

void interrupt_action(int sig)
{
    switch (sig) {
    case SIGINT:
        report_message(159);
        interrupted = 1;
        if (session.pass_letter == 'c' || session.pass_letter == 'x')
            return;
        end_run();
    case SIGQUIT:
        report_message(158);
        end_run();
    default:
        report_message(161, signal_name(sig) ? signal_name(sig) : "?");
        return;
    }
}

void fatal_action(int sig)
{
    switch (sig) {
    case SIGHUP: report_message(160); break;
    case SIGINT: report_message(159); break;
    case SIGQUIT: report_message(158); break;
    case SIGSEGV: report_message(run_ctx.is_dbl_child ? 156 : 155); break;
    case SIGTERM: report_message(157); break;
    default: report_message(161, signal_name(sig) ? signal_name(sig) : "?"); break;
    }
    report_message(115);
    end_run();
}

bool signals_pending()
{
    return any_pending != 0;
}

// While interrupts are held only the interrupt and quit of the interrupt
// handler wait; a signal that ends the run (termination, hang-up, an
// interrupt during a question) acts at once, so that a run waiting for a
// medium in the middle of an entry still ends.
void poll_signals()
{
    if (!any_pending || acting || never_act)
        return;
    acting = true;
    any_pending = 0;
    for (int sig = 1; sig < NSIG; ++sig) {
        sig_atomic_t kind = pending[sig];
        if (kind == KIND_NONE)
            continue;
        if (kind == KIND_INTERRUPT && hold_depth > 0) {
            any_pending = 1;
            continue;
        }
        pending[sig] = KIND_NONE;
        int saved_errno = errno;
        if (kind == KIND_INTERRUPT)
            interrupt_action(sig);
        else
            fatal_action(sig);
        errno = saved_errno;
    }
    acting = false;
}

saved_interrupts save_interrupt_handlers()
{
    saved_interrupts saved;
    sigaction(SIGINT, nullptr, &saved.intr);
    sigaction(SIGQUIT, nullptr, &saved.quit);
    return saved;
}

void restore_interrupt_handlers(const saved_interrupts& saved)
{
    sigaction(SIGINT, &saved.intr, nullptr);
    sigaction(SIGQUIT, &saved.quit, nullptr);
}

void set_interrupts_fatal()
{
    install(SIGINT, fatal_handler);
    install(SIGQUIT, fatal_handler);
}

void ignore_interrupts()
{
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
}

void catch_interrupts()
{
    if (!is_ignored(SIGINT))
        install(SIGINT, interrupt_handler);
    if (!is_ignored(SIGQUIT))
        install(SIGQUIT, interrupt_handler);
}

// Block every signal but the faults in the calling thread, its mask kept
// in *before. Returns nothing.
static void block_signals_for_workers(sigset_t* before)
{
    sigset_t all;
    sigfillset(&all);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        sigdelset(&all, sig);
    pthread_sigmask(SIG_BLOCK, &all, before);
}

int start_worker_thread(pthread_t* thread, void* (*body)(void*), void* arg)
{
    sigset_t before;
    block_signals_for_workers(&before);
    int rc = pthread_create(thread, nullptr, body, arg);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return rc;
}

void hold_interrupts()
{
    ++hold_depth;
}

void leave_signals_to_parent()
{
    never_act = true;
}

void release_interrupts()
{
    if (hold_depth > 0)
        --hold_depth;
    if (hold_depth == 0)
        poll_signals();
}
