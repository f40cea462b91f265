// Transfer error recovery: what a device transfer that moved less than a
// buffer means, and what to do about it.
#pragma once

#include <cstdint>
#include <sys/types.h>

struct recovery_state {
    int depth = 0;                  // nesting of recover calls that are retrying
    uint32_t last_file_lost = 0;    // highest filenum already named in E107
    uint32_t adjusted_media_size = 0;  // media size set by an automatic adjustment
    bool media_size_adjusted = false;  // an automatic adjustment was made in this run
    uint32_t declared_media_size = 0;  // the media size before the first adjustment
    // A buffer refused again after the medium was changed for it counts as
    // a nested retry: without this a medium that keeps refusing (a mount
    // command that loads it again and again) would be retried for ever.
    int64_t retried_buffer = -1;    // first block of the buffer whose media changes are counted
    int media_retries = 0;          // retries of that buffer after a media change
    int64_t limit_buffer = -1;      // first block of the buffer that last ended a volume at the limit
};
extern recovery_state recovery;

// After a device transfer of the buffer returned rc bytes (or -1) with error
// number err. True: transfer the same buffer again; false: it was given up.
bool recover(ssize_t rc, int err, bool reading);
// Take the current volume as full; the next volume starts with the failed buffer.
void infer_end();
// Report and book a buffer that cannot be transferred.
void give_up_buffer(int64_t pos, bool reading, ssize_t rc);
// A new pass begins: nothing is known lost and no retry is counted. A
// reading pass after the size was adjusted reads with the declared size.
void recovery_new_pass();
