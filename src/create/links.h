// Hard-link records of a creation or estimate pass, and the header names of
// an object met by the walk.
#pragma once

struct file_info;

// The stored name of an earlier name of the same file, or nullptr when this
// is the first name met (it is then registered). Valid until free_link_table.
const char* link_lookup(file_info* file);
// End-of-pass report of names never met (W049) or added meanwhile (W079).
void check_link_counts();
// Release every entry of the link table.
void free_link_table();

// Prepare an object met by the walk for its header: a symbolic link keeps
// its contents as link target (with one link), anything else loses it, and a
// later name of a multiply linked file becomes a link record naming the
// first; then the header names. Returns false when the object cannot be
// archived (its link target does not fit beside its name).
bool prepare_header_names(file_info* file);
