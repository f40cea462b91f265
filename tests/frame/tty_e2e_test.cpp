// The dialogue and the help report as an operator meets them, through the
// built program: answers from -I reply files, batch mode, and one run on a
// real terminal inside tmux. Started as "vozuziv", the program runs its whole
// start-up (where the device name is confirmed) and no pass.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

struct dialogue_case {
    std::vector<std::string> args;
    const char* replies;   // nullptr: no -I files at all
    int status;
    std::vector<std::string> codes;  // must all appear on the error stream
    const char* question;  // must appear in the query file ("" for none)
};

TEST(DialogueThroughProgram, StartUpDeviceNameQuestions)
{
    const std::string tab_name = "tape\tone";
    std::string eleven_bad;
    for (int i = 0; i < 11; ++i)
        eleven_bad += "maybe\n";
    const dialogue_case cases[] = {
        // Quit-like names: C goes on, the default quits.
        {{"-t", "-f", "q"}, "c\n", 0, {}, "[Q120] (Q)uit  (C)ontinue [default: Q] >> "},
        {{"-t", "-f", "quarter"}, "\n", 2, {"E201"}, "(Q)uit  (C)ontinue"},
        // A name with a tab is shown with its octal code; the default refuses it.
        {{"-t", "-f", tab_name}, "\n", 2, {"E197"},
         "\"tape\\011one\" is an unusual device name, use it anyway? [y/n] [default: n] >> "},
        {{"-t", "-f", tab_name}, "y\n", 0, {}, "unusual device name"},
        {{"-t", "-f", tab_name}, eleven_bad.c_str(), 2, {"E196"}, "unusual device name"},
        // The reply file ends: the run ends at once instead of asking forever.
        {{"-t", "-f", tab_name}, "", 2, {"E196"}, "unusual device name"},
        // Batch mode, chosen or because nobody can answer: nothing is read.
        {{"-B", "-t", "-f", tab_name}, "y\n", 2, {"E070"}, ""},
        {{"-t", "-f", tab_name}, nullptr, 2, {"E070"}, ""},
        // A plain name asks nothing.
        {{"-t", "-f", "archive.qeb"}, "", 0, {}, ""},
    };
    for (const auto& c : cases) {
        temp_dir dir;
        qeb_env env(dir);
        env.program_name = "vozuziv";
        std::vector<std::string> args;
        if (c.replies) {
            dir.write("q", "");
            dir.write("r", c.replies);
            args = {"-I", "q," + dir.file("q"), "-I", "r," + dir.file("r")};
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = run_qeb(env, args);
        std::string label = c.args.back() + " replies '" + (c.replies ? c.replies : "(none)") + "'";
        EXPECT_EQ(r.status, c.status) << label << "\n" << r.err;
        for (const auto& code : c.codes)
            EXPECT_TRUE(has_code(r.err, code)) << label << " wants " << code << "\n" << r.err;
        if (c.replies) {
            std::string q = dir.read("q");
            if (*c.question)
                EXPECT_NE(q.find(c.question), std::string::npos) << label << "\n" << q;
            else
                EXPECT_EQ(q, "") << label;
        }
        if (c.status != 0 && c.codes.size() == 1 && c.codes[0] == "E070") {
            // The question was shown on the error stream before the run ended.
            EXPECT_LT(r.err.find("unusual device name"), r.err.find("[E070]")) << r.err;
        }
    }
}

TEST(HelpThroughProgram, ItemsAndHelpFile)
{
    temp_dir dir;
    qeb_env env(dir);
    run_result r = run_qeb(env, {"-h", "-f", "archive.qeb"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.compare(0, 10, "\n\trelease:"), 0) << r.out;
    auto item = [](const char* label, const std::string& value) {
        char start[32];
        snprintf(start, sizeof start, "\t%-22s", label);
        return start + value + "\n";
    };
    for (const std::string& line :
         {item("variant:", "1.1.21 "), item("archive:", "archive.qeb"),
          item("buffer size:", "20k bytes"), item("queries to:", "/dev/tty"),
          item("max errors:", "500                      [ QEBMAXERRORS ]")})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

    dir.write("qebhelp", "QEB quick help\n  -c create\n");
    r = run_qeb(env, {"-h", "-f", "archive.qeb"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.compare(0, 37, "QEB quick help\n  -c create\n\n\trelease:"), 0) << r.out;
}

// Run tmux on a private server socket inside dir.
run_result tmux(const temp_dir& dir, const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"-S", dir.file("tmux.sock")};
    all.insert(all.end(), args.begin(), args.end());
    return run_program("/usr/bin/tmux", all,
                       {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm"}, {"HOME", dir.path}},
                       dir.path, "", 30);
}

// Single-quote a text for /bin/sh.
std::string sh_quoted(const std::string& text)
{
    std::string q = "'";
    for (char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// On a real terminal the question is written to /dev/tty and the answer read
// from it. (The media-change prompt gets the same kind of test once volumes
// can be written.)
TEST(DialogueOnTerminal, UnusualDeviceNameAnsweredAtTheKeyboard)
{
    if (access("/usr/bin/tmux", X_OK) != 0)
        GTEST_SKIP() << "tmux is not installed";
    temp_dir dir;
    qeb_env env(dir);
    std::string bin_dir = dir.file(".bin");
    mkdir(bin_dir.c_str(), 0755);
    std::string program = bin_dir + "/vozuziv";
    ASSERT_EQ(symlink(qeb_binary().c_str(), program.c_str()), 0);

    std::string script = "#!/bin/sh\ncd " + sh_quoted(dir.path) + "\n";
    for (const auto& [name, value] : env.vars)
        script += "export " + name + "=" + sh_quoted(value) + "\n";
    script += sh_quoted(program) + " -t -f \"$(printf 'tape\\tone')\"\n";
    script += "echo $? > " + sh_quoted(dir.file("status")) + "\nsleep 60\n";
    dir.write("run.sh", script);

    run_result started = tmux(dir, {"new-session", "-d", "-s", "qeb", "-x", "200", "-y", "50",
                                    "sh " + sh_quoted(dir.file("run.sh"))});
    ASSERT_EQ(started.status, 0) << started.err;

    auto pane = [&] { return tmux(dir, {"capture-pane", "-p", "-t", "qeb"}).out; };
    auto wait_for = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 100 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return done();
    };
    const std::string prompt =
        "[Q120] \"tape\\011one\" is an unusual device name, use it anyway? [y/n] [default: n] >>";  // capture-pane drops trailing blanks
    bool asked = wait_for([&] { return pane().find(prompt) != std::string::npos; });
    std::string screen = pane();
    EXPECT_TRUE(asked) << screen;

    // Input typed before the program starts reading is discarded on purpose,
    // so the answer is typed again while the program still waits.
    auto finished = [&] { return !dir.read("status").empty(); };
    for (int tries = 0; tries < 3 && asked && !finished(); ++tries) {
        tmux(dir, {"send-keys", "-t", "qeb", "y", "Enter"});
        wait_for(finished);
    }
    screen = pane();
    tmux(dir, {"kill-server"});
    EXPECT_EQ(dir.read("status"), "0\n") << screen;
    EXPECT_NE(screen.find(prompt + " y"), std::string::npos) << screen;
}

}  // namespace
