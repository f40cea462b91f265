// Delivery of numbered messages: prefix, errno text, class routing, counting,
// the warning and error limits, and the report-line builder.
#include "base/messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/exec_log.h"
#include "base/end_run.h"
#include "base/session.h"
#include "base/signals.h"
#include "base/operator.h"

static bool stop_reporting;        // set after the FINISH line (or runaway nesting)
static int nesting;                // reporting calls active inside report_message
static bool limit_reached;         // the warning or error limit ended the run
static bool dump_mode;             // the catalogue is being dumped
static std::string report_line;    // the line append_report_line builds
static std::vector<held_message>* holder;  // where messages are held instead of delivered, or nullptr
static void (*flush_hook)();               // delivers what is held (set_held_flush), or nullptr

static const char class_letters[] = "?EWQAIL";

static char class_letter(int msg_class)
{
    return (msg_class >= MSG_E && msg_class <= MSG_L) ? class_letters[msg_class] : '\0';
}

const message_entry* find_message(int number)
{
    const message_entry* m = message_catalogue;
    while (m->number != 0 && m->number != number)
        ++m;
    return m;
}

// Format into a string of whatever length the arguments need.
static void vappend(std::string& to, const char* format, va_list ap)
{
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof small) {
        to.append(small, n);
        return;
    }
    size_t old = to.size();
    to.resize(old + n + 1);
    vsnprintf(&to[old], n + 1, format, ap);
    to.resize(old + n);
}

// Format one conversion with its argument, as printf would. Returns nothing.
template <typename T>
static void append_one(std::string& to, const std::string& conversion, T value)
{
    char small[128];
    int n = snprintf(small, sizeof small, conversion.c_str(), value);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof small) {
        to.append(small, static_cast<size_t>(n));
        return;
    }
    size_t old = to.size();
    to.resize(old + static_cast<size_t>(n) + 1);
    snprintf(&to[old], static_cast<size_t>(n) + 1, conversion.c_str(), value);
    to.resize(old + static_cast<size_t>(n));
}

// A text as messages show it: each control character as a backslash and
// its code in three octal digits (the visible form of the device-name
// confirmation), every other byte unchanged, so that a name read from an
// archive cannot end a message line or start a forged one, on a terminal
// or in the execution log. Returns it.
static bool shown_as_code(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

std::string visible_text(const char* text)
{
    // Most texts hold no control character: taken whole.
    const char* p = text;
    while (*p != '\0' && !shown_as_code(static_cast<unsigned char>(*p)))
        ++p;
    std::string shown(text, static_cast<size_t>(p - text));
    for (; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (shown_as_code(c)) {
            char code[8];
            snprintf(code, sizeof code, "\\%03o", c);
            shown += code;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

// A text as one word of a command line for the shell, as the remove log
// writes the names it lists: in its visible form, and within single quotes
// (a quote inside as '\'') when it holds anything but letters, digits and
// "/._-+,:@%=", so that no name can end the command, start another one or
// be taken by the shell as more than the one name. Ordinary names are
// written as they are. Returns it.
std::string command_word(const char* text)
{
    std::string shown = visible_text(text);
    if (!shown.empty() && shown.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                  "0123456789/._-+,:@%=") == std::string::npos)
        return shown;
    std::string word = "'";
    for (char c : shown) {
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    return word + "'";
}

// Format a message text as vsnprintf would, except that every %s argument
// (names, link targets, labels, devices, the texts they are quoted in) is
// shown in its visible form. The catalogue's conversions are those of
// printf without "*" widths or argument positions. Returns nothing.
static void append_message_text(std::string& to, const char* format, va_list ap)
{
    const char* p = format;
    while (*p != '\0') {
        const char* percent = strchr(p, '%');
        if (percent == nullptr) {
            to += p;
            return;
        }
        to.append(p, static_cast<size_t>(percent - p));
        const char* q = percent + 1;
        q += strspn(q, "-+ #0");
        q += strspn(q, "0123456789");
        if (*q == '.') {
            ++q;
            q += strspn(q, "0123456789");
        }
        const char* length_at = q;
        q += strspn(q, "hlzjt");
        std::string length(length_at, static_cast<size_t>(q - length_at));
        std::string conversion(percent, static_cast<size_t>(q + 1 - percent));
        bool wide = length == "l", wider = length == "ll" || length == "j", sized = length == "z";
        switch (*q) {
        case '%':
            to += '%';
            break;
        case 's': {
            const char* text = va_arg(ap, const char*);
            append_one(to, conversion, visible_text(text ? text : "(null)").c_str());
            break;
        }
        case 'c':
            append_one(to, conversion, va_arg(ap, int));
            break;
        case 'd':
        case 'i':
            if (wider)
                append_one(to, conversion, va_arg(ap, long long));
            else if (wide || sized)
                append_one(to, conversion, va_arg(ap, long));
            else
                append_one(to, conversion, va_arg(ap, int));
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            if (wider)
                append_one(to, conversion, va_arg(ap, unsigned long long));
            else if (wide || sized)
                append_one(to, conversion, va_arg(ap, unsigned long));
            else
                append_one(to, conversion, va_arg(ap, unsigned));
            break;
        case 'p':
            append_one(to, conversion, va_arg(ap, void*));
            break;
        case 'e':
        case 'f':
        case 'g':
            append_one(to, conversion, va_arg(ap, double));
            break;
        default:
            // Not a conversion the catalogue uses: shown as written.
            to.append(percent, *q == '\0' ? strlen(percent) : conversion.size());
            if (*q == '\0')
                return;
            break;
        }
        p = q + 1;
    }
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

// Information lines of a table of contents (one per entry, coming as fast
// as headers are read) go out a stdio buffer at a time, not a write per
// line, unless the output stream is a terminal, where the operator watches
// them come. What is held goes out before any other message or question,
// before a fork, before a slow read, at the end of the pass and of the run,
// and when a line comes once the first line held is a second old. Other
// passes write each line at once: between two lines they may spend minutes
// on one file.
static bool holding_wanted;        // the pass lists a table of contents
static FILE* held_stream;          // the output stream whose lines are held, or nullptr
static int64_t held_since_ns;      // when the first line now held was written, or 0
static bool holding_stopped;       // another process writes to the same output: no line is held
static FILE* tty_checked_stream;   // the stream the terminal test below was made for
static bool tty_checked_result;

static int64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

static bool stream_is_terminal(FILE* stream)
{
    if (stream != tty_checked_stream) {
        tty_checked_stream = stream;
        tty_checked_result = isatty(fileno(stream)) != 0;
    }
    return tty_checked_result;
}

void release_held_output()
{
    if (held_stream == nullptr)
        return;
    FILE* stream = held_stream;
    held_stream = nullptr;
    held_since_ns = 0;
    fflush(stream);
}

void hold_information_lines(bool on)
{
    if (!on)
        release_held_output();
    holding_wanted = on;
}

void stop_holding_output()
{
    release_held_output();
    holding_stopped = true;
}

static void write_information_line(FILE* stream, const std::string& line)
{
    if (held_stream != nullptr && held_stream != stream)
        release_held_output();
    if (!holding_wanted || holding_stopped || stream_is_terminal(stream)) {
        write_stream_line(stream, line);
        return;
    }
    fwrite(line.data(), 1, line.size(), stream);
    fputc('\n', stream);
    int64_t now = monotonic_ns();
    if (held_stream == nullptr) {
        held_stream = stream;
        held_since_ns = now;
    } else if (now - held_since_ns >= 1000000000) {
        release_held_output();
    }
}

message_limits msg_limits;

void lift_message_limits()
{
    msg_limits.max_errors = msg_limits.max_warnings = 0x7fffffff;
}

static void check_limits()
{
    if (run_stats.warnings >= msg_limits.max_warnings) {
        limit_reached = true;
        ++nesting;
        report_message(173, msg_limits.max_warnings);
        --nesting;
    }
    if (run_stats.errors >= msg_limits.max_errors) {
        limit_reached = true;
        ++nesting;
        report_message(174, msg_limits.max_errors);
        --nesting;
    }
    if (limit_reached) {
        ++nesting;
        end_run();
    }
}

// Deliver a formatted message: count it, route it by its class, and
// (outside nested reports, when asked) apply the limits and act on signals.
// Returns nothing.
static void deliver(int number, const std::string& line, size_t code_at, bool checks)
{
    const message_entry* m = find_message(number);
    char letter = class_letter(m->msg_class);
    if (m->number == 0) {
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
        const char* from_code = line.c_str() + code_at;
        switch (m->msg_class) {
        case MSG_E:
        case MSG_W:
            log_message_line(number, letter, from_code);
            release_held_output();
            write_stream_line(run_ctx.err, line);
            break;
        case MSG_Q:
        case MSG_A:
            if (run_ctx.batch)
                log_message_line(number, letter, from_code);
            tty_alert(line.c_str(), m->msg_class == MSG_A);
            break;
        case MSG_I:
            write_information_line(run_ctx.out, line);
            break;
        case MSG_L:
            log_message_line(number, letter, from_code);
            break;
        }
    }
    if (nesting == 0 && checks) {
        check_limits();
        poll_signals();
    }
}

void report_message(int number, ...)
{
    if (stop_reporting)
        return;
    int saved_errno = errno;  // the failing call's error, before anything here changes it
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
        snprintf(code, sizeof code, "[%c%03d] ", letter ? letter : 'O', number);
        line += code;
    }

    if (dump_mode) {
        std::string text = line.substr(code_at);
        text += m->text ? m->text : "*** OBSOLETE MESSAGE NUMBER ***";
        if (found && (m->flags & MSG_ERRNO))
            text += ": errno = %d, {description}";
        fputs(text.c_str(), stdout);
        fputc('\n', stdout);
        return;
    }

    if (found) {
        // The report line (I116) is shown as its builder made it; in every
        // other message the arguments are shown in their visible form.
        va_list ap;
        va_start(ap, number);
        if (number == 116 && strcmp(m->text, "%s") == 0) {
            // A listing line each: appended without formatting it again.
            const char* text = va_arg(ap, const char*);
            line += text ? text : "(null)";
        } else if (number == 116) {
            vappend(line, m->text, ap);
        } else {
            append_message_text(line, m->text, ap);
        }
        va_end(ap);
        if ((m->flags & MSG_ERRNO) && saved_errno > 0) {
            char tail[160];
            const char* description = strerrordesc_np(saved_errno);
            if (description)
                snprintf(tail, sizeof tail, ": errno = %d, %s", saved_errno, description);
            else
                snprintf(tail, sizeof tail, ": !! bad errno %d !!", saved_errno);
            line += tail;
        }
    }
    // A question waits for its answer: it is never held, and what is held
    // goes out before it.
    if (holder != nullptr && nesting == 0 && found && m->msg_class == MSG_Q && !stop_reporting)
        flush_held();
    if (holder != nullptr && nesting == 0 && !(found && m->msg_class == MSG_Q) && !stop_reporting) {
        holder->push_back(held_message{number, std::move(line), code_at});
        errno = saved_errno;
        return;
    }
    deliver(number, line, code_at, true);
    errno = saved_errno;
}

void hold_messages(std::vector<held_message>* into)
{
    holder = into;
}

void set_held_flush(void (*hook)())
{
    flush_hook = hook;
}

void flush_held()
{
    if (flush_hook != nullptr)
        flush_hook();
}

bool messages_held()
{
    return holder != nullptr;
}

void deliver_held_message(const held_message& message, bool checks)
{
    if (stop_reporting)
        return;
    deliver(message.number, message.line, message.code_at, checks);
}

int append_report_text(const std::string& text)
{
    report_line += text;
    return static_cast<int>(text.size());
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
    void* p = calloc(size ? size : 1, 1);
    if (!p && must) {
        report_message(35, static_cast<unsigned>(size));
        end_run();
    }
    return p;
}

void reset_reporting_for_tests()
{
    stop_reporting = false;
    nesting = 0;
    limit_reached = false;
    dump_mode = false;
    holder = nullptr;
    flush_hook = nullptr;
    report_line.clear();
    release_held_output();
    holding_wanted = false;
    holding_stopped = false;
    tty_checked_stream = nullptr;
    reset_log_for_tests();
}
