// Extraction: decides whether an archived entry is restored, makes its
// parent directories, recreates it by type, writes its data from the
// archive and sets its attributes.
//
// Archives may come from damaged media or from someone else, so a name is
// never restored through "..", nothing is written through a symbolic link
// this run has restored itself, file data goes only into regular files, and
// attributes are never applied through a symbolic link. Old files that a
// running program or a shared library user may hold are replaced through a
// temporary name, so the holder keeps its copy.
#include "restore/extract.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "create/compress.h"
#include "create/links.h"
#include "create/walk.h"
#include "device/blockio.h"
#include "device/devtab.h"
#include "device/raw.h"
#include "format/block.h"
#include "frame/countdown.h"
#include "frame/finish.h"
#include "frame/messages.h"
#include "frame/options.h"
#include "frame/run.h"
#include "frame/signals.h"
#include "frame/tty.h"
#include "restore/listing.h"
#include "restore/patterns.h"
#include "restore/read_pass.h"
#include "restore/translate.h"
#include "sys/timed.h"

int (*extract_unlink)(const char* path) = unlink;

// Files above this size get the -j countdown.
constexpr int64_t COUNTDOWN_MIN_SIZE = 500000;
// Largest raw block size taken from an archive; a larger one is damage.
constexpr uint32_t RAW_BLOCK_MAX = RAW_BLOCK_SIZE_MAX;
// Tries at a free short name for an over-long name.
constexpr int SHORT_NAME_TRIES = 100;
// Short names use counter values 0 to 675 (two letters).
constexpr int SHORT_NAME_COUNTS = 26 * 26;
static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

static int short_name_counter = 0;            // next counter value for a short name
static char leftover[PATH_BUF + 16];          // old file moved aside by remove_old, or empty
static bool removelog_unusable = false;       // the remove log could not be opened in this run
static bool removelog_heading_written = false;// the run's heading is in the remove log
static int temp_files_logged = 0;             // temporary names written to the remove log
static bool hooks_installed = false;          // the exit work of the module is in place
static std::string working_dir;               // current directory, for absolute keys
static std::unordered_set<std::string> restored_links;  // keys of links this run created
static std::set<std::pair<dev_t, ino_t>> made_objects;  // objects this run made, kept when the invoking user is not root
struct dir_times {
    uint32_t atime, mtime;
};
static std::unordered_map<std::string, dir_times> restored_dirs;  // keys of directories restored, their times
static std::string times_pending;             // key of a restored directory whose times entries made in it changed
static std::string ready_parent;              // directory last found present and writable for an entry
struct seen_status {
    bool valid = false;  // overwrite_it looked at the entry's path
    bool exists = false; // something was there
    struct stat st;      // its status
};
static seen_status entry_seen;                // what overwrite_it found at the path of the entry
static bool archive_identity_known = false;   // archive_device/archive_inode belong to archive_identity_of
static std::string archive_identity_of;       // archive name they belong to
static dev_t archive_device = 0;              // device and inode of the archive when it is a regular file
static ino_t archive_inode = 0;

// Number of temporary names left in the remove log; the exit path reports them.
int left_temp_files()
{
    return temp_files_logged;
}

// Forget the run state of the module; returns nothing.
void extract_reset_for_tests()
{
    short_name_counter = 0;
    leftover[0] = '\0';
    removelog_unusable = false;
    removelog_heading_written = false;
    temp_files_logged = 0;
    working_dir.clear();
    restored_links.clear();
    made_objects.clear();
    restored_dirs.clear();
    times_pending.clear();
    ready_parent.clear();
    entry_seen.valid = false;
    archive_identity_known = false;
    extract_unlink = unlink;
}

// The current directory (found once); empty when it cannot be had.
static const std::string& current_dir()
{
    if (working_dir.empty()) {
        char buffer[PATH_MAX];
        if (getcwd(buffer, sizeof buffer) != nullptr)
            working_dir = buffer;
    }
    return working_dir;
}

// The absolute form of path with empty and "." components dropped, so that
// "a//b", "./a/b" and "$PWD/a/b" give one key. Returns the key.
static std::string path_key(const char* path)
{
    std::string key;
    if (path[0] != '/')
        key = current_dir();
    const char* p = path;
    while (*p != '\0') {
        while (*p == '/')
            ++p;
        const char* start = p;
        while (*p != '\0' && *p != '/')
            ++p;
        size_t length = static_cast<size_t>(p - start);
        if (length == 0 || (length == 1 && start[0] == '.'))
            continue;
        if (key.empty() || key.back() != '/')
            key += '/';
        key.append(start, length);
    }
    if (key.empty())
        key.push_back('/');
    return key;
}

// 1 when a component of name that does not lie wholly within its first
// trusted characters is "..". Returns 1 or 0.
static int has_dotdot(const char* name, int trusted)
{
    const char* p = name;
    while (*p != '\0') {
        const char* start = p;
        while (*p != '\0' && *p != '/')
            ++p;
        if (p - start == 2 && start[0] == '.' && start[1] == '.' && p - name > trusted)
            return 1;
        if (*p == '/')
            ++p;
    }
    return 0;
}

// 1 when a directory on the way to path (or path itself, when whole is
// set) is a symbolic link restored in this run. Returns 1 or 0.
static int through_restored_link(const char* path, bool whole)
{
    if (restored_links.empty())
        return 0;
    std::string key = path_key(path);
    if (whole && restored_links.count(key))
        return 1;
    for (size_t at = key.find('/', 1); at != std::string::npos; at = key.find('/', at + 1))
        if (restored_links.count(key.substr(0, at)))
            return 1;
    return 0;
}

// Record what is now at path: a symbolic link made by this run is never
// written through later. Returns nothing.
static void note_created(const char* path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return;
    if (S_ISLNK(st.st_mode))
        restored_links.insert(path_key(path));
    else if (!restored_links.empty())
        restored_links.erase(path_key(path));
}

// Put the archived times back on the restored directory with this key.
// Returns nothing.
static void put_back_times(const std::string& key)
{
    auto found = restored_dirs.find(key);
    if (found == restored_dirs.end())
        return;
    struct timespec times[2] = {{static_cast<time_t>(found->second.atime), 0},
                                {static_cast<time_t>(found->second.mtime), 0}};
    utimensat(AT_FDCWD, key.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// An entry was made in the directory holding path, which changed that
// directory's times. When this run restored that directory, its archived
// times are put back once entries are made elsewhere (archives hold a
// directory's entries together), and at the end of the run. Returns nothing.
static void keep_parent_times(const char* path)
{
    if (restored_dirs.empty())
        return;
    std::string key = path_key(path);
    size_t slash = key.rfind('/');
    std::string parent = slash == 0 ? std::string("/") : key.substr(0, slash);
    if (parent == times_pending)
        return;
    if (!times_pending.empty())
        put_back_times(times_pending);
    times_pending = restored_dirs.count(parent) ? parent : std::string();
}

// Put back the times of the last restored directory entries were made in.
// Returns nothing.
void finish_extraction()
{
    if (!times_pending.empty())
        put_back_times(times_pending);
    times_pending.clear();
}

// The directory that holds path, with its trailing "/": "./" when path has
// none. Returns it.
static std::string directory_of(const char* path)
{
    const char* slash = strrchr(path, '/');
    if (slash == nullptr)
        return "./";
    return std::string(path, static_cast<size_t>(slash - path + 1));
}

// Remember that this run made the object (status st): it may be given its
// attributes and linked to, whoever owns it. Only needed when the invoking
// user is not root. Returns nothing.
static void note_made(const struct stat& st)
{
    if (run_ctx.real_uid != 0)
        made_objects.insert({st.st_dev, st.st_ino});
}

// note_made for the object at path (not followed). Returns nothing.
static void note_made_at(const char* path)
{
    struct stat st;
    if (run_ctx.real_uid != 0 && lstat(path, &st) == 0)
        note_made(st);
}

// True when the invoking user could change the owner, mode and times of the
// object (status st) himself, or the run made it: the run is root's, he
// owns it, or it is one of the run's own.
static bool own_object(const struct stat& st)
{
    return run_ctx.real_uid == 0 || st.st_uid == run_ctx.real_uid ||
           made_objects.count({st.st_dev, st.st_ino}) != 0;
}

// An object that was there before, which the invoking user does not own,
// keeps its owner, mode and times, as it would if he restored it himself:
// W042 (not permitted) when the record asks for another owner or mode.
// Returns true when the attributes may be set.
static bool attributes_allowed(file_info* file, const struct stat& st)
{
    if (own_object(st))
        return true;
    uid_t uid = run_opts.C ? run_ctx.real_uid : file->stat.uid;
    gid_t gid = run_opts.C ? run_ctx.real_gid : file->stat.gid;
    bool differs = st.st_uid != uid || st.st_gid != gid ||
                   (!S_ISLNK(st.st_mode) && (st.st_mode & 07777) != (file->stat.mode & 07777));
    if (differs) {
        errno = EPERM;
        report_message(42, file->path);
    }
    return false;
}

// True when the entry at path may be removed or replaced: in a directory
// with the sticky bit, only by the owner of the entry or of the directory
// (or by root, or when the run made it), as the system allows the invoking
// user. W057 with path otherwise.
static bool may_replace_entry(const char* path)
{
    if (run_ctx.real_uid == 0)
        return true;
    struct stat entry, dir;
    std::string holding = directory_of(path);
    if (lstat(path, &entry) != 0 || stat(holding.c_str(), &dir) != 0)
        return true;  // nothing there: the directory check decides
    if (!(dir.st_mode & S_ISVTX) || dir.st_uid == run_ctx.real_uid || own_object(entry))
        return true;
    errno = EPERM;
    report_message(57, path);
    return false;
}

// 1 when the record is a hard link: it carries a link name and is no
// symbolic link.
static bool is_hard_link(const file_info* file)
{
    return file->linkname != nullptr && file->linkname[0] != '\0' && !S_ISLNK(file->stat.mode);
}

// 1 when the directory that holds path exists (a symbolic link counts).
static int parent_exists(const char* path)
{
    const char* slash = strrchr(path, '/');
    if (slash == nullptr)
        return 1;
    if (slash == path)
        return 1;
    std::string parent(path, static_cast<size_t>(slash - path));
    return file_access(parent.c_str(), F_OK, false) == 0 ? 1 : 0;
}

// 1 when the raw-device archive is to be restored: any, with -QD, when no
// raw device was requested; otherwise a requested one, which is then done.
static int raw_wanted(file_info* file)
{
    if (raw_request_count() == 0)
        return run_opts.QD ? 1 : 0;
    raw_request_entry* request = raw_find(file, RAW_BY_NAME);
    if (request == nullptr)
        return 0;
    raw_mark_done(request);
    return 1;
}

// The wanted test; returns 1 or 0.
int extract_wanted(file_info* file)
{
    if (file->flags & F_RAWDEV)
        return raw_wanted(file);
    bool named = file->match == 2 || file->match == 3 ||
                 (file->match == 1 && S_ISDIR(file->stat.mode));
    if (!named)
        return 0;
    if (raw_request_count() > 0 && run_opts.files.empty())
        return 0;
    return 1;
}

// Shorten an over-long last component; returns 0, 1 or -1.
int shorten_name(char* path, bool directory)
{
    char* last = strrchr(path, '/');
    last = last == nullptr ? path : last + 1;
    int excess = static_cast<int>(strlen(last)) - gparams.MAXFILENAMELEN;
    if (excess <= 0)
        return 0;
    char original[PATH_BUF];
    snprintf(original, sizeof original, "%s", path);
    size_t length = strlen(last);
    char tail[3] = {last[length - 2], last[length - 1], '\0'};
    for (int attempt = 0; attempt < SHORT_NAME_TRIES; ++attempt) {
        int count = short_name_counter;
        short_name_counter = (short_name_counter + 1) % SHORT_NAME_COUNTS;
        if (excess == 1)
            snprintf(last, 14, "%.10s%c%s", original + (last - path), letters[count % 26], tail);
        else
            snprintf(last, 14, "%.9s%c%c%s", original + (last - path), letters[count / 26],
                     letters[count % 26], tail);
        struct stat st;
        if (lstat(path, &st) != 0 && errno == ENOENT) {
            report_message(204, original, path);
            if (directory) {
                add_translation(original, path);
                translation_on = true;
            }
            return 1;
        }
    }
    strcpy(path, original);
    return -1;
}

// Unconditional replacement by the -u letters; returns 1 or 0.
int uflag_ok(file_info* file)
{
    int yes = 0;
    if (run_opts.u_given) {
        if (run_opts.ua || run_opts.uq) {
            yes = 1;
        } else {
            switch (file->stat.mode & S_IFMT) {
            case S_IFBLK: yes = run_opts.ub; break;
            case S_IFCHR: yes = run_opts.uc; break;
            case S_IFDIR: yes = run_opts.ud; break;
            case S_IFLNK: yes = run_opts.ul; break;
            case S_IFIFO: yes = run_opts.up; break;
            case S_IFREG:
            case 0x9000: yes = run_opts.ur; break;  // contiguous files restore as regular ones
            default: break;
            }
        }
    }
    if (!yes)
        file->skip_reason = "excluded by -u flag";
    return yes;
}

// 1 when path names the archive being read: by name (a leading "./"
// ignored), or, for an archive in a regular file, by device and inode.
static int is_the_archive(const char* path, const struct stat* existing)
{
    const std::string& name = run_ctx.archive_name;
    if (name.empty() || name == "-")
        return 0;
    const char* a = path;
    const char* b = name.c_str();
    while (a[0] == '.' && a[1] == '/')
        a += 2;
    while (b[0] == '.' && b[1] == '/')
        b += 2;
    if (strcmp(a, b) == 0)
        return 1;
    if (!archive_identity_known || archive_identity_of != name) {
        struct stat st;
        archive_identity_known = true;
        archive_identity_of = name;
        archive_device = 0;
        archive_inode = 0;
        if (stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            archive_device = st.st_dev;
            archive_inode = st.st_ino;
        }
    }
    return archive_inode != 0 && S_ISREG(existing->st_mode) && existing->st_dev == archive_device &&
           existing->st_ino == archive_inode;
}

// The replace decision; returns 1 to restore, 0 to skip.
int overwrite_it(file_info* file)
{
    if (file == nullptr || file->path == nullptr) {
        report_message(34, "overwrite_it");
        if (file != nullptr)
            file->skip_reason = "*** BUG ***";
        return 0;
    }
    const char* path = file->path;
    struct stat existing;
    entry_seen.valid = false;
    // What lies in a directory another user than root cannot search is
    // not looked at for him: the entry goes on to the directory check,
    // which refuses it alike whether something is there or not.
    if (run_ctx.real_uid != 0 && access(directory_of(path).c_str(), X_OK) != 0)
        return 1;
    if (lstat(path, &existing) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            entry_seen.valid = true;
            entry_seen.exists = false;
            return 1;
        }
        return 0;
    }
    entry_seen.valid = true;
    entry_seen.exists = true;
    entry_seen.st = existing;
    if (is_the_archive(path, &existing)) {
        report_message(209, path);
        file->skip_reason = "archive file";
        return 0;
    }
    if (run_opts.E) {
        file->skip_reason = "excluded by -E option";
        return 0;
    }
    if (run_opts.u_given && run_opts.uq)
        return tty_confirm("extract", file) ? 1 : 0;

    bool archived_dir = S_ISDIR(file->stat.mode);
    if (archived_dir && !S_ISDIR(existing.st_mode)) {
        report_message(222, path);
        file->skip_reason = "can't overwrite file with a dir";
        return 0;
    }
    if (!archived_dir && S_ISDIR(existing.st_mode)) {
        report_message(221, path);
        file->skip_reason = "can't overwrite dir with a file";
        return 0;
    }
    if (uflag_ok(file)) {
        file->skip_reason = nullptr;
        return 1;
    }
    if (static_cast<int64_t>(existing.st_mtime) >= static_cast<int64_t>(file->stat.mtime)) {
        file->skip_reason = "disk file mtime is same or newer";
        return 0;
    }
    file->skip_reason = nullptr;
    return 1;
}

// The status given to directories made only to hold a restored entry:
// 0777 less the umask, the process's own ids, the time now.
static file_stat default_dir_status()
{
    mode_t mask = umask(0);
    umask(mask);
    file_stat st;
    st.mode = S_IFDIR | (0777 & ~mask);
    st.uid = run_ctx.real_uid;
    st.gid = run_ctx.real_gid;
    st.nlink = 1;
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    st.atime = st.mtime = st.ctime = now;
    return st;
}

// Give the restored object the record's owner and mode: through fd when it
// is open on the object itself, else by path without following a link.
// Set-id bits another owner's file may not keep are dropped first (W021,
// W022). Returns nothing.
static void apply_owner_and_mode(file_info* file, const char* path, int fd)
{
    const file_stat& st = file->stat;
    mode_t mode = st.mode & 07777;
    bool lose_ids = run_ctx.real_uid != 0 || run_opts.C;
    if (st.uid != run_ctx.real_uid && lose_ids && (mode & S_ISUID)) {
        mode &= ~S_ISUID;
        report_message(21, file->path);
    }
    if (st.gid != run_ctx.real_gid && lose_ids && (mode & S_ISGID)) {
        mode &= ~S_ISGID;
        report_message(22, file->path);
    }
    uid_t uid = run_opts.C ? run_ctx.real_uid : st.uid;
    gid_t gid = run_opts.C ? run_ctx.real_gid : st.gid;
    bool link = S_ISLNK(st.mode);
    if ((fd >= 0 ? fchown(fd, uid, gid) : lchown(path, uid, gid)) != 0)
        report_message(link ? 227 : 42, file->path);
    if (link)
        return;
    if (fd >= 0) {
        if (fchmod(fd, mode) != 0)
            report_message(41, file->path);
        return;
    }
    // A regular file may have been written through a link that was on disk
    // before: the link's target keeps its own mode.
    struct stat now;
    if ((lstat(path, &now) != 0 || !S_ISLNK(now.st_mode)) && chmod(path, mode) != 0)
        report_message(41, file->path);
}

// Give the restored object at path the record's times, on a link the link's
// own. Returns nothing.
static void apply_times(file_info* file, const char* path)
{
    struct timespec times[2] = {{static_cast<time_t>(file->stat.atime), 0},
                                {static_cast<time_t>(file->stat.mtime), 0}};
    if (utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) != 0)
        report_message(43, file->path);
}

// Apply owner, mode and times to path for the record; returns nothing. A
// directory or regular file gets them through a descriptor opened without
// following a link: the mode is set by name only after the name was found
// to be no link, and a link put there in between would lead it elsewhere.
static void set_attributes_at(file_info* file, const char* path)
{
    uint32_t type = file->stat.mode & S_IFMT;
    if (type == S_IFDIR || type == S_IFREG || type == 0x9000) {
        int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        int fd = open(path, type == S_IFDIR ? flags | O_DIRECTORY : flags);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
            apply_owner_and_mode(file, path, fd);
            struct timespec times[2] = {{static_cast<time_t>(file->stat.atime), 0},
                                        {static_cast<time_t>(file->stat.mtime), 0}};
            if (futimens(fd, times) != 0)
                report_message(43, file->path);
            close(fd);
            return;
        }
        if (fd >= 0)
            close(fd);
    }
    apply_owner_and_mode(file, path, -1);
    apply_times(file, path);
}

// Set the attributes of the record's path; returns nothing.
void set_attributes(file_info* file)
{
    set_attributes_at(file, file->path);
}

// Make the directory path (attributes from the record). Returns 2, 1 or 0.
static int make_dir_at(file_info* file)
{
    const char* path = file->path;
    struct stat st;
    // Nothing in a directory the invoking user cannot search is looked at
    // for him: it is refused as a place he cannot write to.
    bool searchable = run_ctx.real_uid == 0 || access(directory_of(path).c_str(), X_OK) == 0;
    if (searchable && lstat(path, &st) == 0)
        return 2;
    if (dir_access(path, W_OK, true) != 0)
        return 0;
    if (mkdir(path, file->stat.mode & 07777) != 0) {
        int failure = errno;
        report_message(71, path);
        return failure == EEXIST ? 2 : 0;
    }
    note_made_at(path);
    set_attributes(file);
    return 1;
}

// Make the record's directory; returns 2 present, 1 created, 0 impossible.
int make_dir(file_info* file)
{
    return make_dir_at(file);
}

// Make the missing ancestors of the directory path, cutting it in place
// (restored before returning). Returns 2, 1 or 0 as make_dir.
static int make_ancestors(char* path, const file_stat* status)
{
    if (parent_exists(path))
        return 2;
    char* slash = strrchr(path, '/');
    if (slash == nullptr) {
        report_message(34, "makeparent");
        return 0;
    }
    *slash = '\0';
    int result = make_ancestors(path, status);
    if (result != 0) {
        file_info dir;
        dir.stat = *status;
        dir.path = path;
        result = make_dir_at(&dir);
        if (result == 1)
            keep_parent_times(path);
    }
    *slash = '/';
    return result;
}

// Make the missing ancestors of the record's path; returns 2, 1 or 0.
int makeparent(const file_stat* default_status, file_info* file)
{
    char path[PATH_BUF];
    snprintf(path, sizeof path, "%s", file->path);
    return make_ancestors(path, default_status);
}

// Symbolic links, device nodes, fifos and sockets; returns 0 or -1.
int make_special(file_info* file)
{
    const char* path = file->path;
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!may_replace_entry(path))
            return -1;
        unlink(path);
    }
    if (S_ISLNK(file->stat.mode)) {
        if (!make_symlink(file->linkname, path)) {
            if (!run_opts.l)
                report_message(74, path);
            return -1;
        }
        note_made_at(path);
        note_created(path);
        set_attributes(file);
        return 0;
    }
    if (run_ctx.real_uid != 0) {
        report_message(250, path);
        return -1;
    }
    if (s_mknod(path, file->stat.mode, static_cast<dev_t>(file->stat.rdev)) != 0) {
        report_message(44, path);
        return -1;
    }
    note_made_at(path);
    note_created(path);
    set_attributes(file);
    return 0;
}

// Make a unique temporary name "DELETE.XXXXXX" in dir (with its trailing
// "/") with mkstemp. Returns the open descriptor with the name in name, or
// -1 (errno set).
static int make_temp_name(const std::string& dir, char* name, size_t size)
{
    if (dir.size() + 14 > size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    snprintf(name, size, "%sDELETE.XXXXXX", dir.c_str());
    return mkostemp(name, O_CLOEXEC);
}

// Remove what is at path; returns 0 when the path is free, else -1.
int remove_old(const char* path)
{
    leftover[0] = '\0';
    if (!may_replace_entry(path))
        return -1;
    if (extract_unlink(path) == 0 || errno == ENOENT)
        return 0;
    if (errno != ETXTBSY)
        return -1;
    // A running program whose last name cannot go: give it a second name
    // in its own directory (on its file system), then the first can go.
    std::string dir = directory_of(path);
    const std::string& cwd = current_dir();
    if (path[0] != '/' && !cwd.empty())
        dir = (cwd == "/" ? cwd : cwd + "/") + (dir == "./" ? std::string() : dir);
    char name[sizeof leftover];
    int fd = make_temp_name(dir, name, sizeof name);
    if (fd < 0)
        return -1;
    close(fd);
    unlink(name);
    if (link(path, name) != 0)
        return -1;
    strcpy(leftover, name);
    if (extract_unlink(path) != 0)
        return -1;
    return 0;
}

// Write count bytes at once, repeating after a signal. Returns what write
// returned.
static ssize_t write_once(int fd, const void* data, size_t count)
{
    ssize_t n;
    while ((n = write(fd, data, count)) < 0 && errno == EINTR)
        poll_signals();
    return n;
}

// False when the block just taken is plainly not data of the file: a block
// that passed its checksum and is another file's header, the end of the
// archive, an archive header, or a data block of another file (a block
// left in the buffer from an earlier read). The file's data then ends early.
// A block that failed its checksum is used as it is.
static bool data_of_file(const archive_block* block, const file_info* file, int read_result)
{
    if (read_result != 0)
        return true;
    // The common case first: a data block of this file.
    if (hex_field_is(block->bytes + OFF_MAGIC, MAGIC_FILE_DATA, 4))
        return hex_field_is(block->bytes + OFF_FILENUM, file->filenum, 8);
    uint32_t kind = fromhex(block->bytes + OFF_MAGIC, 4);
    return kind != MAGIC_FILE_HEADER && kind != MAGIC_END_OF_ARCHIVE && kind != MAGIC_ARCHIVE_HEADER;
}

// How restore_data_into finds the file it writes.
enum target_kind {
    TARGET_NEW,       // nothing is at the target: made here, and never anything else
    TARGET_OWN,       // open on fd: a file this run made (a temporary name)
    TARGET_EXISTING,  // open on fd: the file that was at the target
    TARGET_VIA_LINK,  // open on fd: reached through a symbolic link that was on disk
};

// Slots a data block may be gathered from before the buffer is read again.
constexpr int GATHER_MAX = 128;

// True when the block after this one lies in the same I/O buffer, so the
// data of this one stays where it is while the next is taken. Blocks that
// do not lie in the buffer (the double-buffering segments) are written one
// at a time.
static bool next_in_same_buffer(const archive_block* block)
{
    if (io_buffer == nullptr || block < io_buffer)
        return false;
    return block + 1 < io_buffer + blocks_per_buffer();
}

// Gathered file data waiting for one write.
struct gathered_data {
    struct iovec pieces[GATHER_MAX];
    int count = 0;
    size_t bytes = 0;
};

// Write what is gathered at once (E040 on failure). Returns 0, 1 for a
// short write, -1 for a failed one; the gathering is emptied.
static int write_gathered(int fd, gathered_data* data, const char* path)
{
    if (data->count == 0)
        return 0;
    ssize_t n;
    while ((n = writev(fd, data->pieces, data->count)) < 0 && errno == EINTR)
        poll_signals();
    size_t wanted = data->bytes;
    data->count = 0;
    data->bytes = 0;
    if (n < 0) {
        report_message(40, path);
        return -1;
    }
    return static_cast<size_t>(n) < wanted ? 1 : 0;
}

// Write the record's data into target and set its attributes there. Returns
// 0, or -1 when the file could not be opened or its data is incomplete.
static int restore_data_into(archive_block* header, file_info* file, const char* target, int fd,
                             target_kind kind)
{
    const char* path = file->path;
    bool contiguous = (file->stat.mode & S_IFMT) == 0x9000;
    if (kind == TARGET_NEW && !contiguous) {
        fd = open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) {
            // Something appeared meanwhile: take it as an existing file,
            // written only if the invoking user could write it himself.
            kind = TARGET_EXISTING;
            fd = open_as_invoking_user(target, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC,
                                       0600);
        }
    } else if (kind == TARGET_NEW) {
        kind = TARGET_EXISTING;
        fd = create_contiguous(target, 0600);
    }
    if (fd < 0) {
        report_message(16, path);
        return -1;
    }
    // What was there before keeps its attributes unless the invoking user
    // could set them himself; for a link on disk that is the link's own.
    bool attributes = true;
    struct stat st;
    if (kind == TARGET_NEW || kind == TARGET_OWN) {
        if (run_ctx.real_uid != 0 && fstat(fd, &st) == 0)
            note_made(st);
    } else if (kind == TARGET_VIA_LINK) {
        if (lstat(target, &st) == 0)
            attributes = attributes_allowed(file, st);
    }
    if (kind == TARGET_EXISTING || kind == TARGET_VIA_LINK) {
        // File data goes only into a regular file: never into a fifo (which
        // would hang) or a device a link on disk leads to.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            errno = EINVAL;
            report_message(56, path);
            return -1;
        }
        int flags = fcntl(fd, F_GETFL);
        if (flags != -1 && (flags & O_NONBLOCK))
            fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        if (kind == TARGET_EXISTING)
            attributes = attributes_allowed(file, st);
    }

    int64_t size = file->stat.size;
    bool countdown = run_opts.j && size > COUNTDOWN_MIN_SIZE;
    bool truncated = false, failed = false;
    if (file->flags & (F_COMPRESSED | F_ZSTREAM)) {
        file->fd = fd;
        int64_t written = decompress_to_file(file);
        file->fd = -1;
        if (written < size)
            truncated = true;
    } else if (size == 0) {
        // no data
    } else if (file->flags & F_INHEADER) {
        int offset = header_data_offset(file);
        int64_t room = ARCHIVE_BLOCK_SIZE - offset;
        size_t count = static_cast<size_t>(size < room ? size : room);
        if (size > room)
            truncated = true;
        ssize_t n = write_once(fd, header->bytes + offset, count);
        if (n < 0) {
            report_message(40, path);
            failed = true;
        } else if (static_cast<size_t>(n) < count) {
            truncated = true;
        }
    } else {
        if (countdown)
            countdown_start("File Bytes Remaining: ", size);
        // The payloads of the data blocks in one buffer go out in one write.
        // After a failure the rest of the file's blocks are still taken, so
        // the read pass goes on from the next file.
        gathered_data gathered;
        int64_t left = size;
        bool writing = true;
        const archive_block* last = nullptr;
        while (left > 0) {
            if (gathered.count > 0 && (gathered.count == GATHER_MAX || !next_in_same_buffer(last))) {
                int result = write_gathered(fd, &gathered, path);
                if (result != 0) {
                    failed = failed || result < 0;
                    truncated = truncated || result > 0;
                    writing = false;
                }
            }
            archive_block* block = block_io.next();
            if (block == nullptr || !data_of_file(block, file, block_io.read(file))) {
                truncated = true;
                break;
            }
            if (countdown)
                countdown_step(left);
            size_t count = left < BLOCK_DATA_SIZE ? static_cast<size_t>(left) : BLOCK_DATA_SIZE;
            if (writing) {
                gathered.pieces[gathered.count].iov_base = block->bytes + BLOCK_HEADER_SIZE;
                gathered.pieces[gathered.count].iov_len = count;
                ++gathered.count;
                gathered.bytes += count;
            }
            last = block;
            left -= static_cast<int64_t>(count);
        }
        int result = write_gathered(fd, &gathered, path);
        failed = failed || result < 0;
        truncated = truncated || result > 0;
        if (countdown)
            countdown_end();
    }
    if (truncated && !failed)
        report_message(19, path);
    // Owner, mode and times through the descriptor, which is the file
    // itself, unless it was reached through a link: the link's target keeps
    // its own, and the times go on the link by its path. Closing changes no
    // time, so the times can be set before it, without looking the path up
    // again; a failure is reported after the close, in the usual order.
    bool own_file = kind != TARGET_VIA_LINK;
    if (attributes)
        apply_owner_and_mode(file, target, own_file ? fd : -1);
    int times_errno = 0;
    if (own_file && attributes) {
        struct timespec times[2] = {{static_cast<time_t>(file->stat.atime), 0},
                                    {static_cast<time_t>(file->stat.mtime), 0}};
        if (futimens(fd, times) != 0)
            times_errno = errno;
    }
    if (close(fd) != 0)
        report_message(17, path);
    if (!own_file) {
        if (attributes)
            apply_times(file, target);
    } else if (times_errno != 0) {
        errno = times_errno;
        report_message(43, path);
    }
    return failed || truncated ? -1 : 0;
}

// Write the record's data into a new file at its path; returns 0 or -1.
int restore_data(archive_block* header, file_info* file)
{
    return restore_data_into(header, file, file->path, -1, TARGET_NEW);
}

// Write the record's data into the file the caller made and holds open on
// fd (closed here); returns 0 or -1.
int restore_data_to(archive_block* header, file_info* file, int fd)
{
    return restore_data_into(header, file, file->path, fd, TARGET_OWN);
}

// Replace the file at the record's path through a temporary name in its
// directory, so that a process holding the old file keeps it. The old file
// stays when the new data is incomplete. Returns 0 or -1.
static int replace_through_temp(archive_block* header, file_info* file)
{
    const char* path = file->path;
    if (!may_replace_entry(path))
        return -1;
    char temp[PATH_BUF + 16];
    int fd = make_temp_name(directory_of(path), temp, sizeof temp);
    if (fd < 0) {
        report_message(16, path);
        return -1;
    }
    if (restore_data_into(header, file, temp, fd, TARGET_OWN) != 0) {
        unlink(temp);
        return -1;
    }
    // rename puts the new file in place at once: the path never goes
    // missing for a program that starts meanwhile.
    if (rename(temp, path) == 0)
        return 0;
    remove_old(path);
    if (link(temp, path) != 0 && (errno != EEXIST || unlink(path) != 0 || link(temp, path) != 0)) {
        report_message(56, path);
        return -1;
    }
    if (extract_unlink(temp) != 0) {
        int failure = errno;
        unlink(path);
        errno = failure;
        report_message(56, path);
        return -1;
    }
    return 0;
}

// Raise the file-size limit to blocks 512-byte units; returns 0 or -1.
static int raise_size_limit(int64_t blocks)
{
    if (blocks > static_cast<int64_t>(RLIM_INFINITY / 512) || blocks > LONG_MAX) {
        errno = EFBIG;
        return -1;
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return -1;
    rlim_t want = static_cast<rlim_t>(blocks) * 512;
    limit.rlim_cur = want;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want)
        limit.rlim_max = want;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return -1;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur != want) {
        errno = EPERM;
        return -1;
    }
    run_ctx.file_size_limit = static_cast<long>(blocks);
    return 0;
}

// Regular and contiguous files; returns 0 or -1.
int restore_regular(archive_block* header, file_info* file)
{
    const char* path = file->path;
    if (file->size_overflow) {
        report_message(122, path);
        return -1;
    }
    int64_t need = file->stat.size / 512 + 17;
    if (run_ctx.file_size_limit < need) {
        if (run_ctx.real_uid != 0) {
            report_message(122, path);
            return -1;
        }
        if (raise_size_limit(need) != 0) {
            report_message(123, static_cast<long>(need));
            return -1;
        }
    }

    struct stat existing;
    bool exists;
    if (entry_seen.valid) {
        // What overwrite_it found there a moment ago.
        exists = entry_seen.exists;
        existing = entry_seen.st;
        entry_seen.valid = false;
    } else {
        exists = lstat(path, &existing) == 0;
    }
    if (exists && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode) &&
        !S_ISDIR(existing.st_mode)) {
        // A fifo, device or socket: file data never goes into it.
        if (remove_old(path) != 0) {
            report_message(56, path);
            return -1;
        }
        exists = false;
    }
    if (!exists)
        return restore_data(header, file);
    if (file_access(path, W_OK, false) == 0) {
        if (smart_match(path, gparams.MATCHLEVEL))
            return replace_through_temp(header, file);
        // Some systems let the access test pass for a running program and
        // refuse only the open: the open decides. It is made with the
        // invoking user's rights, as the test was, so that what is at the
        // path by then is written only if he could write it himself.
        int fd = open_as_invoking_user(path, O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0);
        if (fd >= 0)
            return restore_data_into(header, file, path, fd,
                                     S_ISLNK(existing.st_mode) ? TARGET_VIA_LINK : TARGET_EXISTING);
        if (errno == ENOENT)
            return restore_data(header, file);
        if (errno != ETXTBSY) {
            report_message(16, path);
            return -1;
        }
    }
    if (errno == ETXTBSY && !run_opts.QR)
        return replace_through_temp(header, file);
    report_message(56, path);
    return -1;
}

// Raw-device contents back onto the device; returns 0 or -1.
int restore_raw(archive_block* /*header*/, file_info* file)
{
    const char* path = file->path;
    // Device contents go back only onto a device the invoking user could
    // write himself.
    int fd = open_as_invoking_user(path, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        report_message(16, path);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
        // Device contents are written only onto a device, never into a file.
        close(fd);
        report_message(230, path);
        return -1;
    }
    uint32_t block_size = file->raw_bsize;
    if (block_size == 0 || block_size > RAW_BLOCK_MAX) {
        close(fd);
        report_message(176, static_cast<int>(block_size), path);
        return -1;
    }
    int64_t amount = 0;
    if (!(file->flags & F_INHEADER) && file->stat.size > static_cast<int64_t>(file->raw_offset))
        amount = file->stat.size - file->raw_offset;
    bool countdown = run_opts.j && amount > COUNTDOWN_MIN_SIZE;
    if (countdown)
        countdown_start("File Bytes Remaining: ", amount);

    int result = 0;
    if (amount > 0) {
        unsigned char* raw = static_cast<unsigned char*>(xalloc(block_size, false));
        if (raw == nullptr) {
            report_message(35, block_size);
            close(fd);
            return -1;
        }
        bool writing = true;
        if (lseek(fd, static_cast<off_t>(file->raw_offset), SEEK_SET) < 0) {
            report_message(38, path);
            writing = false;
            result = -1;
        }
        uint32_t fill = 0;
        int64_t left = amount;
        while (left > 0) {
            archive_block* block = block_io.next();
            if (block == nullptr || !data_of_file(block, file, block_io.read(file))) {
                if (writing)
                    report_message(19, path);
                result = -1;
                break;
            }
            if (countdown)
                countdown_step(left);
            uint32_t count = left < BLOCK_DATA_SIZE ? static_cast<uint32_t>(left) : BLOCK_DATA_SIZE;
            const unsigned char* data = block->bytes + BLOCK_HEADER_SIZE;
            left -= count;
            while (count > 0 && writing) {
                uint32_t take = block_size - fill < count ? block_size - fill : count;
                memcpy(raw + fill, data, take);
                fill += take;
                data += take;
                count -= take;
                if (fill < block_size)
                    continue;
                fill = 0;
                ssize_t n = write_once(fd, raw, block_size);
                if (n < 0) {
                    report_message(40, path);
                    writing = false;
                    result = -1;
                } else if (static_cast<uint32_t>(n) < block_size) {
                    report_message(19, path);
                    writing = false;
                    result = -1;
                }
            }
        }
        free(raw);
    }
    if (countdown)
        countdown_end();
    if (close(fd) != 0)
        report_message(17, path);
    return result;
}

// Make the end of the run report the temporary names left (W244) and put
// back the last directory's times, once. Returns nothing.
static void install_exit_work()
{
    if (hooks_installed)
        return;
    exit_hooks.left_temp_files = left_temp_files;
    atexit(finish_extraction);
    hooks_installed = true;
}

// Open the remove log and put the temporary name into it (W162 and W090
// when it cannot be opened). Returns nothing.
static void log_leftover(const char* name, int failure)
{
    if (!removelog_unusable) {
        const char* log = gparams.QEBREMOVELOG.c_str();
        // A remove log named elsewhere than the built-in one is written
        // with the operator's rights only.
        int fd = open_side_file(log, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666,
                                default_gparams.QEBREMOVELOG.c_str());
        FILE* removelog = fd >= 0 ? fdopen(fd, "a+") : nullptr;
        if (fd >= 0 && removelog == nullptr)
            close(fd);
        if (removelog != nullptr) {
            if (!removelog_heading_written) {
                time_t start = run_ctx.start_time;
                fprintf(removelog, "\n# %s# remove the following temporary files\n", ctime(&start));
                removelog_heading_written = true;
            }
            fprintf(removelog, "rm  %s\n", name);
            fclose(removelog);
            ++temp_files_logged;
            install_exit_work();
            return;
        }
        report_message(162, "removelog", log);
        removelog_unusable = true;
    }
    errno = failure;
    report_message(90, name);
}

// A hard link: the path becomes another name of the file at the link name.
// Returns 0 or -1.
static int restore_hard_link(file_info* file)
{
    const char* path = file->path;
    const char* existing = file->linkname;
    struct stat target, here;
    if (lstat(existing, &target) != 0) {
        report_message(45, path, existing);
        return -1;
    }
    // A link to a file of someone else's that was there before would give
    // the invoking user a name for it he could not make himself, and the
    // record's owner and mode on it.
    if (!own_object(target)) {
        errno = EPERM;
        report_message(45, path, existing);
        return -1;
    }
    bool same = lstat(path, &here) == 0 && here.st_dev == target.st_dev && here.st_ino == target.st_ino;
    if (!same) {
        // Already that file (also a link to itself): removing it would lose it.
        remove_old(path);
        if (!make_hard_link(existing, path))
            return -1;
    }
    note_created(path);
    set_attributes(file);
    return 0;
}

// The steps of restore_entry while interrupts are held; returns 0 or -1.
static int restore_entry_held(archive_block* header, file_info* file)
{
    const char* path = file->path;
    // Entries come directory by directory: the checks of the directory the
    // last entry went into need not be made again.
    const char* slash = strrchr(path, '/');
    std::string holding = slash == nullptr ? std::string(".")
                          : slash == path  ? std::string("/")
                                           : std::string(path, static_cast<size_t>(slash - path));
    // A run for another user checks every entry: a directory found
    // writable for one entry may have been replaced (by a link to where he
    // may not write) before the next.
    if (holding != ready_parent || run_ctx.real_uid != 0) {
        if (!parent_exists(path)) {
            file_stat status = default_dir_status();
            if (makeparent(&status, file) == 0)
                return -1;
        }
        if (dir_access(path, W_OK, true) != 0)
            return -1;
        ready_parent = holding;
    }

    int result = 0;
    uint32_t type = file->stat.mode & S_IFMT;
    if (type == S_IFDIR) {
        int made = make_dir(file);
        struct stat there;
        if (made == 2 && lstat(path, &there) == 0 && !attributes_allowed(file, there))
            made = 3;  // left as it is, its times too
        else if (made == 2)
            set_attributes(file);
        ready_parent.clear();  // a directory's mode may have changed
        if (made == 1 || made == 2)
            restored_dirs[path_key(path)] = dir_times{file->stat.atime, file->stat.mtime};
        else if (made == 0)
            result = -1;
    } else if (is_hard_link(file)) {
        result = restore_hard_link(file);
    } else if (type == S_IFREG || type == 0x9000) {
        result = restore_regular(header, file);
    } else if (file->flags & F_RAWDEV) {
        result = restore_raw(header, file);
    } else {
        result = make_special(file);
    }

    if (leftover[0] != '\0') {
        if (extract_unlink(leftover) != 0)
            log_leftover(leftover, errno);
        leftover[0] = '\0';
    }
    keep_parent_times(path);
    return result;
}

// Create the entry and its data with interrupt and quit held; an interrupt
// that arrived meanwhile ends the run once the entry is complete. Returns 0
// or -1.
int restore_entry(archive_block* header, file_info* file)
{
    hold_interrupts();
    int result = restore_entry_held(header, file);
    entry_seen.valid = false;
    release_interrupts();
    if (interrupted)
        finish_and_exit();
    return result;
}

// The names of an entry the run refuses to restore: W253 for ".." in the
// path or hard-link name (outside a forced translation prefix). Returns 1
// when refused.
static int refused_for_dotdot(file_info* file)
{
    bool hard_link = is_hard_link(file);
    if (has_dotdot(file->path, forced_prefix_length(false)) ||
        (hard_link && has_dotdot(file->linkname, forced_prefix_length(true)))) {
        report_message(253, file->path);
        return 1;
    }
    return 0;
}

// W254 for an entry whose path (or hard-link name) leads through a
// symbolic link this run restored. Returns 1 when refused.
static int refused_for_link(file_info* file)
{
    if (restored_links.empty())
        return 0;
    uint32_t type = file->stat.mode & S_IFMT;
    bool hard_link = is_hard_link(file);
    // Entries that replace what is at the path may replace such a link;
    // the others would write into what it points to.
    bool replaces = hard_link || type == S_IFLNK ||
                    (type != S_IFREG && type != 0x9000 && type != S_IFDIR && !(file->flags & F_RAWDEV));
    if (through_restored_link(file->path, !replaces) ||
        (hard_link && through_restored_link(file->linkname, false))) {
        report_message(254, file->path);
        return 1;
    }
    return 0;
}

// The mode x handler; returns 0.
int extract_file(archive_block* header, file_info* file)
{
    if (interrupted)
        finish_and_exit();
    if (file->flags & F_CATALOG)
        return 0;
    install_exit_work();
    entry_seen.valid = false;
    int wanted = extract_wanted(file);
    if (wanted && refused_for_dotdot(file))
        return 0;
    bool directory = S_ISDIR(file->stat.mode);
    shorten_name(file->path, directory);
    if (file->path[0] == '\0')
        return 0;
    if (!wanted)
        return 0;
    if (refused_for_link(file))
        return 0;
    if (run_opts.w && !tty_confirm("x", file))
        return 0;
    if (overwrite_it(file)) {
        verbose_line(file);
        restore_entry(header, file);
        count_file_read(S_ISREG(file->stat.mode));
    } else if (!directory && (run_opts.v == 2 || run_opts.v == 3)) {
        report_message(66, file->path);
    }
    report_skipped(file);
    return 0;
}
