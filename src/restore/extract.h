// Extraction.
#pragma once

struct file_info;
struct archive_block;

int extract_file(archive_block* header, file_info* file);
int uflag_ok(file_info* file);
