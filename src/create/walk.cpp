// The file tree walk: the name tree built from the names given to the
// program, the creation and estimate walk over it, the in-order walk of -PF,
// the name matching of the reading modes, and the status and access wrappers
// that fill the program's own status record.
#include "create/walk.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "config/devtab.h"
#include "format/block.h"
#include "base/end_run.h"
#include "base/messages.h"
#include "base/session.h"
#include "base/signals.h"
#include "select/patterns.h"
#include "sys/timed.h"

namespace {

constexpr int NODE_VISITED = 0x1;  // met by name matching in this pass
constexpr int NODE_NAMED = 0x2;    // a given name ends at this node

// File-system types the flags depend on (statfs f_type).
constexpr long FS_TYPE_NFS = 0x6969;
constexpr long FS_TYPE_SMB = 0x517B;
constexpr long FS_TYPE_AUTOFS = 0x0187;

// Seconds the open that triggers an automounter may take.
constexpr int AUTOMOUNT_OPEN_SECONDS = 30;

// Bytes of directory entries read at a time: a few hundred entries of
// common names, and always more than one of the longest name.
constexpr size_t DIR_READ_BYTES = 16384;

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

struct tree_node {
    char* text;          // the path component (owned)
    tree_node* child;    // first child
    tree_node* sibling;  // next sibling
    int flags;           // NODE_VISITED, NODE_NAMED
};

}  // namespace

static tree_node tree_root = {const_cast<char*>("<root>"), nullptr, nullptr, 0};  // the name tree
static int node_count = 1;        // nodes in the tree, the root included
static int visited_count = 0;     // nodes marked visited by matching
static bool wildcard_used = false;  // a wildcard name matched in this pass

static char walk_path[PATH_BUF];  // path of the object being visited
static size_t walk_len = 0;       // length of walk_path
static char link_buffer[PATH_BUF];  // contents of the last symbolic link examined
static file_info walker;          // the record handed to the walk's handler

static bool in_descent = false;   // the walk is below a directory being descended
static uint64_t descent_root_dev = 0;  // device of the directory the descent started at
static bool visited_is_dir = false;    // the last visited object is a directory
static uint64_t visited_dev = 0;       // and its device

static bool root_dev_known = false;  // the device of "/" has been read
static uint64_t root_dev = 0;        // device of "/"
static bool fs_dev_known = false;    // a file system has been examined
static uint64_t fs_dev = 0;          // device of the last file system examined
static uint32_t fs_flags = 0;        // its file-system flags
static bool fs_local = false;        // it lies on local storage (LOCAL_FS_TYPES)
static bool walker_read_checked = false;  // the walker's object passed the read check of its visit
static bool read_check_at_open = false;   // the handler opens regular files: their open is the read check
static bool walker_read_deferred = false; // the walker's read check is left to that open
// The directory whose entries are being visited, open while the walk is
// in it (-1 otherwise), and where the entry's name starts in walk_path:
// the walker's object is examined, checked and opened through it, which
// spares the system looking up every directory of the path again.
static int walk_dir_fd = -1;
static size_t walk_name_at = 0;

static size_t listed_next = 0;       // next entry of the file list for the in-order forms
static bool listed_default_given = false;  // "." handed out for an empty list
static std::string pending_name;     // in-order matching: the name expected next
static bool name_pending = false;    // pending_name holds a name

// Report why an object was passed over (at verbosity 5), once per object.
// Returns nothing.
static void report_skip(file_info* file)
{
    if (file->skip_reason == nullptr || file->skip_reported)
        return;
    if (run_opts.v >= 5)
        report_message(245, file->path ? file->path : "", file->skip_reason);
    file->skip_reported = true;
}

// Copy length characters of text into a new owned string; returns it.
static char* copy_text(const char* text, size_t length)
{
    char* copy = static_cast<char*>(xalloc(length + 1, true));
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// The child of parent with exactly this component, appended when missing.
// Returns the child.
static tree_node* child_of(tree_node* parent, const char* text, size_t length)
{
    tree_node** link = &parent->child;
    for (; *link != nullptr; link = &(*link)->sibling) {
        if (strlen((*link)->text) == length && memcmp((*link)->text, text, length) == 0)
            return *link;
    }
    tree_node* node = static_cast<tree_node*>(xalloc(sizeof(tree_node), true));
    node->text = copy_text(text, length);
    *link = node;
    ++node_count;
    return node;
}

// Insert the first length characters of name, component by component from
// the first; returns the node of the last component.
static tree_node* insert_name(const char* name, size_t length)
{
    const char* slash = nullptr;
    for (size_t i = length; i > 0; --i) {
        if (name[i - 1] == '/') {
            slash = name + i - 1;
            break;
        }
    }
    if (slash == nullptr)
        return child_of(&tree_root, name, length);
    size_t prefix = static_cast<size_t>(slash - name);
    // Everything before a leading "/" is the empty first component.
    tree_node* parent = prefix == 0 ? child_of(&tree_root, "", 0) : insert_name(name, prefix);
    size_t rest = length - prefix - 1;
    if (rest == 0)
        return parent;  // a trailing "/" adds no component
    return child_of(parent, slash + 1, rest);
}

// Insert a name into the name tree and mark its last node named. Returns 0,
// or -1 when the name is too long (E014).
int add_name(const char* name)
{
    size_t length = strlen(name);
    if (length > static_cast<size_t>(MAX_PATH_LEN)) {
        report_message(14, name, MAX_PATH_LEN);
        return -1;
    }
    if (length == 0)
        return 0;
    tree_node* node = insert_name(name, length);
    node->flags |= NODE_NAMED;
    return 0;
}

// Release a node list and everything below it. Returns nothing.
static void free_nodes(tree_node* node)
{
    while (node != nullptr) {
        tree_node* next = node->sibling;
        free_nodes(node->child);
        free(node->text);
        free(node);
        node = next;
    }
}

// Release the whole name tree and the in-order state. Returns nothing.
void free_name_tree()
{
    free_nodes(tree_root.child);
    tree_root.child = nullptr;
    tree_root.flags = 0;
    node_count = 1;
    visited_count = 0;
    wildcard_used = false;
    listed_next = 0;
    listed_default_given = false;
    name_pending = false;
}

// Count the named nodes below node (its siblings included). Returns the count.
static int count_named(const tree_node* node)
{
    int count = 0;
    for (; node != nullptr; node = node->sibling)
        count += ((node->flags & NODE_NAMED) ? 1 : 0) + count_named(node->child);
    return count;
}

// Number of nodes marked named. Returns it.
int named_count()
{
    return count_named(tree_root.child);
}

// ---------------------------------------------------------------------------
// The listed names of the in-order forms

// The next name of the file list: the name arguments in order ("." when there
// are none), or the lines of standard input. Returns false when the list is
// exhausted.
static bool next_listed_name(std::string& name)
{
    if (!run_ctx.files_from_stdin) {
        if (listed_next < run_opts.files.size()) {
            name = run_opts.files[listed_next++];
            return true;
        }
        if (run_opts.files.empty() && !listed_default_given) {
            listed_default_given = true;
            name.assign(1, '.');
            return true;
        }
        return false;
    }
    char* line = nullptr;
    size_t capacity = 0;
    bool found = false;
    for (;;) {
        poll_signals();
        errno = 0;
        ssize_t length = getline(&line, &capacity, stdin);
        if (length < 0) {
            if (errno == EINTR) {
                clearerr(stdin);
                continue;
            }
            break;
        }
        if (length > 0 && line[length - 1] == '\n')
            line[--length] = '\0';
        if (length == 0)
            continue;
        if (length > MAX_PATH_LEN) {
            // A cut name would name some other object: the line is left out.
            line[MAX_PATH_LEN] = '\0';
            report_message(135, line, MAX_PATH_LEN);
            continue;
        }
        name = line;  // getline ends the line with a NUL
        found = true;
        break;
    }
    free(line);
    return found;
}

// ---------------------------------------------------------------------------
// Status and access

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

// Fill the record's status from the object (a symbolic link is not followed)
// with the file-system flags, and read a symbolic link's contents as the link
// target. Returns false when the object cannot be examined (W013, E072 when
// reporting).
bool stat_file(file_info* file, bool report)
{
    if (!root_dev_known) {
        struct stat root;
        if (stat("/", &root) == 0)
            root_dev = root.st_dev;
        root_dev_known = true;
    }
    const char* path = file->path != nullptr && file->path[0] != '\0' ? file->path : "/";

    const char* colon = strchr(path, ':');
    while (colon != nullptr && strncmp(colon + 1, "/dev/", 5) != 0)
        colon = strchr(colon + 1, ':');
    if (colon != nullptr) {
        // A device on another host cannot be examined from here.
        errno = EREMOTE;
        if (report)
            report_message(13, path);
        return false;
    }

    // For another user than root, an object in a directory he cannot
    // search is one he cannot examine: the same W013 whether it is there
    // or not, so that nothing tells him which.
    const char* name = path;
    int at = file->path == path ? walk_at(file, &name) : AT_FDCWD;
    struct stat st;
    if ((run_ctx.real_uid != 0 && access(holding_directory(path).c_str(), X_OK) != 0) ||
        fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (report)
            report_message(13, path);
        return false;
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
        if (lstat(path, &st) != 0) {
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
static int link_access(const char* path, int mode, bool report)
{
    if (run_ctx.real_uid == 0 || access(holding_directory(path).c_str(), X_OK) == 0)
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
// (is_link): the system's check, made through the walk's open directory.
// Returns 0 or -1.
static int known_file_access(const file_info* file, int mode, bool is_link, bool report)
{
    if (is_link && !(mode & W_OK))
        return link_access(file->path, mode, report);
    const char* name;
    int at = walk_at(file, &name);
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
// himself (W043 for others', as in a run without privileges). Returns
// nothing; W043 on failure.
void reset_times(file_info* file)
{
    if (!run_opts.a)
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
    int result = utimensat(AT_FDCWD, file->path, times, AT_SYMLINK_NOFOLLOW);
    if (result != 0)
        report_message(43, file->path);
}

// ---------------------------------------------------------------------------
// The walk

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
    if (is_dir && run_opts.X && !xpat_check(path, XPAT_SELECT, 2))
        return "excluded by -X option";
    if (is_dir && run_opts.depth_limit >= 0 && path_depth(path) > run_opts.depth_limit)
        return "too deep";
    if (run_opts.R && (s.fsflags & (FS_SPECIAL | FS_REMOTE)) == (FS_SPECIAL | FS_REMOTE))
        return "remote filesystem";
    if (in_descent && run_opts.m && s.full_dev != descent_root_dev)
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
    if (!stat_file(&walker, true))
        return 0;
    visited_is_dir = S_ISDIR(walker.stat.mode);
    visited_dev = walker.stat.full_dev;
    if (!is_selected(&walker)) {
        report_skip(&walker);
        return 0;
    }
    bool hand_over = run_opts.PP || named || in_descent;
    const char* earlier = walker.skip_reason;
    const char* reason = walk_exclusion(path);
    bool call = hand_over && earlier == nullptr && (reason == nullptr || handed_over_anyway(reason));
    // A regular file the handler opens for reading is checked by that open
    // (W058 when refused), which answers the same question: no access()
    // before it.
    bool defer = read_check_at_open && call && S_ISREG(walker.stat.mode);
    if (!defer && known_file_access(&walker, R_OK, S_ISLNK(walker.stat.mode), true) != 0)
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

// Visit the entries of the directory at the walk path, each directory
// directly followed by its own contents, in the order the file system
// returns them. At most one directory is open during the whole descent:
// the directory is closed before the walk goes down into a subdirectory,
// and opened again at the noted read position only when the entries read
// so far are used up. Entries are read a buffer at a time and taken from
// the buffer after a descent too, so a directory of files costs one open
// and a directory of subdirectories no reopen per entry. Returns nothing.
void do_dir(walk_handler handler)
{
    size_t base = walk_len;
    std::string dir_path = base == 0 ? std::string("/") : std::string(walk_path, base);

    // With -a given twice the directory's own times are put back afterwards.
    file_info kept;
    std::string kept_path;
    bool keep = run_opts.a > 1;
    if (keep) {
        kept = walker;
        kept_path = dir_path;
        kept.path = kept_path.data();
        kept.linkname = nullptr;
    }

    // Opened (and opened again below) with the invoking user's rights: the
    // path may lead to another directory by then, to be listed only if he
    // could list it himself.
    int fd = open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        report_message(16, dir_path.c_str());
        return;
    }
    walk_dir_fd = fd;
    // On the heap: one buffer per level of the descent.
    std::unique_ptr<unsigned char[]> entries(new unsigned char[DIR_READ_BYTES]);
    ssize_t filled = 0;  // bytes of entries read
    ssize_t at = 0;      // offset of the next entry in them
    off_t position = 0;  // read position after the last entry taken
    int dots = 0;
    for (;;) {
        poll_signals();
        if (at >= filled) {
            if (fd < 0) {
                fd = open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (fd < 0) {
                    report_message(16, dir_path.c_str());
                    break;
                }
                walk_dir_fd = fd;
                if (lseek(fd, position, SEEK_SET) < 0) {
                    report_message(18, dir_path.c_str());
                    break;
                }
            }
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
        position = static_cast<off_t>(entry->d_off);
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
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
            walk_dir_fd = -1;
            do_dir(handler);
        }
        walk_name_at = 0;
        cut_walk_path(base);
    }
    walk_dir_fd = -1;
    walk_name_at = 0;
    if (fd >= 0)
        close(fd);
    if (keep)
        reset_times(&kept);
}

// Walk a list of sibling nodes whose paths continue the walk path. Returns
// nothing.
static void walk_nodes(walk_handler handler, tree_node* node)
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
        bool named = (node->flags & NODE_NAMED) != 0;
        if (visit_object(handler, named) != 0) {
            if (run_opts.PE && (node->child == nullptr || named) && visited_is_dir) {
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
    walk_nodes(handler, tree_root.child);
    cut_walk_path(0);
}

// The walk of -PF: each listed name, without descent. Returns nothing.
void walk_in_order(walk_handler handler)
{
    std::string name;
    in_descent = false;
    listed_next = 0;
    listed_default_given = false;
    while (next_listed_name(name)) {
        poll_signals();
        memcpy(walk_path, name.data(), name.size());
        cut_walk_path(name.size());
        walker = file_info{};
        walker.path = walk_path;
        walker_read_checked = false;
        if (run_opts.X && !xpat_check(walk_path, XPAT_SELECT, 2))
            walker.skip_reason = "excluded by -X option";
        else if (file_access(walk_path, R_OK, true) != 0)
            walker.skip_reason = "no read permission";
        else
            walker_read_checked = true;
        if (walker.skip_reason != nullptr)
            report_skip(&walker);
        else if (stat_file(&walker, true))
            handler(&walker);
    }
    cut_walk_path(0);
    // A comparison pass after this one takes the names from the start again.
    listed_next = 0;
    listed_default_given = false;
}

// ---------------------------------------------------------------------------
// Name matching for the reading modes

// True when this pass verifies the archive that the run has just written
// (-cd, -ci): every file in it was selected by the creation pass.
static bool verifying_creation()
{
    return run_opts.c && run_ctx.pass_letter != 'c';
}

// True in the modes that compare paths as given: creation and estimate,
// and the verification of a creation, whose names were taken as given and
// whose archive holds the paths the walk made of them.
static bool paths_as_given()
{
    return run_ctx.pass_letter == 'c' || run_ctx.pass_letter == 'e' || verifying_creation();
}

// Mark a node visited, counting it once. Returns nothing.
static void mark_visited(tree_node* node)
{
    if (!(node->flags & NODE_VISITED)) {
        node->flags |= NODE_VISITED;
        ++visited_count;
    }
}

// Match the rest of a path against node's subtree. A named node takes its
// own path and everything below it, even where other names continue below
// it. Returns 1 to 4.
static int match_node(tree_node* node, const char* rest)
{
    mark_visited(node);
    bool named = (node->flags & NODE_NAMED) != 0;
    if (node->child == nullptr)
        return *rest == '\0' ? 2 : 3;
    if (*rest == '\0')
        return named ? 2 : 1;
    const char* end = strchr(rest, '/');
    std::string component = end ? std::string(rest, static_cast<size_t>(end - rest)) : std::string(rest);
    const char* next = end ? end + 1 : rest + strlen(rest);
    if (!component.empty()) {
        while (*next == '/')  // "a//b" names the same as "a/b"
            ++next;
    }
    int result = 4;
    for (tree_node* child = node->child; child != nullptr; child = child->sibling) {
        if (component == child->text) {
            result = match_node(child, next);
            break;
        }
    }
    for (tree_node* child = node->child; result == 4 && child != nullptr; child = child->sibling) {
        if (component == child->text)
            continue;
        const char* error = nullptr;
        int matched = wildmatch(component.c_str(), child->text, 0, &error);
        if (error != nullptr) {
            report_message(55, child->text, error);
            end_run();
        }
        if (matched) {
            wildcard_used = true;
            result = match_node(child, next);
        }
    }
    if ((result == 1 || result == 4) && named)
        result = 3;
    return result;
}

// The named node of the reading modes' top name: "." (or "./"), which
// stands for everything stored below "./" in every form MATCHLEVEL makes
// equal to it, and at MATCHLEVEL 2 also "/", which that level makes the
// same as "./". Returns the node, or nullptr when no such name was given.
static tree_node* top_name_node(int level)
{
    for (tree_node* child = tree_root.child; child != nullptr; child = child->sibling) {
        if (!(child->flags & NODE_NAMED))
            continue;
        if (strcmp(child->text, ".") == 0 || (level >= 2 && child->text[0] == '\0'))
            return child;
    }
    return nullptr;
}

// Match an archived path against the names given: tree matching, or with
// -PF (and E off) the listed names one after another. The verification of
// a creation takes every file, and marks only which names it met.
// Returns 1 to 5.
int name_match(file_info* file)
{
    const char* path = file->path != nullptr ? file->path : "";
    if (verifying_creation()) {
        match_node(&tree_root, path);
        return 3;
    }
    if (run_opts.PF && !run_opts.PE) {
        if (!name_pending) {
            if (!next_listed_name(pending_name))
                return 5;
            name_pending = true;
        }
        bool same = paths_as_given() ? strcmp(path, pending_name.c_str()) == 0
                                     : same_path(path, pending_name.c_str(), gparams.MATCHLEVEL) == 1;
        if (same && is_selected(file)) {
            name_pending = false;
            return 3;
        }
        return 4;
    }
    tree_node* top = nullptr;
    if (!paths_as_given()) {
        path = match_form(path, gparams.MATCHLEVEL);
        top = top_name_node(gparams.MATCHLEVEL);
    }
    int result = match_node(&tree_root, path);
    // Below the top name lies every path of the relative forms where
    // MATCHLEVEL makes them equal; at level 2 an absolute path is one of
    // them. At level 0 "." takes only what is stored as "./".
    if (top != nullptr && (result == 1 || result == 4) && gparams.MATCHLEVEL >= 1 &&
        (gparams.MATCHLEVEL >= 2 || path[0] != '/')) {
        mark_visited(top);
        result = 3;
    }
    // Paths below the top name may come anywhere in the archive, so the
    // pass never stops early while it is given.
    if (result == 4 && top == nullptr && node_count > 1 && visited_count >= node_count && !wildcard_used)
        result = 5;
    return result;
}

// Report the unvisited named nodes below node, whose paths continue path.
// Returns nothing.
static void report_leaves(const tree_node* node, std::string& path, void (*reporter)(const char*))
{
    size_t base = path.size();
    for (; node != nullptr; node = node->sibling) {
        size_t text_len = strlen(node->text);
        if (base + text_len > static_cast<size_t>(MAX_PATH_LEN)) {
            report_message(37, path.c_str(), node->text);
            continue;
        }
        path.append(node->text);
        // "." is reported too: a name that met nothing, the default "." of a
        // verified creation included, must never pass for one that did.
        if ((node->flags & (NODE_VISITED | NODE_NAMED)) == NODE_NAMED)
            reporter(path.empty() ? "/" : path.c_str());
        if (node->child == nullptr) {
            // a leaf: nothing below it
        } else if (base + text_len + 1 > static_cast<size_t>(MAX_PATH_LEN)) {
            std::string lost = path + "/";
            report_message(37, lost.c_str(), node->child->text);
        } else {
            path.push_back('/');
            report_leaves(node->child, path, reporter);
        }
        path.resize(base);
    }
}

// After a read pass: call reporter for every name no path matched.
// Returns nothing.
void report_unmatched(void (*reporter)(const char* path))
{
    if (visited_count >= node_count)
        return;
    std::string path;
    report_leaves(tree_root.child, path, reporter);
}

// Clear the visited marks below node (siblings included). Returns nothing.
static void clear_node_marks(tree_node* node)
{
    for (; node != nullptr; node = node->sibling) {
        node->flags &= ~NODE_VISITED;
        clear_node_marks(node->child);
    }
}

// Clear every visited mark, the visited count and the wildcard mark, so that
// a later pass starts afresh. Returns nothing.
void clear_marks()
{
    tree_root.flags &= ~NODE_VISITED;
    clear_node_marks(tree_root.child);
    visited_count = 0;
    wildcard_used = false;
    listed_next = 0;
    listed_default_given = false;
    name_pending = false;
}
