// Writing decompressed output on a thread of its own: while the main thread
// reads the archive and decodes, a writer thread puts the units it decoded
// into the restored file (skipping all-zero units as holes when asked), so
// that decoding and file writing overlap. The writer never reports: what it
// met (a failed seek, a failed write) waits as events, which the main thread
// reports in order when it synchronises, before anything else it could
// report (the next archive buffer, a signal, the end of the file), so the
// messages are those of one thread.
#pragma once

#include <cstdint>

// What the writer met while putting one file's units, in order.
struct unit_writer_event {
    int message = 0;  // 38 (seek error: the unit was written instead) or 40 (write error)
    int error = 0;    // errno of the failed call
};

// The outcome of a file's units once they are all written.
struct unit_writer_result {
    int64_t done = 0;          // bytes restored (holes included)
    int64_t holes = 0;         // holes made
    bool write_failed = false; // a write failed: nothing after it was written
    bool last_was_hole = false;
};

// Write all of a decoded unit on a thread that reports nothing (signals
// blocked, so no interruption). Returns 0, or -1 (errno set; ENOSPC when
// the file takes nothing more).
int write_unit_whole(int fd, const unsigned char* data, long count);

// Start writing a file's units to fd with units of at most unit bytes;
// make_holes skips all-zero units but the last. Returns 0, or -1 when the
// writer cannot serve (one thread asked for, a unit too large, no thread or
// memory): the caller then writes itself.
int unit_writer_begin(int fd, long unit, bool make_holes);
// Hand over one decoded unit (copied); last: it ends the file. Waits while
// every slot is full. Returns nothing.
void unit_writer_put(const unsigned char* data, long count, bool last);
// Wait until every unit handed over is written; report_event is called for
// each event met since the last synchronisation, in order. Returns nothing.
void unit_writer_sync(void (*report_event)(const unit_writer_event& event));
// After the last unit: synchronise and take the file's outcome. Returns it.
unit_writer_result unit_writer_end(void (*report_event)(const unit_writer_event& event));
// Stop the thread and let its memory go (the end of a run). Returns nothing.
void unit_writer_stop();
