// Work ahead of the writer on several threads (QEBTHREADS), compressing
// with -Z and reading small files whole without it: the archive, the
// messages and the status are those of one thread, whatever the files, the
// settings and the errors met; an interrupt ends the archive properly;
// stopping the workers leaves no thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "codec/compression.h"
#include "config/devtab.h"
#include "create/compress_pool.h"
#include "create_fixture.h"

namespace {

// Threads of this process now.
int threads_of_process()
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr)
        return -1;
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// The names of a directory's entries, "." and ".." left out.
std::vector<std::string> entries_of(const std::string& path)
{
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (d == nullptr)
        return names;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

}  // namespace

class CompressThreads : public CreateRun {
protected:
    std::string mount_point;
    void TearDown() override
    {
        if (!mount_point.empty())
            umount2(mount_point.c_str(), MNT_DETACH);
    }

    // A tree of what compression meets: files that compress, that do not,
    // that are already compressed, empty, sparse, linked, and small ones
    // whose data goes into their headers.
    void make_mixed_tree()
    {
        for (int i = 0; i < 40; ++i)
            put("t/text" + std::to_string(i), text(static_cast<size_t>(i) * 3001 % 70000));
        for (int i = 0; i < 6; ++i)
            put("t/noise" + std::to_string(i), noise(static_cast<size_t>(5000 + i * 20000), i + 1));
        put("t/d/big", text(900000) + noise(50000, 9) + text(300000));
        // More files behind the big one than descriptors a process may
        // hold below the remote range.
        for (int i = 0; i < 200; ++i)
            put("t/e/f" + std::to_string(i), text(static_cast<size_t>(2600 + i * 37)));
        put("t/d/empty", "");
        put("t/d/small", text(700));
        put("t/d/zeros", std::string(200000, '\0'));
        put("for.Z", text(50000));
        ASSERT_TRUE(sh("compress -c for.Z > t/d/already.Z && rm for.Z"));
        ASSERT_TRUE(sh("truncate -s 3000000 t/d/sparse && printf end >> t/d/sparse"));
        ASSERT_TRUE(sh("ln t/text5 t/d/hard && ln -s ../text7 t/d/soft"));
    }

    // Run a creation of archive with one thread, then with eight; the
    // second must give the same status, messages and archive. Returns what
    // the first gave.
    template <typename Run>
    run_result expect_same_with_eight_threads(const std::string& archive, Run run)
    {
        run_result first;
        std::string first_archive;
        for (const char* threads : {"1", "8"}) {
            SCOPED_TRACE(std::string("QEBTHREADS=") + threads);
            env.vars["QEBTHREADS"] = threads;
            unlink(dir.file(archive).c_str());
            run_result r = run();
            std::string got = slurp(dir.file(archive));
            if (threads[0] == '1') {
                first = r;
                first_archive = got;
                EXPECT_FALSE(got.empty()) << r.err;
                continue;
            }
            EXPECT_EQ(r.status, first.status) << r.err;
            EXPECT_EQ(r.err, first.err);
            EXPECT_EQ(without_times(r.out), without_times(first.out));
            EXPECT_TRUE(got == first_archive);
        }
        return first;
    }

    // Run the same creation with each thread count, the archive (or
    // volumes) renamed after it; every run must give what the first gave.
    void expect_same_for_thread_counts(const std::vector<std::string>& args,
                                       const std::vector<std::string>& volumes)
    {
        std::vector<std::string> first_volumes;
        run_result first;
        for (const char* threads : {"1", "2", "8"}) {
            SCOPED_TRACE(std::string("QEBTHREADS=") + threads);
            env.vars["QEBTHREADS"] = threads;
            for (const std::string& v : volumes)
                unlink(dir.file(v).c_str());
            run_result r = qeb(args);
            std::vector<std::string> got;
            for (const std::string& v : volumes)
                got.push_back(slurp(dir.file(v)));
            if (first_volumes.empty()) {
                first = r;
                first_volumes = got;
                ASSERT_FALSE(got[0].empty()) << r.err;
                continue;
            }
            EXPECT_EQ(r.status, first.status) << r.err;
            EXPECT_EQ(r.err, first.err);
            EXPECT_EQ(without_times(r.out), without_times(first.out));
            for (size_t i = 0; i < volumes.size(); ++i)
                EXPECT_TRUE(got[i] == first_volumes[i]) << volumes[i] << " differs";
        }
    }
};

TEST_F(CompressThreads, ArchivesAreTheSameWhateverTheThreadCount)
{
    make_mixed_tree();
    put("qebtab", "- size=0 seek=0\nvol1|vol2|vol3|vol4|vol5|vol6|vol7|vol8 size=0\n");
    struct {
        const char* what;
        const char* zbufsize;
        std::vector<std::string> args;
        std::vector<std::string> volumes;
    } cases[] = {
        {"one volume", "1050112", {"-c", "-Z", "-QT", "-v", "-V", "-f", "a.qeb", "t"}, {"a.qeb"}},
        // Most compressed forms overflow and are kept in temporary files.
        {"small ZBUFSIZE", "8192", {"-c", "-Z", "-QT", "-v", "-V", "-f", "a.qeb", "t"}, {"a.qeb"}},
        {"compress larger files (-S)", "1050112",
         {"-c", "-S", "40000", "-QT", "-v", "-f", "a.qeb", "t"}, {"a.qeb"}},
        {"volumes", "1050112",
         {"-c", "-Z", "-QT", "-v", "-V", "-s", "100b", "-f", "vol1", "-f", "vol2", "-f", "vol3",
          "-f", "vol4", "-f", "vol5", "-f", "vol6", "-f", "vol7", "-f", "vol8", "t"},
         {"vol1", "vol2", "vol3", "vol4"}},
        // Without compression the small files are read ahead whole, the
        // big one by the writer.
        {"not compressed", "1050112", {"-c", "-QT", "-v", "-V", "-f", "a.qeb", "t"}, {"a.qeb"}},
        {"not compressed, volumes", "1050112",
         {"-c", "-QT", "-v", "-s", "100b", "-f", "vol1", "-f", "vol2", "-f", "vol3", "-f", "vol4",
          "-f", "vol5", "-f", "vol6", "-f", "vol7", "-f", "vol8", "t"},
         {"vol1", "vol2", "vol3", "vol4", "vol5", "vol6"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env.vars["ZBUFSIZE"] = c.zbufsize;
        expect_same_for_thread_counts(c.args, c.volumes);
    }
    // The volumes case did use four volumes, and the tree is whole.
    EXPECT_FALSE(slurp(dir.file("vol4")).empty());
    EXPECT_EQ(entries_of(dir.path + "/t/d").size(), 8u);
    EXPECT_EQ(entries_of(dir.path + "/t/e").size(), 200u);
}

// A worker that cannot read files (the device under them cut short) and a
// temporary directory without room: the same messages, status and archive
// as with one thread.
TEST_F(CompressThreads, WorkerErrorsAreReportedAsWithOneThread)
{
    mount_point = dir.file("lp");
    dir.mkdir("lp");
    ASSERT_TRUE(sh("dd if=/dev/zero of=img bs=1k count=4096 status=none && mkfs.ext2 -q -F img && "
                   "mount -o loop img lp"));
    for (int i = 0; i < 12; ++i)
        put("lp/a" + std::to_string(i), text(static_cast<size_t>(10000 + i * 7000)));
    ASSERT_TRUE(sh("head -c 1500000 /dev/zero > lp/filler"));
    put("lp/bad", text(60000));
    put("lp/worse", text(30000) + noise(3000, 3));
    ASSERT_TRUE(sh("sync && umount lp && mount -o loop img lp"));
    ASSERT_TRUE(sh("cut=$(for f in bad worse; do debugfs -R \"blocks /$f\" img 2>/dev/null; "
                   "done | tr ' ' '\\n' | grep . | sort -n | head -1) && "
                   "truncate -s $((cut * 1024)) img && losetup -c $(findmnt -n -o SOURCE lp)"));
    expect_same_for_thread_counts({"-c", "-Z", "-QT", "-v", "-f", "a.qeb", "lp"}, {"a.qeb"});
    // Read ahead without compression: a worker's failed read leaves the
    // file to the writer, which meets the failure itself.
    expect_same_for_thread_counts({"-c", "-QT", "-v", "-f", "a.qeb", "lp"}, {"a.qeb"});
    run_result plain = qeb({"-c", "-QT", "-f", "a.qeb", "lp"});
    EXPECT_EQ(plain.status, 2);
    EXPECT_TRUE(has_code(plain.err, "E018")) << plain.err;
    run_result r = qeb({"-c", "-Z", "-QT", "-f", "a.qeb", "lp"});
    EXPECT_EQ(r.status, 2);
    std::vector<std::string> codes = message_codes(r.err);
    EXPECT_GE(std::count(codes.begin(), codes.end(), "W091"), 2) << r.err;
    EXPECT_NE(std::find(codes.begin(), codes.end(), "E018"), codes.end()) << r.err;

    // No room for what does not fit ZBUFSIZE: W257 for those files, in the
    // order of the archive, and the same archive.
    dir.mkdir("full");
    ASSERT_TRUE(sh("mount -t tmpfs -o size=16k tmpfs full && head -c 16384 /dev/zero > full/filler; true"));
    env.vars["QEBTMPDIR"] = dir.file("full");
    env.vars["ZBUFSIZE"] = "8192";
    for (int i = 0; i < 10; ++i)
        put("t/f" + std::to_string(i), text(static_cast<size_t>(20000 + 40000 * i)) + noise(2000, i));
    expect_same_for_thread_counts({"-c", "-Z", "-QT", "-v", "-V", "-f", "a.qeb", "t"}, {"a.qeb"});
    r = qeb({"-c", "-Z", "-QT", "-f", "a.qeb", "t"});
    sh("rm full/filler; ls -A full > left; umount full");
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> codes257 = message_codes(r.err);
    EXPECT_GE(codes257.size(), 5u) << r.err;
    EXPECT_EQ(codes257, std::vector<std::string>(codes257.size(), "W257")) << r.err;
    EXPECT_EQ(slurp(dir.file("left")), "");
}

// Files the user cannot read and one another user put in place of his,
// met while workers open and read the files ahead: the messages (W058,
// W258), the status and the archive are those of one thread.
TEST_F(CompressThreads, RefusedOpensAreReportedAsWithOneThread)
{
    for (int i = 0; i < 120; ++i)
        put("t/d" + std::to_string(i % 3) + "/f" + std::to_string(i), text(static_cast<size_t>(100 + i * 331)));
    put("t/empty", "");
    ASSERT_TRUE(sh("chown -R 65534:65534 . && chmod 755 . && chmod 000 t/d0/f0 t/d1/f10 t/d2/f101 t/empty"));
    dir.mkdir("out");
    ASSERT_TRUE(sh("chown 65534:65534 out"));
    run_result first = expect_same_with_eight_threads("out/a.qeb", [this] {
        return run_program("/usr/bin/setpriv",
                           {"--reuid=65534", "--regid=65534", "--clear-groups", qeb_binary(), "-c", "-QT", "-v",
                            "-f", "out/a.qeb", "t"},
                           env.vars, dir.path);
    });
    // W171: the program is not installed set-user-id root.
    EXPECT_EQ(message_codes(first.err), (std::vector<std::string>{"W171", "W058", "W058", "W058", "W058"}))
        << first.err;
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(image("out/a.qeb").files().size(), 1u + 3u + 117u);
}

// Workers close the files they coded when the writer needs nothing more of
// them, so the walk may run far ahead of a large file: with most
// descriptors below the remote range already taken by the caller, the
// archive and the messages are still those of one thread, and no file
// fails to open. With -a a file's access time is put back through its
// descriptor, so coded files stay open for the writer: the times stay.
TEST_F(CompressThreads, FewDescriptorsAndAccessTimesAsWithOneThread)
{
    make_mixed_tree();
    for (int i = 0; i < 150; ++i)
        put("t/g/n" + std::to_string(i), noise(static_cast<size_t>(3000 + i * 71), i + 20));
    // Taken by the caller: 20 to 83 (the first run has them all), leaving
    // room for only a few files out at a time.
    const std::string take = "for i in $(seq 20 83); do eval \"exec $i</dev/null\"; done; exec \"$0\" \"$@\"";
    run_result first = expect_same_with_eight_threads("a.qeb", [&] {
        return run_program("/bin/bash", {"-c", take, qeb_binary(), "-c", "-Z", "-QT", "-v", "-f", "a.qeb", "t"},
                           env.vars, dir.path);
    });
    EXPECT_EQ(message_codes(first.err), std::vector<std::string>{"W091"}) << first.err;  // already.Z
    // And the workers did work ahead, within a few descriptors.
    run_result shown = run_program("/bin/bash", {"-c", take, qeb_binary(), "-hh"}, env.vars, dir.path);
    EXPECT_NE(shown.out.find("\tcompression ahead of the writer: 8 threads"), std::string::npos) << shown.out;

    // Read before the times were last set, each file's access time would
    // move on: compressed, stored as it is, and small.
    const std::vector<std::string> names = {"t/text30", "t/noise2", "t/g/n5", "t/d/small", "t/d/big"};
    for (const std::string& name : names) {
        struct timespec times[2] = {{1000000, 0}, {2000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, dir.file(name).c_str(), times, 0), 0) << name;
    }
    env.vars["QEBTHREADS"] = "8";
    run_result r = qeb({"-c", "-Z", "-a", "-f", "b.qeb", "t"});
    EXPECT_EQ(r.status, 1) << r.err;  // W091
    for (const std::string& name : names) {
        struct stat st;
        ASSERT_EQ(stat(dir.file(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_atime, 1000000) << name;
        EXPECT_EQ(st.st_mtime, 2000000) << name;
    }
}

// An interrupt while many threads work ahead of a writer held up by a full
// pipe: the archive ends properly after whole files, soon after the
// interrupt (what the workers had ready is left out, as one thread would
// not have reached it), nothing is left in the temporary directory, and
// the run ends as with one thread.
TEST_F(CompressThreads, InterruptEndsTheArchiveProperly)
{
    for (int i = 0; i < 300; ++i)
        put("t/f" + std::to_string(i), text(static_cast<size_t>(20000 + (i % 7) * 30000)) + noise(3000, i));
    dir.mkdir("tmp");
    env.vars["QEBTMPDIR"] = dir.file("tmp");
    env.vars["ZBUFSIZE"] = "8192";  // every compressed file keeps a temporary file
    env.vars["QEBTHREADS"] = "8";
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    struct {
        const char* what;
        std::vector<std::string> args;
        int workers;
    } cases[] = {
        {"compressed", {"-c", "-Z", "-f", "pipe", "t"}, 8},
        {"read ahead", {"-c", "-f", "pipe", "t"}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        background_run run = start_qeb(c.args);
        int in = open(dir.file("pipe").c_str(), O_RDONLY);
        ASSERT_GE(in, 0);
        archive_image img;
        char buf[65536];
        ssize_t n;
        while (img.bytes.size() < 200000 && (n = read(in, buf, sizeof buf)) > 0)
            img.bytes.insert(img.bytes.end(), buf, buf + n);
        // The workers are ahead of the writer, which waits for the pipe.
        int threads = 0;
        std::string tasks = "/proc/" + std::to_string(run.pid) + "/task";
        for (int i = 0; i < 500 && threads < c.workers + 1; ++i) {
            threads = static_cast<int>(entries_of(tasks).size());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_GE(threads, c.workers + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(run.pid, SIGINT);
        while ((n = read(in, buf, sizeof buf)) > 0)
            img.bytes.insert(img.bytes.end(), buf, buf + n);
        close(in);
        run_result r = finish_qeb(run);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(message_codes(r.err), std::vector<std::string>{"E159"}) << r.err;
        expect_well_formed(img);
        std::vector<ar_block> files = img.files();
        EXPECT_GT(files.size(), 2u);
        // Not the window of files the workers were ahead by (about 40).
        EXPECT_LT(files.size(), 25u);
        for (const ar_block& f : files) {
            if (f.path != "t" && c.args[1] == "-Z") {
                EXPECT_EQ(f.flags & 0x008, 0x008u) << f.path;
            }
        }
        EXPECT_EQ(entries_of(dir.file("tmp")), std::vector<std::string>{});
    }
}

// Files rewritten and grown while many threads archive them: whatever the
// timing, the archive keeps its layout, every header's data is complete,
// and only the messages of a changed file are given.
TEST_F(CompressThreads, FilesChangingWhileReadKeepTheArchiveWhole)
{
    for (int i = 0; i < 30; ++i)
        put("t/f" + std::to_string(i), text(static_cast<size_t>(50000 + i * 9000)));
    env.vars["QEBTHREADS"] = "8";
    env.vars["ZBUFSIZE"] = "8192";
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int round = 0; !done; ++round) {
            int i = round % 30;
            std::string name = dir.file("t/f" + std::to_string(i));
            if (round % 3 == 0) {
                truncate(name.c_str(), static_cast<off_t>(round % 40000));
            } else {
                std::string data = round % 3 == 1 ? noise(60000, round) : text(120000);
                dir.write("t/f" + std::to_string(i), data);
            }
        }
    });
    std::vector<run_result> runs;
    for (int k = 0; k < 6; ++k) {
        std::string name = "a" + std::to_string(k) + ".qeb";
        // Compressed, and read ahead whole without compression.
        runs.push_back(k % 2 ? qeb({"-c", "-f", name, "t"}) : qeb({"-c", "-Z", "-f", name, "t"}));
    }
    done = true;
    changer.join();
    for (size_t k = 0; k < runs.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_LE(runs[k].status, 2);
        for (const std::string& code : message_codes(runs[k].err)) {
            EXPECT_TRUE(code == "W019" || code == "W020" || code == "W128" || code == "E192" ||
                        code == "W091")
                << runs[k].err;
        }
        archive_image img = image("a" + std::to_string(k) + ".qeb");
        expect_well_formed(img);
    }
}

// Extraction writes decoded data on a thread of its own: the files (their
// holes included), the messages and the status are those of one thread,
// also when the file system fills up in the middle of a file.
TEST_F(CompressThreads, ExtractionGivesWhatOneThreadGives)
{
    make_mixed_tree();
    put("qebsmartrest", "");
    ASSERT_EQ(qeb({"-c", "-Z", "-f", "a.qeb", "t"}).status, 1);  // W091: the .Z file
    dir.mkdir("small");
    ASSERT_TRUE(sh("mount -t tmpfs -o size=1200k tmpfs small"));
    mount_point = dir.file("small");
    struct {
        const char* what;
        std::string where;
        std::vector<std::string> args;
    } cases[] = {
        {"with holes (-S)", "out", {"-x", "-S", "1000", "-v", "-f", "../a.qeb"}},
        {"no room", "small/out", {"-x", "-v", "-f", "../../a.qeb"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run_result first;
        std::string first_sums;
        for (const char* threads : {"1", "8"}) {
            SCOPED_TRACE(std::string("QEBTHREADS=") + threads);
            env.vars["QEBTHREADS"] = threads;
            ASSERT_TRUE(sh("rm -rf " + c.where + " && mkdir " + c.where));
            env.cwd = dir.file(c.where);
            run_result r = qeb(c.args);
            env.cwd = dir.path;
            ASSERT_TRUE(sh("cd " + c.where + " && find . -type f | sort | xargs -r md5sum > '" +
                           dir.file("sums.txt") + "' && du -k t/d/sparse >> '" + dir.file("sums.txt") +
                           "' 2>&1; true"));
            std::string sums = slurp(dir.file("sums.txt"));
            if (threads[0] == '1') {
                first = r;
                first_sums = sums;
                continue;
            }
            EXPECT_EQ(r.status, first.status) << r.err;
            EXPECT_EQ(r.err, first.err);
            EXPECT_EQ(without_times(r.out), without_times(first.out));
            EXPECT_EQ(sums, first_sums);
        }
        if (c.where == "out") {
            EXPECT_EQ(first.status, 0) << first.err;
            EXPECT_TRUE(slurp(dir.file("out/t/d/big")) == slurp(dir.file("t/d/big")));
            size_t du = first_sums.rfind('\n', first_sums.size() - 2);
            ASSERT_NE(du, std::string::npos);
            EXPECT_LT(atoi(first_sums.c_str() + du + 1), 100) << first_sums;  // of 2930 KB
        } else {
            EXPECT_EQ(first.status, 2);
            std::vector<std::string> codes = message_codes(first.err);
            EXPECT_NE(std::find(codes.begin(), codes.end(), "E040"), codes.end()) << first.err;
            EXPECT_NE(std::find(codes.begin(), codes.end(), "E088"), codes.end()) << first.err;
        }
    }
}

// Stopping the workers (the end of a run) joins every one of them, also
// one coding a file that never ends.
TEST(CompressPool, StopLeavesNoThread)
{
    compress_reset_for_tests();
    gparams.QEBTHREADS = 4;
    ASSERT_EQ(compress_set_role(ZROLE_MEASURE), 0);
    int before = threads_of_process();
    ASSERT_EQ(compress_pool_start(), 0);
    EXPECT_EQ(threads_of_process(), before + 4);
    int endless = open("/dev/zero", O_RDONLY);
    ASSERT_GE(endless, 0);
    ASSERT_TRUE(compress_pool_has_room());
    compress_job* job = compress_pool_submit(endless);
    ASSERT_NE(job, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(compress_job_done(job));
    compress_pool_stop();
    EXPECT_FALSE(compress_pool_running());
    EXPECT_EQ(threads_of_process(), before);
    close(endless);
    gparams = global_params();
    compress_reset_for_tests();
}

// A file read ahead whole: its data and the bytes beyond the size examined
// (it grew); one shorter than examined is left open for the writer, which
// then reads it itself.
TEST(CompressPool, ReadAheadTellsWholeGrownAndShortFiles)
{
    compress_reset_for_tests();
    gparams.QEBTHREADS = 2;
    temp_dir dir;
    dir.write("f", "0123456789");
    ASSERT_EQ(compress_pool_start(false), 0);
    struct {
        int64_t examined;
        bool whole;
        size_t beyond;
    } cases[] = {{10, true, 0}, {4, true, 6}, {12, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.examined);
        int fd = open(dir.file("f").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(compress_pool_has_room_for_read(c.examined));
        compress_job* job = compress_pool_submit_read(fd, c.examined);
        ASSERT_NE(job, nullptr);
        compress_pool_wait(job);
        const read_outcome& got = compress_job_read(job);
        EXPECT_EQ(got.whole, c.whole);
        EXPECT_EQ(got.beyond, c.beyond);
        if (c.whole) {
            EXPECT_TRUE(got.examined);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(compress_job_data(job)), 10), "0123456789");
            EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed by the worker
        } else {
            EXPECT_EQ(close(fd), 0);  // still the writer's
        }
        compress_pool_release(job);
    }
    compress_pool_stop();
    gparams = global_params();
    compress_reset_for_tests();
}
