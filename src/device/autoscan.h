// Autoscan verification of written volumes, the per-volume throughput
// report, and the read buffer the autoscan owns (also lent to the overwrite
// check and the end nulls).
#pragma once

#include <cstdint>

#include "format/block.h"
#include "format/header.h"
#include "format/identity.h"
#include "format/link_text.h"
#include "format/entry_line.h"

// Elapsed time and rate of a volume's transfers.
struct throughput_record {
    long seconds = 0;      // since the volume was opened
    char elapsed[32] = ""; // "%d:%02d:%02d"
    long rate = 0;         // Kb per second, 9999 when no second has passed
};

// The throughput line is given at volume ends (switched off while the
// archive header is read).
extern bool throughput_report_on;
// Data blocks saved by compression (added by the creation pass).
extern int64_t compression_saved_blocks;

// Verify volume v (counted from 1) of n blocks just written; returns the
// first bad block, 0 when none or when no scan was made.
int64_t autoscan(int v, int64_t n);
// The autoscan buffer, allocated or grown first; nullptr after E146.
archive_block* autoscan_buffer();
// Byte size of the autoscan buffer for the I/O buffer in use.
uint32_t autoscan_buffer_size();
// Sleep while a rewind of a medium holding n blocks completes.
void rewind_wait(int64_t n);
// The per-volume line for n blocks of volume v (from 1).
void report_throughput(int64_t n, int v, bool report);
// Elapsed time and rate for n blocks since the volume was opened.
void throughput(int64_t n, throughput_record* record);

// Blocks first .. first + count - 1 were given up by the writer (W005 and
// E107 said so). Not on the medium (a sequential device that did not move
// past them): the scan expects the block after them instead. On the medium
// (a seeking drive, or one that moved past the failed write): the scan
// reads over their place without judging it, so that a stretch already
// reported lost is not reported again as bad blocks.
void autoscan_blocks_lost(int64_t first, int64_t count, bool on_medium);
// Forget what the scans of the run have learnt (the next block expected,
// the end of the archive reached, the stretches lost, the savings and
// sizes already reported), as at the start of a run. For tests that run
// several creation passes in one process.
void autoscan_reset_for_tests();

// Sleep for the waits that depend on the drive (a rewind, the pause before a
// failed transfer is judged). With QEB_TEST_FAST_SLEEP=1 in the environment,
// which only the test suite sets, these waits take no time, so scenario
// tests on the simulated drive stay fast; nothing else changes.
void media_sleep(unsigned seconds);
