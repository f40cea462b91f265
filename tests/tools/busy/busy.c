/*
 * busy: running programs for the tests, loaded with LD_PRELOAD.
 *
 * Linux refuses to write a running program's file but lets its last name
 * go, so the restore's way round a busy program that another system keeps
 * (a second name, then the remove log for the names that still cannot go)
 * is never taken there. This library gives unlinkat that other system's
 * answer: the last name (one link left) of a regular file whose mode has
 * the sticky bit, which the tests give the files that stand for running
 * programs, cannot be removed (ETXTBSY). Every other call is passed to the
 * next definition (libc, or the AddressSanitizer runtime).
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int unlinkat(int dir, const char* name, int flags)
{
    static int (*real_unlinkat)(int, const char*, int);
    if (real_unlinkat == NULL)
        real_unlinkat = (int (*)(int, const char*, int))dlsym(RTLD_NEXT, "unlinkat");
    struct stat st;
    if (flags == 0 && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & S_ISVTX) && st.st_nlink == 1) {
        errno = ETXTBSY;
        return -1;
    }
    return real_unlinkat(dir, name, flags);
}
