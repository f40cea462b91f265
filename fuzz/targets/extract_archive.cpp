// Extraction: a whole -x pass over an archive the fuzzer shapes, restored
// with -PA into a scratch directory that is emptied after every input. The
// process runs in a private mount namespace where every other mount is
// read-only, so an entry that escaped the directory could not land.
//
// Every pass also translates names with a small -T table (a plain entry and
// one forced past the safety checks, whose prefix extraction trusts).
//
// Input: one byte of options, then the archive image (cut into volumes as
// the reader's target does).
//   bit 0  -F (no checksums)
//   bit 1  -S 4k (holes for sparse files)
//   bit 2  -E (never replace an existing file)
//   bit 3  -u a (replace whatever is there)
//   bit 4  -vv
//   bit 5  -QV
//   bit 6  names to restore
//   bit 7  a second -x pass over the restored tree (replacing what is there)
#include <string>
#include <vector>

#include "fuzz_archive.h"
#include "fuzz_run.h"

QEB_FUZZ_TARGET(extract_archive)
{
    fuzz_session_start("extract_archive", true);
    const char table[] = "dir/sub moved/sub\n./dir/hard moved/hard\npacked forced/packed f\n";
    fuzz_write_file(fuzz_path("translation"), table, sizeof table - 1);
}

QEB_FUZZ_INPUT(extract_archive)
{
    if (size < 1)
        return 0;
    uint8_t options = data[0];
    std::vector<std::string> volumes = fuzz_write_volumes(data + 1, size - 1);
    std::vector<std::string> args = {"-x", "-B", "-P", "A", "-T", fuzz_path("translation")};
    if (options & 0x01)
        args.push_back("-F");
    if (options & 0x02)
        args.insert(args.end(), {"-S", "4k"});
    if (options & 0x04)
        args.push_back("-E");
    if (options & 0x08)
        args.insert(args.end(), {"-u", "a"});
    if (options & 0x10)
        args.push_back("-vv");
    if (options & 0x20)
        args.insert(args.end(), {"-Q", "V"});
    std::vector<std::string> devices = fuzz_device_args(volumes);
    args.insert(args.end(), devices.begin(), devices.end());
    if (options & 0x40)
        args.insert(args.end(), {"dir", "dir/*", "packed"});
    fuzz_run([&] { fuzz_program(args); });
    if (options & 0x80)
        fuzz_run([&] { fuzz_program(args); });
    fuzz_empty_dir(fuzz_path("work"));
    return 0;
}
