// The file tree walk, the name tree used for matching, status and access
// wrappers.
#pragma once

#include "format/block.h"

struct file_stat;

typedef void (*walk_handler)(file_info* file);

// Insert a name given to the program into the name tree; -1 when too long (E014).
int add_name(const char* name);
void walk_tree(walk_handler handler);
void walk_in_order(walk_handler handler);
// Reading modes: 1 ancestor, 2 named, 3 below a named path, 4 no match, 5 nothing further.
int name_match(file_info* file);
void report_unmatched(void (*reporter)(const char* path));
void clear_marks();
// Number of names given (nodes marked named).
int named_count();

bool stat_file(file_info* file, bool report);
file_stat* stat_any(const char* path, file_stat* record, bool report);
int file_access(const char* path, int mode, bool report);
int dir_access(const char* path, int mode, bool report);
void reset_times(file_info* file);
