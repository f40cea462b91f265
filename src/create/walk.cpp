// The file tree walk: the creation and estimate walk over the name tree,
// and the in-order walk of -PF.
#include "create/walk.h"
#include "device/file_status.h"
#include "select/name_tree.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/messages.h"
#include "base/session.h"
#include "base/signals.h"
#include "device/file_status.h"
#include "select/name_tree.h"
#include "select/patterns.h"
#include "sys/timed.h"

// Bytes of directory entries read at a time: a few hundred entries of
// common names, and always more than one of the longest name.
constexpr size_t DIR_READ_BYTES = 16384;

static char walk_path[PATH_BUF];  // path of the object being visited
static size_t walk_len = 0;       // length of walk_path
static file_info walker;          // the record handed to the walk's handler

static bool in_descent = false;   // the walk is below a directory being descended
static uint64_t descent_root_dev = 0;  // device of the directory the descent started at
static bool visited_is_dir = false;    // the last visited object is a directory
static uint64_t visited_dev = 0;       // and its device
static uint64_t visited_ino = 0;       // and its inode

static bool walker_read_checked = false;  // the walker's object passed the read check of its visit
static bool read_check_at_open = false;   // the handler opens regular files: their open is the read check
static bool walker_read_deferred = false; // the walker's read check is left to that open
// The directory whose entries are being visited, open while the walk is
// in it (-1 otherwise), and where the entry's name starts in walk_path:
// the walker's object is examined, checked and opened through it, which
// spares the system looking up every directory of the path again.
static int walk_dir_fd = -1;
static size_t walk_name_at = 0;
static unsigned long dir_generation = 0;  // walk_dir_generation

// Make fd the walk's open directory. Returns nothing.
static void set_walk_dir(int fd)
{
    walk_dir_fd = fd;
    ++dir_generation;
}

unsigned long walk_dir_generation()
{
    return dir_generation;
}

// Report why an object was passed over (at verbosity 5), once per object.
// Returns nothing.
static void report_skip(file_info* file)
{
    if (file->skip_reason == nullptr || file->skip_reported)
        return;
    if (run_opts.verbosity >= 5)
        report_message(245, file->path ? file->path : "", file->skip_reason);
    file->skip_reported = true;
}

// The directory descriptor and name by which the record's object is
// reached: the open directory of the walk and the entry's name for the
// walker in a directory being read, otherwise AT_FDCWD and the path.
int walk_at(const file_info* file, const char** name)
{
    if (file == &walker && walk_dir_fd >= 0 && file->path == walk_path && walk_name_at > 0 &&
        walk_name_at < walk_len) {
        *name = walk_path + walk_name_at;
        return walk_dir_fd;
    }
    *name = file->path;
    return AT_FDCWD;
}

// True when the record is the walker and its object passed the read check
// of the visit that handed it over, so a handler need not check again.
bool walk_checked_read(const file_info* file)
{
    return file == &walker && walker_read_checked;
}

void walk_defer_read_check(bool defer)
{
    read_check_at_open = defer;
}

bool walk_read_check_deferred(const file_info* file)
{
    return file == &walker && walker_read_deferred;
}

// Set the walker up afresh on the walk path. Returns nothing.
static void init_walker()
{
    walker = file_info{};
    walker_read_checked = false;
    walker_read_deferred = false;
    walker.path = walk_path;
    if (walk_len == 0) {
        // The empty first component of an absolute name is "/".
        walk_path[0] = '/';
        walk_path[1] = '\0';
    }
}

// Put the walk path back to length (the empty path after a visit of "/").
// Returns nothing.
static void cut_walk_path(size_t length)
{
    walk_len = length;
    walk_path[length] = '\0';
}

// The walk exclusion that applies to the walker, tested in order. Returns
// its skip reason, or nullptr.
static const char* walk_exclusion(const char* path)
{
    const file_stat& s = walker.stat;
    bool is_dir = S_ISDIR(s.mode);
    if (is_dir && run_opts.apply_pattern_file && !xpat_check(path, XPAT_SELECT, 2))
        return "excluded by -X option";
    if (is_dir && run_opts.depth_limit >= 0 && path_depth(path) > run_opts.depth_limit)
        return "too deep";
    if (run_opts.skip_remote_files && (s.fsflags & (FS_SPECIAL | FS_REMOTE)) == (FS_SPECIAL | FS_REMOTE))
        return "remote filesystem";
    if (in_descent && run_opts.one_file_system && s.full_dev != descent_root_dev)
        return "mounted filesystem";
    if (is_dir && (s.fsflags & (FS_SPECIAL | FS_NOBLOCKS)) == (FS_SPECIAL | FS_NOBLOCKS))
        return "not a filesystem";
    if (strncmp(path, "/proc", 5) == 0 || strncmp(path, "./proc", 6) == 0 ||
        strncmp(path, "proc", 4) == 0)
        return "/proc filesystem";
    return nullptr;
}

// Exclusions whose object is still handed over: only what lies below it is
// left out (a mount point directory is archived, its contents are not).
// Returns true for such a reason.
static bool handed_over_anyway(const char* reason)
{
    return strcmp(reason, "mounted filesystem") == 0 || strcmp(reason, "remote filesystem") == 0 ||
           strcmp(reason, "not a filesystem") == 0 || strcmp(reason, "/proc filesystem") == 0;
}

// Visit the object at the walk path: examine it, apply the selection rules
// and the walk exclusions, and hand it to the handler. Without the P letter
// of -P an object that is neither named nor in a descent is not handed over,
// but the walk still goes on below it. Returns 1 when the walk may go on
// below the object, 0 when not.
static int visit_object(walk_handler handler, bool named)
{
    init_walker();
    const char* path = walker.path;
    visited_is_dir = false;
    if (!stat_walked(&walker, true))
        return 0;
    visited_is_dir = S_ISDIR(walker.stat.mode);
    visited_dev = walker.stat.full_dev;
    visited_ino = walker.stat.full_ino;
    if (!is_selected(&walker)) {
        report_skip(&walker);
        return 0;
    }
    bool hand_over = session.archive_directories || named || in_descent;
    const char* earlier = walker.skip_reason;
    const char* reason = walk_exclusion(path);
    bool call = hand_over && earlier == nullptr && (reason == nullptr || handed_over_anyway(reason));
    // A regular file the handler opens for reading is checked by that open
    // (W058 when refused), which answers the same question: no access()
    // before it.
    bool defer = read_check_at_open && call && S_ISREG(walker.stat.mode);
    const char* entry;
    int at = walk_at(&walker, &entry);
    if (!defer && known_file_access(&walker, R_OK, S_ISLNK(walker.stat.mode), true, at, entry) != 0)
        return 0;
    walker_read_checked = true;
    walker_read_deferred = defer;
    if (reason != nullptr)
        walker.skip_reason = reason;
    if (call)
        handler(&walker);
    else
        report_skip(&walker);
    return reason == nullptr && earlier == nullptr ? 1 : 0;
}

// Directories the walk holds open get descriptors below this number.
// Deeper down, a directory is closed while the walk is below it and
// opened again afterwards, so that a deep tree never pushes the
// descriptors of the files being read into the range of remote
// connections.
constexpr int HOLD_BELOW_FD = REMOTE_FD_BASE / 2;

// Open the directory that was examined as (dev, ino), at name in the
// directory at (AT_FDCWD: name is its path), without following a symbolic
// link in its place, and only when it is still the object examined: a name
// that another user swapped meanwhile for a link or for another directory
// is not read. Returns the descriptor, or -1 after E016 or W258.
static int open_examined_dir(int at, const char* name, const char* path, uint64_t dev, uint64_t ino)
{
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        report_message(errno == ELOOP || errno == ENOTDIR ? 258 : 16, path);
        return -1;
    }
    file_stat examined;
    examined.full_dev = dev;
    examined.full_ino = ino;
    if (!same_object(fd, examined)) {
        close(fd);
        report_message(258, path);
        return -1;
    }
    return fd;
}

// Visit the entries of the directory open on fd, whose path is in the walk
// path and which was examined as (dev, ino), each directory directly
// followed by its own contents, in the order the file system returns them.
// Every entry is examined, checked and opened through fd, and a
// subdirectory is entered through fd as well, so that no name on the way
// is looked up again while the walk is below it. fd is held while the walk
// is below the directory (one descriptor per level); past HOLD_BELOW_FD it
// is closed meanwhile and opened again by its path afterwards, to be
// listed on only if it is still the same directory. Entries are read a
// buffer at a time. Takes fd over and closes it. Returns nothing.
static void read_dir(walk_handler handler, int fd, uint64_t dev, uint64_t ino)
{
    size_t base = walk_len;
    std::string dir_path = base == 0 ? std::string("/") : std::string(walk_path, base);

    // With -a given twice the directory's own times are put back afterwards.
    file_info kept;
    std::string kept_path;
    bool keep = run_opts.time_reset_level > 1;
    if (keep) {
        kept = walker;
        kept_path = dir_path;
        kept.path = kept_path.data();
        kept.linkname = nullptr;
    }

    set_walk_dir(fd);
    // On the heap: one buffer per level of the descent.
    std::unique_ptr<unsigned char[]> entries(new unsigned char[DIR_READ_BYTES]);
    ssize_t filled = 0;  // bytes of entries read
    ssize_t at = 0;      // offset of the next entry in them
    int dots = 0;
    for (;;) {
        poll_signals();
        if (at >= filled) {
            filled = getdents64(fd, entries.get(), DIR_READ_BYTES);
            at = 0;
            if (filled < 0 && errno == EINTR) {
                filled = 0;
                continue;
            }
            if (filled < 0)
                report_message(18, dir_path.c_str());
            if (filled <= 0)
                break;
        }
        const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(entries.get() + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
            if (++dots > 2)
                break;  // a listing that repeats them is not to be trusted further
            continue;
        }
        if (name[0] == '\0') {
            report_message(34, "do_dir: readdir() bug");
            continue;
        }
        size_t name_len = strlen(name);
        if (base + 1 + name_len > static_cast<size_t>(MAX_PATH_LEN)) {
            std::string lost = std::string(walk_path, base) + "/";
            report_message(37, lost.c_str(), name);
            continue;
        }
        walk_path[base] = '/';
        memcpy(walk_path + base + 1, name, name_len);
        cut_walk_path(base + 1 + name_len);
        walk_name_at = base + 1;

        if (visit_object(handler, false) != 0 && visited_is_dir) {
            uint64_t sub_dev = visited_dev, sub_ino = visited_ino;
            int sub = open_examined_dir(fd, name, walk_path, sub_dev, sub_ino);
            if (sub >= 0) {
                off_t resume = -1;  // where the listing goes on once fd is open again
                if (fd >= HOLD_BELOW_FD) {
                    resume = lseek(fd, 0, SEEK_CUR);
                    close(fd);
                    fd = -1;
                }
                read_dir(handler, sub, sub_dev, sub_ino);
                if (fd < 0) {
                    cut_walk_path(base);
                    fd = open_examined_dir(AT_FDCWD, dir_path.c_str(), dir_path.c_str(), dev, ino);
                    if (fd >= 0 && lseek(fd, resume, SEEK_SET) < 0) {
                        report_message(18, dir_path.c_str());
                        close(fd);
                        fd = -1;
                    }
                    if (fd < 0)
                        break;
                }
                set_walk_dir(fd);
            }
        }
        walk_name_at = 0;
        cut_walk_path(base);
    }
    set_walk_dir(-1);
    walk_name_at = 0;
    cut_walk_path(base);
    if (keep && fd >= 0)
        reset_times(&kept, fd);
    if (fd >= 0)
        close(fd);
}

// Visit the entries of the directory whose path is in the walk path, the
// object the walk has just visited: opened by that path, and read only
// when it is the directory examined. Returns nothing.
void do_dir(walk_handler handler)
{
    std::string dir_path = walk_len == 0 ? std::string("/") : std::string(walk_path, walk_len);
    int fd = open_examined_dir(AT_FDCWD, dir_path.c_str(), dir_path.c_str(), visited_dev, visited_ino);
    if (fd >= 0)
        read_dir(handler, fd, visited_dev, visited_ino);
}

// Walk a list of sibling nodes whose paths continue the walk path. Returns
// nothing.
static void walk_nodes(walk_handler handler, const name_node* node)
{
    size_t base = walk_len;
    for (; node != nullptr; node = node->sibling) {
        poll_signals();
        size_t text_len = strlen(node->text);
        if (base + text_len > static_cast<size_t>(MAX_PATH_LEN)) {
            std::string lost(walk_path, base);
            report_message(37, lost.c_str(), node->text);
            continue;
        }
        memcpy(walk_path + base, node->text, text_len);
        cut_walk_path(base + text_len);
        size_t own_len = walk_len;

        in_descent = false;
        bool named = name_node_named(node);
        if (visit_object(handler, named) != 0) {
            if (session.descend_named_directories && (node->child == nullptr || named) && visited_is_dir) {
                descent_root_dev = visited_dev;
                in_descent = true;
                cut_walk_path(own_len);
                do_dir(handler);
                in_descent = false;
            }
            if (node->child != nullptr) {
                if (own_len + 1 > static_cast<size_t>(MAX_PATH_LEN)) {
                    std::string lost = std::string(walk_path, own_len) + "/";
                    report_message(37, lost.c_str(), node->child->text);
                } else {
                    cut_walk_path(own_len);
                    walk_path[own_len] = '/';
                    cut_walk_path(own_len + 1);
                    walk_nodes(handler, node->child);
                }
            }
        }
        cut_walk_path(base);
    }
}

// The creation and estimate walk over the name tree. Returns nothing.
void walk_tree(walk_handler handler)
{
    cut_walk_path(0);
    in_descent = false;
    walk_nodes(handler, name_tree_top());
    cut_walk_path(0);
}

// The walk of -PF: each listed name, without descent. Returns nothing.
void walk_in_order(walk_handler handler)
{
    std::string name;
    in_descent = false;
    rewind_listed_names();
    while (next_listed_name(name)) {
        poll_signals();
        memcpy(walk_path, name.data(), name.size());
        cut_walk_path(name.size());
        walker = file_info{};
        walker.path = walk_path;
        walker_read_checked = false;
        if (run_opts.apply_pattern_file && !xpat_check(walk_path, XPAT_SELECT, 2))
            walker.skip_reason = "excluded by -X option";
        else if (file_access(walk_path, R_OK, true) != 0)
            walker.skip_reason = "no read permission";
        else
            walker_read_checked = true;
        if (walker.skip_reason != nullptr)
            report_skip(&walker);
        else if (stat_walked(&walker, true))
            handler(&walker);
    }
    cut_walk_path(0);
    // A comparison pass after this one takes the names from the start again.
    rewind_listed_names();
}

// stat_file for a record the walk may hand over: through the walk's open
// directory when it is the walker there. Returns what stat_file returns.
bool stat_walked(file_info* file, bool report)
{
    const char* name;
    int at = walk_at(file, &name);
    return stat_file(file, report, at, name);
}
