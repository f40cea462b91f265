// The execution log: a plain text file, opened for each line and appended to
// with one write, so that lines of concurrent processes never interleave.
#include "base/exec_log.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/messages.h"
#include "base/privilege.h"
#include "base/session.h"

static bool log_failed;          // opening the log failed once; no further attempts
static int last_number;          // number of the last message logged
static char last_letter;         // its class letter
static int repeat_count;         // consecutive repeats of that message
static const int REPEAT_LIMIT = 8;

void log_line(const char* text)
{
    if (run_ctx.exec_log_path.empty() || log_failed)
        return;
    int saved_errno = errno;
    // The administrator's log is appended to with the program's rights; a
    // log the environment names elsewhere only with the invoking user's,
    // so that no line lands in a file he could not write.
    int fd = open_side_file(run_ctx.exec_log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                            0644, DEFAULT_EXEC_LOG);
    if (fd < 0) {
        log_failed = true;
        report_message(162, "execution log", run_ctx.exec_log_path.c_str());
        errno = saved_errno;
        return;
    }
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char prefix[160];
    snprintf(prefix, sizeof prefix, "%02d%02d%02d %02d:%02d:%02d|%d|%s|", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             static_cast<int>(run_ctx.pid), run_ctx.user_name.c_str());
    std::string line = prefix;
    line += text;
    line += '\n';
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
    errno = saved_errno;
}

void log_with_repeat_suppression(int number, char letter, const char* text)
{
    if (number == last_number) {
        ++repeat_count;
    } else {
        if (repeat_count >= REPEAT_LIMIT) {
            char note[96];
            snprintf(note, sizeof note, "[%c%03d] PREVIOUS MESSAGE REPEATED %d MORE TIMES",
                     last_letter, last_number, repeat_count - (REPEAT_LIMIT - 1));
            log_line(note);
        }
        repeat_count = 0;
    }
    if (repeat_count < REPEAT_LIMIT)
        log_line(text);
    last_number = number;
    last_letter = letter;
}

void reset_log_repeat_state()
{
    last_number = 0;
    last_letter = '\0';
    repeat_count = 0;
}

void reset_log_for_tests()
{
    log_failed = false;
    reset_log_repeat_state();
}
