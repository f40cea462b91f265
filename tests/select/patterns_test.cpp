/*
 * Tests file selection in process, from the small helpers up to the final decision. The first
 * groups pass path forms, wildcards, regular expressions and word splitting their input as
 * arguments. The later ones feed lines through xpat_parse_line or load_xpat into one global
 * pattern table and ask xpat_check for verdicts, and the last group runs is_selected over the
 * option rules. Those groups depend on process-wide records such as run_opts, gparams, session and
 * run_stats, so they use a fixture that resets them before each test. Cases are mostly kept in
 * tables, one row for each rule or edge.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "config/devtab.h"
#include "format/block.h"
#include "base/messages.h"
#include "base/session.h"
#include "harness.h"
#include "select/patterns.h"

// Run-wide records back at their defaults, no patterns, messages counted afresh.
class SelectionTest : public testing::Test {
protected:
    // The pass letter is set after the resets so that they cannot undo it. With 'x' the rule about
    // the archive's own file is off and the file-system restrictions are on. RulesInOrder also
    // calls this method itself, before every row.
    void SetUp() override
    {
        reset_base_for_tests();
        reset_config_for_tests();
        reset_select_for_tests();
        session.pass_letter = 'x';
    }
    // Leaves the global table empty for tests that do not use this fixture.
    void TearDown() override { xpat_clear(); }

    // Parse pattern lines into the table; every line must be accepted.
    static void patterns(std::initializer_list<const char*> lines)
    {
        // A failed assertion returns from this helper only; the calling test goes on with the
        // lines accepted up to then.
        for (const char* line : lines)
            ASSERT_EQ(xpat_parse_line(line), nullptr) << line;
    }
};

// ---------------------------------------------------------------------------
// Path forms

TEST(MatchForm, PrefixIgnoredByLevel)
{
    // Level 0 keeps the path as it is, level 1 ignores a leading "./" and level 2 ignores a
    // leading "/" as well. The prefix goes once, and only if something is left: "././x" becomes
    // "./x" at level 2, while "/" stays "/", so the form of a non-empty path is never empty.
    struct { const char* path; int level; const char* form; } cases[] = {
        {"./etc/passwd", 0, "./etc/passwd"},
        {"/etc/passwd", 0, "/etc/passwd"},
        {"./etc/passwd", 1, "etc/passwd"},
        {"/etc/passwd", 1, "/etc/passwd"},
        {"./etc/passwd", 2, "etc/passwd"},
        {"/etc/passwd", 2, "etc/passwd"},
        {"etc/passwd", 2, "etc/passwd"},
        // Nothing follows the prefix: it stays.
        {"./", 2, "./"},
        {"/", 2, "/"},
        {".", 2, "."},
        // Only one prefix is skipped.
        {"//x", 2, "/x"},
        {"././x", 2, "./x"},
        {"../x", 2, "../x"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(match_form(c.path, c.level), c.form) << c.path << " level " << c.level;
}

TEST(MatchForm, SamePathAcrossLevels)
{
    const char* forms[] = {"./etc/passwd", "/etc/passwd", "etc/passwd"};
    for (const char* a : forms)
        for (const char* b : forms) {
            // At level 2 all three spellings reduce to "etc/passwd", so every pair is the same
            // path.
            EXPECT_EQ(same_path(a, b, 2), 1) << a << " " << b;
            // At level 0 only identical spellings agree. a == b compares pointers, which is enough
            // here because both come from the same array, whose elements are all different
            // strings.
            EXPECT_EQ(same_path(a, b, 0), a == b ? 1 : 0) << a << " " << b;
        }
    // Level 1 strips "./" but not "/", so the first pair becomes equal and the second stays
    // different.
    EXPECT_EQ(same_path("./etc", "etc", 1), 1);
    EXPECT_EQ(same_path("/etc", "etc", 1), 0);
}

TEST(PathDepth, SeparatorsBelowFirstComponent)
{
    // The depth is the number of separators after the leading ones. "/a/b" and "./a/b" both count
    // as a/b and give 1, and so does "//a/b". A separator at the end counts, so "a/b/" gives 2,
    // but paths that are only a prefix give 0. The empty path has the value -1 to itself. In
    // ".hid/x" the dot belongs to a name and is not skipped.
    struct { const char* path; int depth; } cases[] = {
        {"", -1},      {"a", 0},      {"a/b", 1},   {"a/b/c", 2},    {"/a", 0},
        {"/a/b", 1},   {"./a/b", 1},  {".", 0},     {"/", 0},        {"//a/b", 1},
        {".hid/x", 1}, {"a/b/", 2},   {"./", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path_depth(c.path), c.depth) << '"' << c.path << '"';

    // The limit is the greatest depth still allowed: with limit 1, "a/b" at depth 1 passes and
    // "a/b/c" at depth 2 does not. A negative limit switches the check off.
    EXPECT_EQ(too_deep("a/b", 1), 0);
    EXPECT_EQ(too_deep("a/b/c", 1), 1);
    EXPECT_EQ(too_deep("a", 0), 0);
    EXPECT_EQ(too_deep("a/b", 0), 1);
    EXPECT_EQ(too_deep("a/b/c/d/e", -1), 0);  // no limit given
}

// ---------------------------------------------------------------------------
// Shell-style wildcards

TEST(Wildmatch, PatternsAndBasenameRule)
{
    // With the basename flag, a pattern without "/" is compared with the last component only.
    // "abcbd" against "a*b?" needs a second try: taking the first b leaves "bd" after the "?", so
    // "*" has to grow to "bc" before "b?" can match "bd". With one more character at the end no
    // choice for "*" works. A leading "!" reverses the result, after the basename rule has been
    // applied.
    struct { const char* string; const char* pattern; int basename; int result; } cases[] = {
        {"core", "core", 0, 1},
        {"a/core", "core", 1, 1},       // basename rule: last component only
        {"a/core", "core", 0, 0},
        {"a/b/core.1", "core*", 1, 1},
        {"a/xcore", "core", 1, 0},
        {"tmp/x/y", "tmp/*", 1, 1},     // "/" in the pattern: whole string
        {"a/tmp/x", "tmp/*", 1, 0},
        {"usr/lib/x.so", "*.so", 1, 1},
        {"a/b", "*", 0, 1},             // "*" crosses "/"
        {"", "*", 0, 1},
        {"", "?", 0, 0},
        {"a/b", "a?b", 0, 1},
        {"abc", "a*c*", 0, 1},
        {"abcbd", "a*b?", 0, 1},
        {"abcbde", "a*b?", 0, 0},
        {"ab", "abc", 0, 0},
        {"a\\b", "a\\b", 0, 1},         // backslash outside a set is ordinary
        {"ab", "a\\b", 0, 0},
        {"x.c", "!*.c", 1, 0},          // negation
        {"x.h", "!*.c", 1, 1},
        {"d/x.h", "!*.c", 1, 1},
        {"x", "", 0, 0},
        {"", "", 0, 1},
    };
    for (const auto& c : cases) {
        // Starts as a non-null value, so the check for nullptr below proves that wildmatch itself
        // clears the error when the pattern is sound.
        const char* error = "unset";
        EXPECT_EQ(wildmatch(c.string, c.pattern, c.basename, &error), c.result)
            << c.string << " ~ " << c.pattern << " basename " << c.basename;
        EXPECT_EQ(error, nullptr);
    }
}

TEST(Wildmatch, BracketSets)
{
    // Octal escapes are turned into a character code first: \101 is 64 + 1 = 65, the letter A, and
    // \11 is 9, a tab. After three digits the number is complete, so "[\1011]" holds "A" and "1"
    // but not "0". In "[]]" the set is empty and the second bracket is an ordinary character after
    // it, so the pattern would need two characters, the first of which nothing can match.
    struct { const char* string; const char* pattern; int result; } cases[] = {
        {"bx", "[a-c]x", 1},
        {"dx", "[a-c]x", 0},
        {"bx", "[!a-c]x", 0},
        {"dx", "[!a-c]x", 1},
        {"cx", "[ac]x", 1},
        {"-", "[a-]", 1},               // "-" before "]" is a member
        {"b", "[a-]", 0},
        {"x", "[]", 0},                 // an immediate "]" closes: empty set
        {"x]", "[]]", 0},
        {"]", "[]]", 0},
        {"x", "[!]", 1},                // negated empty set: any one character
        {"]", "[\\]]", 1},              // backslash quotes inside a set
        {"\\", "[\\\\]", 1},
        {"A", "[\\101]", 1},            // backslash-octal
        {"B", "[\\101-\\103]", 1},
        {"D", "[\\101-\\103]", 0},
        {"\t", "[\\11]", 1},
        {"A", "[\\1011]", 1},           // at most three digits, then a member
        {"1", "[\\1011]", 1},
        {"0", "[\\1011]", 0},
        {"/", "[/]", 1},
        {"\xe9", "[\xe0-\xef]", 1},     // ranges by unsigned character code
        {"a", "[\xe0-\xef]", 0},
    };
    for (const auto& c : cases) {
        const char* error = nullptr;
        EXPECT_EQ(wildmatch(c.string, c.pattern, 0, &error), c.result)
            << c.string << " ~ " << c.pattern;
        EXPECT_EQ(error, nullptr) << c.pattern;
    }
}

TEST(Wildmatch, UnclosedSetIsAnErrorWhateverTheString)
{
    // The first character already fails, yet the bad set is still found.
    for (const char* pattern : {"[a-c", "x[abc", "*[", "[\\]", "[!", "!a[b", "[a-\\"}) {
        // In "[\]" the backslash quotes the bracket, so that set is still open at the end of the
        // pattern. "[a-\" ends in the middle of a range.
        const char* error = nullptr;
        // Cleared first, so that a value other than zero afterwards must come from this call.
        errno = 0;
        EXPECT_EQ(wildmatch("PARSE TEST", pattern, 1, &error), 0) << pattern;
        EXPECT_STREQ(error, "missing right bracket") << pattern;
        EXPECT_NE(errno, 0);
    }
    // The negation does not turn an error into a match.
    const char* error = nullptr;
    // "b" is not in the set, so a plain mismatch turned round by "!" would give 1. The expected 0
    // shows that an error takes precedence over the negation.
    EXPECT_EQ(wildmatch("b", "![a", 0, &error), 0);
    EXPECT_STREQ(error, "missing right bracket");
}

// ---------------------------------------------------------------------------
// Regular expressions

TEST(Regex, MatchOffsetsAndAlternatives)
{
    // The offset is where the leftmost match of the deciding alternative starts. In "xaaay" the
    // pattern "a*y" cannot match at the x, so the answer is 1. "z|y" on "xyz" gives 2, although y
    // comes earlier, because z is tried first. In the last row the first alternative fails, since
    // the path does not end in ".so", and the second finds ".so." at offset 7.
    struct { const char* string; const char* pattern; int offset; } cases[] = {
        {"abc", "b", 1},
        {"abc", "^b", -1},              // anchored only with "^"
        {"abc", "^a", 0},
        {"abc", "c$", 2},
        {"a.c", "\\.", 1},
        {"abc", "\\.", -1},
        {"abc", ".", 0},
        {"xaaay", "a*y", 1},
        {"abab", "\\(ab\\)\\1", 0},     // back-reference
        {"xaaa", "a\\{3\\}", 1},        // interval
        {"xaa", "a\\{3\\}", -1},
        {"a+b", "a+b", 0},              // "+" is ordinary in basic expressions
        {"abc", "[bc]", 1},
        // Alternatives in order: the first that matches gives the offset.
        {"xyz", "z|y", 2},
        {"xyz", "q|y", 1},
        {"xyz", "q|r", -1},
        {"xyz", "\\(|y", 1},            // a bad alternative is passed over
        {"xyz", "q|", -1},              // an empty alternative matches nothing
        {"a/b/lib.so.1", ".*\\.so$|\\.so\\.", 7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(regex_match(c.string, c.pattern), c.offset) << c.string << " ~ " << c.pattern;
    // A null pattern counts as no match and does not crash.
    EXPECT_EQ(regex_match("abc", nullptr), -1);
}

TEST(Regex, CompileErrorTexts)
{
    // Nested intervals multiply: 255 * 255 is 65025 and even 40 * 40 is 1600, both above 1024.
    // 32768 is refused as an endpoint out of range, whereas 32767 is a valid number and is refused
    // only for its cost. In "[\(]\(a" the parenthesis inside the set does not count, which leaves
    // one open group.
    struct { const char* pattern; const char* text; } cases[] = {
        {"[z-a]", "Range endpoint too large"},
        {"a\\{x\\}", "Bad number"},
        {"a\\{32768\\}", "Range endpoint too large"},
        {"\\(a\\)\\2", "\"\\digit\" out of range"},
        {"a\\", "Illegal or missing delimiter"},
        {"\\{1\\}", "No previous regular expression"},
        {"", "No previous regular expression"},
        {"a\\)", "More \\)'s than \\('s in regular expression"},
        {"\\(a\\)\\)", "More \\)'s than \\('s in regular expression"},
        {"\\(a", "More \\('s than \\)'s in regular expression"},
        {"[\\(]\\(a", "More \\('s than \\)'s in regular expression"},
        {"a\\{1,2,3\\}", "More than 2 numbers in \\{ \\}"},
        {"a\\{1", "\\} expected after \\"},
        {"a\\{3,1\\}", "First number exceeds second in \\{ \\}"},
        {"[abc", "[] imbalance"},
        {"[]abc", "[] imbalance"},
        {"ok|[abc", "[] imbalance"},    // every alternative is checked
        {"[[:nosuch:]]", "Unknown Regexp_compile error 4"},
        // Beyond what the system's matcher does in bounded time: written-out
        // intervals of more than 1024 atoms, and back-references together
        // with repetition (each took seconds to minutes on a long path).
        {"a\\{1,32767\\}", "Regular expression too complex"},
        {"[ab]\\{1,2000\\}x", "Regular expression too complex"},
        {"\\(a\\{1,255\\}\\)\\{1,255\\}x", "Regular expression too complex"},
        {"\\(\\(a\\{1,40\\}\\)\\{1,40\\}", "Regular expression too complex"},
        {"\\(.*\\)\\1x", "Regular expression too complex"},
        {"\\(\\(a*\\)*\\)*\\2\\1c", "Regular expression too complex"},
        {".*\\(a\\).*\\1.*x", "Regular expression too complex"},
        {"\\([ab]\\)\\1*x", "Regular expression too complex"},
        {"\\(a\\)\\1\\{2\\}", "Regular expression too complex"},
    };
    for (const auto& c : cases) {
        // The text is null for a good pattern, so the assertion below stops at the first pattern
        // wrongly accepted.
        const char* text = regex_check(c.pattern);
        ASSERT_NE(text, nullptr) << c.pattern;
        EXPECT_STREQ(text, c.text) << c.pattern;
    }
    // Intervals that follow one another add up, 255 + 255 = 510, and stay within the limit. A "*"
    // at the start of an expression or of a group is an ordinary character, so those two patterns
    // do not combine repetition with their back-reference. Repetition inside repetition is
    // accepted as long as there is no back-reference. "[]a]" is valid here because a "]" right
    // after the opening bracket is a member, unlike in wildmatch, where it closes the set.
    for (const char* good : {"abc", "^a.*b$", "\\(a\\)\\1", "a\\{1,\\}", "[]a]", ".*/\\*$", "a|b",
                             "a\\{1,255\\}b\\{1,255\\}", "\\(a*b\\)*x", "\\([^/]\\)\\1\\1", "*\\(ab\\)\\1",
                             "\\(*a\\)\\1"})
        EXPECT_EQ(regex_check(good), nullptr) << good;
    // Checking twice gives the same answer from the kept compilation.
    EXPECT_STREQ(regex_check("[abc"), "[] imbalance");
}

// ---------------------------------------------------------------------------
// Word splitting

TEST(SplitWords, QuotingAndEscapes)
{
    using words = std::vector<std::string>;
    struct { const char* line; words expected; } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"xs core", {"xs", "core"}},
        {"  xs\t\tcore  extra\n", {"xs", "core", "extra"}},
        {"xr a\\.b", {"xr", "a.b"}},            // backslash removed
        {"xr 'a\\.b'", {"xr", "a\\.b"}},        // kept inside single quotes
        {"a\\ b c", {"a b", "c"}},
        {"\"two words\" x", {"two words", "x"}},
        {"\"it's\"", {"it's"}},
        {"\"a\\\"b\"", {"a\"b"}},               // backslash escapes inside double quotes
        {"'a\"b'", {"a\"b"}},
        {"x'y z'w", {"xy zw"}},                 // quotes join with neighbouring text
        {"'' x \"\"", {"x"}},                   // empty words dropped
        {"'open quote", {"open quote"}},
        {"trailing\\", {"trailing"}},
        {"from\nto", {"from", "to"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_words(c.line), c.expected) << '"' << c.line << '"';
}

// ---------------------------------------------------------------------------
// Include/exclude pattern file

using XpatParse = SelectionTest;

TEST_F(XpatParse, LineErrors)
{
    // The number of words is checked before the type, so "xs" alone reports the missing field. The
    // exemption for "#" covers a single word only; in "# comment words" the "#" is taken as a type
    // and refused. In the rows with a parenthesis the splitter removes one backslash or the quotes
    // first: a\\( becomes a\( and ok|'\(' becomes ok|\(, each with a group that is never closed.
    struct { const char* line; const char* error; } cases[] = {
        {"xs", "2nd field missing"},
        {"   il   ", "2nd field missing"},
        {"#xs", nullptr},                       // one word starting with "#": comment
        {"   ", nullptr},
        {"xs core extra words", nullptr},       // further words ignored
        {"xx core", "1st field incorrect"},
        {"ss core", "1st field incorrect"},
        {"x core", "1st field incorrect"},
        {"xsl core", "1st field incorrect"},
        {"Xs core", "1st field incorrect"},
        {"xS core", "1st field incorrect"},
        {"# comment words", "1st field incorrect"},
        {"xs a[b", "missing right bracket"},    // bracket error found at parse time
        {"xs 'x[!'", "missing right bracket"},
        {"xr [abc", "[] imbalance"},
        {"xr a\\\\(", "More \\('s than \\)'s in regular expression"},
        {"zr 'a\\{3,1\\}'", "First number exceeds second in \\{ \\}"},
        {"ir ok|'\\('", "More \\('s than \\)'s in regular expression"},
    };
    for (const auto& c : cases) {
        const char* error = xpat_parse_line(c.line);
        if (c.error == nullptr)
            EXPECT_EQ(error, nullptr) << c.line << ": " << error;
        else
            EXPECT_STREQ(error, c.error) << c.line;
    }
    // A type is one of i, x or z followed by one of l, s or r, which makes nine. "abc" is valid as
    // a literal, a wildcard and a regular expression, so only the type is tested.
    for (const char* type : {"il", "is", "ir", "xl", "xs", "xr", "zl", "zs", "zr"})
        EXPECT_EQ(xpat_parse_line((std::string(type) + " abc").c_str()), nullptr) << type;
}

TEST_F(XpatParse, FileLoadingReportsEachBadLine)
{
    temp_dir dir;
    // 603 characters in all, more than the 511 that the message quotes, so the line cannot be
    // taken whole.
    std::string long_line = "xs " + std::string(600, 'y');
    dir.write("qebxpat", "# exclusions\n"
                         "\n"
                         "xs core\n"
                         "xs\n"
                         "qq junk\n"
                         "xr \\\\(\n" +
                         long_line + "\n" +
                         "xl /etc/shadow");  // last line without a newline
    // load_xpat takes the name of its file from this record, not from an argument.
    gparams.QEBXPAT = dir.file("qebxpat");
    run_opts.apply_pattern_file = true;
    testing::internal::CaptureStderr();
    // Bad lines are only warnings: loading still returns 0, and -1 is kept for a file that cannot
    // be read.
    EXPECT_EQ(load_xpat(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // Four warnings for "xs", "qq junk", the open group and the long line. "# exclusions" has two
    // words, which xpat_parse_line by itself would refuse, so load_xpat has to leave comment lines
    // out before parsing.
    EXPECT_EQ(message_codes(err), (std::vector<std::string>{"W141", "W141", "W141", "W141"})) << err;
    EXPECT_NE(err.find("warning - qebxpat pattern: \"xs\", 2nd field missing"), std::string::npos);
    EXPECT_NE(err.find("\"qq junk\", 1st field incorrect"), std::string::npos);
    EXPECT_NE(err.find("\"xr \\\\(\", More \\('s than \\)'s"), std::string::npos) << err;
    // The quoted part is "xs " and the first 508 of the 600 letters; the rest must not be reported
    // as a line of its own, which the count of four above also confirms.
    EXPECT_NE(err.find("\"" + long_line.substr(0, 511) + "\", line too long"), std::string::npos);
    EXPECT_EQ(run_stats.warnings, 4);
    // The good lines took effect; the long line's pieces did not.
    EXPECT_EQ(xpat_check("a/core", XPAT_SELECT, 2), 0);
    // This entry comes from the last line, which has no newline and follows the overlong one, so
    // it shows that reading picks up again at the right place.
    EXPECT_EQ(xpat_check("/etc/shadow", XPAT_SELECT, 2), 0);
    // If a piece of the long line had been stored as a wildcard, or its tail parsed as a new line,
    // names made of that letter could be excluded.
    EXPECT_EQ(xpat_check("y", XPAT_SELECT, 2), 1);
    EXPECT_EQ(xpat_check(std::string(89, 'y').c_str(), XPAT_SELECT, 2), 1);
}

TEST_F(XpatParse, MissingFile)
{
    temp_dir dir;
    gparams.QEBXPAT = dir.file("absent");
    run_opts.apply_pattern_file = true;
    testing::internal::CaptureStderr();
    // -1 tells the caller that no patterns were loaded; the message is a separate matter and
    // depends on apply_pattern_file.
    EXPECT_EQ(load_xpat(), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message_codes(err), std::vector<std::string>{"E140"});
    EXPECT_NE(err.find("unable to read include/exclude pattern file: \"" + dir.file("absent") + "\""),
              std::string::npos);
    // Without patterns everything is selected and compressed.
    EXPECT_EQ(xpat_check("core", XPAT_SELECT, 2), 1);
    // The two questions have opposite defaults: 1 means selected for XPAT_SELECT, but "do not
    // compress" for XPAT_NOCOMPRESS, so an empty table answers 1 and 0.
    EXPECT_EQ(xpat_check("x.gz", XPAT_NOCOMPRESS, 2), 0);

    // Read only for compression: a missing file is no error.
    run_opts.apply_pattern_file = false;
    // Captured again to show that nothing at all is printed, although the return value is still
    // -1.
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_xpat(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // A file that opens but cannot be read (a directory) is refused alike.
    dir.mkdir("adir");
    // Opening a directory for reading can succeed on Unix and fail only at the first read, so a
    // check of the open alone would take it for an empty pattern file.
    gparams.QEBXPAT = dir.file("adir");
    run_opts.apply_pattern_file = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_xpat(), -1);
    EXPECT_EQ(message_codes(testing::internal::GetCapturedStderr()), std::vector<std::string>{"E140"});
    EXPECT_EQ(xpat_check("x.gz", XPAT_NOCOMPRESS, 2), 0);
}

using XpatCheck = SelectionTest;

TEST_F(XpatCheck, Verdicts)
{
    struct {
        std::vector<const char*> lines;
        const char* path;
        int mode;
        int expected;
    } cases[] = {
        // A wildcard without "/" is matched against the last component.
        {{"xs core"}, "core", XPAT_SELECT, 0},
        {{"xs core"}, "/a/b/core", XPAT_SELECT, 0},
        {{"xs core"}, "a/core.1", XPAT_SELECT, 1},
        {{"xs core"}, "core/x", XPAT_SELECT, 0},          // companion core/*
        // "/tmp" is stored as tmp, its companion as tmp/*.
        {{"xs /tmp"}, "/tmp", XPAT_SELECT, 0},
        {{"xs /tmp"}, "./a/tmp", XPAT_SELECT, 0},
        {{"xs /tmp"}, "/tmp/x/y", XPAT_SELECT, 0},
        {{"xs /tmp"}, "tmp/x", XPAT_SELECT, 0},
        {{"xs /tmp"}, "/tmpx", XPAT_SELECT, 1},
        {{"xs /tmp"}, "/a/tmp/x", XPAT_SELECT, 1},
        {{"xs /tmp/*"}, "/tmp", XPAT_SELECT, 1},         // ends in /*: no companion
        // "i" entries only rescue from exclusion, in whatever order they come.
        {{"il /home/keep", "xs /home"}, "/home/keep", XPAT_SELECT, 1},
        {{"xs /home", "il /home/keep"}, "/home/keep", XPAT_SELECT, 1},
        {{"il /home/keep", "xs /home"}, "/home/other", XPAT_SELECT, 0},
        {{"il /home/keep", "xs /home"}, "/home", XPAT_SELECT, 0},
        {{"il /home/keep", "xs /home"}, "/home/keep/f", XPAT_SELECT, 0},  // literal: that path only
        {{"is /home/keep", "xs /home"}, "/home/keep/f", XPAT_SELECT, 1},  // wildcard covers below
        {{"il /home/keep"}, "/etc/passwd", XPAT_SELECT, 1},               // "i" does not restrict
        // Literal entries compare match forms.
        {{"xl ./etc/passwd"}, "/etc/passwd", XPAT_SELECT, 0},
        {{"xl /etc/passwd"}, "./etc/passwd", XPAT_SELECT, 0},
        {{"xl /etc/passwd"}, "/etc/passwd/x", XPAT_SELECT, 1},
        {{"xl /etc/passwd"}, "/etc/passwd", XPAT_NOCOMPRESS, 0},
        // No-compression entries, and only they, answer the compression question.
        {{"zs *.gz"}, "/a/b.gz", XPAT_NOCOMPRESS, 1},
        {{"zs *.gz"}, "/a/b.txt", XPAT_NOCOMPRESS, 0},
        {{"zs *.gz"}, "/a/b.gz", XPAT_SELECT, 1},
        {{"xs *.gz"}, "/a/b.gz", XPAT_NOCOMPRESS, 0},
        {{"zl /big/file"}, "big/file", XPAT_NOCOMPRESS, 1},
        // Regular expressions see the path as given; quotes keep backslashes.
        {{"xr '\\.o$'"}, "src/a.o", XPAT_SELECT, 0},
        {{"xr '\\.o$'"}, "src/aio", XPAT_SELECT, 1},
        {{"xr \\.o$"}, "src/aio", XPAT_SELECT, 0},       // unquoted: the backslash is gone
        {{"xr ^/var"}, "/var/log", XPAT_SELECT, 0},
        {{"xr ^/var"}, "var/log", XPAT_SELECT, 1},
        {{"xr '\\.bak$|~$'"}, "notes~", XPAT_SELECT, 0},
        {{"zr '\\.Z$|\\.gz$'"}, "x.gz", XPAT_NOCOMPRESS, 1},
    };
    for (const auto& c : cases) {
        // The fixture resets only once per test, so each row has to remove the patterns of the row
        // before it.
        xpat_clear();
        for (const char* line : c.lines)
            ASSERT_EQ(xpat_parse_line(line), nullptr) << line;
        EXPECT_EQ(xpat_check(c.path, c.mode, 2), c.expected)
            << c.lines[0] << (c.lines.size() > 1 ? " + ..." : "") << " on " << c.path << " mode "
            << c.mode;
    }
}

TEST_F(XpatCheck, BothSidesUseTheLevelOfTheCheck)
{
    // Stored with MATCHLEVEL 0, an absolute literal still excludes under -X,
    // which compares at level 2.
    gparams.MATCHLEVEL = 0;
    // Both entries keep their leading slash in the table. Whether it counts is decided by the
    // level passed to xpat_check, not by the MATCHLEVEL in force when the line was parsed.
    patterns({"xl /etc/passwd", "zs /big/*"});
    EXPECT_EQ(xpat_check("/etc/passwd", XPAT_SELECT, 2), 0);
    EXPECT_EQ(xpat_check("etc/passwd", XPAT_SELECT, 2), 0);
    // At level 0 "/etc/passwd" and "etc/passwd" are different paths, so the entry does not apply
    // and the file stays selected.
    EXPECT_EQ(xpat_check("etc/passwd", XPAT_SELECT, 0), 1);
    EXPECT_EQ(xpat_check("/big/x", XPAT_NOCOMPRESS, 0), 1);
    EXPECT_EQ(xpat_check("big/x", XPAT_NOCOMPRESS, 0), 0);
}

TEST_F(XpatCheck, MatcherErrorRejects)
{
    // Added directly, because xpat_parse_line would refuse an unclosed set. This is how a matcher
    // error can be made to happen during a check.
    xpat_add_entry(XPAT_EXCLUDE | XPAT_WILDCARD, "a[b");
    xpat_add_entry(XPAT_NOZ | XPAT_WILDCARD, "*.[gz");
    testing::internal::CaptureStderr();
    // When the pattern cannot be evaluated the file is left out, the same answer as for an
    // exclusion that matched.
    EXPECT_EQ(xpat_check("/x/y", XPAT_SELECT, 2), 0);
    // The same 0 has the other meaning here: the entry does not apply, so the file is not exempted
    // from compression.
    EXPECT_EQ(xpat_check("/x/y.gz", XPAT_NOCOMPRESS, 2), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message_codes(err), (std::vector<std::string>{"E175", "E175"}));
    EXPECT_NE(err.find("error - bad pattern match on: \"/x/y\", missing right bracket"),
              std::string::npos)
        << err;
    // E175 is counted as an error and not as a warning, once for each check that failed.
    EXPECT_EQ(run_stats.errors, 2);
}

// ---------------------------------------------------------------------------
// Option-based selection rules

using IsSelected = SelectionTest;

TEST_F(IsSelected, RulesInOrder)
{
    // The two modes the rows need: an ordinary file, which every row starts with, and a directory
    // for the rows about dates on directories.
    const uint32_t DIR = S_IFDIR | 0755, REG = S_IFREG | 0644;
    // setup changes the default file and the global options for one row. reason is the text
    // expected in skip_reason, with null meaning that the file was accepted. Most rules skip a
    // file silently; code is set only for those that also print a warning.
    struct {
        const char* name;
        std::function<void(file_info&)> setup;
        int expected;
        const char* reason;
        const char* code;  // message given, or ""
    } cases[] = {
        {"defaults accept", [](file_info&) {}, 1, nullptr, ""},
        {"-U depth within", [](file_info& f) { run_opts.depth_limit = 1; f.path = (char*)"a/b"; },
         1, nullptr, ""},
        {"-U too deep", [](file_info& f) { run_opts.depth_limit = 1; f.path = (char*)"./a/b/c"; },
         0, "too deep", ""},
        {"too deep comes first",
         [](file_info& f) {
             // a/b has depth 1, above the limit of 0, and an owner rule is active as well. The
             // reason must name the depth, since the first rule that refuses a file decides.
             run_opts.depth_limit = 0;
             f.path = (char*)"a/b";
             run_opts.owner_selected = true;
             run_opts.selected_owner = 7;
         },
         0, "too deep", ""},
        // The archive itself, while creating only.
        {"archive file in c",
         [](file_info& f) {
             // The archive is recognised by device and inode together, not by its name, and only
             // in the creating pass, where it would otherwise be written into itself.
             session.pass_letter = 'c';
             archive_is_regular = true;
             archive_dev = f.stat.full_dev = 8;
             archive_ino = f.stat.full_ino = 99;
         },
         0, "archive file", "W209"},
        {"archive file in x",
         [](file_info& f) {
             archive_is_regular = true;
             archive_dev = f.stat.full_dev = 8;
             archive_ino = f.stat.full_ino = 99;
         },
         1, nullptr, ""},
        {"same inode, other device",
         [](file_info& f) {
             // Inode numbers are unique only within one device, so an equal inode on another
             // device is a different file.
             session.pass_letter = 'c';
             archive_is_regular = true;
             archive_dev = 9;
             f.stat.full_dev = 8;
             archive_ino = f.stat.full_ino = 99;
         },
         1, nullptr, ""},
        // -n: strictly later selects; "!" selects on or before.
        {"-n later", [](file_info& f) { run_opts.date_selection_given = run_opts.select_by_mtime = true; f.stat.mtime = 1001; },
         1, nullptr, ""},
        {"-n same second", [](file_info& f) { run_opts.date_selection_given = run_opts.select_by_mtime = true; f.stat.mtime = 1000; },
         0, "excluded by -n flag", ""},
        {"-n ! same second",
         [](file_info& f) {
             // "!" reverses the comparison, and the boundary second 1000 changes sides with it: it
             // is refused without "!" and accepted with it.
             run_opts.date_selection_given = run_opts.select_by_mtime = run_opts.select_on_or_before = true;
             f.stat.mtime = 1000;
         },
         1, nullptr, ""},
        {"-n ! later",
         [](file_info& f) {
             run_opts.date_selection_given = run_opts.select_by_mtime = run_opts.select_on_or_before = true;
             f.stat.mtime = 1001;
         },
         0, "excluded by -n flag", ""},
        {"-n after 2038",
         [](file_info& f) { run_opts.date_selection_given = run_opts.select_by_mtime = true; f.stat.mtime = 0xF0000000u; },
         1, nullptr, ""},
        {"-n,c status change",
         [](file_info& f) {
             // The modification time of 5000 would be late enough, but only the status change is
             // asked for, and 900 is not after 1000.
             run_opts.date_selection_given = run_opts.select_by_ctime = true;
             f.stat.mtime = 5000;
             f.stat.ctime = 900;
         },
         0, "excluded by -n flag", ""},
        {"-n,a access",
         [](file_info& f) {
             run_opts.date_selection_given = run_opts.select_by_atime = true;
             f.stat.mtime = 5;
             f.stat.atime = 1001;
         },
         1, nullptr, ""},
        {"-n,am either time",
         [](file_info& f) {
             // Without "!" one time that is late enough suffices: the access time 5 fails, the
             // modification time 1001 selects the file.
             run_opts.date_selection_given = run_opts.select_by_atime = run_opts.select_by_mtime = true;
             f.stat.atime = 5;
             f.stat.mtime = 1001;
         },
         1, nullptr, ""},
        {"-n !,am needs both on or before",
         [](file_info& f) {
             // With "!" the same two times give the opposite result. 5 is on or before 1000 but
             // 1001 is not, and a single later time is enough to exclude the file.
             run_opts.date_selection_given = run_opts.select_by_atime = run_opts.select_by_mtime = true;
             run_opts.select_on_or_before = true;
             f.stat.atime = 5;
             f.stat.mtime = 1001;
         },
         0, "excluded by -n flag", ""},
        {"-n spares directories",
         [DIR](file_info& f) { run_opts.date_selection_given = run_opts.select_by_mtime = true; f.stat.mode = DIR; },
         1, nullptr, ""},
        {"-n with DIRDATESELECT",
         [DIR](file_info& f) {
             // Directories normally pass the date rule whatever their age. With this parameter
             // they are treated like files, and the default time of 100 is too old.
             run_opts.date_selection_given = run_opts.select_by_mtime = true;
             gparams.DIRDATESELECT = true;
             f.stat.mode = DIR;
         },
         0, "excluded by -n flag", ""},
        {"-n before -o",
         [](file_info&) {
             // Both rules are active, and the reason has to be the date, which fixes their order.
             run_opts.date_selection_given = run_opts.select_by_mtime = true;
             run_opts.owner_selected = true;
             run_opts.selected_owner = 7;
         },
         0, "excluded by -n flag", ""},
        // -o
        {"-o other owner", [](file_info& f) { run_opts.owner_selected = true; run_opts.selected_owner = 7; f.stat.uid = 8; },
         0, "excluded by -o flag", ""},
        {"-o same owner", [](file_info& f) { run_opts.owner_selected = true; run_opts.selected_owner = 7; f.stat.uid = 7; },
         1, nullptr, ""},
        // -X at level 2.
        {"-X excluded",
         [](file_info& f) { run_opts.apply_pattern_file = true; patterns({"xs core"}); f.path = (char*)"/a/core"; },
         0, "excluded by -X option", ""},
        {"patterns without -X",
         [](file_info& f) { patterns({"xs core"}); f.path = (char*)"/a/core"; },
         1, nullptr, ""},
        // -C by a user other than root: the archived mode must allow reading.
        {"-C own file readable",
         [](file_info& f) { run_opts.restore_as_invoking_user = true; run_ctx.real_uid = 1000; f.stat.uid = 1000; f.stat.mode = S_IFREG | 0400; },
         1, nullptr, ""},
        {"-C other's private file",
         [](file_info& f) {
             // User 1000 is not the owner and group 100 is not the file's group, so the last digit
             // of 0640 applies, and it grants nothing.
             run_opts.restore_as_invoking_user = true;
             run_ctx.real_uid = 1000;
             run_ctx.real_gid = 100;
             f.stat.uid = 0;
             f.stat.gid = 0;
             f.stat.mode = S_IFREG | 0640;
         },
         0, "no read permission", "W058"},
        {"-C group readable",
         [](file_info& f) {
             // The same file, but now in the user's group, so the middle digit 4 of the mode
             // grants reading.
             run_opts.restore_as_invoking_user = true;
             run_ctx.real_uid = 1000;
             run_ctx.real_gid = 100;
             f.stat.uid = 0;
             f.stat.gid = 100;
             f.stat.mode = S_IFREG | 0640;
         },
         1, nullptr, ""},
        {"-C world readable",
         [](file_info& f) { run_opts.restore_as_invoking_user = true; run_ctx.real_uid = 1000; f.stat.uid = 0; f.stat.mode = S_IFREG | 0604; },
         1, nullptr, ""},
        {"-C as root",
         [](file_info& f) { run_opts.restore_as_invoking_user = true; f.stat.uid = 5; f.stat.mode = S_IFREG | 0000; },
         1, nullptr, ""},
        // File-system restrictions on archived flags, outside c and e.
        {"root fs only, other fs",
         [](file_info& f) { run_opts.root_filesystem_only = true; f.stat.fsflags = FS_SPECIAL; },
         0, "not root filesystem", ""},
        {"root fs only, root fs",
         [](file_info& f) { run_opts.root_filesystem_only = true; f.stat.fsflags = FS_SPECIAL | FS_REFDEV; },
         1, nullptr, ""},
        {"root fs only, flags not recorded",
         [](file_info& f) { run_opts.root_filesystem_only = true; f.stat.fsflags = 0; },
         1, nullptr, ""},
        {"root fs only while creating",
         [](file_info& f) { session.pass_letter = 'c'; run_opts.root_filesystem_only = true; f.stat.fsflags = FS_SPECIAL; },
         1, nullptr, ""},
        {"-R remote",
         [](file_info& f) { run_opts.skip_remote_files = true; f.stat.fsflags = FS_SPECIAL | FS_REMOTE | FS_REFDEV; },
         0, "remote filesystem", ""},
        {"-R remote while estimating",
         [](file_info& f) { session.pass_letter = 'e'; run_opts.skip_remote_files = true; f.stat.fsflags = FS_SPECIAL | FS_REMOTE; },
         1, nullptr, ""},
        {"remote without -R",
         [](file_info& f) { f.stat.fsflags = FS_SPECIAL | FS_REMOTE | FS_REFDEV; },
         1, nullptr, ""},
    };
    for (const auto& c : cases) {
        // The rows change global options, so the fixture's reset is repeated for each one.
        // Otherwise a depth limit or a date from one row would decide the next.
        SetUp();
        // Set after SetUp, which would otherwise wipe it. The rows place their times around this
        // second: 1001 is later, 900 and the default 100 are earlier. The time 0xF0000000 is
        // 4026531840 and counts as later only if it is compared as unsigned, since as a signed
        // 32-bit number it would be negative.
        run_opts.selection_date = 1000;
        char path[] = "dir/file";
        file_info file;
        file.path = path;
        file.stat.mode = REG;
        file.stat.mtime = file.stat.ctime = file.stat.atime = 100;
        // Runs after the defaults are in place, so a row states only what differs from an ordinary
        // file that would be accepted.
        c.setup(file);
        testing::internal::CaptureStderr();
        int result = is_selected(&file);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.expected) << c.name;
        // An accepted file must keep a null reason, so a rule may not leave its text behind and
        // then accept the file after all.
        if (c.reason == nullptr)
            EXPECT_EQ(file.skip_reason, nullptr) << c.name;
        else
            EXPECT_STREQ(file.skip_reason, c.reason) << c.name;
        std::vector<std::string> codes = message_codes(err);
        // An empty code means that the row must print no numbered message at all, not merely that
        // the code is not checked.
        if (*c.code == '\0')
            EXPECT_TRUE(codes.empty()) << c.name << ": " << err;
        else
            EXPECT_EQ(codes, std::vector<std::string>{c.code}) << c.name << ": " << err;
        // The name in the message has to be the path as given in file_info, which for this row is
        // still the default "dir/file".
        if (std::string(c.code) == "W209") {
            EXPECT_NE(err.find("warning - skipped archive file \"dir/file\""), std::string::npos);
        }
    }
}
