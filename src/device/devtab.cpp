// The device table.
#include "device/devtab.h"

device_entry dev_entry;
device_entry* current_device;
global_params gparams;
std::string rmtsh = "/usr/bin/rsh";
std::string rmtsvr = "/etc/rmt";
std::string devtab_source_name;

// Placeholder until the device table reader lands: no table, no entry.
device_entry* device_lookup(const char*)
{
    dev_entry = device_entry();
    current_device = nullptr;
    return nullptr;
}
int errno_value(const char*) { return 0; }
void report_parameters() {}
void report_error_codes() {}
