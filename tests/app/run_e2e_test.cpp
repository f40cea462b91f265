// The built program as an administrator meets it: command lines and their
// messages and exit status, the special program names, the execution log,
// the message dump, the error limit, output that cannot be written, and
// signals while the program waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "archive_reader.h"
#include "format/block.h"
#include "harness.h"

namespace {

struct cli_case {
    std::string program;             // argv[0] base name
    std::vector<std::string> args;
    int status;
    std::vector<std::string> codes;  // every message code on standard error, in order
    std::string err_text;            // text expected on standard error ("" for none)
    std::string out_text;            // text expected on standard output ("" for none)
};

void check_case(const qeb_env& base, const cli_case& c)
{
    qeb_env env = base;
    env.program_name = c.program;
    run_result r = run_qeb(env, c.args);
    std::string label = c.program + " " + testing::PrintToString(c.args);
    EXPECT_FALSE(r.timed_out) << label;
    EXPECT_EQ(r.status, c.status) << label << "\n" << r.err;
    EXPECT_EQ(message_codes(r.err), c.codes) << label << "\n" << r.err;
    if (!c.err_text.empty()) {
        EXPECT_NE(r.err.find(c.err_text), std::string::npos) << label << "\n" << r.err;
    }
    if (!c.out_text.empty()) {
        EXPECT_NE(r.out.find(c.out_text), std::string::npos) << label << "\n" << r.out;
    }
}

const char USAGE[] =
    "usage:  qeb -cdeghitx [-#AabBCDEfFGIjlLmnNoOpPQRSrsTuUvVwXYZ] file(s)...\n"
    "Examples:\n"
    "  backup: qeb -cvf /dev/tape /path-to-backup\n"
    " restore: qeb -xvf /dev/tape /file(s)-to-restore\n";

TEST(CommandLine, UsageErrors)
{
    temp_dir dir;
    qeb_env env(dir);
    for (const char* program : {"qeb", "vozuziv", "Qeb"}) {
        env.program_name = program;
        run_result r = run_qeb(env, {});
        EXPECT_EQ(r.status, 2) << program;
        EXPECT_EQ(r.out.rfind(USAGE, 0), 0u) << program << "\n" << r.out;
    }
    env.program_name = "qeb";
    for (std::vector<std::string> args : {std::vector<std::string>{"-K", "-f", "a"},
                                          std::vector<std::string>{"-t", "-f"}}) {
        run_result r = run_qeb(env, args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.out.rfind(USAGE, 0), 0u) << r.out;
        EXPECT_NE(r.err.find("option"), std::string::npos) << r.err;  // the scanner's own diagnostic
    }
}

TEST(CommandLine, ModeCombinations)
{
    temp_dir dir;
    qeb_env env(dir);
    std::vector<cli_case> cases;
    for (const char* mode : {"-c", "-cd", "-ci", "-cdd", "-d", "-dd", "-e", "-g", "-gg", "-h",
                             "-hh", "-hhhh", "-i", "-t", "-x"})
        cases.push_back({"vozuziv", {mode, "-f", "a"}, 0, {}, "", ""});
    for (const char* mode : {"-cx", "-cdi", "-tx", "-ct", "-ce", "-hx", "-ge", "-dx", "-it"})
        cases.push_back({"vozuziv", {mode, "-f", "a"}, 2, {"E170"},
                         "error - illegal combination of mode options (-cdeghitx)", ""});
    cases.push_back({"vozuziv", {"-v", "-f", "a"}, 2, {"E001"}, "specify mode (-cdeghitx)", ""});
    for (const auto& c : cases)
        check_case(env, c);
}

TEST(CommandLine, OptionErrorsAndChoices)
{
    temp_dir dir;
    qeb_env env(dir);
    dir.write("stamp", "x");
    struct utimbuf times = {1000000, 900000000};  // 9 Jul 1998 16:00:00 UTC
    ASSERT_EQ(utime(dir.file("stamp").c_str(), &times), 0);
    dir.write("owned", "x");
    ASSERT_EQ(chown(dir.file("owned").c_str(), 54321, 54321), 0);
    std::string long_name(1024, 'd');

    const std::vector<cli_case> cases = {
        {"vozuziv", {"-t", "-f", "a", "-s", "10k"}, 2, {"E007"}, "media size smaller than I/O buffer size!", ""},
        {"vozuziv", {"-t", "-f", "a", "-s", "1000k"}, 0, {}, "", ""},
        {"vozuziv", {"-t", "-f", "a", "-b", "10k", "-s", "10k"}, 0, {}, "", ""},
        {"vozuziv", {"-x", "-f", "a", "-u", "lx"}, 2, {"E224"}, "error - invalid -u argument \"lx\"", ""},
        {"vozuziv", {"-x", "-f", "a", "-u", "abcdlprfq"}, 0, {}, "", ""},
        {"vozuziv", {"-t", "-f", "a", "-Q", "VX"}, 2, {"E238"}, "error - invalid -Q argument: \"VX\"", ""},
        {"vozuziv", {"-c", "-f", "a", "-U", "1x"}, 2, {"E239"}, "error - invalid -U argument: \"1x\"", ""},
        {"vozuziv", {"-c", "-f", "a", "-U", "99999999999"}, 2, {"E239"}, "", ""},
        {"vozuziv", {"-c", "-f", "a", "-U", "3"}, 0, {}, "", ""},
        {"vozuziv", {"-x", "-f", "a", "-T", ""}, 2, {"E169"}, "error - bad argument for -T option", ""},
        {"vozuziv", {"-t", "-f", "a", "-o", "no-such-user"}, 2, {"E054"},
         "error - invalid uid/filename as -o argument: \"no-such-user\"", ""},
        {"vozuziv", {"-t", "-f", "a", "-vv", "-o", "0"}, 0, {}, "", "select files owned by root (uid 0)\n"},
        {"vozuziv", {"-t", "-f", "a", "-vv", "-o", "root"}, 0, {}, "", "select files owned by root (uid 0)\n"},
        {"vozuziv", {"-t", "-f", "a", "-vv", "-o", "4000000000"}, 0, {}, "",
         "select files owned by 4000000000 (uid 4000000000)\n"},
        {"vozuziv", {"-t", "-f", "a", "-vv", "-o", "owned"}, 0, {}, "", "select files owned by 54321 (uid 54321)\n"},
        // A date that cannot be read ends the run rather than selecting by chance.
        {"qeb", {"-c", "-f", "a", "-n", "31-Feb-1999"}, 2, {"E051"}, "date conversion error: \"31-Feb-1999\"", ""},
        {"vozuziv", {"-t", "-f", "a", "-vv", "-n", "1-Jan-1999,am"}, 0, {}, "",
         "select files with (access|modify) time after Jan  1 00:00:00 1999\n"},
        {"vozuziv", {"-t", "-f", "a", "-vv", "-n", "1-Jan-1999,abcd"}, 0, {}, "",
         "select files with (modify) time after Jan  1 00:00:00 1999\n"},
        {"vozuziv", {"-t", "-f", "a", "-vv", "-n", "!stamp,cA"}, 0, {}, "",
         "select files with (create|access) time on or before Jul  9 16:00:00 1998\n"},
        {"vozuziv", {"-t", "-f", "a", "-E"}, 1, {"W142"}, "-E option ignored with -c, -e, -i or -t options", ""},
        {"vozuziv", {"-x", "-f", "a", "-E"}, 0, {}, "", ""},
        {"vozuziv", {"-t", "-f", "-", "-"}, 2, {"E061"}, "can't read both file list and archive from stdin!", ""},
        {"vozuziv", {"-x", "-f", "-", "-", "a", "-"}, 2, {"E061"}, "", ""},
        {"vozuziv", {"-x", "-f", "-", "a", "-"}, 0, {}, "", ""},  // "-" is a name here
        {"vozuziv", {"-c", "-f", "-", "-"}, 0, {}, "", ""},
        {"vozuziv", {"-t", "-f", "-", "a"}, 0, {}, "", ""},
        // Not understood -I forms are errors, but the run goes on to the end.
        {"vozuziv", {"-t", "-f", "a", "-I", "zz", "-I", "l", "-vv", "-o", "0"}, 2, {"E098", "E098"},
         "don't understand -I option 'zz'", "select files owned by root (uid 0)\n"},
        {"vozuziv", {"-t", "-f", "a", "-I", "l,missing/list", "-vv", "-o", "0"}, 2, {"E016"},
         "\"missing/list\": can't open: errno = 2, No such file or directory",
         "select files owned by root (uid 0)\n"},
        // A device name is never cut down to another name.
        {"vozuziv", {"-t", "-f", long_name}, 2, {"E014"}, "too big (1023 max)", ""},
        {"vozuziv", {"-t", "-f", ""}, 2, {"E197"}, "", ""},
    };
    for (const auto& c : cases)
        check_case(env, c);
}

TEST(CommandLine, ListingFileTakesTheOutput)
{
    temp_dir dir;
    qeb_env env(dir);
    env.program_name = "vozuziv";
    dir.write("list", "stale\n");
    run_result r = run_qeb(env, {"-t", "-f", "a", "-I", "l,list", "-vv", "-o", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.read("list"), "select files owned by root (uid 0)\n");
}

TEST(CommandLine, FileListFromStandardInput)
{
    temp_dir dir;
    qeb_env env(dir);
    env.program_name = "vozuziv";
    run_result r = run_qeb(env, {"-c", "-f", "a", "-"}, "one\n" + std::string(2000, 'z') + "\ntwo\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(message_codes(r.err), std::vector<std::string>{"E135"}) << r.err;
}

// Device table entries decide buffer sizes and which names are accepted.
TEST(DeviceTable, BufferLimitsAndUnknownDevices)
{
    temp_dir dir;
    dir.write("qebtab", "small maxbufsize=8192 size=1000k\n- size=0 seek=0\n");
    qeb_env env(dir);
    env.program_name = "vozuziv";
    const std::vector<cli_case> cases = {
        // -b given: the limit is reported, the buffer stays as asked.
        {"vozuziv", {"-t", "-f", "small", "-b", "20k"}, 1, {"W008"},
         "warning - buffer size (20Kb) exceeds maximum (8Kb) allowed for device", ""},
        {"vozuziv", {"-t", "-f", "small"}, 1, {"W008", "W094"},
         "warning - buffer size automatically adjusted to 8Kb", ""},
        {"vozuziv", {"-t", "-f", "small", "-b", "8k"}, 0, {}, "", ""},
        {"vozuziv", {"-t"}, 1, {"W008", "W094"}, "", ""},  // the first entry is the default device
    };
    for (const auto& c : cases)
        check_case(env, c);

    // Only table devices allowed: an unknown one ends the run as a failure.
    env.vars["QEBTABONLY"] = "YES";
    check_case(env, {"vozuziv", {"-t", "-f", "unknown"}, 2, {"W133"},
                     "warning - no entry for device \"unknown\" in \"qebtab\"", ""});
}

TEST(DeviceTable, DefaultDeviceOnStandardInput)
{
    temp_dir dir;
    dir.write("qebtab", "- size=0 seek=0\n");
    qeb_env env(dir);
    check_case(env, {"vozuziv", {"-t", "-"}, 2, {"E061"}, "", ""});
}

TEST(DeviceTable, MountCommandsMustBeExecutable)
{
    temp_dir dir;
    qeb_env env(dir);
    env.vars["MOUNTCMD"] = "/bin/true";
    env.vars["UNMOUNTCMD"] = dir.file("no-such-command");
    check_case(env, {"vozuziv", {"-t", "-f", "a"}, 2, {"E225"},
                     "error - unable to execute UNMOUNTCMD=\"" + dir.file("no-such-command") + "\"", ""});
    env.vars["UNMOUNTCMD"] = "/bin/true";
    check_case(env, {"vozuziv", {"-t", "-f", "a"}, 0, {}, "", ""});
}

TEST(DeviceTable, NoDefaultDevice)
{
    temp_dir dir;
    dir.write("qebtab", "# only comments here\n");
    qeb_env env(dir);
    check_case(env, {"vozuziv", {"-t"}, 2, {"E081"}, "no default device in qebtab file, use -f option", ""});
}

// A device without table entry is confirmed by the operator, except under
// the name that turns confirmation off; -hh stands in for a pass here.
TEST(DeviceNames, ConfirmedAtStartUp)
{
    temp_dir dir;
    qeb_env env(dir);
    const std::vector<cli_case> unanswered = {
        {"qeb", {"-hh", "-f", "/dev/zero"}, 2, {"Q120", "E070"}, "use device \"/dev/zero\" ? [y/n]", ""},
        {"ruvidi", {"-hh", "-f", "/dev/zero"}, 0, {}, "", ""},
        {"qeb", {"-hh", "-f", "/dev/null"}, 0, {}, "", ""},
        {"qeb", {"-hh", "-f", "-"}, 0, {}, "", ""},
    };
    for (const auto& c : unanswered)
        check_case(env, c);

    for (const char* answer : {"n", "y"}) {
        dir.write("questions", "");
        dir.write("answers", std::string(answer) + "\n");
        run_result r = run_qeb(env, {"-hh", "-f", "/dev/zero", "-I", "q,questions", "-I", "r,answers"});
        EXPECT_NE(dir.read("questions").find("use device \"/dev/zero\" ? [y/n]"), std::string::npos);
        if (answer[0] == 'n') {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(message_codes(r.err), std::vector<std::string>{"E197"}) << r.err;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(MessageDump, WholeCatalogue)
{
    temp_dir dir;
    qeb_env env(dir);
    run_result r = run_qeb(env, {"-hhhh", "-f", "a"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        lines.push_back(r.out.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 259u);
    EXPECT_EQ(lines[0], "MAX_MSGNO = 258");
    EXPECT_EQ(lines[1], "[E001] specify mode (-cdeghitx)");
    EXPECT_EQ(lines[16], "[E016] \"%s\": can't open: errno = %d, {description}");
    EXPECT_EQ(lines[250], "[W250] unable to create node file \"%s\" - permission denied.");
    // The messages of the restore's safety checks are listed too.
    EXPECT_EQ(lines[253], "[W253] \"%s\": warning - path contains \"..\", not restored");
    EXPECT_EQ(lines[255], "[E255] \"%s\": symbolic link \"%s\" leads to another owner's file, not restored");
    EXPECT_EQ(lines[256], "[W256] \"%s\": warning - raw device gave %lld of %lld bytes, the rest archived as zeros");
    EXPECT_EQ(lines[257], "[W257] \"%s\": warning - no room to keep the compressed data in \"%s\", compressed again: errno = %d, {description}");
    EXPECT_EQ(lines[258], "[W258] \"%s\": warning - file was replaced after it was examined, skipped");
    for (int retired : {64, 111, 168, 220}) {
        char expected[64];
        snprintf(expected, sizeof expected, "[O%03d] *** OBSOLETE MESSAGE NUMBER ***", retired);
        EXPECT_EQ(lines[retired], expected);
    }
    EXPECT_FALSE(dir.read("execlog").size()) << "help runs are not logged";
}

// Lines of the execution log.
std::vector<std::string> log_lines(const temp_dir& dir)
{
    std::vector<std::string> lines;
    std::string text = dir.read("execlog");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(ExecutionLog, StartAndFinishLines)
{
    temp_dir dir;
    qeb_env env(dir);
    time_t before = time(nullptr);
    run_result r = run_qeb(env, {"-cx", "-f", "a"});
    EXPECT_EQ(r.status, 2);
    std::vector<std::string> lines = log_lines(dir);
    ASSERT_EQ(lines.size(), 3u) << dir.read("execlog");

    std::regex prefix("^(\\d{4})(\\d{2})(\\d{2}) (\\d{2}):(\\d{2}):(\\d{2})\\|(\\d+)\\|root\\|(.*)$");
    std::smatch m[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(std::regex_match(lines[i], m[i], prefix)) << lines[i];
    struct tm local;
    localtime_r(&before, &local);
    EXPECT_EQ(std::stoi(m[0][1]), local.tm_year + 1900);
    EXPECT_EQ(std::stoi(m[0][2]), local.tm_mon + 1);
    EXPECT_EQ(m[0][7], m[1][7]);
    EXPECT_EQ(m[0][7], m[2][7]);
    EXPECT_EQ(m[0][8], "[L163] START (r 15.1.1.1.21 Bg), CMD = '" + qeb_binary() + " -cx -f a'");
    EXPECT_EQ(m[1][8], "[E170] error - illegal combination of mode options (-cdeghitx)");
    EXPECT_EQ(m[2][8], "[L165] FINISH - 0 warnings, 1 errors, exit code = 2");
}

TEST(ExecutionLog, NamesThatKeepTheLogOff)
{
    for (const char* program : {"Qeb", "vozuziv"}) {
        temp_dir dir;
        qeb_env env(dir);
        env.program_name = program;
        run_result r = run_qeb(env, {"-cx", "-f", "a"});
        EXPECT_EQ(r.status, 2) << program;
        EXPECT_NE(access(dir.file("execlog").c_str(), F_OK), 0) << program;
    }
}

TEST(ExecutionLog, UnwritableLogIsReportedOnce)
{
    temp_dir dir;
    qeb_env env(dir);
    env.vars["QEBEXECLOG"] = dir.file("no-such-dir/execlog");
    // -v first, so the help run is logged; -E gives a second warning that
    // must not try the log again.
    run_result r = run_qeb(env, {"-v", "-hhhh", "-E", "-f", "a"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"W162", "W142"})) << r.err;
    EXPECT_NE(r.err.find("[W162] warning - unable to open execution log file '" +
                         dir.file("no-such-dir/execlog") + "': errno = 2"),
              std::string::npos)
        << r.err;
}

// A file system on a loop device that is then cut short; the mount goes
// away with the test.
struct cut_device {
    std::string mount_point;
    ~cut_device()
    {
        if (!mount_point.empty())
            umount2(mount_point.c_str(), MNT_DETACH);
    }
};

// Nine consecutive read errors and then a truncated file, through a real
// creation: eight of the errors are logged, the ninth is counted in the
// line before the next message, and every one reaches the error stream.
TEST(ExecutionLog, RepeatsOfOneMessageAreCounted)
{
    temp_dir dir;
    dir.mkdir("lp");
    cut_device device;
    device.mount_point = dir.file("lp");
    // Eight small files whose only block, and the last four blocks of
    // "part", are moved beyond the end the device is then given; readahead
    // is off so that the first two pages of "part" still read.
    std::string script =
        "set -e; cd '" + dir.path + "'\n"
        "dd if=/dev/zero of=img bs=1k count=4096 status=none\n"
        "mkfs.ext2 -q -F -b 1024 img\n"
        "mount -o loop img lp\n"
        "head -c 12288 /dev/urandom > lp/part\n"
        "for i in 1 2 3 4 5 6 7 8; do head -c 500 /dev/urandom > lp/b$i; done\n"
        "sync; umount lp\n"
        "cut=4032\n"
        "set -- $(debugfs -R 'blocks /part' img 2>/dev/null)\n"
        "for b in $1 $2 $3 $4 $5 $6 $7 $8; do [ \"$b\" -lt $cut ]; done\n"
        "for i in 8 9 10 11; do debugfs -w -R \"sif /part block[$i] $((cut + i))\" img; done\n"
        "for i in 1 2 3 4 5 6 7 8; do debugfs -w -R \"sif /b$i block[0] $((cut + 16 + i))\" img; done\n"
        "mount -o loop img lp\n"
        "loop=$(findmnt -n -o SOURCE lp)\n"
        "truncate -s $((cut * 1024)) img\n"
        "losetup -c $loop\n"
        "blockdev --setra 0 $loop\n";
    run_result setup = run_program("/bin/sh", {"-c", script}, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}},
                                   dir.path);
    ASSERT_EQ(setup.status, 0) << setup.err;

    qeb_env env(dir);
    env.vars["READCHECKLEVEL"] = "2";  // each file's first block is tried before it is archived
    std::vector<std::string> args = {"-c", "-f", "a.qeb"};
    for (int i = 1; i <= 8; ++i)
        args.push_back("lp/b" + std::to_string(i));
    args.push_back("lp/part");
    run_result r = run_qeb(env, args);
    EXPECT_EQ(r.status, 2) << r.err;
    std::vector<std::string> expected(9, "E018");
    expected.push_back("W019");
    EXPECT_EQ(message_codes(r.err), expected) << r.err;

    std::vector<std::string> logged;
    for (const std::string& line : log_lines(dir)) {
        size_t at = line.find("|[");
        logged.push_back(at == std::string::npos ? line : line.substr(at + 1));
    }
    // The lines about the files, in a row; the device and volume lines of
    // the archive around them are not at issue here.
    auto first = std::find_if(logged.begin(), logged.end(),
                              [](const std::string& line) { return line.rfind("[E018]", 0) == 0; });
    ASSERT_GE(logged.end() - first, 11) << dir.read("execlog");
    for (int i = 1; i <= 8; ++i)
        EXPECT_EQ(first[i - 1], "[E018] \"lp/b" + std::to_string(i) +
                                    "\": read error: errno = 5, Input/output error");
    EXPECT_EQ(first[8], "[E018] PREVIOUS MESSAGE REPEATED 1 MORE TIMES");
    EXPECT_EQ(first[9], "[W019] \"lp/part\": warning - file was truncated");
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string& line) { return line.rfind("[E018]", 0) == 0; }),
              9);
    EXPECT_EQ(logged.front().rfind("[L163] START", 0), 0u) << logged.front();
    EXPECT_EQ(logged.back(), "[L165] FINISH - 1 warnings, 9 errors, exit code = 2");
}

TEST(SpecialNames, SaneRunDoesNoPassAndNoSummary)
{
    temp_dir dir;
    qeb_env env(dir);
    env.program_name = "vozuziv";
    run_result r = run_qeb(env, {"-hhhh", "-V", "-vvvv", "-f", "a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    env.program_name = "qeb";
    r = run_qeb(env, {"-hhhh", "-V", "-f", "a"});
    EXPECT_NE(r.out.find("execution summary"), std::string::npos);
}

TEST(SpecialNames, WriteCountModeNeedsNoArguments)
{
    temp_dir dir;
    qeb_env env(dir);
    env.program_name = "vuzurezo";
    run_result r = run_qeb(env, {});
    EXPECT_EQ(r.out.find("usage:"), std::string::npos) << r.out;
    EXPECT_FALSE(has_code(r.err, "E001")) << r.err;
    EXPECT_FALSE(has_code(r.err, "E170")) << r.err;
    EXPECT_NE(access(dir.file("execlog").c_str(), F_OK), 0) << "write-count runs are not logged";
}

// Run the program as an unprivileged user.
run_result run_unprivileged(const qeb_env& env, const std::string& program,
                            const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", program};
    all.insert(all.end(), args.begin(), args.end());
    return run_program("/usr/bin/setpriv", all, env.vars, env.cwd);
}

TEST(SpecialNames, RootPrivilegeWarning)
{
    temp_dir dir;
    qeb_env env(dir);
    run_result r = run_unprivileged(env, qeb_binary(), {"-hhhh", "-f", "a"});
    EXPECT_EQ(r.status, 1) << r.err;  // a warning alone
    EXPECT_EQ(message_codes(r.err), std::vector<std::string>{"W171"}) << r.err;
    EXPECT_NE(r.err.find("warning - QEB must be owned by root and have suid bit set"),
              std::string::npos);

    dir.mkdir(".bin");
    std::string veve = dir.file(".bin/Veve");
    ASSERT_EQ(symlink(qeb_binary().c_str(), veve.c_str()), 0);
    r = run_unprivileged(env, veve, {"-hhhh", "-f", "a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST(Output, UnwritableOutputIsAnError)
{
    temp_dir dir;
    qeb_env env(dir);
    dir.mkdir(".bin");
    std::string vozuziv = dir.file(".bin/vozuziv");
    ASSERT_EQ(symlink(qeb_binary().c_str(), vozuziv.c_str()), 0);
    struct { std::string program; std::vector<std::string> args; } cases[] = {
        {qeb_binary(), {"-hhhh", "-f", "a"}},
        {vozuziv, {"-t", "-f", "a", "-vv", "-o", "0"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> all = {"-c", "exec \"$0\" \"$@\" >/dev/full", c.program};
        all.insert(all.end(), c.args.begin(), c.args.end());
        run_result r = run_program("/bin/sh", all, env.vars, env.cwd);
        std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 2) << label << r.err;
        EXPECT_TRUE(has_code(r.err, "E040")) << label << r.err;
    }

    // A warning that cannot reach the error stream ends the run before the dump.
    run_result r = run_program("/bin/sh",
                               {"-c", "exec \"$0\" \"$@\" 2>/dev/full", qeb_binary(), "-v",
                                "-hhhh", "-E", "-f", "a"},
                               env.vars, env.cwd);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(dir.read("execlog").find("[E040] \"standard error\": write error"), std::string::npos)
        << dir.read("execlog");
}

// The execution summary at the end of the output, line by line; empty
// when there is none.
std::vector<std::string> summary_lines(const std::string& out)
{
    std::vector<std::string> lines;
    size_t at = out.find("\n**** qeb: execution summary ****\n");
    if (at == std::string::npos)
        return lines;
    size_t start = at + 1;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// -V and -vvvv print the summary: the counts of the run, kilobytes twice the
// blocks, the compression lines only with a compression flag, the
// difference count only when comparing.
TEST(Summary, CountsOfTheRun)
{
    temp_dir dir;
    qeb_env env(dir);
    dir.mkdir("src");
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += std::to_string(i) + "\n";
    dir.write("src/big", big);
    dir.write("src/small", "hi\n");
    dir.write("src/other", "unchanged\n");

    const std::string date = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}";
    struct summary_case {
        std::vector<std::string> args;  // -f and the archive follow
        std::string archive;
        int status;
        bool written;      // the archive was written (else read)
        bool compression;  // the five compression lines follow
        bool differences;  // the difference count closes the summary
    };
    const summary_case cases[] = {
        {{"-cV", "src"}, "plain.qeb", 0, true, false, false},
        {{"-cZ", "-vvvv", "src"}, "packed.qeb", 0, true, true, false},
        {{"-dV"}, "plain.qeb", 1, false, false, true},  // after src/small changed
    };
    for (const auto& c : cases) {
        if (c.differences)
            dir.write("src/small", "ho\n");
        std::vector<std::string> args = {c.args[0], "-f", c.archive};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        run_result r = run_qeb(env, args);
        std::string label = testing::PrintToString(args);
        EXPECT_EQ(r.status, c.status) << label << r.err;
        std::vector<std::string> lines = summary_lines(r.out);
        ASSERT_EQ(lines.size(), 13u + (c.compression ? 5 : 0) + (c.differences ? 1 : 0))
            << label << r.out;

        archive_image image;
        ASSERT_TRUE(image.load(dir.file(c.archive)));
        ar_block header = image.block(0);
        char id[16];
        snprintf(id, sizeof id, "%08x%04x", header.artime, header.arpid);
        long blocks = static_cast<long>(c.written ? image.count() : 0);

        EXPECT_EQ(lines[0], "**** qeb: execution summary ****") << label;
        EXPECT_EQ(lines[1], "") << label;
        EXPECT_TRUE(std::regex_match(lines[2], std::regex("Started:\t\t" + date))) << lines[2];
        EXPECT_TRUE(std::regex_match(lines[3], std::regex("Completed:\t\t" + date))) << lines[3];
        EXPECT_EQ(lines[4], std::string("Archive id:\t\t") + id) << label;
        EXPECT_EQ(lines[5], "Messages:\t\t0 warnings,  0 errors") << label;
        EXPECT_EQ(lines[6], "Archive I/O:\t\t" + std::to_string(blocks) + " blocks (" +
                                std::to_string(2 * blocks) + "Kb) written")
            << label;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[7], m, std::regex("Archive I/O:\t\t([0-9]+) blocks \\(([0-9]+)Kb\\) read")))
            << lines[7];
        EXPECT_EQ(std::stol(m[2]), 2 * std::stol(m[1])) << lines[7];
        // How far a reading pass reads is its own affair; it reads something.
        EXPECT_EQ(std::stol(m[1]) > 0, !c.written) << lines[7];
        const char* files = "4 files (3 regular, 1 other)";
        EXPECT_EQ(lines[8], std::string("Files written:\t\t") + (c.written ? files : "0 files (0 regular, 0 other)"));
        EXPECT_EQ(lines[9], std::string("Files read:\t\t") + (c.written ? "0 files (0 regular, 0 other)" : files));
        EXPECT_EQ(lines[10], "Write errors:\t\t0 soft,  0 hard");
        EXPECT_EQ(lines[11], "Read errors:\t\t0 soft,  0 hard");
        EXPECT_EQ(lines[12], "Checksum errors:\t0");
        if (c.compression) {
            std::smatch lo, avg, hi;
            ASSERT_TRUE(std::regex_match(lines[13], lo, std::regex("Min Compression:\t([0-9]+)%")));
            ASSERT_TRUE(std::regex_match(lines[14], avg, std::regex("Avg Compression:\t([0-9]+)%")));
            ASSERT_TRUE(std::regex_match(lines[15], hi, std::regex("Max Compression:\t([0-9]+)%")));
            EXPECT_LE(std::stoi(lo[1]), std::stoi(avg[1]));
            EXPECT_LE(std::stoi(avg[1]), std::stoi(hi[1]));
            EXPECT_GT(std::stoi(avg[1]), 0) << "the numbers compress";
            uint64_t packed = 0;  // the compressed size of the one compressed file
            for (const ar_block& f : image.files())
                if (f.path == "src/big")
                    packed = f.usize != f.size ? std::min(f.usize, f.size) : 0;
            EXPECT_EQ(lines[16], "Max Compressed Size:\t" + std::to_string(packed) + " bytes");
            EXPECT_EQ(lines[17], "Compression Overflows:\t0");
        }
        if (c.differences) {
            EXPECT_EQ(lines.back(), "Difference count:\t1");
        }
    }
}

TEST(Limits, FiveHundredthErrorEndsTheRun)
{
    temp_dir dir;
    qeb_env env(dir);
    env.program_name = "vozuziv";
    std::vector<std::string> args = {"-t", "-f", "a"};
    for (int i = 0; i < 600; ++i) {
        args.push_back("-I");
        args.push_back("z");
    }
    run_result r = run_qeb(env, args);
    EXPECT_EQ(r.status, 2);
    std::vector<std::string> codes = message_codes(r.err);
    ASSERT_EQ(codes.size(), 501u);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "E098"), 500);
    EXPECT_EQ(codes.back(), "E174");
    EXPECT_NE(r.err.find("[E174] error - exceeded error count limit of 500"), std::string::npos);
}

// Files the unprivileged run cannot read give one warning each; with the
// root-privilege warning the 1000th is reached.
TEST(Limits, ThousandthWarningEndsTheRun)
{
    temp_dir dir;
    dir.mkdir("src");
    dir.mkdir("out");
    ASSERT_EQ(chmod(dir.file("out").c_str(), 0777), 0);
    for (int i = 0; i < 1100; ++i) {
        std::string name = dir.file("src/f" + std::to_string(i));
        int fd = open(name.c_str(), O_WRONLY | O_CREAT, 0);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    qeb_env env(dir);
    env.vars["QEBEXECLOG"] = dir.file("out/execlog");
    run_result r = run_unprivileged(env, qeb_binary(), {"-c", "-f", "out/arch", "src"});
    EXPECT_EQ(r.status, 2);
    std::vector<std::string> codes = message_codes(r.err);
    ASSERT_EQ(codes.size(), 1001u) << r.err.substr(0, 2000);
    EXPECT_EQ(codes.front(), "W171");
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "W058"), 999);
    EXPECT_EQ(codes.back(), "E173");
    EXPECT_NE(r.err.find("[E173] error - exceeded warning count limit of 1000"), std::string::npos);
    EXPECT_NE(dir.read("out/execlog").find("FINISH - 1000 warnings, 1 errors, exit code = 2"),
              std::string::npos);
}

TEST(SelfCheck, DateCheckHoldsInEveryZone)
{
    temp_dir dir;
    qeb_env env(dir);
    for (const char* zone : {"UTC", "America/New_York", "Europe/London", "Asia/Kolkata",
                             "Pacific/Chatham", "Australia/Sydney", "XXX-10YYY,M10.1.0,M3.5.0"}) {
        env.vars["TZ"] = zone;
        check_case(env, {"vozuziv", {"-t", "-f", "a"}, 0, {}, "", ""});
    }
}

TEST(Catalog, TemporaryFileIsRemoved)
{
    temp_dir dir;
    qeb_env env(dir);
    env.program_name = "vozuziv";
    run_result r = run_qeb(env, {"-c", "-G", "-f", "a", "."});
    EXPECT_EQ(r.status, 0) << r.err;
    DIR* d = opendir(dir.path.c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent* entry = readdir(d))
        EXPECT_NE(std::string(entry->d_name).rfind("tmp.b", 0), 0u) << entry->d_name;
    closedir(d);

    // A flat list read from standard input is left whole for the archive.
    r = run_qeb(env, {"-c", "-G", "-P", "F", "-f", "a", "-"}, "name\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(message_codes(r.err), std::vector<std::string>{"W235"}) << r.err;
}

// A run that blocks reading from a pipe that never delivers.
struct waiting_run {
    pid_t pid = -1;
    int input = -1;  // write end of the program's standard input
    std::string err_file;
};

waiting_run start_waiting(const temp_dir& dir, const qeb_env& env,
                          const std::vector<std::string>& qeb_args)
{
    waiting_run w;
    w.err_file = dir.file("stderr");
    int in[2];
    if (pipe(in) != 0)
        return w;
    std::vector<std::string> env_strings;
    for (auto& [k, v] : env.vars)
        env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string binary = qeb_binary();
    std::vector<std::string> args = {binary};
    args.insert(args.end(), qeb_args.begin(), qeb_args.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    w.pid = fork();
    if (w.pid == 0) {
        setsid();
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
        int out = open(dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(w.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        for (int sig = 1; sig < NSIG; ++sig)
            signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (chdir(env.cwd.c_str()) != 0)
            _exit(126);
        execve(binary.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    w.input = in[1];
    return w;
}

// Exit status of the run (128 + signal when killed), -1 on a hang.
int wait_for(pid_t pid, int seconds)
{
    for (int i = 0; i < seconds * 20; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(50000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// Wait until the execution log holds the text, then a little longer so
// that the run is blocked in its next read.
void wait_for_log(const temp_dir& dir, const std::string& text)
{
    for (int i = 0; i < 200 && dir.read("execlog").find(text) == std::string::npos; ++i)
        usleep(50000);
    usleep(500000);
}

TEST(Signals, TerminateAndInterruptWhileWaiting)
{
    struct { int sig; const char* code; const char* text; } signals[] = {
        {SIGTERM, "E157", "error - received terminate signal (SIGTERM)"},
        {SIGINT, "E159", "error - received interrupt signal (SIGINT)"},
        {SIGQUIT, "E158", "error - received quit signal (SIGQUIT)"},
    };
    // The first two buffers of an archive of small files, for the passes
    // that are stopped halfway through it.
    temp_dir source;
    qeb_env source_env(source);
    source.mkdir("src");
    for (int i = 0; i < 30; ++i)
        source.write("src/f" + std::to_string(i), "some data\n");
    ASSERT_EQ(run_qeb(source_env, {"-c", "-f", "arch", "src"}).status, 0);
    std::string head = source.read("arch").substr(0, 2 * 20480);
    ASSERT_EQ(head.size(), 2 * 20480u);

    struct wait_case {
        std::vector<std::string> args;
        bool archive;           // the run gets the first buffers of the archive
        std::string reached;    // log text that shows where the run is
    };
    const wait_case waits[] = {
        {{"-c", "-f", "a", "-"}, false, "START"},  // the file list during start-up
        {{"-t", "-f", "-"}, false, "START"},       // the archive header
        {{"-t", "-f", "-"}, true, "[L167]"},       // the rest of the archive, in each reading pass
        {{"-d", "-f", "-"}, true, "[L167]"},
        {{"-i", "-f", "-"}, true, "[L167]"},
    };
    for (const auto& wait : waits) {
        for (const auto& c : signals) {
            if (wait.archive && c.sig == SIGQUIT)
                continue;  // quit acts the same in every pass
            temp_dir dir;
            qeb_env env(dir);
            if (wait.archive) {
                ASSERT_EQ(symlink(source.file("src").c_str(), dir.file("src").c_str()), 0);
            }
            waiting_run w = start_waiting(dir, env, wait.args);
            ASSERT_GT(w.pid, 0);
            if (wait.archive) {  // fits into the pipe: never blocks
                ASSERT_EQ(write(w.input, head.data(), head.size()), static_cast<ssize_t>(head.size()));
            }
            std::string label = std::string(c.code) + " " + testing::PrintToString(wait.args) +
                                (wait.archive ? " halfway" : "");
            wait_for_log(dir, wait.reached);
            kill(w.pid, c.sig);
            int status = wait_for(w.pid, 20);
            close(w.input);
            std::string err = dir.read("stderr");
            EXPECT_EQ(status, 2) << label << "\n" << err;
            EXPECT_EQ(message_codes(err), std::vector<std::string>{c.code}) << label << err;
            EXPECT_NE(err.find(c.text), std::string::npos) << label << err;
            EXPECT_NE(dir.read("execlog").find("FINISH - 0 warnings, 1 errors, exit code = 2"),
                      std::string::npos)
                << label << dir.read("execlog");
            if (wait.archive && wait.args[0] == "-t") {
                std::string out = dir.read("stdout");
                EXPECT_EQ(out.rfind("src\nsrc/f", 0), 0u) << label << out;  // listed so far
            }
        }
    }
}

// An interrupt during creation stops the pass at a safe point with a
// readable archive, and no further pass starts.
TEST(Signals, InterruptDuringCreationEndsAfterThePass)
{
    temp_dir dir;
    qeb_env env(dir);
    dir.mkdir("src");
    dir.write("src/a", "hello\n");
    dir.write("src/b", "not archived\n");
    waiting_run w = start_waiting(dir, env, {"-cdv", "-P", "F", "-f", "arch", "-"});
    ASSERT_GT(w.pid, 0);
    ASSERT_EQ(write(w.input, "src/a\n", 6), 6);  // the flat list is read as the walk goes
    wait_for_log(dir, "START");
    kill(w.pid, SIGINT);
    // The next name reaches the pass's safe point, where it stops.
    usleep(300000);
    ASSERT_EQ(write(w.input, "src/b\n", 6), 6);
    int status = wait_for(w.pid, 20);
    close(w.input);
    std::string err = dir.read("stderr");
    EXPECT_EQ(status, 2) << err;
    EXPECT_TRUE(has_code(err, "E159")) << err;
    EXPECT_EQ(dir.read("stdout"), "src/a\n") << "the differences pass must not run";

    run_result r = run_qeb(env, {"-t", "-f", "arch"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "src/a\n");
}

TEST(Passes, CreateThenCompareWithNamesFromStandardInput)
{
    temp_dir dir;
    qeb_env env(dir);
    dir.mkdir("src/sub");
    dir.write("src/a", "hello\n");
    dir.write("src/sub/b", "world\n");
    dir.write("src/c", "not named\n");
    run_result r = run_qeb(env, {"-cdv", "-f", "arch", "-"}, "src/a\nsrc/sub\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // Each pass lists the named files with the directory above them: first
    // the creation, then the comparison of everything it wrote; src/c takes
    // part in neither.
    EXPECT_EQ(r.out, "src\nsrc/a\nsrc/sub\nsrc/sub/b\nsrc\nsrc/a\nsrc/sub\nsrc/sub/b\n");

    dir.write("list", "stale\n");
    r = run_qeb(env, {"-t", "-f", "arch", "-I", "l,list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.read("list"), "src\nsrc/a\nsrc/sub\nsrc/sub/b\n");
}

// Under the write-count name the exit status is the volume's write count;
// a count the status cannot hold stays at 255, and a medium whose header
// cannot be read ends the run as failed, never as a count of 0.
TEST(SpecialNames, WriteCountIsTheExitStatus)
{
    temp_dir dir;
    qeb_env env(dir);
    env.vars["RECYCLEDAYS"] = "0";  // the medium may be overwritten at once
    dir.mkdir("src");
    dir.write("src/a", "hello\n");
    dir.write("arch", "");
    for (int writes = 1; writes <= 3; ++writes) {
        env.program_name = "qeb";
        run_result r = run_qeb(env, {"-c", "-f", "arch", "src"});
        ASSERT_EQ(r.status, 0) << r.err;
        env.program_name = "vuzurezo";
        r = run_qeb(env, {"-f", "arch"});
        EXPECT_EQ(r.status, writes) << r.err;
    }

    // The same archive with a header that says 300 writes, sealed again.
    std::string image = dir.read("arch");
    ASSERT_GE(image.size(), sizeof(archive_block));
    archive_block header;
    memcpy(header.bytes, image.data(), sizeof header.bytes);
    tohex(header.bytes + OFF_WRITES, 300, 4);
    seal_buffer(&header, 1, 0);
    dir.write("worn", std::string(reinterpret_cast<const char*>(header.bytes), sizeof header.bytes) +
                          image.substr(sizeof header.bytes));
    dir.write("junk", std::string(4 * ARCHIVE_BLOCK_SIZE, 'j'));
    struct { std::string device; int status; std::vector<std::string> codes; } cases[] = {
        {"worn", 255, {}},
        {"junk", 2, {"W039", "W069"}},                     // no header whose checksum holds
        {"missing", 2, {"W002", "A121", "Q120", "E070"}},  // nothing to read, no one to ask
    };
    env.program_name = "vuzurezo";
    for (const auto& c : cases) {
        run_result r = run_qeb(env, {"-f", c.device});
        EXPECT_EQ(r.status, c.status) << c.device << "\n" << r.err;
        EXPECT_EQ(message_codes(r.err), c.codes) << c.device << "\n" << r.err;
    }
}

}  // namespace
