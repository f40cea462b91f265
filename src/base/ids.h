// The password and group lists, read once at start-up, and the names of
// user and group ids found in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

