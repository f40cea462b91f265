// Hostile device tables, global parameters and raw-partition tables: the
// program may warn and refuse, but never crash, hang or touch memory it does
// not own, and an entry written after any amount of damage is still found.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config_fuzz.h"
#include "config/devtab.h"
#include "device/raw.h"
#include "base/session.h"
#include "harness.h"

namespace {

const std::vector<std::string> good_table_lines = {
    "/dev/rmt0|/dev/tape size=150m bufsize=32k tape rawtape",
    "/dev/rmt1 | /dev/rmt2 |/dev/rmt3 maxbufsize=64k minbufsize=1000",
    "#+ MAXWRITES=2000",
    "#+ ZBUFSIZE=5000",
    "  #+ MATCHLEVEL=1",
    "# a comment",
    "",
    "/dev/st0 \\",
    "\ttape norewind advance zrerr=EIO|ENOSPC prerr=-5 wperr=EROFS|EACCES",
    "/dev/fd0 fmtcmd=\"fdformat %s\" size=1440k rmtsh=\"/bin/false x\" devname=\"floppy one\"",
    "- size=0 seek=0 endnulls=4k",
    "/dev/nst0 ederr=ENOSPC openretries=3 iotimeout=5 resetcmd=\"true\" shmseg=4 shmmax=1m",
};

// The entry appended after the damage, on a line of its own.
const char sentinel_entry[] = "\n\n/dev/qebsentinel size=1440k bufsize=40k\n";

// The parameter report names the sentinel entry with its decoded values.
::testing::AssertionResult reports_sentinel(const run_result& r)
{
    ::testing::AssertionResult clean = ended_cleanly(r);
    if (!clean)
        return clean;
    for (const char* expected : {"qebtab parameters for device: /dev/qebsentinel", "size=1440K",
                                 "bufsize=40960"})
        if (r.out.find(expected) == std::string::npos)
            return ::testing::AssertionFailure() << "no \"" << expected << "\" in\n"
                                                 << r.out.substr(0, 3000) << r.err.substr(0, 2000);
    return ::testing::AssertionSuccess();
}

// A small tree to archive.
void make_tree(const temp_dir& dir)
{
    dir.mkdir("data/sub");
    std::string bytes;
    for (int i = 0; i < 30000; ++i)
        bytes += static_cast<char>(i * 7 + i / 251);
    dir.write("data/f1", bytes);
    dir.write("data/sub/f2", std::string(5000, 'q'));
    dir.write("data/empty", "");
}

}  // namespace

TEST(DevtabFuzz, DamagedTableFilesNeverCrashAndTheEntryAfterThemIsFound)
{
    temp_dir dir;
    qeb_env env(dir);
    env.timeout_seconds = 20;
    fuzz_rounds("qebtab", fuzz_seed(20261221), 100, [&](std::mt19937& random, std::string& input) {
        input = hostile_text(random, good_table_lines) + sentinel_entry;
        dir.write("qebtab", input);
        ::testing::AssertionResult v =
            reports_sentinel(run_qeb(env, {"-hh", "-B", "-f", "/dev/qebsentinel"}));
        if (!v)
            return v;
        return ended_cleanly(run_qeb(env, {"-h", "-B"}));
    });
}

TEST(DevtabFuzz, DamagedTableTextInTheEnvironmentNeverCrashes)
{
    temp_dir dir;
    qeb_env env(dir);
    env.timeout_seconds = 20;
    fuzz_rounds("qebtab_text", fuzz_seed(20261222), 100, [&](std::mt19937& random, std::string& input) {
        input = hostile_text(random, good_table_lines, false);
        if (input.size() > 100000)  // one environment string holds at most 128 Kb
            input.resize(100000);
        input += sentinel_entry;
        env.vars["QEBTAB"] = input;
        return reports_sentinel(run_qeb(env, {"-hh", "-B", "-f", "/dev/qebsentinel"}));
    });
}

// The keywords a real run acts on, with hostile values, for the archive
// itself; creation and listing may refuse but never crash, and when both
// succeed every file is in the listing. The waits (iowait) are left out:
// they are honoured as written, however long.
TEST(DevtabFuzz, HostileEntryValuesForTheArchiveInUse)
{
    temp_dir dir;
    make_tree(dir);
    qeb_env env(dir);
    env.timeout_seconds = 30;
    const std::vector<std::string> keywords = {
        "size", "bufsize", "asbufsize", "maxbufsize", "minbufsize", "blocksize", "endnulls",
        "shmseg", "shmmax", "shmall", "seek", "prerr", "pwerr", "zrerr", "zwerr", "frerr",
        "fwerr", "wperr", "ederr", "openretries", "iotimeout", "opentimeout", "maxrewindtime",
        "minrewindtime", "devname", "rmtsh", "rmtsvr"};
    const std::vector<std::string> flags = {"tape", "rawtape", "reblocks", "ignoreclose",
                                            "noautoscan", "rawfloppy", "shmcopy", "norewind",
                                            "advance", "openrw", "largefile", "noreopen", "reopen"};
    const std::string archive = dir.file("archive");
    fuzz_rounds("entry_values", fuzz_seed(20261223), 100, [&](std::mt19937& random, std::string& input) {
        input = archive;
        size_t count = std::uniform_int_distribution<size_t>(1, 6)(random);
        for (size_t i = 0; i < count; ++i) {
            if (random() % 4 == 0) {
                input += " " + flags[random() % flags.size()];
                continue;
            }
            std::string value = hostile_value(random);
            for (char& c : value)  // one token: no white space, no quotes
                if (c == ' ' || c == '\t' || c == '\r' || c == '"' || c == '\v' || c == '\f' || c == '\\')
                    c = 'x';
            input += " " + keywords[random() % keywords.size()] + "=" + value;
        }
        dir.write("qebtab", input + "\n");
        unlink(archive.c_str());
        run_result made = run_qeb(env, {"-c", "-B", "-f", archive, "data"});
        ::testing::AssertionResult v = ended_cleanly(made);
        if (!v)
            return v << " (creating)";
        run_result listed = run_qeb(env, {"-t", "-B", "-f", archive});
        v = ended_cleanly(listed);
        if (!v)
            return v << " (listing)";
        if (made.status == 0 && listed.status == 0)
            for (const char* name : {"data/f1", "data/sub/f2", "data/empty"})
                if (listed.out.find(name) == std::string::npos)
                    return ::testing::AssertionFailure() << name << " missing from the listing\n"
                                                         << listed.out << listed.err;
        return ::testing::AssertionSuccess();
    });
}

// Every global parameter taken from the environment with hostile values:
// the parameter report, then an archive written and restored with
// compression. When both runs succeed and only parameters that select
// nothing were set, the restored files are exact.
TEST(DevtabFuzz, HostileGlobalParametersFromTheEnvironment)
{
    temp_dir dir;
    make_tree(dir);
    qeb_env env(dir);
    env.timeout_seconds = 30;
    // Commands (MOUNTCMD, UNMOUNTCMD) are run as written and stay out; paths
    // are kept inside the temporary directory.
    const std::vector<std::string> numbers_and_answers = {
        "QEBTABONLY", "DEVNAMECHECK", "MATCHLEVEL", "MAXFILENAMELEN", "MAXWRITES",
        "OVERWRITEPROTECT", "READCHECKLEVEL", "RECYCLEDAYS", "ZBUFSIZE", "ZINBUFSIZE",
        "DIRDATESELECT", "ZOUTBUFSIZE", "QEBMAXWARNINGS", "QEBMAXERRORS", "QEBAUTOMOUNT",
        "QEBTHREADS"};
    const std::vector<std::string> paths = {"QEBXPAT", "QEBRAW", "QEBSMARTREST", "QEBREMOVELOG",
                                            "QEBTMPDIR"};
    const std::vector<std::string> selective = {"QEBTABONLY", "MATCHLEVEL", "MAXFILENAMELEN",
                                                "QEBMAXWARNINGS", "QEBMAXERRORS", "QEBTMPDIR"};
    const qeb_env plain(dir);
    const std::string archive = dir.file("archive");
    fuzz_rounds("global_env", fuzz_seed(20261224), 100, [&](std::mt19937& random, std::string& input) {
        env.vars = plain.vars;
        input.clear();
        bool exact = true;
        size_t count = std::uniform_int_distribution<size_t>(1, 6)(random);
        for (size_t i = 0; i < count; ++i) {
            bool path = random() % 4 == 0;
            const std::string& name = path ? paths[random() % paths.size()]
                                           : numbers_and_answers[random() % numbers_and_answers.size()];
            std::string value = hostile_value(random);
            if (path)
                value = dir.file("p_") + value;
            if (value.size() > 100000)
                value.resize(100000);
            env.vars[name] = value;
            input += name + "=" + value + "\n";
            for (const std::string& s : selective)
                exact = exact && s != name;
        }
        ::testing::AssertionResult v = ended_cleanly(run_qeb(env, {"-hh", "-B"}));
        if (!v)
            return v << " (report)";
        unlink(archive.c_str());
        run_result made = run_qeb(env, {"-c", "-Z", "-B", "-f", archive, "data"});
        v = ended_cleanly(made);
        if (!v)
            return v << " (creating)";
        int ignored = system(("rm -rf '" + dir.file("out") + "'").c_str());
        (void)ignored;
        dir.mkdir("out");
        qeb_env inside = env;
        inside.cwd = dir.file("out");
        run_result restored = run_qeb(inside, {"-x", "-B", "-f", archive});
        v = ended_cleanly(restored);
        if (!v)
            return v << " (restoring)";
        if (exact && made.status == 0 && restored.status == 0)
            for (const char* name : {"data/f1", "data/sub/f2", "data/empty"})
                if (dir.read(std::string("out/") + name) != dir.read(name))
                    return ::testing::AssertionFailure() << name << " restored wrongly\n"
                                                         << made.err << restored.err;
        return ::testing::AssertionSuccess();
    });
}

TEST(DevtabFuzz, DamagedRawPartitionTablesNeverCrash)
{
    temp_dir dir;
    make_tree(dir);
    qeb_env env(dir);
    env.timeout_seconds = 30;
    const std::vector<std::string> good = {"/dev/hda3 100m 32k 0", "/dev/sdb1 10b 512 10b",
                                           "# comment", "   ", "\t# indented", "",
                                           "/dev/loop7 1g 64k 1m"};
    const std::string archive = dir.file("archive");
    fuzz_rounds("qebraw", fuzz_seed(20261225), 100, [&](std::mt19937& random, std::string& input) {
        // The requested devices come last: a small stretch of /dev/null, and
        // a stretch of /dev/full read in hostile block sizes.
        std::string block = hostile_value(random).substr(0, 40);
        for (char& c : block)
            if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f')
                c = 'x';
        input = hostile_text(random, good) + "\n/dev/null 1k 512 0\n/dev/full 8k " + block + " 0\n";
        dir.write("qebraw", input);
        unlink(archive.c_str());
        run_result r = run_qeb(env, {"-c", "-B", "-f", archive, "-r", "/dev/null", "-r",
                                     "/dev/full", "data"});
        ::testing::AssertionResult v = ended_cleanly(r);
        if (!v)
            return v;
        if (has_code(r.err, "E229"))
            return ::testing::AssertionFailure() << "an entry after the damage was not found\n" << r.err;
        return ended_cleanly(run_qeb(env, {"-t", "-B", "-f", archive}));
    });
}

// A buffer size near 4 Gb, from the table or from -b, once wrapped the
// buffer arithmetic and overran the buffer; it is now held at 256 Mb.
TEST(DevtabFuzz, BufferSizesNearFourGigabytesAreHeldAtTheLargestBuffer)
{
    temp_dir dir;
    make_tree(dir);
    qeb_env env(dir);
    const std::string archive = dir.file("archive");
    struct {
        const char* entry_value;
        const char* b_option;
    } cases[] = {{"4294967295", nullptr}, {"4294967294", nullptr}, {"4095m", nullptr},
                 {"20k", "4294967295"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry_value);
        dir.write("qebtab", archive + " bufsize=" + c.entry_value + "\n");
        unlink(archive.c_str());
        std::vector<std::string> args = {"-c", "-B", "-f", archive};
        if (c.b_option) {
            args.push_back("-b");
            args.push_back(c.b_option);
        }
        args.push_back("data");
        run_result made = run_qeb(env, args);
        ASSERT_TRUE(ended_cleanly(made));
        EXPECT_EQ(made.status, 1) << made.err;  // the adjustment is a warning
        EXPECT_TRUE(has_code(made.err, "W094")) << made.err;
        run_result listed = run_qeb(env, {"-t", "-B", "-f", archive});
        EXPECT_LE(listed.status, 1) << listed.err;
        EXPECT_NE(listed.out.find("data/sub/f2"), std::string::npos) << listed.out;
    }
}

// In-process: many more tables through the lookup itself.
TEST(DevtabFuzz, LookupOfDamagedTablesInProcess)
{
    temp_dir dir;
    std::string path = dir.file("qebtab");
    setenv("QEBTAB", path.c_str(), 1);
    fuzz_rounds("qebtab_lookup", fuzz_seed(20261226), 300, [&](std::mt19937& random, std::string& input) {
        input = hostile_text(random, good_table_lines) + sentinel_entry;
        dir.write("qebtab", input);
        devtab_source_name = path;
        device_lookup(nullptr);
        devtab_source_name = path;
        device_entry* entry = device_lookup("/dev/qebsentinel");
        if (entry == nullptr)
            return ::testing::AssertionFailure() << "sentinel entry not found";
        if (entry->size != 720 || entry->bufsize != 40960)
            return ::testing::AssertionFailure() << "sentinel decoded as size " << entry->size
                                                 << " bufsize " << entry->bufsize;
        return ::testing::AssertionSuccess();
    });
    // Leave no table behind for the tests that run after this one.
    unsetenv("QEBTAB");
    devtab_source_name.clear();
    dev_entry = device_entry();
    current_device = nullptr;
    gparams = global_params{};
}
