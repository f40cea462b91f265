// Placeholder until extraction lands.
#include "restore/extract.h"
int extract_file(archive_block*, file_info*) { return 0; }
int uflag_ok(file_info*) { return 0; }
