// Name matching as the reading modes use it: the name tree's results 1 to 5,
// wildcard names, the in-order form of -PF, and the end-of-pass report of
// names never met.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/end_run.h"
#include "../create/walk_fixture.h"

namespace {

// The report callback receives nothing but a path, so the names it collects have to go into a
// variable outside the fixture.
std::vector<std::string> unmatched;

void collect_unmatched(const char* path)
{
    unmatched.push_back(path);
}

}  // namespace

class NameMatchTest : public WalkFixture {
protected:
    void SetUp() override
    {
        WalkFixture::SetUp();
        // Set after the base set-up so that it holds for the test; 'x' selects the matching of a
        // reading pass, and the creation test overrides it.
        session.pass_letter = 'x';
        unmatched.clear();
    }

    int match(const char* path)
    {
        file_info f;
        f.path = const_cast<char*>(path);
        return name_match(&f);
    }

    // The order of the paths matters, because each match marks names as met and so changes later
    // results.
    std::vector<int> match_all(std::initializer_list<const char*> paths)
    {
        std::vector<int> results;
        for (const char* p : paths)
            results.push_back(match(p));
        return results;
    }
};

TEST_F(NameMatchTest, AncestorNamedBelowNoMatchAndNothingFurther)
{
    add_name("a/x");
    add_name("b");
    // 1 is a directory above a name, 2 the name itself, 4 no match while names are still open, 5
    // no match once all are met. "a/y" gives 4 because "b" is still open, "c" gives 5, and "a/x"
    // still matches a second time.
    EXPECT_EQ(match_all({"a", "a/x", "a/y", "b", "c", "a/x"}), (std::vector<int>{1, 2, 4, 2, 5, 2}));
}

TEST_F(NameMatchTest, ResultsForPathShapes)
{
    // "etc/group" is asked twice: 4 while "home" is unmet, 5 after both names were seen.
    add_name("etc/passwd");
    add_name("home");
    // Archive paths in every prefix form meet the names at MATCHLEVEL 2.
    EXPECT_EQ(match_all({"./etc/passwd", "etc/group", "/etc/passwd", "/etc", "home/u/file", "home",
                         "etc/passwd/", "etc/group"}),
              (std::vector<int>{2, 4, 2, 1, 3, 2, 2, 5}));
}

TEST_F(NameMatchTest, EmptyTreeSelectsEverything)
{
    EXPECT_EQ(match_all({"a", "/b/c", "."}), (std::vector<int>{3, 3, 3}));
    report_unmatched(collect_unmatched);
    EXPECT_TRUE(unmatched.empty());
}

TEST_F(NameMatchTest, CreationComparesPathsAsGiven)
{
    session.pass_letter = 'c';
    // In a creation pass the leading slash counts, so "etc/passwd" does not meet this name.
    add_name("/etc/passwd");
    EXPECT_EQ(match_all({"etc/passwd", "/etc/passwd", "/etc"}), (std::vector<int>{4, 2, 1}));
}

TEST_F(NameMatchTest, WildcardNamesMatchComponentsAndNeverEndThePass)
{
    // "other" stays at 4 although both patterns have matched, since a pattern may match again
    // later in the pass.
    add_name("usr/*/bin");
    add_name("notes.?");
    EXPECT_EQ(match_all({"/usr", "/usr/local", "/usr/local/bin/x", "usr/lib/bin", "notes.a",
                         "notes.ab", "other", "other"}),
              (std::vector<int>{1, 1, 3, 2, 2, 4, 4, 4}));
}

TEST_F(NameMatchTest, IllegalWildcardEndsTheRun)
{
    // The bad pattern is accepted here and ends the run only when a path is first compared with
    // it.
    add_name("data[ab");
    // EXPECT_EXIT reads the child's stderr, so the messages must be sent there.
    run_ctx.err = stderr;
    EXPECT_EXIT(match("datax"), testing::ExitedWithCode(2), "E055.*data\\[ab.*missing right bracket");
}

TEST_F(NameMatchTest, InOrderMatchingTakesNamesOneAfterAnother)
{
    session.flat_list = true;
    session.descend_named_directories = false;
    // The list is taken strictly in turn: the second "a" gives 4 because "./c" is now awaited, and
    // "d" gives 5 because the list is used up.
    run_opts.file_list = {"a", "./c"};
    EXPECT_EQ(match_all({"b", "a", "a", "c", "d"}), (std::vector<int>{4, 3, 4, 3, 5}));

    // A refused file does not use up its name.
    clear_marks();
    // Had the refused "a" used up its name, the second try would also give 4.
    run_opts.owner_selected = true;
    run_opts.selected_owner = 12345;
    EXPECT_EQ(match("a"), 4);
    run_opts.owner_selected = false;
    EXPECT_EQ(match("a"), 3);
}

TEST_F(NameMatchTest, NamedPathsTakeEverythingBelowThemAndDotTakesAllRelativePaths)
{
    add_name("a");
    add_name("a/x/y");
    // "a/x" is above a name but also below the met "a", and 3 wins over 1. "b" gives 5 although
    // "a/x/y" itself never appeared, just a path below it.
    EXPECT_EQ(match_all({"a", "a/x", "a/x/y/z", "a/w", "/a/w/v", "b"}), (std::vector<int>{2, 3, 3, 3, 3, 5}));

    // The old names must go first, or "a" would take part in the next checks.
    free_name_tree();
    add_name(".");
    add_name("d/e");
    EXPECT_EQ(match_all({".", "./", "./a", "b/c", "/abs", "d", "d/e", "x"}),
              (std::vector<int>{2, 2, 3, 3, 3, 3, 2, 3}));
    gparams.MATCHLEVEL = 1;  // absolute paths are no longer below "."
    EXPECT_EQ(match_all({"/abs", "./a", "/abs"}), (std::vector<int>{4, 3, 4}));
    gparams.MATCHLEVEL = 2;
}

TEST_F(NameMatchTest, UnmatchedNamesAreReportedDotIncluded)
{
    add_name(".");
    add_name("a/x");
    add_name("a/y");
    add_name("/");
    add_name("b");
    // Meeting "a/x" marks neither "." nor its neighbour "a/y" as met.
    match("a/x");
    match("b");
    report_unmatched(collect_unmatched);
    EXPECT_EQ(unmatched, (std::vector<std::string>{".", "a/y", "/"}));

    // Once every name has been met nothing is reported; clear_marks starts afresh.
    unmatched.clear();
    for (const char* p : {".", "a/y", "/"})
        match(p);
    report_unmatched(collect_unmatched);
    EXPECT_TRUE(unmatched.empty());
    // Only the marks are cleared; the names stay in the tree, so all five are reported again.
    clear_marks();
    report_unmatched(collect_unmatched);
    EXPECT_EQ(unmatched, (std::vector<std::string>{".", "a/x", "a/y", "/", "b"}));
}

TEST_F(NameMatchTest, NameTreeShapesAndLimits)
{
    // Trailing and doubled slashes add no components; a leading one is "/".
    for (const char* n : {"a/", "a//b", "//x", "a/b", "/"})
        ASSERT_EQ(add_name(n), 0) << n;
    // Five calls leave four names, as "a//b" and "a/b" are the same one. The report puts "/"
    // before "/x" although it was added later.
    EXPECT_EQ(named_count(), 4);  // a, a/b, "/", "/x"
    report_unmatched(collect_unmatched);
    EXPECT_EQ(unmatched, (std::vector<std::string>{"a", "a/b", "/", "/x"}));

    EXPECT_EQ(add_name(std::string(1023, 'n').c_str()), 0);
    EXPECT_EQ(add_name(std::string(1024, 'n').c_str()), -1);
    EXPECT_EQ(codes(), std::vector<std::string>{"E014"});
    // One more than before: the name of 1023 characters was added, the refused one of 1024 was
    // not.
    EXPECT_EQ(named_count(), 5);
}
