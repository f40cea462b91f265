// The file tree walk of creation and estimate.
#pragma once

#include "base/file_record.h"

typedef void (*walk_handler)(file_info* file);

// Creation and estimate walk in tree order: each named object, and below
// every named directory its contents, depth first, directory before contents.
void walk_tree(walk_handler handler);
// The walk of -PF: the listed names one at a time, no descent.
void walk_in_order(walk_handler handler);
// Visit the entries of the directory whose path is in the walk path.
void do_dir(walk_handler handler);

// The directory descriptor and name by which the record's object is best
// reached: the walk's open directory and the entry's name for the object
// the walk is visiting in it, otherwise AT_FDCWD and the record's path.
int walk_at(const file_info* file, const char** name);
// A number that changes whenever the walk's open directory (walk_at's
// descriptor) is another one or opened again: what was taken of the
// descriptor under one number holds for the same number.
unsigned long walk_dir_generation();
// stat_file (device/file_status.h) through walk_at.
bool stat_walked(file_info* file, bool report);
// The record is the walker and its object passed the read check of the
// visit that handed it over.
bool walk_checked_read(const file_info* file);
// The handler opens every regular file it is handed for reading (the
// creation pass): the walk leaves their read check to that open. Returns
// nothing.
void walk_defer_read_check(bool defer);
// The record is the walker, handed over with its read check left to the
// handler's open (W058 when the open is refused).
bool walk_read_check_deferred(const file_info* file);
