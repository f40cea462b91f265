// Parsing and validating the command line into the options record
// (base/session.h); the password and group lists that owner selection and
// listings use; the program's ids and its side files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/session.h"

// The mode letters and the option letters handed to getopt (a letter
// followed by ":" takes an argument).
constexpr const char* QEB_MODE_LETTERS = "cdeghitx";
constexpr const char* QEB_OPTION_LETTERS = "#:Aab:BCDEf:FGI:jlL:mn:N:o:OpP:Q:RS:r:s:T:u:U:vVwXYZ";

// Password and group lists, read once at start-up.
struct id_name {
    std::string name;
    uint32_t id;
};
extern std::vector<id_name> password_list;
extern std::vector<id_name> group_list;

// Read the password (group) list; on a time-out the list stays empty and
// W213 (W214) is given.
void read_password_list();
void read_group_list();

// One entry of an id enumeration: copies the name (at most size - 1
// characters) and the id; returns false at the end of the database.
typedef bool (*id_source)(char* name, size_t size, uint32_t* id);
// Enumerate a database into `into` under an alarm of its own: each entry
// within `seconds` when per_entry is set, otherwise the whole list. The
// previous alarm and its handler are put back. Returns 0, or -1 when the time
// limit struck (the list is then empty).
int read_id_list(id_source next, int seconds, bool per_entry, std::vector<id_name>& into);

const char* uid_to_name(uint32_t uid);
int name_to_uid(const char* name);
const char* gid_to_name(uint32_t gid);
bool all_digits(const char* text);

// --help or --version as the first argument: answered on standard output
// before anything else of start-up (no device table, no W171), status 0.
// Returns when the first argument is neither.
void answer_long_option(int argc, char** argv);
void parse_command_line(int argc, char** argv);
void validate_options(int argc, char** argv);
void collect_file_arguments(int argc, char** argv);
void make_catalog();
bool parse_interaction_option(const char* text);
// Start-up: from now on the run works with the invoking user's ids; a
// set-user-id installation keeps its own in the saved ids only, for the
// side files and the execution log under their built-in names. Ends the run
// (E031, E032) when the ids cannot be taken.
void take_invoking_user_ids();
// The effective user id the program was started with (0 for a set-user-id
// root installation, whatever ids the run works with).
uid_t program_user_id();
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
// make_temp_file: make a private temporary file "tmp.bXXXXXX" in QEBTMPDIR
// (the current directory when it is empty) with the invoking user's rights;
// *name receives the name (the pattern when nothing was made). Returns the
// descriptor or -1 (errno set).
int make_temp_file(std::string* name);

// Name of the -G catalog file; empty when there is none.
extern std::string catalog_file;
