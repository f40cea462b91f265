// The device floor as a fresh process has it (tests and fuzz targets).
#include "device/autoscan.h"
#include "device/blockio.h"
#include "device/raw.h"
#include "device/recover.h"
#include "device/volume.h"

// Where the archive stands, the device state, the volume and recovery
// records, the I/O buffer, the estimate totals, autoscan and the -r
// requests put back. The archive is not closed here: a test that opened
// one closes it first. Returns nothing.
void reset_device_for_tests()
{
    ar_pos = archive_position();
    ar_dev = archive_access();
    *volume_cell = -1;
    vol_state = volume_state();
    recovery = recovery_state();
    release_io_buffer();
    estimate_total = 0;
    estimate_volumes = 0;
    autoscan_reset_for_tests();
    raw_reset_for_tests();
}
