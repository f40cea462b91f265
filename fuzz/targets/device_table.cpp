// The device table and the global parameters: the table text read from a
// file (or, when the input starts with "!", from the QEBTAB variable), the
// default entry, the entry of the first name the table gives and of a few
// fixed names, the "#+" directives, and the parameter and error-code
// reports that show what was decoded.
//
// Input: the table text.
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/devtab.h"
#include "fuzz_run.h"

namespace {

void look_up(const std::string& text)
{
    const char* names[] = {"/dev/rmt0", "/dev/nrmt0", "-", "/dev/fd0", "/dev/tape"};
    device_entry* first = device_lookup(nullptr);
    std::string first_name = first ? first->name : "";
    if (!first_name.empty())
        device_lookup(first_name.c_str());
    for (const char* name : names)
        device_lookup(name);
    current_device = device_lookup(first_name.empty() ? nullptr : first_name.c_str());
    report_parameters();
    report_error_codes();
    std::string head = text.substr(0, text.find('\n'));
    errno_value(head.c_str());
}

}  // namespace

QEB_FUZZ_TARGET(device_table)
{
    fuzz_session_start("device_table", false);
}

QEB_FUZZ_INPUT(device_table)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    bool in_environment = !text.empty() && text[0] == '!';
    if (in_environment) {
        // The environment holds no NUL; the variable is the table itself.
        text = text.substr(1, text.find('\0') == std::string::npos ? std::string::npos
                                                                    : text.find('\0') - 1);
        setenv("QEBTAB", text.c_str(), 1);
    } else {
        fuzz_write_file(fuzz_path("table"), text.data(), text.size());
    }
    fuzz_run([&] {
        devtab_source_name = in_environment ? fuzz_path("no-such-table") : fuzz_path("table");
        look_up(text);
    });
    setenv("QEBTAB", fuzz_path("qebtab").c_str(), 1);
    return 0;
}
