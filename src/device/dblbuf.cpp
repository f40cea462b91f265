// Placeholder until double buffering lands: shared memory reported unusable.
#include "device/dblbuf.h"
long dbli_max_segment_size() { return 0; }
bool dbli_active() { return false; }
