// The -j countdown. Standard output is the traditional place for it, but a
// run may write its archive there (-f - while creating) or the listing file
// may be standard output under another name; backspaces and figures there
// would become part of the archive or the listing. The place is chosen when
// a countdown starts and kept until it ends.
#include "app/progress.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/progress.h"
#include "base/session.h"
#include "app/dialogue.h"

static int countdown_fd = -1;       // the descriptor shown on; -1 while no countdown is on
static size_t countdown_width = 0;  // characters the countdown takes on its line

// Width of the figure, and the backspaces that go back over it.
static constexpr int FIGURE_WIDTH = 12;
static const char FIGURE_BACK[] = "\b\b\b\b\b\b\b\b\b\b\b\b";

// Both descriptors are open on the same object. Returns the verdict.
static bool same_object(int fd, const struct stat& other)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == other.st_dev && st.st_ino == other.st_ino;
}

// Standard output is open and carries neither the archive nor the listing
// file. Returns the verdict.
static bool standard_output_free()
{
    struct stat out;
    if (fstat(STDOUT_FILENO, &out) != 0)
        return false;
    if (run_ctx.out != nullptr && run_ctx.out != stdout && same_object(fileno(run_ctx.out), out))
        return false;
    const std::string& archive = run_ctx.archive_name;
    if (archive == "-")
        return run_ctx.pass_letter != 'c' && !same_object(STDIN_FILENO, out);
    // A named archive may be standard output by another name (/dev/stdout,
    // or the file standard output was sent to), opened by this process or
    // by the double-buffering one.
    struct stat st;
    return archive.empty() || stat(archive.c_str(), &st) != 0 ||
           st.st_dev != out.st_dev || st.st_ino != out.st_ino;
}

// Write text whole to the countdown's descriptor; a failure drops the rest
// (the countdown is only a display). Returns nothing.
static void show(const char* text, size_t length)
{
    if (countdown_fd == STDOUT_FILENO) {
        // Through the stream, so that it stays in order with the listing.
        fwrite(text, 1, length, stdout);
        fflush(stdout);
        return;
    }
    while (length > 0) {
        ssize_t n = write(countdown_fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

static void terminal_end();

// Show label and the bytes remaining; returns nothing.
static void terminal_start(const char* label, int64_t remaining)
{
    if (countdown_fd >= 0)
        terminal_end();
    if (standard_output_free()) {
        countdown_fd = STDOUT_FILENO;
    } else {
        fflush(stdout);
        countdown_fd = tty_query_fd();
    }
    char text[128];
    int n = snprintf(text, sizeof text, "%s%*" PRId64, label, FIGURE_WIDTH, remaining < 0 ? 0 : remaining);
    size_t length = n < 0 ? 0 : static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    countdown_width = length;
    show(text, length);
}

// Overwrite the figure with the bytes remaining now; returns nothing.
static void terminal_step(int64_t remaining)
{
    if (countdown_fd < 0)
        return;
    char text[64];
    int n = snprintf(text, sizeof text, "%s%*" PRId64, FIGURE_BACK, FIGURE_WIDTH, remaining < 0 ? 0 : remaining);
    if (n > 0)
        show(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

// Wipe the countdown from its line; returns nothing.
static void terminal_end()
{
    if (countdown_fd < 0)
        return;
    std::string wipe(countdown_width, '\b');
    wipe.append(countdown_width, ' ');
    wipe.append(countdown_width, '\b');
    show(wipe.data(), wipe.size());
    countdown_fd = -1;
    countdown_width = 0;
}

void install_countdown()
{
    static const progress_sink terminal = {terminal_start, terminal_step, terminal_end};
    set_progress_sink(&terminal);
}
