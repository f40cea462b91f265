// The inputs the fuzz targets of fuzz/ once failed on, kept in
// tests/fuzz/inputs/TARGET/, the seed corpora of fuzz/corpus/TARGET/ and
// the minimised corpora the campaigns grew (fuzz/grown/TARGET/), fed
// through each target's own code (built here with the test build's
// compiler and sanitizers, without libFuzzer): every one must run through
// without a crash, a sanitizer report or a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_run.h"

namespace {

std::vector<std::string> files_in(const std::string& dir)
{
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                files.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const fuzz_target_info* find_target(const std::string& name)
{
    for (const fuzz_target_info& t : fuzz_targets())
        if (t.name == name)
            return &t;
    return nullptr;
}

class FuzzReplay : public testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(FuzzReplay, SavedInputsAndSeedsRunClean)
{
    const fuzz_target_info* target = find_target(GetParam());
    ASSERT_NE(target, nullptr);
    setenv("QEB_FUZZ_NO_WATCHDOG", "1", 1);  // ctest's time limit stands in for it
    target->init();
    std::vector<std::string> inputs = files_in(std::string(QEB_SOURCE_DIR) + "/tests/fuzz/inputs/" + GetParam());
    for (const char* corpus : {"/fuzz/corpus/", "/fuzz/grown/"}) {
        std::vector<std::string> more = files_in(std::string(QEB_SOURCE_DIR) + corpus + GetParam());
        inputs.insert(inputs.end(), more.begin(), more.end());
    }
    EXPECT_FALSE(inputs.empty());
    for (const std::string& path : inputs) {
        SCOPED_TRACE(path);
        std::string data = contents(path);
        target->entry(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         testing::Values("read_archive", "extract_archive", "block_headers", "lzw",
                                         "device_table", "patterns", "side_tables", "dates_sizes"));
