// The archive's one I/O buffer: block numbers mapped onto the buffer, onto
// volumes and onto positions on the current medium; whole-buffer transfers
// and the transfer counters of the run.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "format/block.h"
#include "format/header.h"
#include "format/identity.h"
#include "format/link_text.h"
#include "format/entry_line.h"

// Where the archive stands. Block numbers and positions are 64-bit: an
// archive beyond 4 GiB is normal.
struct archive_position {
    int index_in_buffer = -1;          // current slot of the buffer; -1 before the first positioning
    int64_t first_block_in_buffer = 0; // archive block number held by slot 0
    int64_t loaded_buffer = 0;         // first_block_in_buffer / blocks per buffer
    int64_t volume_start = 0;          // archive block number of the first block of the volume
    int64_t blocks_on_volume = 0;      // blocks moved on the medium since it was opened
    int last_volume = -1;              // current volume at the last ar_close
    bool valid = false;                // the buffer holds data of the loaded stretch
    bool dirty = false;                // the buffer holds blocks not yet written
    bool volume_check_pending = false; // the next buffer read is the first of this volume
    bool byte_order_check_pending = false;  // the next first read tests the byte order
    int attempts = 0;                  // transfers tried for the buffer being moved
    int saved_errno = 0;               // error number of the first failed attempt
    bool volume_arithmetic = true;     // positioning may derive volumes from block numbers
    bool read_past_size = false;       // reading: this volume goes on past the media size, to its medium's end
    // Reading: blocks [missing_from, missing_to) of the current volume never
    // reached the medium (the writer gave them up); they read as cleared
    // blocks, without a transfer.
    int64_t missing_from = 0;
    int64_t missing_to = 0;
    int64_t held_buffer = -1;          // buffer read ahead while aligning the volume, kept until the reader gets there; -1 none
};
extern archive_position ar_pos;

// How the open archive is reached (set by open_archive).
struct archive_access {
    int fd = -1;                       // open descriptor, -1 when closed
    bool random_access = false;        // positioned block by block by seeking
    bool standard_stream = false;      // the archive name is "-"
    bool reading = false;              // opened for a mode other than c
    bool gathers = false;              // a pipe or socket: a buffer may come in pieces
    bool regular_file = false;         // a regular file on this host (known after the descriptor is given up)
    bool created = false;              // the archive file was created by this open
    int iotimeout = 0;                 // read/write time limit in seconds
    int opentimeout = 3600;
    int openretries = 1;
    int iowait = 0;                    // seconds to sleep after an open
};
extern archive_access ar_dev;

// The I/O buffer: blocks per buffer slots of 2048 bytes (nullptr before the
// first ar_open) and the size it was allocated with.
extern archive_block* io_buffer;
extern uint32_t io_buffer_bytes;

// The current volume, counted from 0, -1 when no volume is open. Points at a
// private cell, or into the memory shared with the double-buffering process.
extern int32_t* volume_cell;

// Estimate mode: the running block total and the volume count it gives.
extern int64_t estimate_total;
extern int estimate_volumes;

// Blocks per buffer for the buffer size in use.
int blocks_per_buffer();

// What reads and checks the archive header when a reading pass opens the
// archive: the read pass's, which lives on a floor above.
typedef void (*header_reader)();
// Open the archive for a pass (volume 0). Reading, read_header reads the
// archive header (nullptr: the pass has none to read, as creation).
void ar_open(header_reader read_header = nullptr);
// Write what is pending, finish the volume and close the archive after a pass.
void ar_close();
// Make block n current; returns its slot in the buffer.
archive_block* lba_seek(int64_t n);
// lba_seek of the block after the current one.
archive_block* next_block();
// The current block number (the running estimate total in estimate mode).
int64_t current_block();
// Check the current block for a reader, reading the buffer first when
// needed. Returns 0 for a block with a good checksum, -1 otherwise.
int ar_read(file_info* file);
// Read the loaded stretch into the buffer. Returns 0, or -1 when the
// transfer was given up.
int fill_buffer();
// Write the buffer when it is dirty. Returns 0, or -1 when it was given up.
int flush_buffer();
// Write the buffers gathered for one write on a regular archive file now
// (flush_buffer and every positioning do it first). Returns nothing.
void write_gathered_buffers();
// Let buffers be gathered into one write on a regular archive file (the
// default), or keep one write per buffer; what is gathered is written first.
void allow_gathered_writes(bool allowed);
// Reading a regular archive file, buffers come from a window read ahead
// (see blockio.cpp). Before the descriptor is used other than by
// fill_buffer and positioning, settle_read_window puts it where the medium
// stands; forget_read_window drops the window when the descriptor is closed
// or replaced. Both return nothing.
void settle_read_window();
void forget_read_window();
// Move the medium to offset blocks from the start of the volume.
void position_on_volume(int64_t offset);
// The medium may have moved behind the buffer's back (an open, a close, a
// change of medium): the next positioning seeks in any case.
void medium_position_unknown();
// The first buffer read from the current volume begins with block blkno:
// align the volume start with where the writer put the volume. With
// take_as_found the buffer is renumbered as it stands (a medium accepted as
// the volume found); otherwise the reader keeps the stretch it asked for,
// which reads as cleared blocks when the writer never put it on the medium.
void align_volume(int64_t blkno, bool take_as_found);
// Forget the alignment of the volume (a new medium or volume is loaded).
void forget_alignment();
// New buffer size; the archive is closed and opened again on the current volume.
void reopen_with_buffer_size(uint32_t bytes);
// Estimate mode: count blocks and the volumes they fill.
void estimate_advance(int64_t blocks);
// Media size := the largest whole number of buffers not above blocks.
void whole_buffers(int64_t blocks);
// The volume in use (the estimate's volume count in estimate mode).
int current_volume();
// The archive is standard input or output.
bool is_standard_stream();
// Release the I/O buffer (a buffer-size change allocates it again).
void release_io_buffer();
// One buffer transfer on the archive descriptor (a pipe or socket is served
// until the count is moved or the other end stops). The bytes moved, or -1.
ssize_t device_read(void* buffer, size_t count);
ssize_t device_write(const void* buffer, size_t count);
// The archive is a local regular file whose file system has room for bytes
// more beyond the reserve gathered writes keep (one write may then take
// several buffers). Returns the verdict.
bool archive_room_for(int64_t bytes);

// Log the archive device line (L167) once per run; called when the archive is
// opened. regular_file: the open archive is a regular file, which like a
// device entry with a seek granularity of at most 2048 bytes allows the
// buffer to shrink to one block where a pass only positions.
void log_device_line(bool regular_file = false);

// The device floor as a fresh process has it (tests, fuzz targets); the
// archive must have been closed.
void reset_device_for_tests();
