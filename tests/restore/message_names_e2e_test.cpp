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

// The lines of a text that start with prefix (with_prefix) or do not.
std::vector<std::string> lines_by_prefix(const std::string& text, const std::string& prefix, bool with_prefix)
{
    std::vector<std::string> found;
    for (const std::string& line : lines_of(text))
        if ((line.rfind(prefix, 0) == 0) == with_prefix)
            found.push_back(line);
    return found;
}

// The lines of a text that do not start with the program's prefix.
std::vector<std::string> foreign_lines(const std::string& text, const std::string& prefix)
{
    return lines_by_prefix(text, prefix, false);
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

namespace {

// The lines of a text that start like one of the program's messages.
std::vector<std::string> message_like_lines(const std::string& text)
{
    return lines_by_prefix(text, "qeb: [", true);
}

TEST(NamesInListings, ControlCharactersAreShownVisiblyInEveryListing)
{
    temp_dir dir;
    archive_writer w;
    for (const std::string& name : {forged, escape, ordinary}) {
        entry e;
        e.path = name;
        e.data = "x";
        w.add(e);
    }
    entry link;
    link.path = "l" + forged;
    link.mode = S_IFLNK | 0777;
    link.link = "to" + forged;
    w.add(link);
    entry noted;
    noted.path = "noted";
    noted.data = "y";
    noted.flags = F_NOTE;
    noted.note = "n\nqeb: [E001] x";
    w.add(noted);
    w.finish().save(dir.file("archive"));
    dir.mkdir("out");
    dir.write("qebsmartrest", "");
    qeb_env env(dir);
    qeb_env in_out = env;
    in_out.cwd = dir.file("out");
    run_result restored = run_qeb(in_out, {"-x", "-f", "../archive"});
    ASSERT_EQ(restored.status, 0) << restored.err;

    struct listing {
        const char* what;
        bool in_out;                    // run in the restored tree
        std::vector<std::string> args;
        std::string file;               // the listing goes there (else standard output)
        std::vector<std::string> shown;  // texts the listing holds
    };
    const std::string link_part = " symbolic link to to" + shown_forged;
    std::vector<listing> listings = {
        {"-t", false, {"-t", "-f", "archive"}, "", {shown_forged + "\n", shown_escape + "\n", ordinary + "\n"}},
        {"-tv", false, {"-tv", "-f", "archive"}, "", {" " + shown_forged + "\n", " " + ordinary + "\n"}},
        {"-tvv", false, {"-tvv", "-f", "archive"}, "", {link_part + "\n", " noted (n\\012qeb: [E001] x)\n"}},
        {"-t -I l", false, {"-tvv", "-f", "archive", "-I", "l,list"}, "list", {link_part + "\n", ordinary + "\n"}},
        {"-xv", true, {"-xv", "-f", "../archive", "-u", "a"}, "", {shown_forged + "\n", ordinary + "\n"}},
        {"-xvv", true, {"-xvv", "-f", "../archive", "-u", "a"}, "", {" " + shown_forged + "\n", link_part + "\n"}},
        {"-dv", true, {"-dv", "-f", "../archive"}, "", {shown_escape + "\n", ordinary + "\n"}},
        {"-ivv", false, {"-ivv", "-f", "archive"}, "", {" " + shown_forged + "\n", link_part + "\n"}},
        {"-cvv", true, {"-cvv", "-f", "../again", "."}, "", {" ./" + shown_forged + "\n", " ./" + ordinary + "\n"}},
        {"-ev", true, {"-ev", "-f", "../estimate", "."}, "", {"./" + shown_escape + "\n"}},
        {"-c -G", true, {"-c", "-G", "-f", "../cataloged", "."}, "", {}},
        {"-gg", false, {"-gg", "-f", "cataloged"}, "", {"./" + shown_forged, "./" + ordinary}},
    };
    for (const listing& l : listings) {
        SCOPED_TRACE(l.what);
        run_result r = run_qeb(l.in_out ? in_out : env, l.args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string text = l.file.empty() ? r.out : dir.read(l.file);
        EXPECT_EQ(message_like_lines(text), std::vector<std::string>{}) << text;
        for (const std::string& shown : l.shown)
            EXPECT_NE(text.find(shown), std::string::npos) << shown << " in\n" << text;
    }

    // A difference names the file in the same form.
    std::string changed = dir.file("out/" + forged);
    FILE* f = fopen(changed.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("z", f);
    fclose(f);
    run_result r = run_qeb(in_out, {"-d", "-f", "../archive"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("\"" + shown_forged + "\": contents\n"), std::string::npos) << r.out;
    EXPECT_EQ(message_like_lines(r.out), std::vector<std::string>{}) << r.out;
}

}  // namespace
