// The restore floor as a fresh process has it (tests and fuzz targets).
#include "restore/decompress.h"
#include "restore/diff.h"
#include "restore/extract.h"
#include "restore/file_writer.h"
#include "restore/read_pass.h"

// Extraction, differences and decompression state put back, no file
// header met yet. Returns nothing.
void reset_restore_for_tests()
{
    file_writer_reset_for_tests();
    extract_reset_for_tests();
    diff_reset_for_tests();
    decompress_reset_for_tests();
    first_header_pending = true;
}
