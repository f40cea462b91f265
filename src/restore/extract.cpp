// Extraction: decides whether an archived entry is restored, makes its
// parent directories, recreates it by type, writes its data from the
// archive and sets its attributes.
//
// Archives may come from damaged media or from someone else, and the
// directories restored into may be writable by others while the restore
// runs. So a name is never restored through "..", every act goes through
// the descriptor of the directory that holds the entry (restore/place.h),
// a symbolic link is followed on the way only when that is safe and never
// when this run restored it, a link found at the entry's own name is
// replaced rather than written through, file data goes only into regular
// files, and attributes go only onto the object held open. Old files that a
// running program or a shared library user may hold are replaced through a
// temporary name, so the holder keeps its copy.
#include "restore/extract.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>

#include "base/datesize.h"
#include "restore/decompress.h"
#include "restore/file_writer.h"
#include "device/blockio.h"
#include "config/devtab.h"
#include "device/raw.h"
#include "format/block.h"
#include "base/progress.h"
#include "base/end_run.h"
#include "base/messages.h"
#include "base/privilege.h"
#include "base/session.h"
#include "base/signals.h"
#include "base/operator.h"
#include "select/patterns.h"
#include "restore/place.h"
#include "restore/read_pass.h"
#include "select/translate.h"

static int plain_unlink(int dir, const char* name)
{
    return unlinkat(dir, name, 0);
}
int (*extract_unlink)(int dir, const char* name) = plain_unlink;

// Files above this size get the -j countdown.
constexpr int64_t COUNTDOWN_MIN_SIZE = 500000;
// Largest raw block size taken from an archive; a larger one is damage.
constexpr uint32_t RAW_BLOCK_MAX = RAW_BLOCK_SIZE_MAX;
// Tries at a free short name for an over-long name.
constexpr int SHORT_NAME_TRIES = 100;
// Short names use counter values 0 to 675 (two letters).
constexpr int SHORT_NAME_COUNTS = 26 * 26;
// Tries at a free temporary name "DELETE.XXXXXX" in a directory.
constexpr int TEMP_NAME_TRIES = 100;
static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// An old file moved aside by remove_old, to be removed once the entry is done.
struct moved_aside {
    int dir = -1;          // the directory that holds it (a descriptor of this module)
    std::string name;      // its name there
    std::string shown;     // its full name, for the remove log
};

static int short_name_counter = 0;            // next counter value for a short name
static moved_aside leftover;                  // old file moved aside by remove_old, or none
static bool removelog_unusable = false;       // the remove log could not be opened in this run
static bool removelog_heading_written = false;// the run's heading is in the remove log
static int temp_files_logged = 0;             // temporary names written to the remove log
static bool hooks_installed = false;          // the exit work of the module is in place
static std::string working_dir;               // current directory, for names in the remove log
static std::map<std::pair<dev_t, ino_t>, bool> made_objects;  // objects this run made (true) or wrote in place (false)
struct seen_status {
    bool valid = false;  // overwrite_it looked at the entry's name
    bool exists = false; // something was there
    struct stat st;      // its status
    int made_fd = -1;    // the new file overwrite_it made at the name (nothing was there), or -1
};
static seen_status entry_seen;                // what overwrite_it found at the name of the entry
static entry_place here;                      // where the entry being restored lies
static std::string here_path;                 // the path here was found for
static int here_state = -2;                   // PLACE_FOUND, PLACE_MISSING, or -2 when not found
static bool archive_identity_known = false;   // archive_device/archive_inode belong to archive_identity_of
static std::string archive_identity_of;       // archive name they belong to
static dev_t archive_device = 0;              // device and inode of the archive when it is a regular file
static ino_t archive_inode = 0;
static uint64_t temp_name_state = 0;          // source of the letters of temporary names

// The file whose data is being written, so that a run that ends inside it
// does not leave it looking restored.
struct output_file {
    bool active = false;
    int fd = -1;
    int dir = -1;              // directory of made_name (held by the place module)
    std::string made_name;     // name of a file this run made for the data, or empty
    bool existing = false;     // the file was there and is written in place
    struct stat st;            // its status
    std::string path;          // the entry's path, for messages
};
static output_file writing;  // the file being written, while active

// Number of temporary names left in the remove log; the exit path reports them.
int left_temp_files()
{
    return temp_files_logged;
}

// Forget that an old file was moved aside; returns nothing.
static void forget_leftover()
{
    if (leftover.dir >= 0)
        close(leftover.dir);
    leftover.dir = -1;
    leftover.name.clear();
    leftover.shown.clear();
}

// Forget the run state of the module; returns nothing.
void extract_reset_for_tests()
{
    short_name_counter = 0;
    forget_leftover();
    removelog_unusable = false;
    removelog_heading_written = false;
    temp_files_logged = 0;
    working_dir.clear();
    made_objects.clear();
    if (entry_seen.made_fd >= 0)
        close(entry_seen.made_fd);
    entry_seen = seen_status();
    here_state = -2;
    here_path.clear();
    writing.active = false;
    archive_identity_known = false;
    extract_unlink = plain_unlink;
    reset_places();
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

// The directory that holds path, with its trailing "/": "./" when path has
// none. Returns it.
static std::string directory_of(const char* path)
{
    const char* slash = strrchr(path, '/');
    if (slash == nullptr)
        return "./";
    return std::string(path, static_cast<size_t>(slash - path + 1));
}

// The status given to directories made only to hold a restored entry:
// 0777 less the umask, the process's own ids, the time now.
static file_stat default_dir_status()
{
    // The umask is the run's own and does not change while it runs.
    static mode_t mask = 0;
    static bool mask_known = false;
    if (!mask_known) {
        mask = umask(0);
        umask(mask);
        mask_known = true;
    }
    file_stat st;
    st.mode = S_IFDIR | (0777 & ~mask);
    st.uid = run_ctx.real_uid;
    st.gid = run_ctx.real_gid;
    st.nlink = 1;
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    st.atime = st.mtime = st.ctime = now;
    return st;
}

// Where the record's name lies, found once per entry (the same place is
// used by every step of the entry). With make, missing directories on the
// way are made. Returns the place, or nullptr when the directory that holds
// the name is missing (without make) or cannot be reached (reported).
static entry_place* locate(file_info* file, bool make)
{
    if (here_state == PLACE_FOUND && here_path == file->path)
        return &here;
    if (here_state == PLACE_MISSING && here_path == file->path && !make)
        return nullptr;
    file_stat status = default_dir_status();
    here_path = file->path;
    here_state = find_place(file->path, make ? PLACE_MAKE : 0, &status, &here);
    if (here_state != PLACE_FOUND) {
        if (here_state < 0)
            here_state = -1;
        return nullptr;
    }
    return &here;
}

// The found place is no longer the entry's (another path was looked up).
static void forget_place()
{
    here_state = -2;
    here_path.clear();
}

// Remember that this run made the object (status st), or wrote the archived
// data into it in place (made false). Returns nothing.
static void note_made(const struct stat& st, bool made = true)
{
    auto key = std::make_pair(st.st_dev, st.st_ino);
    auto found = made_objects.find(key);
    if (found == made_objects.end())
        made_objects.emplace(key, made);
    else if (made)
        found->second = true;
}

// True when restored objects get the archived owner and group: only in a
// run of root's without -C. Whatever another user restores belongs to him.
static bool archived_owner()
{
    return run_ctx.real_uid == 0 && !run_opts.restore_as_invoking_user;
}

// True when the invoking user could change the owner, mode and times of the
// object (status st) himself, or the run made it: the run is root's, he
// owns it, or it is one of the run's own.
static bool own_object(const struct stat& st)
{
    if (run_ctx.real_uid == 0 || st.st_uid == run_ctx.real_uid)
        return true;
    auto found = made_objects.find({st.st_dev, st.st_ino});
    return found != made_objects.end() && found->second;
}

// An object that was there before, which the invoking user does not own,
// keeps its owner, mode and times, as it would if he restored it himself:
// W042 (not permitted) when the record asks for another owner or mode.
// Returns true when the attributes may be set.
static bool attributes_allowed(file_info* file, const struct stat& st)
{
    if (own_object(st))
        return true;
    uid_t uid = archived_owner() ? file->stat.uid : run_ctx.real_uid;
    gid_t gid = archived_owner() ? file->stat.gid : run_ctx.real_gid;
    bool differs = st.st_uid != uid || st.st_gid != gid ||
                   (!S_ISLNK(st.st_mode) && (st.st_mode & 07777) != (file->stat.mode & 07777));
    if (differs) {
        errno = EPERM;
        report_message(42, file->path);
    }
    return false;
}

// True for the errors of a directory the invoking user may not write in.
static bool write_refused(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

// 1 when the record is a hard link: it carries a link name and is no
// symbolic link.
static bool is_hard_link(const file_info* file)
{
    return file->linkname != nullptr && file->linkname[0] != '\0' && !S_ISLNK(file->stat.mode);
}

// 1 when the raw-device archive is to be restored: any, with -QD, when no
// raw device was requested; otherwise a requested one, which is then done.
static int raw_wanted(file_info* file)
{
    if (raw_request_count() == 0)
        return run_opts.restore_raw_without_names ? 1 : 0;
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
    if (raw_request_count() > 0 && run_opts.file_list.empty())
        return 0;
    return 1;
}

// True when nothing is at path: its directory is missing, or holds no such
// name. Nothing is reported.
static bool name_is_free(const char* path)
{
    entry_place place;
    file_stat status = default_dir_status();
    forget_place();
    int found = find_place(path, PLACE_QUIET, &status, &place);
    if (found == PLACE_MISSING)
        return true;
    struct stat st;
    return found == PLACE_FOUND && fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
           errno == ENOENT;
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
        if (name_is_free(path)) {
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

// 1 when path names the archive being read: by name (a leading "./"
// ignored), or, for an archive in a regular file, by device and inode.
static int is_the_archive(const char* path, const struct stat* existing)
{
    const std::string& name = session.archive_name;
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

// The blocks of 512 bytes the file-size limit must allow for the file.
static int64_t size_limit_need(const file_info* file)
{
    return file->stat.size / 512 + 17;
}

// A regular file is made at the entry's name before anything is looked at
// there: when nothing is there, the exclusive create answers the question
// and makes the file in one call, and only a name that is taken is
// examined. Not for a file the size limit stops (restore_regular refuses it
// before making anything). Returns the descriptor of the new file, or -1
// (errno EEXIST when something is there).
static int create_first(const file_info* file, const entry_place* at)
{
    uint32_t type = file->stat.mode & S_IFMT;
    if ((type != S_IFREG && type != 0x9000) || is_hard_link(file) || file->size_overflow ||
        session.file_size_limit < size_limit_need(file)) {
        errno = EEXIST;
        return -1;
    }
    int flags = (type == 0x9000 ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    return openat(at->dir, at->name.c_str(), flags, 0600);
}

// The file create_first made and no step used (the entry went no further):
// it is closed and removed, as it never held the entry. Returns nothing.
static void drop_unused_file()
{
    int fd = entry_seen.made_fd;
    entry_seen.made_fd = -1;
    if (fd < 0)
        return;
    struct stat made, now;
    if (here_state == PLACE_FOUND && fstat(fd, &made) == 0 &&
        fstatat(here.dir, here.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        made.st_dev == now.st_dev && made.st_ino == now.st_ino)
        unlinkat(here.dir, here.name.c_str(), 0);
    close(fd);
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
    entry_place* at = locate(file, false);
    if (at == nullptr) {
        if (here_state != PLACE_MISSING)
            return 0;
        entry_seen.valid = true;
        entry_seen.exists = false;
        return 1;
    }
    entry_seen.made_fd = create_first(file, at);
    if (entry_seen.made_fd >= 0) {
        entry_seen.valid = true;
        entry_seen.exists = false;
        return 1;
    }
    // Something at the name may be a file handed to the writer thread,
    // whose data and times are looked at only once they are final.
    int found = fstatat(at->dir, at->name.c_str(), &existing, AT_SYMLINK_NOFOLLOW);
    if (found == 0 && file_writer_pending()) {
        file_writer_sync();
        found = fstatat(at->dir, at->name.c_str(), &existing, AT_SYMLINK_NOFOLLOW);
    }
    if (found != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            entry_seen.valid = true;
            entry_seen.exists = false;
            return 1;
        }
        // What lies in a directory the invoking user cannot search is not
        // looked at for him: the entry goes on to be made there, which the
        // system refuses alike whether something is there or not.
        return errno == EACCES ? 1 : 0;
    }
    entry_seen.valid = true;
    entry_seen.exists = true;
    entry_seen.st = existing;
    if (is_the_archive(path, &existing)) {
        report_message(209, path);
        file->skip_reason = "archive file";
        return 0;
    }
    if (run_opts.keep_existing_files) {
        file->skip_reason = "excluded by -E option";
        return 0;
    }
    if (run_opts.replace_letters_given && session.replace_after_asking)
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

// Change the owner of the object held by fd (a plain descriptor or one that
// only names it, which also stands for a symbolic link itself). Returns 0
// or -1 (errno set).
static int owner_by_handle(int fd, uid_t uid, gid_t gid)
{
    if (fchown(fd, uid, gid) == 0)
        return 0;
    if (errno != EBADF)
        return -1;
    return fchownat(fd, "", uid, gid, AT_EMPTY_PATH);
}

// Set the times of the object held by fd, as owner_by_handle. Returns 0 or
// -1 (errno set).
static int times_by_handle(int fd, const struct timespec times[2])
{
    if (futimens(fd, times) == 0)
        return 0;
    if (errno != EBADF)
        return -1;
    return utimensat(fd, "", times, AT_EMPTY_PATH);
}

// Where what finishing a file meets goes: reported at once on the main
// thread, or kept as events on the writer thread (restore/file_writer.h),
// which reports nothing itself.
struct outcome_sink {
    const char* path;
    std::vector<writer_event>* events = nullptr;
};

// Report message number for the sink's file (errno as the failed call left
// it). Returns nothing.
static void note_outcome(const outcome_sink& sink, int number)
{
    if (sink.events != nullptr)
        sink.events->push_back(writer_event{number, errno});
    else
        report_message(number, sink.path);
}

// The owner, mode and times the record's object is to have. Set-id bits
// another owner's file may not keep are dropped (W021, W022 when given).
// Returns them.
static attribute_plan plan_attributes(const file_info* file)
{
    const file_stat& st = file->stat;
    attribute_plan plan;
    plan.mode = st.mode & 07777;
    bool lose_ids = run_ctx.real_uid != 0 || run_opts.restore_as_invoking_user;
    if (st.uid != run_ctx.real_uid && lose_ids && (plan.mode & S_ISUID)) {
        plan.mode &= ~S_ISUID;
        plan.lose_setuid = true;
    }
    if (st.gid != run_ctx.real_gid && lose_ids && (plan.mode & S_ISGID)) {
        plan.mode &= ~S_ISGID;
        plan.lose_setgid = true;
    }
    plan.uid = archived_owner() ? st.uid : run_ctx.real_uid;
    plan.gid = archived_owner() ? st.gid : run_ctx.real_gid;
    plan.atime = st.atime;
    plan.mtime = st.mtime;
    return plan;
}

// Give the object held open on fd the planned owner, mode and times, W021
// and W022 first where set-id bits were dropped. A symbolic link (link set)
// takes no mode. A failure to set the times is left in *times_error (0 when
// they were set) for the caller to report, or reported here when
// times_error is null. With mode_later, a mode that would keep the owner
// from making entries in a directory (no write or search for him) is left
// in it, and the object gets owner rwx only; otherwise *mode_later is -1.
// Returns nothing.
static void give_attributes(const attribute_plan& plan, int fd, bool link, const outcome_sink& sink,
                            int* times_error = nullptr, int* mode_later = nullptr)
{
    mode_t mode = plan.mode;
    if (plan.lose_setuid)
        note_outcome(sink, 21);
    if (plan.lose_setgid)
        note_outcome(sink, 22);
    if (owner_by_handle(fd, plan.uid, plan.gid) != 0)
        note_outcome(sink, link ? 227 : 42);
    if (mode_later != nullptr) {
        *mode_later = -1;
        if ((mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR)) {
            *mode_later = static_cast<int>(mode);
            mode = S_IRWXU;
        }
    }
    if (!link && mode_of_handle(fd, mode) != 0)
        note_outcome(sink, 41);
    struct timespec times[2] = {{static_cast<time_t>(plan.atime), 0},
                                {static_cast<time_t>(plan.mtime), 0}};
    int error = times_by_handle(fd, times) == 0 ? 0 : errno;
    if (times_error != nullptr) {
        *times_error = error;
    } else if (error != 0) {
        errno = error;
        note_outcome(sink, 43);
    }
}

// Give the object held open on fd the record's owner, mode and times (see
// give_attributes), reporting at once. Returns nothing.
static void apply_attributes(file_info* file, int fd, bool link, int* times_error = nullptr,
                             int* mode_later = nullptr)
{
    give_attributes(plan_attributes(file), fd, link, outcome_sink{file->path}, times_error, mode_later);
}

// Open the object at the name of place without following a link: a plain
// descriptor for a directory or regular file where one can be had, else one
// that only names it. Returns the descriptor, or -1 (errno set).
static int open_handle(const entry_place* at, bool directory)
{
    int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = openat(at->dir, at->name.c_str(), directory ? flags | O_RDONLY | O_DIRECTORY : flags | O_RDONLY);
    struct stat st;
    if (fd >= 0 && (directory || (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))))
        return fd;
    // Anything but a directory or a regular file is never opened for real
    // (a device could act on it), nor is one the user may not read.
    if (fd >= 0)
        close(fd);
    return openat(at->dir, at->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

// Apply owner, mode and times to the object at the record's name, never
// through a symbolic link. Returns nothing.
void set_attributes(file_info* file)
{
    entry_place* at = locate(file, false);
    if (at == nullptr)
        return;
    int fd = open_handle(at, S_ISDIR(file->stat.mode));
    if (fd < 0) {
        report_message(42, file->path);
        return;
    }
    struct stat st;
    apply_attributes(file, fd, fstat(fd, &st) == 0 && S_ISLNK(st.st_mode));
    close(fd);
}

// Make the directory at place (attributes from the record), or give the
// one there the record's attributes. Returns 2 present (attributes set),
// 3 present and left as it is, 1 created, 0 impossible.
static int make_dir_at(file_info* file, entry_place* at)
{
    const char* path = file->path;
    bool made = true;
    if (mkdirat(at->dir, at->name.c_str(), 0700) != 0) {
        int failure = errno;
        if (failure != EEXIST) {
            report_message(write_refused(failure) ? 57 : 71, path);
            return 0;
        }
        made = false;
    }
    int fd = openat(at->dir, at->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && !made && errno == EACCES)
        fd = openat(at->dir, at->name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Present, but no directory of its own: a link keeps its target's
        // attributes.
        if (!made && (errno == ENOTDIR || errno == ELOOP))
            return 3;
        report_message(71, path);
        return made ? 0 : 3;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        report_message(71, path);
        return 0;
    }
    if (!made && !attributes_allowed(file, st)) {
        close(fd);
        return 3;  // left as it is, its times too
    }
    // A directory its owner could not make entries in gets its archived
    // mode once the restore has left it (an operator restoring his own
    // directory of mode 0500 would lose everything below it otherwise).
    int mode_later = -1;
    apply_attributes(file, fd, false, nullptr, &mode_later);
    hold_restored_dir(at, fd, st, file->stat.atime, file->stat.mtime, mode_later, path);
    return made ? 1 : 2;
}

// Make the record's directory; returns 2 present, 1 created, 0 impossible.
int make_dir(file_info* file)
{
    entry_place* at = locate(file, true);
    if (at == nullptr)
        return 0;
    int result = make_dir_at(file, at);
    return result == 3 ? 2 : result;
}

// Make the missing ancestors of the record's path; returns 2, 1 or 0.
int makeparent(const file_stat* default_status, file_info* file)
{
    forget_place();
    here_path = file->path;
    here_state = find_place(file->path, PLACE_MAKE, default_status, &here);
    if (here_state != PLACE_FOUND) {
        here_state = -1;
        return 0;
    }
    return 2;
}

// Make a temporary name "DELETE.XXXXXX" in the directory dir, free at the
// moment. With create, the file is made there (private, empty) and its
// descriptor returned; without, the name is only chosen. Returns the
// descriptor (0 without create), or -1 (errno set).
static int make_temp_name(int dir, std::string* name, bool create)
{
    static const char symbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    if (temp_name_state == 0)
        temp_name_state = (static_cast<uint64_t>(time(nullptr)) << 20) ^ static_cast<uint64_t>(getpid()) ^
                          reinterpret_cast<uintptr_t>(&temp_name_state);
    for (int attempt = 0; attempt < TEMP_NAME_TRIES; ++attempt) {
        temp_name_state = temp_name_state * 6364136223846793005ULL + 1442695040888963407ULL;
        uint64_t bits = temp_name_state >> 16;
        *name = "DELETE.";
        for (int i = 0; i < 6; ++i, bits /= 62)
            *name += symbols[bits % 62];
        if (create) {
            int fd = openat(dir, name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0 || errno != EEXIST)
                return fd;
        } else {
            struct stat st;
            if (fstatat(dir, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
                return 0;
        }
    }
    errno = EEXIST;
    return -1;
}

// Remove what is at the entry's name in place at; a running program whose
// last name cannot go gets a second name first. Returns 0 when the name is
// free, else -1 (errno set).
static int remove_old_at(const char* path, entry_place* at)
{
    forget_leftover();
    if (extract_unlink(at->dir, at->name.c_str()) == 0 || errno == ENOENT)
        return 0;
    if (errno != ETXTBSY)
        return -1;
    // A running program whose last name cannot go: give it a second name
    // in its own directory (on its file system), then the first can go.
    std::string name;
    if (make_temp_name(at->dir, &name, false) != 0)
        return -1;
    if (linkat(at->dir, at->name.c_str(), at->dir, name.c_str(), 0) != 0)
        return -1;
    leftover.dir = fcntl(at->dir, F_DUPFD_CLOEXEC, 0);
    leftover.name = name;
    std::string dir = directory_of(path);
    const std::string& cwd = current_dir();
    if (path[0] != '/' && !cwd.empty())
        dir = (cwd == "/" ? cwd : cwd + "/") + (dir == "./" ? std::string() : dir);
    leftover.shown = dir + name;
    if (extract_unlink(at->dir, at->name.c_str()) != 0)
        return -1;
    return 0;
}

// Remove what is at path; returns 0 when the path is free, else -1.
int remove_old(const char* path)
{
    file_info file;
    char copy[PATH_BUF];
    snprintf(copy, sizeof copy, "%s", path);
    file.path = copy;
    entry_place* at = locate(&file, false);
    if (at == nullptr)
        return here_state == PLACE_MISSING ? 0 : -1;
    return remove_old_at(path, at);
}

// Symbolic links, device nodes, fifos and sockets; returns 0 or -1.
int make_special(file_info* file)
{
    const char* path = file->path;
    entry_place* at = locate(file, true);
    if (at == nullptr)
        return -1;
    struct stat st;
    if (fstatat(at->dir, at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        remove_old_at(path, at) != 0) {
        report_message(write_refused(errno) ? 57 : 56, path);
        return -1;
    }
    uint32_t type = file->stat.mode & S_IFMT;
    if (type == S_IFLNK) {
        const char* target = univlink(file->linkname);
        if (target == nullptr || symlinkat(target, at->dir, at->name.c_str()) != 0) {
            if (write_refused(errno))
                report_message(57, path);
            else if (!run_opts.quiet_links)
                report_message(74, path);
            return -1;
        }
    } else {
        if (run_ctx.real_uid != 0) {
            report_message(250, path);
            return -1;
        }
        // Made with its permissions as they are to be (no umask), so that
        // only set-id and sticky bits need a change of mode afterwards,
        // which needs /proc where the kernel has no fchmodat2.
        mode_t mask = umask(0);
        int made = mknodat(at->dir, at->name.c_str(), file->stat.mode & (S_IFMT | 0777),
                           static_cast<dev_t>(file->stat.rdev));
        int failure = errno;
        umask(mask);
        if (made != 0) {
            errno = failure;
            report_message(44, path);
            return -1;
        }
    }
    // The attributes go onto what was made, named by a descriptor of its
    // own; something else put at the name meanwhile gets none.
    int fd = openat(at->dir, at->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != type) {
        if (fd >= 0)
            close(fd);
        errno = EEXIST;
        report_message(type == S_IFLNK ? 74 : 44, path);
        return -1;
    }
    note_made(st);
    if (type == S_IFLNK)
        note_restored_link(st.st_dev, st.st_ino);
    apply_attributes(file, fd, type == S_IFLNK);
    close(fd);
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

// What restore_data_into writes into.
enum target_kind {
    TARGET_NEW,       // made here at the entry's name, and never anything else
    TARGET_OWN,       // open on fd: a file the caller made for it (a temporary name)
    TARGET_EXISTING,  // open on fd: the regular file that was at the entry's name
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

// Hand what is gathered to the writer thread as one write. Returns 0; the
// gathering is emptied.
static int hand_gathered(gathered_data* data)
{
    if (data->count == 0)
        return 0;
    file_writer_write(data->pieces, data->count, data->bytes);
    data->count = 0;
    data->bytes = 0;
    return 0;
}

// A file whose data could not be completed must never look restored, or a
// later restore would take it as up to date and keep it: one this run made
// is removed, one that was there (its old data gone) gets the modification
// time 0, which any later restore replaces. W019 names it. Closes the file.
// On the writer thread (sink keeps events) the run's table of the objects
// it made is not touched: a file handed there was never put in it.
// Returns nothing.
static void drop_incomplete(output_file* out, const outcome_sink& sink)
{
    if (out->existing) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
        futimens(out->fd, times);
    }
    if (out->st.st_ino == 0 && fstat(out->fd, &out->st) != 0)
        out->made_name.clear();  // what it is cannot be told: it stays
    if (close(out->fd) != 0)
        note_outcome(sink, 17);
    out->fd = -1;
    struct stat now;
    if (!out->made_name.empty() &&
        fstatat(out->dir, out->made_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == out->st.st_dev && now.st_ino == out->st.st_ino &&
        unlinkat(out->dir, out->made_name.c_str(), 0) == 0 && sink.events == nullptr)
        made_objects.erase({now.st_dev, now.st_ino});
    note_outcome(sink, 19);
}

// The exit path: the file being written when the run ends (the operator
// quit at a media prompt, a signal, a fatal error) is dropped as
// incomplete. Returns nothing.
static void abandon_output()
{
    drop_unused_file();
    if (!writing.active)
        return;
    writing.active = false;
    drop_incomplete(&writing, outcome_sink{writing.path.c_str()});
}

// Open what the record's data goes into and take it as the file being
// written (the exit path drops it from then on). TARGET_NEW makes a new file
// at the name of place at, unless fd is one made so already; TARGET_OWN and
// TARGET_EXISTING use fd, and an existing file must be a regular one, which
// is emptied. made_name names, in the directory of at, a file this run made
// for the data (a temporary name). *attributes tells whether the record's
// owner, mode and times may be set on it. Returns the descriptor, or -1
// after E016, E056 or E057 (the descriptor closed).
static int open_restore_target(file_info* file, entry_place* at, int fd, target_kind kind,
                               const char* made_name, bool* attributes)
{
    const char* path = file->path;
    if (kind == TARGET_NEW) {
        bool contiguous = (file->stat.mode & S_IFMT) == 0x9000;
        if (contiguous)
            report_message(60, path);
        // A new file only: whatever appears at the name meanwhile is never
        // written into. (fd: made so already by create_first.)
        if (fd < 0)
            fd = openat(at->dir, at->name.c_str(),
                        (contiguous ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            report_message(write_refused(errno) ? 57 : 16, path);
            return -1;
        }
    }
    if (fd < 0) {
        report_message(16, path);
        return -1;
    }
    // What was there before keeps its attributes unless the invoking user
    // could set them himself.
    *attributes = true;
    struct stat st;
    st.st_ino = 0;
    // A new file is known to be the run's own. Its device and inode are
    // needed only when link records may name it, which the archive marks
    // by giving it other names (the first name of a file stored with its
    // links has a link count above 1), or when it must be removed again.
    bool examine = kind != TARGET_NEW || file->stat.nlink > 1;
    if (examine && fstat(fd, &st) != 0) {
        close(fd);
        report_message(16, path);
        return -1;
    }
    if (kind == TARGET_EXISTING) {
        // File data goes only into a regular file: never into a fifo (which
        // would hang) or a device put at the name meanwhile.
        if (!S_ISREG(st.st_mode)) {
            close(fd);
            errno = EINVAL;
            report_message(56, path);
            return -1;
        }
        int flags = fcntl(fd, F_GETFL);
        if (flags != -1 && (flags & O_NONBLOCK))
            fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        if (ftruncate(fd, 0) != 0) {
            close(fd);
            report_message(56, path);
            return -1;
        }
        *attributes = attributes_allowed(file, st);
        note_made(st, false);
    } else if (examine) {
        note_made(st);
    }
    writing.fd = fd;
    writing.dir = at != nullptr ? at->dir : -1;
    writing.made_name = kind == TARGET_NEW ? at->name : made_name != nullptr ? made_name : "";
    writing.existing = kind == TARGET_EXISTING;
    writing.st = st;
    writing.path = path;
    writing.active = true;
    return fd;
}

// Write the data of the file from its data blocks into fd: the payloads of
// the blocks in one buffer go out in one write. After a failure the rest of
// the file's blocks are still taken, so the read pass goes on from the next
// file. Sets *truncated when the data ends early or a write is short, and
// *failed when a write fails (E040). The countdown goes to the progress
// sink. With handed, each write goes to the writer thread instead, made
// there at the same point of the data. Returns nothing.
static void copy_data_blocks(file_info* file, int fd, bool* truncated, bool* failed, bool handed = false)
{
    const char* path = file->path;
    int64_t size = file->stat.size;
    bool countdown = run_opts.countdown && size > COUNTDOWN_MIN_SIZE;
    if (countdown)
        countdown_start("File Bytes Remaining: ", size);
    gathered_data gathered;
    int64_t left = size;
    bool keep_writing = true;
    const archive_block* last = nullptr;
    while (left > 0) {
        if (gathered.count > 0 && (gathered.count == GATHER_MAX || !next_in_same_buffer(last))) {
            int result = handed ? hand_gathered(&gathered) : write_gathered(fd, &gathered, path);
            if (result != 0) {
                *failed = *failed || result < 0;
                *truncated = *truncated || result > 0;
                keep_writing = false;
            }
        }
        archive_block* block = block_io.next();
        if (block == nullptr || !data_of_file(block, file, block_io.read(file))) {
            *truncated = true;
            break;
        }
        if (countdown)
            countdown_step(left);
        size_t count = left < BLOCK_DATA_SIZE ? static_cast<size_t>(left) : BLOCK_DATA_SIZE;
        if (keep_writing) {
            gathered.pieces[gathered.count].iov_base = block->bytes + BLOCK_HEADER_SIZE;
            gathered.pieces[gathered.count].iov_len = count;
            ++gathered.count;
            gathered.bytes += count;
        }
        last = block;
        left -= static_cast<int64_t>(count);
    }
    int result = handed ? hand_gathered(&gathered) : write_gathered(fd, &gathered, path);
    *failed = *failed || result < 0;
    *truncated = *truncated || result > 0;
    if (countdown)
        countdown_end();
}

// Write the record's data into fd in whichever of its three forms it was
// stored: compressed, inside the header block, or in data blocks. Sets
// *truncated when the data ends early or a write is short, and *failed when
// a write fails (its message given). Returns nothing.
static void copy_file_data(archive_block* header, file_info* file, int fd, bool* truncated, bool* failed)
{
    int64_t size = file->stat.size;
    if (file->flags & (F_COMPRESSED | F_ZSTREAM)) {
        file->fd = fd;
        int64_t written = decompress_to_file(file);
        file->fd = -1;
        if (written < size)
            *truncated = true;
    } else if (size == 0) {
        // no data
    } else if (file->flags & F_INHEADER) {
        int offset = header_data_offset(file);
        int64_t room = ARCHIVE_BLOCK_SIZE - offset;
        size_t count = static_cast<size_t>(size < room ? size : room);
        if (size > room)
            *truncated = true;
        ssize_t n = write_once(fd, header->bytes + offset, count);
        if (n < 0) {
            report_message(40, file->path);
            *failed = true;
        } else if (static_cast<size_t>(n) < count) {
            *truncated = true;
        }
    } else {
        copy_data_blocks(file, fd, truncated, failed);
    }
}

// Set owner, mode and times (when attributes) on the complete file open on
// fd and close it. Everything goes through the descriptor, which is the file
// itself. Closing changes no time, so the times can be set before it; a
// failure is reported after the close (W017, then W043), in the usual order.
// Returns nothing.
static void finish_restore_target(const attribute_plan& plan, int fd, bool attributes, const outcome_sink& sink)
{
    int times_error = 0;
    if (attributes)
        give_attributes(plan, fd, false, sink, &times_error);
    if (close(fd) != 0)
        note_outcome(sink, 17);
    if (times_error != 0) {
        errno = times_error;
        note_outcome(sink, 43);
    }
}

// The writer thread's end of a handed file: finished as the main thread
// would finish it, or dropped as incomplete. Returns nothing.
static void finish_handed_file(handed_file& file, bool complete, std::vector<writer_event>* events)
{
    outcome_sink sink{file.path.c_str(), events};
    if (complete) {
        finish_restore_target(file.plan, file.fd, file.attributes, sink);
    } else {
        output_file out;
        out.fd = file.fd;
        out.dir = file.dir;
        out.made_name = file.name;
        out.st.st_ino = 0;
        out.path = file.path;
        drop_incomplete(&out, sink);
    }
    file.fd = -1;
}

// Whether the data and attributes of a new file go to the writer thread:
// a plain regular file of one name, with no countdown to show, when the
// writer may be used.
static bool handed_to_writer(const file_info* file, target_kind kind)
{
    if (kind != TARGET_NEW || (file->stat.mode & S_IFMT) != S_IFREG || file->stat.nlink > 1)
        return false;
    if (run_opts.countdown && file->stat.size > COUNTDOWN_MIN_SIZE)
        return false;
    return file_writer_usable();
}

// Hand the new file open on fd (made at place at) with its data to the
// writer thread. Returns 0, or -1 when the data ends early (the file is
// dropped there, W019).
static int hand_restore_target(archive_block* header, file_info* file, entry_place* at, int fd, bool attributes)
{
    writing.active = false;  // the writer's from here on
    handed_file handed;
    handed.fd = fd;
    handed.dir = at->dir;
    handed.name = at->name;
    handed.path = file->path;
    handed.attributes = attributes;
    if (attributes)
        handed.plan = plan_attributes(file);
    handed.finish = finish_handed_file;
    file_writer_begin(std::move(handed));
    int64_t size = file->stat.size;
    if (file->flags & (F_COMPRESSED | F_ZSTREAM)) {
        const char* reason = decompress_to_writer(file);
        file_writer_end_decoded(size, reason);
        return 0;
    }
    bool truncated = false, failed = false;
    if (size == 0) {
        // no data
    } else if (file->flags & F_INHEADER) {
        int offset = header_data_offset(file);
        int64_t room = ARCHIVE_BLOCK_SIZE - offset;
        size_t count = static_cast<size_t>(size < room ? size : room);
        if (size > room)
            truncated = true;
        struct iovec piece = {header->bytes + offset, count};
        file_writer_write(&piece, 1, count);
    } else {
        copy_data_blocks(file, fd, &truncated, &failed, true);
    }
    file_writer_end(!truncated);
    return truncated ? -1 : 0;
}

// Write the record's data into the file open on fd, or, for TARGET_NEW, a
// new file made at the name of place at, and set its attributes there.
// made_name names, in the directory of at, a file this run made for the
// data (a temporary name), which is removed when the data is incomplete.
// Returns 0, or -1 when the file could not be opened or its data is
// incomplete (W019; see drop_incomplete).
static int restore_data_into(archive_block* header, file_info* file, entry_place* at, int fd,
                             target_kind kind, const char* made_name = nullptr)
{
    bool handed = handed_to_writer(file, kind);
    if (!handed)
        file_writer_sync();  // what is written here comes after what was handed
    bool attributes;
    fd = open_restore_target(file, at, fd, kind, made_name, &attributes);
    if (fd < 0)
        return -1;
    if (handed)
        return hand_restore_target(header, file, at, fd, attributes);
    bool truncated = false, failed = false;
    copy_file_data(header, file, fd, &truncated, &failed);
    writing.active = false;
    if (failed || truncated) {
        drop_incomplete(&writing, outcome_sink{file->path});
        return -1;
    }
    finish_restore_target(plan_attributes(file), fd, attributes, outcome_sink{file->path});
    return 0;
}

// Write the record's data into a new file at its path; returns 0 or -1.
int restore_data(archive_block* header, file_info* file)
{
    entry_place* at = locate(file, true);
    if (at == nullptr)
        return -1;
    return restore_data_into(header, file, at, -1, TARGET_NEW);
}

// Write the record's data into the file the caller made and holds open on
// fd (closed here); returns 0 or -1.
int restore_data_to(archive_block* header, file_info* file, int fd)
{
    return restore_data_into(header, file, nullptr, fd, TARGET_OWN);
}

// Replace the file at the entry's name in place at through a temporary name
// in the same directory, so that a process holding the old file keeps it.
// The old file stays when the new data is incomplete. Returns 0 or -1.
static int replace_through_temp(archive_block* header, file_info* file, entry_place* at)
{
    const char* path = file->path;
    std::string temp;
    int fd = make_temp_name(at->dir, &temp, true);
    if (fd < 0) {
        report_message(write_refused(errno) ? 57 : 16, path);
        return -1;
    }
    if (restore_data_into(header, file, at, fd, TARGET_OWN, temp.c_str()) != 0)
        return -1;  // the temporary file is gone, the old file stays
    // rename puts the new file in place at once: the name never goes
    // missing for a program that starts meanwhile.
    if (renameat(at->dir, temp.c_str(), at->dir, at->name.c_str()) == 0)
        return 0;
    remove_old_at(path, at);
    if (linkat(at->dir, temp.c_str(), at->dir, at->name.c_str(), 0) != 0 &&
        (errno != EEXIST || unlinkat(at->dir, at->name.c_str(), 0) != 0 ||
         linkat(at->dir, temp.c_str(), at->dir, at->name.c_str(), 0) != 0)) {
        // The old file stays (an immutable one, say): the new one goes.
        int failure = errno;
        struct stat made;
        if (fstatat(at->dir, temp.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 &&
            unlinkat(at->dir, temp.c_str(), 0) == 0)
            made_objects.erase({made.st_dev, made.st_ino});
        errno = failure;
        report_message(56, path);
        return -1;
    }
    if (extract_unlink(at->dir, temp.c_str()) != 0) {
        int failure = errno;
        unlinkat(at->dir, at->name.c_str(), 0);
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
    session.file_size_limit = static_cast<long>(blocks);
    return 0;
}

// An existing regular file in a privileged run. Root may write any file,
// so whether to write into it cannot be left to the system's check: the
// file may be a user's own inode (in his directory, or in a sticky one
// such as /tmp), held open or mapped by him, and writing the archived data
// into it and then giving it the archived owner and set-id bits would hand
// him a set-user-id root program he can still write. So the file is always
// replaced by a new inode made in the held directory (replace_through_temp),
// and the archived owner and mode go only onto that. With -QR a busy
// program is still refused, as the open for writing tells. Returns 0 or -1.
static int replace_privileged(archive_block* header, file_info* file, entry_place* at)
{
    if (run_opts.refuse_busy_programs) {
        int fd = openat(at->dir, at->name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
        } else if (errno == ETXTBSY) {
            report_message(56, file->path);
            return -1;
        }
    }
    return replace_through_temp(header, file, at);
}

// Regular and contiguous files; returns 0 or -1.
int restore_regular(archive_block* header, file_info* file)
{
    const char* path = file->path;
    if (file->size_overflow) {
        report_message(122, path);
        return -1;
    }
    int64_t need = size_limit_need(file);
    if (session.file_size_limit < need) {
        if (run_ctx.real_uid != 0) {
            report_message(122, path);
            return -1;
        }
        if (raise_size_limit(need) != 0) {
            report_message(123, static_cast<long>(need));
            return -1;
        }
    }
    entry_place* at = locate(file, true);
    if (at == nullptr)
        return -1;
    const char* name = at->name.c_str();

    if (entry_seen.valid && entry_seen.made_fd >= 0) {
        // overwrite_it found the name free and made the file there.
        int fd = entry_seen.made_fd;
        entry_seen.made_fd = -1;
        entry_seen.valid = false;
        return restore_data_into(header, file, at, fd, TARGET_NEW);
    }
    // What is at the name is looked at and may be replaced: a file handed
    // to the writer thread is finished first.
    file_writer_sync();
    struct stat existing;
    bool exists;
    if (entry_seen.valid) {
        // What overwrite_it found there a moment ago.
        exists = entry_seen.exists;
        existing = entry_seen.st;
        entry_seen.valid = false;
    } else {
        exists = fstatat(at->dir, name, &existing, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (exists && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode)) {
        // A symbolic link, fifo, device or socket: replaced, file data
        // never goes into it nor through it.
        if (remove_old_at(path, at) != 0) {
            report_message(write_refused(errno) ? 57 : 56, path);
            return -1;
        }
        exists = false;
    }
    if (!exists)
        return restore_data_into(header, file, at, -1, TARGET_NEW);
    if (geteuid() == 0)
        return replace_privileged(header, file, at);
    // The open decides whether the file may be written (some systems refuse
    // only the open for a running program); it is made with the invoking
    // user's ids, so what is there is written only if he could write it
    // himself, and its attributes change only if it is his (own_object).
    int fd = openat(at->dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        if (!smart_match(path, gparams.MATCHLEVEL))
            return restore_data_into(header, file, at, fd, TARGET_EXISTING);
        close(fd);
        return replace_through_temp(header, file, at);
    }
    if (errno == ENOENT)
        return restore_data_into(header, file, at, -1, TARGET_NEW);
    if (errno == ELOOP) {
        // A link put there since it was examined: replaced as any other.
        if (remove_old_at(path, at) != 0) {
            report_message(56, path);
            return -1;
        }
        return restore_data_into(header, file, at, -1, TARGET_NEW);
    }
    if (errno == ETXTBSY && !run_opts.refuse_busy_programs)
        return replace_through_temp(header, file, at);
    report_message(56, path);
    return -1;
}

// Raw-device contents back onto the device; returns 0 or -1.
int restore_raw(archive_block* /*header*/, file_info* file)
{
    const char* path = file->path;
    entry_place* at = locate(file, false);
    int fd = -1;
    if (at == nullptr) {
        if (here_state < 0)
            return -1;
        errno = ENOENT;
    } else {
        // Device names are often links (/dev/disk/by-id): followed as any
        // link on the way.
        fd = open_at_place(at, O_RDWR, path);
        if (fd == -2)
            return -1;
    }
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
    bool countdown = run_opts.countdown && amount > COUNTDOWN_MIN_SIZE;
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

// The end_run step: W244 when temporary names were left for the remove log.
// Returns nothing.
static void report_left_temp_files()
{
    int left = left_temp_files();
    if (left > 0)
        report_message(244, left, gparams.QEBREMOVELOG.c_str());
}

// Make the end of the run drop a file left unfinished, report the temporary
// names left (W244) and put back the last directories' times, once.
// Returns nothing.
static void install_exit_work()
{
    if (hooks_installed)
        return;
    end_run_register(END_ABANDON_OUTPUT, abandon_output);
    end_run_register(END_REPORT_LEFT_TEMP_FILES, report_left_temp_files);
    end_run_register(END_PUT_BACK_DIRECTORY_TIMES, finish_extraction);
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
        // A file of commands for root to run: nobody else may write it.
        int fd = open_side_file(log, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600,
                                default_gparams.QEBREMOVELOG.c_str());
        FILE* removelog = fd >= 0 ? fdopen(fd, "a+") : nullptr;
        if (fd >= 0 && removelog == nullptr)
            close(fd);
        if (removelog != nullptr) {
            if (!removelog_heading_written) {
                fprintf(removelog, "\n# %s\n# remove the following temporary files\n",
                        date_text(run_ctx.start_time).c_str());
                removelog_heading_written = true;
            }
            fprintf(removelog, "rm  %s\n", command_word(name).c_str());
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

// Give the object open on target (status st, at the name of from) the name
// of place at as well. Root links the descriptor itself; another user, who
// may not, links by name and makes sure the new name is that very object.
// Returns 0 or -1 (errno set).
static int link_object(int target, const struct stat& st, const entry_place* from, const entry_place* at)
{
    if (geteuid() == 0 && linkat(target, "", at->dir, at->name.c_str(), AT_EMPTY_PATH) == 0)
        return 0;
    if (linkat(from->dir, from->name.c_str(), at->dir, at->name.c_str(), 0) != 0)
        return -1;
    struct stat made;
    if (fstatat(at->dir, at->name.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 && made.st_dev == st.st_dev &&
        made.st_ino == st.st_ino)
        return 0;
    // Another object took the other name meanwhile: its new name goes.
    unlinkat(at->dir, at->name.c_str(), 0);
    errno = EEXIST;
    return -1;
}

// True when the run restores only part of the archive: names, dates,
// owners, patterns, depth or confirmations choose the entries, or existing
// files are kept. The first name of a file may then have been left out.
static bool selective_restore()
{
    return !run_opts.file_list.empty() || run_opts.date_selection_given || run_opts.owner_selected || run_opts.apply_pattern_file ||
           session.confirm_each_file || session.replace_after_asking || run_opts.keep_existing_files || run_opts.depth_limit >= 0 || run_opts.root_filesystem_only;
}

// True when the link record may make a name for the object (status st) in
// place at: an object this run restored from the archive, or, when the
// run restores only part of it, a regular file that was there, named inside
// the restore (a relative name, unless the entry's own name is absolute).
static bool link_target_allowed(const file_info* file, const struct stat& st, const entry_place* at)
{
    if (made_objects.count({st.st_dev, st.st_ino}))
        return true;
    if (!selective_restore() || !S_ISREG(st.st_mode))
        return false;
    if (file->linkname[0] == '/' && file->path[0] != '/')
        return false;
    // Root gives a file that was there a new name only in a directory of
    // the file's own owner: a name for root's file in a user's directory
    // is what the system's protection of hard links keeps users from
    // making themselves (he would keep the file alive, or have root's
    // later work on his directory reach it).
    if (geteuid() == 0)
        return st.st_uid == place_owner(at);
    // Another user than root may not be given a name for someone else's
    // file through the program.
    return own_object(st);
}

// A hard link: the path becomes another name of the file at the link name.
// Only an object the archive itself put there is linked to (see
// link_target_allowed); any other gives E045 as a missing one does. The
// record's owner and mode go only onto an object this run made. Returns 0
// or -1.
static int restore_hard_link(file_info* file)
{
    const char* path = file->path;
    const char* existing = file->linkname;
    file_writer_sync();  // the file linked to may be one the writer finishes
    entry_place* at = locate(file, true);
    if (at == nullptr)
        return -1;
    entry_place from;
    int found = find_place_apart(existing, path, &from);
    if (found != PLACE_FOUND) {
        if (found == PLACE_MISSING) {
            errno = ENOENT;
            report_message(45, path, existing);
        }
        return -1;
    }
    int result = -1;
    // The object is held open from here on: what is checked is what is
    // linked.
    int target = openat(from.dir, from.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st, here_st;
    if (target < 0 || fstat(target, &st) != 0) {
        report_message(45, path, existing);
    } else if (S_ISDIR(st.st_mode) || !link_target_allowed(file, st, at)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EPERM;
        report_message(45, path, existing);
    } else {
        bool same = fstatat(at->dir, at->name.c_str(), &here_st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    here_st.st_dev == st.st_dev && here_st.st_ino == st.st_ino;
        // Already that file (also a link to itself): removing it would lose it.
        if (!same && (remove_old_at(path, at) != 0 || link_object(target, st, &from, at) != 0)) {
            report_message(45, path, existing);
        } else {
            auto made = made_objects.find({st.st_dev, st.st_ino});
            if (made != made_objects.end() && made->second)
                apply_attributes(file, target, S_ISLNK(st.st_mode));
            result = 0;
        }
    }
    if (target >= 0)
        close(target);
    release_place(&from);
    return result;
}

// The steps of restore_entry while interrupts are held; returns 0 or -1.
static int restore_entry_held(archive_block* header, file_info* file)
{
    entry_place* at = locate(file, true);
    if (at == nullptr)
        return -1;
    int result = 0;
    uint32_t type = file->stat.mode & S_IFMT;
    if (type == S_IFDIR) {
        if (make_dir_at(file, at) == 0)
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

    if (leftover.dir >= 0) {
        if (extract_unlink(leftover.dir, leftover.name.c_str()) != 0)
            log_leftover(leftover.shown.c_str(), errno);
        forget_leftover();
    }
    // Entries of one directory follow one another; the directory's own
    // times go back on it once the restore has moved on.
    if (here_state == PLACE_FOUND)
        note_made_in(&here);
    return result;
}

// Create the entry and its data with interrupt and quit held; an interrupt
// that arrived meanwhile ends the run once the entry is complete. Returns 0
// or -1.
int restore_entry(archive_block* header, file_info* file)
{
    hold_interrupts();
    int result = restore_entry_held(header, file);
    drop_unused_file();
    entry_seen.valid = false;
    release_interrupts();
    if (interrupted)
        end_run();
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

// Put back the times of the last restored directory entries were made in.
// Returns nothing.
void finish_extraction()
{
    finish_places();
}

// The archive holds a symbolic link at the name of place: a link found
// there now is taken as one this run restored, and never followed on the
// way (W254), whether the entry replaces it or not. It may be the one an
// earlier restore of the same archive made, pointing wherever the archive
// chose; an archive that holds entries below its own link is refused as
// in the run that made it. Returns nothing.
static void note_link_at(const entry_place* place)
{
    struct stat st;
    if (fstatat(place->dir, place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        note_restored_link(st.st_dev, st.st_ino);
}

// The same for a link entry the run does not restore, found quietly.
void note_archived_link(file_info* file)
{
    if (has_dotdot(file->path, forced_prefix_length(false)) || file->path[0] == '\0')
        return;
    entry_place place;
    file_stat status = default_dir_status();
    if (find_place(file->path, PLACE_QUIET, &status, &place) == PLACE_FOUND)
        note_link_at(&place);
    forget_place();  // the held chain may have moved
}

// The mode x handler with the invoking user's ids in force; returns 0.
static int extract_entry(archive_block* header, file_info* file)
{
    int wanted = extract_wanted(file);
    if (wanted && refused_for_dotdot(file))
        return 0;
    bool directory = S_ISDIR(file->stat.mode);
    shorten_name(file->path, directory);
    if (file->path[0] == '\0')
        return 0;
    if (!wanted) {
        if (S_ISLNK(file->stat.mode))
            note_archived_link(file);
        return 0;
    }
    // The place of the entry is found before anything else is decided: a
    // name that leads through a link that may not be followed goes no
    // further.
    forget_place();
    if (locate(file, false) == nullptr && here_state != PLACE_MISSING)
        return 0;
    if (S_ISLNK(file->stat.mode) && here_state == PLACE_FOUND)
        note_link_at(&here);
    if (session.confirm_each_file && !tty_confirm("x", file))
        return 0;
    if (overwrite_it(file)) {
        verbose_line(file, current_block(), current_volume());
        restore_entry(header, file);
        count_file_read(S_ISREG(file->stat.mode));
    } else if (!directory && (run_opts.verbosity == 2 || run_opts.verbosity == 3)) {
        report_message(66, file->path);
    }
    report_skipped(file);
    return 0;
}

// The mode x handler; returns 0.
int extract_file(archive_block* header, file_info* file)
{
    if (interrupted)
        end_run();
    if (file->flags & F_CATALOG)
        return 0;
    install_exit_work();
    drop_unused_file();
    entry_seen.valid = false;
    int result = extract_entry(header, file);
    drop_unused_file();  // the entry was not restored after all
    return result;
}
