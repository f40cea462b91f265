// The configuration reports as an administrator reads them: qeb -hh (the
// parameters of the table, the environment and the device in use) and
// qeb -hhh (the error-number names), through the built program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        lines.push_back(line);
    return lines;
}

// The lines of text between the line `from` and the next empty line.
std::vector<std::string> section(const std::vector<std::string>& lines, const std::string& from)
{
    std::vector<std::string> got;
    size_t i = 0;
    while (i < lines.size() && lines[i] != from)
        ++i;
    for (i += 2; i < lines.size() && !lines[i].empty(); ++i)  // header, blank, then the keywords
        got.push_back(lines[i]);
    return got;
}

TEST(ReportsThroughProgram, ParameterReport)
{
    temp_dir dir;
    dir.write("qebtab", "#+ MAXWRITES=5\n"
                        "#+ MATCHLEVEL=0\n"
                        "#+ UNMOUNTCMD=/bin/true\n"
                        "/dev/fd0|floppy size=1440k tape fmtcmd=\"fdformat %s\" \\\n"
                        "    zrerr=EIO|ENOSPC minbufsize=1000\n"
                        "- size=0 seek=0\n");
    qeb_env env(dir);
    env.vars["MATCHLEVEL"] = "1";     // the environment wins over the table
    env.vars["QEBHELP"] = "/elsewhere";  // the help file comes from the table only
    env.vars["ZBUFSIZE"] = "5000";
    env.vars["QEBTHREADS"] = "3";
    run_result r = run_qeb(env, {"-hh", "-f", "floppy"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], "**** environment variables / global qebtab parameters ****");

    const std::vector<std::string> globals = {
        "QEBTABONLY=NO", "DEVNAMECHECK=YES", "MATCHLEVEL=1", "MAXFILENAMELEN=255",
        "MAXWRITES=5", "OVERWRITEPROTECT=YES", "READCHECKLEVEL=1", "RECYCLEDAYS=7",
        "ZBUFSIZE=3584", "ZINBUFSIZE=4096", "DIRDATESELECT=NO", "ZOUTBUFSIZE=6144",
        "MOUNTCMD=\"(null)\"", "UNMOUNTCMD=\"/bin/true\"",
        "QEBHELP=\"/qeb/qebhelp\"", "QEBMAXWARNINGS=1000", "QEBMAXERRORS=500",
        "QEBXPAT=\"" + dir.file("qebxpat") + "\"", "QEBRAW=\"" + dir.file("qebraw") + "\"",
        "QEBSMARTREST=\"" + dir.file("qebsmartrest") + "\"",
        "QEBREMOVELOG=\"" + dir.file("removelog") + "\"", "QEBTMPDIR=\"" + dir.path + "\"",
        "QEBAUTOMOUNT=YES", "QEBTHREADS=3",
    };
    std::vector<std::string> shown = section(lines, lines[0]);
    ASSERT_EQ(shown.size(), globals.size() + 2) << r.out;
    // Below the threads, the bound of what compression keeps in flight: the
    // files the walk may be ahead (512 a thread: files done are closed),
    // each keeping at most the 3584 bytes ZBUFSIZE is rounded to, their
    // records and the coders' tables; then that of reading ahead without
    // compression, files of 1 MB and less, 32 MB in all.
    const std::string reading = shown.back();
    shown.pop_back();
    const std::string bound = shown.back();
    shown.pop_back();
    int read_files = 0;
    long read_kbytes = 0;
    ASSERT_EQ(sscanf(reading.c_str(), "\treading ahead of the writer: 3 threads, at most %d files, %ldK",
                     &read_files, &read_kbytes), 2) << reading;
    EXPECT_GE(read_files, 32);
    EXPECT_LE(read_kbytes, 32 * 1024L);
    EXPECT_GE(read_kbytes, 1024L);
    EXPECT_EQ(shown, globals);
    EXPECT_EQ(bound.rfind("\tcompression ahead of the writer: 3 threads, at most ", 0), 0u) << bound;
    int files = 0;
    long kbytes = 0;
    ASSERT_EQ(sscanf(bound.c_str(), "\tcompression ahead of the writer: 3 threads, at most %d files, %ldK",
                     &files, &kbytes), 2) << bound;
    EXPECT_EQ(files, 3 * 512);
    EXPECT_GE(kbytes, (files * 3584L + 3 * 69001L * 6) / 1024);
    EXPECT_LE(kbytes, files * 4096L / 1024 + 3 * 1024);  // a record is less than 512 bytes, a coder 1 MB
    EXPECT_TRUE(bound.ends_with("K in memory")) << bound;

    // Two blank lines, then the device section under the name asked for.
    const std::string device_header = "**** qebtab parameters for device: floppy ****";
    size_t header_at = globals.size() + 6;
    ASSERT_GT(lines.size(), header_at) << r.out;
    EXPECT_EQ(lines[header_at - 2], "");
    EXPECT_EQ(lines[header_at - 1], "");
    EXPECT_EQ(lines[header_at], device_header);
    const std::vector<std::string> devices = {
        "devname=\"\"", "tape: ON", "rawtape: OFF", "reblocks: OFF", "ignoreclose: OFF",
        "noautoscan: OFF", "rawfloppy: OFF", "shmcopy: OFF", "format: ON", "eject: OFF",
        "qfwrite: OFF", "reopen: OFF", "noreopen: OFF", "norewind: OFF", "advance: OFF",
        "openrw: OFF", "largefile: OFF", "resetcmd=\"(null)\"", "fmtcmd=\"fdformat floppy\"",
        "rfmcmd=\"(null)\"", "wfmcmd=\"(null)\"", "retencmd=\"(null)\"", "rewindcmd=\"(null)\"",
        "positioncmd=\"(null)\"", "locatecmd=\"(null)\"", "ejectcmd=\"(null)\"",
        "openretries=1", "iotimeout=0", "iowait=0", "opentimeout=3600", "maxrewindtime=0",
        "minrewindtime=25", "size=1440K", "bufsize=20480", "asbufsize=262144", "maxbufsize=0",
        "minbufsize=2048", "blocksize=0", "endnulls=0", "shmseg=0", "shmmax=0", "shmall=0",
        "seek=0", "prerr=0", "pwerr=0", "zrerr=29", "zwerr=0", "frerr=0", "fwerr=0", "wperr=0",
        "ederr=0", "rmtsh=\"/usr/bin/rsh\"", "rmtsvr=\"/etc/rmt\"",
    };
    EXPECT_EQ(section(lines, device_header), devices);

    // The build: "compile date: <date> compiled on: <system>", the last line.
    size_t system_at = header_at + 2 + devices.size() + 2;
    ASSERT_EQ(lines.size(), system_at + 3) << r.out;
    EXPECT_EQ(lines[system_at], "**** system info ****");
    EXPECT_EQ(lines[system_at + 1], "");
    const std::string& build = lines[system_at + 2];
    EXPECT_EQ(build.rfind("compile date: ", 0), 0u) << build;
    EXPECT_NE(build.find(" compiled on: "), std::string::npos) << build;
    // Help runs leave the execution log alone.
    EXPECT_NE(access(dir.file("execlog").c_str(), F_OK), 0);
}

TEST(ReportsThroughProgram, DeviceSectionOfTheDefaultDeviceAndOfTableText)
{
    struct {
        const char* qebtab;  // the QEBTAB value; nullptr: the table file
        std::vector<std::string> args;
        const char* header_device;
        std::vector<std::string> lines;  // must be in the device section
    } cases[] = {
        {nullptr, {"-hh"}, "/dev/st0", {"size=153600K", "norewind: ON", "tape: ON"}},
        {"/dev/fd1 size=720b rawfloppy", {"-hh"}, "/dev/fd1", {"size=1440K", "rawfloppy: ON"}},
        // A device without entry shows the defaults.
        {nullptr, {"-hh", "-f", "archive.qeb"}, "archive.qeb",
         {"size=0K", "tape: OFF", "fmtcmd=\"(null)\"", "bufsize=20480"}},
    };
    for (const auto& c : cases) {
        temp_dir dir;
        dir.write("qebtab", "/dev/st0|/dev/tape size=150m tape norewind\n");
        qeb_env env(dir);
        if (c.qebtab)
            env.vars["QEBTAB"] = c.qebtab;
        run_result r = run_qeb(env, c.args);
        EXPECT_EQ(r.status, 0) << c.header_device << "\n" << r.err;
        EXPECT_EQ(r.err, "") << c.header_device;
        std::vector<std::string> lines = lines_of(r.out);
        std::vector<std::string> device =
            section(lines, std::string("**** qebtab parameters for device: ") + c.header_device +
                               " ****");
        EXPECT_EQ(device.size(), 53u) << r.out;
        for (const std::string& line : c.lines)
            EXPECT_NE(std::find(device.begin(), device.end(), line), device.end())
                << c.header_device << ": " << line << "\n" << r.out;
    }
}

TEST(ReportsThroughProgram, ErrorCodeReport)
{
    temp_dir dir;
    qeb_env env(dir);
    run_result r = run_qeb(env, {"-hhh", "-f", "archive.qeb"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u + 74u) << r.out;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
              (std::vector<std::string>{"", "", "**** error code definitions ****", "", "EPERM=1"}));
    for (const char* line : {"EIO=5", "ENOSPC=28", "EWOULDBLOCK=11", "EAGAIN=11", "EL2HLT=51"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    EXPECT_EQ(lines.back(), "EDEADLOCK=35");
}

}  // namespace
