/*
 * simdrive: a simulated tape drive for the tests, loaded with LD_PRELOAD.
 *
 * The machine that runs the tests has no tape drive, yet the device handling
 * of qeb (end of medium, write protection, unformatted media, bad spots,
 * drives with a fixed block size or swapped bytes, media changes, rewind on
 * close, no seeking) must be exercised on something that behaves like one.
 * This library gives the paths named in the file $SIMDRIVE_CONFIG that
 * behaviour: they look like character devices to stat, and opens, reads,
 * writes, seeks and closes on them follow the drive's rules, while the data
 * lives in one regular file per medium. tests/tools/README.md describes the
 * configuration file; every other path and descriptor is passed through
 * untouched to the next definition (libc, or the AddressSanitizer runtime).
 *
 * The library keeps per-process state only for its open descriptors. What
 * must outlive a process (the loaded medium, the failure counts of bad spots,
 * the position a norewind drive keeps) lives in small files, so that a child
 * process, a reopen or a later run sees the same drive.
 */
#undef _FILE_OFFSET_BITS /* the real 32- and 64-bit entry points are defined apart */
#undef _FORTIFY_SOURCE   /* no inline wrappers around open and read */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

enum { MAX_DRIVES = 8, MAX_MEDIA = 16, MAX_BAD = 16, MAX_FDS = 4096, PATH_LEN = 1024 };
enum { CONFIG_MAX = 65536, STATE_MAX = 8192 };
enum { END_SHORT, END_FAIL, END_SHORTFAIL };  /* what a transfer reaching the capacity gets */
enum { DIR_READ = 1, DIR_WRITE = 2 };
enum { SWAP_BYTES = 1, SWAP_HALVES = 2 };

/* The answer of a transfer that reaches the end of the medium. */
struct end_rule {
    int mode; /* END_SHORT, END_FAIL or END_SHORTFAIL */
    int err;  /* error number left behind, 0 for none */
};

/* A stretch of the medium whose transfers fail. */
struct bad_spot {
    long long start, end; /* byte range [start, end) */
    int err;              /* error number of the failing transfer */
    int times;            /* failures before the spot heals, 0 = never heals */
    int dirs;             /* DIR_READ and/or DIR_WRITE */
};

struct medium {
    char file[PATH_LEN];     /* backing store */
    long long capacity;      /* bytes, -1 when unlimited */
    struct end_rule read_end, write_end;
    int protect_err;         /* writes fail with it; 0 = writable */
    int unformatted_rerr;    /* reads fail with it; 0 = formatted */
    int unformatted_werr;    /* writes fail with it; 0 = formatted */
    struct bad_spot bad[MAX_BAD];
    int bad_count;
    int ignore_writes;       /* writes are reported done, nothing is stored */
    long long garble[MAX_BAD][2]; /* byte ranges [start, end) read back altered */
    int garble_count;
};

struct drive {
    char path[PATH_LEN];     /* the simulated device name, compared exactly */
    char slot[PATH_LEN];     /* file holding the loaded medium's number */
    char state[PATH_LEN];    /* file holding failure counts and kept positions */
    long long blocksize;     /* a read asking for more gets this much; 0 = no limit */
    int swap;                /* SWAP_BYTES and/or SWAP_HALVES on read */
    int norewind;            /* the position survives a close */
    int seekable;            /* lseek is passed through instead of ESPIPE */
    int advance;             /* a transfer failing on a bad spot still moves on */
    int rewinding;           /* reads after an open that find the drive still rewinding */
    int mode;                /* permission bits shown by stat (owner and group root) */
    int empty_err;           /* error number when no medium is loaded */
    struct medium media[MAX_MEDIA];
    int media_count;
};

/* A descriptor open on a simulated drive. */
struct open_fd {
    int drive_plus_one; /* index of the drive + 1; 0 = not a drive descriptor */
    int medium;         /* index of the medium behind it, -1 when none is loaded */
    int accmode;        /* O_RDONLY, O_WRONLY or O_RDWR */
    int cloexec;        /* the descriptor was opened with O_CLOEXEC */
    int rewinding;      /* reads still to come back empty, the drive rewinding */
};

/* What the state file holds. */
struct drive_state {
    int pos_medium;                   /* medium whose kept position follows, -1 none */
    long long pos;                    /* position kept by a norewind close */
    int fails[MAX_MEDIA][MAX_BAD];    /* failures each bad spot has given so far */
};

static struct drive drives[MAX_DRIVES]; /* the drives of the configuration */
static int drive_count;                 /* entries of drives in use */
static int config_loaded;               /* the configuration has been read once */
static time_t load_time;                /* time shown by stat for the drives */
static struct open_fd fds[MAX_FDS];     /* the drive descriptors of this process */
static char config_text[CONFIG_MAX];    /* the configuration file, cut into tokens */
static unsigned long reported_text;     /* hash of the text last complained about */
static int quiet;                       /* the text being read was complained about */

/* ---- system calls used by the library itself (never intercepted) ---- */

/* Opens a file with the raw system call; returns the descriptor or -1. */
static int sys_open(const char* path, int flags, int mode)
{
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}

/* Reads at most size - 1 bytes of a small file into buf, NUL-terminated;
   returns the length, or -1 when the file cannot be read. */
static long read_text(const char* path, char* buf, long size)
{
    int fd = sys_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    long used = 0;
    while (used < size - 1) {
        long n = syscall(SYS_read, fd, buf + used, size - 1 - used);
        if (n <= 0)
            break;
        used += n;
    }
    syscall(SYS_close, fd);
    buf[used] = '\0';
    return used;
}

/* Replaces a small file with the text; returns 0, or -1 on failure. */
static int write_text(const char* path, const char* text)
{
    int fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    long len = (long)strlen(text);
    long n = syscall(SYS_write, fd, text, len);
    syscall(SYS_close, fd);
    return n == len ? 0 : -1;
}

/* The position of a descriptor, or -1. */
static long long sys_tell(int fd)
{
    return syscall(SYS_lseek, fd, 0L, SEEK_CUR);
}

/* Moves a descriptor to an absolute position; returns it, or -1. */
static long long sys_seek(int fd, long long pos)
{
    return syscall(SYS_lseek, fd, (long)pos, SEEK_SET);
}

/* Prints a complaint about the configuration on standard error. */
static void complain(const char* file, int line, const char* what, const char* token)
{
    if (quiet)
        return;
    char msg[PATH_LEN + 200];
    int len = snprintf(msg, sizeof msg, "simdrive: %s:%d: %s \"%s\"\n", file, line, what,
                       token ? token : "");
    if (len > (int)sizeof msg - 1)
        len = (int)sizeof msg - 1;
    if (syscall(SYS_write, 2, msg, (long)len) < 0)
        return;
}

/* ---- the configuration ---- */

static const struct { const char* name; int value; } errno_names[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT},   {"EINTR", EINTR},     {"EIO", EIO},
    {"ENXIO", ENXIO},   {"EBADF", EBADF},     {"EAGAIN", EAGAIN},   {"ENOMEM", ENOMEM},
    {"EACCES", EACCES}, {"EBUSY", EBUSY},     {"ENODEV", ENODEV},   {"EINVAL", EINVAL},
    {"ENOTTY", ENOTTY}, {"EFBIG", EFBIG},     {"ENOSPC", ENOSPC},   {"ESPIPE", ESPIPE},
    {"EROFS", EROFS},   {"EPIPE", EPIPE},     {"ETIMEDOUT", ETIMEDOUT},
    {"ENOMEDIUM", ENOMEDIUM}, {"EMEDIUMTYPE", EMEDIUMTYPE},
};

/* Decodes an error number given as a name (EIO) or a decimal number;
   returns it, or -1 when the text is neither. */
static int parse_errno(const char* text)
{
    if (!text)
        return -1;
    if (*text >= '0' && *text <= '9') {
        char* end;
        long v = strtol(text, &end, 10);
        return *end ? -1 : (int)v;
    }
    for (size_t i = 0; i < sizeof errno_names / sizeof errno_names[0]; ++i)
        if (strcmp(text, errno_names[i].name) == 0)
            return errno_names[i].value;
    return -1;
}

/* Decodes a byte count with an optional suffix k (1024), m (1024 k),
   b (2048, qeb's block); returns it, or -1 when malformed. */
static long long parse_size(const char* text)
{
    if (!text || *text < '0' || *text > '9')
        return -1;
    char* end;
    long long v = strtoll(text, &end, 10);
    if (*end == 'k' || *end == 'K')
        v *= 1024, ++end;
    else if (*end == 'm' || *end == 'M')
        v *= 1024 * 1024, ++end;
    else if (*end == 'b')
        v *= 2048, ++end;
    return *end ? -1 : v;
}

/* Stores the byte count of text in *field when it is well formed; returns
   whether it was. */
static int set_size(long long* field, const char* text)
{
    long long v = parse_size(text);
    if (v < 0)
        return 0;
    *field = v;
    return 1;
}

/* Stores the (non-zero) error number of text in *field when it is one;
   returns whether it was. */
static int set_errno(int* field, const char* text)
{
    int v = parse_errno(text);
    if (v <= 0)
        return 0;
    *field = v;
    return 1;
}

/* Decodes "short", "fail" or "shortfail" and an optional error number into
   the rule; returns 0, or -1 when malformed. */
static int parse_end_rule(const char* mode, const char* err, struct end_rule* rule)
{
    int code = err ? parse_errno(err) : 0;
    int how = !mode ? -1
              : strcmp(mode, "short") == 0     ? END_SHORT
              : strcmp(mode, "fail") == 0      ? END_FAIL
              : strcmp(mode, "shortfail") == 0 ? END_SHORTFAIL : -1;
    if (how < 0 || code < 0)
        return -1;
    rule->mode = how;
    rule->err = code;
    return 0;
}

/* Copies a path into a fixed field; returns 0, or -1 when it does not fit. */
static int copy_path(char* field, const char* value)
{
    if (!value || strlen(value) >= PATH_LEN)
        return -1;
    strcpy(field, value);
    return 0;
}

/* Decodes one medium keyword line into m; returns 0, or -1 when malformed. */
static int parse_medium_line(struct medium* m, char** tok, int n)
{
    const char* key = tok[0];
    if (strcmp(key, "capacity") == 0)
        return n == 2 && set_size(&m->capacity, tok[1]) ? 0 : -1;
    if (strcmp(key, "rend") == 0 || strcmp(key, "wend") == 0)
        return n <= 3 ? parse_end_rule(tok[1], n == 3 ? tok[2] : NULL,
                                       key[0] == 'r' ? &m->read_end : &m->write_end)
                      : -1;
    if (strcmp(key, "protect") == 0)
        return n == 2 && set_errno(&m->protect_err, tok[1]) ? 0 : -1;
    if (strcmp(key, "unformatted") == 0)
        return (n == 2 || n == 3) && set_errno(&m->unformatted_rerr, tok[1]) &&
               set_errno(&m->unformatted_werr, tok[n - 1]) ? 0 : -1;
    if (strcmp(key, "ignorewrites") == 0 && n == 1) {
        m->ignore_writes = 1;
        return 0;
    }
    if (strcmp(key, "garble") == 0) {
        if (n != 3 || m->garble_count == MAX_BAD)
            return -1;
        long long start = parse_size(tok[1]), end = parse_size(tok[2]);
        if (start < 0 || end <= start)
            return -1;
        m->garble[m->garble_count][0] = start;
        m->garble[m->garble_count][1] = end;
        m->garble_count++;
        return 0;
    }
    if (strcmp(key, "bad") == 0) {
        if (n < 4 || n > 6 || m->bad_count == MAX_BAD)
            return -1;
        struct bad_spot* b = &m->bad[m->bad_count];
        b->start = parse_size(tok[1]);
        b->end = parse_size(tok[2]);
        b->err = parse_errno(tok[3]);
        b->times = n >= 5 ? atoi(tok[4]) : 0;
        b->dirs = DIR_READ | DIR_WRITE;
        if (n == 6)
            b->dirs = strcmp(tok[5], "read") == 0 ? DIR_READ
                      : strcmp(tok[5], "write") == 0 ? DIR_WRITE : 0;
        if (b->start < 0 || b->end <= b->start || b->err < 0 || b->times < 0 || !b->dirs)
            return -1;
        m->bad_count++;
        return 0;
    }
    return -1;
}

/* Decodes one drive keyword line into d; returns 0, or -1 when it is not a
   drive keyword or is malformed. */
static int parse_drive_line(struct drive* d, char** tok, int n)
{
    const char* key = tok[0];
    if (strcmp(key, "slot") == 0)
        return n == 2 ? copy_path(d->slot, tok[1]) : -1;
    if (strcmp(key, "state") == 0)
        return n == 2 ? copy_path(d->state, tok[1]) : -1;
    if (strcmp(key, "blocksize") == 0)
        return n == 2 && set_size(&d->blocksize, tok[1]) ? 0 : -1;
    if (strcmp(key, "swap") == 0) {
        int swap = n != 2 ? 0
                   : strcmp(tok[1], "bytes") == 0  ? SWAP_BYTES
                   : strcmp(tok[1], "halves") == 0 ? SWAP_HALVES
                   : strcmp(tok[1], "both") == 0   ? SWAP_BYTES | SWAP_HALVES : 0;
        d->swap = swap ? swap : d->swap;
        return swap ? 0 : -1;
    }
    if (strcmp(key, "mode") == 0) {
        char* end = NULL;
        long mode = n == 2 ? strtol(tok[1], &end, 8) : -1;
        if (!end || *end || mode < 0 || mode > 07777)
            return -1;
        d->mode = (int)mode;
        return 0;
    }
    if (strcmp(key, "empty") == 0)
        return n == 2 && set_errno(&d->empty_err, tok[1]) ? 0 : -1;
    if (strcmp(key, "rewinding") == 0) {
        char* end = NULL;
        long reads = n == 2 ? strtol(tok[1], &end, 10) : -1;
        if (!end || *end || reads < 0 || reads > 1000000)
            return -1;
        d->rewinding = (int)reads;
        return 0;
    }
    int* flag = strcmp(key, "norewind") == 0 ? &d->norewind
                : strcmp(key, "seek") == 0   ? &d->seekable
                : strcmp(key, "advance") == 0 ? &d->advance : NULL;
    if (flag && n == 1) {
        *flag = 1;
        return 0;
    }
    return -1;
}

/* Starts a new drive section for the path with the default settings;
   returns the drive, or NULL when there is no room or the path is too long. */
static struct drive* new_drive(const char* config, const char* path)
{
    if (drive_count == MAX_DRIVES || !path || strlen(path) >= PATH_LEN ||
        strlen(config) + 16 >= PATH_LEN)
        return NULL;
    struct drive* d = &drives[drive_count++];
    memset(d, 0, sizeof *d);
    strcpy(d->path, path);
    snprintf(d->slot, PATH_LEN, "%s.%d.slot", config, drive_count);
    snprintf(d->state, PATH_LEN, "%s.%d.state", config, drive_count);
    d->mode = 0666;
    d->empty_err = ENOMEDIUM;
    return d;
}

/* Starts a new medium of d backed by file; returns it, or NULL. */
static struct medium* new_medium(struct drive* d, const char* file)
{
    if (d->media_count == MAX_MEDIA || !file || strlen(file) >= PATH_LEN)
        return NULL;
    struct medium* m = &d->media[d->media_count++];
    memset(m, 0, sizeof *m);
    strcpy(m->file, file);
    m->capacity = -1;
    return m;
}

/* Reads the configuration file named by $SIMDRIVE_CONFIG again; without the
   variable or the file there are no drives. Malformed lines are reported on
   standard error and ignored. */
static void load_config(void)
{
    int saved = errno;
    config_loaded = 1;
    drive_count = 0;
    load_time = time(NULL);
    const char* config = getenv("SIMDRIVE_CONFIG");
    if (!config || !*config || read_text(config, config_text, sizeof config_text) < 0) {
        errno = saved;
        return;
    }
    /* The file is read at every open of a drive: say what is wrong with a
       text once, not at each reading. */
    unsigned long hash = 5381;
    for (const char* c = config_text; *c; ++c)
        hash = hash * 33 + (unsigned char)*c;
    quiet = hash == reported_text;
    reported_text = hash;
    struct drive* d = NULL;
    struct medium* m = NULL;
    int line = 0;
    for (char* p = config_text; *p;) {
        char* next = strchr(p, '\n');
        if (next)
            *next++ = '\0';
        else
            next = p + strlen(p);
        ++line;
        char* comment = strchr(p, '#');
        if (comment)
            *comment = '\0';
        /* strtok_r, not strtok: the program's own strtok state is not ours */
        char* tok[8];
        char* rest;
        int n = 0;
        for (char* t = strtok_r(p, " \t\r", &rest); t && n < 8; t = strtok_r(NULL, " \t\r", &rest))
            tok[n++] = t;
        p = next;
        if (n == 0)
            continue;
        if (strcmp(tok[0], "drive") == 0) {
            d = n == 2 ? new_drive(config, tok[1]) : NULL;
            m = NULL;
            if (!d)
                complain(config, line, "bad drive line", tok[0]);
        } else if (!d) {
            complain(config, line, "keyword outside a drive section", tok[0]);
        } else if (strcmp(tok[0], "medium") == 0) {
            m = n == 2 ? new_medium(d, tok[1]) : NULL;
            if (!m)
                complain(config, line, "bad medium line", tok[0]);
        } else if (parse_drive_line(d, tok, n) != 0 &&
                   (!m || parse_medium_line(m, tok, n) != 0)) {
            complain(config, line, "bad or misplaced keyword", tok[0]);
        }
    }
    errno = saved;
}

/* The index of the drive simulated at path, or -1 (the configuration is
   read at the first call). */
static int find_drive(const char* path)
{
    if (!config_loaded)
        load_config();
    if (!path)
        return -1;
    for (int i = 0; i < drive_count; ++i)
        if (strcmp(drives[i].path, path) == 0)
            return i;
    return -1;
}

/* The drive descriptor record of fd, or NULL when fd is not one. */
static struct open_fd* tracked(int fd)
{
    return fd >= 0 && fd < MAX_FDS && fds[fd].drive_plus_one ? &fds[fd] : NULL;
}

/* ---- the persistent state of a drive ---- */

/* The index of the medium loaded in d (the slot file holds its number from
   1; a missing or empty file means 1), or -1 when none is loaded. */
static int loaded_medium(const struct drive* d)
{
    char text[64];
    long n = read_text(d->slot, text, sizeof text);
    long number = 1;
    if (n > 0) {
        char* end;
        number = strtol(text, &end, 10);
        if (end == text)
            number = 1;
    }
    return number >= 1 && number <= d->media_count ? (int)number - 1 : -1;
}

/* Reads the state file of d into st (all clear when there is none). */
static void state_load(const struct drive* d, struct drive_state* st)
{
    char text[STATE_MAX];
    memset(st, 0, sizeof *st);
    st->pos_medium = -1;
    if (read_text(d->state, text, sizeof text) <= 0)
        return;
    char* rest;
    for (char* line = strtok_r(text, "\n", &rest); line; line = strtok_r(NULL, "\n", &rest)) {
        int mi, spot, count;
        long long pos;
        if (sscanf(line, "pos %d %lld", &mi, &pos) == 2) {
            st->pos_medium = mi;
            st->pos = pos;
        } else if (sscanf(line, "fail %d %d %d", &mi, &spot, &count) == 3 && mi >= 0 &&
                   mi < MAX_MEDIA && spot >= 0 && spot < MAX_BAD) {
            st->fails[mi][spot] = count;
        }
    }
}

/* Writes st to the state file of d. */
static void state_save(const struct drive* d, const struct drive_state* st)
{
    char text[STATE_MAX];
    int used = snprintf(text, sizeof text, "pos %d %lld\n", st->pos_medium, st->pos);
    for (int mi = 0; mi < MAX_MEDIA; ++mi)
        for (int spot = 0; spot < MAX_BAD; ++spot)
            if (st->fails[mi][spot] && used < (int)sizeof text)
                used += snprintf(text + used, sizeof text - used, "fail %d %d %d\n", mi, spot,
                                 st->fails[mi][spot]);
    write_text(d->state, text);
}

/* ---- the drive's behaviour ---- */

/* Whether the caller may use d for the access bits (R_OK, W_OK, X_OK): root
   may read and write, others get the "other" bits of the drive's mode. */
static int permitted(const struct drive* d, uid_t uid, int want)
{
    int have = uid == 0 ? (R_OK | W_OK | ((d->mode & 0111) ? X_OK : 0)) : (d->mode & 07);
    return (want & ~have) == 0;
}

/* Opens the backing store of medium mi of d for the caller's access mode
   (created when missing; never truncated: a tape is not emptied by an open);
   returns the descriptor or -1. */
static int open_backing(const struct drive* d, int mi, int flags)
{
    int bflags = (flags & (O_ACCMODE | O_CLOEXEC | O_NONBLOCK)) | O_CREAT;
    return sys_open(d->media[mi].file, bflags, 0666);
}

/* Opens drive di for the caller; returns the descriptor, or -1 with errno. */
static int drive_open(const char* path, int flags)
{
    int saved = errno;
    load_config(); /* a test or a script may have changed the drive since */
    int di = find_drive(path);
    if (di < 0) {
        errno = ENOENT;
        return -1;
    }
    struct drive* d = &drives[di];
    int acc = flags & O_ACCMODE;
    int want = acc == O_RDONLY ? R_OK : acc == O_WRONLY ? W_OK : R_OK | W_OK;
    if (!permitted(d, geteuid(), want)) {
        errno = EACCES;
        return -1;
    }
    int mi = loaded_medium(d);
    if (mi < 0) {
        errno = d->empty_err;
        return -1;
    }
    int fd = open_backing(d, mi, flags);
    if (fd < 0)
        return -1;
    if (fd >= MAX_FDS) {
        syscall(SYS_close, fd);
        errno = EMFILE;
        return -1;
    }
    fds[fd] = (struct open_fd){di + 1, mi, acc, (flags & O_CLOEXEC) != 0, d->rewinding};
    if (d->norewind) {
        struct drive_state st;
        state_load(d, &st);
        if (st.pos_medium == mi)
            sys_seek(fd, st.pos);
    }
    errno = saved;
    return fd;
}

/* Called before every transfer: when another medium has been loaded while
   the descriptor was open (the slot file changed), the descriptor is moved
   onto the new medium's backing store at its start. Returns the medium index
   behind fd, or -1 when none is loaded. */
static int current_medium(int fd, struct open_fd* o)
{
    struct drive* d = &drives[o->drive_plus_one - 1];
    int mi = loaded_medium(d);
    if (mi == o->medium)
        return mi;
    if (mi >= 0) {
        load_config();
        d = &drives[o->drive_plus_one - 1];
        int fresh = open_backing(d, mi, o->accmode | (o->cloexec ? O_CLOEXEC : 0));
        if (fresh < 0)
            return -1;
        syscall(SYS_dup3, fresh, fd, o->cloexec ? O_CLOEXEC : 0);
        syscall(SYS_close, fresh);
    }
    o->medium = mi;
    return mi;
}

/* The error number of a bad spot of medium mi that the transfer of n bytes
   at pos in direction dir runs into (counting the failure), or 0. */
static int bad_spot_error(const struct drive* d, int mi, long long pos, size_t n, int dir)
{
    const struct medium* m = &d->media[mi];
    for (int i = 0; i < m->bad_count; ++i) {
        const struct bad_spot* b = &m->bad[i];
        if (!(b->dirs & dir) || n == 0 || pos >= b->end || pos + (long long)n <= b->start)
            continue;
        if (b->times == 0)
            return b->err;
        struct drive_state st;
        state_load(d, &st);
        if (st.fails[mi][i] >= b->times)
            continue;
        st.fails[mi][i]++;
        state_save(d, &st);
        return b->err;
    }
    return 0;
}

/* Applies the end-of-medium rule to a transfer of *n bytes at pos: returns
   -1 when the transfer fails (error number in *err); otherwise 0, with *n cut
   to what fits and *err set to the rule's error number when it was cut. */
static int apply_end(const struct medium* m, const struct end_rule* rule, long long pos,
                     size_t* n, int* err)
{
    if (m->capacity < 0 || pos + (long long)*n <= m->capacity)
        return 0;
    long long room = m->capacity > pos ? m->capacity - pos : 0;
    *err = rule->err;
    if (rule->mode == END_FAIL || (rule->mode == END_SHORTFAIL && room == 0))
        return -1;
    *n = (size_t)room;
    return 0;
}

/* Exchanges the bytes of 16-bit pairs and/or the 16-bit halves of 32-bit
   words in the n bytes read, as a drive of the other byte order delivers. */
static void swap_read(unsigned char* p, size_t n, int swap)
{
    if (swap & SWAP_BYTES)
        for (size_t i = 0; i + 1 < n; i += 2) {
            unsigned char t = p[i];
            p[i] = p[i + 1];
            p[i + 1] = t;
        }
    if (swap & SWAP_HALVES)
        for (size_t i = 0; i + 3 < n; i += 4) {
            unsigned char t0 = p[i], t1 = p[i + 1];
            p[i] = p[i + 2];
            p[i + 1] = p[i + 3];
            p[i + 2] = t0;
            p[i + 3] = t1;
        }
}

/* Alters the n bytes read at pos that fall into a garbled stretch of the
   medium (each byte inverted), as a medium that cannot give data back
   intact delivers them. */
static void garble_read(const struct medium* m, long long pos, unsigned char* p, size_t n)
{
    for (int i = 0; i < m->garble_count; ++i) {
        long long from = m->garble[i][0] > pos ? m->garble[i][0] : pos;
        long long to = m->garble[i][1] < pos + (long long)n ? m->garble[i][1] : pos + (long long)n;
        for (long long at = from; at < to; ++at)
            p[at - pos] = (unsigned char)~p[at - pos];
    }
}

/* Why a transfer in direction dir of n bytes at pos on medium mi fails
   before it starts (an unformatted or write-protected medium, a bad spot):
   the error number, or 0 when it may go ahead. */
static int refusal(int fd, const struct drive* d, int mi, int dir, long long pos, size_t n)
{
    const struct medium* m = &d->media[mi];
    if (dir == DIR_WRITE && m->protect_err)
        return m->protect_err;
    if (dir == DIR_WRITE && m->unformatted_werr)
        return m->unformatted_werr;
    if (dir == DIR_READ && m->unformatted_rerr)
        return m->unformatted_rerr;
    int err = bad_spot_error(d, mi, pos, n, dir);
    if (err && d->advance)
        sys_seek(fd, pos + (long long)n);
    return err;
}

/* ---- the intercepted entry points ---- */

/* The next definition of name (libc's, or a sanitizer runtime's), looked up
   once into the static real_<name>. */
#define REAL(name, type)                                                       \
    static __typeof__(type) real_##name;                                       \
    if (!real_##name)                                                          \
        real_##name = (__typeof__(type))dlsym(RTLD_NEXT, #name)

/* The mode argument of a variadic open call, present only when the flags
   create a file. */
#define OPEN_MODE(flags)                                                       \
    mode_t mode = 0;                                                           \
    if (((flags) & O_CREAT) || ((flags) & __O_TMPFILE) == __O_TMPFILE) {       \
        va_list ap;                                                            \
        va_start(ap, flags);                                                   \
        mode = va_arg(ap, mode_t);                                             \
        va_end(ap);                                                            \
    }

/* Whether an open of path relative to dirfd names a drive. */
static int names_drive(int dirfd, const char* path)
{
    return path && (dirfd == AT_FDCWD || path[0] == '/') && find_drive(path) >= 0;
}

/* A drive path is opened by the drive, anything else by the next definition. */
int open(const char* path, int flags, ...)
{
    REAL(open, int (*)(const char*, int, ...));
    OPEN_MODE(flags);
    return names_drive(AT_FDCWD, path) ? drive_open(path, flags) : real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    REAL(open64, int (*)(const char*, int, ...));
    OPEN_MODE(flags);
    return names_drive(AT_FDCWD, path) ? drive_open(path, flags) : real_open64(path, flags, mode);
}

int __open_2(const char* path, int flags)
{
    REAL(__open_2, int (*)(const char*, int));
    return names_drive(AT_FDCWD, path) ? drive_open(path, flags) : real___open_2(path, flags);
}

int __open64_2(const char* path, int flags)
{
    REAL(__open64_2, int (*)(const char*, int));
    return names_drive(AT_FDCWD, path) ? drive_open(path, flags) : real___open64_2(path, flags);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    REAL(openat, int (*)(int, const char*, int, ...));
    OPEN_MODE(flags);
    return names_drive(dirfd, path) ? drive_open(path, flags)
                                    : real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    REAL(openat64, int (*)(int, const char*, int, ...));
    OPEN_MODE(flags);
    return names_drive(dirfd, path) ? drive_open(path, flags)
                                    : real_openat64(dirfd, path, flags, mode);
}

int __openat_2(int dirfd, const char* path, int flags)
{
    REAL(__openat_2, int (*)(int, const char*, int));
    return names_drive(dirfd, path) ? drive_open(path, flags)
                                    : real___openat_2(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char* path, int flags)
{
    REAL(__openat64_2, int (*)(int, const char*, int));
    return names_drive(dirfd, path) ? drive_open(path, flags)
                                    : real___openat64_2(dirfd, path, flags);
}

/* creat on a drive is a write-only open (a tape is not truncated by it). */
int creat(const char* path, mode_t mode)
{
    REAL(creat, int (*)(const char*, mode_t));
    return find_drive(path) >= 0 ? drive_open(path, O_WRONLY) : real_creat(path, mode);
}

int creat64(const char* path, mode_t mode)
{
    REAL(creat64, int (*)(const char*, mode_t));
    return find_drive(path) >= 0 ? drive_open(path, O_WRONLY) : real_creat64(path, mode);
}

/* Forgets a drive descriptor; a norewind drive keeps its position for the
   next open, any other drive rewinds (its next open starts at 0). */
static void drive_forget(int fd)
{
    struct open_fd* o = tracked(fd);
    if (!o)
        return;
    const struct drive* d = &drives[o->drive_plus_one - 1];
    if (d->norewind && o->medium >= 0) {
        int saved = errno;
        struct drive_state st;
        state_load(d, &st);
        st.pos_medium = o->medium;
        st.pos = sys_tell(fd);
        state_save(d, &st);
        errno = saved;
    }
    o->drive_plus_one = 0;
}

int close(int fd)
{
    REAL(close, int (*)(int));
    drive_forget(fd);
    return real_close(fd);
}

ssize_t read(int fd, void* buf, size_t count)
{
    REAL(read, ssize_t (*)(int, void*, size_t));
    struct open_fd* o = tracked(fd);
    if (!o || o->accmode == O_WRONLY)
        return real_read(fd, buf, count);
    int saved = errno;
    const struct drive* d = &drives[o->drive_plus_one - 1];
    int mi = current_medium(fd, o);
    if (mi < 0) {
        errno = d->empty_err;
        return -1;
    }
    if (o->rewinding > 0 && count > 0) {
        /* Still rewinding: nothing comes, and the position stays. */
        o->rewinding--;
        errno = saved;
        return 0;
    }
    long long pos = sys_tell(fd);
    size_t n = count;
    if (d->blocksize > 0 && n > (size_t)d->blocksize)
        n = (size_t)d->blocksize;
    int err = refusal(fd, d, mi, DIR_READ, pos, n);
    if (err) {
        errno = err;
        return -1;
    }
    int end_err = 0;
    if (apply_end(&d->media[mi], &d->media[mi].read_end, pos, &n, &end_err) < 0) {
        errno = end_err;
        return -1;
    }
    errno = saved;
    ssize_t got = real_read(fd, buf, n);
    if (got > 0)
        garble_read(&d->media[mi], pos, (unsigned char*)buf, (size_t)got);
    if (got > 0 && d->swap)
        swap_read((unsigned char*)buf, (size_t)got, d->swap);
    if (got >= 0 && end_err)
        errno = end_err;
    return got;
}

ssize_t __read_chk(int fd, void* buf, size_t count, size_t buflen)
{
    if (count > buflen)
        abort();
    return read(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count)
{
    REAL(write, ssize_t (*)(int, const void*, size_t));
    struct open_fd* o = tracked(fd);
    if (!o || o->accmode == O_RDONLY)
        return real_write(fd, buf, count);
    int saved = errno;
    const struct drive* d = &drives[o->drive_plus_one - 1];
    int mi = current_medium(fd, o);
    if (mi < 0) {
        errno = d->empty_err;
        return -1;
    }
    long long pos = sys_tell(fd);
    size_t n = count;
    int err = refusal(fd, d, mi, DIR_WRITE, pos, n);
    if (err) {
        errno = err;
        return -1;
    }
    int end_err = 0;
    if (apply_end(&d->media[mi], &d->media[mi].write_end, pos, &n, &end_err) < 0) {
        errno = end_err;
        return -1;
    }
    if (d->media[mi].ignore_writes) {
        /* The drive says it wrote; the medium keeps what it held. */
        sys_seek(fd, pos + (long long)n);
        errno = end_err ? end_err : saved;
        return (ssize_t)n;
    }
    errno = saved;
    ssize_t put = real_write(fd, buf, n);
    if (put >= 0) {
        /* Writing on a tape ends the recorded data there. */
        int keep = errno;
        syscall(SYS_ftruncate, fd, (long)(pos + put));
        errno = end_err ? end_err : keep;
    }
    return put;
}

off_t lseek(int fd, off_t offset, int whence)
{
    REAL(lseek, off_t (*)(int, off_t, int));
    struct open_fd* o = tracked(fd);
    if (o && !drives[o->drive_plus_one - 1].seekable) {
        errno = ESPIPE;
        return -1;
    }
    return real_lseek(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence)
{
    REAL(lseek64, off64_t (*)(int, off64_t, int));
    struct open_fd* o = tracked(fd);
    if (o && !drives[o->drive_plus_one - 1].seekable) {
        errno = ESPIPE;
        return -1;
    }
    return real_lseek64(fd, offset, whence);
}

/* After a descriptor has been duplicated: the copy is a drive descriptor too. */
static int after_dup(int oldfd, int newfd)
{
    struct open_fd* o = tracked(oldfd);
    if (o && newfd >= 0 && newfd < MAX_FDS && newfd != oldfd) {
        fds[newfd] = *o;
        fds[newfd].cloexec = 0;
    }
    return newfd;
}

int dup(int fd)
{
    REAL(dup, int (*)(int));
    return after_dup(fd, real_dup(fd));
}

int dup2(int fd, int fd2)
{
    REAL(dup2, int (*)(int, int));
    if (fd != fd2 && tracked(fd2))
        drive_forget(fd2);
    return after_dup(fd, real_dup2(fd, fd2));
}

int dup3(int fd, int fd2, int flags)
{
    REAL(dup3, int (*)(int, int, int));
    if (fd != fd2 && tracked(fd2))
        drive_forget(fd2);
    int r = after_dup(fd, real_dup3(fd, fd2, flags));
    if (r >= 0 && tracked(r))
        fds[r].cloexec = (flags & O_CLOEXEC) != 0;
    return r;
}

/* ---- stat: a drive is a character device owned by root ---- */

/* Fills a stat-like record (struct stat or struct stat64) for drive di. */
#define FILL_STAT(st, di)                                                      \
    do {                                                                       \
        memset((st), 0, sizeof *(st));                                         \
        (st)->st_dev = makedev(0, 5);                                          \
        (st)->st_ino = 7000 + (di);                                            \
        (st)->st_mode = S_IFCHR | (drives[di].mode & 07777);                   \
        (st)->st_nlink = 1;                                                    \
        (st)->st_rdev = makedev(9, (di));                                      \
        (st)->st_blksize = 512;                                                \
        (st)->st_atime = (st)->st_mtime = (st)->st_ctime = load_time;          \
    } while (0)

/* The drive a stat call on (dirfd, path, flags) is about, or -1. */
static int stat_target(int dirfd, const char* path, int flags)
{
    if (path && !*path && (flags & AT_EMPTY_PATH)) {
        struct open_fd* o = tracked(dirfd);
        return o ? o->drive_plus_one - 1 : -1;
    }
    if (path && (dirfd == AT_FDCWD || path[0] == '/'))
        return find_drive(path);
    return -1;
}

#define STAT_PATH(name, type)                                                  \
    int name(const char* path, type* st)                                       \
    {                                                                          \
        REAL(name, int (*)(const char*, type*));                               \
        int di = find_drive(path);                                             \
        if (di < 0)                                                            \
            return real_##name(path, st);                                      \
        FILL_STAT(st, di);                                                     \
        return 0;                                                              \
    }

#define STAT_FD(name, type)                                                    \
    int name(int fd, type* st)                                                 \
    {                                                                          \
        REAL(name, int (*)(int, type*));                                       \
        struct open_fd* o = tracked(fd);                                       \
        if (!o)                                                                \
            return real_##name(fd, st);                                        \
        FILL_STAT(st, o->drive_plus_one - 1);                                  \
        return 0;                                                              \
    }

#define STAT_AT(name, type)                                                    \
    int name(int dirfd, const char* path, type* st, int flags)                 \
    {                                                                          \
        REAL(name, int (*)(int, const char*, type*, int));                     \
        int di = stat_target(dirfd, path, flags);                              \
        if (di < 0)                                                            \
            return real_##name(dirfd, path, st, flags);                        \
        FILL_STAT(st, di);                                                     \
        return 0;                                                              \
    }

STAT_PATH(stat, struct stat)
STAT_PATH(stat64, struct stat64)
STAT_PATH(lstat, struct stat)
STAT_PATH(lstat64, struct stat64)
STAT_FD(fstat, struct stat)
STAT_FD(fstat64, struct stat64)
STAT_AT(fstatat, struct stat)
STAT_AT(fstatat64, struct stat64)

/* The versioned forms older programs and some runtimes still call. */
int __xstat(int ver, const char* path, struct stat* st);
int __xstat64(int ver, const char* path, struct stat64* st);
int __lxstat(int ver, const char* path, struct stat* st);
int __lxstat64(int ver, const char* path, struct stat64* st);
int __fxstat(int ver, int fd, struct stat* st);
int __fxstat64(int ver, int fd, struct stat64* st);
int __fxstatat(int ver, int dirfd, const char* path, struct stat* st, int flags);
int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* st, int flags);

#define XSTAT_PATH(name, type)                                                 \
    int name(int ver, const char* path, type* st)                              \
    {                                                                          \
        REAL(name, int (*)(int, const char*, type*));                          \
        int di = find_drive(path);                                             \
        if (di < 0)                                                            \
            return real_##name(ver, path, st);                                 \
        FILL_STAT(st, di);                                                     \
        return 0;                                                              \
    }

XSTAT_PATH(__xstat, struct stat)
XSTAT_PATH(__xstat64, struct stat64)
XSTAT_PATH(__lxstat, struct stat)
XSTAT_PATH(__lxstat64, struct stat64)

#define XSTAT_FD(name, type)                                                   \
    int name(int ver, int fd, type* st)                                        \
    {                                                                          \
        REAL(name, int (*)(int, int, type*));                                  \
        struct open_fd* o = tracked(fd);                                       \
        if (!o)                                                                \
            return real_##name(ver, fd, st);                                   \
        FILL_STAT(st, o->drive_plus_one - 1);                                  \
        return 0;                                                              \
    }

#define XSTAT_AT(name, type)                                                   \
    int name(int ver, int dirfd, const char* path, type* st, int flags)        \
    {                                                                          \
        REAL(name, int (*)(int, int, const char*, type*, int));                \
        int di = stat_target(dirfd, path, flags);                              \
        if (di < 0)                                                            \
            return real_##name(ver, dirfd, path, st, flags);                   \
        FILL_STAT(st, di);                                                     \
        return 0;                                                              \
    }

XSTAT_FD(__fxstat, struct stat)
XSTAT_FD(__fxstat64, struct stat64)
XSTAT_AT(__fxstatat, struct stat)
XSTAT_AT(__fxstatat64, struct stat64)

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* stx)
{
    REAL(statx, int (*)(int, const char*, int, unsigned int, struct statx*));
    int di = stat_target(dirfd, path, flags);
    if (di < 0)
        return real_statx(dirfd, path, flags, mask, stx);
    memset(stx, 0, sizeof *stx);
    stx->stx_mask = STATX_BASIC_STATS;
    stx->stx_blksize = 512;
    stx->stx_nlink = 1;
    stx->stx_mode = (unsigned short)(S_IFCHR | (drives[di].mode & 07777));
    stx->stx_ino = 7000 + (unsigned)di;
    stx->stx_atime.tv_sec = stx->stx_mtime.tv_sec = stx->stx_ctime.tv_sec = load_time;
    stx->stx_rdev_major = 9;
    stx->stx_rdev_minor = (unsigned)di;
    stx->stx_dev_minor = 5;
    return 0;
}

/* ---- access: judged by the drive's mode ---- */

/* The answer of an access test of want on drive di for uid. */
static int drive_access(int di, uid_t uid, int want)
{
    if (permitted(&drives[di], uid, want))
        return 0;
    errno = EACCES;
    return -1;
}

int access(const char* path, int want)
{
    REAL(access, int (*)(const char*, int));
    int di = find_drive(path);
    return di < 0 ? real_access(path, want) : drive_access(di, getuid(), want);
}

int euidaccess(const char* path, int want)
{
    REAL(euidaccess, int (*)(const char*, int));
    int di = find_drive(path);
    return di < 0 ? real_euidaccess(path, want) : drive_access(di, geteuid(), want);
}

int eaccess(const char* path, int want)
{
    REAL(eaccess, int (*)(const char*, int));
    int di = find_drive(path);
    return di < 0 ? real_eaccess(path, want) : drive_access(di, geteuid(), want);
}

int faccessat(int dirfd, const char* path, int want, int flags)
{
    REAL(faccessat, int (*)(int, const char*, int, int));
    int di = stat_target(dirfd, path, 0);
    if (di < 0)
        return real_faccessat(dirfd, path, want, flags);
    return drive_access(di, (flags & AT_EACCESS) ? geteuid() : getuid(), want);
}
