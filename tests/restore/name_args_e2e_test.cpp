// Name arguments of the reading passes as an operator gives them: "." and
// "./" for everything below the current directory, a name for its entry and
// everything below it in every stored form, W068 for a name that met
// nothing, and the verification after writing (-cd, -ci) that checks every
// file the creation wrote.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "read_pass_fixture.h"

namespace {

entry stored(const std::string& path, bool directory = false)
{
    entry e;
    e.path = path;
    if (directory)
        e.mode = S_IFDIR | 0755;
    else
        e.data = "data of " + path + "\n";
    return e;
}

// The files counted in a -V summary line ("Files read:", "Files written:"),
// -1 when the line is missing.
long summary_files(const std::string& out, const std::string& label)
{
    size_t at = out.find(label);
    if (at == std::string::npos)
        return -1;
    return strtol(out.c_str() + at + label.size(), nullptr, 10);
}

TEST(NameArguments, SelectTheirEntriesAndEverythingBelowInEveryStoredForm)
{
    temp_dir dir;
    archive_writer w;
    // The forms of one name lie together, as a creation of ./a and /a
    // stores them.
    const std::vector<std::string> all = {"./a", "./a/x", "/a/z", "b", "/c", "/c/y", "./d"};
    for (const std::string& p : all)
        w.add(stored(p, p == "./a" || p == "/c"));
    w.finish().save(dir.file("archive"));

    struct {
        const char* level;
        std::vector<std::string> names;
        std::vector<std::string> listed;
        std::vector<std::string> codes;
    } cases[] = {
        {"2", {"."}, all, {}},
        {"2", {"./"}, all, {}},
        {"2", {"/", "b"}, all, {}},  // at this level "/" is the same as "./"
        {"1", {"."}, {"./a", "./a/x", "b", "./d"}, {}},
        {"0", {"."}, {"./a", "./a/x", "./d"}, {}},
        {"2", {"a"}, {"./a", "./a/x", "/a/z"}, {}},
        {"2", {"/a"}, {"./a", "./a/x", "/a/z"}, {}},
        {"1", {"a"}, {"./a", "./a/x"}, {}},
        // A name below another name does not narrow it.
        {"2", {"a", "a/x"}, {"./a", "./a/x", "/a/z"}, {}},
        {"2", {"c/y", "c"}, {"/c", "/c/y"}, {}},
        {"2", {".", "nothere"}, all, {"W068"}},
        {"2", {"nothere", "a/nothere"}, {}, {"W068", "W068"}},
        {"0", {"a"}, {}, {"W068"}},
    };
    for (const auto& c : cases) {
        std::string trace = std::string("MATCHLEVEL=") + c.level;
        for (const auto& n : c.names)
            trace += " " + n;
        SCOPED_TRACE(trace);
        qeb_env env(dir);
        env.vars["MATCHLEVEL"] = c.level;
        std::vector<std::string> args = {"-t", "-f", dir.file("archive")};
        args.insert(args.end(), c.names.begin(), c.names.end());
        run_result r = run_qeb(env, args);
        EXPECT_EQ(lines_of(r.out), c.listed);
        EXPECT_EQ(message_codes(r.err), c.codes) << r.err;
        EXPECT_EQ(r.status, c.codes.empty() ? 0 : 1) << r.err;
    }
}

// "/" alone lowers MATCHLEVEL 2 to 1 for the whole read, not only until the
// next volume's device is looked up: relative names on a later volume stay
// unselected, as they are on the first.
TEST(NameArguments, RootAloneKeepsItsLevelAcrossVolumes)
{
    temp_dir dir;
    dir.mkdir("abs");
    dir.mkdir("rel");
    for (int i = 0; i < 10; ++i)
        dir.write("abs/f" + std::to_string(i), std::string(5000, static_cast<char>('a' + i)));
    dir.write("rel/g", "g\n");
    dir.write("qebtab", "- size=0 seek=0\nvol1|vol2|vol3 size=0\n");
    qeb_env env(dir);
    // The absolute names fill the first volume, the relative ones come after.
    run_result r = run_qeb(env, {"-c", "-s", "40b", "-f", "vol1", "-f", "vol2", "-f", "vol3",
                                 dir.file("abs"), "rel"});
    ASSERT_EQ(r.status, 0) << r.err;
    // More than one volume: the relative names, written last, lie on the last.
    ASSERT_EQ(access(dir.file("vol2").c_str(), F_OK), 0);

    r = run_qeb(env, {"-t", "-f", "vol1", "-f", "vol2", "-f", "vol3", "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> listed = lines_of(r.out);
    size_t files = 0;
    for (const std::string& path : listed) {
        EXPECT_EQ(path[0], '/') << path;
        files += path.rfind(dir.file("abs/f"), 0) == 0;
    }
    EXPECT_EQ(files, 10u) << r.out;
}

// t/ with big.bin, d and d/a.txt; the run's working directory is t.
qeb_env small_tree(const temp_dir& dir)
{
    dir.mkdir("t/d");
    dir.write("t/d/a.txt", "hello\n");
    dir.write("t/big.bin", std::string(100000, 'b'));
    qeb_env env(dir);
    env.cwd = dir.file("t");
    return env;
}

// A tree archived as "." and read back with "." by every reading mode.
TEST(NameArguments, DotReadsBackWhatDotWrote)
{
    temp_dir dir;
    qeb_env env = small_tree(dir);
    ASSERT_EQ(run_qeb(env, {"-c", "-f", "../a.qeb", "."}).status, 0);

    run_result r = run_qeb(env, {"-t", "-f", "../a.qeb", "."});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"./big.bin", "./d", "./d/a.txt"}));

    for (const char* name : {".", "./"}) {
        SCOPED_TRACE(name);
        r = run_qeb(env, {"-d", "-V", "-f", "../a.qeb", name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(summary_files(r.out, "Files read:"), 3) << r.out;
    }

    dir.write("qebsmartrest", "");
    dir.mkdir("out");
    env.cwd = dir.file("out");
    r = run_qeb(env, {"-x", "-f", "../a.qeb", "."});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.read("out/d/a.txt"), "hello\n");
    EXPECT_EQ(dir.read("out/big.bin"), std::string(100000, 'b'));
}

// Writing and verifying in one run checks every file written, whatever the
// names; a verification that met nothing under a name never ends clean.
TEST(NameArguments, VerificationAfterWritingChecksEveryFileWritten)
{
    struct {
        const char* what;
        std::vector<std::string> args;  // after the mode and -f
        long files;                     // written and verified
        std::vector<std::string> codes;
    } cases[] = {
        {"no names", {}, 3, {}},
        {"dot", {"."}, 3, {}},
        {"dot slash", {"./"}, 3, {}},
        // ../t and ../t/d are written as the way to ../t/d/a.txt.
        {"names in several forms", {"./d", "big.bin", "../t/d/a.txt"}, 6, {}},
        {"a name below another", {"d", "d/a.txt"}, 3, {}},
        {"everything excluded by owner", {"-o", "12345"}, 0, {"W068"}},
    };
    for (const char* mode : {"-cd", "-ci"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(mode) + " " + c.what);
            temp_dir dir;
            qeb_env env = small_tree(dir);
            std::vector<std::string> args = {mode, "-V", "-f", "../a.qeb"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            run_result r = run_qeb(env, args);
            EXPECT_EQ(summary_files(r.out, "Files written:"), c.files) << r.out;
            EXPECT_EQ(summary_files(r.out, "Files read:"), c.files) << r.out;
            EXPECT_EQ(message_codes(r.err), c.codes) << r.err;
            EXPECT_EQ(r.status, c.codes.empty() ? 0 : 1) << r.err;
        }
    }

    // Nothing to write at all: the verification says so.
    temp_dir dir;
    dir.mkdir("empty");
    qeb_env env(dir);
    env.cwd = dir.file("empty");
    run_result r = run_qeb(env, {"-cd", "-f", "../a.qeb"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"W068"})) << r.err;
    EXPECT_NE(r.err.find("\".\": warning - not found or not selected"), std::string::npos) << r.err;
}

}  // namespace
