// The date and size arguments: getsize, getsize_b and parse_date on the
// text itself, and the same text as the argument of the options that take
// a date or a size (-n, -s, -b, -N, -S, -U), validated by the program's
// start-up as a run named "vozuziv" (start-up only, no pass) would.
//
// Input: one byte (the unit and the option), then the text.
#include <string>
#include <vector>

#include "base/datesize.h"
#include "fuzz_run.h"

QEB_FUZZ_TARGET(dates_sizes)
{
    fuzz_session_start("dates_sizes", false);
}

QEB_FUZZ_INPUT(dates_sizes)
{
    if (size < 1)
        return 0;
    uint8_t choice = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.substr(0, text.find('\0'));
    static const uint32_t units[8] = {0, 1, 2, 512, 1024, 2048, 1000000, 0xffffffffu};
    fuzz_run([&] {
        getsize(text.c_str(), units[choice & 7]);
        getsize_b(text.c_str(), units[choice & 7], units[(choice >> 3) & 7]);
        int ok = 0;
        parse_date(text.c_str(), &ok);
        parse_date(text.c_str(), nullptr);
    });
    static const char* const options[8] = {"-n", "-s", "-b", "-N", "-S", "-U", "-n", "-s"};
    const char* option = options[(choice >> 5) & 7];
    std::string archive = fuzz_path("archive");
    fuzz_run([&] {
        fuzz_program({"-t", "-B", "-f", archive, option, text}, "vozuziv");
    });
    return 0;
}
