/*
 * Runs a program in a child process with a chosen environment and collects its outputs and exit
 * status, with helpers for a private directory and for reading messages out of the output. A test
 * makes a temp_dir, builds a qeb_env on it and passes that to run_qeb, which settles the path to
 * execute and leaves the forking, polling and reaping to run_program. The temp_dir must outlive
 * the runs, because qeb_env holds plain paths into it and the destructor removes the tree. A
 * failed setup in the parent throws std::runtime_error; a failure in the child after the fork
 * shows as status 126 or 127.
 */
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// A line is dropped when one of the three labels stands at its very start; the same words further
// along a line are kept.
std::string without_times(const std::string& out)
{
    std::string kept, line;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        // end is one past the newline, so a line keeps its own and a last line without one runs to
        // the end of the text: "ab\ncd" gives "ab\n" (0 to 3) and "cd" (3 to 5).
        end = end == std::string::npos ? out.size() : end + 1;
        line = out.substr(at, end - at);
        at = end;
        if (line.rfind("Started:", 0) != 0 && line.rfind("Completed:", 0) != 0 &&
            line.rfind("Archive id:", 0) != 0)
            kept += line;
    }
    return kept;
}

std::string qeb_binary()
{
    return QEB_BINARY;
}

temp_dir::temp_dir()
{
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qebtest.XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer with its own
    // NUL.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path = buf.data();
    // mkdtemp creates the directory with mode 0700; the wider mode lets processes running under
    // another user id enter it.
    chmod(path.c_str(), 0755);
}

temp_dir::~temp_dir()
{
    if (getenv("QEB_KEEP_TEMP"))
        return;
    // An ordinary user cannot empty a directory that lacks the owner's permissions, so these are
    // put back before rm runs.
    std::string cmd = "chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
    int ignored = system(cmd.c_str());
    (void)ignored;
}

std::string temp_dir::file(const std::string& name) const
{
    return path + "/" + name;
}

void temp_dir::write(const std::string& name, const std::string& content) const
{
    std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
    f << content;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string temp_dir::read(const std::string& name) const
{
    std::ifstream f(file(name), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void temp_dir::mkdir(const std::string& name) const
{
    std::string cmd = "mkdir -p '" + file(name) + "'";
    int ignored = system(cmd.c_str());
    (void)ignored;
}

// The table is written just when the directory has none, so a test can put its own qebtab there
// first, and a second qeb_env on the same directory leaves it alone.
qeb_env::qeb_env(const temp_dir& dir)
{
    cwd = dir.path;
    program_name = "qeb";
    // A device table of our own: regular-file archives need no entry, and the
    // help file lives here too.
    if (access(dir.file("qebtab").c_str(), F_OK) != 0)
        dir.write("qebtab", "#+ QEBHELP=" + dir.file("qebhelp") + "\n"
                            "- size=0 seek=0\n");
    vars["PATH"] = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    vars["HOME"] = dir.path;
    vars["LANG"] = "C";
    vars["TZ"] = getenv("TZ") ? getenv("TZ") : "UTC";
    vars["QEBTAB"] = dir.file("qebtab");
    vars["QEBEXECLOG"] = dir.file("execlog");
    vars["QEBXPAT"] = dir.file("qebxpat");
    vars["QEBRAW"] = dir.file("qebraw");
    vars["QEBSMARTREST"] = dir.file("qebsmartrest");
    vars["QEBREMOVELOG"] = dir.file("removelog");
    vars["QEBTMPDIR"] = dir.path;
    vars["QEBCATDIR"] = dir.file("catalog/");
    vars["SHELL"] = "/bin/sh";
    // The media waits (3 s after a failed transfer, rewind waits, 15 s retries)
    // keep their messages but take no time in tests.
    vars["QEB_TEST_FAST_SLEEP"] = "1";
    // Sanitizer settings: a leak at exit is a test failure, and our own fatal
    // signal handling stays in place.
    vars["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0:allow_user_segv_handler=1";
    vars["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1";
}

// Makes one read of at most 65536 bytes. End of file and errors add nothing, and run_program takes
// an unchanged size as the sign that the stream is finished.
static void drain(int fd, std::string& into)
{
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
        into.append(buf, n);
}

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& vars, const std::string& cwd,
                       const std::string& stdin_data, int timeout_seconds, const std::string& argv0)
{
    run_result result;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these descriptors out of the program, while the copies dup2 makes on 0,
    // 1 and 2 stay open. Otherwise the program would hold the write end of its own standard input
    // and never see its end.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    std::vector<std::string> env_strings;
    for (auto& [k, v] : vars)
        env_strings.push_back(k + "=" + v);
    // These pointers borrow from env_strings, so that vector must be complete first: a later
    // push_back could move the strings.
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> argv;
    std::string name0 = argv0.empty() ? program : argv0;
    argv.push_back(const_cast<char*>(name0.c_str()));
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        setsid();  // no controlling terminal: /dev/tty cannot be opened
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // execve resets caught signals but passes on ignored ones and the signal mask, so both are
        // cleared to give the program the same start whatever the test has set.
        for (int sig = 1; sig < NSIG; ++sig)
            signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // While the parent held the write ends of the outputs, reading them would never reach end of
    // file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);

    // Feed standard input and collect both outputs without blocking on either.
    size_t written = 0;
    int in_fd = in_pipe[1];
    if (stdin_data.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // A blocking write could stall on a full pipe while the child in turn waits for its output
        // to be read.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    // Writing to a program that is gone must not end the test; the test's
    // own disposition is put back afterwards, as some tests check it.
    struct sigaction ignore_pipe = {}, previous_pipe;
    ignore_pipe.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore_pipe, &previous_pipe);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool out_open = true, err_open = true;
    // Ends when both outputs reach end of file, which also waits for any background process that
    // still holds them. The 200 ms poll limit gets the time checked even when nothing arrives.
    while (out_open || err_open) {
        struct pollfd fds[3];
        int n = 0;
        // Closed descriptors take no slot, so the positions shift and are noted each round; -1
        // means not polled. With standard output finished, standard error gets slot 0 and standard
        // input slot 1.
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_open) { fds[n] = {out_pipe[0], POLLIN, 0}; out_i = n++; }
        if (err_open) { fds[n] = {err_pipe[0], POLLIN, 0}; err_i = n++; }
        if (in_fd >= 0) { fds[n] = {in_fd, POLLOUT, 0}; in_i = n++; }
        int r = poll(fds, n, 200);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Whole seconds are compared, so a limit of 120 stops the run when the difference reaches
        // 121, between 120 and a little over 121 seconds after the start.
        if (now.tv_sec - start.tv_sec > timeout_seconds) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (r <= 0)
            continue;
        // A hang-up without data must be read too, as the empty read is what marks the stream
        // closed.
        if (out_i >= 0 && (fds[out_i].revents & (POLLIN | POLLHUP))) {
            size_t before = result.out.size();
            drain(out_pipe[0], result.out);
            if (result.out.size() == before) out_open = false;
        }
        if (err_i >= 0 && (fds[err_i].revents & (POLLIN | POLLHUP))) {
            size_t before = result.err.size();
            drain(err_pipe[0], result.err);
            if (result.err.size() == before) err_open = false;
        }
        // POLLERR means the reader has gone; the write then fails and the rest of the input is
        // dropped. After a partial write, written marks where the next round goes on.
        if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(in_fd, stdin_data.data() + written, stdin_data.size() - written);
            if (w > 0) written += w;
            if (w < 0 || written == stdin_data.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    if (in_fd >= 0)
        close(in_fd);
    close(out_pipe[0]);
    close(err_pipe[0]);
    sigaction(SIGPIPE, &previous_pipe, nullptr);
    int status = 0;
    // This also reaps a child killed at the time limit, whose status becomes 128 + 9 = 137.
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
}

run_result run_qeb(const qeb_env& env, const std::vector<std::string>& args,
                   const std::string& stdin_data)
{
    std::string program = qeb_binary();
    if (env.program_name != "qeb") {
        // The program name is taken from argv[0]; run it through a link of
        // that name so that the path is real as well.
        std::string link = env.cwd + "/.bin/" + env.program_name;
        std::string dir = env.cwd + "/.bin";
        ::mkdir(dir.c_str(), 0755);
        // symlink fails on an existing name, and an earlier run in this directory may have left
        // the link.
        unlink(link.c_str());
        if (symlink(program.c_str(), link.c_str()) != 0)
            throw std::runtime_error("symlink failed");
        program = link;
    }
    return run_program(program, args, env.vars, env.cwd, stdin_data, env.timeout_seconds);
}

// Repeated codes are kept, so comparing with a list also checks how often each was reported:
// "[E016] x [W019]" gives E016, W019.
std::vector<std::string> message_codes(const std::string& text)
{
    std::vector<std::string> codes;
    static const std::regex code_re("\\[([EWQAILO][0-9]{3})\\]");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), code_re);
         it != std::sregex_iterator(); ++it)
        codes.push_back((*it)[1]);
    return codes;
}

// The brackets are part of the search, so "E01" does not match "[E016]".
bool has_code(const std::string& text, const std::string& code)
{
    return text.find("[" + code + "]") != std::string::npos;
}
