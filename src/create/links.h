// Hard-link records of a creation or estimate pass, and the conventions for
// symbolic links, conditional ones (two targets, one per universe) included.
#pragma once

struct file_info;

// The stored name of an earlier name of the same file, or nullptr when this
// is the first name met (it is then registered). Valid until free_link_table.
const char* link_lookup(file_info* file);
// End-of-pass report of names never met (W049) or added meanwhile (W079).
void check_link_counts();
// Release every entry of the link table.
void free_link_table();

// True when text is a conditional symbolic link " N:path M:path".
bool iscondlink(const char* text);
// The target a link with these contents points to (the universe-2 path of a
// conditional link). The result may be the routine's buffer, valid until
// its next call.
const char* univlink(const char* text);
// The contents as listings show them (" att:%s ucb:%s" for a conditional
// link). The result may be the routine's buffer, valid until its next call.
const char* namelink(const char* text);

// Create the symbolic link path with the contents univlink(contents).
// Returns false when the system refuses.
bool make_symlink(const char* contents, const char* path);
// Link path to existing; false after E045.
bool make_hard_link(const char* existing, const char* path);

// Prepare an object met by the walk for its header: a symbolic link keeps
// its contents as link target (with one link), anything else loses it, and a
// later name of a multiply linked file becomes a link record naming the
// first; then the header names. Returns false when the object cannot be
// archived (its link target does not fit beside its name).
bool prepare_header_names(file_info* file);
