// The archive creation pass: the archive header, one file header per object
// the walk finds with its data, raw-device contents, the -G catalog first,
// and the end-of-archive block.
#pragma once

struct file_info;

// Run the whole pass (mode c).
void create_archive();
// The per-object handler given to the walk.
void archive_object(file_info* file);
// Write one object to the archive: a file header and its data, a link
// record, or a device's raw contents. Returns false only for a file its
// read check refused (W058), which is not counted as written.
bool archive_file(file_info* file);

// The create floor as a fresh process has it (tests, fuzz targets).
void reset_create_for_tests();
