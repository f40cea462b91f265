// The program's ids and the invoking user's: a set-user-id installation
// works with his ids and takes its own for a moment only, for the side files
// under their built-in names; side files, and private temporary files.
#include "base/privilege.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "base/end_run.h"
#include "base/file_record.h"
#include "base/messages.h"

static uid_t program_euid = 0;      // the program's own effective ids (root's in a set-user-id installation)
static gid_t program_egid = 0;
static bool program_ids_kept;       // they are not the invoking user's, and wait in the saved ids

// Start-up: the run works with the invoking user's ids from here on. A
// set-user-id (or set-group-id) installation keeps its own ids only in the
// saved ids, for the side files and the execution log under their built-in
// names; everything else the run does on the file system (the walk, the
// reads of the comparison, extraction, attributes, temporary files, the
// archive device) the system then checks against his rights at the moment
// it is done. Returns nothing; when the ids cannot be taken the run ends
// (E031, E032) before anything was done with them.
void take_invoking_user_ids()
{
    program_euid = geteuid();
    program_egid = getegid();
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (uid == 0 || (program_euid == uid && program_egid == gid))
        return;
    if (setresgid(gid, gid, program_egid) != 0) {
        report_message(32, static_cast<int>(gid));
        end_run();
    }
    if (setresuid(uid, uid, program_euid) != 0) {
        report_message(31, static_cast<int>(uid));
        end_run();
    }
    program_ids_kept = true;
}

// The effective user id the program was started with.
bool program_ids_waiting()
{
    return program_ids_kept;
}

uid_t program_user_id()
{
    return program_ids_kept ? program_euid : geteuid();
}

// Take the program's own ids for one act, then the invoking user's again;
// a failure to take his back ends the run (E031). Returns false (errno
// set) when the program's could not be taken.
static bool take_program_ids()
{
    if (seteuid(program_euid) != 0)
        return false;
    if (setegid(program_egid) != 0) {
        int failure = errno;
        if (seteuid(getuid()) != 0) {
            report_message(31, static_cast<int>(getuid()));
            _exit(2);
        }
        errno = failure;
        return false;
    }
    return true;
}

static void give_back_program_ids()
{
    int failure = errno;
    if (setegid(getgid()) != 0 || seteuid(getuid()) != 0) {
        report_message(31, static_cast<int>(getuid()));
        _exit(2);
    }
    errno = failure;
}

// Open with the program's own ids. Returns the descriptor or -1 (errno set).
static int open_with_program_ids(const char* file, int flags, mode_t mode)
{
    if (!program_ids_kept)
        return open(file, flags, mode);
    if (!take_program_ids())
        return -1;
    int fd = open(file, flags, mode);
    give_back_program_ids();
    return fd;
}

// Remove a side file: one under a built-in name (built_in) with the
// program's rights, any other as the invoking user. Returns what unlink
// returned.
int remove_side_file(const char* file, bool built_in)
{
    if (!built_in || !program_ids_kept)
        return unlink(file);
    if (!take_program_ids())
        return -1;
    int result = unlink(file);
    give_back_program_ids();
    return result;
}

// Open a side file: a built-in default name with the program's rights, any
// other with the invoking user's. Returns the descriptor or -1 (errno).
int open_side_file(const char* file, int flags, mode_t mode, const char* default_name)
{
    if (default_name != nullptr && strcmp(file, default_name) == 0)
        return open_with_program_ids(file, flags, mode);
    return open(file, flags, mode);
}

// open_side_file for reading, as a stream. Returns it or null (errno).
FILE* read_side_file(const char* file, const char* default_name)
{
    int fd = open_side_file(file, O_RDONLY | O_CLOEXEC, 0, default_name);
    if (fd < 0)
        return nullptr;
    FILE* stream = fdopen(fd, "r");
    if (stream == nullptr) {
        int failure = errno;
        close(fd);
        errno = failure;
    }
    return stream;
}

// The temporary-name pattern in dir; an empty one means the current
// directory, never the root. Returns the pattern.
std::string temp_name_pattern(const std::string& directory)
{
    std::string dir = directory.empty() ? "." : directory;
    if (dir.back() != '/')
        dir += '/';
    return dir + "tmp.bXXXXXX";
}

// Make a private temporary file in dir. The directory may be any (QEBTMPDIR
// names it): the file is made with the invoking user's rights, so one he
// could not write gets nothing from the run. Returns the descriptor or -1
// (errno set; ENAMETOOLONG beyond the path limit).
int make_temp_file(const std::string& dir, std::string* name)
{
    *name = temp_name_pattern(dir);
    if (name->size() > static_cast<size_t>(MAX_PATH_LEN)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::vector<char> buffer(name->begin(), name->end());
    buffer.push_back('\0');
    int fd = mkstemp(buffer.data());
    if (fd >= 0)
        *name = buffer.data();
    return fd;
}
