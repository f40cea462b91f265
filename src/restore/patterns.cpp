// Placeholder until the selection patterns land.
#include "restore/patterns.h"
const char* match_form(const char* path, int) { return path; }
int load_xpat() { return 0; }
