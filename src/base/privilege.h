// The program's own ids and the invoking user's, side files and temporary
// files.
#pragma once

#include <cstdio>
#include <string>
#include <sys/types.h>

// Start-up: from now on the run works with the invoking user's ids; a
// set-user-id installation keeps its own in the saved ids only, for the
// side files and the execution log under their built-in names. Ends the run
// (E031, E032) when the ids cannot be taken.
void take_invoking_user_ids();
// The effective user id the program was started with (0 for a set-user-id
// root installation, whatever ids the run works with).
uid_t program_user_id();
// Whether the program's own ids wait in the saved ids (a set-user-id
// installation run by another user): the effective ids then change for
// moments, for the whole process, so no other thread may open the
// invoking user's files meanwhile.
bool program_ids_waiting();
// Remove a side file: under a built-in name (built_in) with the program's
// rights, any other with the invoking user's. Returns what unlink returned.
int remove_side_file(const char* file, bool built_in);
// Open a side file: the administrator's built-in default name with the
// program's rights, any other name (chosen through the environment, the
// command line or a device table the operator named) with the invoking
// user's. The descriptor, or -1 with errno set.
int open_side_file(const char* file, int flags, mode_t mode, const char* default_name);
// read_side_file: the same for reading, as a stream; null with errno set.
FILE* read_side_file(const char* file, const char* default_name);
// The name pattern "tmp.bXXXXXX" of a temporary file in dir (the current
// directory when it is empty).
std::string temp_name_pattern(const std::string& dir);
// make_temp_file: make a private temporary file "tmp.bXXXXXX" in dir (the
// callers pass QEBTMPDIR) with the invoking user's rights; *name receives
// the name (the pattern when nothing was made). Returns the descriptor or -1
// (errno set).
int make_temp_file(const std::string& dir, std::string* name);

