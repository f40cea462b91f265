// Hostile side files of a run: the help file, the label file, the reply
// file of -I and a file list on standard input. The program may warn and
// refuse, but never crash, hang or lose a name it was given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_reader.h"
#include "config_fuzz.h"
#include "harness.h"

namespace {

void make_tree(const temp_dir& dir)
{
    dir.mkdir("data/sub");
    dir.write("data/f1", std::string(7000, 'a'));
    dir.write("data/sub/f2", std::string(3000, 'b'));
    dir.write("data/f3", "three");
}

}  // namespace

TEST(SideFilesFuzz, HostileHelpFileIsCopiedAndTheItemsFollow)
{
    temp_dir dir;
    qeb_env env(dir);
    env.timeout_seconds = 20;
    const std::vector<std::string> good = {"qeb - backup and restore", "  -c  create", "%s %d %n %%",
                                           "", "\t\ttabbed", std::string(149, 'w')};
    fuzz_rounds("qebhelp", fuzz_seed(20261241), 100, [&](std::mt19937& random, std::string& input) {
        input = hostile_text(random, good);
        dir.write("qebhelp", input);
        run_result r = run_qeb(env, {"-h", "-B"});
        ::testing::AssertionResult v = ended_cleanly(r);
        if (!v)
            return v;
        if (r.out.find("max errors:") == std::string::npos)
            return ::testing::AssertionFailure() << "the item lines are missing\n" << r.out.substr(0, 2000);
        return ::testing::AssertionSuccess();
    });
}

// The label is the printable characters of the first 63 bytes of the file;
// a file without any gives W231 and no label.
TEST(SideFilesFuzz, HostileLabelFilesGiveTheirPrintableBytesOrW231)
{
    temp_dir dir;
    make_tree(dir);
    qeb_env env(dir);
    env.timeout_seconds = 20;
    const std::vector<std::string> good = {"MONDAY-FULL", "vol 1 of 3", "\x01\x02\x03", ""};
    const std::string archive = dir.file("archive");
    fuzz_rounds("label", fuzz_seed(20261242), 100, [&](std::mt19937& random, std::string& input) {
        input = hostile_text(random, good);
        dir.write("labelfile", input);
        unlink(archive.c_str());
        run_result r = run_qeb(env, {"-c", "-B", "-L", "labelfile", "-f", archive, "data"});
        ::testing::AssertionResult v = ended_cleanly(r);
        if (!v)
            return v;
        std::string expected;
        for (size_t i = 0; i < input.size() && i < 63; ++i)
            if (input[i] >= 0x20 && input[i] < 0x7f)
                expected += input[i];
        archive_image image;
        if (!image.load(archive) || image.count() == 0)
            return ::testing::AssertionFailure() << "no archive\n" << r.err;
        std::string label = image.block(0).label;
        if (label != expected)
            return ::testing::AssertionFailure() << "label \"" << label << "\", expected \"" << expected << "\"";
        if (expected.empty() != has_code(r.err, "W231"))
            return ::testing::AssertionFailure() << "W231 given wrongly\n" << r.err;
        return ended_cleanly(run_qeb(env, {"-t", "-B", "-f", archive}));
    });
}

// Answers from a reply file: the per-file confirmation of -w and the media
// prompt of a multi-volume archive. An end of the replies ends the run
// (E196), never a loop. Slashes are taken out of the replies, so that no
// answer names a device outside the temporary directory.
TEST(SideFilesFuzz, HostileReplyFilesNeverLoop)
{
    temp_dir dir;
    make_tree(dir);
    dir.write("data/big", std::string(200000, 'z'));
    qeb_env env(dir);
    env.timeout_seconds = 20;
    const std::vector<std::string> good = {"y", "n", "g", "", "c", "C", "l", "label two", "n",
                                           "volume2", "y", "q", "Y", "yes please", "N"};
    const std::string archive = dir.file("archive");
    fuzz_rounds("replies", fuzz_seed(20261243), 100, [&](std::mt19937& random, std::string& input) {
        input = hostile_text(random, good);
        for (char& c : input)
            if (c == '/')
                c = '_';
        dir.write("replies", input);
        unlink(archive.c_str());
        std::vector<std::string> args = {"-c", "-I", "q," + dir.file("queries"), "-I",
                                         "r," + dir.file("replies"), "-f", archive};
        if (random() % 2) {
            args.push_back("-w");
        } else {
            args.push_back("-s");  // volumes of 100 Kb: the media prompt
            args.push_back("100k");
        }
        args.push_back("data");
        return ended_cleanly(run_qeb(env, args));
    });
}

// A file list on standard input: a line too long for a path gets E135 and
// is dropped whole; the names after it are still archived. Every name is
// kept inside the temporary directory (no leading "/", no "..").
TEST(SideFilesFuzz, HostileFileListsOnStandardInput)
{
    temp_dir dir;
    make_tree(dir);
    qeb_env env(dir);
    env.timeout_seconds = 20;
    const std::vector<std::string> good = {"data/f1", "data/sub", "./data/f3", "missing/file",
                                           "data/./f3", "", "-", "data/sub/f2 "};
    const std::string archive = dir.file("archive");
    fuzz_rounds("file_list", fuzz_seed(20261244), 100, [&](std::mt19937& random, std::string& input) {
        std::string names;
        bool line_start = true;
        for (char c : hostile_text(random, good)) {
            if (c == '/' && (line_start || names.back() == '/'))
                names += 'x';
            if (c == '.' && !names.empty() && names.back() == '.')
                c = '_';
            names += c;
            line_start = c == '\n';
        }
        input = names + "\n" + std::string(1500, 'p') + "\ndata/f3\n";
        unlink(archive.c_str());
        run_result r = run_qeb(env, {"-c", "-B", "-f", archive, "-"}, input);
        ::testing::AssertionResult v = ended_cleanly(r);
        if (!v)
            return v;
        if (!has_code(r.err, "E135") && !has_code(r.err, "E173") && !has_code(r.err, "E174"))
            return ::testing::AssertionFailure() << "no E135 for the long line\n" << r.err.substr(0, 2000);
        if (has_code(r.err, "E173") || has_code(r.err, "E174"))
            return ::testing::AssertionSuccess();
        archive_image image;
        bool found = false;
        if (image.load(archive))
            for (const ar_block& b : image.files())
                found = found || b.path == "data/f3";
        if (!found)
            return ::testing::AssertionFailure() << "data/f3 not archived\n" << r.err.substr(0, 2000);
        return ::testing::AssertionSuccess();
    });
}

// A reply device whose line never ends (/dev/zero) once kept the program
// reading forever, deaf even to a terminate signal; it now gives no answer
// at all (E196).
TEST(SideFilesFuzz, ReplyDeviceThatNeverEndsItsLineEndsTheRun)
{
    temp_dir dir;
    make_tree(dir);
    qeb_env env(dir);
    env.timeout_seconds = 60;
    run_result r = run_qeb(env, {"-c", "-w", "-I", "q," + dir.file("queries"), "-I", "r,/dev/zero",
                                 "-f", dir.file("archive"), "data"});
    ASSERT_TRUE(ended_cleanly(r));
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has_code(r.err, "E196")) << r.err;
}

// Configuration files that name a device without end (/dev/zero) once grew
// memory without bound or kept the program deaf to a terminate signal; a
// terminate signal now ends the run with E157 whichever file it reads.
TEST(SideFilesFuzz, EndlessConfigurationFilesGiveWayToATerminateSignal)
{
    temp_dir dir;
    make_tree(dir);
    qeb_env env(dir);
    env.timeout_seconds = 30;
    const std::string archive = dir.file("archive");
    ASSERT_EQ(run_qeb(env, {"-c", "-B", "-f", archive, "data"}).status, 0);
    struct {
        const char* variable;  // environment variable naming /dev/zero, or nullptr
        std::vector<std::string> args;
    } cases[] = {
        {nullptr, {"-h", "-B"}},  // the help file, named by a directive
        {"QEBXPAT", {"-e", "-X", "-B", "-f", archive, "data"}},
        {"QEBSMARTREST", {"-x", "-B", "-f", archive}},
        {"QEBRAW", {"-c", "-B", "-r", "/dev/null", "-f", archive, "data"}},
        {nullptr, {"-x", "-B", "-T", "/dev/zero", "-f", archive}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.variable ? c.variable : ""));
        qeb_env run = env;
        dir.write("qebtab", "#+ QEBHELP=" + std::string(c.args[0] == "-h" ? "/dev/zero" : "none") +
                                "\n- size=0\n");
        if (c.variable)
            run.vars[c.variable] = "/dev/zero";
        run.cwd = dir.file("out");
        dir.mkdir("out");
        std::vector<std::string> args = {"-s", "TERM", "1", qeb_binary()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = run_program("/usr/bin/timeout", args, run.vars, run.cwd, "", 20);
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(has_code(r.err, "E157")) << r.err.substr(0, 2000);
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err.substr(0, 2000);
    }
}
