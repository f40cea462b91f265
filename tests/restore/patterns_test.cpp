/*
 * Checks path comparison by match level, depth counting, wildcards, regular expressions and word
 * splitting against fixed inputs and expected results. The table loops stream their inputs into
 * the failure text, so a broken row can be told from its neighbours. The two pattern languages
 * report a malformed pattern differently: wildmatch returns 0 and sets an error pointer, while
 * regular expressions have regex_check, which returns a text or null beside the offset from
 * regex_match. The tests therefore check the error route as well as the match result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "restore/patterns.h"

// ---------------------------------------------------------------------------
// Path forms

TEST(MatchForm, PrefixIgnoredByLevel)
{
    // Level 0 keeps the path whole, level 1 drops a leading "./", and level 2 drops a leading "/"
    // as well. So "/etc/passwd" is unchanged at level 1 but becomes "etc/passwd" at level 2.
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

// Compares each of the three spellings with each other one and with itself: at level 2 all nine
// pairs are the same path, at level 0 just the three identical ones.
TEST(MatchForm, SamePathAcrossLevels)
{
    const char* forms[] = {"./etc/passwd", "/etc/passwd", "etc/passwd"};
    for (const char* a : forms)
        for (const char* b : forms) {
            EXPECT_EQ(same_path(a, b, 2), 1) << a << " " << b;
            // This a == b compares pointers, not text. It works because both loops walk the same
            // array and its strings differ; a repeated spelling in the array could make the
            // expected value wrong.
            EXPECT_EQ(same_path(a, b, 0), a == b ? 1 : 0) << a << " " << b;
        }
    // Level 1 sets the absolute path apart: "./etc" is reduced to "etc" and matches, while "/etc"
    // keeps its slash and does not.
    EXPECT_EQ(same_path("./etc", "etc", 1), 1);
    EXPECT_EQ(same_path("/etc", "etc", 1), 0);
}

// Leading "/" and "./" add no depth, but a trailing slash does: "//a/b" gives 1 and "a/b/" gives
// 2. A dot that begins a name is no prefix, so ".hid/x" gives 1. The empty path gets -1, below any
// real name.
TEST(PathDepth, SeparatorsBelowFirstComponent)
{
    struct { const char* path; int depth; } cases[] = {
        {"", -1},      {"a", 0},      {"a/b", 1},   {"a/b/c", 2},    {"/a", 0},
        {"/a/b", 1},   {"./a/b", 1},  {".", 0},     {"/", 0},        {"//a/b", 1},
        {".hid/x", 1}, {"a/b/", 2},   {"./", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path_depth(c.path), c.depth) << '"' << c.path << '"';

    // The limit itself is still allowed: "a/b" has depth 1 and passes limit 1, while "a/b/c" has
    // depth 2 and does not.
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
    // The rows with "a*b?" need the star to try more than one end. In "abcbd" the first "b" leaves
    // "cbd" for the single "?", so the star has to stretch to the second "b", which leaves just
    // "d". In "abcbde" neither "b" leaves exactly one character, so the match fails.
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
        // Starting from a non-null value shows that wildmatch itself stores null for a well-formed
        // pattern, on a mismatch as on a match.
        const char* error = "unset";
        EXPECT_EQ(wildmatch(c.string, c.pattern, c.basename, &error), c.result)
            << c.string << " ~ " << c.pattern << " basename " << c.basename;
        EXPECT_EQ(error, nullptr);
    }
}

TEST(Wildmatch, BracketSets)
{
    // Octal 101 to 103 are the codes of "A" to "C", so that range takes "B" and refuses "D". In
    // "[]]" the first bracket closes an empty set and the second is ordinary text; as an empty set
    // matches no character, not even "x]" can match.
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

// A result of 0 looks like an ordinary mismatch, so the error text and errno have to be checked
// too. "[\\]" counts as unclosed because the backslash quotes the bracket that would have closed
// it.
TEST(Wildmatch, UnclosedSetIsAnErrorWhateverTheString)
{
    // The first character already fails, yet the bad set is still found.
    for (const char* pattern : {"[a-c", "x[abc", "*[", "[\\]", "[!", "!a[b", "[a-\\"}) {
        const char* error = nullptr;
        // Cleared for each pattern, so that a non-zero value afterwards comes from this round and
        // not from an earlier one.
        errno = 0;
        EXPECT_EQ(wildmatch("PARSE TEST", pattern, 1, &error), 0) << pattern;
        EXPECT_STREQ(error, "missing right bracket") << pattern;
        EXPECT_NE(errno, 0);
    }
    // The negation does not turn an error into a match.
    const char* error = nullptr;
    EXPECT_EQ(wildmatch("b", "![a", 0, &error), 0);
    EXPECT_STREQ(error, "missing right bracket");
}

// ---------------------------------------------------------------------------
// Regular expressions

TEST(Regex, MatchOffsetsAndAlternatives)
{
    // The offset is the zero-based start of the match, -1 for none. With "z|y" on "xyz" the result
    // is 2, not 1: "z" is tried first over the whole string, although "y" lies further left. In
    // the last row the first alternative fails because the string does not end in ".so", and the
    // second finds ".so." at 7.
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
    // A null pattern is valid input and counts as no match.
    EXPECT_EQ(regex_match("abc", nullptr), -1);
}

TEST(Regex, CompileErrorTexts)
{
    // The texts are compared word for word, so a changed wording fails here. In "[\\(]\\(a" the
    // parenthesis inside the set is an ordinary member, which leaves one open group outside it.
    // The last row covers an error that has no wording of its own and is reported by number.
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
    };
    for (const auto& c : cases) {
        const char* text = regex_check(c.pattern);
        // ASSERT leaves the whole test at the first bad pattern that is accepted, so the rows
        // after it and the checks below the loop do not run.
        ASSERT_NE(text, nullptr) << c.pattern;
        EXPECT_STREQ(text, c.text) << c.pattern;
    }
    // In "[]a]" the first "]" is a member of the set, unlike in the wildcards above, where an
    // immediate "]" closes it.
    for (const char* good : {"abc", "^a.*b$", "\\(a\\)\\1", "a\\{1,\\}", "[]a]", ".*/\\*$", "a|b"})
        EXPECT_EQ(regex_check(good), nullptr) << good;
    // Checking twice gives the same answer from the kept compilation.
    EXPECT_STREQ(regex_check("[abc"), "[] imbalance");
}

// ---------------------------------------------------------------------------
// Word splitting

TEST(SplitWords, QuotingAndEscapes)
{
    using words = std::vector<std::string>;
    // Malformed lines still give words: an open quote runs to the end of the line, and a lone
    // backslash at the end is dropped. A newline separates words just as blanks and tabs do.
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
