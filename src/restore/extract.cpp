// Placeholder until extraction lands.
#include "restore/extract.h"
int uflag_ok(file_info*) { return 0; }
