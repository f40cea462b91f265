// The device table: source choice, line grammar, entry lookup, keyword
// decoding with environment overrides, and the two reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/devtab.h"
#include "base/datesize.h"
#include "base/messages.h"
#include "base/session.h"
#include "harness.h"

// Global parameters in the order of the parameter report; each is also an
// environment variable the tests must keep out of the way.
static const char* const global_names[] = {
    "QEBTABONLY",     "DEVNAMECHECK", "MATCHLEVEL",    "MAXFILENAMELEN", "MAXWRITES",
    "OVERWRITEPROTECT", "READCHECKLEVEL", "RECYCLEDAYS", "ZBUFSIZE",     "ZINBUFSIZE",
    "DIRDATESELECT",  "ZOUTBUFSIZE",  "MOUNTCMD",      "UNMOUNTCMD",     "QEBHELP",
    "QEBMAXWARNINGS", "QEBMAXERRORS", "QEBXPAT",       "QEBRAW",         "QEBSMARTREST",
    "QEBREMOVELOG",   "QEBTMPDIR",    "QEBAUTOMOUNT",  "QEBTHREADS",
};

// Device keywords in the order of the parameter report.
static const char* const device_names[] = {
    "devname",     "tape",        "rawtape",     "reblocks",      "ignoreclose",   "noautoscan",
    "rawfloppy",   "shmcopy",     "format",      "eject",         "qfwrite",       "reopen",
    "noreopen",    "norewind",    "advance",     "openrw",        "largefile",     "resetcmd",
    "fmtcmd",      "rfmcmd",      "wfmcmd",      "retencmd",      "rewindcmd",     "positioncmd",
    "locatecmd",   "ejectcmd",    "openretries", "iotimeout",     "iowait",        "opentimeout",
    "maxrewindtime", "minrewindtime", "size",    "bufsize",       "asbufsize",     "maxbufsize",
    "minbufsize",  "blocksize",   "endnulls",    "shmseg",        "shmmax",        "shmall",
    "seek",        "prerr",       "pwerr",       "zrerr",         "zwerr",         "frerr",
    "fwerr",       "wperr",       "ederr",       "rmtsh",         "rmtsvr",
};

// Also called in the middle of a test, not just around it. The environment beats a directive for
// MAXWRITES, QEBTMPDIR and ZBUFSIZE, so a variable inherited from the shell would change results
// that the tables below are meant to decide.
static void clear_environment()
{
    unsetenv("QEBTAB");
    for (const char* name : global_names)
        unsetenv(name);
}

static std::vector<std::string> split_lines(const std::string& text)
{
    // getline drops each newline and gives no extra element after a final one, while blank lines
    // inside the text stay as empty strings. The report tests rely on this when they index or
    // count lines.
    std::vector<std::string> lines;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        lines.push_back(line);
    return lines;
}

static std::string join(const std::vector<std::string>& words)
{
    // An empty list gives an empty string, which is how the tests say that no message was sent.
    // The comma depends on the text so far being non-empty, so words should not be empty.
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : ",") + w;
    return out;
}

// Lookups work through globals (dev_entry, current_device, gparams, devtab_source_name, rmtsh), so
// tests would affect each other without the reset in SetUp. Each test gets its own fixture object
// and with it its own dir.
class Devtab : public testing::Test {
protected:
    temp_dir dir;

    void SetUp() override
    {
        clear_environment();
        // Never the machine's own table: the fallback file is ours and absent.
        devtab_fallback_path = dir.file("no-such-qebtab");
        // A lookup writes the source it used back into this variable, so a name left by an earlier
        // test would steer the choice of table in the next one.
        devtab_source_name.clear();
        session.archive_name.clear();
        // Warnings accumulate here over lookups; InternalTableWhenNoFileAndNoQebtab expects an
        // exact total and needs a count that starts from zero.
        run_stats = run_statistics();
        reset_reporting_for_tests();
    }
    // The environment belongs to the whole process, so what a test sets would otherwise still be
    // there for the tests that run after it.
    void TearDown() override { clear_environment(); }

    // Use a table file, named by QEBTAB as start-up does.
    void use_table(const std::string& text)
    {
        // The same file is rewritten at each call, so a test can loop over many tables; only the
        // latest text is there to be read.
        dir.write("qebtab", text);
        // setenv copies its value, so the temporary string from dir.file may go away after the
        // call.
        setenv("QEBTAB", dir.file("qebtab").c_str(), 1);
        devtab_source_name = dir.file("qebtab");
    }

    // A found entry is returned as a pointer to the shared dev_entry, so the next lookup
    // overwrites it. Callers check its fields before looking up again. A null name asks for the
    // first entry of the table.
    device_entry* lookup_in(const std::string& table, const char* name)
    {
        use_table(table);
        return device_lookup(name);
    }

    // Message codes a lookup sent to the error stream.
    std::string lookup_codes(const char* name, device_entry** result = nullptr)
    {
        // The capture is closed right after the lookup, before anything can fail, because
        // GoogleTest allows only one stderr capture at a time.
        testing::internal::CaptureStderr();
        device_entry* e = device_lookup(name);
        std::string err = testing::internal::GetCapturedStderr();
        // A null entry is stored as well, so the caller's pointer never keeps the result of an
        // earlier lookup.
        if (result)
            *result = e;
        return join(message_codes(err));
    }
};

TEST_F(Devtab, LookupByNameAlternativesAndSizes)
{
    // Written once and read by every case. The text covers comments and blank lines that must not
    // become entries, alternatives with and without blanks around the bar, an entry continued
    // after a backslash, and a last line with no newline.
    use_table("# tape drives and floppies\n"
              "  # indented comment: eject tape\n"
              "/dev/rmt0|/dev/tape size=150m tape\n"
              "\n"
              "   \t \n"
              "/dev/fd0 | /dev/floppy   size=1440k\n"
              "/dev/fd1 size=720b\n"
              "/dev/big size=1474560\n"
              "/dev/st0 \\\n"
              "    tape norewind\n"
              "/dev/last seek=512");
    // Sizes are held in units of 2048 bytes: 150m is 157286400 bytes, or 76800 units, while 1440k,
    // 720b and the plain byte count 1474560 all come to 720. Names must match in full, so /dev/rmt
    // and /dev/tape0 find nothing, and keywords such as tape are not taken for names.
    struct {
        const char* name;
        const char* found_as;  // nullptr: no entry
        uint32_t size;
        uint32_t flags;
    } cases[] = {
        {"/dev/tape", "/dev/tape", 76800, DEV_TAPE},
        {"/dev/rmt0", "/dev/rmt0", 76800, DEV_TAPE},
        {"/dev/rmt", nullptr, 0, 0},
        {"/dev/tape0", nullptr, 0, 0},
        {"/dev/floppy", "/dev/floppy", 720, 0},
        {"/dev/fd1", "/dev/fd1", 720, 0},
        {"/dev/big", "/dev/big", 720, 0},
        {"/dev/st0", "/dev/st0", 0, DEV_TAPE | DEV_NOREWIND},
        {"/dev/last", "/dev/last", 0, 0},
        {"size=150m", nullptr, 0, 0},
        {"tape", nullptr, 0, 0},
        {nullptr, "/dev/rmt0", 76800, DEV_TAPE},
    };
    // The order of cases matters: /dev/rmt is looked up straight after /dev/rmt0, so a size of
    // 76800 left in dev_entry would show up as a failure there.
    for (const auto& c : cases) {
        const char* label = c.name ? c.name : "(no name)";
        device_entry* e = device_lookup(c.name);
        if (!c.found_as) {
            EXPECT_EQ(e, nullptr) << label;
            EXPECT_EQ(current_device, nullptr) << label;
            EXPECT_EQ(dev_entry.name, "") << label;
            // A name the table does not hold never gets a format command.
            EXPECT_FALSE(dev_entry.fmtcmd_set) << label;
        } else {
            ASSERT_EQ(e, &dev_entry) << label;
            EXPECT_EQ(current_device, &dev_entry) << label;
            // The entry carries the alternative that was asked for, not the first in its list:
            // /dev/tape stays /dev/tape. With no name given it is the first alternative,
            // /dev/rmt0.
            EXPECT_EQ(e->name, c.found_as) << label;
        }
        // A lookup that finds nothing leaves the defaults, never the last entry's values.
        EXPECT_EQ(dev_entry.size, c.size) << label;
        EXPECT_EQ(dev_entry.flags, c.flags) << label;
        // No entry in this table sets these two keywords, so the built-in defaults must appear for
        // hits and misses alike.
        EXPECT_EQ(dev_entry.bufsize, 20480u) << label;
        EXPECT_EQ(dev_entry.opentimeout, 3600) << label;
    }
    // Unlike size, seek is not converted to 2048-byte units: 512 in the table is 512 in the entry.
    EXPECT_EQ(device_lookup("/dev/last")->seek, 512);
}

TEST_F(Devtab, ErrorNumberValues)
{
    // Names joined by a bar are combined bitwise, not added: EIO is 5 (binary 00101) and ENOSPC is
    // 28 (11100), which gives 29 (11101). An unknown, lower-case or empty part contributes
    // nothing, so EIO|BOGUS and a trailing bar both leave 5. The literal numbers are those of
    // Linux.
    struct {
        const char* value;
        int32_t expected;
    } cases[] = {
        {"EIO|ENOSPC", 29}, {"-5", 0},          {"EIO", 5},       {"BOGUS", 0},
        {"EIO|BOGUS", 5},   {"eio", 0},         {"EWOULDBLOCK", 11}, {"EAGAIN", 11},
        {"EDEADLOCK", 35},  {"EL2HLT", EL2HLT}, {"28", 28},       {"EIO|", 5},
    };
    for (const auto& c : cases) {
        // wperr comes after zrerr on the same line, which shows that a value that cannot be
        // decoded does not stop the keywords behind it from being read.
        ASSERT_NE(lookup_in(std::string("/dev/x zrerr=") + c.value + " wperr=EROFS\n", "/dev/x"),
                  nullptr);
        EXPECT_EQ(dev_entry.zrerr, c.expected) << c.value;
        EXPECT_EQ(dev_entry.wperr, EROFS) << c.value;
        // Plain numbers are tested only as keyword values, so they are left out of the direct
        // call. -5 does not begin with a digit and is therefore passed on, giving 0.
        if (c.value[0] < '0' || c.value[0] > '9') {
            EXPECT_EQ(errno_value(c.value), c.expected) << c.value;
        }
    }
    EXPECT_EQ(errno_value(""), 0);
    EXPECT_EQ(errno_value(nullptr), 0);
}

TEST_F(Devtab, DirectivesApplyOnlyBeforeTheEntryAndYieldToTheEnvironment)
{
    // The table is read from the top and reading ends at the matching entry, so a directive below
    // /dev/a counts for /dev/b or for a name that is not found, but not for /dev/a. A later
    // directive replaces an earlier one (5, then 6). Blanks before or after the marker are
    // optional, and 2k means 2048. The default is 1000.
    struct {
        const char* table;
        const char* env;   // MAXWRITES in the environment, or nullptr
        const char* name;
        int32_t expected;
    } cases[] = {
        {"#+ MAXWRITES=5\n/dev/a\n", nullptr, "/dev/a", 5},
        {"/dev/a\n#+ MAXWRITES=5\n", nullptr, "/dev/a", 1000},
        {"/dev/a\n#+ MAXWRITES=5\n", nullptr, "/dev/none", 5},
        {"/dev/a\n#+ MAXWRITES=5\n/dev/b\n", nullptr, "/dev/b", 5},
        {"#+ MAXWRITES=5\n#+    MAXWRITES=6\n/dev/a\n", nullptr, "/dev/a", 6},
        {"#+MAXWRITES=8\n/dev/a\n", nullptr, nullptr, 8},
        {"\t#+ MAXWRITES=8\n/dev/a\n", nullptr, nullptr, 8},
        {"#+ MAXWRITES \\\n  MAXWRITES=9\n/dev/a\n", nullptr, "/dev/a", 1000},
        {"# MAXWRITES=5\n/dev/a\n", nullptr, "/dev/a", 1000},
        {"/dev/a MAXWRITES=5\n", nullptr, "/dev/a", 1000},
        {"#+ MAXWRITES=5\n/dev/a\n", "7", "/dev/a", 7},
        {"/dev/a\n#+ MAXWRITES=5\n", "7", "/dev/a", 7},
        {"#+ MAXWRITES=2k\n/dev/a\n", nullptr, "/dev/a", 2048},
    };
    for (const auto& c : cases) {
        // Set or removed on every pass: the last row has no environment value and would get 7
        // instead of 2048 if the one from the rows before it remained.
        if (c.env)
            setenv("MAXWRITES", c.env, 1);
        else
            unsetenv("MAXWRITES");
        // The returned entry is ignored because /dev/none has none; gparams is filled in either
        // way.
        lookup_in(c.table, c.name);
        EXPECT_EQ(gparams.MAXWRITES, c.expected) << c.table << " env " << (c.env ? c.env : "-");
    }
}

TEST_F(Devtab, GlobalStringsAndYesNo)
{
    setenv("QEBHELP", "/env/help", 1);          // never taken from the environment
    setenv("QEBTMPDIR", "/env/tmp", 1);         // wins over the directive
    setenv("DIRDATESELECT", "Yes", 1);
    setenv("QEBAUTOMOUNT", "off", 1);           // neither yes nor no: the default
    // QEBTMPDIR and QEBHELP are given both here and in the environment, with opposite winners. The
    // quotes around the mount command keep its blank inside the value and are not stored.
    lookup_in("#+ QEBTABONLY=yes\n"
              "#+ DEVNAMECHECK=no\n"
              "#+ OVERWRITEPROTECT=maybe\n"
              "#+ QEBHELP=/tab/help\n"
              "#+ MOUNTCMD=\"mount /mnt/tape\"\n"
              "#+ QEBTMPDIR=/tab/tmp\n"
              "#+ QEBXPAT=/tab/xpat\n"
              "/dev/a\n",
              "/dev/a");
    EXPECT_TRUE(gparams.QEBTABONLY);
    EXPECT_FALSE(gparams.DEVNAMECHECK);
    // maybe is neither yes nor no, so OVERWRITEPROTECT keeps its default of true, just as
    // QEBAUTOMOUNT does with off. The environment value Yes shows that mixed case is accepted.
    EXPECT_TRUE(gparams.OVERWRITEPROTECT);
    EXPECT_TRUE(gparams.DIRDATESELECT);
    EXPECT_TRUE(gparams.QEBAUTOMOUNT);
    EXPECT_EQ(gparams.QEBHELP, "/tab/help");
    // The _set flag tells a command that was given from one that was not, a state the string alone
    // would not show.
    EXPECT_TRUE(gparams.MOUNTCMD_set);
    EXPECT_EQ(gparams.MOUNTCMD, "mount /mnt/tape");
    EXPECT_FALSE(gparams.UNMOUNTCMD_set);
    EXPECT_EQ(gparams.QEBTMPDIR, "/env/tmp");
    EXPECT_EQ(gparams.QEBXPAT, "/tab/xpat");
    EXPECT_EQ(gparams.QEBRAW, "/etc/qebraw");

    // The next lookup starts from the defaults again.
    clear_environment();
    // clear_environment has also removed QEBTAB, so the table must be set up again after it;
    // lookup_in does that before looking up.
    lookup_in("/dev/a\n", "/dev/a");
    EXPECT_FALSE(gparams.QEBTABONLY);
    EXPECT_FALSE(gparams.MOUNTCMD_set);
    EXPECT_EQ(gparams.QEBHELP, "/qeb/qebhelp");
    EXPECT_EQ(gparams.QEBXPAT, "/etc/qebxpat");
}

TEST_F(Devtab, DeviceStringsAndFormatCommand)
{
    // With the 8 characters of /dev/fd0 in place of %s, 91 fill characters make a command of 99,
    // which is refused. One fewer makes 98, which is accepted, so the two checks below sit on
    // either side of the limit.
    const std::string long_template(91, 'x');
    // Without fmtcmd a default command is built from the device name, and the flag stays off
    // unless format is given. In a template each %s becomes the device name, %% becomes one
    // percent sign, and other sequences such as %d stay as written. A repeated fmtcmd keeps the
    // first value, unlike a repeated directive.
    struct {
        const char* keywords;
        bool format_flag;
        const char* fmtcmd;  // nullptr: none
    } cases[] = {
        {"", false, "format -f /dev/fd0"},
        {"fmtcmd=\"fdformat %s\"", true, "fdformat /dev/fd0"},
        {"format", true, "format -f /dev/fd0"},
        {"fmtcmd=\"fmt %d %n %s 100%%\"", true, "fmt %d %n /dev/fd0 100%"},
        {"fmtcmd=\"fdformat %s && verify %s\"", true, "fdformat /dev/fd0 && verify /dev/fd0"},
        {"fmtcmd=\"x%s\" fmtcmd=\"y%s\"", true, "x/dev/fd0"},
    };
    for (const auto& c : cases) {
        ASSERT_NE(lookup_in(std::string("/dev/fd0 ") + c.keywords + "\n", "/dev/fd0"), nullptr);
        EXPECT_EQ((dev_entry.flags & DEV_FORMAT) != 0, c.format_flag) << c.keywords;
        EXPECT_TRUE(dev_entry.fmtcmd_set) << c.keywords;
        EXPECT_EQ(dev_entry.fmtcmd, c.fmtcmd) << c.keywords;
    }

    // A template too long for the command buffer leaves no format command.
    ASSERT_NE(lookup_in("/dev/fd0 fmtcmd=" + long_template + "%s\n", "/dev/fd0"), nullptr);
    EXPECT_FALSE(dev_entry.fmtcmd_set);
    // The flag follows from the keyword being present, even when its template is refused, so the
    // flag alone does not tell that there is a command; fmtcmd_set does.
    EXPECT_NE(dev_entry.flags & DEV_FORMAT, 0u);
    ASSERT_NE(lookup_in("/dev/fd0 fmtcmd=" + long_template.substr(1) + "%s\n", "/dev/fd0"),
              nullptr);
    EXPECT_EQ(dev_entry.fmtcmd, long_template.substr(1) + "/dev/fd0");

    // Words inside a quoted value are part of the value, not keywords.
    ASSERT_NE(lookup_in("/dev/fd0 resetcmd=\"mt -f /dev/fd0 eject size=9\" "
                        "devname=floppy rmtsh=/usr/bin/ssh\n",
                        "/dev/fd0"),
              nullptr);
    EXPECT_TRUE(dev_entry.resetcmd_set);
    EXPECT_EQ(dev_entry.resetcmd, "mt -f /dev/fd0 eject size=9");
    // The quoted value contains eject and size=9; zero flags and zero size show that neither was
    // read as a keyword of the entry.
    EXPECT_EQ(dev_entry.flags, 0u);
    EXPECT_EQ(dev_entry.size, 0u);
    EXPECT_EQ(dev_entry.devname, "floppy");
    EXPECT_FALSE(dev_entry.rfmcmd_set);
    // rmtsh and rmtsvr are globals outside dev_entry, yet a lookup sets them from the entry's
    // keywords and puts the defaults back when the keywords are absent, as the next lookup shows.
    EXPECT_EQ(rmtsh, "/usr/bin/ssh");
    EXPECT_EQ(rmtsvr, "/etc/rmt");
    lookup_in("/dev/fd0\n", "/dev/fd0");
    EXPECT_EQ(rmtsh, "/usr/bin/rsh");
    EXPECT_FALSE(dev_entry.resetcmd_set);
}

TEST_F(Devtab, MinimumReadAndCompressionBufferAreNormalised)
{
    // A value that is given is raised to at least 2048 and cut to at most bufsize: 99999 becomes
    // the default 20480, and 10k becomes 8192 when bufsize is 8192. An absent keyword stays 0 and
    // is not raised.
    struct {
        const char* keywords;
        uint32_t minbufsize;
    } cases[] = {
        {"minbufsize=1000", 2048},  {"minbufsize=99999", 20480},
        {"minbufsize=4096", 4096},  {"", 0},
        {"bufsize=8192 minbufsize=10k", 8192},
    };
    for (const auto& c : cases) {
        lookup_in(std::string("/dev/a ") + c.keywords + "\n", "/dev/a");
        EXPECT_EQ(dev_entry.minbufsize, c.minbufsize) << c.keywords;
    }

    // Values are rounded down to a multiple of 1792, with 3584 as the least: 5000 gives 2 * 1792 =
    // 3584, 10000 gives 5 * 1792 = 8960, and 1 is raised to 3584. In the last row the
    // environment's 7168, already a multiple, wins over the directive.
    struct {
        const char* env;        // ZBUFSIZE in the environment, or nullptr
        const char* directive;  // or nullptr
        uint32_t expected;
    } zcases[] = {
        {"5000", nullptr, 3584},     {"1m", nullptr, 1048320},   {nullptr, nullptr, 1050112},
        {nullptr, "10000", 8960},    {nullptr, "1", 3584},       {"7168", "10000", 7168},
    };
    for (const auto& z : zcases) {
        if (z.env)
            setenv("ZBUFSIZE", z.env, 1);
        else
            unsetenv("ZBUFSIZE");
        // Without a directive the table holds only the entry, so the value comes from the
        // environment or the default.
        std::string table = z.directive ? std::string("#+ ZBUFSIZE=") + z.directive + "\n" : "";
        lookup_in(table + "/dev/a\n", "/dev/a");
        EXPECT_EQ(gparams.ZBUFSIZE, z.expected) << (z.env ? z.env : "-") << " "
                                                << (z.directive ? z.directive : "-");
    }
}

TEST_F(Devtab, LogicalLines)
{
    const std::string a1023(1023, 'a');
    // A backslash before a newline is dropped but the newline stays in the logical line; of two
    // backslashes only the last goes, and one at the end of input is kept. Text beyond max starts
    // the next line without loss. The kept newline counts towards max, so "ab" plus newline fills
    // 3. A line of exactly max characters is not followed by an empty one.
    struct {
        std::string input;
        size_t max;
        std::vector<std::string> lines;
    } cases[] = {
        {"a \\\nb\nc", 1023, {"a \nb", "c"}},
        {"x \\\n\\\ny\n", 1023, {"x \n\ny"}},
        {"one\\\\\ntwo\n", 1023, {"one\\\ntwo"}},
        {"end\\", 1023, {"end\\"}},
        {"\n\n", 1023, {"", ""}},
        {"", 1023, {}},
        {a1023 + "bbb\nc\n", 1023, {a1023, "bbb", "c"}},
        {"abc\ndef\n", 3, {"abc", "def"}},
        {"ab\\\ncd\n", 3, {"ab\n", "cd"}},
    };
    for (const auto& c : cases) {
        // fmemopen may refuse a size of zero, so empty input is read from /dev/null. The cast is
        // harmless because the stream is opened for reading only, and the strings in cases outlive
        // it.
        FILE* f = c.input.empty()
                      ? fopen("/dev/null", "r")
                      : fmemopen(const_cast<char*>(c.input.data()), c.input.size(), "r");
        ASSERT_NE(f, nullptr);
        std::vector<std::string> got;
        std::string line;
        while (read_logical_line(f, line, c.max) == 1)
            got.push_back(line);
        fclose(f);
        EXPECT_EQ(got, c.lines) << c.input.substr(0, 40);
    }

    // In the table, what does not fit in a logical line is the next entry.
    std::string first = "/dev/a ";
    // Pads the entry to exactly DEVTAB_LINE_MAX characters, so that /dev/b begins the next logical
    // line although no newline stands between them. If the two were read as one line, tape would
    // belong to /dev/a, which must end up with no flags.
    first += std::string(DEVTAB_LINE_MAX - first.size(), ' ');
    use_table(first + "/dev/b tape\n");
    ASSERT_NE(device_lookup("/dev/b"), nullptr);
    EXPECT_EQ(dev_entry.flags, DEV_TAPE);
    ASSERT_NE(device_lookup("/dev/a"), nullptr);
    EXPECT_EQ(dev_entry.flags, 0u);
}

TEST_F(Devtab, InternalTableWhenNoFileAndNoQebtab)
{
    device_entry* e = nullptr;
    // SetUp left QEBTAB unset and the fallback path pointing at an absent file. W058 comes once
    // for each table file that cannot be read, W065 when the internal table takes over.
    EXPECT_EQ(lookup_codes(nullptr, &e), "W058,W065");
    EXPECT_EQ(devtab_source_name, "internal device table");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, "/dev/rmt0");
    EXPECT_EQ(e->flags, DEV_REOPEN | DEV_RAWTAPE | DEV_TAPE | DEV_ADVANCE);
    EXPECT_EQ(e->zrerr, EIO);
    EXPECT_EQ(e->size, 0u);
    EXPECT_EQ(e->seek, 0);

    // The warnings come again at every lookup while the cause persists.
    EXPECT_EQ(lookup_codes("/dev/nrmt0", &e), "W058,W065");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->flags, DEV_NOREOPEN | DEV_TAPE | DEV_RAWTAPE | DEV_NOREWIND | DEV_ADVANCE);
    EXPECT_EQ(e->zrerr, EIO);
    EXPECT_EQ(lookup_codes("-", &e), "W058,W065");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->flags, 0u);
    EXPECT_EQ(e->zrerr, 0);
    // /dev/rmt is only a prefix of an internal entry's name, so nothing is found, yet the warnings
    // about the source still come.
    EXPECT_EQ(lookup_codes("/dev/rmt", &e), "W058,W065");
    EXPECT_EQ(e, nullptr);
    // Four lookups so far with two warnings each; the count is checked before the fifth lookup
    // below adds more.
    EXPECT_EQ(run_stats.warnings, 8);

    // The missing file is named.
    testing::internal::CaptureStderr();
    device_lookup(nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\"" + devtab_fallback_path + "\": can't access for read"),
              std::string::npos)
        << err;
}

TEST_F(Devtab, SourceChoice)
{
    // QEBTAB holding the table text.
    setenv("QEBTAB", "/dev/fd0 size=1440k", 1);
    // The source name starts out as the table text itself and the lookup replaces it with a label.
    // The second lookup leaves the label in place and must still get the text from QEBTAB.
    devtab_source_name = "/dev/fd0 size=1440k";
    device_entry* e = nullptr;
    EXPECT_EQ(lookup_codes(nullptr, &e), "");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, "/dev/fd0");
    EXPECT_EQ(e->size, 720u);
    EXPECT_EQ(devtab_source_name, "QEBTAB environment string");
    EXPECT_EQ(lookup_codes("/dev/fd0", &e), "");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(devtab_source_name, "QEBTAB environment string");

    // QEBTAB naming a file: the file, and the name stays.
    use_table("#+ MAXWRITES=3\n/dev/file size=1m\n");
    EXPECT_EQ(lookup_codes(nullptr, &e), "");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, "/dev/file");
    EXPECT_EQ(gparams.MAXWRITES, 3);
    EXPECT_EQ(devtab_source_name, dir.file("qebtab"));

    // No QEBTAB and no source name: the fallback file.
    unsetenv("QEBTAB");
    // use_table set both the variable and this name, so both have to go before the fallback path
    // can decide.
    devtab_source_name.clear();
    devtab_fallback_path = dir.file("qebtab");
    EXPECT_EQ(lookup_codes(nullptr, &e), "");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, "/dev/file");
    EXPECT_EQ(devtab_source_name, dir.file("qebtab"));

    // QEBTAB naming a table file that is not there: a missing table, never a
    // table whose one device is that path. A single word that is not a path,
    // or names an existing device, is still a table.
    devtab_fallback_path = dir.file("no-such-qebtab");
    // A missing path gives W058 for itself, W058 for the absent fallback and then W065 for the
    // internal table. The other rows count as table text and give no message; the last one is a
    // list of alternatives, whose first name is the default device.
    struct {
        std::string qebtab;
        const char* codes;
        const char* entry;  // the default device found
    } missing[] = {
        {dir.file("qebtab.typo"), "W058,W058,W065", "/dev/rmt0"},
        {dir.file("no-dir/qebtab"), "W058,W058,W065", "/dev/rmt0"},
        {"tape", "", "tape"},
        {"/dev/null", "", "/dev/null"},
        {"/dev/a|/dev/b", "", "/dev/a"},
    };
    for (const auto& m : missing) {
        setenv("QEBTAB", m.qebtab.c_str(), 1);
        // Renewed on each pass because the lookup before it overwrote the name with the source it
        // had used.
        devtab_source_name = m.qebtab;
        EXPECT_EQ(lookup_codes(nullptr, &e), m.codes) << m.qebtab;
        ASSERT_NE(e, nullptr) << m.qebtab;
        EXPECT_EQ(e->name, m.entry) << m.qebtab;
    }
    testing::internal::CaptureStderr();
    // Only QEBTAB changes here, and devtab_source_name keeps what the last pass of the loop left
    // in it; the message must still name the file from the environment.
    setenv("QEBTAB", dir.file("qebtab.typo").c_str(), 1);
    device_lookup(nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\"" + dir.file("qebtab.typo") + "\": can't access for read"),
              std::string::npos)
        << err;

    // A table without entries: no default device, but its directives count.
    use_table("# nothing here\n#+ MAXWRITES=4\n");
    EXPECT_EQ(lookup_codes(nullptr, &e), "");
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(gparams.MAXWRITES, 4);
}

TEST_F(Devtab, UnreadableTableFallsBackWithWarnings)
{
    use_table("/dev/mine size=1m\n");
    // Owner-only access shuts out the user id the child switches to. The child changes its group
    // first, since it could no longer do so after giving up root, and exits with 3 if either
    // change fails, so the test must start with the right to change ids. Messages go to a
    // temporary file because the child's stderr is matched against the expected summary line.
    chmod(dir.file("qebtab").c_str(), 0600);
    // Root reads every file: check as an ordinary user in a child process.
    EXPECT_EXIT(
        {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(3);
            FILE* messages = tmpfile();
            run_ctx.err = messages;
            device_entry* first = device_lookup(nullptr);
            std::string source = devtab_source_name;
            // The QEBTAB file name is never taken for table text later on.
            device_entry* second = device_lookup(nullptr);
            fflush(messages);
            rewind(messages);
            std::string text;
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, messages)) > 0)
                text.append(buf, n);
            fprintf(stderr, "codes=%s source=%s first=%s second=%s\n",
                    join(message_codes(text)).c_str(), source.c_str(),
                    first ? first->name.c_str() : "-", second ? second->name.c_str() : "-");
            _exit(text.find(dir.file("qebtab")) != std::string::npos ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "codes=W058,W058,W065,W058,W065 source=internal device table first=/dev/rmt0 "
        "second=/dev/rmt0");
}

TEST_F(Devtab, ParameterReport)
{
    // The report prints what the last lookup left in the globals, so the lookup has to come first.
    ASSERT_NE(lookup_in("#+ QEBTABONLY=YES\n"
                        "/dev/fd0 size=1440k rawtape zrerr=EIO|ENOSPC fmtcmd=\"fdformat %s\"\n",
                        "/dev/fd0"),
              nullptr);
    session.archive_name = "/dev/fd0";
    testing::internal::CaptureStdout();
    report_parameters();
    std::vector<std::string> lines = split_lines(testing::internal::GetCapturedStdout());

    std::vector<std::string> expected_head = {
        "**** environment variables / global qebtab parameters ****", ""};
    // Fatal on failure, because the range built next would run past the end of a shorter report.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), expected_head);

    // Keyword lines in table order, each section under its header.
    std::vector<std::string> globals, devices, *section = &globals;
    std::string device_header, system_line;
    bool in_system = false;
    for (size_t i = 2; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.empty())
            continue;
        if (l.rfind("**** qebtab parameters for device: ", 0) == 0) {
            device_header = l;
            section = &devices;
        } else if (l == "**** system info ****") {
            // Nothing switches this off again, so of the lines after the header the last non-empty
            // one is kept.
            in_system = true;
        } else if (in_system) {
            system_line = l;
        } else {
            section->push_back(l);
        }
    }
    // Values are shown as name=value and flags as "name: ON" or "name: OFF", so the name ends at
    // whichever of the two signs comes first.
    auto names_of = [](const std::vector<std::string>& ls) {
        std::vector<std::string> names;
        for (const std::string& l : ls)
            names.push_back(l.substr(0, l.find_first_of("=:")));
        return names;
    };
    // Whole lists are compared, so a missing, extra or misplaced keyword fails, not only a wrong
    // name.
    EXPECT_EQ(names_of(globals),
              std::vector<std::string>(std::begin(global_names), std::end(global_names)));
    EXPECT_EQ(names_of(devices),
              std::vector<std::string>(std::begin(device_names), std::end(device_names)));
    EXPECT_EQ(device_header, "**** qebtab parameters for device: /dev/fd0 ****");

    for (const char* line : {"QEBTABONLY=YES", "DEVNAMECHECK=YES", "MAXWRITES=1000",
                             "ZBUFSIZE=1050112", "MOUNTCMD=\"(null)\"",
                             "QEBHELP=\"/qeb/qebhelp\"", "QEBAUTOMOUNT=YES"})
        EXPECT_NE(std::find(globals.begin(), globals.end(), line), globals.end()) << line;
    // Shows how stored values are printed: 720 units of 2048 bytes return as 1440K, zrerr as the
    // combined number 29, fmtcmd with the device name already filled in, and a command that was
    // not set as (null).
    for (const char* line :
         {"devname=\"\"", "tape: OFF", "rawtape: ON", "format: ON", "resetcmd=\"(null)\"",
          "fmtcmd=\"fdformat /dev/fd0\"", "size=1440K", "bufsize=20480", "opentimeout=3600",
          "zrerr=29", "rmtsh=\"/usr/bin/rsh\"", "rmtsvr=\"/etc/rmt\""})
        EXPECT_NE(std::find(devices.begin(), devices.end(), line), devices.end()) << line;

    // "compile date: <date text> compiled on: <build system>"
    ASSERT_EQ(system_line.rfind("compile date: ", 0), 0u) << system_line;
    size_t on = system_line.find(" compiled on: ");
    ASSERT_NE(on, std::string::npos) << system_line;
    int ok = 0;
    // 14 is the length of "compile date: ", so the substring is the text between the two labels.
    // ok starts at 0 and must be set to 1 by the parser.
    parse_date(system_line.substr(14, on - 14).c_str(), &ok);
    EXPECT_EQ(ok, 1) << system_line;
    // " compiled on: " is also 14 characters long, so this requires some text after it.
    EXPECT_GT(system_line.size(), on + 14);
}

TEST_F(Devtab, ErrorCodeReport)
{
    testing::internal::CaptureStdout();
    report_error_codes();
    std::vector<std::string> lines = split_lines(testing::internal::GetCapturedStdout());
    // Four heading lines and then 74 names. The check is fatal because the fixed indexes below
    // depend on it.
    ASSERT_EQ(lines.size(), 4u + 74u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "**** error code definitions ****");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "EPERM=1");
    EXPECT_EQ(lines[8], "EIO=5");
    EXPECT_EQ(lines[31], "ENOSPC=28");
    // The list is not in numeric order throughout: EWOULDBLOCK shares 11 with EAGAIN and has a
    // line of its own, as EDEADLOCK does at the end.
    EXPECT_EQ(lines[38], "EWOULDBLOCK=11");
    EXPECT_EQ(lines.back(), "EDEADLOCK=35");
    // Every listed name decodes to the value it is shown with.
    for (size_t i = 4; i < lines.size(); ++i) {
        size_t eq = lines[i].find('=');
        ASSERT_NE(eq, std::string::npos) << lines[i];
        // The printed name is fed back through the decoder that zrerr and its like use, so the
        // report cannot offer a name that a table entry would read as another value.
        EXPECT_EQ(errno_value(lines[i].substr(0, eq).c_str()), std::stoi(lines[i].substr(eq + 1)))
            << lines[i];
    }
}
