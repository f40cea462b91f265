// Double buffering (-D) through the qeb binary: the ring it sets up, the
// archives it writes and reads compared byte for byte with normal
// buffering, volumes changed by the second process, the fall-back when
// shared memory cannot be had, and the run's end when the second process
// is lost. After every test no shared memory segment or message queue of
// the test's runs may be left.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/msg.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../create/create_fixture.h"
#include "device/dblbuf.h"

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

}  // namespace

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

TEST_F(DoubleBuffering, DeviceEntriesDecideTheRingOrTheFallBack)
{
    make_big_tree();
    ASSERT_EQ(qeb({"-c", "-QT", "-f", "a.qeb", "t"}).status, 0);
    keep_as("a.qeb", "plain.qeb");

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
    };
    for (const entry_case& c : cases) {
        SCOPED_TRACE(c.keywords);
        put("qebtab", std::string("- size=0 seek=0\na.qeb size=0 ") + c.keywords + "\n");
        unlink(dir.file("a.qeb").c_str());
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

TEST_F(DoubleBuffering, LosingTheSecondProcessMidWriteFailsTheRun)
{
    make_big_tree();
    enum loss { KILLED, TERMINATED, QUEUE_REMOVED, MAIN_TERMINATED };
    struct loss_case {
        const char* what;
        loss how;
        const char* code;
    };
    const loss_case cases[] = {
        {"second process killed", KILLED, "E103"},
        {"second process terminated", TERMINATED, "E084"},
        {"queue removed", QUEUE_REMOVED, "E084"},
        {"main process terminated", MAIN_TERMINATED, "E157"},
    };
    for (const loss_case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(dir.file("pipe").c_str());
        ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
        // The archive goes into a pipe drained slowly, so the run is still
        // handing data over when the second process is lost.
        std::atomic<size_t> drained{0};
        std::thread drain([&] {
            int fd = open(dir.file("pipe").c_str(), O_RDONLY);
            char buf[16384];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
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
        if (second.size() == 1 && c.how == KILLED) {
            kill(second[0], SIGKILL);
        } else if (second.size() == 1 && c.how == TERMINATED) {
            kill(second[0], SIGTERM);
        } else if (second.size() == 1 && c.how == MAIN_TERMINATED) {
            kill(run.pid, SIGTERM);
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
        drain.join();
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(has_code(r.err, c.code)) << r.err;
        EXPECT_LT(drained.load(), 12u * 140000);  // the archive was cut short
        // Nothing of the run goes on writing after it has ended.
        for (pid_t pid : second)
            EXPECT_NE(kill(pid, 0), 0) << "second process " << pid << " still there";
    }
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

    // Segments smaller than the buffer: the buffer is cut to them.
    unlink(dir.file("a.qeb").c_str());
    r = limited("16384 > /proc/sys/kernel/shmmax", {"-c", "-D", "-vvvv", "-QT", "-f", "a.qeb", "t"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"W093", "W094"})) << r.err;
    EXPECT_NE(r.err.find("buffer size (20Kb) exceeds system imposed limit (16Kb) with double buffering"),
              std::string::npos);
    EXPECT_NE(r.out.find("4 shared memory segments, each 16Kb"), std::string::npos) << r.out;
    expect_same_file("a.qeb", "plain16.qeb");
}

TEST_F(DoubleBuffering, RemoteArchiveIsDrivenByTheSecondProcess)
{
    make_big_tree();
    // GNU tar's server reached through the stand-in remote shell; the
    // device it opens is a file under /dev/shm.
    std::string remote = "/dev/shm/qeb-dblbuf-" + std::to_string(getpid());
    struct remove_at_end {
        std::string path;
        ~remove_at_end() { unlink(path.c_str()); }
    } guard{remote};
    ASSERT_EQ(symlink((std::string(QEB_TEST_BINARY_DIR) + "/test_rsh").c_str(), dir.file("myrsh").c_str()),
              0);
    std::string name = "host:" + remote;
    put("qebtab", "#+ OVERWRITEPROTECT=NO\n- size=0 seek=0\n" + name + " size=0 rmtsh=" + dir.file("myrsh") +
                      " rmtsvr=/usr/sbin/rmt\n");
    ASSERT_TRUE(sh(": > " + remote));
    ASSERT_EQ(qeb({"-c", "-QT", "-f", name, "t"}).status, 0);
    ASSERT_TRUE(sh("cp " + remote + " plain.qeb && : > " + remote));

    run_result r = qeb({"-c", "-D", "-QT", "-f", name, "t"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(sh("cp " + remote + " a.qeb"));
    expect_same_file("a.qeb", "plain.qeb");
    run_result diff = qeb({"-d", "-D", "-f", name});
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
    EXPECT_EQ(second_processes_started(), 2);
}
