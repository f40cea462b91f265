// Corruption: an archive with a bit of everything, a fraction of a percent
// of its bytes overwritten at random, a hundred times, read by listing and
// inspection, and with checksums switched off so that damaged headers
// reach the decoder. The program may warn and fail, but never crash, hang
// or touch memory it does not own. A failing image is kept for reproduction.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "read_pass_fixture.h"

namespace {

archive_writer varied_archive()
{
    archive_writer w;
    entry e;
    e.path = "catalog"; e.data = std::string(3000, 'k'); e.flags = F_CATALOG;
    w.add(e);
    e = entry{};
    e.path = "dir"; e.mode = S_IFDIR | 0755; e.nlink = 3;
    w.add(e);
    for (int i = 0; i < 6; ++i) {
        e = entry{};
        e.path = "dir/file" + std::to_string(i);
        e.data.resize(static_cast<size_t>(i) * 2500 + 7);
        for (size_t k = 0; k < e.data.size(); ++k)
            e.data[k] = static_cast<char>(k * 31 + static_cast<size_t>(i));
        e.in_header = e.data.size() < 900;
        w.add(e);
    }
    e = entry{};
    e.path = "dir/" + std::string(300, 'n') + "/long";  // long name in the header's area
    e.link = "dir/" + std::string(400, 't');           // long link target beside it
    e.mode = S_IFLNK | 0777;
    w.add(e);
    e = entry{};
    e.path = "dir/hard"; e.link = "dir/file1"; e.data = std::string(2507, 'h'); e.nlink = 2;
    w.add(e);
    e = entry{};
    e.path = "dir/packed"; e.data = std::string(4000, 'z'); e.flags = F_COMPRESSED | F_ZREQUESTED;
    e.usize = 9000;
    w.add(e);
    e = entry{};
    e.path = "dev/sda1"; e.mode = S_IFBLK | 0660; e.flags = F_RAWDEV; e.raw_offset = 2048;
    e.data = std::string(6000, 'r');
    w.add(e);
    e = entry{};
    e.path = "dev/null"; e.mode = S_IFCHR | 0666; e.rdev = (1 << 8) | 3;
    w.add(e);
    w.finish();
    return w;
}

// Overwrite about `fraction` of the image's bytes with random values.
std::string mutate(const std::string& image, double fraction, std::mt19937& random)
{
    std::string out = image;
    size_t count = static_cast<size_t>(static_cast<double>(image.size()) * fraction) + 1;
    std::uniform_int_distribution<size_t> where(0, image.size() - 1);
    std::uniform_int_distribution<int> value(0, 255);
    for (size_t i = 0; i < count; ++i)
        out[where(random)] = static_cast<char>(value(random));
    return out;
}

// A run that ended the way a damaged archive may end: by itself, with one
// of the program's own statuses, without a sanitizer report.
::testing::AssertionResult ended_cleanly(const run_result& r)
{
    if (r.timed_out)
        return ::testing::AssertionFailure() << "timed out";
    if (r.status < 0 || r.status > 2)
        return ::testing::AssertionFailure() << "status " << r.status << "\n" << r.err.substr(0, 4000);
    for (const char* sign : {"AddressSanitizer", "LeakSanitizer", "runtime error", "UndefinedBehavior"})
        if (r.err.find(sign) != std::string::npos)
            return ::testing::AssertionFailure() << r.err.substr(0, 4000);
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(ReadPassFuzz, MutatedArchivesNeverCrashOrHang)
{
    const std::string image = varied_archive().bytes();
    unsigned seed = 20261220;
    if (const char* given = getenv("QEB_FUZZ_SEED"))
        seed = static_cast<unsigned>(strtoul(given, nullptr, 10));
    std::mt19937 random(seed);
    const std::vector<std::vector<std::string>> commands = {
        {"-tvv", "-B"}, {"-i", "-B"}, {"-tvv", "-F", "-B"}};

    temp_dir dir;
    qeb_env env(dir);
    env.timeout_seconds = 60;
    int failures = 0;
    for (int round = 0; round < 100 && failures < 3; ++round) {
        std::string damaged = mutate(image, 0.003, random);
        dir.write("archive", damaged);
        for (const std::vector<std::string>& command : commands) {
            std::vector<std::string> args = command;
            args.push_back("-f");
            args.push_back(dir.file("archive"));
            run_result r = run_qeb(env, args);
            ::testing::AssertionResult clean = ended_cleanly(r);
            if (!clean) {
                std::string kept = std::string(QEB_TEST_BINARY_DIR) + "/read_pass_fuzz_seed" +
                                   std::to_string(seed) + "_round" + std::to_string(round) + ".qeb";
                std::ofstream(kept, std::ios::binary) << damaged;
                ADD_FAILURE() << "qeb " << command[0] << " " << command[1] << " on " << kept << ": "
                              << clean.message();
                ++failures;
                break;
            }
        }
    }
}
