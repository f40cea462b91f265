// Double buffering through a second process (-D): the second process drives
// the archive device while the main process reads and compresses files
// (creating) or restores them (reading). The two share a ring of System V
// shared memory segments and a small area of 32-bit cells, and coordinate
// through one private message queue. The main process creates and removes
// every IPC object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Requests the main process sends; they run in the second process after the
// data sent before them.
constexpr int DBLI_REPORT_VOLUME = 1;  // argument: blocks on the volume
constexpr int DBLI_CHANGE_VOLUME = 2;  // argument: volume number from 0
constexpr int DBLI_MEDIA_SIZE = 3;     // argument: media size in blocks

// Set double buffering up for the open of a volume (active false: the plain
// mode). 0 on success, 1 on failure after its messages; the caller then
// falls back to the plain mode with E085.
int dbli_setup(bool active, bool writing);
// Remove everything: second process, segments, queue, tables.
void dbli_teardown();
// Create and attach the shared variables area and the data segments and
// create the queue, each free segment announced. 0, or 1 after a message.
int dbli_setupbuf();
// The end of a pass: when writing, hand the end marker over, wait for the
// second process to write every segment and to end, and collect it; then
// tear everything down.
void dbli_finish();

// The transfers of the block I/O. Writing hands n bytes to the second
// process (n, or -1 after E084 when it has ended); reading takes n bytes
// from it (n, a short count at the end of the volume's data, or -1 after
// E084 when it has ended). In the plain mode: the timed device calls.
ssize_t dbli_write(const void* buffer, size_t n);
ssize_t dbli_read(void* buffer, size_t n);
// Send a request and wait for its reply: 0, or -1 when the second process
// has ended or the queue failed (E126, E127). A volume report meant for one
// volume (from 0) names it in for_volume; -1 is whatever volume is current.
int dbli_request(int request, int argument, int for_volume = -1);
// Main process, writing: take over a media change the second process's
// recovery made by itself (the volume and how positioning goes on).
void dbli_follow_media_changes();

// Largest shared memory segment the system grants, 0 when shared memory
// does not work (probed once per run).
long dbli_max_segment_size();
// Fit a buffer size to double buffering when *double_buffering is on:
// without shared memory double buffering goes off (W125 at -vvvv, once in
// the run, when warn_unusable), and a buffer beyond the largest segment
// shrinks to a whole number of blocks within it (W093, W094). Returns nothing.
void fit_buffer_to_double_buffering(uint32_t* buffer_size, bool* double_buffering, bool warn_unusable);
// Double buffering is in force (in both processes): the main process
// transfers through the second process, which drives the device.
bool dbli_active();

// Main process, reading: the second process has handed over the end of its
// data (it tried a failed read again itself); reading again gives nothing
// new, so there is nothing to wait for.
bool dbli_read_ended();
// A new pass starts: the writing set-up of the last pass is no longer in force.
void dbli_new_pass();
// Double buffering needs no set-up at this open: a writing pass set it up
// already (later volumes reuse the second process), or this is the second
// process itself.
bool dbli_set_up_in_pass();

// Segment size and count for a buffer of buffer_bytes, the shared memory
// parameters of the device entry and the probed system limits. Returns 0
// with *segment_size and *segments (data segments + 1 for the shared
// variables), -1 when no segment of one buffer can be had (*segment_size
// 0), -2 when *segments is 1 or less.
int dbli_layout(uint32_t buffer_bytes, uint32_t shmseg, long shmmax, long shmall, long largest,
                int attachable, long* segment_size, int* segments);
