// Double buffering (-D) through the qeb binary: the ring it sets up, the
// archives it writes and reads compared byte for byte with normal
// buffering, volumes changed by the second process, the fall-back when
// shared memory cannot be had, and the run's end when the second process
// is lost. After every test no shared memory segment or message queue of
// the test's runs may be left.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../create/create_fixture.h"
#include "blockio_fixture.h"
#include "device/dblbuf.h"
#include "app/options.h"
#include "base/ids.h"
#include "base/privilege.h"

namespace {

// Process ids named in an execution log: the runs and their second processes.
std::set<long> logged_pids(const std::string& log)
{
    std::set<long> pids;
    std::istringstream in(slurp(log));
    for (std::string line; std::getline(in, line);) {
        size_t bar = line.find('|');
        if (bar != std::string::npos)
            pids.insert(strtol(line.c_str() + bar + 1, nullptr, 10));
    }
    return pids;
}

// Lines of a /proc/sysvipc table whose process-id columns name one of pids.
std::vector<std::string> ipc_objects_of(const std::string& table, std::vector<int> pid_columns,
                                        const std::set<long>& pids)
{
    std::vector<std::string> found;
    std::istringstream in(slurp(table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<long> v;
        for (long x; fields >> x;)
            v.push_back(x);
        for (int c : pid_columns) {
            if (c < static_cast<int>(v.size()) && pids.count(v[c])) {
                found.push_back(table + ": " + line);
                break;
            }
        }
    }
    return found;
}

// Children of a process, from /proc.
std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0)
            continue;
        std::string stat = slurp("/proc/" + std::string(e->d_name) + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent)
            out.push_back(pid);
    }
    closedir(d);
    return out;
}

// Waits of this test program that fail with EINVAL before the real wait is
// made; counted down by each.
std::atomic<int> failing_waits{0};

}  // namespace

// waitpid for the whole test program: the real wait, unless a test asked
// for failing ones (no other way makes a wait for a child of ours fail).
extern "C" pid_t waitpid(pid_t pid, int* status, int options)
{
    if (failing_waits > 0) {
        --failing_waits;
        errno = EINVAL;
        return -1;
    }
    return static_cast<pid_t>(syscall(SYS_wait4, pid, status, options, nullptr));
}

TEST(DoubleBufferingLayout, SegmentsFollowTheEntryAndTheSystemLimits)
{
    struct layout_case {
        const char* what;
        uint32_t buffer;
        uint32_t shmseg;
        long shmmax, shmall, largest;
        int attachable;
        int result;
        long size;
        int segments;
    };
    const long big = 1L << 40;
    const layout_case cases[] = {
        {"defaults", 20480, 5, 65536, 327680, big, 256, 0, 61440, 5},
        {"count limited by shmseg 1", 20480, 1, 65536, 65536, big, 256, -2, 61440, 1},
        {"count limited by the total", 20480, 0, 65536, 100000, big, 256, -2, 61440, 1},
        {"count limited by the attach probe", 20480, 5, 65536, 327680, big, 3, 0, 61440, 3},
        {"shmseg 0 takes what the system attaches", 20480, 0, 65536, 1L << 30, big, 256, 0, 61440, 256},
        {"shmmax below one buffer is raised to it", 20480, 5, 1000, 327680, big, 256, 0, 20480, 5},
        {"system limit below shmmax", 20480, 5, 65536, 327680, 50000, 256, 0, 40960, 5},
        {"shmmax 0 is raised to one buffer", 16384, 4, 0, 327680, 50000, 256, 0, 16384, 4},
        {"system grants less than a buffer", 20480, 5, 65536, 327680, 16384, 256, -1, 0, 0},
        {"no shared memory at all", 20480, 5, 65536, 327680, 0, 256, 0, 61440, 5},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.what);
        long size = -1;
        int segments = -1;
        EXPECT_EQ(dbli_layout(c.buffer, c.shmseg, c.shmmax, c.shmall, c.largest, c.attachable, &size,
                              &segments),
                  c.result);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(segments, c.segments);
    }
}

// The end of a writing pass finds that the second process was collected
// by someone else: W105 says there was none to reap and W104 gives the code
// it ended with; nothing of the set-up is left.
TEST_F(device_test, EndOfPassWithNoSecondProcessLeftToCollect)
{
    session.double_buffering = true;
    ASSERT_EQ(dbli_setup(true, true), 0);
    ASSERT_TRUE(dbli_active());
    std::vector<pid_t> second = children_of(getpid());
    ASSERT_EQ(second.size(), 1u);
    ASSERT_EQ(kill(second[0], SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(second[0], &status, 0), second[0]);
    dbli_finish();
    EXPECT_FALSE(dbli_active());
    EXPECT_EQ(codes(), (std::vector<std::string>{"W105", "W104"})) << errors();
    EXPECT_NE(errors().find("double buffer child error 6"), std::string::npos) << errors();
    std::set<long> ours = {getpid(), second[0]};
    EXPECT_EQ(ipc_objects_of("/proc/sysvipc/msg", {5, 6}, ours), std::vector<std::string>{});
    EXPECT_EQ(ipc_objects_of("/proc/sysvipc/shm", {4, 5}, ours), std::vector<std::string>{});
}

// Waits for the second process fail at the end of a writing pass: W137 is
// given once, the collection is tried again, and a wait that never works
// is given up after a while (W105) instead of hanging the run.
TEST_F(device_test, FailingWaitForTheSecondProcessIsReportedOnceAndNeverHangs)
{
    struct wait_case {
        int failures;
        std::vector<std::string> codes;
    };
    const wait_case cases[] = {
        {3, {"W137"}},
        {1 << 30, {"W137", "W105"}},
    };
    session.double_buffering = true;
    for (const wait_case& c : cases) {
        SCOPED_TRACE(c.failures);
        size_t given = codes().size();
        ASSERT_EQ(dbli_setup(true, true), 0);
        std::vector<pid_t> second = children_of(getpid());
        ASSERT_EQ(second.size(), 1u);
        failing_waits = c.failures;
        auto started = std::chrono::steady_clock::now();
        dbli_finish();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        failing_waits = 0;
        EXPECT_LT(seconds, 20.0);
        EXPECT_FALSE(dbli_active());
        std::vector<std::string> now = codes();
        EXPECT_EQ(std::vector<std::string>(now.begin() + static_cast<long>(given), now.end()), c.codes)
            << errors();
        // The second process got its end marker and ended in order.
        int status = 0;
        waitpid(second[0], &status, 0);
        EXPECT_EQ(children_of(getpid()), std::vector<pid_t>{});
        std::set<long> ours = {getpid(), second[0]};
        EXPECT_EQ(ipc_objects_of("/proc/sysvipc/msg", {5, 6}, ours), std::vector<std::string>{});
        EXPECT_EQ(ipc_objects_of("/proc/sysvipc/shm", {4, 5}, ours), std::vector<std::string>{});
    }
}

class DoubleBuffering : public CreateRun {
protected:
    void TearDown() override
    {
        std::set<long> pids = logged_pids(dir.file("execlog"));
        pids.erase(0);
        // msg: lspid and lrpid; shm: cpid and lpid.
        std::vector<std::string> left = ipc_objects_of("/proc/sysvipc/msg", {5, 6}, pids);
        for (const std::string& s : ipc_objects_of("/proc/sysvipc/shm", {4, 5}, pids))
            left.push_back(s);
        EXPECT_TRUE(left.empty()) << "IPC objects left behind:\n" << testing::PrintToString(left);
    }

    // About 1.7 Mb of archive: enough to fill the ring several times.
    void make_big_tree()
    {
        for (int i = 0; i < 12; ++i)
            put("t/big" + std::to_string(i), noise(140000, i + 1));
        put("t/small", "small file\n");
    }
    // About 150 blocks in 30 files.
    void make_tree()
    {
        for (int i = 0; i < 30; ++i)
            put("t/f" + std::to_string(i), noise(5000, i));
    }
    // Move a file aside under a new name.
    void keep_as(const std::string& from, const std::string& to)
    {
        ASSERT_EQ(rename(dir.file(from).c_str(), dir.file(to).c_str()), 0) << from;
    }
    void expect_same_file(const std::string& a, const std::string& b)
    {
        std::string x = slurp(dir.file(a)), y = slurp(dir.file(b));
        EXPECT_FALSE(x.empty()) << a;
        EXPECT_TRUE(x == y) << a << " and " << b << " differ (" << x.size() << " and " << y.size()
                            << " bytes)";
    }
    // Second processes started (one START line each in the log).
    int second_processes_started()
    {
        std::string log = slurp(dir.file("execlog"));
        int n = 0;
        for (size_t at = 0; (at = log.find("[L164]", at)) != std::string::npos; ++at)
            ++n;
        return n;
    }
};

TEST_F(DoubleBuffering, DefaultRingWritesTheSameArchiveAndReadsItBack)
{
    make_big_tree();
    run_result plain = qeb({"-c", "-QT", "-f", "a.qeb", "t"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    keep_as("a.qeb", "plain.qeb");

    // Without a device entry: segments of 60 Kb for the 20 Kb buffer, one
    // of five segments kept for the shared cells, and the writer waits
    // until half of the four are full.
    run_result r = qeb({"-c", "-D", "-vvvv", "-QT", "-f", "a.qeb", "t"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("double buffering to a.qeb, 4 shared memory segments, each 60Kb\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("double buffering writer starts with 2 of 4 segments full\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
    expect_same_file("a.qeb", "plain.qeb");
    EXPECT_EQ(second_processes_started(), 1);

    // Read back through a second process, every reading mode. Compared with
    // a sequential plain read (-p), the listing and the counters are the
    // same: every block is counted once.
    run_result list_plain = qeb({"-t", "-p", "-V", "-f", "a.qeb"});
    run_result list = qeb({"-t", "-D", "-V", "-f", "a.qeb"});
    ASSERT_EQ(list.status, 0) << list.err;
    auto without_run = [](const std::string& s) {
        std::string out;
        std::istringstream in(s);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Started:", 0) != 0 && line.rfind("Completed:", 0) != 0 &&
                line.rfind("Archive id:", 0) != 0)
                out += line + "\n";
        return out;
    };
    EXPECT_EQ(without_run(list.out), without_run(list_plain.out));
    EXPECT_NE(list.out.find("t/big11"), std::string::npos);

    run_result diff = qeb({"-d", "-D", "-f", "a.qeb"});
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
    EXPECT_EQ(qeb({"-i", "-D", "-f", "a.qeb"}).status, 0);

    dir.mkdir("x");
    env.cwd = dir.file("x");
    run_result x = qeb({"-x", "-D", "-f", "../a.qeb"});
    env.cwd = dir.path;
    EXPECT_LE(x.status, 1) << x.err;  // the smart-restore file is missing: a warning
    for (int i = 0; i < 12; ++i)
        expect_same_file("x/t/big" + std::to_string(i), "t/big" + std::to_string(i));
    expect_same_file("x/t/small", "t/small");
}

// To a file the second process writes a whole segment (three buffers) with
// one call. A write that the file-size limit stops in the middle of a
// segment, and one stopped at its start, end the volume as the buffer at a
// time writes without -D do: the same bytes on the volume, the same
// messages and status.
TEST_F(DoubleBuffering, SegmentWriteStoppedShortEndsTheVolumeAsWithoutIt)
{
    make_big_tree();
    for (const char* limit : {"1010000", "983040"}) {
        SCOPED_TRACE(limit);
        std::string outcome[2];
        for (int with_d = 0; with_d < 2; ++with_d) {
            sh("rm -f a.qeb");
            std::vector<std::string> args = {"--fsize=" + std::string(limit), qeb_binary(), "-c", "-B", "-QT",
                                             "-f", "a.qeb", "t"};
            if (with_d)
                args.insert(args.begin() + 3, "-D");
            run_result r = run_program("/usr/bin/prlimit", args, env.vars, dir.path);
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"W109", "A121", "Q120", "E070"})) << r.err;
            outcome[with_d] = slurp(dir.file("a.qeb"));
        }
        EXPECT_LT(outcome[0].size(), 1010000u);
        EXPECT_GT(outcome[0].size(), 900000u);
        EXPECT_TRUE(outcome[0] == outcome[1]) << outcome[0].size() << " and " << outcome[1].size() << " bytes";
    }
}

TEST_F(DoubleBuffering, VolumeReportAndAutoscanComeFromTheSecondProcess)
{
    make_big_tree();
    put("qebtab", "- size=0 seek=0\na.qeb size=0\n");
    // Process id of the log line of the last run that carries the code.
    auto logged_by = [&](const std::string& code) {
        std::string log = slurp(dir.file("execlog"));
        size_t at = log.rfind("|[" + code + "]");
        size_t start = log.rfind('\n', at) + 1;  // npos + 1 is the first line
        size_t bar = log.find('|', start);
        return at == std::string::npos ? -1L : strtol(log.c_str() + bar + 1, nullptr, 10);
    };
    // The volume report lines without their times and rates.
    auto report_lines = [](const std::string& out) {
        std::string lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("qeb: [I", 0) == 0)
                lines += line.substr(0, line.find(", ")) + "\n";
        return lines;
    };
    run_result plain = qeb({"-c", "-vvv", "-QT", "-f", "a.qeb", "t"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    long plain_pid = logged_by("L163");
    EXPECT_EQ(logged_by("L182"), plain_pid);
    unlink(dir.file("a.qeb").c_str());

    // Every block, the last partly filled segment too, reaches the device
    // before the second process reports the volume and reads it back.
    run_result r = qeb({"-c", "-D", "-vvv", "-QT", "-f", "a.qeb", "t"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(report_lines(r.out), report_lines(plain.out));
    EXPECT_NE(report_lines(r.out).find("[I150] autoscan of "), std::string::npos) << r.out;
    long second = logged_by("L164");
    EXPECT_NE(second, logged_by("L163"));
    EXPECT_EQ(logged_by("L182"), second);
    EXPECT_EQ(logged_by("L151"), second);

    // Reading, the second process has read the volume to its end and is
    // gone when the pass ends: the main process, which took the blocks,
    // reports them, as normal buffering does.
    run_result read_plain = qeb({"-t", "-p", "-vvv", "-f", "a.qeb"});
    run_result read = qeb({"-t", "-D", "-vvv", "-f", "a.qeb"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(report_lines(read.out), report_lines(read_plain.out));
    EXPECT_NE(report_lines(read.out).find("[I181] read "), std::string::npos) << read.out;

    // Compressed, the line counts the blocks compression saved, which the
    // main process knows: the same count as without -D.
    put("t/text", text(400000));
    unlink(dir.file("a.qeb").c_str());
    run_result plain_z = qeb({"-c", "-Z", "-vvv", "-QT", "-f", "a.qeb", "t"});
    ASSERT_EQ(plain_z.status, 0) << plain_z.err;
    unlink(dir.file("a.qeb").c_str());
    run_result z = qeb({"-c", "-Z", "-D", "-vvv", "-QT", "-f", "a.qeb", "t"});
    EXPECT_EQ(z.status, 0) << z.err;
    EXPECT_EQ(report_lines(z.out), report_lines(plain_z.out));
}

TEST_F(DoubleBuffering, DeviceEntriesDecideTheRingOrTheFallBack)
{
    make_big_tree();
    struct entry_case {
        const char* keywords;
        int status;
        std::vector<std::string> codes;
        const char* ring;  // the set-up line, or nullptr when normal buffering is used
    };
    const entry_case cases[] = {
        {"shmseg=1", 2, {"W099", "E085"}, nullptr},
        {"shmseg=40 shmall=100000000", 2, {"E034", "E085"}, nullptr},
        {"shmcopy", 0, {}, "4 shared memory segments, each 60Kb"},
        {"shmmax=20480 shmseg=3", 0, {}, "2 shared memory segments, each 20Kb"},
        {"shmmax=1000000", 0, {}, "4 shared memory segments, each 960Kb"},
        // The end nulls follow the archive once, written by the second
        // process; giving up the main process's descriptor writes none.
        {"endnulls=4096", 0, {}, "4 shared memory segments, each 60Kb"},
    };
    for (const entry_case& c : cases) {
        SCOPED_TRACE(c.keywords);
        put("qebtab", std::string("- size=0 seek=0\na.qeb size=0 ") + c.keywords + "\n");
        unlink(dir.file("a.qeb").c_str());
        ASSERT_EQ(qeb({"-c", "-QT", "-f", "a.qeb", "t"}).status, 0);
        keep_as("a.qeb", "plain.qeb");
        int before = second_processes_started();
        run_result r = qeb({"-c", "-D", "-vvvv", "-QT", "-f", "a.qeb", "t"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(message_codes(r.err), c.codes) << r.err;
        if (c.ring) {
            EXPECT_NE(r.out.find(c.ring), std::string::npos) << r.out;
            EXPECT_EQ(second_processes_started(), before + 1);
        } else {
            EXPECT_EQ(r.out.find("double buffering"), std::string::npos) << r.out;
            EXPECT_EQ(second_processes_started(), before);
        }
        expect_same_file("a.qeb", "plain.qeb");
    }
    if (HasFailure())
        return;
    // The copy-buffer entry reads back through the copy buffer as well.
    put("qebtab", "- size=0 seek=0\na.qeb size=0 shmcopy\n");
    EXPECT_EQ(qeb({"-d", "-D", "-f", "a.qeb"}).status, 0);
}

TEST_F(DoubleBuffering, VolumesChangedByTheSecondProcessMatchNormalBuffering)
{
    make_tree();
    put("qebtab", "- size=0 seek=0\nvol1|vol2|vol3|vol4 size=0\n");
    // The devices cycle without questions; at the fourth volume the
    // operator names a device that has no entry (W133, given by the process
    // that changes volumes), which the run must still count.
    const std::vector<std::string> volumes = {"vol1", "vol2", "vol3", "other4"};
    auto create = [&](bool dbl) {
        // vol1 was written twice before, vol2 once: the blocks of each
        // volume carry the writes count of their own medium, which the
        // second process learns only when it loads the medium.
        for (const char* v : {"vol1", "vol1", "vol2"})
            EXPECT_EQ(qeb({"-c", "-QT", "-f", v, "t/f0"}).status, 0);
        put("query", "");
        put("reply", "n\nother4\nc\n");
        std::vector<std::string> args = {"-c", "-V", "-QT", "-s", "40b", "-f", "vol1", "-f", "vol2",
                                         "-f", "vol3", "-I", "q,query", "-I", "r,reply", "t"};
        if (dbl)
            args.insert(args.begin() + 1, "-D");
        return qeb(args);
    };
    run_result plain = create(false);
    ASSERT_EQ(plain.status, 1) << plain.err;
    for (const std::string& v : volumes)
        keep_as(v, "plain." + v);
    keep_as("query", "plain.query");

    run_result r = create(true);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(message_codes(r.err), message_codes(plain.err)) << r.err;
    EXPECT_NE(r.out.find("Messages:\t\t1 warnings,  0 errors"), std::string::npos) << r.out;
    for (const std::string& v : volumes)
        expect_same_file(v, "plain." + v);
    expect_same_file("query", "plain.query");

    // Reading: a fresh second process for every volume.
    int before = second_processes_started();
    run_result list_plain = qeb({"-t", "-f", "vol1", "-f", "vol2", "-f", "vol3", "-f", "other4"});
    run_result list = qeb({"-t", "-D", "-f", "vol1", "-f", "vol2", "-f", "vol3", "-f", "other4"});
    EXPECT_EQ(list.status, list_plain.status) << list.err;
    EXPECT_EQ(list.out, list_plain.out);
    EXPECT_NE(list.out.find("t/f29"), std::string::npos) << list.out;
    EXPECT_EQ(second_processes_started(), before + 4);
    run_result diff = qeb({"-d", "-D", "-f", "vol1", "-f", "vol2", "-f", "vol3", "-f", "other4"});
    EXPECT_EQ(diff.out, "");
    EXPECT_EQ(diff.status, list_plain.status) << diff.err;
}

TEST_F(DoubleBuffering, VerifyingPassStartsWhereTheSecondProcessLeftTheDeviceList)
{
    make_tree();
    put("qebtab", "- size=0 seek=0\nvol1|vol2|vol3 size=0\n");
    // Four volumes on three -f devices. The media changes of the writing
    // pass happen in the second process; the verifying pass of the main
    // process must still know how they left the device list.
    struct list_case {
        const char* what;
        const char* replies;
        int status;
    };
    const list_case cases[] = {
        // Volume 4 goes on vol1 again: the list is used up, so the pass asks
        // for volume 1 up front instead of meeting volume 4 there (W110).
        {"list used up", "c\nq\n", 2},
        // A device named for volume 4 ends the cycling: the pass proposes it
        // for volume 1 and then asks for every volume.
        {"cycling ended by a named device", "n\nother4\nc\nn\nvol1\nn\nvol2\nn\nvol3\nn\nother4\n", 1},
    };
    for (const list_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto create_and_verify = [&](bool dbl) {
            sh("rm -f vol1 vol2 vol3 other4");
            put("query", "");
            put("reply", c.replies);
            std::vector<std::string> args = {"-c", "-d", "-QT", "-s", "40b", "-f", "vol1", "-f", "vol2",
                                             "-f", "vol3", "-I", "q,query", "-I", "r,reply", "t"};
            if (dbl)
                args.insert(args.begin() + 1, "-D");
            return qeb(args);
        };
        run_result plain = create_and_verify(false);
        EXPECT_EQ(plain.status, c.status) << plain.err;
        keep_as("query", "plain.query");
        run_result r = create_and_verify(true);
        EXPECT_EQ(r.status, plain.status) << r.err;
        EXPECT_EQ(message_codes(r.err), message_codes(plain.err)) << r.err;
        EXPECT_FALSE(has_code(r.err, "W110")) << r.err;
        EXPECT_EQ(r.out, plain.out);
        expect_same_file("query", "plain.query");
    }
}

TEST_F(DoubleBuffering, TapeVolumesAreChangedAndReadAheadByTheSecondProcess)
{
    make_big_tree();
    std::string tape = dir.file("tape");
    // Volume N is medium N; every call is recorded.
    put("mount.sh", "#!/bin/sh\necho \"$@\" >> " + dir.file("calls") + "\necho \"$2\" > " +
                        dir.file("slot") + "\n");
    ASSERT_TRUE(sh("chmod +x mount.sh"));
    put("qebtab", "#+ OVERWRITEPROTECT=NO\n#+ MOUNTCMD=" + dir.file("mount.sh") +
                      "\n- size=0 seek=0\n" + tape + " size=0 noautoscan\n");
    env.vars["SIMDRIVE_CONFIG"] = dir.file("drive.conf");
    env.vars["LD_PRELOAD"] = std::string(QEB_TEST_BINARY_DIR) + "/libsimdrive.so";
    env.vars["ASAN_OPTIONS"] += ":verify_asan_link_order=0";

    // With a declared size the main process asks for each volume change;
    // with media that simply end, the second process's recovery finds the
    // end of each medium and the main process learns of it only through
    // the volume cell. Reading, the main process's recovery meets the end of
    // each medium in the data of a fresh second process.
    struct tape_case {
        const char* what;
        const char* capacity;
        std::vector<std::string> size;
    };
    const tape_case cases[] = {
        {"declared size", "", {"-s", "400b"}},
        {"media that end", "    capacity 700k\n", {}},
    };
    for (const tape_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string conf = "drive " + tape + "\n  slot " + dir.file("slot") + "\n";
        for (const char* m : {"m1", "m2", "m3"})
            conf += "  medium " + dir.file(m) + "\n" + c.capacity;
        put("drive.conf", conf);
        sh("rm -f m1 m2 m3 calls plain.*");
        auto create = [&](bool dbl) {
            std::vector<std::string> args = {"-c", "-QT", "-f", tape, "t"};
            args.insert(args.begin() + 1, c.size.begin(), c.size.end());
            if (dbl)
                args.insert(args.begin() + 1, "-D");
            return qeb(args);
        };
        run_result plain = create(false);
        ASSERT_EQ(plain.status, 0) << plain.err;
        for (const char* m : {"m1", "m2", "m3"})
            keep_as(m, std::string("plain.") + m);
        keep_as("calls", "plain.calls");

        run_result r = create(true);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* m : {"m1", "m2", "m3"})
            expect_same_file(m, std::string("plain.") + m);
        expect_same_file("calls", "plain.calls");

        int before = second_processes_started();
        run_result list_plain = qeb({"-t", "-f", tape});
        run_result list = qeb({"-t", "-D", "-f", tape});
        EXPECT_EQ(list.status, list_plain.status) << list.err;
        EXPECT_EQ(list.out, list_plain.out);
        EXPECT_EQ(message_codes(list.err), message_codes(list_plain.err)) << list.err;
        EXPECT_NE(list.out.find("t/big11"), std::string::npos);
        EXPECT_EQ(second_processes_started(), before + 3);
        if (c.size.empty())
            continue;  // each end of a medium costs the recovery's pause
        run_result diff = qeb({"-d", "-D", "-f", tape});
        EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
        EXPECT_EQ(diff.out, "");
    }
}

TEST_F(DoubleBuffering, RecoveryInTheSecondProcessEndsAsWithoutIt)
{
    // About 1200 blocks of files that take four blocks each, written to a
    // simulated drive whose media misbehave, with and without -D. With -D
    // the recovery runs in the second process, behind the main process,
    // which is ahead of the device by the ring: the messages, the exit
    // status, the questions and every medium must still be what normal
    // buffering gives. (@ stands for the test's directory.)
    for (int i = 0; i < 300; ++i)
        put("t/f" + std::to_string(1000 + i), noise(5000, i + 1));
    std::string tape = dir.file("tape");
    auto at = [&](std::string text) {
        for (size_t p; (p = text.find('@')) != std::string::npos;)
            text.replace(p, 1, dir.path);
        return text;
    };
    // Mount commands: volume N is medium N; or every mount loads the next
    // medium, as an autoloader would.
    put("by_volume.sh", at("#!/bin/sh\necho \"$2\" > @/slot\n"));
    put("autoload.sh", at("#!/bin/sh\nn=$(cat @/slot 2>/dev/null || echo 0)\necho $((n + 1)) > @/slot\n"));
    ASSERT_TRUE(sh("chmod +x by_volume.sh autoload.sh"));
    env.vars["SIMDRIVE_CONFIG"] = dir.file("drive.conf");
    env.vars["LD_PRELOAD"] = std::string(QEB_TEST_BINARY_DIR) + "/libsimdrive.so";
    env.vars["ASAN_OPTIONS"] += ":verify_asan_link_order=0";
    struct recovery_case {
        const char* what;
        const char* entry;     // keywords of the drive's entry
        const char* media;     // keywords of media 1 and 2, "|" between them
        const char* mount;     // mount command
        const char* replies;   // the operator's answers
        int status;
        std::vector<std::string> codes;
    };
    const recovery_case cases[] = {
        // A bad spot mid-volume: the buffer is given up, its files named,
        // the volume ended, and the rest goes on volume 2 (the main process
        // must neither end it again at block 1000 nor have it written over
        // from its start).
        {"buffer given up", "size=1000b", "bad 500b 510b EIO 0 write|", "by_volume.sh", "", 2,
         {"W005", "E107", "E107", "E107", "W062"}},
        // The same spot in the last tenth: the size is taken as too large,
        // and the blocks of volume 2 carry the smaller size.
        {"size too large", "size=1000b", "bad 950b 960b EIO 0 write|", "by_volume.sh", "", 1, {"W109", "W177"}},
        // The medium is full before its declared size: adjusted too.
        {"device full", "size=1000b", "capacity 800b\n wend fail ENOSPC|", "by_volume.sh", "", 1, {"W132"}},
        // A drive that moves past a failed write leaves a gap.
        {"drive goes past", "size=1000b advance", "bad 500b 510b EIO 0 write|", "by_volume.sh", "", 2,
         {"W005", "E107", "E107", "E107"}},
        // A write-protected first medium: the first transfer of the volume
        // (the second process must know that), replaced by the next medium;
        // refused again and again, the volume ends.
        {"protected, replaced", "wperr=EROFS", "protect EROFS|", "autoload.sh", "", 1, {"W067"}},
        {"protected again and again", "wperr=EROFS", "protect EROFS|", "by_volume.sh", "", 1,
         {"W067", "W067", "W067", "W067", "W062"}},
        // A medium that may be unformatted or protected: the operator quits,
        // which ends the run where the question was asked.
        {"operator quits", "fwerr=ENXIO wperr=ENXIO fmtcmd=\"/bin/true %s\"",
         "protect ENXIO\n unformatted ENXIO|", "by_volume.sh", "q\n", 2, {"W108", "E201"}},
    };
    for (const recovery_case& c : cases) {
        SCOPED_TRACE(c.what);
        put("qebtab", at("#+ OVERWRITEPROTECT=NO\n#+ MOUNTCMD=@/") + c.mount + "\n- size=0 seek=0\n" + tape +
                          " tape " + c.entry + "\n");
        std::string media = c.media;
        size_t bar = media.find('|');
        std::string conf = at("drive @/tape\n slot @/slot\n") + (strstr(c.entry, "advance") ? " advance\n" : "") +
                           at(" medium @/m1\n ") + media.substr(0, bar) + at("\n medium @/m2\n ") +
                           media.substr(bar + 1) + at("\n medium @/m3\n");
        auto create = [&](bool dbl) {
            sh("rm -f m1 m2 m3 slot drive.conf.*");
            put("drive.conf", conf);
            put("query", "");
            put("reply", c.replies);
            std::vector<std::string> args = {"-c", "-QT", "-f", tape, "-I", "q,query", "-I", "r,reply", "t"};
            if (dbl)
                args.insert(args.begin() + 1, "-D");
            return qeb(args);
        };
        run_result plain = create(false);
        EXPECT_EQ(plain.status, c.status) << plain.err;
        EXPECT_EQ(message_codes(plain.err), c.codes) << plain.err;
        for (const char* m : {"m1", "m2", "m3", "query"})
            if (access(dir.file(m).c_str(), F_OK) == 0)
                keep_as(m, std::string("plain.") + m);

        run_result r = create(true);
        EXPECT_EQ(r.status, plain.status) << r.err;
        EXPECT_EQ(r.err, plain.err);
        for (const char* m : {"m1", "m2", "m3", "query"}) {
            bool there = access(dir.file(std::string("plain.") + m).c_str(), F_OK) == 0;
            EXPECT_EQ(access(dir.file(m).c_str(), F_OK) == 0, there) << m;
            if (there) {
                EXPECT_TRUE(slurp(dir.file(m)) == slurp(dir.file(std::string("plain.") + m))) << m << " differs";
            }
        }
        sh("rm -f plain.m1 plain.m2 plain.m3 plain.query");
    }
}

TEST_F(DoubleBuffering, ReadFailuresAreRetriedWhereTheDeviceIs)
{
    // A volume of about 400 blocks read back from a simulated drive with a
    // spot that fails to read, or that is slow to rewind, with and without
    // -D: the second process tries a read again where normal buffering's
    // recovery would, so a soft error or a late drive costs nothing, and a
    // hard error ends the volume with the same messages (or, on a drive
    // that moves past it with a known media size, costs that buffer alone).
    for (int i = 0; i < 100; ++i)
        put("t/f" + std::to_string(1000 + i), noise(5000, i + 1));
    std::string tape = dir.file("tape");
    env.vars["SIMDRIVE_CONFIG"] = dir.file("drive.conf");
    env.vars["LD_PRELOAD"] = std::string(QEB_TEST_BINARY_DIR) + "/libsimdrive.so";
    env.vars["ASAN_OPTIONS"] += ":verify_asan_link_order=0";
    put("qebtab", "#+ OVERWRITEPROTECT=NO\n- size=0 seek=0\n" + tape + " tape\n");
    put("drive.conf", "drive " + tape + "\n medium " + dir.file("m1") + "\n");
    ASSERT_EQ(qeb({"-c", "-QT", "-f", tape, "t"}).status, 0);
    struct read_case {
        const char* what;
        const char* entry;   // keywords of the drive's entry
        const char* drive;   // and of the drive
        const char* medium;  // and of its medium
        int status;
        std::vector<std::string> codes;
        std::vector<std::string> size = {};  // a media size given for reading
    };
    const std::vector<std::string> ended = {"W109", "A121", "Q120", "E070"};
    const read_case cases[] = {
        {"fails twice", "", "", "bad 200b 210b EIO 2 read", 0, {}},
        {"never reads", "", "", "bad 200b 210b EIO 0 read", 2, ended},
        // A drive that moves past a failed read is not asked again.
        {"drive goes past", "advance", "advance", "bad 200b 210b EIO 2 read", 2, ended},
        // With a media size the buffer is given up and the reading goes on.
        {"drive goes past, size known", "advance", "advance", "bad 200b 210b EIO 0 read", 1, {"W004", "W011"},
         {"-s", "2000b"}},
        // The first three reads after the open come back empty.
        {"slow rewind", "", "rewinding 3", "", 0, {}},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.what);
        put("qebtab", "#+ OVERWRITEPROTECT=NO\n- size=0 seek=0\n" + tape + " tape " + c.entry + "\n");
        put("drive.conf", "drive " + tape + "\n " + c.drive + "\n medium " + dir.file("m1") + "\n  " + c.medium +
                              "\n");
        std::vector<std::string> args = {"-t", "-f", tape};
        args.insert(args.end(), c.size.begin(), c.size.end());
        sh("rm -f drive.conf.1.state");
        run_result plain = qeb(args);
        EXPECT_EQ(plain.status, c.status) << plain.err;
        EXPECT_EQ(message_codes(plain.err), c.codes) << plain.err;
        sh("rm -f drive.conf.1.state");
        args.insert(args.begin() + 1, "-D");
        run_result r = qeb(args);
        EXPECT_EQ(r.status, plain.status) << r.err;
        EXPECT_EQ(r.err, plain.err);
        EXPECT_EQ(r.out, plain.out);
        long listed = std::count(r.out.begin(), r.out.end(), '\n');
        if (c.status < 2) {
            EXPECT_GE(listed, c.status == 0 ? 101 : 98) << r.out;  // t and its files, but those lost
        } else {
            EXPECT_GT(listed, 40) << r.out;  // up to the spot at block 200
            EXPECT_LT(listed, 60) << r.out;
        }
    }
}

TEST_F(DoubleBuffering, ArchiveFileCutShortIsJudgedAsAFile)
{
    // An archive file that ends in the middle of a buffer: read with -D,
    // the main process's recovery judges the short read as the end of a
    // file (its descriptor went to the second process, the open said what
    // it was), not as a failing drive to wait for and retry.
    make_big_tree();
    ASSERT_EQ(qeb({"-c", "-QT", "-f", "a.qeb", "t"}).status, 0);
    ASSERT_EQ(truncate(dir.file("a.qeb").c_str(), 5 * 20480 + 3 * 2048), 0);
    run_result plain = qeb({"-t", "-p", "-f", "a.qeb"});
    run_result r = qeb({"-t", "-D", "-f", "a.qeb"});
    EXPECT_EQ(r.status, 2) << r.err;
    // The file has ended: the next volume is asked for, nobody answers.
    EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"A121", "Q120", "E070"})) << r.err;
    EXPECT_EQ(r.out, plain.out);
}

TEST_F(DoubleBuffering, DriveHandingOutSmallerBlocksIsReadWholeBuffersAtATime)
{
    // Written with 10 Kb buffers on a drive that hands out 10 Kb per read;
    // read with the entry's 20 Kb buffer. The reader of -D gathers each of
    // its buffers from two drive blocks, where normal buffering reopens
    // with the drive's size; both read the whole archive.
    make_big_tree();
    std::string tape = dir.file("tape");
    env.vars["SIMDRIVE_CONFIG"] = dir.file("drive.conf");
    env.vars["LD_PRELOAD"] = std::string(QEB_TEST_BINARY_DIR) + "/libsimdrive.so";
    env.vars["ASAN_OPTIONS"] += ":verify_asan_link_order=0";
    put("qebtab", "#+ OVERWRITEPROTECT=NO\n- size=0 seek=0\n" + tape + " tape rawtape\n");
    put("drive.conf", "drive " + tape + "\n blocksize 10k\n medium " + dir.file("m1") + "\n");
    ASSERT_EQ(qeb({"-c", "-b", "10k", "-f", tape, "t"}).status, 0);
    run_result plain = qeb({"-t", "-f", tape});
    ASSERT_EQ(plain.status, 0) << plain.err;
    run_result r = qeb({"-t", "-D", "-f", tape});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, plain.out);
    EXPECT_NE(r.out.find("t/big11"), std::string::npos) << r.out;
    run_result diff = qeb({"-d", "-D", "-f", tape});
    EXPECT_EQ(diff.status, 0) << diff.err;
    EXPECT_EQ(diff.out, "");
}

TEST_F(DoubleBuffering, DriverThatCannotReachSharedMemoryIsFedFromTheCopyBuffer)
{
    make_big_tree();
    std::string tape = dir.file("tape");
    // The drive refuses every transfer to or from shared memory with EFAULT.
    put("drive.conf", "drive " + tape + "\n  noshm\n  medium " + dir.file("m1") + "\n");
    env.vars["SIMDRIVE_CONFIG"] = dir.file("drive.conf");
    env.vars["LD_PRELOAD"] = std::string(QEB_TEST_BINARY_DIR) + "/libsimdrive.so";
    env.vars["ASAN_OPTIONS"] += ":verify_asan_link_order=0";
    put("qebtab", "#+ OVERWRITEPROTECT=NO\n- size=0 seek=0\n" + tape + " size=0\n");
    ASSERT_EQ(qeb({"-c", "-QT", "-f", tape, "t"}).status, 0);
    run_result list_plain = qeb({"-t", "-f", tape});
    ASSERT_EQ(list_plain.status, 0) << list_plain.err;
    keep_as("m1", "plain.m1");

    // Without shmcopy the first refused transfer says so once and the data
    // goes through the copy buffer from there on; with it, from the start.
    struct copy_case {
        const char* keywords;
        std::vector<std::string> codes;
    };
    const copy_case cases[] = {
        {"", {"W106"}},
        {" shmcopy", {}},
    };
    for (const copy_case& c : cases) {
        SCOPED_TRACE(c.keywords);
        put("qebtab", "#+ OVERWRITEPROTECT=NO\n- size=0 seek=0\n" + tape + " size=0" + c.keywords + "\n");
        unlink(dir.file("m1").c_str());
        int status = c.codes.empty() ? 0 : 1;
        run_result r = qeb({"-c", "-D", "-QT", "-f", tape, "t"});
        EXPECT_EQ(r.status, status) << r.err;
        EXPECT_EQ(message_codes(r.err), c.codes) << r.err;
        expect_same_file("m1", "plain.m1");
        run_result list = qeb({"-t", "-D", "-f", tape});
        EXPECT_EQ(list.status, status) << list.err;
        EXPECT_EQ(message_codes(list.err), c.codes) << list.err;
        EXPECT_EQ(list.out, list_plain.out);
        EXPECT_NE(list.out.find("t/big11"), std::string::npos) << list.out;
    }
}

TEST_F(DoubleBuffering, TapeThatDoesNotRewindStaysAfterTheArchiveRead)
{
    make_tree();
    put("u/one", "the second archive\n");
    std::string tape = dir.file("tape");
    put("qebtab", "#+ OVERWRITEPROTECT=NO\n- size=0 seek=0\n" + tape + " size=0 norewind\n");
    put("drive.conf", "drive " + tape + "\n  norewind\n  state " + dir.file("state") + "\n  medium " +
                          dir.file("m1") + "\n");
    env.vars["SIMDRIVE_CONFIG"] = dir.file("drive.conf");
    env.vars["LD_PRELOAD"] = std::string(QEB_TEST_BINARY_DIR) + "/libsimdrive.so";
    env.vars["ASAN_OPTIONS"] += ":verify_asan_link_order=0";
    // Two archives one after the other on the medium, the second written by
    // a second process, which leaves the tape where normal buffering does.
    ASSERT_EQ(qeb({"-c", "-QT", "-f", tape, "t"}).status, 1);  // W147: no autoscan
    ASSERT_EQ(qeb({"-c", "-D", "-QT", "-f", tape, "u"}).status, 1);
    run_result second = qeb({"-t", "-f", tape});
    EXPECT_EQ(second.status, 2);  // nothing after the second archive

    // Read from the start, the first archive leaves the tape at the second
    // one: the reader of -D must not have read on into it.
    for (bool dbl : {false, true}) {
        SCOPED_TRACE(dbl ? "with -D" : "normal buffering");
        unlink(dir.file("state").c_str());  // rewound
        std::vector<std::string> first_args = {"-t", "-f", tape};
        if (dbl)
            first_args.insert(first_args.begin() + 1, "-D");
        run_result first = qeb(first_args);
        EXPECT_EQ(first.status, 0) << first.err;
        EXPECT_NE(first.out.find("t/f29"), std::string::npos) << first.out;
        EXPECT_EQ(first.out.find("u/one"), std::string::npos) << first.out;
        second = qeb({"-t", "-f", tape});
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(second.out, "u\nu/one\n");
    }
}

// Whether a process has ended (gone, or a zombie nobody collects), waiting
// up to five seconds for it.
static bool ends_within_five_seconds(pid_t pid)
{
    for (int i = 0; i < 500; ++i) {
        std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        if (kill(pid, 0) != 0 || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(DoubleBuffering, LosingEitherProcessMidTransferNeverLooksLikeSuccess)
{
    make_big_tree();
    ASSERT_EQ(qeb({"-c", "-QT", "-f", "whole.qeb", "t"}).status, 0);
    const size_t whole = slurp(dir.file("whole.qeb")).size();
    enum loss { KILLED, TERMINATED, FAULTED, QUEUE_REMOVED, MAIN_TERMINATED, MAIN_KILLED };
    struct loss_case {
        const char* what;
        bool reading;
        loss how;
        int status;
        const char* code;  // nullptr: killed outright, nothing is said
    };
    const loss_case cases[] = {
        {"second process killed", false, KILLED, 2, "E103"},
        {"second process terminated", false, TERMINATED, 2, "E084"},
        {"memory fault in the second process", false, FAULTED, 2, "E156"},
        {"queue removed", false, QUEUE_REMOVED, 2, "E084"},
        {"main process terminated", false, MAIN_TERMINATED, 2, "E157"},
        // Nobody runs the exit path: the second process ends with its
        // parent and removes the queue itself.
        {"main process killed", false, MAIN_KILLED, 128 + SIGKILL, nullptr},
        {"reader killed", true, KILLED, 2, "E103"},
    };
    for (const loss_case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(dir.file("pipe").c_str());
        ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
        // The archive goes through a pipe at a slow pace (drained when
        // writing, fed when reading), so the run is still transferring when
        // a process is lost.
        std::atomic<size_t> moved{0};
        std::thread pace([&] {
            int fd = open(dir.file("pipe").c_str(), c.reading ? O_WRONLY : O_RDONLY);
            std::string data = c.reading ? slurp(dir.file("whole.qeb")) : std::string(16384, '\0');
            for (;;) {
                ssize_t n = c.reading ? write(fd, data.data() + moved, std::min<size_t>(16384, whole - moved))
                                      : read(fd, data.data(), data.size());
                if (n <= 0)
                    break;
                moved += static_cast<size_t>(n);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            close(fd);
        });
        signal(SIGPIPE, SIG_IGN);  // the feeder finds the reader gone
        background_run run = start_qeb({c.reading ? "-t" : "-c", "-D", "-f", "pipe", "t"});
        while (moved < 200000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::vector<pid_t> second = children_of(run.pid);
        EXPECT_EQ(second.size(), 1u);
        if (second.size() == 1 && c.how == KILLED) {
            kill(second[0], SIGKILL);
        } else if (second.size() == 1 && c.how == TERMINATED) {
            kill(second[0], SIGTERM);
        } else if (second.size() == 1 && c.how == FAULTED) {
            kill(second[0], SIGSEGV);
        } else if (second.size() == 1 && c.how == MAIN_TERMINATED) {
            kill(run.pid, SIGTERM);
        } else if (second.size() == 1 && c.how == MAIN_KILLED) {
            kill(run.pid, SIGKILL);
        } else if (second.size() == 1) {
            std::set<long> ours = {run.pid, second[0]};
            std::vector<std::string> queues = ipc_objects_of("/proc/sysvipc/msg", {5, 6}, ours);
            EXPECT_EQ(queues.size(), 1u);
            for (const std::string& q : queues) {
                std::istringstream fields(q.substr(q.find(": ") + 2));
                long key = 0, id = -1;
                fields >> key >> id;
                EXPECT_EQ(msgctl(static_cast<int>(id), IPC_RMID, nullptr), 0) << strerror(errno);
            }
        }
        run_result r = finish_qeb(run);
        pace.join();
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.code) {
            EXPECT_TRUE(has_code(r.err, c.code)) << r.err;
        }
        EXPECT_LT(moved.load(), whole);  // the transfer was cut short
        // Nothing of the run goes on using the device after it has ended.
        for (pid_t pid : second)
            EXPECT_TRUE(ends_within_five_seconds(pid)) << "second process " << pid << " still there";
    }
    signal(SIGPIPE, SIG_DFL);
}

TEST_F(DoubleBuffering, InterruptWhileWritingEndsTheArchiveInOrder)
{
    make_big_tree();
    // The operator's interrupt reaches both processes mid-write (into a
    // pipe drained slowly into a file). The run stops adding files, as
    // without -D, but what was handed to the second process is still
    // written, followed by the end of the archive.
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    std::atomic<size_t> drained{0};
    std::thread drain([&] {
        int fd = open(dir.file("pipe").c_str(), O_RDONLY);
        std::ofstream out(dir.file("a.qeb"), std::ios::binary);
        char buf[16384];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            out.write(buf, n);
            drained += static_cast<size_t>(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        close(fd);
    });
    background_run run = start_qeb({"-c", "-D", "-f", "pipe", "t"});
    while (drained < 200000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<pid_t> second = children_of(run.pid);
    EXPECT_EQ(second.size(), 1u);
    kill(-run.pid, SIGINT);
    run_result r = finish_qeb(run);
    drain.join();
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(message_codes(r.err), std::vector<std::string>{"E159"}) << r.err;
    run_result list = qeb({"-t", "-f", "a.qeb"});
    EXPECT_EQ(list.status, 0) << list.err;
    long listed = std::count(list.out.begin(), list.out.end(), '\n');
    EXPECT_GT(listed, 2) << list.out;
    EXPECT_LT(listed, 14) << list.out;  // cut short: t, t/small and twelve big files in all
    for (pid_t pid : second)
        EXPECT_TRUE(ends_within_five_seconds(pid)) << "second process " << pid << " still there";
}

TEST_F(DoubleBuffering, InterruptWhileReadingIsTheMainProcessesToAnswer)
{
    // Files larger than the ring, so that the rest of the file in hand is
    // still on the device when the interrupt comes.
    for (int i = 0; i < 4; ++i)
        put("t/big" + std::to_string(i), noise(600000, i + 1));
    put("qebsmartrest", "");
    ASSERT_EQ(qeb({"-c", "-QT", "-f", "whole.qeb", "t"}).status, 0);
    const std::string whole = slurp(dir.file("whole.qeb"));
    run_result plain = qeb({"-t", "-f", "whole.qeb"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    // The archive is read from a pipe fed slowly, and an interrupt reaches
    // the whole group mid-read. The second process reads on whatever the
    // interrupt means: stopping, it would look to the main process like
    // the end of the volume (a file cut short, a question for volume 2).
    struct interrupt_case {
        const char* what;
        std::vector<std::string> args;
        std::vector<int> ignored;  // dispositions the run starts with
        int status;
        std::vector<std::string> codes;
    };
    const interrupt_case cases[] = {
        // Started in the background: the run ignores interrupts, and lists
        // the whole archive.
        {"ignored", {"-t", "-D", "-f", "../pipe"}, {SIGINT, SIGQUIT}, 0, {}},
        // A restore completes the file in hand and ends.
        {"restoring", {"-x", "-D", "-f", "../pipe"}, {}, 2, {"E159"}},
    };
    signal(SIGPIPE, SIG_IGN);
    for (const interrupt_case& c : cases) {
        SCOPED_TRACE(c.what);
        sh("rm -rf x pipe && mkdir x");
        ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
        std::atomic<size_t> moved{0};
        std::thread feed([&] {
            int fd = open(dir.file("pipe").c_str(), O_WRONLY);
            while (moved < whole.size()) {
                ssize_t n = write(fd, whole.data() + moved, std::min<size_t>(16384, whole.size() - moved));
                if (n <= 0)
                    break;
                moved += static_cast<size_t>(n);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            close(fd);
        });
        env.cwd = dir.file("x");
        background_run run = start_qeb(c.args, c.ignored);
        env.cwd = dir.path;
        while (moved < 500000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(children_of(run.pid).size(), 1u);
        kill(-run.pid, SIGINT);
        kill(-run.pid, c.ignored.empty() ? SIGCONT : SIGQUIT);
        run_result r = finish_qeb(run);
        feed.join();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(message_codes(r.err), c.codes) << r.err;
        if (c.args[0] == "-t") {
            EXPECT_EQ(r.out, plain.out);
            continue;
        }
        // Every file restored is whole; the interrupt came before the end.
        int restored = 0;
        for (int i = 0; i < 4; ++i) {
            std::string name = "x/t/big" + std::to_string(i);
            if (access(dir.file(name).c_str(), F_OK) != 0)
                continue;
            ++restored;
            EXPECT_TRUE(slurp(dir.file(name)) == slurp(dir.file("t/big" + std::to_string(i)))) << name;
        }
        EXPECT_GT(restored, 0);
        EXPECT_LT(restored, 4);
    }
    signal(SIGPIPE, SIG_DFL);
}

TEST_F(DoubleBuffering, ChildNobodyExpectedIsReportedAndTheWriteGoesOn)
{
    make_big_tree();
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    // The pipe is drained slowly into a file, so the run is still handing
    // data over when a child it never started ends: the shell that starts
    // qeb leaves a child behind, which waits for a sign from the drain.
    auto slow_drain = [&](const std::string& into) {
        return std::thread([this, into] {
            int fd = open(dir.file("pipe").c_str(), O_RDONLY);
            std::ofstream out(dir.file(into), std::ios::binary);
            char buf[16384];
            size_t total = 0;
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
                out.write(buf, n);
                total += static_cast<size_t>(n);
                if (total >= 200000 && access(dir.file("go").c_str(), F_OK) != 0)
                    put("go", "");
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            close(fd);
        });
    };
    std::thread drain = slow_drain("plain.qeb");
    ASSERT_EQ(qeb({"-c", "-QT", "-f", "pipe", "t"}).status, 0);
    drain.join();
    unlink(dir.file("go").c_str());

    drain = slow_drain("a.qeb");
    std::string line = "(while [ ! -f go ]; do sleep 0.02; done) & "
                       "echo $! > waiter.pid; exec \"$0\" \"$@\"";
    run_result r = run_program("/bin/sh", {"-c", line, qeb_binary(), "-c", "-D", "-QT", "-f", "pipe", "t"},
                               env.vars, dir.path);
    drain.join();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(message_codes(r.err), std::vector<std::string>{"W102"}) << r.err;
    std::string waiter = slurp(dir.file("waiter.pid"));
    waiter.erase(waiter.find_last_not_of("\n") + 1);
    EXPECT_NE(r.err.find("unknown child died, pid " + waiter + " (expected "), std::string::npos) << r.err;
    expect_same_file("a.qeb", "plain.qeb");
}

TEST_F(DoubleBuffering, SystemSharedMemoryLimits)
{
    if (access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "no unshare";
    make_big_tree();
    // A private IPC namespace with the limit set first; its objects go with it.
    auto limited = [&](const std::string& setting, std::vector<std::string> args) {
        std::string line = "echo " + setting + " && exec \"$0\" \"$@\"";
        std::vector<std::string> all = {"--ipc", "sh", "-c", line, qeb_binary()};
        all.insert(all.end(), args.begin(), args.end());
        return run_program("/usr/bin/unshare", all, env.vars, dir.path);
    };
    ASSERT_EQ(qeb({"-c", "-QT", "-f", "a.qeb", "t"}).status, 0);
    keep_as("a.qeb", "plain20.qeb");
    ASSERT_EQ(qeb({"-c", "-QT", "-b", "16k", "-f", "a.qeb", "t"}).status, 0);
    keep_as("a.qeb", "plain16.qeb");
    ASSERT_EQ(qeb({"-c", "-QT", "-b", "2k", "-f", "a.qeb", "t"}).status, 0);
    keep_as("a.qeb", "plain2.qeb");

    // No segment at all: -D is dropped, said only at verbosity 4.
    run_result r = limited("0 > /proc/sys/kernel/shmmni", {"-c", "-D", "-QT", "-f", "a.qeb", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_same_file("a.qeb", "plain20.qeb");
    unlink(dir.file("a.qeb").c_str());
    r = limited("0 > /proc/sys/kernel/shmmni", {"-c", "-D", "-vvvv", "-QT", "-f", "a.qeb", "t"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(message_codes(r.err), std::vector<std::string>{"W125"}) << r.err;
    expect_same_file("a.qeb", "plain20.qeb");

    // Room for one segment only: the attach probe finds that there is no
    // room for data beside the shared cells (W099), and the archive is
    // written with normal buffering.
    unlink(dir.file("a.qeb").c_str());
    r = limited("1 > /proc/sys/kernel/shmmni", {"-c", "-D", "-vvvv", "-QT", "-f", "a.qeb", "t"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"W099", "E085"})) << r.err;
    EXPECT_NE(r.err.find("need more than 1 shared memory segments"), std::string::npos) << r.err;
    expect_same_file("a.qeb", "plain20.qeb");

    // No message queue to be had: E097, and normal buffering again.
    unlink(dir.file("a.qeb").c_str());
    r = limited("0 > /proc/sys/kernel/msgmni", {"-c", "-D", "-QT", "-f", "a.qeb", "t"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"E097", "E085"})) << r.err;
    expect_same_file("a.qeb", "plain20.qeb");

    // Segments smaller than the buffer: the buffer is cut to them.
    unlink(dir.file("a.qeb").c_str());
    r = limited("16384 > /proc/sys/kernel/shmmax", {"-c", "-D", "-vvvv", "-QT", "-f", "a.qeb", "t"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"W093", "W094"})) << r.err;
    EXPECT_NE(r.err.find("buffer size (20Kb) exceeds system imposed limit (16Kb) with double buffering"),
              std::string::npos);
    EXPECT_NE(r.out.find("4 shared memory segments, each 16Kb"), std::string::npos) << r.out;
    expect_same_file("a.qeb", "plain16.qeb");

    // Segments smaller than one block: the buffer goes down to one block,
    // which no segment holds either, so the set-up fails and the archive is
    // written with normal buffering.
    unlink(dir.file("a.qeb").c_str());
    r = limited("1000 > /proc/sys/kernel/shmmax", {"-c", "-D", "-vvvv", "-QT", "-f", "a.qeb", "t"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"W093", "W094", "E095", "E085"})) << r.err;
    EXPECT_EQ(r.out.find("shared memory segments"), std::string::npos) << r.out;
    expect_same_file("a.qeb", "plain2.qeb");
}

TEST_F(DoubleBuffering, SecondProcessThatCannotBeCreatedFallsBackToNormalBuffering)
{
    if (access("/usr/bin/prlimit", X_OK) != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "no prlimit or setpriv";
    make_big_tree();
    ASSERT_EQ(qeb({"-c", "-QT", "-f", "plain.qeb", "t"}).status, 0);
    run_result listed = qeb({"-t", "-f", "plain.qeb"});
    // A user allowed one process only (a user id of its own, so that no
    // other process counts): the ring is set up, the second process cannot
    // be created (E024), and everything of the set-up is removed before the
    // archive is written with normal buffering.
    chmod(dir.path.c_str(), 0777);
    put("execlog", "");
    chmod(dir.file("execlog").c_str(), 0666);
    std::vector<std::string> args = {"--nproc=1", "/usr/bin/setpriv", "--reuid=54321", "--regid=54321",
                                     "--clear-groups", qeb_binary(), "-c", "-D", "-QT", "-f", dir.file("a.qeb"),
                                     "t"};
    // The leak checker of the test build needs a process of its own at exit.
    auto vars = env.vars;
    vars["ASAN_OPTIONS"] += ":detect_leaks=0";
    run_result r = run_program("/usr/bin/prlimit", args, vars, dir.path);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"W171", "E024", "E085"})) << r.err;  // W171: not root
    EXPECT_NE(r.err.find("can't fork, try again"), std::string::npos) << r.err;
    EXPECT_EQ(second_processes_started(), 0);
    run_result list = qeb({"-t", "-f", "a.qeb"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, listed.out);
}

TEST_F(DoubleBuffering, RemoteArchiveIsDrivenByTheSecondProcess)
{
    make_big_tree();
    // GNU tar's server reached through the stand-in remote shell; the
    // devices it opens are files under /dev/shm. The server runs under a
    // small script that notes how it ended: a connection is closed by
    // whichever process holds it, and its server must then end by itself,
    // never stopped by a signal.
    std::string base = "/dev/shm/qeb-dblbuf-" + std::to_string(getpid());
    struct remove_at_end {
        std::string base;
        ~remove_at_end()
        {
            for (const char* v : {"", "1", "2", "3"})
                unlink((base + v).c_str());
        }
    } guard{base};
    ASSERT_EQ(symlink((std::string(QEB_TEST_BINARY_DIR) + "/test_rsh").c_str(), dir.file("myrsh").c_str()),
              0);
    put("server.sh", "#!/bin/sh\ntrap 'echo signal >> " + dir.file("servers") +
                         "' TERM HUP INT\n/usr/sbin/rmt\necho ended $? >> " + dir.file("servers") + "\n");
    ASSERT_TRUE(sh("chmod +x server.sh"));
    env.vars["QEB_TEST_RSH_LOG"] = dir.file("rsh.log");
    std::string name = "host:" + base;
    std::string entry = " size=0 rmtsh=" + dir.file("myrsh") + " rmtsvr=" + dir.file("server.sh") + "\n";
    put("qebtab", "#+ OVERWRITEPROTECT=NO\n- size=0 seek=0\n" + name + entry + name + "1|" + name + "2|" +
                      name + "3" + entry);
    // Every server started ended by itself, and none is left.
    auto servers_ended_by_themselves = [&] {
        std::string log = slurp(dir.file("rsh.log"));
        int started = 0;
        for (size_t at = 0; (at = log.find("pid ", at)) != std::string::npos; ++at) {
            ++started;
            pid_t pid = static_cast<pid_t>(atol(log.c_str() + at + 4));
            EXPECT_NE(kill(pid, 0), 0) << "server " << pid << " still there";
        }
        std::string ends = slurp(dir.file("servers"));
        std::string expected;
        for (int i = 0; i < started; ++i)
            expected += "ended 0\n";
        EXPECT_EQ(ends, expected);
        EXPECT_GT(started, 0);
        unlink(dir.file("rsh.log").c_str());
        unlink(dir.file("servers").c_str());
    };

    ASSERT_TRUE(sh(": > " + base));
    ASSERT_EQ(qeb({"-c", "-QT", "-f", name, "t"}).status, 0);
    ASSERT_TRUE(sh("cp " + base + " plain.qeb && : > " + base));
    servers_ended_by_themselves();

    run_result r = qeb({"-c", "-D", "-QT", "-f", name, "t"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(sh("cp " + base + " a.qeb"));
    expect_same_file("a.qeb", "plain.qeb");
    run_result diff = qeb({"-d", "-D", "-f", name});
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
    EXPECT_EQ(second_processes_started(), 2);
    servers_ended_by_themselves();

    // Three remote volumes written and verified in one run: the second
    // process changes the connections while writing, and every volume
    // read gets a fresh reader holding the connection the main process
    // opened for it.
    std::vector<std::string> args = {"-c", "-d", "-QT", "-s", "400b", "-f", name + "1", "-f", name + "2",
                                     "-f", name + "3", "t"};
    ASSERT_TRUE(sh(": > " + base + "1 && : > " + base + "2 && : > " + base + "3"));
    run_result plain = qeb(args);
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_TRUE(sh("for v in 1 2 3; do cp " + base + "$v plain$v.qeb; : > " + base + "$v; done"));
    servers_ended_by_themselves();
    args.insert(args.begin() + 1, "-D");
    r = qeb(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(message_codes(r.err), message_codes(plain.err)) << r.err;
    for (const char* v : {"1", "2", "3"}) {
        ASSERT_TRUE(sh("cp " + base + v + " a" + v + ".qeb"));
        expect_same_file(std::string("a") + v + ".qeb", std::string("plain") + v + ".qeb");
    }
    servers_ended_by_themselves();
}
