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
        {{"-t", "-f", "Quit"}, "\n", 2, {"E201"}, "(Q)uit  (C)ontinue"},
        {{"-t", "-f", "xQx"}, "\n", 2, {"E201"}, "(Q)uit  (C)ontinue"},
        {{"-t", "-f", "EXI"}, "\n", 2, {"E201"}, "(Q)uit  (C)ontinue"},
        {{"-B", "-t", "-f", "qu"}, "", 2, {"E070"}, ""},
        // File names that only begin with those letters are no quit words.
        {{"-t", "-f", "quarterly.qeb"}, "", 0, {}, ""},
        {{"-B", "-t", "-f", "x.qeb"}, "", 0, {}, ""},
        {{"-B", "-t", "-f", "export.qeb"}, "", 0, {}, ""},
        {{"-B", "-t", "-f", "quits"}, "", 0, {}, ""},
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
            // The question was shown on the error stream before the run
            // ended, and its line was ended there: E070 starts a line.
            EXPECT_LT(r.err.find(c.args.back() == "qu" ? "(Q)uit" : "unusual device name"), r.err.find("[E070]"))
                << r.err;
            EXPECT_NE(r.err.find(">> \nvozuziv: [E070] interaction needed, aborted by -B option\n"), std::string::npos)
                << r.err;
        }
    }
}

// A query file named with -I q,FILE that does not exist yet is made, so the
// questions land where the operator looks for them; one that cannot be made
// leaves them on the error stream.
TEST(DialogueThroughProgram, QueryFileIsMadeWhenMissing)
{
    const std::string tab_name = "tape\tone";
    const std::string question = "\"tape\\011one\" is an unusual device name, use it anyway?";
    struct {
        const char* query;  // inside the temporary directory
        int status;
        std::vector<std::string> codes;
        bool question_in_file;
    } cases[] = {
        {"q", 0, {}, true},
        {"new/q", 1, {"W057", "Q120"}, false},  // its directory is missing
    };
    for (const auto& c : cases) {
        temp_dir dir;
        qeb_env env(dir);
        env.program_name = "vozuziv";
        dir.write("r", "y\n");
        run_result r = run_qeb(env, {"-I", "q," + dir.file(c.query), "-I", "r," + dir.file("r"),
                                     "-t", "-f", tab_name});
        EXPECT_EQ(r.status, c.status) << c.query << "\n" << r.err;
        EXPECT_EQ(message_codes(r.err), c.codes) << c.query << "\n" << r.err;
        EXPECT_EQ(dir.read(c.query).find(question) != std::string::npos, c.question_in_file)
            << c.query;
        EXPECT_EQ(r.err.find(question) != std::string::npos, !c.question_in_file) << r.err;
    }

    // A second run appends its questions to those of the first.
    temp_dir dir;
    qeb_env env(dir);
    env.program_name = "vozuziv";
    for (int run = 0; run < 2; ++run) {
        dir.write("r", "y\n");
        EXPECT_EQ(run_qeb(env, {"-I", "q,q", "-I", "r,r", "-t", "-f", tab_name}).status, 0);
    }
    std::string asked = dir.read("q");
    EXPECT_NE(asked.find(question), asked.rfind(question)) << asked;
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

// One run of the program on a real terminal: a tmux pane whose shell runs
// the command line in the temporary directory with the test environment and
// records the exit status in the file "status".
struct terminal_run {
    const temp_dir& dir;
    bool started = false;

    terminal_run(const temp_dir& d, const qeb_env& env, const std::string& command_line) : dir(d)
    {
        std::string script = "#!/bin/sh\ncd " + sh_quoted(dir.path) + "\n";
        for (const auto& [name, value] : env.vars)
            script += "export " + name + "=" + sh_quoted(value) + "\n";
        script += command_line + "\necho $? > " + sh_quoted(dir.file("status")) + "\nsleep 60\n";
        dir.write("run.sh", script);
        run_result r = tmux(dir, {"new-session", "-d", "-s", "qeb", "-x", "200", "-y", "50",
                                  "sh " + sh_quoted(dir.file("run.sh"))});
        started = r.status == 0;
    }
    ~terminal_run() { tmux(dir, {"kill-server"}); }

    std::string screen() const { return tmux(dir, {"capture-pane", "-p", "-t", "qeb"}).out; }
    bool finished() const { return !dir.read("status").empty(); }

    // Wait up to seconds for done(); returns whether it came true.
    static bool wait_for(const std::function<bool()>& done, int seconds = 10)
    {
        for (int i = 0; i < seconds * 10 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return done();
    }
    // Wait until the screen holds text `count` times.
    bool shows(const std::string& text, size_t count = 1) const
    {
        return wait_for([&] {
            std::string s = screen();
            size_t n = 0;
            for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1))
                ++n;
            return n >= count;
        });
    }
    // Type keys, then Enter, until next() holds. Input typed before the
    // program reads is discarded on purpose (type-ahead is no answer), so
    // the keys are typed again while the program still waits.
    bool answer(const std::string& keys, const std::function<bool()>& next) const
    {
        for (int tries = 0; tries < 3; ++tries) {
            std::vector<std::string> args = {"send-keys", "-t", "qeb"};
            if (!keys.empty())
                args.push_back(keys);
            args.push_back("Enter");
            tmux(dir, args);
            if (wait_for(next, 3))
                return true;
        }
        return false;
    }
};

// On a real terminal the question is written to /dev/tty and the answer read
// from it.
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

    terminal_run term(dir, env, sh_quoted(program) + " -t -f \"$(printf 'tape\\tone')\"");
    ASSERT_TRUE(term.started);
    const std::string prompt =
        "[Q120] \"tape\\011one\" is an unusual device name, use it anyway? [y/n] [default: n] >>";  // capture-pane drops trailing blanks
    bool asked = term.shows(prompt);
    EXPECT_TRUE(asked) << term.screen();
    if (asked)
        term.answer("y", [&] { return term.finished(); });
    std::string screen = term.screen();
    EXPECT_EQ(dir.read("status"), "0\n") << screen;
    EXPECT_NE(screen.find(prompt + " y"), std::string::npos) << screen;
}

// The media-change prompt at the keyboard while an archive is written over
// two devices: the first change goes to the second device unasked, the
// second proposes the first device again; the operator names a third device
// and continues, which ends the cycling. The three volumes read back whole.
TEST(DialogueOnTerminal, MediaChangeAnsweredAtTheKeyboard)
{
    if (access("/usr/bin/tmux", X_OK) != 0)
        GTEST_SKIP() << "tmux is not installed";
    temp_dir dir;
    dir.write("qebtab", "#+ QEBHELP=" + dir.file("qebhelp") + "\n- size=0 seek=0\n"
                        "vol1|vol2|vol3 size=0\n");
    qeb_env env(dir);
    // 40 files of three data blocks each: about 160 blocks, three volumes of 60.
    dir.mkdir("t");
    std::string noise(5000, '\0');
    uint32_t x = 12345;
    for (int i = 0; i < 40; ++i) {
        for (char& c : noise) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        dir.write("t/f" + std::to_string(i), noise);
    }

    terminal_run term(dir, env, sh_quoted(qeb_binary()) + " -c -s 60b -f vol1 -f vol2 t");
    ASSERT_TRUE(term.started);
    const std::string load = "[A121] load volume 3 - press ENTER to continue on device 'vol1'";
    const std::string choices =
        "[Q120] (C)ontinue  (L)abel  (N)ew device  (Q)uit [default: C] >>";
    const std::string name_question = "[Q195] enter new device name [default: vol1] >>";
    const std::string short_choices = "[Q120] (C)ontinue  (L)abel [default: C] >>";
    bool asked = term.shows(load) && term.shows(choices);
    EXPECT_TRUE(asked) << term.screen();
    bool done = asked && term.answer("n", [&] { return term.shows(name_question); }) &&
                term.answer("vol3", [&] { return term.shows(short_choices); }) &&
                term.answer("", [&] { return term.finished(); });
    std::string screen = term.screen();
    EXPECT_TRUE(done) << screen;
    EXPECT_EQ(dir.read("status"), "0\n") << screen;
    EXPECT_NE(screen.find(choices + " n\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find(name_question + " vol3\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("[I203] device cycling discontinued"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("load volume 2"), std::string::npos) << screen;
    std::string log = dir.read("execlog");
    EXPECT_NE(log.find("starting volume [2] on device \"vol2\""), std::string::npos) << log;
    EXPECT_NE(log.find("starting volume [3] on device \"vol3\""), std::string::npos) << log;

    // Read back from the three devices in turn: every file as it is on disk.
    run_result r = run_qeb(env, {"-d", "-f", "vol1", "-f", "vol2", "-f", "vol3", "t"});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");
}

// The per-file confirmation of -w at the keyboard: "n" skips a file, "y"
// restores it, "g" restores it and every file after it unasked. The
// directory of the files comes first.
TEST(DialogueOnTerminal, ConfirmationOfEachFileAnsweredAtTheKeyboard)
{
    if (access("/usr/bin/tmux", X_OK) != 0)
        GTEST_SKIP() << "tmux is not installed";
    temp_dir dir;
    qeb_env env(dir);
    dir.write("qebsmartrest", "");
    dir.mkdir("t");
    for (const char* name : {"a", "b", "c", "d"})
        dir.write(std::string("t/") + name, std::string("data of ") + name + "\n");
    run_result made = run_qeb(env, {"-c", "-f", "arch", "t/a", "t/b", "t/c", "t/d"});
    ASSERT_EQ(made.status, 0) << made.err;
    dir.mkdir("out");
    terminal_run term(dir, env, "cd out && " + sh_quoted(qeb_binary()) + " -x -w -f ../arch");
    ASSERT_TRUE(term.started);
    auto asked = [&](const char* name) { return term.shows(std::string("x ") + name + ": please confirm [y/n/g]"); };
    bool done = asked("t") && term.answer("y", [&] { return asked("t/a"); }) &&
                term.answer("n", [&] { return asked("t/b"); }) &&
                term.answer("y", [&] { return asked("t/c"); }) &&
                term.answer("g", [&] { return term.finished(); });
    std::string screen = term.screen();
    EXPECT_TRUE(done) << screen;
    EXPECT_EQ(dir.read("status"), "0\n") << screen;
    EXPECT_EQ(screen.find("t/d: please confirm"), std::string::npos) << screen;
    EXPECT_NE(access(dir.file("out/t/a").c_str(), F_OK), 0);
    EXPECT_EQ(dir.read("out/t/b"), "data of b\n");
    EXPECT_EQ(dir.read("out/t/c"), "data of c\n");
    EXPECT_EQ(dir.read("out/t/d"), "data of d\n");
}

}  // namespace
