// File header fields that outgrow their 32-bit text through the built
// program: a sparse 5 GiB file, an owner and group beyond 16 bits and a
// date after 2038 are written, listed, compared and restored unchanged.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "harness.h"

namespace {

constexpr off_t FIVE_GIB = off_t{5} << 30;
constexpr time_t YEAR_2040 = 2208988800;  // 2040-01-01 00:00:00 UTC, beyond a signed 32-bit time

// The listing line that names path ("" when there is none).
std::string line_of(const std::string& listing, const std::string& path)
{
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos)
            end = listing.size();
        std::string line = listing.substr(start, end - start);
        if (line.size() >= path.size() + 1 && line.compare(line.size() - path.size() - 1, std::string::npos,
                                                           " " + path) == 0)
            return line;
        start = end + 1;
    }
    return "";
}

}  // namespace

// A wrapped 32-bit size would list and restore the 5 GiB file as 1 GiB; a
// 16-bit owner would give uid 100000 back as 34464; a signed time would put
// 2040 before 1970. The big file goes through compression, so its restore
// makes holes instead of writing 5 GiB.
TEST(HeaderFieldsE2E, FiveGiBSparseFileOwnerBeyondSixteenBitsAndDateAfter2038)
{
    temp_dir dir;
    qeb_env env(dir);
    env.timeout_seconds = 540;  // 5 GiB through the coder and the decoder
    dir.write("qebsmartrest", "s *.so\n");
    dir.mkdir("t");
    int fd = open(dir.file("t/big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "end", 3, FIVE_GIB - 3), 3);
    close(fd);
    dir.write("t/owned", "owned by a high uid\n");
    ASSERT_EQ(chown(dir.file("t/owned").c_str(), 100000, 200000), 0);
    run_result touched = run_program("/usr/bin/touch", {"-d", "2040-01-01 00:00:00 UTC", dir.file("t/owned")},
                                     env.vars, dir.path);
    ASSERT_EQ(touched.status, 0) << touched.err;

    run_result c = run_qeb(env, {"-cZ", "-f", "a.qeb", "t"});
    ASSERT_EQ(c.status, 0) << c.err;

    // What the headers hold, read independently of the program.
    archive_image img;
    ASSERT_TRUE(img.load(dir.file("a.qeb")));
    std::map<std::string, ar_block> h;
    for (const ar_block& b : img.files())
        h[b.path] = b;
    const ar_block& big = h["t/big"];
    EXPECT_EQ(big.flags & 0x008, 0x008u);
    EXPECT_EQ(big.usize, static_cast<uint64_t>(FIVE_GIB));
    EXPECT_TRUE(big.usize_high);
    EXPECT_FALSE(big.size_high) << "the compressed size is small";
    EXPECT_EQ(big.fsflags & 0x41u, 0x41u) << "marked sparse";
    const ar_block& owned = h["t/owned"];
    EXPECT_EQ(owned.uid, 100000u);
    EXPECT_EQ(owned.gid, 200000u);
    EXPECT_EQ(owned.mtime, static_cast<uint32_t>(YEAR_2040));
    EXPECT_FALSE(owned.size_high);

    run_result t = run_qeb(env, {"-tv", "-f", "a.qeb"});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_NE(line_of(t.out, "t/big").find(" 5368709120 "), std::string::npos) << t.out;
    std::string owned_line = line_of(t.out, "t/owned");
    EXPECT_NE(owned_line.find(" 100000 "), std::string::npos) << t.out;
    EXPECT_NE(owned_line.find(" 200000 "), std::string::npos) << t.out;
    EXPECT_NE(owned_line.find(" 2040 "), std::string::npos) << t.out;

    // Owner, group and times of the small file compare equal.
    run_result d = run_qeb(env, {"-dd", "-f", "a.qeb", "t/owned"});
    EXPECT_EQ(d.status, 0) << d.out << d.err;

    dir.mkdir("out");
    qeb_env in_out = env;
    in_out.cwd = dir.file("out");
    run_result x = run_qeb(in_out, {"-x", "-f", dir.file("a.qeb")});
    EXPECT_EQ(x.status, 0) << x.err;
    struct stat st;
    ASSERT_EQ(stat(dir.file("out/t/big").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, FIVE_GIB);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes were written out";
    char edge[4] = {};
    fd = open(dir.file("out/t/big").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread(fd, edge, 4, 0), 4);
    EXPECT_EQ(std::string(edge, 4), "head");
    EXPECT_EQ(pread(fd, edge, 3, FIVE_GIB - 3), 3);
    EXPECT_EQ(std::string(edge, 3), "end");
    close(fd);
    ASSERT_EQ(stat(dir.file("out/t/owned").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 100000u);
    EXPECT_EQ(st.st_gid, 200000u);
    EXPECT_EQ(st.st_mtime, YEAR_2040);
}
