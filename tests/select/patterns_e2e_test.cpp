// The include/exclude pattern file as an administrator uses it: -X while
// creating an archive and while listing one, through the built program.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Splits the text at newlines and sorts the pieces, so that a comparison does not depend on the
// order in which the listing prints its names. "b\na\n" gives {"a", "b"}: the newline at the end
// adds no empty entry.
std::vector<std::string> sorted_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(PatternFileThroughProgram, ExclusionsRescuesAndBadLines)
{
    // "xs core" matches the last component at any depth, so it drops core and keep/core alike, and
    // the "il" line after it brings back keep/core alone. "qq bad" is the one bad line: it gives
    // the single W141 and the exit status 1, while the four rules before it still apply.
    const char* patterns = "# what the backup leaves out\n"
                           "xs core\n"
                           "il keep/core\n"
                           "xs /tmp\n"
                           "xr '\\.o$'\n"
                           "qq bad\n";
    // Both lists have to stay in sorted order, because they are compared with the output of
    // sorted_lines.
    const std::vector<std::string> everything = {
        "core", "keep", "keep/core", "src", "src/a.c", "src/a.o", "tmp", "tmp/junk"};
    const std::vector<std::string> selected = {"keep", "keep/core", "src", "src/a.c"};
    struct {
        const char* what;
        bool exclude_on_create;   // -X while writing, or the archive holds everything
        bool exclude_on_list;     // -X while listing
        const char* pattern_file; // nullptr: none
        int status;
        std::vector<std::string> codes;
        std::vector<std::string> listed;
    } cases[] = {
        {"creation", true, false, patterns, 1, {"W141"}, selected},
        {"listing", false, true, patterns, 1, {"W141"}, selected},
        {"no pattern file", true, false, nullptr, 2, {"E140"}, everything},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        qeb_env env(dir);
        for (const char* d : {"t/keep", "t/src", "t/tmp"})
            dir.mkdir(d);
        for (const char* f : {"t/core", "t/keep/core", "t/src/a.c", "t/src/a.o", "t/tmp/junk"})
            dir.write(f, f);
        if (c.pattern_file)
            dir.write("qebxpat", c.pattern_file);
        // The program runs inside t, so "../a.qeb" lies outside the tree being archived.
        env.cwd = dir.file("t");

        run_result r = run_qeb(env, {c.exclude_on_create ? "-cX" : "-c", "-f", "../a.qeb", "core",
                                     "keep", "src", "tmp"});
        // The expected status and codes belong to the run that has -X; a creation without it must
        // end with 0. With the pattern file missing, creation ends with 2 and yet has written the
        // whole tree, which the listing below confirms.
        EXPECT_EQ(r.status, c.exclude_on_create ? c.status : 0) << r.err;
        if (c.exclude_on_create) {
            EXPECT_EQ(message_codes(r.err), c.codes) << r.err;
        }

        r = run_qeb(env, {c.exclude_on_list ? "-tX" : "-t", "-f", "../a.qeb"});
        if (c.exclude_on_list) {
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_EQ(message_codes(r.err), c.codes) << r.err;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
        }
        EXPECT_EQ(sorted_lines(r.out), c.listed) << r.out;
    }
}

}  // namespace
