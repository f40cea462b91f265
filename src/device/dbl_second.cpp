// Double buffering, the second process: its requests, the writer that
// writes the full segments to the device, the reader that fills free ones
// from it, and the life of the process from the fork to its exit.

#include "device/dbl_shared.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device/autoscan.h"
#include "device/blockio.h"
#include "config/devtab.h"
#include "device/recover.h"
#include "device/volume.h"
#include "base/messages.h"
#include "base/signals.h"
#include "sys/timed.h"

// Further tries of a device read that failed (not at the end of the
// medium), and the seconds a failed read is left to settle first: those of
// the recovery of normal buffering.
constexpr int READ_RETRIES = 3;
constexpr unsigned READ_SETTLE_SECONDS = 3;

static int last_queue_errno;         // error of the failing queue operation

// A run-wide value that the main process puts into every block it makes,
// as the second process sees it change while writing.
struct stamped_value {
    uint32_t stamped = 0;     // the value in the blocks the main process makes
    uint32_t known = 0;       // the value as last seen here
    bool moved = false;       // it changed here...
    int64_t after_block = 0;  // ...during or after the buffer starting at this block
};
static stamped_value media_size_stamp;  // writing: the media size in blocks
static stamped_value writes_stamp;      // writing: the writes count of the medium

// ---------------------------------------------------------------------------
// Messages and requests

// Second process: receive a message of the type, blocking; interrupted calls
// are repeated unless a signal asked the loop to end. 0, or the ending code.
int second_receive(long type, ipc_message* m)
{
    for (;;) {
        if (msgrcv(ring.queue_id, m, MESSAGE_BYTES, type, 0) >= 0)
            return 0;
        last_queue_errno = errno;
        if (errno != EINTR)
            return CODE_QUEUE;
        if (ring.stop_code)
            return ring.stop_code;
    }
}

// Second process, writing: take the blocks compression saved, as far as
// the main process has published them.
static void take_saved_blocks()
{
    volatile int32_t* end = ring.cells + CELL_LENGTHS + ring.data_segments;
    compression_saved_blocks =
        static_cast<int64_t>(static_cast<uint32_t>(end[3])) | static_cast<int64_t>(end[4]) << 32;
}

// Second process, writing: publish the volume it is on and whether
// positioning may derive volumes from block numbers there, as its last
// media change left them.
static void publish_volume_rule()
{
    if (ring.cells && ring.writing)
        *follow_cell() = (*volume_cell + 1) << 1 | (ar_pos.volume_arithmetic ? 1 : 0);
}

// Second process, writing: note a stamped value that changed here, during
// or after the buffer starting at block.
static void note_value(stamped_value& v, uint32_t now, int64_t block)
{
    if (now == v.known)
        return;
    v.known = now;
    v.moved = true;
    v.after_block = block;
}

// Second process, writing: note a media size that its recovery adjusted, or
// a media size or writes count that a media change brought in.
static void note_media_size(int64_t block)
{
    note_value(media_size_stamp, session.media_size, block);
    note_value(writes_stamp, static_cast<uint32_t>(volume_writes), block);
}

// Second process, writing: start from the values the main process stamps.
static void start_stamped_values()
{
    media_size_stamp = stamped_value();
    media_size_stamp.stamped = media_size_stamp.known = session.media_size;
    writes_stamp = stamped_value();
    writes_stamp.stamped = writes_stamp.known = static_cast<uint32_t>(volume_writes);
}

// Run one request in the second process. The writer reports the volume with
// its own count of the blocks it wrote there, which stays right when its
// recovery changed volumes by itself. A report and a change the main process
// asked for at a volume's end are dropped when the recovery here has ended
// that volume already (reported it and changed the medium): the main
// process is ahead of the device and could not know, and doing them again
// would report and read back a volume still being written and then write
// the next one over it.
static void run_request(const ipc_message& m)
{
    switch (m.request) {
    case DBLI_REPORT_VOLUME: {
        if (m.volume != 0 && m.volume != *volume_cell + 1)
            break;
        volatile int32_t* end = ring.cells + CELL_LENGTHS + ring.data_segments;
        if (end[0]) {
            end_written = true;
            last_archive_block = static_cast<int64_t>(static_cast<uint32_t>(end[1])) |
                                 static_cast<int64_t>(end[2]) << 32;
        }
        int v = *volume_cell;
        int64_t blocks = ring.writing ? ar_pos.blocks_on_volume : m.argument;
        if (ring.writing)
            take_saved_blocks();
        report_throughput(blocks, v + 1, throughput_report_on);
        autoscan(v + 1, blocks);
        break;
    }
    case DBLI_CHANGE_VOLUME:
        if (m.argument > *volume_cell)
            switch_media(m.argument, "dupdate");
        publish_volume_rule();
        note_media_size(ar_pos.first_block_in_buffer);
        break;
    case DBLI_MEDIA_SIZE:
        session.media_size = static_cast<uint32_t>(m.argument);
        session.media_size_known = m.argument != 0;
        break;
    default:
        report_message(34, "dbli_request");
        break;
    }
    fflush(run_ctx.out);
    publish_statistics();
}

// Run a request and send it back as its reply. 0, or the ending code.
int answer_request(const ipc_message& m)
{
    run_request(m);
    if (send_message(TYPE_REPLY, m.kind, m.index, m.request, m.argument) != 0) {
        last_queue_errno = errno;
        return CODE_QUEUE;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The writer and the reader

// The private copy buffer, allocated when first needed. False after E035.
static bool get_copy_buffer()
{
    if (ring.copy_buffer)
        return true;
    ring.copy_buffer = static_cast<unsigned char*>(malloc(static_cast<size_t>(ring.segment_size)));
    if (!ring.copy_buffer) {
        report_message(35, static_cast<unsigned>(ring.segment_size));
        return false;
    }
    return true;
}

// Whether the blocks of a buffer starting at first are to carry the value
// as it is now rather than the one the main process stamped.
static bool restamped(const stamped_value& v, uint32_t now, int64_t first)
{
    return v.moved && first > v.after_block && now != v.stamped;
}

// Second process, writing: the blocks of a buffer made after the media size
// or the writes count of the medium changed here (its recovery adjusted the
// size, a media change loaded another medium) carry the new values, as they
// would have without double buffering: the main process, ahead of the
// device, stamped the old ones. Blocks holding other values (or none, as
// the empty slots after the end) are left alone. Done before the buffer is
// first written and sealed.
static void restamp_buffer(archive_block* piece, int blocks, int64_t first)
{
    uint32_t size = session.media_size;
    uint32_t writes = static_cast<uint32_t>(volume_writes);
    bool new_size = restamped(media_size_stamp, size, first);
    bool new_writes = restamped(writes_stamp, writes, first);
    if (!new_size && !new_writes)
        return;
    unsigned char old_size[8], size_blocks[8], size_bytes[8], old_writes[4], writes_text[4];
    tohex(old_size, media_size_stamp.stamped, 8);
    tohex(size_blocks, size, 8);
    tohex(size_bytes, static_cast<uint32_t>(uint64_t(size) * ARCHIVE_BLOCK_SIZE), 8);
    tohex(old_writes, writes_stamp.stamped, 4);
    tohex(writes_text, writes, 4);
    for (int i = 0; i < blocks; ++i) {
        unsigned char* b = piece[i].bytes;
        if (new_size && memcmp(b + OFF_MSIZE_BLKS, old_size, 8) == 0) {
            memcpy(b + OFF_MSIZE_BLKS, size_blocks, 8);
            memcpy(b + OFF_MSIZE, size_bytes, 8);
        }
        if (new_writes && memcmp(b + OFF_WRITES, old_writes, 4) == 0)
            memcpy(b + OFF_WRITES, writes_text, 4);
    }
}

// Whether a whole segment of length bytes goes to the device in one write:
// on a pipe or socket, which take a byte stream, and on a regular file with
// room for it, without a time limit per transfer, as the block I/O gathers
// buffers without double buffering. Tapes and other devices see one write
// per buffer.
static bool segment_in_one_write(long length)
{
    if (length <= static_cast<long>(ring.piece_bytes) || ring.copy_buffer || ar_dev.iotimeout > 0 ||
        ar_pos.volume_check_pending || ar_dev.reading)
        return false;
    return ar_dev.gathers || (ar_dev.regular_file && archive_room_for(length));
}

// Write one segment of length bytes, a buffer at a time, each sealed with
// the current volume just before it goes out (on a regular file or a pipe
// the whole segment at once, and a buffer at a time only after that write
// stopped short). A device that refuses shared
// memory (EFAULT) is fed from the copy buffer; other failures go to the
// recovery, which may retry (on another volume) or give the buffer up: a
// buffer given up has been named as lost there (W005, E107) and the volume
// ended or the bad stretch passed over, and the writing goes on with the
// next buffer, as without double buffering. 0, or the ending code 2.
static int copyoutbuf(int index, long length)
{
    if (length < 0 || length > ring.segment_size || length % ring.piece_bytes != 0) {
        report_message(34, "copyoutbuf");
        return CODE_NO_SEGMENT;
    }
    unsigned char* source = ring.segments[index];
    if (ring.copy_buffer) {
        memcpy(ring.copy_buffer, source, static_cast<size_t>(length));
        source = ring.copy_buffer;
    }
    int blocks = static_cast<int>(ring.piece_bytes / ARCHIVE_BLOCK_SIZE);
    long start = 0;  // the first piece still to write
    if (segment_in_one_write(length)) {
        for (long offset = 0; offset < length; offset += ring.piece_bytes) {
            archive_block* piece = reinterpret_cast<archive_block*>(source + offset);
            restamp_buffer(piece, blocks, fromhex(piece->bytes + OFF_BLKNO, 8));
            seal_buffer(piece, blocks, *volume_cell);
        }
        errno = 0;
        ssize_t n = device_write(source, static_cast<size_t>(length));
        if (n == length) {
            ar_pos.attempts = 0;
            ar_pos.blocks_on_volume += length / ARCHIVE_BLOCK_SIZE;
            ar_pos.volume_check_pending = false;
            return 0;
        }
        // Stopped short (a full file system, the size limit): the pieces it
        // completed are written, and the rest go one at a time from where
        // the next one belongs, meeting the end as their own write would.
        start = n > 0 ? n / ring.piece_bytes * ring.piece_bytes : 0;
        ar_pos.blocks_on_volume += start / ARCHIVE_BLOCK_SIZE;
        if (n > start && ar_dev.regular_file) {
            off_t want = static_cast<off_t>(ar_pos.blocks_on_volume) * ARCHIVE_BLOCK_SIZE;
            if (lseek(ar_dev.fd, want, SEEK_SET) != want) {
                report_message(6);
                return CODE_NO_SEGMENT;
            }
        }
    }
    archive_block* saved_buffer = io_buffer;
    uint32_t saved_bytes = io_buffer_bytes;
    int result = 0;
    for (long offset = start; offset < length && result == 0; offset += ring.piece_bytes) {
        ar_pos.attempts = 0;
        archive_block* first_piece = reinterpret_cast<archive_block*>(source + offset);
        restamp_buffer(first_piece, blocks, fromhex(first_piece->bytes + OFF_BLKNO, 8));
        for (;;) {
            // The recovery works on "the buffer": this piece of the segment,
            // which its first block places in the archive. (The block I/O
            // buffer may not even have been allocated when this process
            // was created.)
            archive_block* piece = reinterpret_cast<archive_block*>(source + offset);
            io_buffer = piece;
            io_buffer_bytes = ring.piece_bytes;
            ar_pos.first_block_in_buffer = fromhex(piece->bytes + OFF_BLKNO, 8);
            seal_buffer(piece, blocks, *volume_cell);
            errno = 0;
            ssize_t n = device_write(piece, ring.piece_bytes);
            int err = errno;
            if (n == static_cast<ssize_t>(ring.piece_bytes)) {
                ar_pos.blocks_on_volume += blocks;
                ar_pos.volume_check_pending = false;
                break;
            }
            if (n < 0 && err == EINTR) {
                if (ring.stop_code) {
                    result = CODE_NO_SEGMENT;
                    break;
                }
                continue;
            }
            if (n < 0 && err == EFAULT && !ring.copy_buffer) {
                report_message(106);
                if (!get_copy_buffer()) {
                    result = CODE_NO_SEGMENT;
                    break;
                }
                memcpy(ring.copy_buffer + offset, source + offset, static_cast<size_t>(length - offset));
                source = ring.copy_buffer;
                continue;
            }
            ++ar_pos.attempts;
            ++run_stats.soft_write_errors;
            take_saved_blocks();  // for a volume the recovery ends
            bool again = recover(n, err, false);
            publish_volume_rule();
            note_media_size(ar_pos.first_block_in_buffer);
            if (!again)
                break;  // given up: on with the next buffer
        }
        if (ring.stop_code && result == 0 && offset + ring.piece_bytes < length)
            result = CODE_NO_SEGMENT;
    }
    io_buffer = saved_buffer;
    io_buffer_bytes = saved_bytes;
    return result;
}

// The writer: take full segments in order and write them; the end marker
// (a segment of length 0) ends it with code 4. Every segment goes back as
// free, whatever became of it.
static int writer_loop()
{
    bool started = false;
    for (;;) {
        int index = -1;
        int rc = take_full_segment(&index);
        if (rc == END_OF_DATA)
            return CODE_NO_SEGMENT;
        if (rc != 0)
            return rc;
        if (!started) {
            started = true;
            if (run_opts.verbosity >= 4) {
                append_report_line("double buffering writer starts with %d of %d segments full",
                                   ring.first_collection, ring.data_segments);
                flush_report_line();
            }
        }
        long length = ring.cells[CELL_LENGTHS + index];
        int code = length == 0 ? CODE_END_MARKER : copyoutbuf(index, length);
        publish_statistics();
        if (send_message(TYPE_PRODUCER, KIND_FREE, index) != 0 && code == 0) {
            last_queue_errno = errno;
            code = CODE_QUEUE;
        }
        if (code == 0 && ring.stop_code)
            code = ring.stop_code;
        if (code != 0)
            return code;
    }
}

// Whether one of the blocks read holds the end-of-archive kind, in any of
// the byte orders a drive may deliver (the kind is four characters within
// one 32-bit word).
static bool holds_archive_end(const unsigned char* data, int blocks)
{
    static const char* const forms[] = {"7890", "8709", "9078", "0987"};
    for (int i = 0; i < blocks; ++i) {
        const unsigned char* kind = data + static_cast<size_t>(i) * ARCHIVE_BLOCK_SIZE + OFF_MAGIC;
        for (const char* form : forms)
            if (memcmp(kind, form, 4) == 0)
                return true;
    }
    return false;
}

// Whether a failed read may be a soft error worth trying again: nothing was
// read, the error number is not the one of the device entry for the end of
// the medium, and the drive stays at the failed place (one that moves past
// it would read the next buffer instead). The first read of the volume is
// tried again when it comes back empty too: a drive still rewinding gives
// nothing for a while.
static bool read_may_work_again(ssize_t n, int err, bool first)
{
    if (first && n == 0)
        return true;
    if (n >= 0 || err == 0)
        return false;
    return !(current_device && (err == current_device->zrerr || (current_device->flags & DEV_ADVANCE)));
}

// Reader: give up the buffer whose read failed at piece (partial bytes of it
// read) as normal buffering's recovery does: W004, and what was not read is
// cleared, so that it fails its checksum for the main process.
static void give_up_piece(unsigned char* piece, long partial, int err)
{
    archive_block* saved_buffer = io_buffer;
    uint32_t saved_bytes = io_buffer_bytes;
    io_buffer = reinterpret_cast<archive_block*>(piece);
    io_buffer_bytes = ring.piece_bytes;
    ar_pos.saved_errno = err;
    ar_pos.attempts = 1;
    ++run_stats.soft_read_errors;
    give_up_buffer(ar_pos.blocks_on_volume, true, partial);
    io_buffer = saved_buffer;
    io_buffer_bytes = saved_bytes;
}

// How the reader reads the archive device: set once for the volume.
struct read_manner {
    int blocks = 0;            // blocks per buffer
    bool stop_at_end = false;  // a medium that does not rewind: stop after the archive's end
    bool gathers = false;      // a drive that hands out one drive block per read
    bool settles = false;      // a drive, given time to settle after a failed read
    bool whole = false;        // a file, read a segment at a time
};

// Reader: fill one segment from the device, a buffer at a time (a file all
// at once), through the copy buffer once the device cannot read into shared
// memory, trying failed reads again or giving a bad piece up where the drive
// allows it. *got: the bytes the segment holds. Returns 0 when it is full,
// or the code that ends the reader.
static int fill_segment(unsigned char* segment, const read_manner& how, long* got_out)
{
    int blocks = how.blocks;
    bool stop_at_end = how.stop_at_end, gathers = how.gathers, settles = how.settles, whole = how.whole;
    int code = 0;
    unsigned char* into = ring.copy_buffer ? ring.copy_buffer : segment;
    long copied_from = ring.copy_buffer ? 0 : -1;  // where the copy buffer took over
    long got = 0;
    int attempts = 0;
    while (got < ring.segment_size) {
        if (ring.stop_code) {
            code = ring.stop_code;
            break;
        }
        size_t want = whole ? static_cast<size_t>(ring.segment_size - got)
                            : ring.piece_bytes - static_cast<size_t>(got % ring.piece_bytes);
        errno = 0;
        ssize_t n = device_read(into + got, want);
        int err = errno;
        if (whole && n > 0) {
            // What a read a buffer at a time would have got up to here;
            // a short count is the end of the file, which the next read
            // meets as such.
            attempts = 0;
            ar_pos.blocks_on_volume += ((got + n) / ring.piece_bytes - got / ring.piece_bytes) * blocks;
            got += n;
            continue;
        }
        if (n == static_cast<ssize_t>(want)) {
            attempts = 0;
            got += n;
            if (got % ring.piece_bytes != 0)
                continue;
            ar_pos.blocks_on_volume += blocks;
            if (stop_at_end && holds_archive_end(into + got - ring.piece_bytes, blocks)) {
                ring.cells[CELL_ERRNO] = 0;
                code = CODE_READ_END;
                break;
            }
            continue;
        }
        if (gathers && n > 0 && n % ARCHIVE_BLOCK_SIZE == 0) {
            got += n;
            continue;
        }
        if (n < 0 && err == EINTR)
            continue;
        if (n < 0 && err == EFAULT && !ring.copy_buffer) {
            report_message(106);
            if (!get_copy_buffer()) {
                ring.cells[CELL_ERRNO] = ENOMEM;
                code = CODE_NO_COPY;
                break;
            }
            copied_from = got;
            into = ring.copy_buffer;
            continue;
        }
        // A read that failed in the middle of the medium is tried again
        // here, where the device is: once this process has ended, the
        // main process can only take the volume as ended.
        bool first = ar_pos.blocks_on_volume == 0 && got == 0;
        if (read_may_work_again(n, err, first) && attempts < READ_RETRIES) {
            ++attempts;
            ++run_stats.soft_read_errors;
            if (settles)
                media_sleep(READ_SETTLE_SECONDS);
            continue;
        }
        // A drive that has moved past the failed read, on a medium of
        // known size: the buffer is given up there and the reading goes
        // on after it, as normal buffering does. (Without a known size
        // the volume is taken as ended there, by the main process.)
        if (n < 0 && err != 0 && current_device && (current_device->flags & DEV_ADVANCE) &&
            err != current_device->zrerr && session.media_size_known && session.media_size != 0) {
            long partial = got % ring.piece_bytes;
            give_up_piece(into + got - partial, partial, err);
            got += static_cast<long>(want);
            ar_pos.blocks_on_volume += blocks;
            attempts = 0;
            continue;
        }
        ring.cells[CELL_ERRNO] = err;
        if (n > 0)
            got += n;
        code = CODE_READ_END;
        break;
    }
    if (copied_from >= 0 && got > copied_from)
        memcpy(segment + copied_from, ring.copy_buffer + copied_from, static_cast<size_t>(got - copied_from));
    *got_out = got;
    return code;
}

// The reader: fill free segments from the device a buffer at a time; a
// short read (the end of the volume's data, or a failure that trying again
// did not mend) ends it with code 3 after its bytes have been handed over
// and its error number noted. One end-of-data message follows the last
// segment. A medium that does not
// rewind keeps its position for whatever reads it next (another archive may
// follow on the tape), so there the reader stops after the buffer that
// holds the end of the archive, where normal buffering leaves the medium.
static int reader_loop()
{
    read_manner how;
    how.blocks = static_cast<int>(ring.piece_bytes / ARCHIVE_BLOCK_SIZE);
    how.stop_at_end = current_device && (current_device->flags & DEV_NOREWIND);
    // A drive that hands out one drive block per read, which may be smaller
    // than the buffer: a buffer is gathered from as many as it takes, where
    // normal buffering would read with the drive's block size instead.
    how.gathers = current_device && (current_device->flags & DEV_RAWTAPE);
    // A drive is given time to settle after a failed read; a file has
    // nothing to settle.
    struct stat st;
    how.settles = !(ar_dev.fd >= 0 && !is_remote_fd(ar_dev.fd) && fstat(ar_dev.fd, &st) == 0 && S_ISREG(st.st_mode));
    // A file is read a segment at a time: one call for all its buffers,
    // which come out the same.
    how.whole = !how.settles && !how.stop_at_end && !how.gathers;
    int code = 0;
    while (code == 0) {
        int index = -1;
        int rc = wait_free_segment(&index);
        if (rc != 0) {
            code = rc;
            break;
        }
        long got = 0;
        code = fill_segment(ring.segments[index], how, &got);
        ring.cells[CELL_LENGTHS + index] = static_cast<int32_t>(got);
        if (send_message(TYPE_CONSUMER, KIND_FULL, index) != 0) {
            last_queue_errno = errno;
            return CODE_QUEUE;
        }
    }
    if (code != CODE_QUEUE && send_message(TYPE_CONSUMER, KIND_END, 0) != 0) {
        last_queue_errno = errno;
        return CODE_QUEUE;
    }
    return code;
}

// ---------------------------------------------------------------------------
// The life of the second process

// Second process, writing: leave the -f list and the device in use as its
// media changes made them, for the main process to take over.
static void publish_device_state()
{
    volatile int32_t* d = device_cells();
    d[1] = vol_state.devices_used_up;
    d[2] = session.device_count;
    d[3] = device_list_cursor();
    snprintf(device_name_area(), PATH_BUF, "%s", session.archive_name.c_str());
    d[0] = 1;
}

// Reading: let go of the main process, which may wait for a reply: drop the
// requests and free segments that came too late and send one reply.
static void release_main_process()
{
    ipc_message m;
    while (msgrcv(ring.queue_id, &m, MESSAGE_BYTES, TYPE_PRODUCER, IPC_NOWAIT) >= 0) {
    }
    send_message(TYPE_REPLY, KIND_REQUEST, 0);
}

// Terminate and quit in the second process: ignored once the run is
// finishing (the main process ends it then), otherwise its loop ends.
static void second_terminate_handler(int)
{
    if (ring.cells && ring.cells[CELL_FINISHED])
        return;
    ring.stop_code = CODE_SIGNAL;
}

// SIGTERM: also what the main process's end sends (its death signal),
// noted as such by the sender, the main process.
static void second_terminate_action(int sig, siginfo_t* info, void*)
{
    if (info != nullptr && info->si_pid == ring.main_pid)
        ring.ended_by_main = 1;
    second_terminate_handler(sig);
}

// Whether the main process has ended: its parent id changed, or the pipe
// only the main process holds is at its end, waited for up to wait_ms (a
// main process with threads that is ending first hands its children to
// one of its threads, and its descriptors close only with its last).
static bool main_process_gone(int wait_ms)
{
    if (getppid() != ring.main_pid)
        return true;
    if (ring.life_fd < 0)
        return false;
    struct pollfd end = {ring.life_fd, POLLIN, 0};
    int n;
    while ((n = poll(&end, 1, wait_ms)) < 0 && errno == EINTR) {
    }
    return n > 0;
}

// Interrupt in the second process: what it means is the main process's
// to decide (a restore completes the file in hand, a listing ends at once),
// so the device goes on: a writer writes what it was given, a reader reads
// on. Stopping the reader would hand the main process a short volume, taken
// there for the end of the medium: a file cut short and a question for the
// next volume. The run is marked interrupted (no further autoscan) and
// further interrupts are ignored; the main process's exit path ends this
// process by removing the queue.
static void second_interrupt_handler(int)
{
    interrupted = 1;
    signal(SIGINT, SIG_IGN);
}

// Install a handler with an empty mask and no flags.
static void install_handler(int sig, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

// The life of the second process: its own signal handling, the writer or
// reader loop, the ending code in its cell, and the close of the archive
// (when writing with its reset command and end nulls). Always exits with
// status 0; what happened is in cell 0.
[[noreturn]] void run_second_process(const sigset_t& mask)
{
    run_ctx.is_dbl_child = true;
    // Ended with the main process, so a run killed outright leaves no writer
    // holding the device.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    signal(SIGCHLD, SIG_DFL);
    struct sigaction term;
    memset(&term, 0, sizeof term);
    term.sa_sigaction = second_terminate_action;
    term.sa_flags = SA_SIGINFO;
    sigemptyset(&term.sa_mask);
    sigaction(SIGTERM, &term, nullptr);
    // Interrupts the run ignores (started in the background) stay ignored
    // here too: the main process goes on, so must the device.
    struct sigaction now;
    sigaction(SIGQUIT, nullptr, &now);
    if (now.sa_handler != SIG_IGN)
        install_handler(SIGQUIT, second_terminate_handler);
    sigaction(SIGINT, nullptr, &now);
    if (now.sa_handler != SIG_IGN)
        install_handler(SIGINT, second_interrupt_handler);
    sigaction(SIGHUP, &ring.noted_hup, nullptr);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (getppid() != ring.main_pid)
        ring.stop_code = CODE_SIGNAL;

    // Its counters start empty; the main process adds them to its own.
    run_statistics fresh = {};
    run_stats = fresh;
    report_message(164);

    int code = 0;
    if (current_device && (current_device->flags & DEV_SHMCOPY) && !get_copy_buffer()) {
        ring.cells[CELL_ERRNO] = ENOMEM;
        code = CODE_NO_COPY;
    }
    if (code == 0) {
        if (ring.writing) {
            // The first buffer it writes is the first transfer of the
            // volume (the main process notes that only after this process
            // was created): a refusal there is the medium's, not a bad spot.
            ar_pos.volume_check_pending = true;
            start_stamped_values();
            code = writer_loop();
        } else {
            ar_pos.blocks_on_volume = 0;  // counted here from the first read on
            code = reader_loop();
            // The device is let go in order: a remote server is told to
            // close rather than finding its client gone.
            close_archive();
            release_main_process();
        }
    }
    if (code == CODE_QUEUE && last_queue_errno == EINTR)
        code = CODE_SIGNAL;
    publish_statistics();
    ring.cells[CELL_STATUS] = code;
    if (ring.writing) {
        close_archive();
        if (code == CODE_END_MARKER)
            unmount_volume(1);
        publish_statistics();
        publish_device_state();
    }
    fflush(nullptr);
    // Nobody else is left to remove the queue.
    if (main_process_gone(ring.ended_by_main ? 5000 : 0) && ring.queue_id >= 0)
        msgctl(ring.queue_id, IPC_RMID, nullptr);
    _exit(0);
}
