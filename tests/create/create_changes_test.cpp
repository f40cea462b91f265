// Files that change or fail while they are archived, and an interrupt in
// the middle of the walk: the archive keeps its promised layout and says
// what happened.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

#include "create_fixture.h"

namespace {

// Open a FIFO for writing once its reader has opened it; -1 after 30 s.
int open_fifo_writer(const std::string& path)
{
    for (int i = 0; i < 3000; ++i) {
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, 0);
            return fd;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Wait until the file holds the text; false after 30 s.
bool wait_for_text(const std::string& path, const std::string& text)
{
    for (int i = 0; i < 3000; ++i) {
        if (slurp(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

class FileChanges : public CreateRun {
protected:
    // Archive the file f with confirmation (-w): the change is made while
    // qeb waits for the answer, after it has examined the file and before it
    // reads it; "g" then lets the run go on without asking again.
    run_result archive_changed_by(const std::function<void()>& change)
    {
        put("query", "");
        EXPECT_EQ(mkfifo(dir.file("reply").c_str(), 0600), 0);
        background_run run = start_qeb({"-c", "-w", "-I", "q," + dir.file("query"), "-I",
                                        "r," + dir.file("reply"), "-f", "a.qeb", "f"});
        int answer = open_fifo_writer(dir.file("reply"));
        EXPECT_GE(answer, 0);
        EXPECT_TRUE(wait_for_text(dir.file("query"), "c f: please confirm [y/n/g] "));
        change();
        EXPECT_EQ(write(answer, "g\n", 2), 2);
        run_result r = finish_qeb(run);
        close(answer);
        return r;
    }
};

TEST_F(FileChanges, GrowsShrinksOrChangesWhileArchived)
{
    std::string before = noise(5000, 1);
    std::string other = noise(5000, 2);
    struct {
        const char* what;
        std::function<void()> change;
        std::string stored;  // the data the archive must hold (the recorded size)
        std::vector<std::string> codes;
        int status;
    } cases[] = {
        {"unchanged", [] {}, before, {}, 0},
        {"grows", [&] { put("f", before + noise(3000, 3)); }, before, {"W020"}, 1},
        {"shrinks to 3000",
         [&] { ASSERT_EQ(truncate(dir.file("f").c_str(), 3000), 0); },
         before.substr(0, 3000) + std::string(2000, '\0'), {"W019"}, 1},
        {"shrinks within the first block",
         [&] { ASSERT_EQ(truncate(dir.file("f").c_str(), 1000), 0); },
         before.substr(0, 1000) + std::string(4000, '\0'), {"W019"}, 1},
        {"changes",
         [&] {
             put("f", other);
             struct utimbuf later = {time(nullptr) + 100, time(nullptr) + 100};
             ASSERT_EQ(utime(dir.file("f").c_str(), &later), 0);
         },
         other, {"W128"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sh("rm -f a.qeb reply query");
        put("f", before);
        run_result r = archive_changed_by(c.change);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(message_codes(r.err), c.codes) << r.err;
        archive_image img = image("a.qeb");
        expect_well_formed(img);
        ar_block h = headers_by_path(img)["f"];
        EXPECT_EQ(h.size, 5000u);
        EXPECT_EQ(expected_data_blocks(h), 3u);
        EXPECT_TRUE(img.data_of(h.index) == c.stored);
    }
}

TEST_F(FileChanges, GrowthIsSeenWhereverTheDataOfTheFileEnds)
{
    // The data can lie in the header, in data blocks of one buffer, or in
    // data blocks over many buffers: the growth is noticed in each case,
    // and only the recorded size is stored.
    struct {
        const char* what;
        size_t size;
    } sizes[] = {{"in the header", 600}, {"one buffer", 5000}, {"many buffers", 100000}};
    for (const auto& c : sizes) {
        for (bool grows : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (grows ? ", grows" : ", unchanged"));
            sh("rm -f a.qeb reply query");
            std::string before = noise(c.size, 4);
            put("f", before);
            run_result r = archive_changed_by([&] {
                if (grows)
                    put("f", before + noise(100, 5));
            });
            EXPECT_EQ(message_codes(r.err), grows ? std::vector<std::string>{"W020"} : std::vector<std::string>{})
                << r.err;
            archive_image img = image("a.qeb");
            expect_well_formed(img);
            ar_block h = headers_by_path(img)["f"];
            EXPECT_EQ(h.size, c.size);
            EXPECT_TRUE(img.data_of(h.index) == before);
        }
    }
}

// A file system on a loop device whose device is then cut short: the files
// lying beyond the new end cannot be read although they can be examined.
class UnreadableFiles : public CreateRun {
protected:
    std::string mount_point;
    void TearDown() override
    {
        if (!mount_point.empty())
            umount2(mount_point.c_str(), MNT_DETACH);
    }
};

TEST_F(UnreadableFiles, DataBlocksAreWrittenAndTheLossIsReported)
{
    mount_point = dir.file("lp");
    dir.mkdir("lp");
    ASSERT_TRUE(sh("dd if=/dev/zero of=img bs=1k count=4096 status=none && mkfs.ext2 -q -F img && "
                   "mount -o loop img lp && head -c 1500000 /dev/zero > lp/filler"));
    put("lp/bad", noise(50000, 4));
    put("lp/tiny", noise(500, 5));
    put("lp/locked", noise(500, 6));
    ASSERT_TRUE(sh("chmod 2644 lp/locked && sync && umount lp && mount -o loop img lp"));
    // The device now ends before the first data block of these files.
    ASSERT_TRUE(sh("cut=$(for f in bad tiny locked; do debugfs -R \"blocks /$f\" img 2>/dev/null; "
                   "done | tr ' ' '\\n' | grep . | sort -n | head -1) && "
                   "truncate -s $((cut * 1024)) img && losetup -c $(findmnt -n -o SOURCE lp)"));

    // Read check at level 1: only the file that may be locked is tried
    // first, and left out; the others are archived with zero data.
    run_result r = qeb({"-c", "-f", "a.qeb", "lp/bad", "lp/tiny", "lp/locked"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(message_codes(r.err),
              (std::vector<std::string>{"E018", "E194", "E018", "E194", "E018", "W232"}))
        << r.err;
    archive_image img = image("a.qeb");
    expect_well_formed(img);
    std::map<std::string, ar_block> h = headers_by_path(img);
    EXPECT_EQ(h["lp/bad"].size, 50000u);
    EXPECT_EQ(expected_data_blocks(h["lp/bad"]), 28u);
    EXPECT_TRUE(img.data_of(h["lp/bad"].index) == std::string(50000, '\0'));
    EXPECT_EQ(h["lp/tiny"].flags & 0x200, 0x200u);
    EXPECT_TRUE(img.data_of(h["lp/tiny"].index) == std::string(500, '\0'));
    EXPECT_EQ(h.count("lp/locked"), 0u);

    // Level 2 tries every file first: none of them is archived.
    env.vars["READCHECKLEVEL"] = "2";
    sh("rm a.qeb");
    r = qeb({"-c", "-f", "a.qeb", "lp/bad", "lp/tiny", "lp/locked"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"E018", "E018", "E018", "W232"}))
        << r.err;
    std::vector<ar_block> files = image("a.qeb").files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, "lp");  // the directory above them alone
}

TEST_F(UnreadableFiles, ReadingGoesOnAfterABadStretchInItsPlace)
{
    // A file of twelve blocks whose sixth block is moved to the highest
    // block the file had, and the device cut short there: only that block
    // (and the page around it) fails, what follows still reads.
    mount_point = dir.file("lp");
    dir.mkdir("lp");
    ASSERT_TRUE(sh("dd if=/dev/zero of=img bs=1k count=4096 status=none && mkfs.ext2 -q -F img && "
                   "mount -o loop img lp"));
    put("lp/holed", noise(12000, 6));
    ASSERT_TRUE(sh("sync && umount lp && set -- $(debugfs -R 'blocks /holed' img 2>/dev/null) && "
                   "q=$6 p=0 at=0 i=0 && for b; do if [ $b -gt $p ]; then p=$b at=$i; fi; "
                   "i=$((i + 1)); done && debugfs -w -R \"sif /holed block[$at] $q\" img && "
                   "debugfs -w -R \"sif /holed block[5] $p\" img && echo $p > cut"));
    ASSERT_TRUE(sh("mount -o loop img lp && cp lp/holed before && umount lp && mount -o loop img lp && "
                   "truncate -s $(($(cat cut) * 1024)) img && loop=$(findmnt -n -o SOURCE lp) && "
                   "losetup -c $loop && blockdev --setra 0 $loop"));
    std::string before = slurp(dir.file("before"));
    ASSERT_EQ(before.size(), 12000u);

    run_result r = qeb({"-c", "-f", "a.qeb", "lp/holed"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"E018", "W019"})) << r.err;
    archive_image img = image("a.qeb");
    expect_well_formed(img);
    std::string stored = img.data_of(headers_by_path(img)["lp/holed"].index);
    ASSERT_EQ(stored.size(), before.size());
    size_t good = 0;
    while (good < stored.size() && stored[good] == before[good])
        ++good;
    size_t resume = stored.find_first_not_of('\0', good);
    ASSERT_NE(resume, std::string::npos) << "nothing read after the bad block";
    EXPECT_LE(good, 5u * 1024);
    EXPECT_GE(resume, 6u * 1024);
    EXPECT_TRUE(stored.substr(resume) == before.substr(resume)) << "data after the bad block moved";
}

TEST_F(FileChanges, InterruptEndsTheArchiveProperly)
{
    for (int i = 0; i < 200; ++i)
        put("t/f" + std::to_string(i), noise(20000, i));
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    background_run run = start_qeb({"-c", "-f", "pipe", "t"});
    int in = open(dir.file("pipe").c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    archive_image img;
    char buf[65536];
    ssize_t n;
    while (img.bytes.size() < 100000 && (n = read(in, buf, sizeof buf)) > 0)
        img.bytes.insert(img.bytes.end(), buf, buf + n);
    // qeb is in the middle of the walk, held up by the full pipe.
    kill(run.pid, SIGINT);
    while ((n = read(in, buf, sizeof buf)) > 0)
        img.bytes.insert(img.bytes.end(), buf, buf + n);
    close(in);
    run_result r = finish_qeb(run);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(message_codes(r.err), std::vector<std::string>{"E159"}) << r.err;
    expect_well_formed(img);
    std::vector<ar_block> files = img.files();
    EXPECT_GT(files.size(), 3u);
    EXPECT_LT(files.size(), 100u);
    // The file being written when the interrupt came was finished.
    const ar_block& last = files.back();
    EXPECT_EQ(img.data_of(last.index).size(), last.size);
}
