// The tables restore reads beside the archive: the -T path translation
// table, the smart-restore pattern file and the raw-partition table, each
// loaded by the program and then used on a set of paths.
//
// Input: one byte choosing the table (0 translation, 1 smart restore,
// 2 raw partitions), then the table text; paths to try may follow a NUL,
// one per line.
#include <cstring>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "config/devtab.h"
#include "device/raw.h"
#include "format/block.h"
#include "base/session.h"
#include "fuzz_run.h"
#include "select/translate.h"

namespace {

const char* const fixed_paths[] = {"/usr/bin/x", "/usr/local/bin/x", "/usrx/y", "./etc/passwd",
                                   "/lib/libc.so.6", "libc.so", ".", "/", "./", "a//b",
                                   "/dev/hda3", "dev/sda1"};

std::vector<std::string> paths_after(const std::string& text)
{
    std::vector<std::string> paths(std::begin(fixed_paths), std::end(fixed_paths));
    size_t nul = text.find('\0');
    if (nul != std::string::npos) {
        std::istringstream more(text.substr(nul + 1));
        std::string line;
        while (std::getline(more, line) && paths.size() < 64)
            paths.push_back(line);
    }
    return paths;
}

void translation(const std::vector<std::string>& paths)
{
    load_translation(fuzz_path("table").c_str());
    show_translation_table();
    static char path[PATH_BUF];
    static char link[PATH_BUF];
    for (const std::string& p : paths) {
        for (int kind = 0; kind < 3; ++kind) {
            file_info file;
            snprintf(path, sizeof path, "%s", p.c_str());
            snprintf(link, sizeof link, "%s", kind == 2 ? "" : p.c_str());
            file.path = path;
            file.linkname = link;
            file.stat.mode = kind == 0 ? (S_IFDIR | 0755) : kind == 1 ? (S_IFLNK | 0777) : (S_IFREG | 0644);
            run_opts.translate_link_targets = kind == 1;
            translate_names(&file, true);
            forced_prefix_length(false);
            forced_prefix_length(true);
        }
    }
}

void smart_restore(const std::vector<std::string>& paths)
{
    load_smartrest();
    for (const std::string& p : paths)
        for (int level = 0; level <= 2; ++level)
            smart_match(p.c_str(), level);
}

void raw_partitions(const std::vector<std::string>& paths)
{
    std::vector<std::string> names = paths;
    for (const std::string& name : names)
        raw_lookup(name.c_str());
    for (const std::string& name : names)
        if (const raw_partition* entry = raw_lookup(name.c_str()))
            raw_add(entry);
    file_info file;
    static char path[PATH_BUF];
    file.path = path;
    for (const std::string& name : names) {
        snprintf(path, sizeof path, "%s", name.c_str());
        raw_find(&file, RAW_BY_NAME);
    }
}

}  // namespace

QEB_FUZZ_TARGET(side_tables)
{
    fuzz_session_start("side_tables", false);
}

QEB_FUZZ_INPUT(side_tables)
{
    if (size < 1)
        return 0;
    uint8_t choice = data[0] % 3;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string table = text.substr(0, text.find('\0'));
    std::vector<std::string> paths = paths_after(text);
    // The first word of every line of a raw table is a name to look up too.
    if (choice == 2) {
        std::istringstream lines(table);
        std::string line;
        while (std::getline(lines, line) && paths.size() < 96) {
            std::istringstream words(line);
            std::string word;
            if (words >> word)
                paths.push_back(word);
        }
    }
    fuzz_write_file(fuzz_path("table"), table.data(), table.size());
    fuzz_run([&] {
        gparams.QEBSMARTREST = fuzz_path("table");
        gparams.QEBRAW = fuzz_path("table");
        switch (choice) {
        case 0: translation(paths); break;
        case 1: smart_restore(paths); break;
        default: raw_partitions(paths); break;
        }
    });
    return 0;
}
