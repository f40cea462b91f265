// The format floor as a fresh process has it (tests and fuzz targets).
#include "format/block.h"
#include "format/identity.h"

// No archive read, nothing written: the identity of the archive read, the
// end block and the medium's writes count forgotten. Returns nothing.
void reset_format_for_tests()
{
    archive_artime = 0;
    archive_id_text[0] = '\0';
    archive_release_level = 0;
    end_written = false;
    last_archive_block = -1;
    volume_writes = 0;
}
