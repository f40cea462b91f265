// The sys floor as a fresh process has it (tests and fuzz targets).
#include "sys/remote.h"
#include "sys/timed.h"

// No remote connection, no time-out noted. Returns nothing.
void reset_sys_for_tests()
{
    reset_remote_for_tests();
    open_timed_out = 0;
    read_timed_out = false;
    write_timed_out = false;
}
