// Placeholder until differences, inspection and header information land:
// the handlers do nothing, so the read pass links.
#include "restore/diff.h"

int diff_file(archive_block*, file_info*) { return 0; }
int inspect_file(archive_block*, file_info*) { return 0; }
int show_catalog(archive_block*, file_info*) { return 0; }
void show_header_info(archive_block*) {}
