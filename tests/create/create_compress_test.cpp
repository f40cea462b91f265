// Compression while creating (-Z, -S): which files are compressed, what the
// headers record, and that the stored data is a stream the real compress -d
// decodes, also for a file whose compressed form does not fit in memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "create_fixture.h"

class CreateCompressed : public CreateRun {
protected:
    // Decode stored data with ncompress (/usr/bin/uncompress may be gzip's).
    std::string uncompressed(const std::string& stored)
    {
        put("stored.Z", stored);
        run_result r = run_program("/usr/bin/compress", {"-d", "-c", dir.file("stored.Z")}, env.vars, dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

TEST_F(CreateCompressed, WhatIsCompressedAndHowItIsRecorded)
{
    std::string prose = text(100000);
    put("t/prose", prose);
    put("t/small", text(500));                      // fits its header: never a candidate
    put("t/noise", noise(10000));                   // would grow: stored as it is
    put("t/zeros", std::string(100000, '\0'));      // shrinks into its own header
    put("t/skip.log", prose);                       // named by a no-compression pattern
    put("already", prose);
    ASSERT_TRUE(sh("compress -c already > t/already.Z && rm already"));
    put("qebxpat", "zs *.log\n");

    run_result r = qeb({"-c", "-Z", "-f", "a.qeb", "t"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(message_codes(r.err), std::vector<std::string>{"W091"}) << r.err;
    EXPECT_NE(r.out.find("c_lzw_fillinbuf: t/already.Z is compressed - MAGIC"), std::string::npos)
        << r.out;
    archive_image img = image("a.qeb");
    expect_well_formed(img);
    std::map<std::string, ar_block> h = headers_by_path(img);
    for (const auto& [path, b] : h)
        EXPECT_EQ(b.flags & 0x010, 0x010u) << path;  // every file of a -Z archive

    const ar_block& p = h["t/prose"];
    EXPECT_EQ(p.flags & 0x208, 0x008u);
    EXPECT_EQ(p.usize, prose.size());
    EXPECT_LT(p.size, prose.size() / 2);
    EXPECT_EQ(p.bits, 16u);
    EXPECT_EQ(uncompressed(img.data_of(p.index)), prose);

    const ar_block& z = h["t/zeros"];
    EXPECT_EQ(z.flags & 0x208, 0x208u);
    EXPECT_EQ(z.usize, 100000u);
    EXPECT_EQ(uncompressed(img.data_of(z.index)), std::string(100000, '\0'));

    struct {
        const char* path;
        std::string data;
    } plain[] = {
        {"t/small", text(500)},
        {"t/noise", noise(10000)},
        {"t/skip.log", prose},
        {"t/already.Z", slurp(dir.file("t/already.Z"))},
    };
    for (const auto& f : plain) {
        SCOPED_TRACE(f.path);
        EXPECT_EQ(h[f.path].flags & 0x008, 0u);
        EXPECT_EQ(h[f.path].size, f.data.size());
        EXPECT_TRUE(img.data_of(h[f.path].index) == f.data);
    }
}

TEST_F(CreateCompressed, TooLargeForMemoryIsKeptAndWrittenFromWhatWasKept)
{
    // A compressed form beyond ZBUFSIZE is kept in a temporary file and
    // written from there, across the boundaries of small archive buffers.
    // What was written that way must compare equal and restore exactly, a
    // sparse file with its holes.
    env.vars["ZBUFSIZE"] = "8192";
    std::string prose = text(400000) + noise(20000) + text(100000);
    put("t/big", prose);
    put("t/after", "the next file");
    const off_t sparse_size = (20 << 20) + 5;  // zeros that compress beyond 8192 bytes
    int fd = open(dir.file("t/sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "tail", 4, sparse_size - 4), 4);
    close(fd);
    run_result r = qeb({"-c", "-Z", "-V", "-b", "4k", "-f", "a.qeb", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Compression Overflows:\t2"), std::string::npos) << r.out;
    archive_image img = image("a.qeb");
    expect_well_formed(img, 4096);
    std::map<std::string, ar_block> h = headers_by_path(img);
    const ar_block& b = h["t/big"];
    EXPECT_EQ(b.flags & 0x208, 0x008u);
    EXPECT_GT(b.size, 8192u);
    EXPECT_EQ(b.usize, prose.size());
    EXPECT_EQ(uncompressed(img.data_of(b.index)), prose);
    const ar_block& s = h["t/sparse"];
    EXPECT_EQ(s.flags & 0x208, 0x008u);
    EXPECT_GT(s.size, 8192u);
    EXPECT_EQ(s.usize, static_cast<uint64_t>(sparse_size));
    EXPECT_EQ(img.data_of(h["t/after"].index), "the next file");

    run_result d = qeb({"-d", "-f", "a.qeb"});
    EXPECT_EQ(d.status, 0) << d.out << d.err;
    EXPECT_EQ(message_codes(d.err), std::vector<std::string>{}) << d.err;

    dir.mkdir("out");
    put("qebsmartrest", "s *.so\n");  // restores warn without a smart-restore file
    qeb_env in_out = env;
    in_out.cwd = dir.file("out");
    run_result x = run_qeb(in_out, {"-x", "-f", dir.file("a.qeb")});
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_TRUE(slurp(dir.file("out/t/big")) == prose);
    EXPECT_TRUE(slurp(dir.file("out/t/sparse")) == slurp(dir.file("t/sparse")));
    struct stat st;
    ASSERT_EQ(stat(dir.file("out/t/sparse").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, sparse_size);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes were written out";
}

// With no room in the temporary directory (a full file system) the data
// that does not fit ZBUFSIZE cannot be kept: W257 for each such file, which
// is read and compressed a second time while it is written. The archive is
// the same byte for byte, and nothing is left in the directory.
TEST_F(CreateCompressed, NoRoomToKeepCompressesAgainIntoTheSameArchive)
{
    env.vars["ZBUFSIZE"] = "8192";
    put("t/big", text(300000) + noise(30000));
    put("t/small", text(6000));
    put("t/other", noise(1000, 7) + text(200000));
    run_result kept = qeb({"-c", "-Z", "-QT", "-V", "-f", "a.qeb", "t"});
    ASSERT_EQ(kept.status, 0) << kept.err;
    ASSERT_TRUE(sh("mv a.qeb kept.qeb"));  // the archive's name is in its last block
    dir.mkdir("full");
    ASSERT_TRUE(sh("mount -t tmpfs -o size=16k tmpfs full && head -c 16384 /dev/zero > full/filler; true"));
    env.vars["QEBTMPDIR"] = dir.file("full");
    run_result again = qeb({"-c", "-Z", "-QT", "-V", "-f", "a.qeb", "t"});
    sh("rm full/filler; ls -A full > left; umount full");
    EXPECT_EQ(again.status, 1) << again.err;
    EXPECT_EQ(message_codes(again.err), (std::vector<std::string>{"W257", "W257"})) << again.err;
    EXPECT_NE(again.err.find("\"t/big\": warning - no room to keep the compressed data in \"" +
                             dir.file("full") + "\", compressed again: errno = 28"),
              std::string::npos) << again.err;
    EXPECT_NE(again.out.find("Compression Overflows:\t2"), std::string::npos) << again.out;
    EXPECT_TRUE(slurp(dir.file("kept.qeb")) == slurp(dir.file("a.qeb")));
    EXPECT_EQ(slurp(dir.file("left")), "");
}

TEST_F(CreateCompressed, SizeThresholdOfS)
{
    put("t/large", text(60000));
    put("t/medium", text(40000));
    run_result r = qeb({"-c", "-S", "50000", "-f", "a.qeb", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, ar_block> h = headers_by_path(image("a.qeb"));
    EXPECT_EQ(h["t/large"].flags & 0x018, 0x018u);
    EXPECT_EQ(h["t/medium"].flags & 0x018, 0x010u);
    EXPECT_EQ(h["t/medium"].size, 40000u);
}

// A compressed stream that is damaged although its blocks are sound (a
// faulty writer, or checksums switched off) is never restored or compared
// silently: the decoder's reason reaches E088 and E193, and the run fails.
TEST_F(CreateCompressed, DamagedStreamsAreReportedOnRestoreAndCompare)
{
    put("t/log", text(60000));
    ASSERT_EQ(qeb({"-c", "-Z", "-f", "a.qeb", "t"}).status, 0);
    archive_image img = image("a.qeb");
    const ar_block header = headers_by_path(img)["t/log"];
    ASSERT_EQ(header.flags & 0x208, 0x008u);
    struct {
        size_t at;
        std::string bytes;
        const char* reason;
        std::vector<std::string> restore_codes, compare_codes;
    } rows[] = {
        {0, "\x1e", "bad header", {"E088", "W019"}, {"E193"}},
        {2, "\x95", "bad number of bits", {"E092", "E088", "W019"}, {"E092", "E193"}},
        {3, "\xff\xff\xff\xff", "corrupt input", {"E088", "W019"}, {"E193"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reason);
        archive_image damaged = img;
        unsigned char* block = &damaged.bytes[(header.index + 1) * AR_BLOCK_SIZE];
        memcpy(block + 256 + row.at, row.bytes.data(), row.bytes.size());
        memcpy(block + 128, "       0", 8);
        char sum[9];
        snprintf(sum, sizeof sum, "%8x", static_cast<unsigned>(ar_sum(block, true)));
        memcpy(block + 128, sum, 8);
        put("bad.qeb", std::string(damaged.bytes.begin(), damaged.bytes.end()));

        ASSERT_TRUE(sh("rm -rf out && mkdir out"));  // nothing there to keep
        put("qebsmartrest", "s *.so\n");
        qeb_env in_out = env;
        in_out.cwd = dir.file("out");
        run_result x = run_qeb(in_out, {"-x", "-f", dir.file("bad.qeb")});
        EXPECT_EQ(x.status, 2) << x.err;
        EXPECT_EQ(message_codes(x.err), row.restore_codes) << x.err;
        EXPECT_NE(x.err.find("\"t/log\": decompression failed (" + std::string(row.reason) + ")"),
                  std::string::npos) << x.err;

        run_result d = qeb({"-d", "-f", "bad.qeb"});
        EXPECT_EQ(d.status, 2) << d.err;
        EXPECT_EQ(message_codes(d.err), row.compare_codes) << d.err;
        EXPECT_NE(d.err.find("\"t/log\": decompression error (" + std::string(row.reason) + ")"),
                  std::string::npos) << d.err;
        EXPECT_NE(d.out.find("\"t/log\": contents"), std::string::npos) << d.out;
    }
}
