// The app floor as a fresh process has it (tests and fuzz targets).
#include "app/dialogue.h"
#include "app/startup.h"

// The terminal dialogue's state put back. Returns nothing.
void reset_app_for_tests()
{
    tty_reset_for_tests();
}
