// The create floor as a fresh process has it (tests and fuzz targets).
#include "create/create.h"
#include "create/links.h"

// No hard links remembered. Returns nothing.
void reset_create_for_tests()
{
    free_link_table();
}
