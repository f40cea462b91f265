// --help and --version as an administrator meets them: the answer on
// standard output and status 0, whoever asks; every other "--word" stays the
// usage error.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "app/options.h"
#include "harness.h"

namespace {

// Splits at each newline. A newline at the very end adds no empty last line, so "a\nb\n" gives two
// lines and an empty text gives none; the exact line count checked for --version relies on this.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        lines.push_back(line);
    return lines;
}

// Every mode and option letter the command line accepts.
std::string accepted_letters()
{
    std::string letters;
    for (const char* p = QEB_MODE_LETTERS; *p; ++p)
        letters += *p;
    // The option string also holds ':' marks, which are not letters and are skipped. A letter
    // standing in both strings would be added twice, and the size comparison in the help test
    // would then fail.
    for (const char* p = QEB_OPTION_LETTERS; *p; ++p)
        if (*p != ':')
            letters += *p;
    return letters;
}

TEST(LongOptions, HelpListsEveryLetterOnceOnStandardOutput)
{
    temp_dir dir;
    qeb_env env(dir);
    run_result r = run_qeb(env, {"--help"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("usage: qeb -MODE", 0), 0u) << lines[0];

    // One line "  -L ..." per letter; the long options too.
    std::multiset<char> seen;
    // The letter sits at index 3 and must end the line or be followed by a blank, so "  -c" and "
    // -c NAME" both count as c. "  --help" is left out by the test on line[3], and the size test
    // comes first so that line[4] is read only when it exists.
    for (const std::string& line : lines)
        if (line.size() >= 4 && line.compare(0, 3, "  -") == 0 && line[3] != '-' &&
            (line.size() == 4 || line[4] == ' '))
            seen.insert(line[3]);
    for (char letter : accepted_letters())
        EXPECT_EQ(seen.count(letter), 1u) << "-" << letter << " in --help:\n" << r.out;
    // The loop above finds letters that are missing or listed twice; equal totals also rule out a
    // listed letter that the command line does not accept.
    EXPECT_EQ(seen.size(), accepted_letters().size()) << r.out;
    for (const char* heading : {"Modes", "Creating:", "Extracting:", "  --help", "  --version"}) {
        bool found = false;
        for (const std::string& line : lines)
            found = found || line.rfind(heading, 0) == 0;
        EXPECT_TRUE(found) << heading;
    }
    // Nothing of a run: no log.
    struct stat st;
    EXPECT_NE(stat(dir.file("execlog").c_str(), &st), 0);
}

TEST(LongOptions, VersionGivesReleaseLevelVariantAndTheBuildOfHelp)
{
    temp_dir dir;
    qeb_env env(dir);
    run_result r = run_qeb(env, {"--version"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = lines_of(r.out);
    // Stops the test here on any other count, since lines[0] to lines[2] are indexed below.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "qeb 15.1.1 (POSIX edition)");
    EXPECT_EQ(lines[1], "release 15, level 1, variant 1, revision 1.21");

    // The build line is the one -h shows as "config:".
    run_result help = run_qeb(env, {"-h", "-f", "-"});
    ASSERT_EQ(help.status, 0) << help.err;
    // The newline at the end of the searched text makes the match cover the rest of the config
    // line, not just its beginning.
    EXPECT_NE(help.out.find("\tconfig:               " + lines[2] + "\n"), std::string::npos)
        << help.out << "\n" << lines[2];
}

TEST(LongOptions, AnsweredWithStatusZeroWithoutRootRights)
{
    temp_dir dir;
    qeb_env env(dir);
    // The run below has user id 65534 and no supplementary groups, so it reaches this directory
    // only through the permissions for others.
    chmod(dir.path.c_str(), 0755);
    run_result r = run_program("/usr/bin/setpriv",
                               {"--reuid=65534", "--regid=65534", "--clear-groups", qeb_binary(),
                                "--version"},
                               env.vars, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("release 15, level 1, variant 1"), std::string::npos) << r.out;
    // The answer comes before anything of a run: no W171 for the missing
    // root rights, and no device-table warnings on a machine without one.
    EXPECT_EQ(r.err, "");
    qeb_env no_table = env;
    no_table.vars["QEBTAB"] = dir.file("no-such-table");
    for (const char* word : {"--help", "--version"}) {
        run_result bare = run_program("/usr/bin/setpriv",
                                      {"--reuid=65534", "--regid=65534", "--clear-groups",
                                       qeb_binary(), word},
                                      no_table.vars, dir.path);
        EXPECT_EQ(bare.status, 0) << word << bare.err;
        EXPECT_EQ(bare.err, "") << word;
    }
}

TEST(LongOptions, OtherWordsAndLaterPlacesAreTheUsageError)
{
    temp_dir dir;
    qeb_env env(dir);
    // The first three are near misses: a longer word, an abbreviation and a different case. The
    // last two have the exact word, but not as the first argument.
    const std::vector<std::vector<std::string>> cases = {
        {"--helpme"}, {"--vers"}, {"--Help"}, {"-t", "--help"}, {"-t", "-f", "-", "--version"}};
    for (const auto& args : cases) {
        run_result r = run_qeb(env, args);
        EXPECT_EQ(r.status, 2) << args.back() << r.err;
        // Two blanks follow "usage:" here and one in the --help text, so the help answer cannot
        // pass for the usage error.
        EXPECT_EQ(r.out.rfind("usage:  qeb -cdeghitx", 0), 0u) << args.back() << ": " << r.out;
    }
}

TEST(LongOptions, AnswerThatCannotBeWrittenIsAnError)
{
    temp_dir dir;
    qeb_env env(dir);
    for (const char* word : {"--help", "--version"}) {
        // The shell is there for the redirection: writes to /dev/full fail with ENOSPC. The error
        // stream is not redirected, so E040 can still be read from r.err.
        run_result r = run_program("/bin/sh", {"-c", qeb_binary() + " " + word + " >/dev/full"},
                                   env.vars, dir.path);
        EXPECT_EQ(r.status, 2) << word;
        EXPECT_TRUE(has_code(r.err, "E040")) << word << ": " << r.err;
    }
}

}  // namespace
