// Archive devices on other hosts: a remote shell runs the remote device
// server there, and the client talks the line-oriented remote tape protocol
// with it over two pipes. A connection is seen by the rest of the program as
// a descriptor of REMOTE_FD_BASE (128) or more, served by the device I/O
// switch of sys/timed.h.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

#include "sys/timed.h"

// Simultaneous remote connections.
constexpr int RMT_SLOTS = 4;
// A reply line holds at most this many characters, its newline included.
constexpr int RMT_REPLY_LINE = 64;

// Process id of the most recently started remote shell (0 when none); the
// double-buffering child-death handler must not take its death for the
// death of its own child.
extern pid_t remote_shell_pid;

// The remote-capable forms of the switch: remote names and descriptors go to
// the client, everything else to the system.
extern const device_ops remote_device_ops;

// A name of the form [user@]host:/dev/... (":" directly followed by "/dev/").
bool is_remote_name(const char* name);

// A process that is (or was, most recently) one of the remote shells.
bool is_remote_shell(pid_t pid);

// Fill the device I/O switch for the archive device name: the remote-capable
// forms for a remote name (and remote_shell becomes the first remote shell to
// try), the local forms otherwise. Called before the archive device is opened.
// remote_shell and remote_server are the device table's: kept, and read when
// a connection is made (nullptr: /usr/bin/rsh and /etc/rmt).
void setup_device_switch(const char* name, const std::string* remote_shell,
                         const std::string* remote_server);

// Open a remote device: start the remote shell and the server, send the open
// request. The slot number (0 to RMT_SLOTS - 1), or -1 with errno (EMFILE when
// every slot is in use, EINVAL for a name that cannot be used, EIO when the
// connection failed, the server's error number when it refused).
int rmt_open(const char* name, int flags);
// Read up to count bytes; the count the server read, or -1.
ssize_t rmt_read(int slot, void* buffer, size_t count);
// Write count bytes; the count the server wrote, or -1.
ssize_t rmt_write(int slot, const void* data, size_t count);
// Position the remote device; the new offset, or -1.
off_t rmt_seek(int slot, off_t offset, int whence);
// Close the remote device and end the connection; the server's result or -1.
int rmt_close(int slot);
// End a connection: close both pipes and stop the remote shell. A
// connection this process inherited across a fork only has its pipes closed.
void rmt_drop(int slot);
// Leave a connection to the process it was handed to by a fork: this
// process's pipe ends are closed, nothing is sent. Returns the remote shell's
// process id (0 when none), a child of this process that ends once the other
// process closes the connection, for the caller to collect.
pid_t rmt_release(int slot);

// Whether a slot holds a connection, and the process id of its remote shell
// (0 when none).
bool rmt_slot_open(int slot);
pid_t rmt_server_pid(int slot);

// Drop every connection and forget the chosen remote shell (tests only: in a
// run the shell is chosen once).
void reset_remote_for_tests();
