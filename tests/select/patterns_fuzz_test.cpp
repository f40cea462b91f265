// Hostile pattern files (QEBXPAT, QEBSMARTREST) and translation tables
// (-T): bad lines get their numbered message and the lines after them are
// still read; nothing crashes, hangs or restores a file wrongly.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "config_fuzz.h"
#include "config/devtab.h"
#include "format/block.h"
#include "base/session.h"
#include "harness.h"
#include "select/patterns.h"
#include "select/translate.h"

namespace {

// Starting material for the damaged pattern files. The lines cover literal, wildcard and
// regular-expression entries, with quotes, sets, intervals and a back-reference, so that damage
// reaches each of the parsers.
const std::vector<std::string> good_xpat_lines = {
    "xs core", "xs /tmp", "il /home/keep", "zs *.gz", "xr '\\.o$'", "xr '^/var/.*\\.log$|^/tmp'",
    "is [a-c]x", "xs [!a]*", "# comment", "zl data/f1", "xs data/sub", "xr '\\(ab\\)*\\1'",
    "xr 'a\\{2,5\\}b'", "zr '[[:digit:]]\\{3\\}'", "is 'name with blanks'", "xs \"quoted \\\" one\"",
};

// The type here is a single letter, l, s or r, without the x, i or z that comes first in a qebxpat
// line.
const std::vector<std::string> good_smart_lines = {
    "s *.so", "s *.so.*", "l /usr/lib/libc.so.6", "r '\\.so\\.[0-9]*$'", "# comment", "s [a-z]*x",
    "l ./data/f1",
};

// A line holds two names and sometimes a third field. "/y" has one name only and so is a bad line
// even before it is damaged.
const std::vector<std::string> good_translation_lines = {
    "/usr /mnt/usr", "/usr/local /b", "./etc etc2", "/opt/ /srv/opt/", "a b f", "# comment",
    "'/with blank' \"/to blank\"", "/x \\", "/y", "/z ../up F",
};

// Every text a parse of a pattern line may give back.
const std::set<std::string> pattern_errors = {
    "2nd field missing", "1st field incorrect", "missing right bracket", "malloc error",
    "Range endpoint too large", "Bad number", "\"\\digit\" out of range",
    "Illegal or missing delimiter", "No previous regular expression",
    "More \\)'s than \\('s in regular expression", "More \\('s than \\)'s in regular expression",
    "More than 2 numbers in \\{ \\}", "\\} expected after \\", "First number exceeds second in \\{ \\}",
    "[] imbalance", "Regular expression too complex"};

// The lines of a text, as a line reader without continuation sees them.
std::vector<std::string> lines_of(const std::string& text)
{
    // Empty lines are kept and a last line without a newline still counts: "a\n\nb" gives "a", ""
    // and "b", while "a\n" gives just "a".
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The run ended at the warning or error count limit (a file of thousands
// of bad lines), before the last line could be read.
bool count_limit_reached(const run_result& r)
{
    // A run that stopped at either limit never reached the sentinel line, so the callers waive the
    // check for its message and keep their other checks.
    return has_code(r.err, "E173") || has_code(r.err, "E174");
}

// Random paths to match: the words of the good lines, damaged and deep.
std::string random_path(std::mt19937& random)
{
    // "..", "." and the empty part put dot components and doubled slashes into the middle of
    // paths, for example "usr//..".
    static const char* const parts[] = {"usr", "lib", "libc.so.6", "core", "tmp", "a.o", "x.gz",
                                        "..", ".", "", "bx", "home", "keep", "data", "f1", "ab"};
    // The three beginnings are equally likely: a third of the paths start with "/", and the
    // remaining two thirds are split evenly between "./" and nothing.
    std::string path = random() % 3 == 0 ? "/" : random() % 2 ? "./" : "";
    // About one path in forty asks for 600 components; the others have none to five. The loop's
    // size check comes before a part is added, so the longest path is 999 characters plus a part
    // of nine and a slash, 1009 in all. Depth 0 leaves just the prefix, which may be the empty
    // string.
    size_t depth = random() % 40 == 0 ? 600 : random() % 6;
    for (size_t i = 0; i < depth && path.size() < 1000; ++i) {
        path += parts[random() % std::size(parts)];
        if (i + 1 < depth)
            path += "/";
    }
    return path;
}

// Builds the tree that the program tests below archive and compare. lib.so.1 is there because
// smart-restore patterns such as "*.so.*" fit its name.
void make_tree(const temp_dir& dir)
{
    dir.mkdir("data/sub");
    std::string bytes;
    // i * 13 alone would repeat every 256 bytes. Adding i / 97 shifts the sequence by one every 97
    // bytes, so data restored at the wrong offset is likely to differ from the original.
    for (int i = 0; i < 30000; ++i)
        bytes += static_cast<char>(i * 13 + i / 97);
    dir.write("data/f1", bytes);
    dir.write("data/sub/f2", std::string(5000, 'q'));
    dir.write("data/sub/lib.so.1", std::string(3000, 'l'));
}

}  // namespace

// Each round ends its file with a line that is bad for certain. Its message proves that the reader
// got past all the damaged lines before it, whatever they did to the parser.
TEST(PatternsFuzz, DamagedPatternFilesReportBadLinesAndReadOn)
{
    temp_dir dir;
    make_tree(dir);
    qeb_env env(dir);
    env.timeout_seconds = 20;
    fuzz_rounds("qebxpat", fuzz_seed(20261231), 100, [&](std::mt19937& random, std::string& input) {
        // The newline before the sentinel closes a damaged last line that has none of its own;
        // without it the two would be read as one line and the expected text would not appear.
        input = hostile_text(random, good_xpat_lines) + "\nqq sentinel\n";
        dir.write("qebxpat", input);
        run_result r = run_qeb(env, {"-e", "-X", "-Z", "-B", "-f", dir.file("archive"), "data"});
        ::testing::AssertionResult v = ended_cleanly(r);
        if (!v)
            return v;
        if (!count_limit_reached(r) &&
            r.err.find("qebxpat pattern: \"qq sentinel\", 1st field incorrect") == std::string::npos)
            return ::testing::AssertionFailure() << "no W141 for the last line\n" << r.err.substr(0, 3000);
        return ::testing::AssertionSuccess();
    });
}

TEST(PatternsFuzz, DamagedSmartRestoreFilesNeverChangeWhatIsRestored)
{
    temp_dir dir;
    make_tree(dir);
    qeb_env env(dir);
    env.timeout_seconds = 30;
    const std::string archive = dir.file("archive");
    // Every round extracts from this one archive, so a failure here has to stop the test instead
    // of showing up later as wrongly restored files.
    ASSERT_EQ(run_qeb(env, {"-c", "-B", "-f", archive, "data"}).status, 0);
    qeb_env inside = env;
    // The directory does not exist yet; each round creates it anew before the program runs in it.
    // Extracting there keeps the originals under data untouched as the reference for the
    // comparison.
    inside.cwd = dir.file("out");
    fuzz_rounds("qebsmartrest", fuzz_seed(20261232), 100, [&](std::mt19937& random, std::string& input) {
        input = hostile_text(random, good_smart_lines) + "\nq sentinel\n";
        dir.write("qebsmartrest", input);
        // Removing the last round's files makes the first pass a plain extraction and only the
        // second one a replacement.
        int ignored = system(("rm -rf '" + dir.file("out") + "'").c_str());
        (void)ignored;
        dir.mkdir("out");
        // The second extraction replaces existing files, which is where the
        // smart-restore patterns are consulted.
        for (int pass = 0; pass < 2; ++pass) {
            run_result r = run_qeb(inside, {"-x", "-B", "-f", archive});
            ::testing::AssertionResult v = ended_cleanly(r);
            if (!v)
                return v;
            // The message is demanded in both passes, so the pattern file has to be read even when
            // there is nothing yet to replace.
            if (!count_limit_reached(r) &&
                r.err.find("smart-restore parse error '1st field incorrect' on line 'q sentinel'") ==
                    std::string::npos)
                return ::testing::AssertionFailure() << "no W234 for the last line\n"
                                                     << r.err.substr(0, 3000);
            // Checked after each pass: a smart-restore pattern may change how a file is replaced,
            // but never the bytes that end up in it.
            for (const char* name : {"data/f1", "data/sub/f2", "data/sub/lib.so.1"})
                if (dir.read(std::string("out/") + name) != dir.read(name))
                    return ::testing::AssertionFailure() << name << " restored wrongly\n" << r.err;
        }
        return ::testing::AssertionSuccess();
    });
}

// The translation table ends the run when a line is bad, after every line
// was checked; the last line is always bad, so nothing is restored under a
// damaged translation. The table display reads the same text without it.
TEST(PatternsFuzz, DamagedTranslationTablesReportEveryBadLine)
{
    temp_dir dir;
    make_tree(dir);
    qeb_env env(dir);
    env.timeout_seconds = 20;
    const std::string archive = dir.file("archive");
    ASSERT_EQ(run_qeb(env, {"-c", "-B", "-f", archive, "data"}).status, 0);
    qeb_env inside = env;
    inside.cwd = dir.file("out");
    dir.mkdir("out");
    fuzz_rounds("translation", fuzz_seed(20261233), 100, [&](std::mt19937& random, std::string& input) {
        std::string table = hostile_text(random, good_translation_lines);
        // If the damaged text ends in a backslash that continues the line, the empty line takes up
        // the continuation and the sentinel still stands on its own.
        input = table + "\n\nqebsentinel\n";
        dir.write("table", input);
        run_result r = run_qeb(inside, {"-x", "-B", "-T", dir.file("table"), "-f", archive});
        ::testing::AssertionResult v = ended_cleanly(r);
        if (!v)
            return v;
        // Status 2 is required even when the run stopped at a count limit; only the sentinel's
        // message is waived then.
        if (r.status != 2 ||
            (!count_limit_reached(r) &&
             r.err.find("translation table error 'qebsentinel' : missing 2nd field") == std::string::npos))
            return ::testing::AssertionFailure() << "status " << r.status << ", no E219 for the last line\n"
                                                 << r.err.substr(0, 3000);
        // The out directory is not emptied between rounds and data/f1 has 30000 bytes, so any
        // content found here means that a run extracted in spite of the bad table.
        if (!dir.read("out/data/f1").empty())
            return ::testing::AssertionFailure() << "restored despite a bad table";
        // Without the sentinel the table may happen to be good or bad, so this run is only
        // required to end cleanly. input is changed along with the file so that it holds the text
        // really in use.
        dir.write("table", table);
        input = table;
        return ended_cleanly(run_qeb(inside, {"-hh", "-B", "-T", dir.file("table")}));
    });
}

// In-process: the parsers and matchers themselves, many more rounds. A line
// either parses or gives one of the known error texts; matching never
// fails other than with a bad-bracket error.
TEST(PatternsFuzz, PatternLinesAndMatchersInProcess)
{
    fuzz_rounds("pattern_lines", fuzz_seed(20261234), 300, [&](std::mt19937& random, std::string& input) {
        input = hostile_text(random, good_xpat_lines);
        // The pattern table is shared by the whole process; without this the patterns of earlier
        // rounds would pile up and decide later checks.
        xpat_clear();
        for (const std::string& line : lines_of(input)) {
            const char* error = xpat_parse_line(line.c_str());
            // The unknown-error text ends in a number that varies, so only its first 29
            // characters, up to and including the blank, are compared.
            if (error != nullptr && pattern_errors.count(error) == 0 &&
                strncmp(error, "Unknown Regexp_compile error ", 29) != 0)
                return ::testing::AssertionFailure() << "unknown error text \"" << error << "\"";
        }
        for (int i = 0; i < 20; ++i) {
            std::string path = random_path(random);
            // The verdicts are ignored, since nothing is known about which random path should
            // match; the calls only have to return.
            xpat_check(path.c_str(), XPAT_SELECT, 2);
            xpat_check(path.c_str(), XPAT_NOCOMPRESS, static_cast<int>(random() % 3));
            // Words are taken from the whole text, so type fields and patterns that
            // xpat_parse_line refused also reach the matchers, which the table alone would not
            // allow.
            std::vector<std::string> words = split_words(input.c_str());
            if (!words.empty()) {
                const std::string& pattern = words[random() % words.size()];
                const char* error = nullptr;
                wildmatch(path.c_str(), pattern.c_str(), static_cast<int>(random() % 2), &error);
                if (error != nullptr && strcmp(error, "missing right bracket") != 0)
                    return ::testing::AssertionFailure() << "wildmatch error \"" << error << "\"";
                // -1 means no match. The length of the path itself is a valid offset, because an
                // empty match can lie at the very end: "$" on "ab" matches at 2.
                int at = regex_match(path.c_str(), pattern.c_str());
                if (at < -1 || at > static_cast<int>(path.size()))
                    return ::testing::AssertionFailure() << "regex_match offset " << at;
            }
        }
        xpat_clear();
        return ::testing::AssertionSuccess();
    });
}

TEST(PatternsFuzz, TranslationsOfHostilePathsInProcess)
{
    // At level 2 a leading "/" and a leading "./" are both ignored in comparisons, so paths with
    // any of the three random beginnings can meet the same table entry.
    gparams.MATCHLEVEL = 2;
    fuzz_rounds("translate", fuzz_seed(20261235), 300, [&](std::mt19937& random, std::string& input) {
        input = hostile_text(random, good_translation_lines, false);
        clear_translations();
        for (const std::string& line : lines_of(input)) {
            std::vector<std::string> words = split_words(line.c_str());
            // Both names are needed, so lines with fewer than two words are passed over here and
            // do not count as errors.
            if (words.size() >= 2)
                add_translation(words[0].c_str(), words[1].c_str());
        }
        // Switched on by hand, because no -T option is processed in this test.
        translation_on = true;
        for (int i = 0; i < 20; ++i) {
            // file_info gets pointers to these arrays and the translated names are read back from
            // them, so they must be full-sized writable buffers that outlive the call.
            char path[PATH_BUF] = "";
            char link[PATH_BUF] = "";
            std::string p = random_path(random), l = random() % 2 ? random_path(random) : "";
            snprintf(path, sizeof path, "%s", p.c_str());
            snprintf(link, sizeof link, "%s", l.c_str());
            file_info file;
            file.path = path;
            file.linkname = link;
            file.stat.mode = random() % 2 ? (S_IFREG | 0644) : (S_IFDIR | 0755);
            translate_names(&file, false);
            // The limit applies to the result, which can be longer than the input when a short
            // name is replaced by a longer one.
            if (strlen(path) > MAX_PATH_LEN || strlen(link) > MAX_PATH_LEN)
                return ::testing::AssertionFailure() << "translated beyond the path limit";
        }
        clear_translations();
        return ::testing::AssertionSuccess();
    });
}

// Patterns the system's matcher takes seconds or minutes over on a long path
// (a back-reference with repetition, nested intervals) are refused as too
// complex when the file is read, so that selection never stalls on them.
TEST(PatternsFuzz, PatternsTooSlowToMatchAreRefusedWithW141)
{
    temp_dir dir;
    // The file's path comes to 607 characters, nearly all "a", which gives a slow pattern a great
    // many ways to try. The names are 200 characters each, since file systems commonly allow no
    // more than 255 in one component.
    std::string deep = "data/" + std::string(200, 'a') + "/" + std::string(200, 'a');
    dir.mkdir(deep);
    dir.write(deep + "/" + std::string(200, 'a'), "x");
    // The second pattern stands for up to 255 * 255 = 65025 repetitions of one letter. The last
    // line is an ordinary one that must be accepted, so exactly three warnings are expected.
    dir.write("qebxpat", "xr '\\(.*\\)\\1x'\n"
                         "xr '\\(a\\{1,255\\}\\)\\{1,255\\}x'\n"
                         "xr 'a\\{1,32767\\}'\n"
                         "xs core\n");
    qeb_env env(dir);
    env.timeout_seconds = 30;
    run_result r = run_qeb(env, {"-e", "-X", "-B", "-f", dir.file("archive"), "data"});
    ASSERT_TRUE(ended_cleanly(r));
    EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"W141", "W141", "W141"})) << r.err;
    EXPECT_NE(r.err.find("\"xr '\\(.*\\)\\1x'\", Regular expression too complex"), std::string::npos)
        << r.err;
}
