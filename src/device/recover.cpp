// Transfer error recovery. A device transfer that moved less than the
// buffer comes here from the block I/O, which then transfers the same
// buffer again or goes on without it, as decided here: the medium ended
// (continue on the next volume), the declared media size was wrong (adjust
// it), the medium is unformatted or write protected (format it or ask for
// another), the drive delivers another block size (reopen with it), or the
// spot is bad (retry, then give the buffer up and name what was lost). The
// device entry says which error numbers mean what; the rules and their
// thresholds are fixed. Nothing is ever dropped without a message.
#include "device/recover.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "device/autoscan.h"
#include "device/blockio.h"
#include "device/dblbuf.h"
#include "config/devtab.h"
#include "device/volume.h"
#include "base/end_run.h"
#include "base/messages.h"
#include "base/session.h"
#include "base/operator.h"
#include "sys/timed.h"

recovery_state recovery;

// Seconds a failed transfer is left to settle before it is judged.
static constexpr unsigned settle_seconds = 3;
// Retries of one buffer, and of nested retries through media changes.
static constexpr int retry_limit = 3;
static constexpr int depth_limit = 3;
// A write failure this close to the start of a medium ends the run.
static constexpr int64_t early_failure_blocks = 100;

// What a short transfer means, by the error numbers of the device entry.
struct transfer_kind {
    bool end_of_medium = false;
    bool device_full = false;
    bool unformatted = false;
    bool write_protected = false;
    bool rawtape = false;
};

// The archive is a regular file on this host. With double buffering the
// main process has given its descriptor up: the open said what it was.
static bool archive_is_regular_file()
{
    if (ar_dev.fd < 0 && dbli_active())
        return ar_dev.regular_file;
    struct stat st;
    return ar_dev.fd >= 0 && !is_remote_fd(ar_dev.fd) && fstat(ar_dev.fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The entry whose error numbers judge a transfer: the current device entry.
// A regular file archive without one is judged by the default entry, so
// that a file that ends or a file system that fills up is the end of the
// medium, not a bad spot to retry. nullptr: no judgement is possible.
static const device_entry* judging_entry()
{
    static const device_entry defaults;  // every keyword at its default
    if (current_device)
        return current_device;
    return archive_is_regular_file() ? &defaults : nullptr;
}

// Classify a transfer that returned rc with the error number err.
static transfer_kind classify(const device_entry* e, ssize_t rc, int err, bool reading)
{
    transfer_kind k;
    if (!e)
        return k;
    int end_err = rc == -1 ? (reading ? e->zrerr : e->zwerr) : (reading ? e->prerr : e->pwerr);
    k.end_of_medium = err == end_err;
    k.device_full = rc < 0 && err == (e->ederr != 0 ? e->ederr : ENOSPC);
    int format_err = reading ? e->frerr : e->fwerr;
    k.unformatted = rc <= 0 && format_err != 0 && err == format_err;
    k.write_protected = rc <= 0 && !reading && e->wperr != 0 && err == e->wperr;
    k.rawtape = (e->flags & DEV_RAWTAPE) != 0;
    return k;
}

// Put the error number of the buffer's first failure back before a message
// that shows it.
static void restore_errno()
{
    errno = ar_pos.saved_errno;
}

// Treat the volume as ended before the failed buffer: a drive that moved
// past it (advance) holds nothing of it worth scanning. A reader also stops
// trusting the declared media size, as the volume was shorter than said.
static void end_volume_at(int64_t pos)
{
    if (ar_pos.blocks_on_volume > pos)
        ar_pos.blocks_on_volume = pos;
    if (!ar_dev.reading && archive_is_regular_file()) {
        // What the failed write left behind is written again on the next
        // volume: this one ends cleanly after its last whole buffer.
        if (ftruncate(ar_dev.fd, static_cast<off_t>(pos) * ARCHIVE_BLOCK_SIZE) != 0)
            errno = 0;
    }
    if (ar_dev.reading) {
        session.media_size = 0;
        session.media_size_known = false;
    }
    infer_end();
}

// Bytes rounded up to whole archive blocks.
static uint32_t whole_blocks_bytes(size_t bytes)
{
    return static_cast<uint32_t>((bytes + ARCHIVE_BLOCK_SIZE - 1) / ARCHIVE_BLOCK_SIZE * ARCHIVE_BLOCK_SIZE);
}

// A read of a regular file that stopped at its end: the n bytes that came
// are the buffer, the rest is cleared so that nothing of an earlier buffer
// passes for this stretch, and the position counts the blocks received.
static void accept_partial_read(size_t n, int64_t pos)
{
    n = std::min<size_t>(n, io_buffer_bytes);
    // The buffer is io_buffer_bytes long, beyond the first block's array.
    memset(reinterpret_cast<unsigned char*>(io_buffer) + n, 0, io_buffer_bytes - n);
    ar_pos.blocks_on_volume = pos + static_cast<int64_t>(whole_blocks_bytes(n) / ARCHIVE_BLOCK_SIZE);
}

// The media size becomes blocks rounded down to whole buffers, for the rest
// of the writing. The size it replaces is kept for the readers.
static void adjust_media_size(int64_t blocks)
{
    if (!recovery.media_size_adjusted) {
        recovery.media_size_adjusted = true;
        recovery.declared_media_size = session.media_size_known ? session.media_size : 0;
    }
    whole_buffers(blocks);
    recovery.adjusted_media_size = session.media_size;
}

// Whether the retries of the buffer in hand are over the limit: more than
// three nested retries, or more than three media changes for it. Counts
// this retry.
static bool retry_limit_reached(bool after_media_change)
{
    bool over = recovery.depth++ >= depth_limit;
    if (after_media_change) {
        if (recovery.retried_buffer != ar_pos.first_block_in_buffer) {
            recovery.retried_buffer = ar_pos.first_block_in_buffer;
            recovery.media_retries = 0;
        }
        over = ++recovery.media_retries > depth_limit || over;
    }
    return over;
}

// Retry ending: position the medium at target blocks from the start of the
// volume and return result; after more than three nested retries, or a
// fourth media change for the same buffer, the volume is taken as ended
// instead (W062). When the same buffer is refused that often again on the
// next volume, media keep refusing it and the run ends (E212) rather than
// going on from volume to volume. pos is where the failed buffer began.
static bool retry_ending(int64_t target, bool result, int64_t pos, bool after_media_change = false)
{
    if (retry_limit_reached(after_media_change)) {
        recovery.depth = 0;
        if (after_media_change && recovery.limit_buffer == ar_pos.first_block_in_buffer) {
            report_message(212);
            end_run();
        }
        recovery.limit_buffer = ar_pos.first_block_in_buffer;
        report_message(62, *volume_cell + 1);
        end_volume_at(pos);
        return result;
    }
    if (target < 0)
        target = 0;
    if (ar_dev.random_access) {
        off_t want = static_cast<off_t>(target) * ARCHIVE_BLOCK_SIZE;
        if (dev_lseek(ar_dev.fd, want, SEEK_SET) != want) {
            report_message(6);
            end_run();
        }
        ar_pos.blocks_on_volume = target;
    } else if (ar_dev.reading) {
        // A sequential medium moves forward only: read and discard.
        int v = *volume_cell;
        while (ar_pos.blocks_on_volume < target && *volume_cell == v) {
            int64_t before = ar_pos.blocks_on_volume;
            fill_buffer();
            if (ar_pos.blocks_on_volume == before)
                break;
        }
        ar_pos.valid = false;
    }
    if (recovery.depth > 0)
        --recovery.depth;
    return result;
}

// The first transfer of a volume was refused by a medium that is
// unformatted, write protected or both: format it or ask for another
// medium. Returns the retry ending.
static bool recover_first_refusal(const device_entry* e, const transfer_kind& k, bool reading, int64_t pos)
{
    int v = *volume_cell;
    bool can_format = !reading && (e->flags & DEV_FORMAT);
    if (k.unformatted && !k.write_protected) {
        if (can_format) {
            if (format_medium()) {
                ar_pos.blocks_on_volume = 0;  // reopened at the start of the medium
            } else {
                report_message(138, session.archive_name.c_str());
                switch_media(v, "recover #2");
            }
        } else {
            restore_errno();
            report_message(63);
            switch_media(v, "recover #3");
        }
        return retry_ending(pos, true, pos, true);
    }
    if (k.write_protected && !k.unformatted) {
        report_message(67);
        run_stats.blocks_written -= static_cast<int32_t>(pos);
        vol_state.volume_finished = true;
        switch_media(v, "recover #4");
        return retry_ending(pos, true, pos, true);
    }
    restore_errno();
    report_message(108);
    run_stats.blocks_written -= static_cast<int32_t>(pos);
    int answer = 'n';
    if (can_format)
        answer = tolower(tty_ask("should I try to format this device? (y/n/q)", 'y', "YyNnQq"));
    bool formatted = false;
    if (answer == 'q') {
        report_message(201, "[recover]");
        end_run();
    }
    if (answer == 'y') {
        formatted = format_medium();
        if (formatted)
            ar_pos.blocks_on_volume = 0;
        else
            report_message(138, session.archive_name.c_str());
    }
    if (!formatted) {
        if (session.device_count > 1)
            report_message(202);
        switch_media(v, "recover #5");
    }
    return retry_ending(pos, true, pos, true);
}

// A failed transfer, as recover found it.
struct transfer_context {
    ssize_t rc = 0;                   // bytes the transfer moved, or -1
    bool reading = false;
    int64_t pos = 0;                  // blocks on the volume before the buffer
    int b = 0;                        // blocks per buffer
    const device_entry* e = nullptr;  // the entry that judges the device, if any
    bool regular = false;             // the archive is a regular file here
    transfer_kind k;                  // what the entry's error numbers say of it
    bool first = false;               // the first transfer of the volume
    int v = 0;                        // the volume, from 0
    int64_t size = 0;                 // blocks declared for the volume, 0 = unknown
};

// The failures that decide alone: the first buffer of a verifying read
// (E240, the run ends), a transfer that timed out (E153/E154, the buffer is
// given up). Returns true with *answer set when one of them decided.
static bool recover_fatal_cases(const transfer_context& t, bool* answer)
{
    // Reading back the archive this run wrote: nothing can be verified when
    // its first buffer cannot be read.
    if (run_opts.create_mode && end_written && (session.pass_letter == 'd' || session.pass_letter == 'i') &&
        t.pos == 0 && t.v == 0) {
        give_up_buffer(t.pos, t.reading, t.rc);
        report_message(240);
        end_run();
    }

    bool timed_out = t.reading ? read_timed_out : write_timed_out;
    if (timed_out) {
        if (t.reading)
            read_timed_out = false;
        else
            write_timed_out = false;
        report_message(t.reading ? 153 : 154);
        give_up_buffer(t.pos, t.reading, t.rc);
        *answer = false;
        return true;
    }
    return false;
}

// The declared size is reached: the buffer belongs on the next volume. A
// reader that found this volume going on past the declared size reads it
// to the end of its medium, which ends the volume later. Returns true with
// *answer set when it decided.
static bool recover_at_declared_size(const transfer_context& t, bool* answer)
{
    if (!(t.size != 0 && t.pos >= t.size && !(t.reading && ar_pos.read_past_size)))
        return false;
    int next = t.v + static_cast<int>(t.pos / t.size);
    vol_state.volume_finished = true;
    ar_pos.blocks_on_volume = t.pos;
    report_throughput(t.pos, t.v + 1, throughput_report_on);
    autoscan(t.v + 1, t.pos);
    switch_media(next, "recover #1");
    *answer = retry_ending(ar_pos.first_block_in_buffer - ar_pos.volume_start, true, t.pos);
    return true;
}

// A file ends where its data ends: what came is the rest of the volume. On
// the first transfer the file is shorter than one buffer (written with a
// smaller one): it is read again with its own size. Returns true with
// *answer set when it decided.
static bool recover_short_file_read(const transfer_context& t, bool* answer)
{
    if (!(t.reading && t.rc > 0 && t.k.end_of_medium && t.regular))
        return false;
    if (!t.first) {
        accept_partial_read(static_cast<size_t>(t.rc), t.pos);
        *answer = false;
        return true;
    }
    uint32_t bytes = whole_blocks_bytes(static_cast<size_t>(t.rc));
    if (bytes < io_buffer_bytes) {
        reopen_with_buffer_size(bytes);
        *answer = retry_ending(t.pos, true, t.pos);
        return true;
    }
    return false;
}

// What the device entry's error numbers decide: a full device or the end
// of the medium end the volume, a refusal of the first transfer goes to the
// operator, a drive that hands out smaller blocks is read with its own
// size. Returns true with *answer set when it decided.
static bool recover_by_entry(const transfer_context& t, bool* answer)
{
    const device_entry* e = t.e;
    if (!e)
        return false;
    if (!t.first && t.k.device_full) {
        if (t.size != 0 && !t.reading) {
            adjust_media_size(t.pos);
            report_message(132, static_cast<unsigned long>(session.media_size) * 2);
        }
        end_volume_at(t.pos);
        *answer = true;
        return true;
    }
    if (!t.first && t.k.end_of_medium) {
        // The medium ended. Before a declared size, that size was wrong:
        // a writer adjusts it as for a full device, a reader stops
        // trusting it; either way no buffer is lost.
        if (t.size != 0 && !t.reading) {
            adjust_media_size(t.pos);
            report_message(132, static_cast<unsigned long>(session.media_size) * 2);
        } else if (t.size == 0 && !t.reading && t.regular) {
            report_message(109, t.v + 1);  // a file system filled up: say so
        }
        end_volume_at(t.pos);
        *answer = true;
        return true;
    }
    if (t.first && (t.k.unformatted || t.k.write_protected)) {
        *answer = recover_first_refusal(e, t.k, t.reading, t.pos);
        return true;
    }
    // A drive that hands out smaller blocks than asked for: read with
    // its block size (a size that would not make the buffer smaller
    // cannot be the answer, and would be tried for ever).
    if (t.first && t.rc > 0 && t.k.rawtape && t.reading &&
        whole_blocks_bytes(static_cast<size_t>(t.rc)) < io_buffer_bytes) {
        if (dbli_active()) {
            *answer = true;
            return true;
        }
        reopen_with_buffer_size(static_cast<uint32_t>(t.rc));
        *answer = retry_ending(t.pos, true, t.pos);
        return true;
    }
    return false;
}

// What is left: a drive that moved past the failure, trying again up to
// the retry limit, a media change for a first buffer, the end of the run
// for an early write failure, the end of the volume where its size is
// unknown or in its last tenth, and otherwise the buffer given up (passed
// over where the archive can be positioned). Returns recover's answer.
static bool recover_after_retries(const transfer_context& t)
{
    int64_t pos = t.pos, size = t.size;
    int v = t.v;
    if (t.e && !ar_dev.random_access && (t.e->flags & DEV_ADVANCE)) {
        if (size == 0) {
            report_message(109, v + 1);
            end_volume_at(pos);
            return true;
        }
        give_up_buffer(pos, t.reading, t.rc);
        return false;
    }

    if (ar_pos.attempts <= retry_limit)
        return retry_ending(pos, true, pos);

    if (t.first) {
        restore_errno();
        report_message(130, t.reading ? "read" : "write");
        switch_media(v, "recover #6");
        return retry_ending(pos, true, pos, true);
    }

    if (!t.reading && (t.k.write_protected || pos <= early_failure_blocks)) {
        report_message(67);
        report_message(154);
        run_stats.blocks_written -= static_cast<int32_t>(pos);
        end_run();
    }

    if (size == 0) {
        report_message(109, v + 1);
        end_volume_at(pos);
        return true;
    }

    if (!t.reading && pos > size - size / 10) {
        // Failing in the last tenth of the medium: the declared size is
        // taken as too large.
        report_message(109, v + 1);
        adjust_media_size(pos - pos / 20);
        report_message(177, static_cast<long>(session.media_size) * 2);
        end_volume_at(pos);
        return true;
    }

    give_up_buffer(pos, t.reading, t.rc);
    if (ar_dev.random_access)
        return retry_ending(pos + t.b, false, pos);  // the bad stretch is passed over
    recovery.depth = 0;
    report_message(62, v + 1);
    end_volume_at(pos);
    return false;
}

bool recover(ssize_t rc, int err, bool reading)
{
    settle_read_window();
    transfer_context t;
    t.rc = rc;
    t.reading = reading;
    t.pos = ar_pos.blocks_on_volume;
    t.b = blocks_per_buffer();
    if (ar_pos.attempts <= 1 && err > 0)
        ar_pos.saved_errno = err;
    t.e = judging_entry();
    if (t.e && (t.e->flags & DEV_ADVANCE))
        ar_pos.blocks_on_volume += t.b;  // the drive has moved past the failed buffer
    // A drive is given time to settle; a file has nothing to settle, nor
    // has a drive whose second process has stopped reading it (it waited).
    t.regular = archive_is_regular_file();
    if (!t.regular && !dbli_read_ended())
        media_sleep(settle_seconds);
    t.k = classify(t.e, rc, err, reading);
    t.first = ar_pos.volume_check_pending;
    t.v = *volume_cell;
    t.size = session.media_size_known ? static_cast<int64_t>(session.media_size) : 0;

    bool answer = false;
    if (recover_fatal_cases(t, &answer) || recover_at_declared_size(t, &answer) ||
        recover_short_file_read(t, &answer) || recover_by_entry(t, &answer))
        return answer;
    return recover_after_retries(t);
}

// The name a block carries for its file: the long name of a file header
// that has one, else the name field.
static std::string block_file_name(const archive_block* block)
{
    const unsigned char* at = block->bytes + OFF_NAME;
    size_t room = 128;
    if (fromhex(block->bytes + OFF_MAGIC, 4) == MAGIC_FILE_HEADER &&
        (fromhex(block->bytes + OFF_FH_FLAGS, 8) & F_LONGNAME)) {
        at = block->bytes + LONGNAMES_OFFSET;
        room = LONGNAMES_SIZE - 1;
    }
    const char* text = reinterpret_cast<const char*>(at);
    return std::string(text, strnlen(text, room));
}

void give_up_buffer(int64_t pos, bool reading, ssize_t rc)
{
    size_t n = rc > 0 ? static_cast<size_t>(rc) : 0;
    n = std::min<size_t>(n, io_buffer_bytes);
    int64_t moved = static_cast<int64_t>((n + ARCHIVE_BLOCK_SIZE - 1) / ARCHIVE_BLOCK_SIZE);
    restore_errno();
    if (reading) {
        report_message(4, static_cast<long>(pos + moved));
        run_stats.soft_read_errors -= ar_pos.attempts;
        ++run_stats.hard_read_errors;
        // What was not read fails its checksum for the reader.
        memset(reinterpret_cast<unsigned char*>(io_buffer) + n, 0, io_buffer_bytes - n);
        return;
    }
    report_message(5, static_cast<long>(pos + moved));
    run_stats.soft_write_errors -= ar_pos.attempts;
    ++run_stats.hard_write_errors;
    int b = static_cast<int>(io_buffer_bytes / ARCHIVE_BLOCK_SIZE);
    for (int64_t slot = moved; slot < b; ++slot) {
        const archive_block* block = &io_buffer[slot];
        // Slots after the end of the archive hold nothing of it.
        if (fromhex(block->bytes + OFF_MAGIC, 4) == MAGIC_END_OF_ARCHIVE)
            break;
        uint32_t filenum = fromhex(block->bytes + OFF_FILENUM, 8);
        if (filenum > recovery.last_file_lost) {
            restore_errno();
            report_message(107, block_file_name(block).c_str());
            recovery.last_file_lost = filenum;
        }
    }
    // On a sequential medium that did not move past them, the lost blocks
    // take no room: the next buffer follows the last one written. A seeking
    // medium, or a drive that moved past the failed write, keeps their
    // place as a gap. The writer's own read-back knows either way.
    bool advanced = current_device && (current_device->flags & DEV_ADVANCE);
    autoscan_blocks_lost(ar_pos.first_block_in_buffer + moved, b - moved, ar_dev.random_access || advanced);
}

void infer_end()
{
    vol_state.end_inferred = session.media_size != 0;
    vol_state.volume_finished = true;
    int v = *volume_cell;
    report_throughput(ar_pos.blocks_on_volume, v + 1, throughput_report_on);
    autoscan(v + 1, ar_pos.blocks_on_volume);
    switch_media(v + 1, "infer_end");
    ar_pos.first_block_in_buffer = ar_pos.volume_start;
    ar_pos.loaded_buffer = ar_pos.volume_start / blocks_per_buffer();
    if (ar_dev.random_access) {
        if (dev_lseek(ar_dev.fd, 0, SEEK_SET) != 0) {
            report_message(6);
            end_run();
        }
        ar_pos.blocks_on_volume = 0;
    } else {
        ar_pos.valid = false;
    }
    ar_pos.attempts = 0;
    recovery.depth = 0;
    recovery.media_retries = 0;  // the buffer begins afresh on the new volume
}

void recovery_new_pass()
{
    // The adjusted size is for the volumes still to be written. The ones
    // written already lie at multiples of the declared size up to the
    // volume that ended early, where a reader finds the medium's end and
    // places the next volume by its first block; with the smaller size it
    // would leave a volume before its last blocks and look for later
    // volumes in the wrong place.
    if (recovery.media_size_adjusted && session.pass_letter != 'c') {
        session.media_size = recovery.declared_media_size;
        session.media_size_known = recovery.declared_media_size != 0;
    }
    recovery.last_file_lost = 0;
    recovery.retried_buffer = -1;
    recovery.media_retries = 0;
    recovery.limit_buffer = -1;
}
