// The file tree walk, the name tree used for matching, status and access
// wrappers.
#pragma once

#include <cstdint>

#include "format/block.h"
#include "format/header.h"
#include "format/identity.h"
#include "format/link_text.h"
#include "format/entry_line.h"

struct file_stat;

typedef void (*walk_handler)(file_info* file);

// Insert a name given to the program into the name tree; -1 when too long (E014).
int add_name(const char* name);
// Release the whole name tree; afterwards it holds the root alone.
void free_name_tree();

// Creation and estimate walk in tree order: each named object, and below
// every named directory its contents, depth first, directory before contents.
void walk_tree(walk_handler handler);
// The walk of -PF: the listed names one at a time, no descent.
void walk_in_order(walk_handler handler);
// Visit the entries of the directory whose path is in the walk path.
void do_dir(walk_handler handler);

// Reading modes: 1 ancestor, 2 named, 3 below a named path, 4 no match, 5 nothing further.
int name_match(file_info* file);
void report_unmatched(void (*reporter)(const char* path));
void clear_marks();
// Number of names given (nodes marked named).
int named_count();

// File-system flags for a file system of the given type and total block count.
uint32_t filesystem_flags(long fs_type, uint64_t total_blocks);

bool stat_file(file_info* file, bool report);
// The directory descriptor and name by which the record's object is best
// reached: the walk's open directory and the entry's name for the object
// the walk is visiting in it, otherwise AT_FDCWD and the record's path.
int walk_at(const file_info* file, const char** name);
file_stat* stat_any(const char* path, file_stat* record, bool report);
// The object last examined for the record lies on local storage (a file
// system where opening cannot hang for good).
bool on_local_storage(const file_info* file);
// The record is the walker and its object passed the read check of the
// visit that handed it over.
bool walk_checked_read(const file_info* file);
// Access checks: 0 when allowed, -1 when refused (reported when asked).
int file_access(const char* path, int mode, bool report);
int dir_access(const char* path, int mode, bool report);
// The system's check alone, without the symbolic-link rule.
int plain_access(const char* path, int mode, bool report);
// The plain check and the directory check through the archive device's I/O
// switch (remote when the archive is on another host).
int dev_plain_access(const char* path, int mode, bool report);
int dev_dir_access(const char* path, int mode, bool report);
void reset_times(file_info* file);
