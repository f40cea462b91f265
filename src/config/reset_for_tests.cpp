// The config floor as a fresh process has it (tests and fuzz targets).
#include "config/devtab.h"
#include "config/raw_table.h"

// The global parameters and the device entry from their defaults, the
// remote programs' defaults, the raw-partition table not read yet. The
// table file names (devtab_source_name, devtab_fallback_path) are the
// caller's. Returns nothing.
void reset_config_for_tests()
{
    gparams = global_params();
    dev_entry = device_entry();
    current_device = nullptr;
    rmtsh = "/usr/bin/rsh";
    rmtsvr = "/etc/rmt";
    raw_table_reset_for_tests();
}
