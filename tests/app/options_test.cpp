// In-process tests of the option record: derived values that the binary does
// not print, the id lists and their time limits, and the file list.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "config/devtab.h"
#include "base/datesize.h"
#include "base/messages.h"
#include "app/options.h"
#include "app/startup.h"
#include "base/ids.h"
#include "base/privilege.h"
#include "base/session.h"
#include "base/signals.h"
#include "harness.h"
#include "select/patterns.h"
#include "select/translate.h"

namespace {

// argv built from strings, argv[0] "qeb".
struct command_line {
    std::vector<std::string> words;
    std::vector<char*> argv;
    // Builds argv in two passes: all of words first, then the pointers into it. Taken during the
    // first pass, a pointer could dangle, since push_back may move the strings and a short text is
    // stored inside the string object itself.
    explicit command_line(std::vector<std::string> args)
    {
        words.push_back("qeb");
        for (auto& a : args)
            words.push_back(a);
        for (auto& w : words)
            argv.push_back(w.data());
        // As in main, argv ends with a null pointer that argc() does not count: {"-t"} gives
        // argc() 2 and three elements in argv.
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
};

// Fixture for tests that parse a command line in this process. validate() does what start-up does
// with the arguments and leaves its results in the globals run_opts, run_ctx, session and gparams,
// which the tests then read.
class Options : public testing::Test {
protected:
    temp_dir dir;
    std::string archive;

    // Table-driven tests also call this by hand before each case, because the options are globals
    // and would carry over from the case before. The temp dir is a member and survives such a
    // call, so files written earlier in the test are still there.
    void SetUp() override
    {
        reset_base_for_tests();
        reset_config_for_tests();
        reset_select_for_tests();
        reset_app_for_tests();
        run_ctx.real_uid = getuid();
        run_ctx.real_gid = getgid();
        dir.write("qebtab", "- size=0 seek=0\n");
        setenv("QEBTAB", dir.file("qebtab").c_str(), 1);
        // A QEBDEV inherited from the tester's shell would otherwise name the archive in the runs
        // that give no -f.
        unsetenv("QEBDEV");
        // Side files of the run live in the temp dir, never in /etc.
        for (const char* name : {"QEBXPAT", "QEBRAW", "QEBSMARTREST", "QEBREMOVELOG"})
            setenv(name, dir.file(name).c_str(), 1);
        setenv("QEBTMPDIR", dir.path.c_str(), 1);
        // Also set directly, for the tests that use the run's functions without going through
        // validate().
        gparams.QEBXPAT = dir.file("QEBXPAT");
        gparams.QEBRAW = dir.file("QEBRAW");
        gparams.QEBTMPDIR = dir.path;
        devtab_source_name = dir.file("qebtab");
        archive = dir.file("arch");
    }

    // Parse and validate a command line; the archive is `archive` unless -f is given.
    void validate(std::vector<std::string> args, bool add_device = true)
    {
        // Both insertions go to the front, the path first and then "-f" before it, so {"-t"}
        // becomes {"-f", archive, "-t"}. The fixture's archive thus precedes any -f that the test
        // passes itself.
        if (add_device) {
            args.insert(args.begin(), archive);
            args.insert(args.begin(), "-f");
        }
        line = std::make_unique<command_line>(args);
        parse_command_line(line->argc(), line->argv.data());
        validate_options(line->argc(), line->argv.data());
    }

    // Needs a validate() before it: line is null until then, and the same argv has to be walked
    // again.
    void collect() { collect_file_arguments(line->argc(), line->argv.data()); }

    // Kept beyond validate() because collect() passes the same words a second time.
    std::unique_ptr<command_line> line;
};

TEST(AllDigits, Cases)
{
    // Signs, blanks and points are refused as well as letters, and neither an empty nor a null
    // text counts as digits.
    struct { const char* text; bool expected; } cases[] = {
        {"0", true}, {"0123456789", true}, {"", false}, {"12a", false},
        {"-1", false}, {" 1", false}, {"1.0", false}, {nullptr, false},
    };
    // A null const char* must not be streamed into the failure message, hence the substitute text.
    for (const auto& c : cases)
        EXPECT_EQ(all_digits(c.text), c.expected) << (c.text ? c.text : "(null)");
}

TEST(IdLists, NamesAndIdsInFull32Bits)
{
    // Two ids lie above 2147483647, the largest signed 32-bit value, to show that nothing on the
    // way cuts them down or turns them negative in print.
    password_list = {{"root", 0}, {"big", 4000000000u}, {"toor", 0}, {"alice", 1000}};
    group_list = {{"wheel", 0}, {"huge", 3000000000u}};
    EXPECT_STREQ(uid_to_name(0), "root");  // the first entry of an id wins
    EXPECT_STREQ(uid_to_name(4000000000u), "big");
    // An id without an entry comes back as its decimal digits, here one above an id that has a
    // name.
    EXPECT_STREQ(uid_to_name(4000000001u), "4000000001");
    EXPECT_STREQ(gid_to_name(3000000000u), "huge");
    EXPECT_STREQ(gid_to_name(7), "7");
    EXPECT_EQ(name_to_uid("alice"), 1000);
    // The lookup reports an unknown name as -1, so its result is signed. The cast compares the 32
    // bits of the id: held in a signed 32-bit int, 4000000000 would read as -294967296.
    EXPECT_EQ(static_cast<uint32_t>(name_to_uid("big")), 4000000000u);
    // The whole name must match; a prefix of "alice" is unknown.
    EXPECT_EQ(name_to_uid("ali"), -1);
    EXPECT_EQ(name_to_uid("nobody-here"), -1);
    // The lists are global and this test has no fixture to reset them.
    password_list.clear();
    group_list.clear();
}

TEST(IdLists, SystemPasswordListHasRoot)
{
    read_password_list();
    EXPECT_STREQ(uid_to_name(0), "root");
    EXPECT_EQ(name_to_uid("root"), 0);
    password_list.clear();
}

// A database of `entries` names; entry number `slow` (from 0) takes
// `slow_ms` milliseconds, every entry takes `each_ms`.
static int source_position, source_entries, source_slow, source_slow_ms, source_each_ms;

// Stands in for the system database: each call delivers the next entry and false marks the end.
// Entry n is named "user" followed by n and has the id 100 + n. It works from the static variables
// above, so prepare_source() must run before every read.
static bool test_source(char* name, size_t size, uint32_t* id)
{
    if (source_position >= source_entries)
        return false;
    // The slow entry's delay comes on top of the one each entry has.
    int ms = source_each_ms + (source_position == source_slow ? source_slow_ms : 0);
    if (ms > 0) {
        // Splits milliseconds into seconds and nanoseconds: 5000 gives 5 s and 0 ns, 300 gives 0 s
        // and 300000000 ns.
        struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
        // When a signal interrupts the sleep, nanosleep stores the time left in t and the loop
        // sleeps on. A handler that merely returns therefore does not shorten the delay; the
        // reader has to abandon the call to meet its limit.
        while (nanosleep(&t, &t) != 0) {
        }
    }
    snprintf(name, size, "user%d", source_position);
    *id = 100 + source_position++;
    return true;
}

// Rewinds the source as well as setting its delays, since the position stays where the last read
// stopped. Positions start at 0, so a slow of -1 means that no entry is slow.
static void prepare_source(int entries, int slow, int slow_ms, int each_ms)
{
    source_position = 0;
    source_entries = entries;
    source_slow = slow;
    source_slow_ms = slow_ms;
    source_each_ms = each_ms;
}

// Counts deliveries to the test's own handler. It must stay 0: the alarms that read_id_list uses
// for its limit may not reach the handler of its caller.
static int alarm_caught;
static void test_alarm_handler(int) { ++alarm_caught; }

TEST(IdLists, TimeLimitDropsTheListAndPutsThePreviousAlarmBack)
{
    struct sigaction mine, saved, after;
    memset(&mine, 0, sizeof mine);
    mine.sa_handler = test_alarm_handler;
    sigaction(SIGALRM, &mine, &saved);
    // An alarm of the caller's is already pending when the reads begin; its remaining time is
    // checked at the end.
    alarm(100);

    std::vector<id_name> list;
    prepare_source(5, -1, 0, 0);
    // The limit is 1 second. With true it applies to each entry, with false to the list as a
    // whole.
    EXPECT_EQ(read_id_list(test_source, 1, true, list), 0);
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[4].name, "user4");
    EXPECT_EQ(list[4].id, 104u);

    // One entry hangs beyond the per-entry limit.
    prepare_source(5, 2, 5000, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_id_list(test_source, 1, true, list), -1);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Entries 0 and 1 had arrived before entry 2 hung; a list that is cut short is dropped, not
    // kept in part.
    EXPECT_TRUE(list.empty());
    // Lies between the limit of 1 second and the 5 seconds of the hanging entry, with room for a
    // slow machine.
    EXPECT_LT(seconds, 3.0);

    // Each entry is quick, but the whole list is not.
    prepare_source(50, -1, 0, 300);
    // Fifty entries of 300 ms would take 15 seconds. The limit of 1 second falls within the
    // fourth, so the source stops far below the ten allowed for.
    EXPECT_EQ(read_id_list(test_source, 1, false, list), -1);
    EXPECT_TRUE(list.empty());
    EXPECT_LT(source_position, 10);

    // With a null new action, sigaction only reports the one in force.
    sigaction(SIGALRM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, test_alarm_handler);
    // alarm(0) cancels the pending alarm and returns its remaining seconds. About 2 of the 100
    // have passed; 0 would mean that the caller's alarm was lost.
    unsigned left = alarm(0);
    EXPECT_GT(left, 90u);
    EXPECT_LE(left, 100u);
    EXPECT_EQ(alarm_caught, 0);
    sigaction(SIGALRM, &saved, nullptr);
}

TEST_F(Options, BufferAndMediaSizes)
{
    // Buffers are in bytes and rounded up to whole blocks of 2048, so 3000 gives 4096. Media sizes
    // are in blocks: 1000k is 1024000 / 2048 = 500. A default buffer of 20480 holds 10 blocks,
    // which makes 510 of 515, while a 10k buffer holds 5 and keeps all 515.
    struct { std::vector<std::string> args; uint32_t buffer, media; } cases[] = {
        {{"-t"}, 20480, 0},
        {{"-t", "-b", "10k"}, 10240, 0},
        {{"-t", "-b", "3000"}, 4096, 0},
        {{"-t", "-b", "2048"}, 2048, 0},
        {{"-t", "-s", "1000k"}, 20480, 500},
        {{"-t", "-s", "1030k"}, 20480, 510},  // 515 blocks, rounded down to whole buffers
        {{"-t", "-b", "10k", "-s", "1030k"}, 10240, 515},
        {{"-t", "-b", "1b", "-s", "7b"}, 2048, 7},
    };
    for (const auto& c : cases) {
        SetUp();
        validate(c.args);
        std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(run_opts.buffer_size, c.buffer) << label;
        EXPECT_EQ(run_opts.media_size, c.media) << label;
        EXPECT_EQ(run_opts.media_size_known, c.media != 0) << label;
    }
}

TEST_F(Options, ZeroBufferBecomesOneBlock)
{
    testing::internal::CaptureStderr();
    validate({"-t", "-b", "0"});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(run_opts.buffer_size, 2048u);
    EXPECT_NE(err.find("[W094] warning - buffer size automatically adjusted to 2Kb"), std::string::npos)
        << err;
}

TEST_F(Options, LetterChoices)
{
    // The first row shows the values without -P. A capital letter switches its option on and a
    // small one off, read from left to right, so "FEf" ends with F off. A date given with -n
    // switches archive_directories off unless -P P asks for it.
    struct { std::vector<std::string> args; bool PA, PE, PF, PP; } cases[] = {
        {{"-t"}, false, true, false, true},
        {{"-t", "-P", "fF"}, false, true, true, true},      // the last letter wins
        {{"-t", "-P", "FEf"}, false, true, false, true},
        {{"-t", "-P", "epz?"}, false, false, false, false},  // other characters ignored
        {{"-t", "-n", "1-Jan-1999"}, false, true, false, false},
        {{"-t", "-n", "1-Jan-1999", "-P", "P"}, false, true, false, true},
        {{"-t", "-P", "A"}, true, true, false, true},
    };
    for (const auto& c : cases) {
        SetUp();
        validate(c.args);
        std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(run_opts.relative_paths, c.PA) << label;
        EXPECT_EQ(run_opts.descend_named_directories, c.PE) << label;
        EXPECT_EQ(run_opts.flat_list, c.PF) << label;
        EXPECT_EQ(run_opts.archive_directories, c.PP) << label;
        // Name translation goes along with relative_paths in every row.
        EXPECT_EQ(translation_on, c.PA) << label;
    }
}

TEST_F(Options, ReplaceAndSpecialLetters)
{
    validate({"-x", "-u", "rq", "-Q", "HV"});
    EXPECT_TRUE(run_opts.replace_regular_files);
    EXPECT_TRUE(run_opts.replace_after_asking);
    // Letters not given leave their options off; the same holds for -Q below.
    EXPECT_FALSE(run_opts.replace_all || run_opts.replace_block_devices || run_opts.replace_char_devices || run_opts.replace_directories || run_opts.replace_symlinks ||
                 run_opts.replace_fifos);
    EXPECT_TRUE(run_opts.threshold_for_every_file && run_opts.quiet_volume_warnings);
    EXPECT_FALSE(run_opts.restore_raw_without_names || run_opts.label_is_text || run_opts.refuse_busy_programs || run_opts.translate_link_targets || run_opts.test_archive);

    // An argument longer than the letter set is not checked.
    SetUp();
    // The first letter still takes effect although the characters after it are no option letters.
    validate({"-x", "-u", "f?????????", "-Q", "T-------"});
    EXPECT_TRUE(run_opts.replace_regular_files);
    EXPECT_TRUE(run_opts.test_archive);
}

TEST_F(Options, DateSelection)
{
    int ok = 0;
    // The expected date comes from the same parser, so the test does not depend on the time zone.
    time_t jan1 = parse_date("1-Jan-1999", &ok);
    ASSERT_EQ(ok, 1);
    dir.write("stamp", "x");
    // The access time comes first, then the modification time. They differ so that the cases with
    // "!" show which one becomes the selection date: the modification time, 900000000.
    struct utimbuf times = {1000000, 900000000};
    ASSERT_EQ(utime(dir.file("stamp").c_str(), &times), 0);

    // Up to three letters after the comma choose the times to compare, in either case. With none
    // chosen, or an invalid one among them as in "ax", the modification time alone is used and the
    // date still counts.
    struct {
        std::string argument;
        time_t date;
        bool before, atime, ctime, mtime;
        const char* description;
    } cases[] = {
        {"1-Jan-1999,am", jan1, false, true, false, true, "access|modify"},
        {"1-Jan-1999,C", jan1, false, false, true, false, "create"},
        {"1-Jan-1999,ax", jan1, false, false, false, true, "modify"},  // invalid kind list
        {"1-Jan-1999,", jan1, false, false, false, true, "modify"},    // no kind chosen
        // More than three characters after the comma: all of it is the date.
        {"1-Jan-1999,abcd", parse_date("1-Jan-1999,abcd", nullptr), false, false, false, true,
         "modify"},
        {"!" + dir.file("stamp"), 900000000, true, false, false, true, "modify"},
        {"!" + dir.file("stamp") + ",c", 900000000, true, false, true, false, "create"},
    };
    for (const auto& c : cases) {
        SetUp();
        validate({"-t", "-n", c.argument});
        EXPECT_EQ(run_opts.selection_date, c.date) << c.argument;
        EXPECT_EQ(run_opts.select_on_or_before, c.before) << c.argument;
        EXPECT_EQ(run_opts.select_by_atime, c.atime) << c.argument;
        EXPECT_EQ(run_opts.select_by_ctime, c.ctime) << c.argument;
        EXPECT_EQ(run_opts.select_by_mtime, c.mtime) << c.argument;
        EXPECT_EQ(run_opts.selection_kinds, c.description) << c.argument;
    }
}

TEST_F(Options, CompressionModeAndThreshold)
{
    // The default threshold is 2560 bytes, but 2097152 when extracting; a size given with -S
    // replaces it. Listing with -Z keeps the flag yet has no mode, and with "-cd" creation decides
    // the mode.
    struct { std::vector<std::string> args; int mode, flags; uint32_t threshold; } cases[] = {
        {{"-c"}, ZMODE_NONE, 0, 2560},
        {{"-c", "-Z"}, ZMODE_CREATE, COMPRESS_ALL, 2560},
        {{"-c", "-S", "10k"}, ZMODE_CREATE, COMPRESS_BY_SIZE, 10240},
        {{"-e", "-Z"}, ZMODE_ESTIMATE, COMPRESS_ALL, 2560},
        {{"-e"}, ZMODE_NONE, 0, 2560},
        {{"-x", "-Z"}, ZMODE_EXTRACT, COMPRESS_ALL, 2097152},
        {{"-d", "-S", "1m"}, ZMODE_DIFF, COMPRESS_BY_SIZE, 1048576},
        {{"-t", "-Z"}, ZMODE_NONE, COMPRESS_ALL, 2560},
        {{"-cd", "-Z"}, ZMODE_CREATE, COMPRESS_ALL, 2560},
    };
    for (const auto& c : cases) {
        SetUp();
        validate(c.args);
        std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(run_opts.compression_mode, c.mode) << label;
        EXPECT_EQ(run_opts.compression_flags, c.flags) << label;
        EXPECT_EQ(run_opts.compress_threshold, c.threshold) << label;
    }
}

TEST_F(Options, DevicesAndTheirEntry)
{
    validate({"-t", "-f", dir.file("second"), "-f", dir.file("third")});
    // The first -f names the archive in use; the list holds all three in the order given.
    EXPECT_EQ(session.archive_name, archive);
    ASSERT_EQ(run_opts.devices.size(), 3u);
    EXPECT_EQ(run_opts.devices[2], dir.file("third"));
    EXPECT_EQ(run_opts.device_count, 3);
    EXPECT_TRUE(run_opts.device_without_entry);

    SetUp();
    // Must follow SetUp, which removes the variable. The run then gets no -f.
    setenv("QEBDEV", dir.file("from-env").c_str(), 1);
    validate({"-t"}, false);
    unsetenv("QEBDEV");
    EXPECT_EQ(session.archive_name, dir.file("from-env"));
    EXPECT_TRUE(run_opts.devices.empty());  // only -f devices are cycled through
}

TEST_F(Options, ArchiveOnStandardOutputMovesListings)
{
    validate({"-c", "-f", "-"}, false);
    // The archive itself occupies standard output here, and listing lines would end up in the
    // middle of it.
    EXPECT_EQ(run_ctx.out, run_ctx.err);
    SetUp();
    validate({"-t", "-f", "-"}, false);
    // When reading, "-" does not take standard output, so listings stay there.
    EXPECT_EQ(run_ctx.out, stdout);
}

TEST_F(Options, InteractionForms)
{
    // "b" alone names both devices with their default paths; the "q," and "r," forms below set one
    // each.
    EXPECT_TRUE(parse_interaction_option("b"));
    EXPECT_EQ(run_ctx.query_device, "/dev/qeb.q");
    EXPECT_EQ(run_ctx.reply_device, "/dev/qeb.r");
    EXPECT_TRUE(run_ctx.query_named && run_ctx.reply_named);

    SetUp();
    EXPECT_TRUE(parse_interaction_option(("q," + dir.file("questions")).c_str()));
    EXPECT_EQ(run_ctx.query_device, dir.file("questions"));
    EXPECT_TRUE(run_ctx.query_named);
    EXPECT_FALSE(run_ctx.reply_named);
    // A second option adds to the first, so questions and answers can go to different files.
    EXPECT_TRUE(parse_interaction_option(("r," + dir.file("answers")).c_str()));
    EXPECT_EQ(run_ctx.reply_device, dir.file("answers"));

    testing::internal::CaptureStderr();
    // In turn: an unknown letter, an empty path, a listing without its file, a doubled letter, an
    // unknown letter with a path, and nothing at all.
    for (const char* bad : {"x", "q,", "l", "bb", "z,file", ""})
        EXPECT_FALSE(parse_interaction_option(bad)) << bad;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message_codes(err), std::vector<std::string>(6, "E098")) << err;
    EXPECT_NE(err.find("[E098] warning - don't understand -I option 'z,file'"), std::string::npos);
    // Each refusal adds to the error count although its text says warning.
    EXPECT_EQ(run_stats.errors, 6);
}

TEST_F(Options, ListingFileBecomesTheOutputStream)
{
    testing::internal::CaptureStderr();
    // The directory does not exist, so the file cannot be opened; the option fails and output
    // stays on stdout.
    EXPECT_FALSE(parse_interaction_option(("l," + dir.file("missing/list")).c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has_code(err, "E016")) << err;
    EXPECT_EQ(run_ctx.out, stdout);

    dir.write("list", "old contents that must go\n");
    ASSERT_TRUE(parse_interaction_option(("l," + dir.file("list")).c_str()));
    ASSERT_NE(run_ctx.out, stdout);
    append_report_line("a listing line");
    flush_report_line();
    // Closing writes out what the stream still buffers, which the read below depends on. The
    // global then goes back to stdout, so that nothing later writes to a closed stream.
    fclose(run_ctx.out);
    run_ctx.out = stdout;
    EXPECT_EQ(dir.read("list"), "a listing line\n");
}

TEST_F(Options, FileArgumentsInOrder)
{
    validate({"-c", "b/one", "a", "b/two"});
    collect();
    EXPECT_EQ(run_opts.file_list, (std::vector<std::string>{"b/one", "a", "b/two"}));

    SetUp();
    validate({"-c"});
    collect();
    // Creation without names takes the working directory.
    EXPECT_EQ(run_opts.file_list, std::vector<std::string>{"."});

    SetUp();
    validate({"-t"});
    collect();
    EXPECT_TRUE(run_opts.file_list.empty());  // reading modes with no names select everything
}

TEST_F(Options, RootAloneLowersTheMatchLevel)
{
    validate({"-t", "-m", "/"});
    collect();
    // Only a lone "/" in a reading mode lowers the level to 1. Creation keeps 2, and so does a
    // second name beside the root, as the later cases show.
    EXPECT_EQ(gparams.MATCHLEVEL, 1);
    EXPECT_TRUE(run_opts.root_filesystem_only);
    // The run adopted it: the next device (a media change) does not undo it.
    device_lookup(nullptr);
    EXPECT_EQ(gparams.MATCHLEVEL, 1);

    SetUp();
    validate({"-c", "-m", "/"});
    collect();
    EXPECT_EQ(gparams.MATCHLEVEL, 2);
    EXPECT_FALSE(run_opts.root_filesystem_only);

    SetUp();
    validate({"-t", "/", "/usr"});
    collect();
    EXPECT_EQ(gparams.MATCHLEVEL, 2);
}

// Run the file-list collection with standard input read from a file.
class StdinList : public Options {
protected:
    std::string remaining;  // what the collection left unread on standard input

    // Runs collect() with descriptor 0 pointing at a file that holds the input, then puts the old
    // standard input back. Returns what went to standard error. validate() must have run before.
    std::string collect_from(const std::string& input)
    {
        dir.write("stdin", input);
        int saved = dup(0);
        int fd = open(dir.file("stdin").c_str(), O_RDONLY);
        dup2(fd, 0);
        close(fd);
        testing::internal::CaptureStderr();
        collect();
        std::string err = testing::internal::GetCapturedStderr();
        char rest[256];
        // Reads the descriptor directly, past any stdio buffer, so it continues at the file offset
        // the collection left. Input that was merely buffered would be missing here as well.
        ssize_t n = read(0, rest, sizeof rest);
        // A failed read returns -1, which counts as nothing left.
        remaining.assign(rest, n > 0 ? n : 0);
        dup2(saved, 0);
        close(saved);
        return err;
    }
};

TEST_F(StdinList, LinesBecomeNamesAndOverlongLinesAreRefusedWhole)
{
    validate({"-c", "-"});
    ASSERT_TRUE(run_ctx.files_from_stdin);
    // 1023 characters is the longest name accepted.
    std::string longest(1023, 'k');
    std::string too_long(1100, 'x');
    std::string err = collect_from("a\n\nb c\n" + too_long + "\n" + longest + "\nlast");
    // The empty line yields no name, and the last line counts without its newline. Of the 1100
    // characters refused, the 77 beyond the limit do not turn up as a name of their own.
    EXPECT_EQ(run_opts.file_list, (std::vector<std::string>{"a", "b c", longest, "last"}));
    EXPECT_EQ(message_codes(err), std::vector<std::string>{"E135"});
    EXPECT_NE(err.find("path beginning with \"" + std::string(1023, 'x') +
                       "\" too large (1023 characters max)"),
              std::string::npos);
}

TEST_F(StdinList, FlatListIsLeftForTheWalk)
{
    validate({"-c", "-P", "F", "-"});
    ASSERT_TRUE(run_ctx.files_from_stdin);
    collect_from("a\nb\n");
    EXPECT_TRUE(run_opts.file_list.empty());
    // Not a byte may be consumed, or the walk would miss the first names.
    EXPECT_EQ(remaining, "a\nb\n");
}

// The handlers' actions as they run at a safe point.
TEST(SignalActions, TerminateEndsTheRunWithStatus2)
{
    // The statement runs in a child process, whose exit status and standard error are checked, so
    // ending the run does not end the tests.
    EXPECT_EXIT(
        {
            session.pass_letter = 't';
            fatal_action(SIGTERM);
        },
        testing::ExitedWithCode(2), "\\[E157\\] error - received terminate signal \\(SIGTERM\\)");
}

TEST(SignalActions, InterruptEndsTheRunOutsideCreationAndExtraction)
{
    EXPECT_EXIT(
        {
            session.pass_letter = 't';
            interrupt_action(SIGINT);
        },
        testing::ExitedWithCode(2), "\\[E159\\] error - received interrupt signal \\(SIGINT\\)");
}

TEST(SignalActions, InterruptDuringCreationLetsThePassStop)
{
    // Status 7 shows two things: interrupt_action returned instead of ending the run with 2, and
    // it set the flag by which the pass stops. The message is still printed.
    EXPECT_EXIT(
        {
            session.pass_letter = 'c';
            interrupt_action(SIGINT);
            _exit(interrupted ? 7 : 8);
        },
        testing::ExitedWithCode(7), "E159");
}

}  // namespace

// Temporary files go into QEBTMPDIR as set, and an empty setting means the
// working directory, never the root of the file system.
TEST_F(Options, TemporaryFilesStayInTheirDirectory)
{
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    // With an empty setting the file is created in the working directory, so the test moves into
    // the temp dir first and returns at the end.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    struct Case {
        std::string setting;
        std::string prefix;
    } cases[] = {
        {dir.path, dir.path + "/tmp.b"},
        {dir.path + "/", dir.path + "/tmp.b"},
        {"", "./tmp.b"},
    };
    for (const Case& c : cases) {
        gparams.QEBTMPDIR = c.setting;
        std::string name;
        int fd = make_temp_file(gparams.QEBTMPDIR, &name);
        ASSERT_GE(fd, 0) << c.setting;
        close(fd);
        // rfind from position 0 is a starts-with test. A trailing slash in the setting must not be
        // doubled in the name.
        EXPECT_EQ(name.rfind(c.prefix, 0), 0u) << c.setting << " gave " << name;
        // Six characters follow the prefix and make the name unique.
        EXPECT_EQ(name.size(), c.prefix.size() + 6) << name;
        // Succeeds only if the file really exists under the reported name.
        EXPECT_EQ(unlink(name.c_str()), 0) << name;
    }
    gparams.QEBTMPDIR = dir.path + "/missing";
    std::string name;
    // A missing directory is not created; the call fails and errno still tells why, so it is
    // checked before any other system call.
    EXPECT_EQ(make_temp_file(gparams.QEBTMPDIR, &name), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(chdir(here), 0);
}
