// Stand-in for the progress line until the listings module is merged: a
// weak definition that the real one replaces.
#include "format/block.h"

__attribute__((weak)) void verbose_line(const file_info*) {}
