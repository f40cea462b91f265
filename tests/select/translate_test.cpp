/*
 * Checks how a table of prefix pairs rewrites path and link names, and how the smart-restore
 * pattern file decides which paths match. A test fills the table through load_translation or
 * add_translation, then asks translate_path for a single name or translate_names for a whole
 * record, and compares results, rewritten buffers and message codes. The table, parameters and run
 * options are state shared by the whole process, so the fixture resets them before each test.
 * Loads that end the run happen in a child process, which leaves the test process alive to inspect
 * the exit status and messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "config/devtab.h"
#include "format/block.h"
#include "base/messages.h"
#include "base/session.h"
#include "harness.h"
#include "select/patterns.h"
#include "select/translate.h"

// A record with its own path and link buffers, as the read pass hands it over.
struct named_record {
    // The file member points into these two buffers, and translate_names rewrites the names in
    // place. A copied record would still point at the buffers of the original, so keep each record
    // where it was built.
    char path[PATH_BUF] = "";
    char link[PATH_BUF] = "";
    file_info file;
    named_record(const std::string& name, uint32_t mode, const std::string& target = "")
    {
        // snprintf cuts a name that exceeds the buffer and still terminates it, so test names must
        // stay below PATH_BUF to arrive whole.
        snprintf(path, sizeof path, "%s", name.c_str());
        snprintf(link, sizeof link, "%s", target.c_str());
        file.path = path;
        file.linkname = link;
        file.stat.mode = mode;
    }
};

class TranslateTest : public testing::Test {
protected:
    temp_dir dir;
    void SetUp() override
    {
        // These resets come before the test body, so parameters and options set inside a test need
        // no undoing there.
        reset_base_for_tests();
        reset_config_for_tests();
        reset_select_for_tests();
    }
    void TearDown() override { clear_translations(); }

    // Load a table written from lines; the run must go on.
    void load(const std::string& lines)
    {
        // A table with a bad line ends the process with status 2, so tables that are meant to fail
        // are loaded in a child process instead.
        dir.write("table", lines);
        load_translation(dir.file("table").c_str());
    }
    // Translate one name through translate_path; "" when it is left alone.
    static std::string lookup(const char* path, bool* overflow = nullptr)
    {
        // Neither flag is initialised here; translate_path has to set both on each call, whatever
        // the outcome.
        bool used, over;
        const char* result = translate_path(path, &used, &over);
        if (overflow)
            *overflow = over;
        // The result is copied into a string at once, so a later lookup cannot change a value
        // already returned. An overflowing name still counts as used and comes back cut short.
        return used ? std::string(result) : std::string();
    }
};

TEST_F(TranslateTest, PrefixesByTableOrderAndMatchForm)
{
    // The matched prefix is cut off and the rest is appended unchanged: "/usrx/y" loses "/usr",
    // leaving "x/y", which gives "/mnt/usrx/y". No component boundary is required.
    load("# comment line\n"
         "\n"
         "/usr /mnt/usr\n"
         "/usr/local /b\n"
         "  # indented comment\n"
         "/opt/x \\\n"
         "  /srv/x\n");
    struct { const char* path; const char* result; } cases[] = {
        {"/usr/bin/x", "/mnt/usr/bin/x"},
        {"/usr/local/bin/x", "/b/bin/x"},      // the longer prefix comes first
        {"/usrx/y", "/mnt/usrx/y"},            // a plain character prefix
        {"./usr/bin/x", "/mnt/usr/bin/x"},     // match forms at MATCHLEVEL 2
        {"usr/share", "/mnt/usr/share"},
        {"/opt/x/y", "/srv/x/y"},              // continued line: the break separates words
        {"/etc/passwd", ""},
        {"/usr//bin", ""},                     // "//" is left alone
    };
    for (const auto& c : cases)
        EXPECT_EQ(lookup(c.path), c.result) << c.path;

    // The level takes effect at lookup time, without reloading the table: at 0 the "./" form no
    // longer meets "/usr", while the exact spelling still does.
    gparams.MATCHLEVEL = 0;
    EXPECT_EQ(lookup("./usr/bin/x"), "");
    EXPECT_EQ(lookup("/usr/bin/x"), "/mnt/usr/bin/x");

    testing::internal::CaptureStdout();
    // The listing shows the search order. "/usr/local" has moved ahead of "/usr", which would
    // otherwise hide it, but "/opt/x" stays last although it is longer than "/usr", so the table
    // is not simply sorted by length.
    show_translation_table();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\"/usr/local\" ==> \"/b\"\n\"/usr\" ==> \"/mnt/usr\"\n\"/opt/x\" ==> \"/srv/x\"\n");
}

TEST_F(TranslateTest, EveryBadLineIsReportedThenTheRunEnds)
{
    // In "\x01g" the escape ends because g is not a hexadecimal digit; a letter from a to f there
    // would become part of the character code.
    struct { const char* line; const char* text; } cases[] = {
        {"/a", "missing 2nd field"},
        {"/a /b//c", "illegal char sequence in 2nd field"},
        {"/a* /b", "cannot use \"*\" or \"?\" chars"},
        {"/a /b?", "cannot use \"*\" or \"?\" chars"},
        {"/a/ /b", "dangerous translation"},
        {"/c /d/../e", "dangerous translation"},
        {"/c /d/./e", "dangerous translation"},
        {". /x", "first field is \".\""},
        {"/e /f\x01g", "second field contanis unprintable character"},
        {"./good /dup", "duplicate first field"},
    };
    // This valid first line is what makes the last case a duplicate: "./good" and "/good" have the
    // same match form.
    std::string table = "/good /ok\n";
    for (const auto& c : cases)
        table += std::string(c.line) + "\n";
    dir.write("table", table);
    // All lines are checked, in order, before the run ends with status 2.
    testing::internal::CaptureStderr();
    // The child inherits the redirected stderr, so its messages land in the parent's capture. A
    // fork gives the parent the full text, which is needed to check the order of the reports.
    pid_t child = fork();
    if (child == 0) {
        load_translation(dir.file("table").c_str());
        // Reached only if the load returns. Status 0 then fails the check for 2, and _exit keeps
        // the child from running the rest of the test.
        _exit(0);
    }
    int status = 0;
    // Waiting first guarantees that the child has written all its messages before the capture is
    // read.
    waitpid(child, &status, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    // Each search starts at the previous hit, so a message that appears too early is not found. A
    // missing message leaves the position alone and does not spoil the later checks.
    size_t at = 0;
    for (const auto& c : cases) {
        // The message shows a control character of the line as its octal code.
        std::string shown = c.line;
        // One byte becomes four visible characters, a backslash and 001.
        if (size_t ctl = shown.find('\x01'); ctl != std::string::npos)
            shown.replace(ctl, 1, "\\001");
        std::string line = std::string("[E219] translation table error '") + shown + "' : " + c.text;
        size_t found = err.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\nin:\n" << err;
        if (found != std::string::npos)
            at = found;
    }
}

TEST_F(TranslateTest, ForcedLinesPassTheSafetyChecks)
{
    // Without the third field the first line would be refused as dangerous and the second for its
    // "*". Either case of the letter is accepted, and the "*" is then compared as an ordinary
    // character.
    load("/a/ ../restore f\n"
         "/q* /r F\n");
    EXPECT_EQ(lookup("/a/x"), "../restorex");
    EXPECT_EQ(lookup("/q*/y"), "/r/y");

    named_record file("/a/x", S_IFREG | 0644);
    EXPECT_EQ(translate_names(&file.file, false), 1);
    // The call names no record: it reports on the latest translate_names, so it must be asked
    // before the next record is translated. "../restore" has 10 characters, "/r" has 2.
    EXPECT_EQ(forced_prefix_length(false), 10);  // "../restore" is the operator's
    named_record plain("/q*/y", S_IFREG | 0644);
    EXPECT_EQ(translate_names(&plain.file, false), 1);
    EXPECT_EQ(forced_prefix_length(false), 2);
}

TEST_F(TranslateTest, UnreadableTableEndsTheRun)
{
    // EXPECT_EXIT runs the load in a child and compares its stderr with a regular expression,
    // hence the escaped bracket.
    EXPECT_EXIT(load_translation(dir.file("missing").c_str()), testing::ExitedWithCode(2),
                "E218\\] error - unable to read translate table file: \".*missing\"");
}

TEST_F(TranslateTest, ReservedPathsAndOverflow)
{
    // Replacing "/" by "./" adds one character to each covered name. The refused second entry
    // leaves the first in force, as the lookup below shows.
    EXPECT_EQ(add_translation("/", "./"), 1);
    EXPECT_EQ(add_translation("/", "/x"), 0);  // same match form
    EXPECT_EQ(lookup("/etc/passwd"), "./etc/passwd");
    EXPECT_EQ(lookup("etc/passwd"), "");
    for (const char* top : {".", "/", "./"})
        EXPECT_EQ(lookup(top), "") << top;

    // 1023 characters grow to 1024, one more than fits, so the result is cut to 1023 and the
    // overflow flag is set.
    std::string deep = "/" + std::string(1022, 'd');  // 1023 characters
    bool overflow = false;
    std::string result = lookup(deep.c_str(), &overflow);
    EXPECT_TRUE(overflow);
    EXPECT_EQ(result.size(), 1023u);
    EXPECT_EQ(result.substr(0, 3), "./d");

    // Starting from true proves that a fitting name clears the flag: 1021 characters become 1022.
    overflow = true;
    std::string fits = "/" + std::string(1020, 'd');
    EXPECT_EQ(lookup(fits.c_str(), &overflow).size(), 1022u);
    EXPECT_FALSE(overflow);
}

TEST_F(TranslateTest, NamesOfRecordsAndTheirReports)
{
    add_translation("/usr", "/mnt/usr");
    add_translation("/top", "./");
    // For "/long/" plus 100 letters, 5 characters are replaced by 1000 and 101 remain, 1101 in
    // all, which is beyond the limit of 1023.
    add_translation("/long", std::string(1000, 'l').c_str());

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    named_record a("/usr/bin/a", S_IFREG | 0755);
    named_record b("/usr/bin/b", S_IFREG | 0755);
    named_record hard("/usr/bin/c", S_IFREG | 0755, "/usr/bin/a");
    named_record soft("/usr/bin/d", S_IFLNK | 0777, "/usr/lib/x");
    named_record top_dir("/top", S_IFDIR | 0755);
    named_record top_file("/top", S_IFREG | 0644);
    named_record too_long("/long/" + std::string(100, 'x'), S_IFREG | 0644);
    EXPECT_EQ(translate_names(&a.file, true), 1);
    EXPECT_EQ(translate_names(&b.file, true), 1);
    EXPECT_EQ(translate_names(&hard.file, true), 1);
    EXPECT_EQ(translate_names(&soft.file, true), 1);
    EXPECT_EQ(translate_names(&top_dir.file, true), 0);   // silently: it is there already
    EXPECT_EQ(translate_names(&top_file.file, true), 0);  // W217: nothing left of its name
    EXPECT_EQ(translate_names(&too_long.file, true), 0);  // W241
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_STREQ(a.path, "/mnt/usr/bin/a");
    EXPECT_STREQ(b.path, "/mnt/usr/bin/b");
    EXPECT_STREQ(hard.link, "/mnt/usr/bin/a");  // a hard link's name always follows
    EXPECT_STREQ(soft.link, "/usr/lib/x");      // a symbolic link's target only with -QS
    EXPECT_STREQ(top_file.path, "/top");
    // Four records used the "/usr" entry, yet it is announced once. The "/top" and "/long" entries
    // are not announced, as their records were refused.
    EXPECT_EQ(out, "qeb: [I215] translating \"/usr\" to \"/mnt/usr\"\n");  // once for the entry
    EXPECT_EQ(message_codes(err), (std::vector<std::string>{"W217", "W241"}));
    EXPECT_NE(err.find("[W217] warning - \"/top\" translates to \"\""), std::string::npos);

    // The option stays on for the rest of this test, which is why the overlong symbolic link
    // target further down is translated at all and gives W241.
    run_opts.translate_link_targets = true;
    named_record soft2("/usr/bin/e", S_IFLNK | 0777, "/usr/lib/y");
    EXPECT_EQ(translate_names(&soft2.file, false), 1);
    EXPECT_STREQ(soft2.link, "/mnt/usr/lib/y");

    // A symbolic link's target that does not fit is kept; a hard link whose
    // name cannot follow the translation is not restored.
    testing::internal::CaptureStderr();
    named_record long_soft("/usr/bin/f", S_IFLNK | 0777, "/long/" + std::string(100, 'y'));
    EXPECT_EQ(translate_names(&long_soft.file, false), 1);
    EXPECT_EQ(std::string(long_soft.link), "/long/" + std::string(100, 'y'));
    named_record long_hard("/usr/bin/g", S_IFREG | 0644, "/long/" + std::string(100, 'y'));
    EXPECT_EQ(translate_names(&long_hard.file, false), 0);
    EXPECT_EQ(message_codes(testing::internal::GetCapturedStderr()),
              (std::vector<std::string>{"W241", "W241"}));
}

TEST_F(TranslateTest, NamesTheTableCoversAreNeverRestoredUntranslated)
{
    add_translation("/", "./");  // -PA
    // A "//" name that begins with the covered "/" cannot be translated, so the record is refused
    // rather than restored under its old name. "rel//name" is outside the table and passes. A null
    // code means that no message may appear.
    struct { const char* path; uint32_t mode; const char* link; int result; const char* code; } cases[] = {
        {"//etc/passwd", S_IFREG | 0644, "", 0, "W241"},
        {"/", S_IFDIR | 0755, "", 0, nullptr},           // the top is there already
        {"/", S_IFREG | 0644, "", 0, "W217"},
        {"/x/hard", S_IFREG | 0644, "//etc/shadow", 0, "W241"},
        {"/x/soft", S_IFLNK | 0777, "//etc/shadow", 1, nullptr},  // a target is left alone
        {"relative/name", S_IFREG | 0644, "", 1, nullptr},         // not covered
        {"rel//name", S_IFREG | 0644, "", 1, nullptr},
    };
    for (const auto& c : cases) {
        // A fresh record and a fresh capture per case keep rewritten names and messages from
        // carrying over.
        named_record r(c.path, c.mode, c.link);
        testing::internal::CaptureStderr();
        EXPECT_EQ(translate_names(&r.file, false), c.result) << c.path;
        std::vector<std::string> seen = message_codes(testing::internal::GetCapturedStderr());
        EXPECT_EQ(seen, c.code ? std::vector<std::string>{c.code} : std::vector<std::string>{}) << c.path;
    }
}

// ---------------------------------------------------------------------------
// Smart restore

class SmartRestoreTest : public TranslateTest {};

// Without a readable file: a missing one, or a directory that opens but
// cannot be read.
TEST_F(SmartRestoreTest, DefaultsForSharedLibrariesWithoutAFile)
{
    dir.mkdir("adir");
    for (const char* name : {"none", "adir"}) {
        SCOPED_TRACE(name);
        gparams.QEBSMARTREST = dir.file(name);
        testing::internal::CaptureStderr();
        load_smartrest();
        EXPECT_EQ(message_codes(testing::internal::GetCapturedStderr()),
                  std::vector<std::string>{"W233"});
        // ".so" must end the last component or be followed by a dot: "libc.so.5" matches,
        // "libc.sox" does not, and a directory called "so" does not count.
        struct { const char* path; int match; } cases[] = {
            {"/lib/libc.so.5", 1}, {"usr/lib/libm.so", 1}, {"libz.so.1.2", 1},
            {"/etc/passwd", 0},    {"/lib/libc.sox", 0},   {"/lib/so/x", 0},
        };
        for (const auto& c : cases)
            EXPECT_EQ(smart_match(c.path, 2), c.match) << c.path;
    }
}

TEST_F(SmartRestoreTest, PatternFileKindsAndParseErrors)
{
    gparams.QEBSMARTREST = dir.file("smartrest");
    // Five lines are faulty and each gives one W234, while the l, r and s lines among them still
    // take effect. The indented comment gives no message.
    dir.write("smartrest",
              "# shared objects we replace by name\n"
              "\n"
              "l /usr/bin/vi\n"
              "r ^/opt/.*\\.bin$\n"
              "s *.plugin\n"
              "   #indented-one-word-comment\n"
              "x *.a\n"
              "ll /y\n"
              "s\n"
              "s [abc\n"
              "r '\\(a'\n");
    testing::internal::CaptureStderr();
    load_smartrest();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message_codes(err), (std::vector<std::string>{"W234", "W234", "W234", "W234", "W234"})) << err;
    // The fifth message, for the unclosed group in the r line, is only counted above; its wording
    // is not compared.
    for (const char* text : {"'1st field incorrect' on line 'x *.a'",
                             "'1st field incorrect' on line 'll /y'",
                             "'2nd field missing' on line 's'",
                             "'missing right bracket' on line 's [abc'"})
        EXPECT_NE(err.find(text), std::string::npos) << text << "\n" << err;

    struct { const char* path; int match; } cases[] = {
        {"/usr/bin/vi", 1},      // literal, in match form
        {"./usr/bin/vi", 1},
        {"/usr/bin/vim", 0},
        {"/opt/tool.bin", 1},    // regular expression on the path as given
        {"./opt/tool.bin", 0},
        {"a/b/x.plugin", 1},     // wildcard on the last component
        {"/lib/libc.so", 0},     // the defaults apply only without a file
    };
    for (const auto& c : cases)
        EXPECT_EQ(smart_match(c.path, 2), c.match) << c.path;
}

// A line beyond 511 characters is refused whole: read in pieces, its tail
// would stand as a pattern of its own (here one matching every .txt file).
TEST_F(SmartRestoreTest, OverlongLineIsRefusedWhole)
{
    gparams.QEBSMARTREST = dir.file("smartrest");
    // The first line has 519 characters: "l /", 509 letters and "s *.txt". A single W234 shows
    // that its tail was neither taken as a pattern nor reported as a second bad line.
    dir.write("smartrest", "l /" + std::string(509, 'a') + "s *.txt\ns *.keep\n");
    testing::internal::CaptureStderr();
    load_smartrest();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message_codes(err), std::vector<std::string>{"W234"}) << err;
    EXPECT_NE(err.find("'line too long'"), std::string::npos) << err;
    EXPECT_EQ(smart_match("/home/notes.txt", 2), 0);
    EXPECT_EQ(smart_match("/home/x.keep", 2), 1);  // the next line is read as usual
}
