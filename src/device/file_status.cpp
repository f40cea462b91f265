// The status and access wrappers shared by creation, restore and raw
// devices: the program's own status record filled from the object and its
// file system, access checks as the invoking user, and putting times back.
#include "device/file_status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "base/messages.h"
#include "base/session.h"
#include "config/devtab.h"
#include "sys/remote.h"
#include "sys/timed.h"

// File-system types the flags depend on (statfs f_type).
constexpr long FS_TYPE_NFS = 0x6969;
constexpr long FS_TYPE_SMB = 0x517B;
constexpr long FS_TYPE_AUTOFS = 0x0187;

// Seconds the open that triggers an automounter may take.
constexpr int AUTOMOUNT_OPEN_SECONDS = 30;

// File systems on local storage (statfs f_type). A call waiting for them
// sleeps without being interruptible, so no alarm can cut it short, and no
// automounter mounts anything on their directories.
constexpr long LOCAL_FS_TYPES[] = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0x01021994,  // tmpfs
    0x858458F6,  // ramfs
    0xF2F52010,  // f2fs
    0x52654973,  // reiserfs
    0x3153464A,  // jfs
    0x2FC12FC1,  // zfs
    0x4D44,      // msdos, vfat
    0x2011BAB0,  // exfat
    0x9660,      // iso9660
    0x73717368,  // squashfs
    0x794C7630,  // overlay
};

// Allocated space of a file is counted in units of this many bytes (st_blocks).
constexpr int64_t STAT_BLOCK_BYTES = 512;

static char link_buffer[PATH_BUF];   // contents of the last symbolic link examined
static bool root_dev_known = false;  // the device of "/" has been read
static uint64_t root_dev = 0;        // device of "/"
static bool fs_dev_known = false;    // a file system has been examined
static uint64_t fs_dev = 0;          // device of the last file system examined
static uint32_t fs_flags = 0;        // its file-system flags
static bool fs_local = false;        // it lies on local storage (LOCAL_FS_TYPES)

// File-system flags of a file system of the given type and total block
// count: 0x11 for no blocks, 0x03 (without 0x10) for a remote one, no 0x10
// for the automounter. Returns the flags.
uint32_t filesystem_flags(long fs_type, uint64_t total_blocks)
{
    uint32_t flags = 0;
    if (total_blocks == 0)
        flags = FS_SPECIAL | FS_NOBLOCKS;
    if (fs_type == FS_TYPE_NFS || fs_type == FS_TYPE_SMB) {
        flags |= FS_SPECIAL | FS_REMOTE;
        flags &= ~FS_NOBLOCKS;
    }
    if (fs_type == FS_TYPE_AUTOFS)
        flags &= ~FS_NOBLOCKS;
    return flags;
}

// True for a file-system type of LOCAL_FS_TYPES.
static bool local_fs_type(long fs_type)
{
    for (long type : LOCAL_FS_TYPES)
        if (fs_type == type)
            return true;
    return false;
}

// Examine the file system holding path (a symbolic link is looked up through
// its directory, which lies on the same file system, so that a dangling link
// does not fail); *local tells whether it lies on local storage. Returns the
// flags, 0 after W251.
static uint32_t examine_filesystem(const char* path, bool is_link, bool* local)
{
    *local = false;
    std::string where = path;
    if (is_link) {
        size_t slash = where.rfind('/');
        where = slash == std::string::npos ? "." : slash == 0 ? "/" : where.substr(0, slash);
    }
    struct statfs fs;
    if (statfs(where.c_str(), &fs) != 0) {
        report_message(251, path);
        return 0;
    }
    *local = local_fs_type(static_cast<long>(fs.f_type));
    return filesystem_flags(static_cast<long>(fs.f_type), static_cast<uint64_t>(fs.f_blocks));
}

// The directory that holds path: the part before the last "/", "/" when that
// is empty, "." without a "/". Returns it.
static std::string holding_directory(const char* path)
{
    const char* slash = strrchr(path, '/');
    if (slash == nullptr)
        return ".";
    if (slash == path)
        return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

// The invoking user may search the directory that holds path: the
// directory at when the object is reached through it (the walk's open
// directory, wherever it was moved), else the one its path names. Returns
// true when he may.
static bool may_search_holder(const char* path, int at)
{
    if (at != AT_FDCWD)
        return faccessat(at, ".", X_OK, 0) == 0;
    return access(holding_directory(path).c_str(), X_OK) == 0;
}

// The examination itself: the object at path (reached at name in the
// directory at when a name is given), not following a symbolic link.
// Touches no state of its own: the writer thread examines with it too.
// Returns false with errno set when it cannot be examined.
static bool examine_object(const char* path, int at, const char* name, struct stat* st)
{
    const char* colon = strchr(path, ':');
    while (colon != nullptr && strncmp(colon + 1, "/dev/", 5) != 0)
        colon = strchr(colon + 1, ':');
    if (colon != nullptr) {
        // A device on another host cannot be examined from here.
        errno = EREMOTE;
        return false;
    }
    // For another user than root, an object in a directory he cannot
    // search is one he cannot examine: the same W013 whether it is there
    // or not, so that nothing tells him which.
    if (name == nullptr) {
        at = AT_FDCWD;
        name = path;
    }
    return (run_ctx.real_uid == 0 || may_search_holder(path, at)) && fstatat(at, name, st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The status fields of the record from the system's, without file-system
// flags. Returns nothing.
static void fill_status(file_stat& s, const struct stat& st)
{
    s = file_stat{};
    s.mode = static_cast<uint32_t>(st.st_mode) & 0xffff;
    s.ino = static_cast<uint32_t>(st.st_ino);
    s.dev = static_cast<uint32_t>(st.st_dev);
    s.rdev = static_cast<uint32_t>(st.st_rdev);
    s.nlink = static_cast<int32_t>(st.st_nlink);
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    s.size = static_cast<int64_t>(st.st_size);
    s.atime = static_cast<uint32_t>(st.st_atime);
    s.mtime = static_cast<uint32_t>(st.st_mtime);
    s.ctime = static_cast<uint32_t>(st.st_ctime);
    s.full_dev = st.st_dev;
    s.full_ino = st.st_ino;
}

bool examine_status(const char* path, int at, const char* name, bool automount, file_stat* status)
{
    struct stat st;
    if (!examine_object(path, at, name, &st))
        return false;
    // A directory that is not on the file system of the one holding it may
    // be an automount point: opened, it is mounted, and examined again.
    // (The examination of the reading thread opens it with a time limit,
    // which a thread without signals cannot set.)
    struct stat holder;
    if (automount && S_ISDIR(st.st_mode) && at != AT_FDCWD && name != nullptr &&
        (fstat(at, &holder) != 0 || holder.st_dev != st.st_dev)) {
        int fd = openat(at, name, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
        if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
    }
    fill_status(*status, st);
    return true;
}

// Fill the record's status from the object (a symbolic link is not followed)
// with the file-system flags, and read a symbolic link's contents as the link
// target; the object is reached through the directory at by name when a
// name is given. Returns false when the object cannot be examined (W013, E072 when
// reporting).
bool stat_file(file_info* file, bool report, int at, const char* name)
{
    if (!root_dev_known) {
        struct stat root;
        if (stat("/", &root) == 0)
            root_dev = root.st_dev;
        root_dev_known = true;
    }
    const char* path = file->path != nullptr && file->path[0] != '\0' ? file->path : "/";
    if (file->path != path)
        name = nullptr;
    struct stat st;
    if (!examine_object(path, at, name, &st)) {
        if (report)
            report_message(13, path);
        return false;
    }
    if (name == nullptr) {
        at = AT_FDCWD;
        name = path;
    }
    // A directory on the local file system just examined cannot be an
    // automount point: the automounter's own file system would hold it.
    bool local_dir = fs_dev_known && fs_local && st.st_dev == fs_dev;
    if (gparams.QEBAUTOMOUNT && S_ISDIR(st.st_mode) && !local_dir) {
        // Opening the directory makes an automounter mount it; the second
        // examination then shows the mounted file system.
        std::string probe = std::string(path) + "/.";
        int fd = timed_open(probe.c_str(), O_RDONLY | O_NONBLOCK, 0, AUTOMOUNT_OPEN_SECONDS);
        if (fd >= 0)
            close(fd);
        if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (report)
                report_message(13, path);
            return false;
        }
    }

    if (!fs_dev_known || st.st_dev != fs_dev) {
        fs_flags = examine_filesystem(path, S_ISLNK(st.st_mode), &fs_local);
        fs_dev = st.st_dev;
        fs_dev_known = true;
    }

    file_stat& s = file->stat;
    fill_status(s, st);
    uint32_t flags = fs_flags;
    if (st.st_dev == root_dev)
        flags |= FS_SPECIAL | FS_REFDEV;
    if (S_ISREG(st.st_mode) && static_cast<int64_t>(st.st_blocks) * STAT_BLOCK_BYTES < st.st_size)
        flags |= FS_SPECIAL | FS_SPARSE;
    s.fsflags = flags;

    if (S_ISLNK(st.st_mode)) {
        ssize_t length = readlinkat(at, name, link_buffer, MAX_PATH_LEN);
        if (length < 0) {
            report_message(72, path);
            file->linkname = nullptr;
            return false;
        }
        link_buffer[length] = '\0';  // longer contents keep the part that fits
        file->linkname = link_buffer;
    }
    return true;
}

// Fill record from the object at path, following symbolic links, without
// file-system flags. Returns record, or nullptr when it cannot be examined
// (W013 when reporting).
file_stat* stat_any(const char* path, file_stat* record, bool report)
{
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) {
        if (report)
            report_message(13, path ? path : "");
        return nullptr;
    }
    *record = file_stat{};
    record->mode = static_cast<uint32_t>(st.st_mode) & 0xffff;
    record->ino = static_cast<uint32_t>(st.st_ino);
    record->dev = static_cast<uint32_t>(st.st_dev);
    record->rdev = static_cast<uint32_t>(st.st_rdev);
    record->nlink = static_cast<int32_t>(st.st_nlink);
    record->uid = st.st_uid;
    record->gid = st.st_gid;
    record->size = static_cast<int64_t>(st.st_size);
    record->atime = static_cast<uint32_t>(st.st_atime);
    record->mtime = static_cast<uint32_t>(st.st_mtime);
    record->ctime = static_cast<uint32_t>(st.st_ctime);
    record->full_dev = st.st_dev;
    record->full_ino = st.st_ino;
    return record;
}

// True when the object the record was last examined for lies on a file
// system of local storage, where opening it cannot hang for good.
bool on_local_storage(const file_info* file)
{
    return file != nullptr && fs_dev_known && fs_local && file->stat.full_dev == fs_dev;
}

// Report a refused access check for path: W057 write, W058 read, W012 other.
// Returns -1.
static int access_refused(const char* path, int mode, bool report)
{
    if (report) {
        if (mode & W_OK)
            report_message(57, path);
        else if (mode & R_OK)
            report_message(58, path);
        else
            report_message(12, path);
    }
    return -1;
}

// The system's access check (real user and group ids). Returns 0 or -1.
int plain_access(const char* path, int mode, bool report)
{
    if (access(path, mode) == 0)
        return 0;
    return access_refused(path, mode, report);
}

// A symbolic link passes the checks other than the write check without
// looking at its target; for another user than root its name must still be
// within his reach (the directory that holds it searchable with the real
// ids), or the link would tell him of a name and a target he could not see
// himself. Returns 0 or -1.
static int link_access(const char* path, int mode, bool report, int at = AT_FDCWD)
{
    if (run_ctx.real_uid == 0 || may_search_holder(path, at))
        return 0;
    return access_refused(path, mode, report);
}

// Access check in which a symbolic link passes everything but the write
// check without looking at its target. Returns 0 or -1.
int file_access(const char* path, int mode, bool report)
{
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && !(mode & W_OK))
        return link_access(path, mode, report);
    return plain_access(path, mode, report);
}

// file_access for the record's object, whose type was read just before
// (is_link): the system's check, made through the directory at and the
// entry's name there (the walk's open directory). Returns 0 or -1.
int known_file_access(const file_info* file, int mode, bool is_link, bool report, int at, const char* name)
{
    if (is_link && !(mode & W_OK))
        return link_access(file->path, mode, report, name != nullptr ? at : AT_FDCWD);
    if (name == nullptr) {
        at = AT_FDCWD;
        name = file->path;
    }
    if (faccessat(at, name, mode, 0) == 0)
        return 0;
    return access_refused(file->path, mode, report);
}

// file_access on the directory that holds path. Returns 0 or -1.
int dir_access(const char* path, int mode, bool report)
{
    if (path == nullptr) {
        report_message(34, "dir_access");
        return -1;
    }
    return file_access(holding_directory(path).c_str(), mode, report);
}

// The system's check through the archive device's I/O switch. Returns 0 or -1.
int dev_plain_access(const char* path, int mode, bool report)
{
    if (dev_access(path, mode) == 0)
        return 0;
    return access_refused(path, mode, report);
}

// The directory check through the archive device's I/O switch. Returns 0 or -1.
int dev_dir_access(const char* path, int mode, bool report)
{
    if (path == nullptr) {
        report_message(34, "dir_access");
        return -1;
    }
    return dev_plain_access(holding_directory(path).c_str(), mode, report);
}

// With -a, put back the access and modification times recorded in the
// record (symbolic links are left alone). The times are set with the
// invoking user's rights: only on his own files, as he could set them
// himself (W043 for others', as in a run without privileges). They go
// onto the object open on fd, or at name in the held directory at, so
// that a name swapped after the object was read cannot send them
// elsewhere. Returns nothing; W043 on failure.
void reset_times(file_info* file, int fd, int at, const char* name)
{
    if (!run_opts.time_reset_level)
        return;
    if (file == nullptr || file->path == nullptr || file->path[0] == '\0') {
        report_message(34, "reset_times");
        return;
    }
    if (S_ISLNK(file->stat.mode))
        return;
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(file->stat.atime);
    times[0].tv_nsec = 0;
    times[1].tv_sec = static_cast<time_t>(file->stat.mtime);
    times[1].tv_nsec = 0;
    int result = fd >= 0 ? futimens(fd, times)
                         : utimensat(name != nullptr ? at : AT_FDCWD, name != nullptr ? name : file->path,
                                     times, AT_SYMLINK_NOFOLLOW);
    if (result != 0)
        report_message(43, file->path);
}

// True when the object open on fd has the device and inode the record was
// filled from.
bool same_object(int fd, const file_stat& examined)
{
    struct stat st;
    return fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == examined.full_dev &&
           static_cast<uint64_t>(st.st_ino) == examined.full_ino;
}
