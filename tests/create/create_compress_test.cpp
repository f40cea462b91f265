// Compression while creating (-Z, -S): which files are compressed, what the
// headers record, and that the stored data is a stream the real uncompress
// decodes, also for a file whose compressed form does not fit in memory.
#include <gtest/gtest.h>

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

TEST_F(CreateCompressed, TooLargeForMemoryIsCompressedAgainIntoTheBlocks)
{
    // A compressed form beyond ZBUFSIZE cannot be kept: the file is read a
    // second time and compressed straight into its data blocks.
    env.vars["ZBUFSIZE"] = "8192";
    std::string prose = text(400000) + noise(20000) + text(100000);
    put("t/big", prose);
    put("t/after", "the next file");
    run_result r = qeb({"-c", "-Z", "-V", "-f", "a.qeb", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Compression Overflows:\t1"), std::string::npos) << r.out;
    archive_image img = image("a.qeb");
    expect_well_formed(img);
    std::map<std::string, ar_block> h = headers_by_path(img);
    const ar_block& b = h["t/big"];
    EXPECT_EQ(b.flags & 0x208, 0x008u);
    EXPECT_GT(b.size, 8192u);
    EXPECT_EQ(b.usize, prose.size());
    EXPECT_EQ(uncompressed(img.data_of(b.index)), prose);
    EXPECT_EQ(img.data_of(h["t/after"].index), "the next file");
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
