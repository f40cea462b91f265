// Autoscan verification: a volume just written is rewound and read back,
// and every block's checksum, block number and archive identity are checked
// before the next medium is asked for or the run ends, so a medium that
// dropped or garbled data is found while the data is still on disk. Also the
// per-volume throughput line, and the read buffer the scan owns (lent to the
// overwrite check and the end nulls).
#include "device/autoscan.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <utility>
#include <vector>

#include "device/blockio.h"
#include "device/dblbuf.h"
#include "config/devtab.h"
#include "device/volume.h"
#include "base/end_run.h"
#include "base/messages.h"
#include "base/datesize.h"
#include "base/session.h"
#include "base/signals.h"
#include "sys/timed.h"

bool throughput_report_on = true;
int64_t compression_saved_blocks = 0;

static archive_block* scan_buffer;    // the autoscan buffer, kept and grown
static uint32_t scan_buffer_bytes;    // its size
static uint32_t reduced_size_warned;  // size last reported by W208
static int64_t saved_blocks_reported; // compression savings already shown in a throughput line
static int64_t expected_block;        // next archive block number a scan expects, carried across volumes
static bool end_reached;              // a block at or past the end-of-archive block has been checked
// A stretch of archive blocks the writer gave up.
struct lost_stretch {
    int64_t first;   // its first archive block number
    int64_t count;   // its blocks
    bool on_medium;  // the medium holds a gap of that size where they belonged
};
static std::vector<lost_stretch> lost_stretches;  // every stretch given up in the run

// Seconds the scan waits for a rewind that is still running, and how often.
static constexpr unsigned rewind_settle_seconds = 15;
static constexpr int rewind_settle_tries = 3;

void media_sleep(unsigned seconds)
{
    static int fast = -1;  // QEB_TEST_FAST_SLEEP=1 was found in the environment
    if (fast < 0) {
        const char* value = getenv("QEB_TEST_FAST_SLEEP");
        fast = value && strcmp(value, "1") == 0;
    }
    if (!fast && seconds > 0)
        sleep_seconds(seconds);
}

uint32_t autoscan_buffer_size()
{
    uint32_t io = static_cast<uint32_t>(blocks_per_buffer()) * ARCHIVE_BLOCK_SIZE;
    if (!current_device || current_device->asbufsize == 0 || current_device->asbufsize >= io)
        return io;
    uint32_t quotient = io;
    for (uint32_t divisor = 2; quotient > current_device->asbufsize; ++divisor)
        quotient = io / divisor;
    uint32_t blocks = (quotient + ARCHIVE_BLOCK_SIZE - 1) / ARCHIVE_BLOCK_SIZE;
    return (blocks ? blocks : 1) * ARCHIVE_BLOCK_SIZE;
}

archive_block* autoscan_buffer()
{
    uint32_t bytes = autoscan_buffer_size();
    if (scan_buffer && scan_buffer_bytes >= bytes)
        return scan_buffer;
    free(scan_buffer);
    scan_buffer = static_cast<archive_block*>(calloc(bytes, 1));
    scan_buffer_bytes = scan_buffer ? bytes : 0;
    if (!scan_buffer) {
        report_message(146, static_cast<int>(bytes));
        return nullptr;
    }
    uint32_t io = static_cast<uint32_t>(blocks_per_buffer()) * ARCHIVE_BLOCK_SIZE;
    if (bytes < io && reduced_size_warned != bytes) {
        report_message(208, static_cast<int>(bytes / 1024));
        reduced_size_warned = bytes;
    }
    return scan_buffer;
}

void rewind_wait(int64_t n)
{
    int seconds;
    const device_entry* e = current_device;
    if (!e) {
        seconds = 2;
    } else if (e->maxrewindtime != 0) {
        // A rewind takes as long as the part of the medium in use.
        seconds = e->maxrewindtime;
        if (run_opts.media_size_known && n > 0 && run_opts.media_size / n != 0)
            seconds = static_cast<int>(e->maxrewindtime / (run_opts.media_size / n));
        if (seconds < e->minrewindtime)
            seconds = e->minrewindtime;
        if (run_opts.v > 0)
            report_message(184, seconds);
        report_message(185, seconds);
    } else {
        seconds = e->minrewindtime == 25 ? 2 : e->minrewindtime;
    }
    if (seconds > 0)
        media_sleep(static_cast<unsigned>(seconds));
}

void throughput(int64_t n, throughput_record* record)
{
    long seconds = static_cast<long>(time(nullptr) - vol_state.open_time);
    if (seconds < 0)
        seconds = 0;
    record->seconds = seconds;
    snprintf(record->elapsed, sizeof record->elapsed, "%d:%02d:%02d", static_cast<int>(seconds / 3600),
             static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    record->rate = seconds ? static_cast<long>(n * 2 / seconds) : 9999;
}

void report_throughput(int64_t n, int v, bool report)
{
    int64_t saved = compression_saved_blocks - saved_blocks_reported;
    saved_blocks_reported = compression_saved_blocks;
    int64_t effective = n + saved;
    throughput_record record;
    throughput(effective, &record);
    bool writing = run_ctx.pass_letter == 'c';
    const char* verb = writing ? "wrote" : "read";
    const char* trailing = writing && saved != 0 ? "(effective)" : "";
    if (!report)
        return;
    // The process that drives the device reports: the second process while
    // double buffering is in force for writing, else this one. Reading, the
    // main process takes the blocks and ends the volumes (the second
    // process has read ahead to the end of each and is gone).
    bool device_process = run_opts.D && dbli_active() && !ar_dev.reading ? run_ctx.is_dbl_child
                                                                         : !run_ctx.is_dbl_child;
    if (!device_process)
        return;
    unsigned long blocks = static_cast<unsigned long>(effective < 0 ? 0 : effective);
    long kbytes = static_cast<long>(blocks * 2);
    if (run_opts.v > 2)
        report_message(181, verb, blocks, kbytes, v, record.elapsed, record.rate, trailing);
    report_message(182, verb, blocks, kbytes, v, record.elapsed, record.rate, trailing);
}

void autoscan_blocks_lost(int64_t first, int64_t count, bool on_medium)
{
    if (count > 0)
        lost_stretches.push_back({first, count, on_medium});
}

// What one scan has found so far.
struct scan_state {
    int64_t left = 0;          // blocks still to read from the volume
    int64_t checked = 0;       // blocks taken from the volume
    int index = 0;             // next block of the read-ahead
    int held = 0;              // blocks the read-ahead holds
    int bad = 0;               // blocks that failed a check
    int failed_reads = 0;      // reads that stayed short
    int short_waits = 0;       // short reads while waiting for the rewind
    bool foreign = false;      // the volume begins with another archive's first block
    int64_t first_bad = 0;     // blocks checked at the first failure, 0 when none
    int last_errno = 0;        // error number of the last failed read
};

// Read the next piece of the volume into the scan buffer: the blocks left,
// at most a buffer's worth. A short read before any block was checked may
// mean the rewind is still running: it is tried again after a wait, up to
// three times. Returns the whole blocks the piece holds.
static int read_piece(scan_state& s, archive_block* buffer, int buffer_blocks)
{
    int64_t want_blocks = std::min<int64_t>(s.left, buffer_blocks);
    if (want_blocks <= 0)
        return 0;
    ssize_t want = static_cast<ssize_t>(want_blocks * ARCHIVE_BLOCK_SIZE);
    errno = 0;
    ssize_t got = timed_dev_read(ar_dev.fd, buffer, static_cast<size_t>(want), ar_dev.iotimeout);
    int err = errno;
    for (int tries = 0; got != want && s.checked == 0 && tries < rewind_settle_tries; ++tries) {
        if (run_opts.v > 0)
            report_message(184, static_cast<int>(rewind_settle_seconds));
        report_message(185, static_cast<int>(rewind_settle_seconds));
        ++s.short_waits;
        media_sleep(rewind_settle_seconds);
        errno = 0;
        got = timed_dev_read(ar_dev.fd, buffer, static_cast<size_t>(want), ar_dev.iotimeout);
        err = errno;
    }
    if (got == want) {
        s.short_waits = 0;
    } else {
        ++run_stats.hard_read_errors;
        ++s.failed_reads;
        if (s.first_bad == 0) {
            s.first_bad = s.checked + 1;  // the first block that did not come
            vol_state.volume_finished = true;
        }
        s.last_errno = err;
        if (s.failed_reads <= 4) {
            errno = err;
            report_message(148, static_cast<unsigned long>(s.checked),
                           megabytes_text(static_cast<uint32_t>(s.checked), true));
        }
        if (got < 0)
            got = 0;
    }
    int held = static_cast<int>(got / ARCHIVE_BLOCK_SIZE);
    s.left -= held;
    return held;
}

// The expected number steps over blocks that were given up and never
// reached the medium. Returns true when the expected block was given up
// where the medium keeps its place: what lies there is no block to judge.
static bool skip_lost_blocks()
{
    for (bool moved = true; moved;) {
        moved = false;
        for (const lost_stretch& stretch : lost_stretches) {
            if (stretch.on_medium && expected_block >= stretch.first &&
                expected_block < stretch.first + stretch.count)
                return true;
            if (!stretch.on_medium && stretch.first == expected_block) {
                expected_block += stretch.count;
                moved = true;
            }
        }
    }
    return false;
}

// Take the next block of the volume and check its checksum, number and
// archive identity. Returns nothing; the findings are in s.
static void check_next_block(scan_state& s, archive_block* buffer, int buffer_blocks, uint32_t artime)
{
    if (s.index >= s.held) {
        s.held = read_piece(s, buffer, buffer_blocks);
        s.index = 0;
        if (s.held <= 0)
            return;
    }
    const archive_block* block = &buffer[s.index++];
    ++s.checked;
    ++run_stats.blocks_read;
    if (end_reached)
        return;  // what follows the end of the archive carries no meaning
    if (skip_lost_blocks()) {
        ++expected_block;  // the gap left by a buffer given up
        return;
    }
    uint32_t blkno = fromhex(block->bytes + OFF_BLKNO, 8);
    if (chksum_ok(block) && blkno == static_cast<uint32_t>(expected_block)) {
        if (!archive_id_matches(block, artime)) {
            ++s.bad;
            if (expected_block == 0)
                s.foreign = true;  // the medium still holds another archive
        }
        if (end_written && static_cast<int64_t>(blkno) >= last_archive_block)
            end_reached = true;
    } else {
        ++run_stats.checksum_errors;
        ++s.bad;
        if (s.first_bad == 0)
            s.first_bad = s.checked;
        report_message(145, static_cast<unsigned long>(s.checked),
                       megabytes_text(static_cast<uint32_t>(s.checked), true));
    }
    ++expected_block;
}

// Whether the scan of volume v must be skipped, after saying why. A
// negative block count ends the run.
static bool scan_refused(const device_entry* e, int v, int64_t n)
{
    if (e->flags & DEV_NOREOPEN) {
        report_message(147, e->name.c_str(), "noreopen");
        return true;
    }
    if (e->flags & DEV_NOREWIND) {
        report_message(147, e->name.c_str(), "norewind");
        return true;
    }
    const char* name = run_ctx.archive_name.c_str();
    bool unreadable = dev_access(name, R_OK) != 0;
    if (unreadable)
        report_message(58, name);
    if (n < 0) {
        report_message(183, v, "*** NEGATIVE BLOCK COUNT - FATAL ERROR ***");
        end_run();
    }
    if (unreadable) {
        report_message(183, v, "do not have read permission on device");
        return true;
    }
    return false;
}

// The one warning that sums up a scan that found something.
static void report_findings(const scan_state& s, int v)
{
    if (s.foreign) {
        report_message(112, date_text(run_ctx.start_time).c_str());
        report_message(212);
        end_run();
    }
    if (s.short_waits > 0 && s.checked == 0) {
        report_message(210);
    } else if (s.last_errno == ENOSPC) {
        report_message(62, v);
    } else if (run_opts.buffer_size > 10240 && s.checked > 0 && (s.bad > 5 || s.failed_reads > 2)) {
        int suggested = static_cast<int>(run_opts.buffer_size / 1024) - 4;
        report_message(198, std::min(suggested, 20));
    } else {
        report_message(149);
    }
}

int64_t autoscan(int v, int64_t n)
{
    const device_entry* e = current_device;
    if (run_ctx.pass_letter != 'c' || !e)
        return 0;
    if ((e->flags & DEV_NOAUTOSCAN) || ar_dev.standard_stream || run_opts.d > 0 || run_opts.F ||
        run_opts.i || run_opts.A || interrupted)
        return 0;
    if (scan_refused(e, v, n))
        return 0;

    archive_block* buffer = autoscan_buffer();
    if (!buffer)
        return 0;
    int buffer_blocks = static_cast<int>(autoscan_buffer_size() / ARCHIVE_BLOCK_SIZE);
    scan_state s;
    s.left = n;

    report_message(178, v);
    if (run_opts.v > 0)
        report_message(143, v);

    char mode = run_ctx.pass_letter;
    close_archive();
    run_ctx.pass_letter = 'i';  // the device is opened for reading
    rewind_wait(n);
    if (ar_dev.fd < 0 && !open_archive(v - 1)) {
        report_message(172, e->name.c_str());
        run_ctx.pass_letter = mode;
        return 0;
    }
    if (run_opts.v > 0)
        report_message(144, v);

    // The volume begins with its first block: a volume whose scan was
    // skipped or cut short leaves no stale expectation behind.
    expected_block = std::max(expected_block, ar_pos.volume_start);
    uint32_t artime = run_opts.QT ? 0 : static_cast<uint32_t>(run_ctx.start_time);
    for (int64_t i = 0; i < n && !s.foreign && s.failed_reads <= 3 && !interrupted; ++i) {
        poll_signals();  // an interrupt stops the scan where it is
        check_next_block(s, buffer, buffer_blocks, artime);
    }

    throughput_record record;
    throughput(s.checked, &record);
    if (s.failed_reads > 0 || s.bad > 0) {
        report_findings(s, v);
    } else {
        unsigned long blocks = static_cast<unsigned long>(s.checked);
        long kbytes = static_cast<long>(blocks * 2);
        if (run_opts.v > 0)
            report_message(150, blocks, kbytes, v, record.elapsed, record.rate);
        report_message(151, blocks, kbytes, v, record.elapsed, record.rate);
    }
    close_archive();
    run_ctx.pass_letter = mode;
    return s.first_bad;
}

void autoscan_reset_for_tests()
{
    reduced_size_warned = 0;
    saved_blocks_reported = 0;
    expected_block = 0;
    end_reached = false;
    lost_stretches.clear();
    compression_saved_blocks = 0;
}
