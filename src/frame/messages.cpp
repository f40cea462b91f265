// Delivery of numbered messages: prefix, errno text, class routing, counting,
// the warning and error limits, and the report-line builder.
#include "frame/messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device/devtab.h"
#include "frame/exec_log.h"
#include "frame/finish.h"
#include "frame/run.h"
#include "frame/signals.h"
#include "frame/tty.h"

// Turns a message number and its printf-style arguments into a line and sends it to the log, the
// error or output stream, or the terminal, as the class of its catalogue entry says. The
// report-line, dump and allocation functions all deliver through report_message, which also counts
// errors and warnings. Its outermost call then checks the limits and polls for signals; the shared
// nesting count keeps calls made during logging or shutdown from doing the same.
static bool stop_reporting;        // set after the FINISH line (or runaway nesting)
static int nesting;                // reporting calls active inside report_message
static bool limit_reached;         // the warning or error limit ended the run
static bool dump_mode;             // the catalogue is being dumped
static std::string report_line;    // the line append_report_line builds

// Indexed by message class, so the order of the letters must match the values of the MSG_
// constants.
static const char class_letters[] = "?EWQAIL";

static char class_letter(int msg_class)
{
    return (msg_class >= MSG_E && msg_class <= MSG_L) ? class_letters[msg_class] : '\0';
}

const message_entry* find_message(int number)
{
    // An unknown number yields the terminating entry with number 0, not null, so callers test the
    // number.
    const message_entry* m = message_catalogue;
    while (m->number != 0 && m->number != number)
        ++m;
    return m;
}

// Format into a string of whatever length the arguments need.
static void vappend(std::string& to, const char* format, va_list ap)
{
    char small[512];
    // The first vsnprintf consumes its argument list, so it gets a copy and ap stays fresh for a
    // second pass.
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return;
    // A result of exactly 512 characters takes the long path too, because the terminator needs a
    // byte of its own.
    if (static_cast<size_t>(n) < sizeof small) {
        to.append(small, n);
        return;
    }
    size_t old = to.size();
    // One extra byte makes room for the terminator; the last resize drops it again.
    to.resize(old + n + 1);
    vsnprintf(&to[old], n + 1, format, ap);
    to.resize(old + n);
}

static void log_message_line(int number, char letter, const char* text)
{
    ++nesting;
    log_with_repeat_suppression(number, letter, text);
    --nesting;
}

static void write_stream_line(FILE* stream, const std::string& line)
{
    fwrite(line.data(), 1, line.size(), stream);
    fputc('\n', stream);
    fflush(stream);
}

static void check_limits()
{
    if (run_stats.warnings >= gparams.QEBMAXWARNINGS) {
        limit_reached = true;
        // With nesting raised, the limit message cannot re-enter check_limits, even if it is
        // itself counted.
        ++nesting;
        report_message(173, gparams.QEBMAXWARNINGS);
        --nesting;
    }
    if (run_stats.errors >= gparams.QEBMAXERRORS) {
        limit_reached = true;
        ++nesting;
        report_message(174, gparams.QEBMAXERRORS);
        --nesting;
    }
    if (limit_reached) {
        // Stays raised, so messages given while the run is ending do not start the exit again.
        ++nesting;
        finish_and_exit();
    }
}

void report_message(int number, ...)
{
    if (stop_reporting)
        return;
    int saved_errno = errno;  // the failing call's error, before anything here changes it
    // Set after the test above, so this message still goes out and only later ones, including any
    // its own delivery causes, are dropped.
    stop_reporting = (number == 165 && !dump_mode) || nesting > 5;

    const message_entry* m = find_message(number);
    bool found = m->number != 0;
    char letter = class_letter(m->msg_class);

    std::string line;
    if (!found || (m->flags & MSG_PREFIX) || dump_mode) {
        line += run_ctx.program_name;
        line += ": ";
    }
    size_t code_at = line.size();  // the log and the dump start at the class code
    if (!found || (m->flags & MSG_PREFIX) || dump_mode) {
        char code[16];
        // Number 34 of class E gives "[E034] "; a number without a class letter gets O.
        snprintf(code, sizeof code, "[%c%03d] ", letter ? letter : 'O', number);
        line += code;
    }

    // Prints the raw format text and returns before va_start, since dump_messages passes no
    // arguments; nothing is counted either.
    if (dump_mode) {
        std::string text = line.substr(code_at);
        text += m->text ? m->text : "*** OBSOLETE MESSAGE NUMBER ***";
        if (found && (m->flags & MSG_ERRNO))
            text += ": errno = %d, {description}";
        fputs(text.c_str(), stdout);
        fputc('\n', stdout);
        return;
    }

    // Without a catalogue entry the argument types are unknown, so only the number is logged, and
    // it counts as an error.
    if (!found) {
        char text[64];
        snprintf(text, sizeof text, "[E999] unknown internal error %d!!!", number);
        ++nesting;
        log_line(text);
        --nesting;
        reset_log_repeat_state();
        ++run_stats.errors;
    } else {
        if (m->msg_class == MSG_E)
            ++run_stats.errors;
        else if (m->msg_class == MSG_W)
            ++run_stats.warnings;

        va_list ap;
        va_start(ap, number);
        vappend(line, m->text, ap);
        va_end(ap);
        // An errno of 0 adds nothing; 2 adds ": errno = 2, No such file or directory".
        if ((m->flags & MSG_ERRNO) && saved_errno > 0) {
            char tail[160];
            const char* description = strerrordesc_np(saved_errno);
            if (description)
                snprintf(tail, sizeof tail, ": errno = %d, %s", saved_errno, description);
            else
                snprintf(tail, sizeof tail, ": !! bad errno %d !!", saved_errno);
            line += tail;
        }

        const char* from_code = line.c_str() + code_at;
        switch (m->msg_class) {
        case MSG_E:
        case MSG_W:
            log_message_line(number, letter, from_code);
            write_stream_line(run_ctx.err, line);
            break;
        case MSG_Q:
        case MSG_A:
            if (run_ctx.batch)
                log_message_line(number, letter, from_code);
            tty_line_append(line.c_str());
            // Class A ends its terminal line, while class Q leaves it open.
            if (m->msg_class == MSG_A)
                tty_line_append("\n");
            tty_send();
            break;
        case MSG_I:
            write_stream_line(run_ctx.out, line);
            break;
        case MSG_L:
            log_message_line(number, letter, from_code);
            break;
        }
    }

    if (nesting == 0) {
        check_limits();
        poll_signals();
    }
    errno = saved_errno;
}

int append_report_line(const char* format, ...)
{
    size_t before = report_line.size();
    va_list ap;
    va_start(ap, format);
    vappend(report_line, format, ap);
    va_end(ap);
    return static_cast<int>(report_line.size() - before);
}

void flush_report_line()
{
    std::string line;
    // Emptied before delivery, so text appended meanwhile starts a new line.
    line.swap(report_line);
    report_message(116, line.c_str());
}

int max_message_number()
{
    int highest = 0;
    for (const message_entry* m = message_catalogue; m->number != 0; ++m)
        highest = m->number > highest ? m->number : highest;
    return highest;
}

// Every number up to the highest of the catalogue, so that each message
// the program can give is listed (the numbers not in use as obsolete).
void dump_messages()
{
    dump_mode = true;
    int highest = max_message_number();
    printf("MAX_MSGNO = %d\n", highest);
    for (int n = 1; n <= highest; ++n)
        report_message(n);
    fflush(stdout);
    dump_mode = false;
}

void* xalloc(size_t size, bool must)
{
    // A size of 0 becomes 1, so null can only mean failure; the memory is zeroed.
    void* p = calloc(size ? size : 1, 1);
    if (!p && must) {
        report_message(35, static_cast<unsigned>(size));
        finish_and_exit();
    }
    return p;
}

void reset_reporting_for_tests()
{
    stop_reporting = false;
    // check_limits leaves nesting raised and limit_reached set, which would otherwise carry over.
    nesting = 0;
    limit_reached = false;
    dump_mode = false;
    report_line.clear();
    reset_log_for_tests();
}
