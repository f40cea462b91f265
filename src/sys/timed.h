// System calls under a time limit (alarm clock and a non-local jump), the
// device I/O switch (local or remote archive devices) and thin wrappers.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

struct file_info;

extern int open_timed_out;   // result of the jump in the last timed operation
extern bool read_timed_out;  // a timed read hit its limit
extern bool write_timed_out; // a timed write hit its limit

// Seconds a file being archived may take to deliver its first bytes.
constexpr int TEST_READ_TIMEOUT = 5;

// Cancel a pending alarm (remembering what was left of it) and, for seconds
// above 0, take the alarm signal over and start an alarm of that many seconds.
void timer_arm(int seconds);
// Give the alarm signal back to its previous handler and restart the alarm
// that was pending when the timer was armed.
void timer_disarm();

// Run body(context) under a time limit of seconds (none when 0 or less).
// Returns true when the body finished in time, its result in *result; false
// when the limit struck first (open_timed_out is then 1). Only one timed
// section runs at a time; the body must leave only through its return.
bool run_timed(int seconds, long (*body)(void*), void* context, long* result);
// Inside a body: keep the time-out from striking while the body does work it
// must not be torn out of (reporting, stdio); one that fell due meanwhile
// strikes at the release.
void timeout_hold();
void timeout_release();
// True inside a timed section whose time-out may strike now (not on hold):
// code that can run both inside and outside a timed section holds the
// time-out only when this is true.
bool timeout_can_strike();

int timed_open(const char* path, int flags, mode_t mode, int seconds);
int timed_dev_open(const char* path, int flags, mode_t mode, int seconds);
// openat under the time limit (E152 names shown when it struck); the
// descriptor is never one of the remote range (EMFILE instead).
int timed_openat(int dir, const char* name, int flags, int seconds, const char* shown);
int timed_open_retry(const char* path, int flags, mode_t mode, int seconds, int attempts);
int timed_dev_open_retry(const char* path, int flags, mode_t mode, int seconds, int attempts);
ssize_t timed_read(int fd, void* buffer, size_t count, int seconds);
ssize_t timed_write(int fd, const void* buffer, size_t count, int seconds);
ssize_t timed_dev_read(int fd, void* buffer, size_t count, int seconds);
ssize_t timed_dev_write(int fd, const void* buffer, size_t count, int seconds);
ssize_t test_read_file(file_info* file, void* buffer, size_t count);

// The device I/O switch. Descriptors below REMOTE_FD_BASE are local and always
// served by the system calls; descriptors from REMOTE_FD_BASE up stand for
// remote connections and are served by the installed operations. Operations on
// paths (open, creat, access) go to the installed operations, which decide
// for themselves whether a name is remote.
constexpr int REMOTE_FD_BASE = 128;

struct device_ops {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*creat)(const char* path, mode_t mode);
    int (*access)(const char* path, int mode);
    ssize_t (*read)(int fd, void* buffer, size_t count);
    ssize_t (*write)(int fd, const void* buffer, size_t count);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*close)(int fd);
    int (*isatty)(int fd);
    int (*dup)(int fd);
};

// The local forms: the system calls, except that a local descriptor never
// enters the remote range (EMFILE instead).
extern const device_ops local_device_ops;

// Install the operations for paths and remote descriptors; nullptr puts the
// local forms back (remote descriptors then fail with EBADF).
void install_device_ops(const device_ops* ops);
const device_ops* installed_device_ops();
bool is_remote_fd(int fd);

int dev_open(const char* path, int flags, mode_t mode);
ssize_t dev_read(int fd, void* buffer, size_t count);
ssize_t dev_write(int fd, const void* buffer, size_t count);
off_t dev_lseek(int fd, off_t offset, int whence);
int dev_close(int fd);
int dev_access(const char* path, int mode);
int dev_isatty(int fd);
int dev_dup(int fd);
int dev_creat(const char* path, mode_t mode);
// fcntl and ioctl: the system calls for local descriptors; a remote device
// offers neither (EOPNOTSUPP), so tape controls are not available remotely.
int dev_fcntl(int fd, int command, long argument);
int dev_ioctl(int fd, unsigned long request, void* argument);

// Thin wrappers with behaviour of their own.
typedef void (*signal_handler)(int);
// Install handler with an empty mask and no flags; the previous one or SIG_ERR.
signal_handler set_signal(int sig, signal_handler handler);
pid_t fork_child();
// Flush a stream; a failure reports E040 and ends the run (status 2).
int flush_stream(FILE* stream);
int s_mknod(const char* path, mode_t mode, dev_t device);
ssize_t read_symlink(const char* path, char* buffer, size_t size);
int create_contiguous(const char* path, mode_t mode);

// Sleep whole seconds, acting on signals that cut the sleep short.
void sleep_seconds(unsigned seconds);

// The sys floor as a fresh process has it (tests, fuzz targets).
void reset_sys_for_tests();
