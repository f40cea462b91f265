// Names with control characters in messages and the execution log: shown
// as a backslash and three octal digits, so that a name from an archive or
// the command line can neither end a message line nor forge another one.
// Every other name is shown byte for byte as it is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "read_pass_fixture.h"

namespace {

const std::string forged = "evil\nqeb: [E016] \"/etc/shadow\": can't open";
const std::string shown_forged = "evil\\012qeb: [E016] \"/etc/shadow\": can't open";
const std::string escape = "esc\033Mred\t\x7f";  // ESC M moves the cursor up a line
const std::string shown_escape = "esc\\033Mred\\011\\177";
const std::string ordinary = "plain name \xc3\xbc \\ %s %d \"quoted\" 'single'";

// The lines of a text that do not start with the program's prefix.
std::vector<std::string> foreign_lines(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> odd;
    for (const std::string& line : lines_of(text))
        if (line.rfind(prefix, 0) != 0)
            odd.push_back(line);
    return odd;
}

TEST(NamesInMessages, ControlCharactersAreShownVisibly)
{
    temp_dir dir;
    archive_writer w;
    for (const std::string& name : {forged, escape, ordinary}) {
        entry e;
        e.path = name;
        e.data = "x";
        w.add(e);
    }
    w.finish().save(dir.file("archive"));
    qeb_env env(dir);

    // Names from the command line that match nothing: W068 on the error
    // stream and in the log, one line each.
    run_result r = run_qeb(env, {"-t", "-f", "archive", "gone" + forged, "gone" + escape, "gone" + ordinary});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(lines_of(r.err),
              (std::vector<std::string>{"qeb: [W068] \"gone" + shown_forged + "\": warning - not found or not selected",
                                        "qeb: [W068] \"gone" + shown_escape + "\": warning - not found or not selected",
                                        "qeb: [W068] \"gone" + ordinary + "\": warning - not found or not selected"}));
    std::string log = dir.read("execlog");
    EXPECT_EQ(foreign_lines(log, "20"), std::vector<std::string>{}) << log;
    EXPECT_NE(log.find("|[W068] \"gone" + shown_forged + "\": warning"), std::string::npos) << log;
    EXPECT_NE(log.find("|[W068] \"gone" + ordinary + "\": warning"), std::string::npos) << log;

    // Names from the archive in the per-file confirmation.
    dir.write("reply", "y\ny\ny\n");
    r = run_qeb(env, {"-t", "-w", "-f", "archive", "-I", "q,query", "-I", "r,reply"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.read("query"), "t " + shown_forged + ": please confirm [y/n/g] " + "t " + shown_escape +
                                     ": please confirm [y/n/g] " + "t " + ordinary + ": please confirm [y/n/g] ");
}

}  // namespace
