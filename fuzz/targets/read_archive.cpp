// The archive reader: a whole read pass of table of contents, inspection,
// differences or header information over an archive the fuzzer shapes,
// read through the program's block I/O from files, so that buffer-size
// adoption, byte-order exchange, multi-buffer archives and volume changes
// (the -f list of the volumes) all take part.
//
// Input: one byte of options, then the archive image.
//   bits 0-2  the pass: -t, -tvv, -i, -ivvv, -d, -gg, -g, -tvvvvv
//   bit 3     -F (no checksums: damaged headers reach the decoder)
//   bit 4     -b 4k (the archive's own buffer size is not adopted)
//   bit 5     -QV (a later volume read on its own, no question)
//   bit 6     names to look for (name matching and the early stop)
//   bit 7     the archive on standard input ("-f -") when it is one
//             volume, else -p (no positioning by seeking)
#include <string>
#include <vector>

#include "fuzz_archive.h"
#include "fuzz_run.h"

QEB_FUZZ_TARGET(read_archive)
{
    fuzz_session_start("read_archive", false);
}

QEB_FUZZ_INPUT(read_archive)
{
    if (size < 1)
        return 0;
    uint8_t options = data[0];
    std::vector<std::string> volumes = fuzz_write_volumes(data + 1, size - 1);
    static const char* const passes[8] = {"-t", "-tvv", "-i", "-ivvv", "-d", "-gg", "-g", "-tvvvvv"};
    std::vector<std::string> args = {passes[options & 7], "-B"};
    if (options & 0x08)
        args.push_back("-F");
    if (options & 0x10)
        args.insert(args.end(), {"-b", "4k"});
    if (options & 0x20)
        args.insert(args.end(), {"-Q", "V"});
    bool from_stdin = (options & 0x80) && volumes.size() == 1;
    if ((options & 0x80) && !from_stdin)
        args.push_back("-p");
    std::vector<std::string> devices = from_stdin ? std::vector<std::string>{"-f", "-"}
                                                  : fuzz_device_args(volumes);
    args.insert(args.end(), devices.begin(), devices.end());
    if (options & 0x40)
        args.insert(args.end(), {"dir", "dir/file*", "/etc/passwd"});
    fuzz_run([&] {
        if (from_stdin)
            fuzz_stdin_from(volumes[0]);
        fuzz_program(args);
    });
    return 0;
}
