// Archives on "another host" through the qeb binary: the device table names
// the stand-in remote shell in rmtsh and GNU tar's remote device server in
// rmtsvr, the shell ignores the host and runs the server here, and the
// archives land under /dev/shm. Every mode reads and writes them; a server
// killed in the middle of a transfer must end the run in order.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "../create/create_fixture.h"

using strings = std::vector<std::string>;

namespace {

const char* const server = "/usr/sbin/rmt";

double seconds_now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

void pause_ms(int milliseconds)
{
    struct timespec t = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

}  // namespace

class RemoteArchive : public CreateRun {
protected:
    std::vector<std::string> shm_paths;  // removed at the end

    void SetUp() override
    {
        if (access(server, X_OK) != 0)
            GTEST_SKIP() << server << " is not installed";
        std::string shell = dir.file("myrsh");
        ASSERT_EQ(symlink((std::string(QEB_TEST_BINARY_DIR) + "/test_rsh").c_str(), shell.c_str()), 0);
        env.vars["QEB_TEST_RSH_LOG"] = dir.file("rsh.log");
        put("qebsmartrest", "");
        put("qebxpat", "");
    }
    void TearDown() override
    {
        for (const std::string& path : shm_paths)
            unlink(path.c_str());
    }

    // A path under /dev/shm private to this test, not there yet.
    std::string shm(const std::string& what)
    {
        std::string path = "/dev/shm/qeb-e2e-" + std::to_string(getpid()) + "-" + what;
        unlink(path.c_str());
        shm_paths.push_back(path);
        return path;
    }

    // A device table whose one entry serves all these remote names through
    // the stand-in shell and the real server.
    void remote_entry(const strings& names, const std::string& extra = "")
    {
        std::string alternatives;
        for (const std::string& name : names)
            alternatives += (alternatives.empty() ? "" : "|") + name;
        put("qebtab", "- size=0 seek=0\n" + alternatives + " size=0 seek=0 " + extra +
                          (extra.empty() ? "" : " ") + "rmtsh=" + dir.file("myrsh") +
                          " rmtsvr=" + server + "\n");
    }

    // Every start of the remote shell: its argument vector, argv[0] first.
    std::vector<strings> shell_calls() const
    {
        std::vector<strings> calls(1);
        std::istringstream in(slurp(dir.file("rsh.log")));
        for (std::string line; std::getline(in, line);) {
            if (line == "end")
                calls.emplace_back();
            else if (line.rfind("ids ", 0) != 0 && line.rfind("pid ", 0) != 0)
                calls.back().push_back(line);
        }
        calls.pop_back();
        return calls;
    }

    // Process id of the most recently started server, 0 before the first.
    pid_t last_server() const
    {
        pid_t pid = 0;
        std::istringstream in(slurp(dir.file("rsh.log")));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("pid ", 0) == 0)
                pid = static_cast<pid_t>(std::stol(line.substr(4)));
        return pid;
    }

    // A small tree: files of one, several and no data blocks, a directory
    // below, a symbolic link.
    void make_tree()
    {
        put("t/small", "hello\n");
        put("t/noise", noise(9000, 3));
        put("t/empty", "");
        put("t/sub/text", text(20000));
        ASSERT_TRUE(sh("ln -s sub/text t/link"));
    }

    // The same tree restored below root (file contents and link target).
    void expect_tree_at(const std::string& root)
    {
        for (const char* name : {"t/small", "t/noise", "t/empty", "t/sub/text"})
            EXPECT_EQ(slurp(dir.file(root + "/" + name)), slurp(dir.file(name))) << name;
        char target[64] = {};
        EXPECT_EQ(readlink(dir.file(root + "/t/link").c_str(), target, sizeof target - 1), 8);
        EXPECT_STREQ(target, "sub/text");
    }
};

TEST_F(RemoteArchive, EveryModeWorksOnAnArchiveOnAnotherHost)
{
    make_tree();
    std::string path = shm("every-mode");
    std::string plain = "host:" + path, with_user = "backup@host:" + path;
    remote_entry({plain, with_user});

    // A new file on the remote host: the open creates it.
    run_result r = qeb({"-c", "-v", "-f", plain, "t"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    archive_image img;
    ASSERT_TRUE(img.load(path));
    expect_well_formed(img);
    EXPECT_EQ(img.block(0).device, plain);
    std::map<std::string, ar_block> headers = headers_by_path(img);
    EXPECT_EQ(headers.size(), 7u);
    EXPECT_TRUE(img.data_of(headers["t/noise"].index) == noise(9000, 3));

    struct {
        strings args;
        const char* expected;  // in the output
    } reads[] = {
        {{"-t", "-v", "-f", with_user}, "t/sub/text"},
        {{"-t", "-f", plain, "t/noise"}, "t/noise"},
        {{"-i", "-v", "-f", with_user}, "t/link"},
        {{"-d", "-v", "-f", plain}, "t/small"},
        {{"-g", "-f", with_user}, plain.c_str()},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(c.args[0]);
        r = qeb(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    }

    dir.mkdir("out");
    env.cwd = dir.file("out");
    r = qeb({"-x", "-f", with_user});
    env.cwd = dir.path;
    EXPECT_EQ(r.status, 0) << r.err;
    expect_tree_at("out");

    // A difference on this side is found through the remote archive.
    put("t/small", "changed\n");
    r = qeb({"-d", "-f", with_user});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("t/small"), std::string::npos) << r.out;

    // Each run started the shell with the vector of the name it was given.
    strings without = {"myrsh", "host", server};
    strings logged_in = {"myrsh", "host", "-l", "backup", server};
    size_t plain_calls = 0, user_calls = 0;
    for (const strings& call : shell_calls()) {
        plain_calls += call == without;
        user_calls += call == logged_in;
        EXPECT_TRUE(call == without || call == logged_in) << call.size();
    }
    EXPECT_GE(plain_calls, 3u);
    EXPECT_GE(user_calls, 4u);
}

TEST_F(RemoteArchive, VerificationRightAfterWriting)
{
    make_tree();
    struct {
        const char* verify;
        const char* entry_flags;
    } cases[] = {
        {"-d", ""},
        {"-i", ""},
        {"-d", "openrw"},  // a new file opened for reading and writing
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.verify) + " " + c.entry_flags);
        std::string name = "host:" + shm("verify" + std::to_string(n++));
        remote_entry({name}, c.entry_flags);
        sh("rm -f rsh.log");
        run_result r = qeb({"-c", c.verify, "-v", "-f", name, "t"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Every name is listed by the creation and again by the verification.
        for (const char* file : {"t/small", "t/sub/text", "t/link"}) {
            size_t first = r.out.find(std::string(file) + "\n");
            ASSERT_NE(first, std::string::npos) << r.out;
            EXPECT_NE(r.out.find(std::string(file) + "\n", first + 1), std::string::npos) << r.out;
        }
        EXPECT_GE(shell_calls().size(), 2u);  // the verification opened it again
    }
}

TEST_F(RemoteArchive, MultiVolumeArchiveAcrossTwoRemoteVolumes)
{
    // About 70 blocks of archive over volumes of 40.
    for (int i = 0; i < 16; ++i)
        put("t/f" + std::to_string(i), noise(5000, static_cast<uint32_t>(i)));
    std::string v1 = shm("vol1"), v2 = shm("vol2");
    std::string r1 = "host:" + v1, r2 = "backup@host:" + v2;
    remote_entry({r1, r2});
    put("query", "");
    put("reply", "");
    run_result r = qeb({"-c", "-s", "40b", "-f", r1, "-f", r2, "-I", "q,query", "-I", "r,reply", "t"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(dir.file("query")), "");  // the devices took turns, nobody was asked

    archive_image first, second, all;
    ASSERT_TRUE(first.load(v1));
    ASSERT_TRUE(second.load(v2));
    EXPECT_EQ(first.count(), 40u);
    uint32_t blkno = 0;
    for (const archive_image* part : {&first, &second}) {
        for (const ar_block& b : part->blocks()) {
            EXPECT_EQ(b.volume, part == &first ? 0u : 1u);
            EXPECT_EQ(b.blkno, blkno++);
            EXPECT_EQ(b.msize_blks, 40u);
        }
        all.bytes.insert(all.bytes.end(), part->bytes.begin(), part->bytes.end());
    }
    expect_well_formed(all);
    EXPECT_EQ(headers_by_path(all).size(), 17u);

    r = qeb({"-t", "-f", r1, "-f", r2});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("t/f15"), std::string::npos) << r.out;
    r = qeb({"-d", "-f", r1, "-f", r2});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    dir.mkdir("out");
    env.cwd = dir.file("out");
    r = qeb({"-x", "-f", r1, "-f", r2});
    env.cwd = dir.path;
    EXPECT_EQ(r.status, 0) << r.err;
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(slurp(dir.file("out/t/f" + std::to_string(i))), noise(5000, static_cast<uint32_t>(i))) << i;
}

TEST_F(RemoteArchive, ServerKilledInTheMiddleOfATransfer)
{
    // The remote device is a FIFO: the test is the other end, so it knows
    // how far the transfer went when it kills the server.
    put("t/big", noise(3 << 20, 7));
    ASSERT_EQ(qeb({"-c", "-f", "local.qeb", "t"}).status, 0);
    std::string archive = slurp(dir.file("local.qeb"));
    for (bool writing : {true, false}) {
        SCOPED_TRACE(writing ? "writing" : "reading");
        std::string fifo = shm(writing ? "fifo-w" : "fifo-r");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::string name = "host:" + fifo;
        // No read-back of the volume: a FIFO has nothing to give back.
        remote_entry({name}, "noautoscan opentimeout=30");
        sh("rm -f rsh.log");
        background_run run = start_qeb(writing ? strings{"-c", "-O", "-f", name, "t"}
                                               : strings{"-t", "-f", name});

        // Move part of the archive through the FIFO, then kill the server
        // while the FIFO stays open (the server waits on it, not on qeb).
        double deadline = seconds_now() + 120;  // real recovery retries slowly
        int fd = -1;
        while (fd < 0 && seconds_now() < deadline) {
            fd = open(fifo.c_str(), (writing ? O_RDONLY : O_WRONLY) | O_NONBLOCK);
            if (fd < 0)
                pause_ms(20);  // reading: the server has not opened it yet
        }
        ASSERT_GE(fd, 0) << strerror(errno);
        size_t moved = 0, until = writing ? 100000 : 61440;
        std::vector<char> buffer(65536);
        while (moved < until && seconds_now() < deadline) {
            ssize_t n = writing ? read(fd, buffer.data(), buffer.size())
                                : write(fd, archive.data() + moved, until - moved);
            if (n > 0)
                moved += static_cast<size_t>(n);
            else
                pause_ms(10);
        }
        int unread = 1;
        while (!writing && unread > 0 && seconds_now() < deadline) {
            ioctl(fd, FIONREAD, &unread);  // the server took everything
            pause_ms(10);
        }
        pause_ms(300);
        pid_t server_pid = last_server();
        ASSERT_GT(server_pid, 0);
        ASSERT_EQ(kill(server_pid, SIGKILL), 0);

        // No hang: the run ends by itself, in order.
        int status = 0;
        pid_t got = 0;
        while ((got = waitpid(run.pid, &status, WNOHANG)) == 0 && seconds_now() < deadline) {
            if (writing)
                while (read(fd, buffer.data(), buffer.size()) > 0) {
                }
            pause_ms(20);
        }
        close(fd);
        if (got == 0) {
            kill(run.pid, SIGKILL);
            waitpid(run.pid, nullptr, 0);
            FAIL() << "qeb hangs after the server was killed";
        }
        EXPECT_GE(moved, until);
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 2);
        std::string err = slurp(run.err_path);
        EXPECT_FALSE(message_codes(err).empty()) << err;
        std::istringstream lines(err);
        for (std::string line; std::getline(lines, line);)
            EXPECT_EQ(line.rfind("qeb: [", 0), 0u) << "not a numbered message: " << line;
        EXPECT_NE(slurp(dir.file("execlog")).find("FINISH"), std::string::npos);
        EXPECT_TRUE(kill(server_pid, 0) != 0 && errno == ESRCH);
    }
}

TEST_F(RemoteArchive, ColonWithoutDevIsALocalArchive)
{
    put("t/small", "hello\n");
    remote_entry({"host2:archive.file"});
    run_result r = qeb({"-c", "-f", "host2:archive.file", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    archive_image img = image("host2:archive.file");
    expect_well_formed(img);
    EXPECT_TRUE(shell_calls().empty());
}
