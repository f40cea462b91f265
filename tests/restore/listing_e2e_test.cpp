// Listings of real archive files by the built qeb. A listing reads a
// regular archive file ahead in small windows and skips data without
// seeking, and holds its lines in the output buffer when the output is no
// terminal: every entry must still be listed, across volumes too, and a
// warning or question must still come out between the lines it belongs to
// when standard output and standard error go to the same file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

using strings = std::vector<std::string>;

strings lines_of(const std::string& text)
{
    strings lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string noise(size_t size, uint32_t seed)
{
    std::string data(size, '\0');
    for (char& c : data) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return data;
}

class ListingFile : public testing::Test {
protected:
    temp_dir dir;
    qeb_env env{dir};
    strings names;  // every entry of the tree, as a listing names it

    void SetUp() override
    {
        env.vars["QEBTAB"] = "- size=0 seek=0\nv1|v2|v3|v4|v5|v6 size=0\nar.qeb size=0\n";
        dir.mkdir("src");
        dir.mkdir("src/sub");
        dir.mkdir("src/sub/empty");
        names = {"src", "src/sub", "src/sub/empty"};
        // Sizes on both sides of a block (2048) and of a read window (4096),
        // and files far larger than one.
        const size_t sizes[] = {0, 1, 2047, 2048, 2049, 4095, 4096, 4097, 6144, 10000, 30000, 70000, 200000};
        uint32_t seed = 1;
        for (size_t size : sizes) {
            std::string name = "src/f" + std::to_string(size);
            dir.write(name, noise(size, seed++));
            names.push_back(name);
        }
        ASSERT_EQ(symlink("f1", dir.file("src/link").c_str()), 0);
        names.push_back("src/link");
        std::sort(names.begin(), names.end());
    }

    // qeb -t with standard output and standard error into one file.
    std::string list_into_one_file(const std::string& archive_args)
    {
        std::string command = qeb_binary() + " -t -B " + archive_args + " > both 2>&1";
        run_result r = run_program("/bin/sh", {"-c", command}, env.vars, env.cwd);
        (void)r;
        return dir.read("both");
    }
};

TEST_F(ListingFile, EveryEntryListedInOneVolumeAndAcrossSeveral)
{
    run_result made = run_qeb(env, {"-c", "-B", "-f", "ar.qeb", "src"});
    ASSERT_EQ(made.status, 0) << made.err;
    run_result listed = run_qeb(env, {"-t", "-B", "-f", "ar.qeb"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    strings got = lines_of(listed.out);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, names);

    // Volumes of 100 blocks: the archive file is closed and the next one
    // opened (often on the same descriptor number) in the middle of files.
    dir.write("query", "");
    dir.write("reply", "y\ny\ny\ny\ny\n");
    strings volumes = {"-f", "v1", "-f", "v2", "-f", "v3", "-f", "v4", "-f", "v5", "-f", "v6"};
    strings create = {"-c", "-I", "q," + dir.file("query"), "-I", "r," + dir.file("reply"), "-s", "100b"};
    create.insert(create.end(), volumes.begin(), volumes.end());
    create.push_back("src");
    made = run_qeb(env, create);
    ASSERT_EQ(made.status, 0) << made.err;
    struct stat st;
    ASSERT_EQ(stat(dir.file("v3").c_str(), &st), 0);
    strings list = {"-t", "-B"};
    list.insert(list.end(), volumes.begin(), volumes.end());
    listed = run_qeb(env, list);
    ASSERT_EQ(listed.status, 0) << listed.err;
    got = lines_of(listed.out);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, names);
}

TEST_F(ListingFile, WarningsAndQuestionsComeBetweenTheLinesTheyBelongTo)
{
    run_result made = run_qeb(env, {"-c", "-B", "-f", "ar.qeb", "src"});
    ASSERT_EQ(made.status, 0) << made.err;
    strings order = lines_of(run_qeb(env, {"-t", "-B", "-f", "ar.qeb"}).out);
    std::string archive = dir.read("ar.qeb");

    // The header of the 200000-byte file damaged: W011 comes after the
    // names before it and before the name of the entry after it.
    size_t at = archive.find("src/f200000");
    ASSERT_NE(at, std::string::npos);
    auto named = std::find(order.begin(), order.end(), "src/f200000");
    ASSERT_NE(named, order.end());
    ASSERT_NE(named + 1, order.end());
    std::string damaged = archive;
    size_t header = at / 2048 * 2048;
    damaged[header + 100] = static_cast<char>(damaged[header + 100] ^ 0xff);
    dir.write("ar.qeb", damaged);
    strings both = lines_of(list_into_one_file("-f ar.qeb"));
    auto warning = std::find_if(both.begin(), both.end(),
                                [](const std::string& l) { return l.find("[W011]") != std::string::npos; });
    ASSERT_NE(warning, both.end()) << dir.read("both");
    EXPECT_EQ(strings(both.begin(), warning), strings(order.begin(), named)) << dir.read("both");
    ASSERT_NE(warning + 1, both.end()) << dir.read("both");
    EXPECT_EQ(*(warning + 1), *(named + 1)) << dir.read("both");

    // The archive cut inside that file's data: every name before it, then
    // the call for the next volume, its question and E070, in that order.
    size_t data_block = header + 3 * 2048;
    ASSERT_LT(data_block + 2048, archive.size());
    dir.write("ar.qeb", archive.substr(0, data_block + 2048));
    both = lines_of(list_into_one_file("-f ar.qeb"));
    ASSERT_GE(both.size(), 2u) << dir.read("both");
    size_t listed = static_cast<size_t>(named - order.begin()) + 1;
    ASSERT_GE(both.size(), listed + 1);
    EXPECT_EQ(strings(both.begin(), both.begin() + static_cast<long>(listed)), strings(order.begin(), named + 1));
    std::string rest;
    for (size_t i = listed; i < both.size(); ++i)
        rest += both[i] + "\n";
    EXPECT_EQ(message_codes(rest), (strings{"A121", "Q120", "E070"})) << rest;
}

}  // namespace
