// Restored files finished on a writer thread (QEBTHREADS): the tree with
// its owners, modes and times, the messages, their order among themselves
// and with the questions, and the status are those of one thread: over an
// existing tree, with names that come twice, on a file system that fills
// up, and for another user than root; an interrupt leaves every file whole
// or absent.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../create/create_fixture.h"
#include "config/devtab.h"
#include "extract_fixture.h"
#include "format/block.h"
#include "format/identity.h"

class WriterThread : public CreateRun {
protected:
    std::string mount_point;
    void TearDown() override
    {
        if (!mount_point.empty())
            umount2(mount_point.c_str(), MNT_DETACH);
    }

    // Files of every size in directories of their own, empty ones, a large
    // one the writer takes in many writes, set-id files, a file only its
    // owner may read, a directory its owner may not write, old times, a
    // hard link and a symbolic link.
    void make_tree()
    {
        for (int i = 0; i < 240; ++i) {
            size_t size = static_cast<size_t>(i) * 7919 % 60000;
            put("t/d" + std::to_string(i % 6) + "/f" + std::to_string(i),
                i % 2 ? text(size) : noise(size, static_cast<uint32_t>(i)));
        }
        put("t/big", noise(1500000, 3) + text(400000));
        // Compressed, these span many buffers of the archive.
        for (int i = 0; i < 6; ++i)
            put("t/z/f" + std::to_string(i), text(static_cast<size_t>(150000 + i * 130000)) +
                                                 noise(static_cast<size_t>(2000 + i * 9000), static_cast<uint32_t>(i)));
        put("t/empty", "");
        put("t/tiny", "x");
        put("t/d5/ro/kept", text(3000));
        ASSERT_TRUE(sh("chmod 4755 t/d0/f0 && chmod 2755 t/d1/f1 && chmod 6750 t/d2/f2 && "
                       "chmod 400 t/d3/f3 && chmod 555 t/d5/ro && "
                       "touch -d '2001-02-03 04:05:06' t/d4/f4 t/empty && "
                       "ln t/d0/f6 t/hard && ln -s d0/f12 t/soft"));
    }

    // The restored tree at where: every entry's type, mode, owner, group and
    // modification time (and size for all but directories), then the sums
    // of the files' contents.
    std::string listing(const std::string& where)
    {
        std::string file = dir.file("listing.txt");
        if (!sh("cd '" + where + "' && find . -mindepth 1 \\( -type d -printf '%p %y %m %U %G %T@\\n' \\) -o "
                "-printf '%p %y %m %U %G %T@ %s\\n' | sort > '" + file +
                "' && find . -type f | sort | xargs -r md5sum >> '" + file + "'"))
            return "(cannot list " + where + ")";
        return slurp(file);
    }
};

TEST_F(WriterThread, TreeMessagesAndStatusAreThoseOfOneThread)
{
    make_tree();
    put("qebsmartrest", "");
    ASSERT_EQ(qeb({"-c", "-f", "a.qeb", "t"}).status, 0);
    // The same names twice: t/d1 and everything in it come again.
    run_result made = qeb({"-c", "-f", "twice.qeb", "t", "t/d1"});
    ASSERT_EQ(made.status, 0) << made.err;
    // Compressed, then cut short and damaged in the middle of a file's
    // coded data: decoding fails (E088) and the file is dropped.
    ASSERT_EQ(qeb({"-c", "-Z", "-f", "z.qeb", "t"}).status, 0);
    std::string coded = slurp(dir.file("z.qeb"));
    put("cutZ.qeb", coded.substr(0, coded.size() * 3 / 5));
    for (size_t at = 100000; at < coded.size(); at += 65536)
        for (size_t i = 0; i < 40; ++i)
            coded[at + i * 3] = static_cast<char>(coded[at + i * 3] ^ 0x5a);
    put("damagedZ.qeb", coded);
    // Damaged so that only decoding finds it: coded data of files changed
    // and its blocks sealed again, so every block passes its check (the
    // small files' streams are decoded on a thread of their own).
    std::string resealed = slurp(dir.file("z.qeb"));
    for (size_t n = 3; (n + 1) * ARCHIVE_BLOCK_SIZE <= resealed.size(); ++n) {
        auto* block = reinterpret_cast<archive_block*>(&resealed[n * ARCHIVE_BLOCK_SIZE]);
        if (!chksum_ok(block) || block_kind(block) != MAGIC_FILE_DATA)
            continue;
        unsigned char* data = block->bytes + BLOCK_HEADER_SIZE;
        bool starts = data[0] == 0x1f && data[1] == 0x9d;
        if (starts && n % 4 == 0)
            data[2] = static_cast<unsigned char>((data[2] & 0x80) | 17);  // too wide a code: E092
        else if (n % 5 == 0)
            for (int i = 0; i < 16; ++i)
                data[100 + i] ^= 0x5a;
        else
            continue;
        seal_buffer(block, 1, static_cast<int>(fromhex(block->bytes + OFF_VOLUME, 4)));
    }
    put("resealedZ.qeb", resealed);
    // On several volumes, read by a second process (-D), which is forked
    // anew at each volume while the writer may have files in hand.
    std::vector<std::string> on_volumes = volume_options({"v1", "v2", "v3", "v4"});
    std::vector<std::string> args = {"-c", "-s", "2000b"};
    args.insert(args.end(), on_volumes.begin(), on_volumes.end());
    args.push_back("t");
    ASSERT_EQ(qeb(args).status, 0);
    ASSERT_TRUE(sh("test -s v3 && chmod 644 v1 v2 v3 v4 2>/dev/null; test -s v3"));
    std::vector<std::string> read_volumes = {"-x", "-D", "-v"};
    read_volumes.insert(read_volumes.end(), on_volumes.begin(), on_volumes.end());
    dir.mkdir("small");
    ASSERT_TRUE(sh("mount -t tmpfs -o size=1200k tmpfs small"));
    mount_point = dir.file("small");
    // Another user's run: the files of the test are readable, the output
    // directories his.
    ASSERT_TRUE(sh("chmod 755 . && chmod 644 a.qeb twice.qeb"));
    std::string replies;
    for (int i = 0; i < 400; ++i)
        replies += "y\n";
    put("replies", replies);
    ASSERT_TRUE(sh("chmod 644 replies"));

    struct {
        const char* what;
        std::string where;
        std::vector<std::string> before;  // a run with one thread first, or none
        std::vector<std::string> args;
        bool other_user;
        int status;
        const char* open_files = nullptr;  // a lower limit on open files (prlimit --nofile)
    } cases[] = {
        {"listed", "out", {}, {"-x", "-v", "-f", "../a.qeb"}, false, 0},
        {"over the tree, replacing all", "out", {"-x", "-f", "../a.qeb"}, {"-x", "-u", "a", "-v", "-f", "../a.qeb"},
         false, 0},
        {"over the tree, keeping newer", "out", {"-x", "-f", "../twice.qeb"}, {"-x", "-v", "-f", "../a.qeb"},
         false, 0},
        {"names twice", "out", {}, {"-x", "-u", "a", "-v", "-f", "../twice.qeb"}, false, 0},
        // Room for 7 files waiting for the writer, and for none.
        {"few descriptors", "out", {}, {"-x", "-v", "-f", "../a.qeb"}, false, 0, "110"},
        {"fewer descriptors", "out", {}, {"-x", "-v", "-f", "../z.qeb"}, false, 0, "24"},
        {"no room", "small/out", {}, {"-x", "-v", "-f", "../../a.qeb"}, false, 2},
        // The summary too: its count of blocks read is that of one thread.
        {"compressed", "out", {}, {"-x", "-v", "-V", "-f", "../z.qeb"}, false, 0},
        {"three volumes or more, through a second process", "out", {}, read_volumes, false, 0},
        {"compressed, cut short", "out", {}, {"-x", "-v", "-f", "../cutZ.qeb"}, false, 2},
        {"compressed, damaged", "out", {}, {"-x", "-v", "-f", "../damagedZ.qeb"}, false, 2},
        {"compressed, damaged in sound blocks", "out", {}, {"-x", "-v", "-V", "-f", "../resealedZ.qeb"}, false, 2},
        {"compressed, no room", "small/out", {}, {"-x", "-v", "-f", "../../z.qeb"}, false, 2},
        {"another user", "out", {}, {"-x", "-v", "-f", "../a.qeb"}, true, 1},
        // Each file confirmed, the questions on the error stream among the
        // messages (the query file cannot be made): each question comes
        // after the messages of the files before it.
        {"another user confirming each file", "out", {},
         {"-x", "-w", "-I", "q," + dir.file("none/q"), "-I", "r," + dir.file("replies"), "-f", "../a.qeb"}, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run_result first;
        std::string first_tree;
        for (const char* threads : {"1", "8"}) {
            SCOPED_TRACE(std::string("QEBTHREADS=") + threads);
            ASSERT_TRUE(sh("mkdir -p " + c.where + " && chmod -R u+w " + c.where + " && rm -rf " + c.where +
                           " && mkdir " + c.where + (c.other_user ? " && chown 65534:65534 " + c.where : "")));
            env.cwd = dir.file(c.where);
            if (!c.before.empty()) {
                env.vars["QEBTHREADS"] = "1";
                ASSERT_EQ(qeb(c.before).status, 0);
            }
            env.vars["QEBTHREADS"] = threads;
            run_result r;
            if (c.other_user) {
                std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups", qeb_binary()};
                args.insert(args.end(), c.args.begin(), c.args.end());
                r = run_program("/usr/bin/setpriv", args, env.vars, env.cwd);
            } else if (c.open_files != nullptr) {
                std::vector<std::string> args = {std::string("--nofile=") + c.open_files, qeb_binary()};
                args.insert(args.end(), c.args.begin(), c.args.end());
                r = run_program("/usr/bin/prlimit", args, env.vars, env.cwd);
            } else {
                r = qeb(c.args);
            }
            env.cwd = dir.path;
            std::string tree = listing(dir.file(c.where));
            if (threads[0] == '1') {
                first = r;
                first_tree = tree;
                EXPECT_EQ(r.status, c.status) << r.err;
                continue;
            }
            EXPECT_EQ(r.status, first.status) << r.err;
            EXPECT_EQ(r.err, first.err);
            EXPECT_EQ(without_times(r.out), without_times(first.out));
            EXPECT_EQ(tree, first_tree);
        }
        std::vector<std::string> codes = message_codes(first.err);
        auto has = [&](const char* code) { return std::find(codes.begin(), codes.end(), code) != codes.end(); };
        if (c.where == "small/out") {
            EXPECT_TRUE(has("E040") && has("W019")) << first.err;
        } else if (c.args.back().find("Z.qeb") != std::string::npos) {
            EXPECT_TRUE(has("W019")) << first.err;
            if (c.args.back() == "../damagedZ.qeb" || c.args.back() == "../resealedZ.qeb") {
                EXPECT_TRUE(has("E088")) << first.err;
            }
            if (c.args.back() == "../resealedZ.qeb") {
                EXPECT_TRUE(has("E092")) << first.err;
            }
        } else if (c.other_user) {
            // Set-id bits of root's files are dropped, one message each.
            EXPECT_TRUE(has("W021") && has("W022")) << first.err;
            if (c.args[1] == "-w") {
                // W021 of t/d2/f2 right after its question, before the next.
                const std::string asked = "x t/d2/f2: please confirm [y/n/g] ";
                size_t warned = first.err.find("qeb: [W021] \"t/d2/f2\"");
                ASSERT_NE(warned, std::string::npos) << first.err;
                EXPECT_EQ(first.err.rfind(asked, warned) + asked.size(), warned) << first.err;
            }
        } else {
            EXPECT_EQ(codes, std::vector<std::string>{}) << first.err;
            EXPECT_TRUE(slurp(dir.file("out/t/big")) == slurp(dir.file("t/big")));
        }
    }
}

// An interrupt while the writer thread has files to finish: the run ends
// once the entry in hand is complete, and every file it leaves is whole,
// with its mode and times; what it had not reached is absent.
TEST_F(WriterThread, InterruptLeavesEveryFileWholeOrAbsent)
{
    for (int i = 0; i < 1500; ++i)
        put("t/d" + std::to_string(i % 10) + "/f" + std::to_string(i), text(static_cast<size_t>(i * 37 % 20000)));
    ASSERT_TRUE(sh("touch -d '2001-02-03 04:05:06' t/d*/f* && chmod 640 t/d*/f*"));
    put("qebsmartrest", "");
    ASSERT_EQ(qeb({"-c", "-f", "a.qeb", "t"}).status, 0);
    std::string archive = slurp(dir.file("a.qeb"));
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    dir.mkdir("out");
    env.cwd = dir.file("out");
    env.vars["QEBTHREADS"] = "8";
    background_run run = start_qeb({"-x", "-f", "../pipe"});
    env.cwd = dir.path;
    void (*saved)(int) = signal(SIGPIPE, SIG_IGN);
    int out = open(dir.file("pipe").c_str(), O_WRONLY);
    ASSERT_GE(out, 0);
    size_t at = 0;
    bool sent = false;
    while (at < archive.size()) {
        size_t count = std::min<size_t>(32768, archive.size() - at);
        ssize_t n = write(out, archive.data() + at, count);
        if (n <= 0)
            break;
        at += static_cast<size_t>(n);
        if (!sent && at > archive.size() / 3) {
            kill(run.pid, SIGINT);
            sent = true;
        }
    }
    close(out);
    signal(SIGPIPE, saved);
    run_result r = finish_qeb(run);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(message_codes(r.err), std::vector<std::string>{"E159"}) << r.err;
    ASSERT_TRUE(sh("cd out && find t -type f | sort > ../restored.txt"));
    std::string names = slurp(dir.file("restored.txt"));
    int restored = 0;
    for (size_t start = 0; start < names.size();) {
        size_t end = names.find('\n', start);
        std::string name = names.substr(start, end - start);
        start = end + 1;
        ++restored;
        struct stat got {}, want {};
        ASSERT_EQ(stat(dir.file("out/" + name).c_str(), &got), 0);
        ASSERT_EQ(stat(dir.file(name).c_str(), &want), 0);
        EXPECT_TRUE(slurp(dir.file("out/" + name)) == slurp(dir.file(name))) << name;
        EXPECT_EQ(got.st_mode, want.st_mode) << name;
        EXPECT_EQ(got.st_mtime, want.st_mtime) << name;
    }
    EXPECT_GT(restored, 10);
    EXPECT_LT(restored, 1500);
}

// A name taken by a file the writer thread has not finished: the replace
// decision looks at its archived time, not at the moment it was made, so a
// newer copy later in the archive replaces it.
TEST_F(ExtractTest, ANameTheWriterHoldsIsJudgedOnceItIsFinished)
{
    gparams.QEBTHREADS = 8;
    archived_entry older("f", S_IFREG | 0644);
    older.with_data("old data");
    older.file.stat.mtime = 1000000000;
    archived_entry newer("f", S_IFREG | 0644);
    newer.with_data("new data");
    newer.file.stat.mtime = 1100000000;
    archive_block* header = older.load();
    extract_file(header, &older.file);
    header = newer.load();
    extract_file(header, &newer.file);
    file_writer_sync();
    EXPECT_EQ(contents("f"), "new data");
    EXPECT_EQ(lstat_of("f").st_mtime, 1100000000);
}
