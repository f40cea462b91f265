// What a run with double buffering leaves to others while it writes: the
// archive device is open close-on-exec in whichever process holds it, so
// that no command, operator's shell or remote shell started meanwhile gets
// it, and the message queue between the two processes is the run's own
// (mode 0600, like the shared-memory segments). Seen from outside, through
// /proc, while the run waits on a fifo the test holds open without reading.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

struct holder {
    pid_t pid;
    int fd;
};

// The processes that hold path open, with the descriptor.
std::vector<holder> holders_of(const std::string& path)
{
    std::vector<holder> found;
    DIR* proc = opendir("/proc");
    while (dirent* p = proc ? readdir(proc) : nullptr) {
        pid_t pid = atoi(p->d_name);
        if (pid <= 0)
            continue;
        std::string fds = std::string("/proc/") + p->d_name + "/fd";
        DIR* d = opendir(fds.c_str());
        while (dirent* f = d ? readdir(d) : nullptr) {
            char target[4096];
            ssize_t n = readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<size_t>(n)) == path)
                found.push_back({pid, atoi(f->d_name)});
        }
        if (d)
            closedir(d);
    }
    if (proc)
        closedir(proc);
    return found;
}

// The open flags of a process's descriptor, from its fdinfo (octal).
long fd_flags(const holder& h)
{
    std::ifstream info("/proc/" + std::to_string(h.pid) + "/fdinfo/" + std::to_string(h.fd));
    std::string key;
    while (info >> key) {
        if (key == "flags:") {
            std::string octal;
            info >> octal;
            return strtol(octal.c_str(), nullptr, 8);
        }
    }
    return -1;
}

pid_t parent_of(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

// The modes of the message queues that one of pids last sent to or
// received from (/proc/sysvipc/msg: key msqid perms cbytes qnum lspid lrpid ...).
std::vector<std::string> queue_modes(const std::set<pid_t>& pids)
{
    std::vector<std::string> modes;
    std::ifstream table("/proc/sysvipc/msg");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string key, id, perms;
        long cbytes, qnum;
        pid_t lspid, lrpid;
        if (fields >> key >> id >> perms >> cbytes >> qnum >> lspid >> lrpid &&
            (pids.count(lspid) || pids.count(lrpid)))
            modes.push_back(perms);
    }
    return modes;
}

TEST(RunDescriptors, ArchiveIsCloseOnExecAndTheDoubleBufferingQueueIsPrivate)
{
    temp_dir dir;
    dir.mkdir("t");
    for (int i = 0; i < 40; ++i)
        dir.write("t/f" + std::to_string(i), std::string(100000, static_cast<char>('a' + i % 26)));
    std::string pipe = dir.file("pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Held open for reading, not read: the run fills the pipe and waits.
    int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    qeb_env env(dir);
    run_result r;
    std::atomic<bool> ended{false};
    std::thread run([&] {
        r = run_qeb(env, {"-c", "-D", "-f", pipe, "t"});
        ended = true;
    });

    std::vector<holder> writers;
    std::vector<std::string> modes;
    for (int i = 0; i < 3000 && !ended && (writers.empty() || modes.empty()); ++i) {
        usleep(10000);
        // The run's descriptors of the archive: those open for writing.
        writers.clear();
        std::set<pid_t> pids;
        for (const holder& h : holders_of(pipe))
            if ((fd_flags(h) & O_ACCMODE) == O_WRONLY) {
                writers.push_back(h);
                pids.insert(h.pid);
                pids.insert(parent_of(h.pid));
            }
        modes = queue_modes(pids);
    }
    EXPECT_FALSE(writers.empty()) << "the run never opened the archive";
    for (const holder& h : writers)
        EXPECT_NE(fd_flags(h) & O_CLOEXEC, 0) << "process " << h.pid << " descriptor " << h.fd;
    EXPECT_EQ(modes, std::vector<std::string>{"600"});

    // Let the run finish.
    fcntl(reader, F_SETFL, 0);
    char buffer[65536];
    while (read(reader, buffer, sizeof buffer) > 0) {
    }
    close(reader);
    run.join();
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
