// Writes a reproducible file tree for the benchmarks: many small and
// middle-sized files spread over directories, and a few large files. Half
// of the contents is text that compresses, half is noise that does not.
// The generator has a fixed seed, so the same arguments give the same bytes.
//   create_tree DIR [FILES] [LARGE_MIB] [LARGE_COUNT] [MAX_KB] [DIRS]
//   (defaults 10000 files of 0 to 60 KB in 100 directories, three of 64 MiB)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

static uint32_t state = 12345;

static uint32_t next_random()
{
    state = state * 1103515245u + 12345u;
    return state >> 8;
}

// Fill buffer with text lines (compressible) or noise.
static void fill(std::vector<char>& buffer, size_t size, bool text)
{
    buffer.resize(size);
    if (!text) {
        for (size_t i = 0; i < size; ++i)
            buffer[i] = static_cast<char>(next_random());
        return;
    }
    static const char* const words[] = {"backup ", "restore ", "volume ", "archive ", "block ",
                                        "header ", "tape ", "file ", "data ", "the "};
    size_t at = 0;
    while (at < size) {
        const char* w = words[next_random() % 10];
        for (; *w && at < size; ++w)
            buffer[at++] = *w;
        if (at < size && next_random() % 12 == 0)
            buffer[at++] = '\n';
    }
}

static bool write_file(const std::string& path, const std::vector<char>& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: create_tree DIR [FILES] [LARGE_MIB] [LARGE_COUNT] [MAX_KB] [DIRS]\n");
        return 2;
    }
    std::string root = argv[1];
    int files = argc > 2 ? atoi(argv[2]) : 10000;
    size_t large = (argc > 3 ? atoi(argv[3]) : 64) * size_t(1) << 20;
    int large_count = argc > 4 ? atoi(argv[4]) : 3;
    uint32_t max_size = (argc > 5 ? atoi(argv[5]) : 60) * 1024u;
    int dirs = argc > 6 ? atoi(argv[6]) : 100;
    if (files < 0 || large_count < 0 || dirs < 1) {
        fprintf(stderr, "create_tree: bad counts\n");
        return 2;
    }
    mkdir(root.c_str(), 0755);
    std::vector<char> data;
    for (int d = 0; d < dirs; ++d)
        mkdir((root + "/d" + std::to_string(d)).c_str(), 0755);
    for (int i = 0; i < files; ++i) {
        fill(data, next_random() % (max_size + 1), i % 2 == 0);
        std::string path = root + "/d" + std::to_string(i % dirs) + "/f" + std::to_string(i);
        if (!write_file(path, data)) {
            perror(path.c_str());
            return 1;
        }
    }
    for (int i = 0; i < large_count; ++i) {
        fill(data, large, i % 2 == 0);
        std::string path = root + "/large" + std::to_string(i);
        if (!write_file(path, data)) {
            perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
