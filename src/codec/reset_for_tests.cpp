// The codec floor as a fresh process has it (tests and fuzz targets).
#include "codec/compression.h"

// No compression role, buffers or tables. Returns nothing.
void reset_codec_for_tests()
{
    compress_reset_for_tests();
}
