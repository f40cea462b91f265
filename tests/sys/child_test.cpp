// Child commands: how their ends are decoded and reported, the time limit,
// the signal dispositions around them, the ids they run with, stopping a
// child, the operator's shell, the reset command and quoting for the shell.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "config/devtab.h"
#include "sys/child.h"
#include "sys/timed.h"
#include "sys_support.h"

namespace {

using codes = std::vector<std::string>;

// The ids in run_ctx are shared by the whole test process, so they are saved when the fixture is
// built and put back in TearDown; a later test would otherwise run its commands under ids an
// earlier one had set.
class Child : public ::testing::Test {
protected:
    captured_messages msgs;
    uid_t saved_uid = run_ctx.real_uid;
    gid_t saved_gid = run_ctx.real_gid;
    void TearDown() override
    {
        run_ctx.real_uid = saved_uid;
        run_ctx.real_gid = saved_gid;
    }
};

// Run fn in a forked process; its exit code (128 + signal when killed).
template <typename F>
int in_child(F fn)
{
    // The child leaves through _exit so that it does not flush stdio buffers or run exit handlers
    // copied from the parent. fn must report through its exit code, 0 to 255, as a failed check
    // inside it would be recorded just in the child's memory.
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// On Linux a pattern starting with '|' hands the core to a program. An unreadable file leaves the
// pattern empty and gives false.
bool core_pattern_is_pipe()
{
    std::ifstream f("/proc/sys/kernel/core_pattern");
    std::string pattern;
    std::getline(f, pattern);
    return !pattern.empty() && pattern[0] == '|';
}

// volatile sig_atomic_t is the type a handler may write and the interrupted code may read
// afterwards.
volatile sig_atomic_t interrupt_hits, quit_hits, child_hits;
void count_interrupt(int) { interrupt_hits = interrupt_hits + 1; }
void count_quit(int) { quit_hits = quit_hits + 1; }
void count_child(int) { child_hits = child_hits + 1; }

int record_fd = -1;
// Passes the signal number as one byte through the pipe, since write may be called from a signal
// handler and stream output may not.
void record_signal(int sig)
{
    char c = static_cast<char>(sig);
    ssize_t ignored = write(record_fd, &c, 1);
    (void)ignored;
}

}  // namespace

TEST_F(Child, ShellCommandEndings)
{
    // run_shell_command gives the command's exit status, or -1 when a signal ended it. $$ is the
    // shell's own pid, so the last case kills the shell itself.
    struct { const char* command; int result; codes expected; const char* text; } cases[] = {
        {"exit 3", 3, {}, nullptr},
        {"exit 0", 0, {}, nullptr},
        {"kill -9 $$", -1, {"E028"}, "\"/bin/sh\": fatal error; terminated by signal 9\n"},
    };
    for (const auto& c : cases) {
        // A capture for each case keeps its messages apart from those of the case before.
        captured_messages own;
        EXPECT_EQ(run_shell_command(c.command, 0), c.result) << c.command;
        std::string errors = own.errors();
        EXPECT_EQ(message_codes(errors), c.expected) << c.command;
        if (c.text) {
            EXPECT_NE(errors.find(c.text), std::string::npos) << errors;
        }
        // Both shared marks must be back at idle after each command, including the killed one.
        EXPECT_EQ(child_pid, -1);
        EXPECT_EQ(*child_running, 0);
    }
}

TEST_F(Child, CoreDumpOfCommandIsReported)
{
    // Allow the core (the test process may run with a limit of 0) and let it
    // land in the private directory.
    std::string command = "cd " + shell_quote(msgs.dir.path.c_str()) +
                          " && ulimit -c unlimited 2>/dev/null; kill -SEGV $$";
    EXPECT_EQ(run_shell_command(command.c_str(), 0), -1);
    std::string errors = msgs.errors();
    EXPECT_NE(errors.find("\"/bin/sh\": fatal error; terminated by signal 11"), std::string::npos)
        << errors;
    // Whether a core file appears depends on the machine's limits and core pattern, so the test
    // looks for one and expects W029 exactly when it finds it.
    bool core_written = false;
    if (DIR* d = opendir(msgs.dir.path.c_str())) {
        while (struct dirent* e = readdir(d))
            core_written |= strncmp(e->d_name, "core", 4) == 0;
        closedir(d);
    }
    // A core handed to a program instead of a file cannot be seen from here.
    if (!core_pattern_is_pipe()) {
        EXPECT_EQ(has_code(errors, "W029"), core_written) << errors;
    }
}

TEST_F(Child, WaitStatusDecoding)
{
    // Raw statuses as Linux packs them: the low 7 bits hold the ending signal, 0x80 marks a core,
    // the next byte is the exit status or the stopping signal, and a low byte of 0x7f means
    // stopped. So 3 << 8 is exit 3 and 0x80 | 11 is signal 11 with a core. 0x0109 names signal 9
    // and also has a high byte, which fits neither ending; the message shows it in octal, 0x109 =
    // 265 = 0411.
    struct { int status; int exit_status; codes expected; const char* text; } cases[] = {
        {0x7f | (19 << 8), -1, {"E027"}, "\"prog\": fatal error; stopped by signal 19"},
        {0x7f | (2 << 8), -1, {}, nullptr},
        {3 << 8, 3, {}, nullptr},
        {0, 0, {}, nullptr},
        {9, -1, {"E028"}, "\"prog\": fatal error; terminated by signal 9"},
        {0x80 | 11, -1, {"E028", "W029"}, "\"prog\" core dumped"},
        {0x0109, -1, {"E030"}, "inconsistent wait status 411"},
    };
    for (const auto& c : cases) {
        captured_messages own;
        // Set back to -1 so that a result left by the case before cannot pass for this one's.
        child_exit_status = -1;
        decode_wait_status(c.status, "prog");
        EXPECT_EQ(child_exit_status, c.exit_status) << std::hex << c.status;
        std::string errors = own.errors();
        EXPECT_EQ(message_codes(errors), c.expected) << std::hex << c.status;
        if (c.text) {
            EXPECT_NE(errors.find(c.text), std::string::npos) << errors;
        }
    }
}

TEST_F(Child, ProgramPathAndExecFailure)
{
    char sh[] = "sh", dash_c[] = "-c", exit5[] = "exit 5";
    char* argv[] = {sh, dash_c, exit5, nullptr};
    // The return value 1 says that a child was run, not that it succeeded; its ending is left in
    // child_exit_status. The exec failure below therefore returns 1 as well.
    EXPECT_EQ(run_command("/bin", "sh", argv, 0), 1);
    EXPECT_EQ(child_exit_status, 5);

    char prog[] = "prog";
    char* missing_argv[] = {prog, nullptr};
    EXPECT_EQ(run_command(nullptr, "/nonexistent/prog", missing_argv, 0), 1);
    EXPECT_EQ(child_exit_status, 1) << "a child that cannot exec exits with 1";
    std::string errors = msgs.errors();
    EXPECT_EQ(message_codes(errors), codes{"E023"});
    EXPECT_NE(errors.find("\"/nonexistent/prog\": can't exec: errno = 2"), std::string::npos);

    // With "/bin/" in front, a name of MAX_COMMAND_PATH characters goes beyond the limit, so
    // run_command returns 0 with E014.
    std::string long_name(MAX_COMMAND_PATH, 'n');
    EXPECT_EQ(run_command("/bin", long_name.c_str(), missing_argv, 0), 0);
    EXPECT_TRUE(has_code(msgs.errors(), "E014"));
}

TEST_F(Child, CommandOverItsTimeLimitIsStopped)
{
    double start = now_seconds();
    // exec puts sleep in the shell's place, so the process being timed is the sleep itself and
    // none is left running behind a stopped shell.
    EXPECT_EQ(run_shell_command("exec sleep 30", 2), -1);
    double elapsed = now_seconds() - start;
    // The lower bound leaves a little room for timer rounding under the 2 second limit, the upper
    // one for the time it takes to stop the child.
    EXPECT_GE(elapsed, 1.9);
    EXPECT_LT(elapsed, 8.0);
    std::string errors = msgs.errors();
    EXPECT_EQ(message_codes(errors), codes{"E139"});
    EXPECT_NE(errors.find("error - timed out during execution of pid "), std::string::npos);
    EXPECT_EQ(child_pid, -1);
    EXPECT_EQ(*child_running, 0);
    // A later time limit depends on SIGALRM, so it must not stay ignored. alarm(0) returns the
    // seconds left on a pending alarm, and 0 means there is none.
    struct sigaction seen;
    sigaction(SIGALRM, nullptr, &seen);
    EXPECT_NE(seen.sa_handler, SIG_IGN);
    EXPECT_EQ(alarm(0), 0u) << "no alarm left running";
}

TEST_F(Child, InterruptsAreIgnoredWhileTheCommandRunsAndRestoredAfter)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = count_interrupt;
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = count_quit;
    sigaction(SIGQUIT, &sa, nullptr);
    sa.sa_handler = count_child;
    sigaction(SIGCHLD, &sa, nullptr);
    interrupt_hits = 0;
    quit_hits = 0;
    child_hits = 0;

    // $PPID is this test process, so the command signals its own parent while the parent waits for
    // it. Had the handlers still been in place, their counters would have gone up.
    EXPECT_EQ(run_shell_command("kill -INT $PPID; kill -QUIT $PPID; exit 0", 0), 0);
    EXPECT_EQ(interrupt_hits, 0);
    EXPECT_EQ(quit_hits, 0);
    EXPECT_EQ(child_hits, 0) << "the command's end must not reach the child-death handler";

    struct sigaction seen;
    sigaction(SIGINT, nullptr, &seen);
    EXPECT_EQ(seen.sa_handler, count_interrupt);
    sigaction(SIGQUIT, nullptr, &seen);
    EXPECT_EQ(seen.sa_handler, count_quit);
    sigaction(SIGCHLD, nullptr, &seen);
    EXPECT_EQ(seen.sa_handler, count_child);
    // The counting handlers would otherwise stay installed for later tests in this process.
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
}

// The command compares the ids it actually holds, so exit status 0 shows that both were changed
// before it started. Taking on another user's ids needs root's privileges, and so does this test.
TEST_F(Child, CommandsRunWithTheRealIds)
{
    run_ctx.real_uid = 65534;
    run_ctx.real_gid = 65534;
    EXPECT_EQ(run_shell_command("test \"$(id -u):$(id -g)\" = 65534:65534", 0), 0);
    EXPECT_EQ(msgs.errors(), "");
}

TEST_F(Child, ResetIds)
{
    // Run by root: every id becomes the real one, for good.
    EXPECT_EQ(in_child([] {
                  run_ctx.real_uid = 65534;
                  run_ctx.real_gid = 65534;
                  // Each check has its own exit code, so a failure shows which one it was.
                  if (!reset_ids())
                      return 1;
                  uid_t ru, eu, su;
                  gid_t rg, eg, sg;
                  getresuid(&ru, &eu, &su);
                  getresgid(&rg, &eg, &sg);
                  // The saved id counts as well: left at 0, it would let the process become root
                  // again, which the last step tries outright.
                  if (ru != 65534 || eu != 65534 || su != 65534)
                      return 2;
                  if (rg != 65534 || eg != 65534 || sg != 65534)
                      return 3;
                  return setuid(0) == 0 || setgid(0) == 0 ? 4 : 0;
              }),
              0);
    EXPECT_EQ(msgs.errors(), "");

    // Run by another user: ids it may not take fail, and only a run that is
    // not root's stops there.
    struct { uid_t uid; gid_t gid; bool result; codes expected; } cases[] = {
        {65534, 65534, true, {}},
        {1000, 1000, false, {"E032", "E031"}},
        {0, 0, true, {"E032", "E031"}},
    };
    for (const auto& c : cases) {
        captured_messages own;
        // Each case gets its own process, because the ids it gives up cannot be taken back.
        int code = in_child([&c] {
            run_ctx.exec_log_path.clear();  // not writable for the user
            // The groups must change before the user id, since a process that has given up user 0
            // may no longer change them.
            setgroups(0, nullptr);
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                return 9;
            run_ctx.real_uid = c.uid;
            run_ctx.real_gid = c.gid;
            // Here 1 means that reset_ids returned true and 0 that it returned false, while 9 is a
            // failed setup.
            return reset_ids() ? 1 : 0;
        });
        EXPECT_EQ(code, c.result ? 1 : 0) << c.uid;
        std::string errors = own.errors();
        EXPECT_EQ(message_codes(errors), c.expected) << c.uid;
        if (!c.expected.empty()) {
            EXPECT_NE(errors.find("can't set uid to " + std::to_string(c.uid) +
                                  ": errno = 1"), std::string::npos) << errors;
        }
    }
}

TEST_F(Child, StopChildEscalates)
{
    // A process that shrugs off TERM and HUP and dies of INT: three steps.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        record_fd = p[1];
        signal(SIGTERM, record_signal);
        signal(SIGHUP, record_signal);
        signal(SIGINT, SIG_DFL);
        // Tells the parent that the handlers are in place; a TERM arriving earlier would end the
        // child at the first step.
        record_signal(0);  // ready
        for (;;)
            pause();
    }
    // With the parent's own write end open, the read loop below would never reach end of file.
    close(p[1]);
    char ready;
    ASSERT_EQ(read(p[0], &ready, 1), 1);
    double start = now_seconds();
    EXPECT_TRUE(stop_child(pid));
    double elapsed = now_seconds() - start;
    // Each byte becomes '0' plus the signal number: TERM, 15, gives '?' and HUP, 1, gives '1', so
    // "?1" is expected. INT leaves no byte because it ends the child.
    std::string received;
    char c;
    while (read(p[0], &c, 1) == 1)
        received += static_cast<char>('0' + c);
    close(p[0]);
    EXPECT_EQ(received, std::string(1, '0' + SIGTERM) + std::string(1, '0' + SIGHUP));
    // The child outlasts the waits after TERM and HUP, and these make up most of the time.
    EXPECT_GE(elapsed, 5.5);
    EXPECT_LT(elapsed, 8.0);
    // ECHILD shows that stop_child has already collected the child; an uncollected one would give
    // 0 or its pid.
    errno = 0;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "nothing left to collect";
    EXPECT_EQ(errno, ECHILD);

    // A child that has died but not been collected is gone after one step.
    pid = fork();
    if (pid == 0)
        _exit(0);
    // Time for the child to exit, so that stop_child meets a process that is dead but not yet
    // collected.
    usleep(200000);
    start = now_seconds();
    EXPECT_TRUE(stop_child(pid));
    EXPECT_LT(now_seconds() - start, 3.5);

    // A process that no longer exists is gone at once.
    start = now_seconds();
    EXPECT_TRUE(stop_child(pid));
    EXPECT_LT(now_seconds() - start, 0.5);
}

TEST_F(Child, OperatorShell)
{
    // Both scripts write their $0 to this one file but exit with different statuses, 6 for the
    // shell named by SHELL and 4 for the commands read from standard input, so name and status
    // together show which shell ran.
    std::string name_file = msgs.dir.file("name");
    std::string script = msgs.dir.file("myshell");
    msgs.dir.write("myshell", "#!/bin/sh\nprintf '%s' \"$0\" > " +
                                  shell_quote(name_file.c_str()) + "\nexit 6\n");
    chmod(script.c_str(), 0755);
    msgs.dir.write("commands", "printf '%s' \"$0\" > " + shell_quote(name_file.c_str()) +
                                   "\nexit 4\n");

    const char* old_shell = getenv("SHELL");
    // Copied at once, because setenv may invalidate the pointer getenv returned; later old_shell
    // just tells whether SHELL was set.
    std::string saved_shell = old_shell ? old_shell : "";
    struct { const char* shell; const std::string expected_name; int status; } cases[] = {
        {nullptr, "sh", 4},
        {"", "sh", 4},
        {script.c_str(), script, 6},
    };
    for (const auto& c : cases) {
        if (c.shell)
            setenv("SHELL", c.shell, 1);
        else
            unsetenv("SHELL");
        // The shell reads its commands from standard input.
        int saved_stdin = dup(0);
        int in = open(msgs.dir.file("commands").c_str(), O_RDONLY);
        dup2(in, 0);
        close(in);
        int result = run_shell();
        dup2(saved_stdin, 0);
        close(saved_stdin);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(child_exit_status, c.status);
        EXPECT_EQ(msgs.dir.read("name"), c.expected_name);
        // Removed so that the next case cannot read this one's name.
        unlink(name_file.c_str());
    }
    if (old_shell)
        setenv("SHELL", saved_shell.c_str(), 1);
    else
        unsetenv("SHELL");
    EXPECT_EQ(msgs.errors(), "");
}

TEST_F(Child, ResetCommand)
{
    // Having no command and having one that fails both return 0; the W180 warning is what sets the
    // failure apart.
    EXPECT_EQ(run_reset_command(nullptr), 0);
    EXPECT_EQ(run_reset_command(""), 0) << "no reset command";

    EXPECT_EQ(run_reset_command("exit 0"), 1);
    EXPECT_NE(msgs.log().find("[L179] issued reset cmd 'exit 0'"), std::string::npos);
    EXPECT_EQ(msgs.errors(), "");

    EXPECT_EQ(run_reset_command("exit 1"), 0);
    std::string errors = msgs.errors();
    EXPECT_EQ(message_codes(errors), codes{"W180"});
    EXPECT_NE(errors.find("warning - reset cmd error\n"), std::string::npos) << errors;
}

TEST(ShellQuote, NamesStayOneWordAndRunNothing)
{
    temp_dir dir;
    const std::vector<std::string> names = {
        "/dev/rmt0", "two words", "it's", "'; touch PWNED; '", "$(touch PWNED)",
        "`touch PWNED`", "a\nb", "", "\\'\\", "-n", "*", "x;touch PWNED&",
    };
    // printf repeats its format for each argument, so a name that stays one word prints one
    // bracketed item. A name that split would print more of them, and the empty name must still
    // print "[]".
    std::string command = "printf '[%s]\\n'";
    std::string expected;
    for (const auto& name : names) {
        command += ' ' + shell_quote(name.c_str());
        expected += '[' + name + "]\n";
    }
    run_result r = run_program("/bin/sh", {"-c", command}, {{"PATH", "/usr/bin:/bin"}}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    // A name that got run as a command would have left this file in the working directory.
    EXPECT_NE(access(dir.file("PWNED").c_str(), F_OK), 0);
    // A quote inside the name closes the quoted part, stands escaped by itself, and opens a new
    // quoted part.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}
