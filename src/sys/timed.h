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

void timer_arm(int seconds);
void timer_disarm();

int timed_open(const char* path, int flags, mode_t mode, int seconds);
int timed_dev_open(const char* path, int flags, mode_t mode, int seconds);
int timed_open_retry(const char* path, int flags, mode_t mode, int seconds, int attempts);
int timed_dev_open_retry(const char* path, int flags, mode_t mode, int seconds, int attempts);
ssize_t timed_read(int fd, void* buffer, size_t count, int seconds);
ssize_t timed_write(int fd, const void* buffer, size_t count, int seconds);
ssize_t timed_dev_read(int fd, void* buffer, size_t count, int seconds);
ssize_t timed_dev_write(int fd, const void* buffer, size_t count, int seconds);
ssize_t test_read_file(file_info* file, void* buffer, size_t count);

// The device I/O switch: each operation is the local system call, or the
// remote-device operation for descriptors of remote connections (128 and up).
int dev_open(const char* path, int flags, mode_t mode);
ssize_t dev_read(int fd, void* buffer, size_t count);
ssize_t dev_write(int fd, const void* buffer, size_t count);
off_t dev_lseek(int fd, off_t offset, int whence);
int dev_close(int fd);
int dev_access(const char* path, int mode);
int dev_isatty(int fd);
int dev_dup(int fd);
int dev_creat(const char* path, mode_t mode);

// Thin wrappers with behaviour of their own.
typedef void (*signal_handler)(int);
signal_handler set_signal(int sig, signal_handler handler);
pid_t fork_child();
int flush_stream(FILE* stream);
int s_mknod(const char* path, mode_t mode, dev_t device);
ssize_t read_symlink(const char* path, char* buffer, size_t size);
int create_contiguous(const char* path, mode_t mode);
