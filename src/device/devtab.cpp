// The device table.
#include "device/devtab.h"

device_entry dev_entry;
device_entry* current_device;
global_params gparams;
std::string rmtsh = "/usr/bin/rsh";
std::string rmtsvr = "/etc/rmt";
std::string devtab_source_name;
