// The place of a restored entry: the directory that holds it, reached one
// component at a time from a starting directory opened once (the working
// directory for relative names, "/" for absolute ones), and held open, so
// that every act on the entry goes through that directory's descriptor and
// a name swapped while the restore runs can never redirect it.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

struct file_stat;

// Where an entry's name lies.
struct entry_place {
    int dir = -1;          // descriptor of the directory that holds the name
    std::string name;      // the last component ("." for the starting directory itself)
    int level = -1;        // position in the held chain, -1 for the starting directory
    bool owned = false;    // dir belongs to the caller (release_place closes it)
};

// find_place flags.
constexpr int PLACE_MAKE = 1;   // make missing directories on the way (with the status given)
constexpr int PLACE_QUIET = 2;  // report nothing

// Results of find_place.
constexpr int PLACE_FOUND = 0;
constexpr int PLACE_MISSING = 1;  // a directory on the way is not there (without PLACE_MAKE)

// Reach the directory that holds path through the held chain of open
// directories (kept between calls, so consecutive entries of one directory
// cost no lookup). A symbolic link on the way is followed only when it was
// on disk before the run (a link this run restored gives W254) and the step
// is safe: in a privileged run, a link that a user other than root owns, or
// that lies in such a user's directory, may lead only to that user's own
// directory (E255 otherwise). Other failures give W057, or E071 when a
// directory cannot be made. Returns PLACE_FOUND, PLACE_MISSING or -1.
int find_place(const char* path, int flags, const file_stat* dir_status, entry_place* place);
// The same without touching the held chain (for the other name of a hard
// link; messages name the entry for_entry): place->owned tells whether the
// caller must release it. Returns as find_place.
int find_place_apart(const char* path, const char* for_entry, entry_place* place);
// Close a place found apart, when it is the caller's. Returns nothing.
void release_place(entry_place* place);

// Hold the directory just restored at place->name (open on fd, which this
// module now owns; st its status) as the next level of the chain, and
// remember that its archived times are to be put back after entries were
// made in it. A mode_later other than -1 is the archived mode, which would
// keep the owner from making entries in it: it is given once the restore
// has left the directory (path names it in a message). Returns nothing.
void hold_restored_dir(const entry_place* place, int fd, const struct stat& st, uint32_t atime,
                       uint32_t mtime, int mode_later = -1, const char* path = "");
// An entry was made in the directory of place (which changed its times):
// a restored directory whose entries were made before gets its archived
// times back now. Returns nothing.
void note_made_in(const entry_place* place);
// Owner of the directory of place; (uid_t)-1 when it cannot be examined.
uid_t place_owner(const entry_place* place);

// Open the object at the name of place with flags, following a symbolic
// link that was on disk under the rules of find_place (path names the
// entry in messages). Returns the descriptor; -1 with errno set when the
// open failed; -2 when a link was refused (reported).
int open_at_place(const entry_place* place, int flags, const char* path);

// Change the mode of the object held by fd, a plain descriptor or one that
// only names it (O_PATH), without a name that could be swapped. Returns 0
// or -1 (errno set).
int mode_of_handle(int fd, mode_t mode);

// Remember the symbolic link this run made (device and inode): it is never
// followed. Returns nothing.
void note_restored_link(dev_t dev, ino_t ino);

// Put back the archived times of the restored directory entries were made
// in last. Returns nothing.
void finish_places();
// Close every held directory and forget the module's state (tests, and a
// new working directory). Returns nothing.
void reset_places();
