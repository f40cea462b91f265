// Raw devices archived through the qeb binary: a requested device the walk
// does not meet, a loop device met by the walk with a stretch that starts
// at an offset, and the requests the table refuses.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include "../create/create_fixture.h"

class RawArchives : public CreateRun {
protected:
    std::string loop;  // loop device set up by a test
    // Bind a free loop device to the file; true when it worked.
    bool bind_loop(const std::string& file)
    {
        run_result setup = run_program("/usr/sbin/losetup", {"--find", "--show", dir.file(file)}, env.vars,
                                       dir.path);
        if (setup.status != 0)
            return false;
        loop = setup.out.substr(0, setup.out.find('\n'));
        return true;
    }
    void TearDown() override
    {
        if (!loop.empty())
            sh("losetup -d " + loop);
    }
};

TEST_F(RawArchives, RequestedDeviceNotMetGetsOnlyItsContents)
{
    put("qebraw", "# partitions that may be archived raw\n/dev/zero 100k 32k 0\n");
    run_result r = qeb({"-c", "-r", "/dev/zero", "-f", "a.qeb"});
    ASSERT_EQ(r.status, 0) << r.err;
    archive_image img = image("a.qeb");
    expect_well_formed(img);
    std::vector<ar_block> files = img.files();
    ASSERT_EQ(files.size(), 1u);  // no "." and no plain device header
    const ar_block& h = files[0];
    EXPECT_EQ(h.path, "/dev/zero");
    EXPECT_EQ(h.mode & S_IFMT, unsigned(S_IFCHR));
    EXPECT_EQ(h.flags & 0x080, 0x080u);
    EXPECT_EQ(h.size, 102400u);
    EXPECT_EQ(h.raw_offset, 0u);
    EXPECT_EQ(h.raw_bsize, 32768u);
    EXPECT_EQ(expected_data_blocks(h), 58u);
    EXPECT_TRUE(img.data_of(h.index) == std::string(102400, '\0'));
}

TEST_F(RawArchives, LoopDeviceMetByTheWalkGetsBothHeaders)
{
    std::string disk = noise(64 * 1024, 9);
    put("img", disk);
    ASSERT_TRUE(bind_loop("img"));
    struct stat st;
    ASSERT_EQ(stat(loop.c_str(), &st), 0);
    dir.mkdir("t");
    ASSERT_TRUE(sh("mknod t/disk b " + std::to_string(major(st.st_rdev)) + " " +
                   std::to_string(minor(st.st_rdev))));
    put("t/other", "other");
    // 4k reads of the stretch from 8k up to 48k.
    put("qebraw", "t/disk 48k 4k 8k\n");

    run_result r = qeb({"-c", "-r", "t/disk", "-f", "a.qeb", "t"});
    ASSERT_EQ(r.status, 0) << r.err;
    archive_image img = image("a.qeb");
    expect_well_formed(img);
    std::vector<ar_block> files = img.files();
    std::vector<const ar_block*> headers;
    for (const ar_block& b : files)
        if (b.path == "t/disk")
            headers.push_back(&b);
    ASSERT_EQ(headers.size(), 2u);
    const ar_block& plain = *headers[0];
    const ar_block& raw = *headers[1];
    EXPECT_EQ(raw.index, plain.index + 1);  // the two headers follow each other
    EXPECT_EQ(plain.flags & 0x080, 0u);
    EXPECT_EQ(plain.size, 0u);
    EXPECT_EQ(plain.rdev, static_cast<uint32_t>(st.st_rdev));
    EXPECT_EQ(raw.filenum, plain.filenum + 1);
    EXPECT_EQ(raw.flags & 0x080, 0x080u);
    EXPECT_EQ(raw.mode & S_IFMT, unsigned(S_IFBLK));
    EXPECT_EQ(raw.size, 48u * 1024);
    EXPECT_EQ(raw.raw_offset, 8u * 1024);
    EXPECT_EQ(raw.raw_bsize, 4u * 1024);
    EXPECT_EQ(expected_data_blocks(raw), 23u);  // ceiling(40960 / 1792)
    std::string stored = img.data_of(raw.index);
    ASSERT_EQ(stored.size(), 23u * 1792);
    EXPECT_TRUE(stored.substr(0, 40960) == disk.substr(8192, 40960));
    EXPECT_TRUE(stored.substr(40960) == std::string(23 * 1792 - 40960, '\0'));

    // Readers step over the same 23 blocks: the listing goes on to the next
    // file, and the stretch goes back to its place on the wiped device with
    // nothing written outside it.
    run_result t = qeb({"-t", "-f", "a.qeb"});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.out.find("t/disk raw device archival\n"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("t/other\n"), std::string::npos) << t.out;
    ASSERT_TRUE(sh("dd if=/dev/zero of=" + loop + " bs=64k count=1 status=none"));
    put("qebsmartrest", "");
    run_result x = qeb({"-x", "-ub", "-r", "t/disk", "-f", "a.qeb"});
    EXPECT_EQ(x.status, 0) << x.err;
    std::string now = slurp(loop).substr(0, disk.size());
    EXPECT_TRUE(now.substr(0, 8192) == std::string(8192, '\0'));
    EXPECT_TRUE(now.substr(8192, 40960) == disk.substr(8192, 40960));
    EXPECT_TRUE(now.substr(49152) == std::string(disk.size() - 49152, '\0'));
}

// A device that gives fewer bytes than its table size (a short partition,
// a loop device with a small file behind it or none at all) is archived in
// shape, zeros after what it gave, but never silently: W256 names it with
// the bytes read and expected, and the run does not end clean.
TEST_F(RawArchives, ShortDeviceIsArchivedWithAWarning)
{
    std::string disk = noise(16 * 1024, 5);
    put("img", disk);
    ASSERT_TRUE(bind_loop("img"));
    struct {
        std::string device;
        std::string given;  // the bytes it gives
    } cases[] = {
        {"/dev/null", ""},  // reads like a loop device with nothing bound
        {loop, disk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        sh("rm -f a.qeb");
        put("qebraw", c.device + " 64k 4k 0\n");
        run_result r = qeb({"-c", "-r", c.device, "-f", "a.qeb"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(message_codes(r.err), std::vector<std::string>{"W256"}) << r.err;
        EXPECT_NE(r.err.find("\"" + c.device + "\": warning - raw device gave " + std::to_string(c.given.size()) +
                             " of 65536 bytes"),
                  std::string::npos)
            << r.err;
        archive_image img = image("a.qeb");
        expect_well_formed(img);
        std::vector<ar_block> files = img.files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].size, 65536u);
        std::string stored = img.data_of(files[0].index);
        EXPECT_TRUE(stored.substr(0, c.given.size()) == c.given);
        EXPECT_TRUE(stored.substr(c.given.size(), 65536 - c.given.size()) == std::string(65536 - c.given.size(), '\0'));
    }
}

TEST_F(RawArchives, RefusedRequestsAreReportedAndTheRunGoesOn)
{
    put("t/plain", "a regular file listed as a partition");
    put("qebraw", "t/plain 10k 1k 0\n");
    struct {
        const char* what;
        std::string request;
        std::vector<std::string> codes;
        int status;
    } cases[] = {
        {"not in the table", "/dev/sda9", {"E229"}, 2},
        {"not a device", "t/plain", {"W230"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sh("rm -f a.qeb");
        run_result r = qeb({"-c", "-r", c.request, "-f", "a.qeb", "t"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(message_codes(r.err), c.codes) << r.err;
        archive_image img = image("a.qeb");
        expect_well_formed(img);
        std::map<std::string, ar_block> h = headers_by_path(img);
        EXPECT_EQ(h["t/plain"].flags & 0x080, 0u);
        EXPECT_EQ(img.data_of(h["t/plain"].index), "a regular file listed as a partition");
    }
    // Without a readable table every request is refused.
    sh("rm -f a.qeb qebraw");
    run_result r = qeb({"-c", "-r", "t/plain", "-f", "a.qeb", "t"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"E228", "E229"})) << r.err;
}
