// Status and access wrappers: the program's own status record filled from
// the object, access checks, and times put back.
#pragma once

#include <cstdint>
#include <fcntl.h>

#include "base/file_record.h"

// File-system flags for a file system of the given type and total block count.
uint32_t filesystem_flags(long fs_type, uint64_t total_blocks);

// Fill the record's status from its object (W013, E072 when reporting);
// reached through the directory at by name when a name is given, else by
// the record's path. False when it cannot be examined.
bool stat_file(file_info* file, bool report, int at = AT_FDCWD, const char* name = nullptr);
file_stat* stat_any(const char* path, file_stat* record, bool report);
// The same examination for a thread that must not report or touch the
// run's state (the status without file-system flags, and no link target):
// with automount (QEBAUTOMOUNT as the caller read it), a directory that
// may be an automount point is opened with no time limit. Returns false
// with errno set when the object cannot be examined.
bool examine_status(const char* path, int at, const char* name, bool automount, file_stat* status);
// The object last examined for the record lies on local storage (a file
// system where opening cannot hang for good).
bool on_local_storage(const file_info* file);
// Access checks: 0 when allowed, -1 when refused (reported when asked).
int file_access(const char* path, int mode, bool report);
int dir_access(const char* path, int mode, bool report);
// file_access for the record's object, whose type was read just before
// (is_link), through the directory at by name (the record's path when
// name is null).
int known_file_access(const file_info* file, int mode, bool is_link, bool report, int at,
                      const char* name);
// The system's check alone, without the symbolic-link rule.
int plain_access(const char* path, int mode, bool report);
// The plain check and the directory check through the archive device's I/O
// switch (remote when the archive is on another host).
int dev_plain_access(const char* path, int mode, bool report);
int dev_dir_access(const char* path, int mode, bool report);
// With -a, put back the times recorded in the record (W043): through fd
// when the object is open on it, else at name in the directory at (the
// record's path when name is null), never through a symbolic link.
void reset_times(file_info* file, int fd = -1, int at = AT_FDCWD, const char* name = nullptr);
// The object open on fd is the one the record was filled from (same device
// and inode): nothing was put at its name after it was examined.
bool same_object(int fd, const file_stat& examined);
