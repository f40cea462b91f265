// Extraction: the mode x handler and the steps that recreate one archived
// entry on disk (parents, the entry by type, its data, its attributes).
#pragma once

struct file_info;
struct file_stat;
struct archive_block;

// The mode x handler (called by the read pass positioned on the file
// header). Returns 0.
int extract_file(archive_block* header, file_info* file);
// 1 when the entry is to be restored by its name-match result and the raw
// devices requested, else 0.
int extract_wanted(file_info* file);
// Shorten a last path component longer than MAXFILENAMELEN to a free short
// name (W204). Returns 0 unchanged, 1 shortened, -1 no free name (path unchanged).
int shorten_name(char* path, bool directory);
// 1 to restore over what is at the path, 0 to skip it (skip reason set).
int overwrite_it(file_info* file);
// Create the entry and its data with interrupt and quit held. Returns 0, or
// -1 when it could not be restored.
int restore_entry(archive_block* header, file_info* file);
// Create the missing ancestors of the record's path with the default status.
// Returns 2 present, 1 created, 0 impossible.
int makeparent(const file_stat* default_status, file_info* file);
// Make the record's directory. Returns 2 present, 1 created, 0 impossible.
int make_dir(file_info* file);
// Symbolic links, device nodes, fifos and sockets. Returns 0 or -1.
int make_special(file_info* file);
// Regular and contiguous files, replaced through a temporary name when the
// old file is busy or matches the smart-restore patterns. Returns 0 or -1.
int restore_regular(archive_block* header, file_info* file);
// Write the file's data into a new file at its path and set its attributes.
// Returns 0, or -1 when it could not be opened or its data is incomplete.
int restore_data(archive_block* header, file_info* file);
// The same into fd, open on a file the caller made for it (closed here).
int restore_data_to(archive_block* header, file_info* file, int fd);
// Write archived raw-device contents back onto the device. Returns 0 or -1.
int restore_raw(archive_block* header, file_info* file);
// Remove what is at path; a busy program is moved aside to a temporary name
// that restore_entry removes later. Returns 0 when the path is free, else -1.
int remove_old(const char* path);
// Set owner, mode and times of the object at the record's name, never
// through a symbolic link. Returns nothing; failures are warnings.
void set_attributes(file_info* file);

// Put back the archived times of the last restored directory that entries
// were made in (the others are put back as the restore moves on). Called
// when the run ends.
void finish_extraction();

// Temporary names written to the remove log in this run.
int left_temp_files();

// The unlink used to remove old files and temporary names, given the
// directory that holds the name (tests replace it to make the system
// refuse as it does for a busy program).
extern int (*extract_unlink)(int dir, const char* name);
// Forget the run state of the module: remove log, restored links and
// directories, short-name counter (tests).
void extract_reset_for_tests();
