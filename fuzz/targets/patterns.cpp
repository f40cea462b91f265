// Selection patterns: shell wildcards, the traditional regular
// expressions with "|" alternatives, the word splitter and the path forms
// of MATCHLEVEL, and the -X include/exclude pattern file with its checks.
//
// Input: one byte choosing what is fuzzed, then
//   0  wildcard: pattern NUL string (with and without the basename rule)
//   1  regular expression: pattern NUL string
//   2  a configuration line for the word splitter, and paths for the forms
//   3  the text of an -X pattern file, checked against a set of paths
//      (the paths themselves follow the first NUL, one per line)
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "config/devtab.h"
#include "app/options.h"
#include "fuzz_run.h"
#include "select/patterns.h"

namespace {

const char* const fixed_paths[] = {"/etc/passwd", "./etc/passwd", "etc/passwd", "/tmp/core",
                                   "/home/keep/a.gz", "a", "", "/", "./", "dir/sub/file.so.1"};

void pattern_file(const std::string& text)
{
    size_t nul = text.find('\0');
    std::string file = text.substr(0, nul);
    fuzz_write_file(gparams.QEBXPAT, file.data(), file.size());
    run_opts.apply_pattern_file = true;
    load_xpat();
    std::vector<std::string> paths(std::begin(fixed_paths), std::end(fixed_paths));
    if (nul != std::string::npos) {
        std::istringstream more(text.substr(nul + 1));
        std::string line;
        while (std::getline(more, line))
            paths.push_back(line);
    }
    for (const std::string& path : paths)
        for (int level = 0; level <= 2; ++level) {
            xpat_check(path.c_str(), XPAT_SELECT, level);
            xpat_check(path.c_str(), XPAT_NOCOMPRESS, level);
        }
}

}  // namespace

QEB_FUZZ_TARGET(patterns)
{
    fuzz_session_start("patterns", false);
}

QEB_FUZZ_INPUT(patterns)
{
    if (size < 1)
        return 0;
    uint8_t choice = data[0] % 4;
    std::vector<std::string> parts = fuzz_split(data + 1, size - 1, 2);
    fuzz_run([&] {
        gparams.QEBXPAT = fuzz_path("xpat");
        const std::string& first = parts[0];
        const std::string& second = parts[1];
        switch (choice) {
        case 0: {
            const char* error = nullptr;
            wildmatch(second.c_str(), first.c_str(), 0, &error);
            error = nullptr;
            wildmatch(second.c_str(), first.c_str(), 1, &error);
            break;
        }
        case 1:
            regex_check(first.c_str());
            regex_match(second.c_str(), first.c_str());
            break;
        case 2:
            split_words(first.c_str());
            for (int level = 0; level <= 2; ++level) {
                match_form(first.c_str(), level);
                same_path(first.c_str(), second.c_str(), level);
            }
            path_depth(first.c_str());
            too_deep(first.c_str(), 3);
            break;
        default:
            pattern_file(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
            break;
        }
    });
    return 0;
}
