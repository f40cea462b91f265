// Extraction.
#pragma once

struct file_info;
struct archive_block;

int extract_file(archive_block* header, file_info* file);
int uflag_ok(file_info* file);
// Write the file's data from the archive into file->path (created or
// truncated), then set its attributes. Returns 0, or -1 when it could not
// be opened or the data could not be written in full (reported).
int restore_data(archive_block* header, file_info* file);
