// The place of a restored entry, reached through directory descriptors.
//
// A path looked up again for every system call can be redirected between
// two of them by whoever may write a directory on the way: a directory
// swapped for a symbolic link sends the next open, mkdir or chown wherever
// the link points. So the restore never acts on a path. It opens the
// starting directory once, takes each component with O_NOFOLLOW (or the
// rest of a path at once with openat2 and RESOLVE_NO_SYMLINKS where the
// kernel has it), and decides about a symbolic link on the way from the
// owners of the objects it holds open, never from a name looked up before.
//
// The directories reached stay open as a chain from the starting directory
// (an archive holds a directory's entries together, and a tree depth
// first), so the next entry of the same directory, or of a neighbour, needs
// no lookup at all.
#include "restore/place.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "format/block.h"
#include "base/messages.h"
#include "base/session.h"
#include "restore/file_writer.h"

// fchmodat2 has the same number on every Linux architecture but Alpha;
// C libraries older than the call do not name it.
#if defined(__linux__) && !defined(SYS_fchmodat2) && !defined(__alpha__)
#define SYS_fchmodat2 452
#endif

#if defined(SYS_openat2) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define HAVE_OPENAT2 1
#endif

// Most directories of the chain held open at once; shallower ones are
// closed first (they are reached again from the starting directory).
constexpr size_t HELD_MAX = 64;
// Most symbolic links followed while reaching one place.
constexpr int LINKS_MAX = 40;
// Tries at a component that changes between a directory and something else
// while it is taken.
constexpr int STEP_TRIES = 8;

// One directory of the chain.
struct held_dir {
    std::string name;         // the component of the entry paths it stands for
    int fd = -1;              // open on it, or -1 when not held
    bool known = false;       // st below was filled
    struct stat st;
    int mode_later = -1;      // archived mode given when it is let go, or -1
    std::string path;         // the entry's path, for W041 then
};

// Times to put back on a restored directory.
struct kept_times {
    uint32_t atime = 0, mtime = 0;
};

static int start_fds[2] = {-1, -1};         // the working directory [0] and "/" [1], opened once
static int chain_kind = -1;                 // start of the chain: 0 relative, 1 absolute, -1 none
static std::vector<held_dir> chain;         // directories from the start down, each inside the one before
static struct stat start_st[2];             // status of the starting directories
static bool start_known[2] = {false, false};
static std::set<std::pair<dev_t, ino_t>> restored_links;           // links this run made
static std::map<std::pair<dev_t, ino_t>, kept_times> restored_dirs;  // directories this run restored
static int pending_fd = -1;                 // restored directory entries were made in last
static kept_times pending_times;            // its archived times
#ifdef HAVE_OPENAT2
static int openat2_state = 0;               // 1 works, -1 the kernel has none, 0 not tried
#endif

// The starting directory for paths of this kind, opened on first use; -1
// after W057.
static int start_fd(int kind, const char* path, bool quiet)
{
    if (start_fds[kind] < 0) {
        start_fds[kind] = open(kind ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (start_fds[kind] < 0 && !quiet)
            report_message(57, path);
    }
    return start_fds[kind];
}

// Make an act on a held directory: what it meets goes to events (on the
// writer thread), or is reported. Returns nothing.
static void run_dir_act(const dir_act& act, std::vector<writer_event>* events)
{
    if (act.put_back_times) {
        struct timespec times[2] = {{static_cast<time_t>(act.atime), 0}, {static_cast<time_t>(act.mtime), 0}};
        utimensat(act.fd, "", times, AT_EMPTY_PATH);
    }
    if (act.mode_later >= 0 && mode_of_handle(act.fd, static_cast<mode_t>(act.mode_later)) != 0) {
        if (events != nullptr)
            events->push_back(writer_event{41, errno});
        else
            report_message(41, act.path.c_str());
    }
    if (act.close)
        close(act.fd);
}

// Make the act once the files handed to the writer thread before it are
// done (a file it drops is removed from the directory first, and the
// directory stays open for that), or at once when none is. Returns nothing.
static void act_on_dir(dir_act& act)
{
    act.run = run_dir_act;
    if (!file_writer_queue_dir_act(act))
        run_dir_act(act, nullptr);
}

// Give the directory open on fd its archived mode (when mode_later is one;
// path names it in W041) and close it, behind the files handed to the
// writer thread that may still be removed from it. Returns nothing.
static void close_dir(int fd, int mode_later, const char* path)
{
    dir_act act;
    act.fd = fd;
    act.mode_later = mode_later;
    if (mode_later >= 0)
        act.path = path;
    act.close = true;
    act_on_dir(act);
}

// Put back the times of the restored directory entries were made in last.
// Returns nothing.
static void put_back_pending()
{
    if (pending_fd < 0)
        return;
    dir_act act;
    act.fd = pending_fd;
    act.put_back_times = true;
    act.atime = pending_times.atime;
    act.mtime = pending_times.mtime;
    pending_fd = -1;
    act_on_dir(act);
}

// Close the held descriptor of the chain entry; returns nothing.
static void let_go(held_dir& entry)
{
    if (entry.fd < 0)
        return;
    if (entry.fd == pending_fd)
        put_back_pending();
    int fd = entry.fd;
    entry.fd = -1;
    close_dir(fd, entry.mode_later, entry.path.c_str());
}

// Cut the chain to its first length entries; returns nothing.
static void cut_chain(size_t length)
{
    while (chain.size() > length) {
        let_go(chain.back());
        chain.pop_back();
    }
}

// Add an entry to the chain (fd -1 for one not held), closing the
// shallowest held ones beyond HELD_MAX. Returns nothing.
static void push_chain(std::string_view name, int fd, const struct stat* st)
{
    held_dir entry;
    entry.name.assign(name.data(), name.size());
    entry.fd = fd;
    if (st != nullptr) {
        entry.st = *st;
        entry.known = true;
    }
    chain.push_back(std::move(entry));
    size_t held = 0;
    for (const held_dir& h : chain)
        held += h.fd >= 0;
    for (size_t i = 0; held > HELD_MAX && i + 1 < chain.size(); ++i) {
        if (chain[i].fd >= 0) {
            let_go(chain[i]);
            --held;
        }
    }
}

// Split path into its components, leaving out empty ones and ".". Returns
// nothing.
static void split_path(const char* path, std::vector<std::string_view>* parts)
{
    parts->clear();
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
        parts->emplace_back(start, length);
    }
}

// Open the directory name in at without following a link. Returns the
// descriptor or -1 (errno set).
static int open_dir_at(int at, const char* name)
{
    return openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// What stepping into one component needs to know and report.
struct step_context {
    const char* path;   // the entry's path, for messages
    bool quiet;
    int links_left = LINKS_MAX;
};

static int step_into(int at, const std::string& name, const std::string& shown, step_context* ctx,
                     int* fd);

// Owner of the directory open on fd; (uid_t)-1 when it cannot be had.
static uid_t owner_of(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Walk the directories parts[0 .. count) of the link contents text from
// the directory base. Returns 0 with *fd open on the last one reached (a
// descriptor of the caller's), or -1 after its message.
static int walk_link_dirs(int base, const char* text, const std::vector<std::string_view>& parts,
                          size_t count, step_context* ctx, int* fd)
{
    int current = openat(base, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (current < 0) {
        if (!ctx->quiet)
            report_message(57, ctx->path);
        return -1;
    }
    for (size_t i = 0; i < count; ++i) {
        std::string_view part = parts[i];
        std::string shown(text, static_cast<size_t>(part.data() + part.size() - text));
        int next = -1;
        int result = step_into(current, std::string(part), shown, ctx, &next);
        close(current);
        if (result != 0) {
            // A link leading nowhere: nothing is ever made through it.
            if (result > 0 && !ctx->quiet) {
                errno = ENOENT;
                report_message(57, ctx->path);
            }
            return -1;
        }
        current = next;
    }
    *fd = current;
    return 0;
}

// In a privileged run a link of an ordinary user, or one in such a user's
// directory, may lead only to that user's own object: he could otherwise
// send the restore into a directory of anyone else's. True when the step
// from the link (status link) in the directory of owner dir_owner to an
// object of owner target_owner may be taken.
static bool safe_step(uid_t dir_owner, const struct stat& link, uid_t target_owner)
{
    if (geteuid() != 0)
        return true;  // the system checks each act against the user's own rights
    return (dir_owner == 0 || target_owner == dir_owner) && (link.st_uid == 0 || target_owner == link.st_uid);
}

// Read the link held open on link_fd (status link) unless this run made it:
// its owner and its contents are those of one and the same link. Returns 0
// with its contents in target, or -1 after W254 or W057.
static int read_link(int link_fd, const struct stat& link, step_context* ctx, char (&target)[PATH_BUF])
{
    if (restored_links.count({link.st_dev, link.st_ino})) {
        if (!ctx->quiet)
            report_message(254, ctx->path);
        return -1;
    }
    ssize_t length = --ctx->links_left < 0 ? (errno = ELOOP, -1)
                                           : readlinkat(link_fd, "", target, sizeof target);
    if (length >= static_cast<ssize_t>(sizeof target)) {
        errno = ENAMETOOLONG;
        length = -1;
    }
    if (length < 0) {
        if (!ctx->quiet)
            report_message(57, ctx->path);
        return -1;
    }
    target[length] = '\0';
    return 0;
}

// Follow the symbolic link held open on link_fd (status link), in the
// directory at, to the directory it leads to. Returns 0 with *fd open on
// it, or -1 after W254, E255 or W057.
static int follow_link(int at, int link_fd, const struct stat& link, const std::string& shown,
                       step_context* ctx, int* fd)
{
    char target[PATH_BUF];
    if (read_link(link_fd, link, ctx, target) != 0)
        return -1;
    int base = target[0] == '/' ? start_fd(1, ctx->path, ctx->quiet) : at;
    if (base < 0)
        return -1;
    std::vector<std::string_view> parts;
    split_path(target, &parts);
    int current = -1;
    if (walk_link_dirs(base, target, parts, parts.size(), ctx, &current) != 0)
        return -1;
    if (!safe_step(owner_of(at), link, owner_of(current))) {
        close(current);
        if (!ctx->quiet)
            report_message(255, ctx->path, shown.c_str());
        return -1;
    }
    *fd = current;
    return 0;
}

// Step from the directory at into the component name (shown in messages as
// shown). Returns 0 with *fd open on the directory, 1 when nothing is
// there, -1 after its message.
static int step_into(int at, const std::string& name, const std::string& shown, step_context* ctx,
                     int* fd)
{
    // A name that is swapped between a directory and something else while
    // it is taken is taken again, a few times.
    for (int attempt = 0;; ++attempt) {
        *fd = open_dir_at(at, name.c_str());
        if (*fd >= 0)
            return 0;
        if (errno == ENOENT)
            return 1;
        if (errno != ENOTDIR && errno != ELOOP)
            break;
        // Not a directory: the object itself, held open, says what it is.
        int object = openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (object < 0) {
            if (errno == ENOENT)
                return 1;
            break;
        }
        if (fstat(object, &st) != 0) {
            close(object);
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            int result = follow_link(at, object, st, shown, ctx, fd);
            close(object);
            return result;
        }
        close(object);
        errno = ENOTDIR;
        if (!S_ISDIR(st.st_mode) || attempt >= STEP_TRIES)
            break;
    }
    if (!ctx->quiet)
        report_message(57, ctx->path);
    return -1;
}

#ifdef HAVE_OPENAT2
// The rest of a path at once, refusing any symbolic link on the way.
// Returns the descriptor, or -1 (errno set; ENOSYS when the kernel has no
// openat2).
static int open_dirs_at(int at, const std::string& rest)
{
    if (openat2_state < 0) {
        errno = ENOSYS;
        return -1;
    }
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, at, rest.c_str(), &how, sizeof how));
    if (fd >= 0) {
        openat2_state = 1;
    } else if (openat2_state == 0 && (errno == ENOSYS || errno == EPERM || errno == EINVAL ||
                                      errno == E2BIG)) {
        // No openat2 (or a filter that refuses it): components one by one.
        openat2_state = -1;
        errno = ENOSYS;
    }
    return fd;
}
#endif

int mode_of_handle(int fd, mode_t mode)
{
    if (fchmod(fd, mode) == 0)
        return 0;
    if (errno != EBADF)
        return -1;
    // A descriptor that only names the object (O_PATH), which fchmod does
    // not take. Objects are made with their mode where that can be, so
    // most need nothing more.
    struct stat st;
    if (fstat(fd, &st) == 0 && (st.st_mode & 07777) == mode)
        return 0;
#ifdef SYS_fchmodat2
    // The descriptor itself, where the kernel has fchmodat2.
    static std::atomic<bool> no_fchmodat2{false};  // also asked on the writer thread
    if (!no_fchmodat2) {
        if (syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOSYS && errno != EINVAL && errno != EPERM)
            return -1;
        no_fchmodat2 = errno == ENOSYS;
    }
#endif
    // Else through its entry in /proc, which leads to that very object
    // (where /proc is mounted).
    char handle[32];
    snprintf(handle, sizeof handle, "/proc/self/fd/%d", fd);
    return chmod(handle, mode);
}

// Make the missing directory name in at with the status given and open it.
// Returns 0 with *fd, or -1 after W057 or E071 (shown names it).
static int make_dir_on_way(int at, const std::string& name, const std::string& shown,
                           const file_stat* status, step_context* ctx, int* fd)
{
    if (mkdirat(at, name.c_str(), status->mode & 07777) != 0 && errno != EEXIST) {
        if (!ctx->quiet)
            report_message(errno == EACCES || errno == EPERM || errno == EROFS ? 57 : 71,
                           errno == EACCES || errno == EPERM || errno == EROFS ? ctx->path
                                                                                : shown.c_str());
        return -1;
    }
    // Taken as found: made now, by someone else meanwhile, or a link put
    // there in between (which step_into judges as any other).
    int result = step_into(at, name, shown, ctx, fd);
    if (result > 0) {
        errno = ENOENT;
        if (!ctx->quiet)
            report_message(71, shown.c_str());
    }
    if (result != 0)
        return -1;
    // The new directory gets the default status: the process's ids and
    // mode, the time now.
    struct timespec now[2] = {{static_cast<time_t>(status->atime), 0},
                              {static_cast<time_t>(status->mtime), 0}};
    if (fchownat(*fd, "", status->uid, status->gid, AT_EMPTY_PATH) != 0)
        report_message(42, shown.c_str());
    if (mode_of_handle(*fd, status->mode & 07777) != 0)
        report_message(41, shown.c_str());
    if (utimensat(*fd, "", now, AT_EMPTY_PATH) != 0)
        report_message(43, shown.c_str());
    return 0;
}

// Status of the directory the place stands in (level -1: the start).
static const struct stat* place_status(const entry_place* place)
{
    if (place->level < 0) {
        int kind = place->dir == start_fds[1] ? 1 : 0;
        if (!start_known[kind] && place->dir >= 0 && fstat(place->dir, &start_st[kind]) == 0)
            start_known[kind] = true;
        return start_known[kind] ? &start_st[kind] : nullptr;
    }
    if (static_cast<size_t>(place->level) >= chain.size())
        return nullptr;
    held_dir& entry = chain[static_cast<size_t>(place->level)];
    if (!entry.known && entry.fd >= 0 && fstat(entry.fd, &entry.st) == 0)
        entry.known = true;
    return entry.known ? &entry.st : nullptr;
}

int find_place(const char* path, int flags, const file_stat* dir_status, entry_place* place)
{
    static std::vector<std::string_view> parts;
    step_context ctx;
    ctx.path = path;
    ctx.quiet = (flags & PLACE_QUIET) != 0;
    int kind = path[0] == '/' ? 1 : 0;
    int start = start_fd(kind, path, ctx.quiet);
    if (start < 0)
        return -1;
    split_path(path, &parts);
    place->owned = false;
    if (parts.empty()) {
        place->dir = start;
        place->name.assign(1, '.');
        place->level = -1;
        return PLACE_FOUND;
    }
    std::string_view last = parts.back();
    parts.pop_back();
    place->name.assign(last.data(), last.size());

    if (chain_kind != kind) {
        cut_chain(0);
        chain_kind = kind;
    }
    size_t common = 0;
    while (common < chain.size() && common < parts.size() && chain[common].name == parts[common])
        ++common;
    cut_chain(common);
    while (!chain.empty() && chain.back().fd < 0)
        chain.pop_back();
    size_t done = chain.size();
    int at = done == 0 ? start : chain.back().fd;

#ifdef HAVE_OPENAT2
    if (parts.size() - done >= 2) {
        // Several directories to reach: at once when none is a link.
        const char* from = parts[done].data();
        std::string rest(from, static_cast<size_t>(parts.back().data() + parts.back().size() - from));
        int fd = open_dirs_at(at, rest);
        if (fd >= 0) {
            for (size_t i = done; i + 1 < parts.size(); ++i)
                push_chain(parts[i], -1, nullptr);
            push_chain(parts.back(), fd, nullptr);
            done = parts.size();
            at = fd;
        }
    }
#endif
    for (; done < parts.size(); ++done) {
        std::string name(parts[done]);
        std::string shown(path, static_cast<size_t>(parts[done].data() + parts[done].size() - path));
        int fd = -1;
        int result = step_into(at, name, shown, &ctx, &fd);
        if (result > 0) {
            if (!(flags & PLACE_MAKE))
                return PLACE_MISSING;
            entry_place in;
            in.dir = at;
            in.level = static_cast<int>(chain.size()) - 1;
            if (make_dir_on_way(at, name, shown, dir_status, &ctx, &fd) != 0)
                return -1;
            note_made_in(&in);
        } else if (result < 0) {
            return -1;
        }
        push_chain(parts[done], fd, nullptr);
        at = fd;
    }
    place->dir = at;
    place->level = static_cast<int>(chain.size()) - 1;
    return PLACE_FOUND;
}

int find_place_apart(const char* path, const char* for_entry, entry_place* place)
{
    std::vector<std::string_view> parts;
    step_context ctx;
    ctx.path = for_entry;
    ctx.quiet = false;
    int kind = path[0] == '/' ? 1 : 0;
    int start = start_fd(kind, for_entry, false);
    place->owned = false;
    place->level = -1;
    if (start < 0)
        return -1;
    split_path(path, &parts);
    if (parts.empty()) {
        place->dir = start;
        place->name.assign(1, '.');
        return PLACE_FOUND;
    }
    std::string_view last = parts.back();
    parts.pop_back();
    place->name.assign(last.data(), last.size());
    // Held already when the chain stands for the same directories.
    if (chain_kind == kind && chain.size() >= parts.size()) {
        size_t same = 0;
        while (same < parts.size() && chain[same].name == parts[same])
            ++same;
        if (same == parts.size() && (same == 0 || chain[same - 1].fd >= 0)) {
            place->dir = same == 0 ? start : chain[same - 1].fd;
            place->level = static_cast<int>(same) - 1;
            return PLACE_FOUND;
        }
    }
    int at = start;
    for (std::string_view part : parts) {
        std::string shown(path, static_cast<size_t>(part.data() + part.size() - path));
        int fd = -1;
        int result = step_into(at, std::string(part), shown, &ctx, &fd);
        if (at != start)
            close(at);
        if (result != 0)
            return result > 0 ? PLACE_MISSING : -1;
        at = fd;
    }
    place->dir = at;
    place->owned = at != start;
    return PLACE_FOUND;
}

void release_place(entry_place* place)
{
    if (place->owned && place->dir >= 0)
        close(place->dir);
    place->owned = false;
    place->dir = -1;
}

void hold_restored_dir(const entry_place* place, int fd, const struct stat& st, uint32_t atime,
                       uint32_t mtime, int mode_later, const char* path)
{
    restored_dirs[{st.st_dev, st.st_ino}] = kept_times{atime, mtime};
    // The chain goes on into it when it ends at the place's directory. Its
    // status is taken again when needed: st was had before the directory
    // got its archived owner, and place_owner must give the owner it has.
    if (!place->owned && place->name != "." && place->level == static_cast<int>(chain.size()) - 1) {
        push_chain(place->name, fd, nullptr);
        chain.back().mode_later = mode_later;
        if (mode_later >= 0)
            chain.back().path = path;
        return;
    }
    close_dir(fd, mode_later, path);
}

void note_made_in(const entry_place* place)
{
    if (restored_dirs.empty() || place->dir < 0)
        return;
    if (place->dir == pending_fd)
        return;
    put_back_pending();
    const struct stat* st = place_status(place);
    if (st == nullptr || place->owned)
        return;
    auto found = restored_dirs.find({st->st_dev, st->st_ino});
    if (found == restored_dirs.end())
        return;
    pending_fd = place->dir;
    pending_times = found->second;
}

uid_t place_owner(const entry_place* place)
{
    if (place->owned) {
        struct stat st;
        return fstat(place->dir, &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
    }
    const struct stat* st = place_status(place);
    return st != nullptr ? st->st_uid : static_cast<uid_t>(-1);
}

void note_restored_link(dev_t dev, ino_t ino)
{
    restored_links.insert({dev, ino});
}

void finish_places()
{
    // Every directory still held gets its archived mode now.
    put_back_pending();
    cut_chain(0);
}

void reset_places()
{
    put_back_pending();
    cut_chain(0);
    file_writer_sync();  // files in the starting directories are finished before they close
    chain_kind = -1;
    for (int kind = 0; kind < 2; ++kind) {
        if (start_fds[kind] >= 0)
            close(start_fds[kind]);
        start_fds[kind] = -1;
        start_known[kind] = false;
    }
    restored_links.clear();
    restored_dirs.clear();
}

int open_at_place(const entry_place* place, int flags, const char* path)
{
    step_context ctx;
    ctx.path = path;
    ctx.quiet = false;
    int at = place->dir;
    bool own_at = false;
    std::string name = place->name;
    std::string shown = path;
    struct hop {
        uid_t dir_owner;
        struct stat link;
        std::string shown;
    };
    std::vector<hop> hops;
    int result = -1;
    for (;;) {
        int fd = openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
        int failure = errno;
        if (fd >= 0 || failure != ELOOP) {
            uid_t target_owner = fd >= 0 ? owner_of(fd) : 0;
            for (const hop& h : hops) {
                if (fd >= 0 && !safe_step(h.dir_owner, h.link, target_owner)) {
                    close(fd);
                    report_message(255, path, h.shown.c_str());
                    fd = -2;
                    break;
                }
            }
            result = fd;
            errno = failure;
            break;
        }
        struct stat link;
        int link_fd = openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (link_fd < 0 || fstat(link_fd, &link) != 0 || !S_ISLNK(link.st_mode)) {
            if (link_fd >= 0)
                close(link_fd);
            errno = ELOOP;
            break;
        }
        char target[PATH_BUF];
        int read = read_link(link_fd, link, &ctx, target);
        close(link_fd);
        if (read != 0) {
            result = -2;
            break;
        }
        hops.push_back(hop{owner_of(at), link, shown});
        int base = target[0] == '/' ? start_fd(1, path, false) : at;
        std::vector<std::string_view> parts;
        split_path(target, &parts);
        int next = -1;
        if (base < 0 || parts.empty() ||
            walk_link_dirs(base, target, parts, parts.size() - 1, &ctx, &next) != 0) {
            if (parts.empty())
                errno = EISDIR;
            result = parts.empty() ? -1 : -2;
            break;
        }
        if (own_at)
            close(at);
        at = next;
        own_at = true;
        name.assign(parts.back().data(), parts.back().size());
        shown = target;
    }
    int failure = errno;
    if (own_at)
        close(at);
    errno = failure;
    return result;
}
