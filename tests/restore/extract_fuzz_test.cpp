// Extraction of damaged archives: an archive of a varied tree written by the
// program, a fraction of a percent of its bytes overwritten at random, a
// hundred times, and restored into a fresh directory with -PA. Half of the
// images get their checksums renewed after the damage, so that damaged
// headers reach the decoder and the extraction rules. The program may warn
// and fail, but never crash, hang, touch memory it does not own, or write
// anything outside the directory it restores into. A failing image is kept
// for reproduction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "format/block.h"
#include "harness.h"

namespace {

std::vector<std::string> names_in(const std::string& path)
{
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    if (d)
        closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

}  // namespace

TEST(ExtractFuzz, DamagedArchivesNeverEscapeCrashOrHang)
{
    temp_dir dir;
    qeb_env env(dir);
    dir.write("qebsmartrest", "s *.so\n");
    std::string commands =
        "mkdir -p src/d/e src/long && cd src && "
        "printf 'small' > d/small && head -c 9000 /dev/urandom > d/random && "
        "yes 'compressible line of text' | head -c 60000 > d/text && "
        "ln d/small d/e/hard && ln -s ../small d/e/soft && ln -s /etc/hostname abs && "
        "mkfifo d/fifo && truncate -s 300000 sparse && printf x >> sparse && "
        "touch long/" + std::string(200, 'n') + " && printf 'lib' > d/libx.so";
    ASSERT_EQ(run_program("/bin/sh", {"-c", commands}, env.vars, dir.path).status, 0);
    run_result made = run_qeb(env, {"-cZf", dir.file("good.qeb"), "src"});
    ASSERT_EQ(made.status, 0) << made.err;
    std::string good = read_file(dir.file("good.qeb"));
    ASSERT_GE(good.size(), 10u * ARCHIVE_BLOCK_SIZE);

    std::vector<std::string> around = names_in(dir.path);  // what lies beside the rounds
    std::mt19937 random(20240601);
    int crashes = 0;
    for (int round = 0; round < 100; ++round) {
        std::string image = good;
        size_t changes = 1 + image.size() / 400;  // a quarter of a percent
        for (size_t i = 0; i < changes; ++i)
            image[random() % image.size()] = static_cast<char>(random());
        bool renew = round % 2 == 1;
        if (renew) {
            for (size_t at = 0; at + ARCHIVE_BLOCK_SIZE <= image.size(); at += ARCHIVE_BLOCK_SIZE) {
                archive_block* block = reinterpret_cast<archive_block*>(&image[at]);
                if (!is_zero_block(block, sizeof *block))
                    tohex(block->bytes + OFF_CHKSUM, static_cast<uint32_t>(block_sum(block, true)), 8);
            }
        }
        std::string round_dir = dir.file("round" + std::to_string(round));
        mkdir(round_dir.c_str(), 0755);
        write_file(round_dir + "/image.qeb", image);
        mkdir((round_dir + "/out").c_str(), 0755);

        qeb_env e = env;
        e.cwd = round_dir + "/out";
        e.timeout_seconds = 60;
        run_result x = run_qeb(e, {"-PA", "-xf", round_dir + "/image.qeb"});
        bool sanitizer = x.err.find("AddressSanitizer") != std::string::npos ||
                         x.err.find("runtime error") != std::string::npos ||
                         x.err.find("LeakSanitizer") != std::string::npos;
        std::vector<std::string> expected = around;
        expected.push_back("round" + std::to_string(round));
        std::sort(expected.begin(), expected.end());
        bool escaped = names_in(round_dir) != std::vector<std::string>{"image.qeb", "out"} ||
                       names_in(dir.path) != expected;
        bool failed = x.timed_out || sanitizer || x.status < 0 || x.status > 2 || escaped;
        if (failed) {
            std::string kept = "/tmp/qeb-extract-fuzz-" + std::to_string(getpid()) + "-" +
                               std::to_string(round) + ".qeb";
            write_file(kept, image);
            ADD_FAILURE() << "round " << round << (renew ? " (checksums renewed)" : "")
                          << ": status " << x.status << (x.timed_out ? " timed out" : "")
                          << (escaped ? " wrote outside its directory" : "") << "; image kept as "
                          << kept << "\n" << x.err.substr(0, 4000);
            if (++crashes >= 3)
                break;
        }
        if (system(("rm -rf '" + round_dir + "'").c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << round_dir;
    }
}
