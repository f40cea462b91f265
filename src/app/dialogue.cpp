// Operator dialogue. Questions are written to the query device and answers
// read from the reply device, both "/dev/tty" unless -I names files; a device
// that cannot be opened is replaced by the error stream's descriptor. In batch
// mode nothing is ever read: the first question ends the run with E070.
#include "app/dialogue.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "device/file_status.h"
#include "config/devtab.h"
#include "device/volume.h"
#include "format/block.h"
#include "base/end_run.h"
#include "base/messages.h"
#include "base/operator.h"
#include "base/session.h"
#include "base/signals.h"

static const char DEFAULT_TTY[] = "/dev/tty";
static const char ERROR_STREAM[] = "error stream";
static const char BELL[] = "\007";
static const int SEND_ATTEMPTS = 10;   // failed writes of one line before giving up
static const int LABEL_SIZE = 64;      // label typed at the media prompt, with its NUL

static int query_fd = -1;              // questions are written here; -1 while not open
static int reply_fd = -1;              // answers are read from here; -1 while not open
// The descriptor is the error stream's, taken where no device could be
// opened: it is the stream's to close, never ours, even when the error
// stream has changed since (a test's or fuzz target's next run).
static bool query_borrowed, reply_borrowed;
static std::string terminal_line;      // what Q and A messages have built so far
static struct termios saved_modes;     // reply device settings taken before a child runs
static bool modes_saved;               // saved_modes holds settings that were read
static bool query_line_open;           // the last text sent did not end its line

// Descriptor of the error stream, which stands in for a device that cannot be opened.
static int error_stream_fd()
{
    return fileno(run_ctx.err ? run_ctx.err : stderr);
}

// The path of a device, "/dev/tty" while start-up has not set one.
static const char* device_path(const std::string& path)
{
    return path.empty() ? DEFAULT_TTY : path.c_str();
}

// Close one dialogue descriptor unless it was borrowed from the error stream;
// marks it closed.
static void close_device(int* fd, bool* borrowed)
{
    if (*fd >= 0 && !*borrowed)
        close(*fd);
    *fd = -1;
    *borrowed = false;
}

// Open the query and reply devices when not yet open. Returns nothing: a
// device that cannot be opened is replaced by the error stream.
static void terminal_open()
{
    if (!run_ctx.batch && query_fd < 0) {
        const char* path = device_path(run_ctx.query_device);
        if (run_ctx.query_create && access(path, F_OK) != 0 && errno == ENOENT) {
            // An operator who names a query file expects the questions in
            // it, not on the error stream: a missing one is made, as the
            // listing file is, with the operator's own rights, in a
            // directory he may write.
            if (dir_access(path, W_OK, false) != 0) {
                report_message(57, path);
            } else {
                query_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
                if (query_fd < 0)
                    report_message(50, path);
            }
        } else if (access(path, W_OK) != 0) {
            report_message(57, path);
        } else {
            // Appending keeps earlier questions when the device is reopened
            // after a failed write.
            query_fd = open(path, O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
            if (query_fd < 0)
                report_message(50, path);
        }
    }
    if (!run_ctx.batch && reply_fd < 0) {
        const char* path = device_path(run_ctx.reply_device);
        if (access(path, R_OK) != 0) {
            report_message(58, path);
        } else {
            reply_fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
            if (reply_fd < 0)
                report_message(50, path);
        }
    }
    if (query_fd < 0) {
        query_fd = error_stream_fd();
        query_borrowed = true;
        run_ctx.query_device = ERROR_STREAM;
        run_ctx.query_create = false;  // "error stream" is no file name to make
    }
    if (reply_fd < 0) {
        reply_fd = error_stream_fd();
        reply_borrowed = true;
        run_ctx.reply_device = ERROR_STREAM;
        if (run_ctx.background)
            run_ctx.batch = true;
    }
}

// The query descriptor, opening the devices first when needed. Returns it.
int tty_query_fd()
{
    if (query_fd < 0)
        terminal_open();
    return query_fd;
}

// Append text to the terminal line. Returns nothing.
void tty_line_append(const char* text)
{
    terminal_line += text;
}

// Write the terminal line to the query device, reopening the devices after a
// failed write, and empty the line. After 10 failures the line is dropped
// without a message. Returns nothing.
void tty_send()
{
    if (query_fd < 0)
        terminal_open();
    size_t done = 0;
    int failures = 0;
    while (done < terminal_line.size() && failures < SEND_ATTEMPTS) {
        errno = 0;
        struct sigaction ignore, previous;
        memset(&ignore, 0, sizeof ignore);
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &previous);
        ssize_t n = write(query_fd, terminal_line.data() + done, terminal_line.size() - done);
        sigaction(SIGPIPE, &previous, nullptr);
        if (n > 0) {
            done += static_cast<size_t>(n);
            query_line_open = terminal_line[done - 1] != '\n';
            continue;
        }
        if (n < 0 && errno == EINTR) {
            poll_signals();
            continue;
        }
        ++failures;
        sleep(1);
        close_device(&reply_fd, &reply_borrowed);
        close_device(&query_fd, &query_borrowed);
        terminal_open();
    }
    terminal_line.clear();
}

// End the run because no further answer can come (end of input, read error,
// or too many answers that were not accepted). Does not return.
// Most characters dropped after an over-long answer before the reply device
// counts as one that never ends its line.
constexpr long REPLY_REST_MAX = 1L << 20;

// End the line a question left open on the query device, so that the
// message that ends the run starts a line of its own (in batch mode the
// query device is the error stream). Returns nothing.
static void end_question_line()
{
    if (!query_line_open)
        return;
    tty_line_append("\n");
    tty_send();
}

[[noreturn]] static void attempt_limit_exceeded()
{
    end_question_line();
    report_message(196);
    end_run();
}

// Read one character from the reply device. Returns 1 with *c set, or 0 at
// the end of input or after a read error. A read interrupted by a signal lets
// the signal act first (an interrupt during a question ends the run).
static int read_reply_char(char* c)
{
    for (;;) {
        // A reply device that never waits (/dev/zero) gives no EINTR: a
        // terminate signal must still end the run.
        poll_signals();
        ssize_t n = read(reply_fd, c, 1);
        if (n == 1)
            return 1;
        if (n == 0)
            return 0;
        if (errno == EINTR) {
            poll_signals();
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A non-blocking terminal shared with the error stream: wait for input.
            struct pollfd p = {reply_fd, POLLIN, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR)
                return 0;
            poll_signals();
            continue;
        }
        return 0;
    }
}

// Read one answer line into buffer; returns its length. Batch mode (E070),
// the end of input and a read error (E196) end the run.
int tty_read(char* buffer, int size)
{
    if (!run_ctx.batch && reply_fd < 0)
        terminal_open();  // may find no reply device in the background: batch then
    if (run_ctx.batch) {
        end_question_line();
        report_message(70);
        end_run();
    }
    // Type-ahead from before the question is not an answer to it.
    tcflush(reply_fd, TCIFLUSH);

    int length = 0;
    bool complete = false;
    char c;
    while (length < size - 1) {
        if (!read_reply_char(&c)) {
            // A last line without its newline still counts as an answer;
            // nothing at all means no answer can ever come.
            if (length == 0)
                attempt_limit_exceeded();
            complete = true;
            break;
        }
        if (c == '\n') {
            complete = true;
            break;
        }
        buffer[length++] = c;
    }
    if (size > 0)
        buffer[length] = '\0';
    if (!complete) {
        // The line was longer than the buffer: drop the rest of it. A reply
        // device whose line never ends (/dev/zero) can give no answer at all.
        long dropped = 0;
        while (read_reply_char(&c) && c != '\n') {
            if (++dropped > REPLY_REST_MAX)
                attempt_limit_exceeded();
        }
    }
    return length;
}

// The question loop of tty_ask with the interrupt and quit signals already
// fatal. Returns the accepted character, or 0 for an empty answer.
static int ask_until_accepted(const char* text, int default_letter, const char* accepted)
{
    for (int attempt = 1; attempt <= TTY_ATTEMPT_LIMIT; ++attempt) {
        if (default_letter != 0)
            report_message(120, text, default_letter);
        char answer[2];
        tty_read(answer, sizeof answer);
        if (answer[0] == '\0' || strchr(accepted, answer[0]))
            return static_cast<unsigned char>(answer[0]);
        tty_line_append(BELL);
        if (default_letter == 0)
            tty_send();
    }
    attempt_limit_exceeded();
}

// Ask text with a default letter; returns the first character of the first
// accepted answer as typed, or the default for an empty answer.
static int terminal_ask(const char* text, int default_letter, const char* accepted)
{
    saved_interrupts saved = save_interrupt_handlers();
    set_interrupts_fatal();
    int answer = ask_until_accepted(text, default_letter, accepted);
    restore_interrupt_handlers(saved);
    return answer ? answer : default_letter;
}

// Per-file confirmation of -w and -u q (asked only with one of them).
// Returns 1 when the file is to be processed: on "y"; "g" also switches the
// confirmation off for the rest of the run.
static int terminal_confirm(const char* action, const char* name)
{
    saved_interrupts saved = save_interrupt_handlers();
    set_interrupts_fatal();
    report_message(119, action, name);
    char answer[PATH_BUF];
    tty_read(answer, sizeof answer);
    restore_interrupt_handlers(saved);
    switch (answer[0]) {
    case 'y':
    case 'Y':
        return 1;
    case 'g':
    case 'G':
        session.confirm_each_file = false;
        session.replace_after_asking = false;
        return 1;
    default:
        return 0;
    }
}

// The question loop of the media prompt (interrupts already fatal). Fills
// new_device when a device name is typed; returns nothing. The Q answer, the
// attempt limit and the end of input end the run.
static void media_prompt(int volume, const std::string& proposed, char* new_device, int size)
{
    bool creating = session.pass_letter == 'c';
    bool name_answered = false;   // N was answered at this prompt
    bool label_answered = false;  // L was answered at this prompt
    for (int attempt = 1;; ++attempt) {
        if (attempt > TTY_ATTEMPT_LIMIT)
            attempt_limit_exceeded();
        const char* choices;
        const char* accepted;
        if (creating && name_answered) {
            choices = "(C)ontinue  (L)abel";
            accepted = "CcLl";
        } else if (creating) {
            choices = "(C)ontinue  (L)abel  (N)ew device  (Q)uit";
            accepted = "QqCcLlNn";
        } else {
            choices = "(C)ontinue  (N)ew device  (Q)uit";
            accepted = "QqCcNn";
        }
        report_message(120, choices, 'C');
        char answer[2];
        tty_read(answer, sizeof answer);
        int letter = answer[0] ? answer[0] : 'C';
        if (!strchr(accepted, letter)) {
            tty_line_append(BELL);
            continue;
        }
        switch (tolower(letter)) {
        case 'c':
            return;
        case 'l': {
            report_message(242, volume);
            char typed_label[LABEL_SIZE];
            tty_read(typed_label, LABEL_SIZE);
            session.label_given = true;
            session.label_text = typed_label;
            session.label_is_text = true;  // a typed label is the text itself, never a file name
            session.label_typed = true;
            label_answered = true;
            if (name_answered)
                return;
            break;
        }
        case 'n':
            report_message(195, proposed.c_str());
            tty_read(new_device, size);
            name_answered = true;
            if (!creating || label_answered)
                return;
            break;
        case 'q':
            report_message(201, "[tty_newmedia]");
            end_run();
        }
    }
}

// The media-change prompt: A121 for the volume and the device proposed, then
// the question, which may take a label (creating) or a new device name into
// new_device. A label typed for an earlier volume does not carry over.
// Returns nothing; the Q answer ends the run.
static void terminal_newmedia(int volume, const char* proposed_device, char* new_device, int size)
{
    std::string proposed = proposed_device ? proposed_device : "";
    report_message(121, volume, proposed.c_str(), 7);
    if (session.label_typed) {
        session.label_text.clear();
        session.label_given = false;
        session.label_typed = false;
    }
    saved_interrupts saved = save_interrupt_handlers();
    set_interrupts_fatal();
    media_prompt(volume, proposed, new_device, size);
    restore_interrupt_handlers(saved);
}

// The name as it may be shown: printable characters other than white space
// as they are, every other byte as a backslash and three octal digits.
static std::string visible_form(const char* name)
{
    std::string shown;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        if (isprint(*p) && !isspace(*p)) {
            shown += static_cast<char>(*p);
        } else {
            char code[8];
            snprintf(code, sizeof code, "\\%03o", *p);
            shown += code;
        }
    }
    return shown;
}

// The whole name is a word typed to quit where a device was expected: q, x
// or any run of them, or the beginning of "quit" or "exit" from its second
// letter on, in any case. A file name that merely begins with those
// letters (quarterly.qeb, x.qeb, export.qeb) is none. Returns the verdict.
static bool is_quit_word(const std::string& name)
{
    std::string word;
    for (char c : name)
        word += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (word.empty())
        return false;
    if (word.find_first_not_of("qx") == std::string::npos)
        return true;
    for (const char* quit : {"qu", "qui", "quit", "ex", "exi", "exit"})
        if (word == quit)
            return true;
    return false;
}

// Ask a yes/no question (default n) whose text has one %s for the name.
// Returns the answer in lower case.
static int ask_yes_no(const char* format, const std::string& name)
{
    char text[PATH_BUF * 4 + 128];
    snprintf(text, sizeof text, format, name.c_str());
    return tolower(terminal_ask(text, 'n', "YyNn"));
}

// Confirm an archive device name. Returns 1 when it is accepted, 0 when the
// operator refuses it; the quit answer ends the run.
static int terminal_confirm_name(const char* name, bool no_entry)
{
    std::string shown = visible_form(name);

    // A device name like "q", "quit" or "exit" is most likely an attempt to quit.
    if (is_quit_word(shown)) {
        if (tolower(terminal_ask("(Q)uit  (C)ontinue", 'Q', "QqCc")) == 'q') {
            report_message(201, "[nameconfirm]");
            end_run();
        }
    }
    if (shown != name) {
        if (ask_yes_no("\"%s\" is an unusual device name, use it anyway? [y/n]", shown) != 'y')
            return 0;
    }

    bool creating = session.pass_letter == 'c';
    int answer = 'y';
    struct stat st;
    if (stat(name, &st) == 0) {
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            if (no_entry && strcmp(name, "/dev/null") != 0)
                answer = ask_yes_no("use device \"%s\" ? [y/n]", shown);
        } else if (!creating) {
            answer = 'y';
        } else if (S_ISDIR(st.st_mode)) {
            report_message(205, shown.c_str());
            answer = 'n';
        } else if (!gparams.MOUNTCMD_set) {
            report_message(190, shown.c_str());
            if (S_ISREG(st.st_mode))
                answer = ask_yes_no("overwrite file \"%s\" ? [y/n]", shown);
        }
    } else if (creating && gparams.DEVNAMECHECK) {
        bool suspicious = strncmp(name, "/dev/", 5) == 0 || strlen(name) < 3 ||
                          (name[0] == '/' && !strstr(name, "tmp"));
        if (suspicious) {
            report_message(189, shown.c_str());
            answer = ask_yes_no("create archive file with name \"%s\" ? [y/n]", shown);
        }
    }
    return answer == 'y' ? 1 : 0;
}

// Take the terminal settings of the reply device, remembering whether that
// worked. Returns nothing.
static void terminal_save_modes()
{
    modes_saved = reply_fd >= 0 && tcgetattr(reply_fd, &saved_modes) == 0;
}

// Put back the settings tty_save_modes took, when it took any. Returns nothing.
static void terminal_restore_modes()
{
    if (modes_saved && reply_fd >= 0)
        tcsetattr(reply_fd, TCSANOW, &saved_modes);
}

// A class Q or A message line on the query device; returns nothing.
static void terminal_alert(const char* line, bool end_line)
{
    tty_line_append(line);
    if (end_line)
        tty_line_append("\n");
    tty_send();
}

void install_terminal_dialogue()
{
    static const operator_interface terminal = {
        terminal_alert, terminal_ask, terminal_confirm, terminal_newmedia,
        terminal_confirm_name, terminal_open, terminal_save_modes, terminal_restore_modes};
    set_operator_interface(&terminal);
}

// Close the devices and forget all dialogue state. Returns nothing.
void tty_reset_for_tests()
{
    close_device(&query_fd, &query_borrowed);
    close_device(&reply_fd, &reply_borrowed);
    terminal_line.clear();
    modes_saved = false;
    query_line_open = false;
    first_device();
}
