// The archive's one I/O buffer. Writers take blocks with next_block, fill
// them in place and stamp them; the buffer is written when positioning
// leaves it or the archive is closed. Readers position with lba_seek and
// check each block with ar_read. Whole buffers are the unit of transfer and
// of recovery: one system call per buffer on devices, and one for several
// buffers on a regular archive file written straight on (gathered writes).
#include "device/blockio.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "codec/compression.h"
#include "device/autoscan.h"
#include "device/dblbuf.h"
#include "config/devtab.h"
#include "device/recover.h"
#include "device/volume.h"
#include "base/end_run.h"
#include "base/messages.h"
#include "base/datesize.h"
#include "base/session.h"
#include "base/signals.h"
#include "device/blockio.h"
#include "sys/timed.h"

archive_position ar_pos;
archive_access ar_dev;
archive_block* io_buffer = nullptr;
uint32_t io_buffer_bytes = 0;
int64_t estimate_total = 0;
int estimate_volumes = 0;

static int32_t private_volume_cell = -1;  // the volume cell while no process shares it
int32_t* volume_cell = &private_volume_cell;

static bool position_kept;  // the last ar_close kept the position (norewind device)
static uint32_t io_buffer_capacity;  // bytes allocated for the I/O buffer (at least io_buffer_bytes)
static archive_block* held_copy;     // the buffer read ahead while aligning a volume (ar_pos.held_buffer)
static uint32_t held_copy_bytes;     // bytes allocated for it

// The buffers after the one loaded, looked at ahead (sound_ahead) on a
// regular archive file: when the reader gets to one it is taken from this
// copy, counted then as its read would have been. One thread would read
// those buffers in any case, or they are given back to the count (see
// sound_ahead), so looking early changes no message.
static std::vector<unsigned char> peek_copy;
static size_t peek_offset = 0;       // bytes of peek_copy before the first buffer held
static int64_t peek_buffer = -1;     // the number of the first, -1 when none is held
static int64_t peek_count = 0;       // buffers held
static int peek_fd = -1;             // the descriptor they came from
static int peek_volume = -1;         // and the volume
static uint32_t peek_bytes = 0;      // and the buffer size
// Where the descriptor was left by reading it straight on from the last
// transfer (blocks from the start of the volume), -1 when it was not moved.
static int64_t peek_leaves = -1;

// The archive descriptor's offset is known to be blocks_on_volume blocks:
// set by a seek or a whole transfer made here, cleared before anything else
// may move the medium (recovery, volume checks and changes, opens, closes).
// A random-access archive written or read straight on then needs no seek
// per buffer.
static bool medium_in_step = false;
static int medium_in_step_fd = -1;  // the descriptor it holds for

// Reading a regular archive file, a listing reads one header and skips
// the data of each entry: a seek and a read per entry. Instead, buffers are
// read with pread at the offset where the medium stands, a window of
// read_window_bytes at a time, so that a skip costs no call at all and a
// buffer that lies in the window read last costs none either. The
// descriptor's own offset stays where it was (window_physical) while the
// medium moves on, to everything above, to window_logical: anything else
// that uses the descriptor settles it there first (settle_read_window).
// Only whole buffers come from the window; a short read or a failure is
// left to the plain read and its recovery, from the same place. A window
// much larger than the buffer costs more in copying skipped data than it
// saves in calls.
static constexpr size_t read_window_bytes = 4096;
static std::vector<unsigned char> window_bytes;
static bool window_active = false;  // the descriptor's offset is window_physical, the medium's window_logical
static int window_fd = -1;
static off_t window_start = 0;      // file offset of window_bytes[0]
static size_t window_length = 0;    // bytes of the file held
static off_t window_physical = 0;
static off_t window_logical = 0;

static bool read_window_applies()
{
    return ar_dev.reading && ar_dev.random_access && ar_dev.regular_file && !ar_dev.standard_stream &&
           ar_dev.fd >= 0 && !is_remote_fd(ar_dev.fd) && ar_dev.iotimeout == 0 && !dbli_active() &&
           io_buffer_bytes <= read_window_bytes;
}

static void forget_peek()
{
    peek_buffer = -1;
    peek_count = 0;
    peek_offset = 0;
    peek_fd = -1;
    peek_leaves = -1;
}

// The buffer numbered buffer is among those looked at ahead. Returns the
// verdict.
static bool is_peeked(int64_t buffer)
{
    return peek_buffer >= 0 && buffer >= peek_buffer && buffer < peek_buffer + peek_count &&
           peek_fd == ar_dev.fd && peek_volume == *volume_cell && peek_bytes == io_buffer_bytes;
}

// The copy of a buffer looked at ahead (is_peeked). Returns its first block.
static const archive_block* peeked(int64_t buffer)
{
    size_t at = peek_offset + static_cast<size_t>(buffer - peek_buffer) * io_buffer_bytes;
    return reinterpret_cast<const archive_block*>(peek_copy.data() + at);
}

void forget_read_window()
{
    forget_peek();
    window_active = false;
    window_fd = -1;
    window_length = 0;
}

void settle_read_window()
{
    if (!window_active)
        return;
    bool moved = window_fd == ar_dev.fd && window_physical != window_logical;
    off_t want = window_logical;
    forget_read_window();
    if (moved && dev_lseek(ar_dev.fd, want, SEEK_SET) != want) {
        report_message(6);
        end_run();
    }
}

// Serve count bytes (one buffer) from the window, reading the window anew
// when they are not all in it. in_step: the descriptor stands where
// blocks_on_volume says. Returns true when the buffer was served whole.
static bool read_from_window(void* into, size_t count, bool in_step)
{
    if (!read_window_applies()) {
        settle_read_window();
        return false;
    }
    if (!window_active || window_fd != ar_dev.fd) {
        if (window_active)
            settle_read_window();
        if (!in_step)
            return false;
        window_active = true;
        window_fd = ar_dev.fd;
        window_length = 0;
        window_physical = window_logical = static_cast<off_t>(ar_pos.blocks_on_volume) * ARCHIVE_BLOCK_SIZE;
    }
    off_t at = window_logical;
    if (window_length > 0 && at >= window_start &&
        at + static_cast<off_t>(count) <= window_start + static_cast<off_t>(window_length)) {
        memcpy(into, window_bytes.data() + (at - window_start), count);
        window_logical += static_cast<off_t>(count);
        return true;
    }
    if (window_bytes.size() < read_window_bytes)
        window_bytes.resize(read_window_bytes);
    window_length = 0;
    ssize_t n;
    do {
        n = pread(ar_dev.fd, window_bytes.data(), read_window_bytes, at);
    } while (n < 0 && errno == EINTR);
    if (n >= static_cast<ssize_t>(count)) {
        window_start = at;
        window_length = static_cast<size_t>(n);
        memcpy(into, window_bytes.data(), count);
        window_logical = at + static_cast<off_t>(count);
        return true;
    }
    // Short or failed: the plain read meets it from the same place.
    settle_read_window();
    return false;
}

// Gathered writes. A write to a file costs the system about as much for
// each call as for each 16 Kbytes it moves, so on a regular archive file
// written straight on, the buffers that positioning leaves are sealed and
// kept in slots of their own while the next ones are filled, and written
// together with one call once GATHER_BYTES of them wait, or before anything
// else happens on the archive. The counters and positions move at once as
// if each buffer had been written when it was left; a gathered write that
// stops short hands the buffers it did not complete to the recovery one at
// a time, each as its own write would have met it. A file system with
// little room left, a time limit on transfers, double buffering or any
// other kind of medium keeps one write per buffer.
static constexpr uint32_t GATHER_BYTES = 262144;  // bytes a gathered write aims at
static constexpr int MAX_GATHER = 64;              // most buffers in one gathered write
// Free room a file system keeps beyond the gathered buffers; below it each
// buffer is written on its own, so that a file system that fills up meets
// the writes one buffer at a time.
static constexpr int64_t GATHER_ROOM_RESERVE = 64 << 20;
// Bytes gathered before the file system's free room is looked at again.
static constexpr int64_t GATHER_ROOM_RECHECK = 64 << 20;

struct gathered_buffer {
    int slot;                      // the slot holding it
    int64_t first_block;           // its first archive block
};
static archive_block* slot_memory[MAX_GATHER];    // the slots; slot 0 is the buffer's own allocation
static int slot_count = 1;                        // slots allocated (1: no gathering set up)
static int current_slot_index = 0;                // the slot io_buffer is
static gathered_buffer gathered[MAX_GATHER];      // buffers left and not yet written, in order
static int gathered_count = 0;                    // how many
static bool gathering_allowed = true;             // off: one write per buffer whatever the archive
static int gather_checked_fd = -1;                // descriptor the archive file was examined on
static bool gather_fd_regular = false;            // it is a local regular file
static int64_t gather_allowance = 0;              // bytes that may be gathered before the room is looked at again

// Note that the medium stands where blocks_on_volume says. Returns nothing.
static void medium_now_in_step()
{
    medium_in_step = true;
    medium_in_step_fd = ar_dev.fd;
}

// Forget where the medium stands. Returns nothing.
void medium_position_unknown()
{
    medium_in_step = false;
    medium_in_step_fd = -1;
    gather_checked_fd = -1;
}

// The medium stands where blocks_on_volume says, on the descriptor open now.
static bool medium_is_in_step()
{
    return medium_in_step && medium_in_step_fd == ar_dev.fd;
}

// Blocks per buffer for the buffer size in use.
int blocks_per_buffer()
{
    int b = static_cast<int>((session.buffer_size + ARCHIVE_BLOCK_SIZE - 1) / ARCHIVE_BLOCK_SIZE);
    return b > 0 ? b : 1;
}

static bool estimating()
{
    return session.pass_letter == 'e';
}

// The current block is the first of its volume still to be written: no
// buffer of this volume has been accepted yet and the block is in slot 0.
static bool first_block_of_volume()
{
    return ar_pos.volume_check_pending && ar_pos.index_in_buffer <= 0;
}

// The current slot, without positioning.
static archive_block* current_slot()
{
    return &io_buffer[ar_pos.index_in_buffer < 0 ? 0 : ar_pos.index_in_buffer];
}

// Writers stamped a block: the buffer holds data to write.
static void mark_buffer_dirty()
{
    ar_pos.valid = true;
    ar_pos.dirty = true;
}

static bool sound_ahead(const file_info* file, int64_t count, int reach);
static void take_sound_run(file_info* file, int64_t count, unsigned char* to, int64_t bytes);
static void give_back_blocks(int64_t blocks);

// Put this buffer behind the block routines of the format (stamp_block,
// build_archive_header, decode_file_header).
static void install_block_io()
{
    block_io.seek = lba_seek;
    block_io.next = next_block;
    block_io.current = current_block;
    block_io.read = ar_read;
    block_io.first_of_volume = first_block_of_volume;
    block_io.mark_dirty = mark_buffer_dirty;
    block_io.current_block = current_slot;
    block_io.sound_ahead = sound_ahead;
    block_io.take_sound_run = take_sound_run;
    block_io.give_back = give_back_blocks;
    block_io.per_buffer = blocks_per_buffer;
}

[[maybe_unused]] static const bool block_io_installed = (install_block_io(), true);  // installed at start-up

// Allocate the buffer for the buffer size in use, replacing one of another
// size. E009 ends the run when there is no memory.
static void allocate_io_buffer()
{
    uint32_t bytes = static_cast<uint32_t>(blocks_per_buffer()) * ARCHIVE_BLOCK_SIZE;
    if (io_buffer && io_buffer_bytes == bytes)
        return;
    forget_alignment();  // buffer numbers change with the size
    // A smaller size (a drive that returned a smaller block) keeps the
    // allocation, so the slot a reader holds stays where it is.
    if (io_buffer && bytes <= io_buffer_capacity) {
        write_gathered_buffers();
        io_buffer_bytes = bytes;
        return;
    }
    write_gathered_buffers();
    release_io_buffer();
    // Page-aligned, so raw devices that want aligned transfers take it as it is.
    void* p = aligned_alloc(4096, (static_cast<size_t>(bytes) + 4095) / 4096 * 4096);
    if (!p) {
        report_message(9, static_cast<int>(bytes / 1024));
        end_run();
    }
    memset(p, 0, bytes);
    io_buffer = static_cast<archive_block*>(p);
    io_buffer_bytes = bytes;
    io_buffer_capacity = bytes;
    slot_memory[0] = io_buffer;
    current_slot_index = 0;
}

void release_io_buffer()
{
    // Only the gathered buffers of an archive already closed can be left
    // here (a run that ends with it); there is nowhere to write them.
    gathered_count = 0;
    bool in_slot = false;  // a buffer put in place from outside is released too
    for (int i = 0; i < slot_count; ++i) {
        in_slot = in_slot || slot_memory[i] == io_buffer;
        free(slot_memory[i]);
        slot_memory[i] = nullptr;
    }
    if (!in_slot)
        free(io_buffer);
    slot_count = 1;
    current_slot_index = 0;
    io_buffer = nullptr;
    io_buffer_bytes = 0;
    io_buffer_capacity = 0;
    free(held_copy);
    held_copy = nullptr;
    held_copy_bytes = 0;
    forget_alignment();
    ar_pos.valid = false;
    ar_pos.dirty = false;
}

// Forget where the archive stands: nothing loaded, at the start of the medium.
static void restore_broken_pipe();

static void reset_position()
{
    ar_pos.first_block_in_buffer = 0;
    ar_pos.volume_start = 0;
    ar_pos.blocks_on_volume = 0;
    ar_pos.loaded_buffer = 0;
    ar_pos.index_in_buffer = -1;
    ar_pos.valid = false;
    ar_pos.dirty = false;
    forget_alignment();
}

void ar_open(header_reader read_header)
{
    install_block_io();
    medium_position_unknown();
    recovery_new_pass();
    run_stats.min_compression = 0;
    run_stats.max_compression = 0;
    run_stats.bytes_before_compression = 0;
    run_stats.bytes_after_compression = 0;
    if (!position_kept)
        reset_position();
    position_kept = false;
    ar_pos.volume_arithmetic = true;

    dbli_new_pass();
    if (!open_archive(0))
        switch_media(0, "ar_open");
    ar_pos.volume_check_pending = true;
    ar_pos.byte_order_check_pending = true;

    if (session.pass_letter == 't' && !session.buffer_size_fixed && ar_dev.random_access) {
        session.buffer_size = ARCHIVE_BLOCK_SIZE;
        session.buffer_size_fixed = true;
    }

    allocate_io_buffer();
    compression_setup_for_pass();

    if (ar_dev.reading) {
        bool saved = throughput_report_on;
        throughput_report_on = false;
        if (read_header != nullptr)
            read_header();
        throughput_report_on = saved;
        if (session.media_size_known && dbli_active())
            dbli_request(DBLI_MEDIA_SIZE, static_cast<int>(session.media_size));
    } else {
        qfwrite();
    }
    log_device_line();
}

void ar_close()
{
    // Slots after the last block written would still hold blocks of the
    // previous buffer; cleared, no reader can take them for this archive's.
    if (ar_pos.dirty && !ar_dev.reading && ar_pos.index_in_buffer >= 0) {
        size_t used = static_cast<size_t>(ar_pos.index_in_buffer) + 1;
        memset(io_buffer + used, 0, io_buffer_bytes - used * ARCHIVE_BLOCK_SIZE);
    }
    flush_buffer();
    restore_broken_pipe();
    medium_position_unknown();
    if (dbli_active() && !ar_dev.reading) {
        // The second process reports and verifies the volume after every
        // block handed to it, then ends; the volume is the one it left.
        dbli_request(DBLI_REPORT_VOLUME, static_cast<int>(ar_pos.blocks_on_volume));
        dbli_finish();
    } else {
        // Reading, the second process has read the volume to its end and
        // is gone or going: the blocks this pass took are reported here.
        if (dbli_active())
            dbli_finish();
        int v = *volume_cell;
        report_throughput(ar_pos.blocks_on_volume, v + 1, throughput_report_on);
        autoscan(v + 1, ar_pos.blocks_on_volume);
    }
    eject_medium();
    close_archive();
    unmount_volume(1);
    ar_pos.last_volume = *volume_cell;

    if (current_device && (current_device->flags & DEV_NOREWIND)) {
        position_kept = true;  // the medium stays where it is for the next pass
        return;
    }
    reset_position();
    *volume_cell = -1;
}

static bool gather_buffer(int64_t n);

// Reading: the media size puts the buffer about to be read on the next
// volume, yet a writer that took the size as too large, or one given a
// smaller size than the medium held, may have put more of this volume on
// the medium. Reads the buffer that follows on this medium; when its first
// block is a sound block of this archive and volume with the number asked
// for, the buffer is kept and the volume is read on to its real end.
// Returns true when the buffer was kept.
static bool volume_goes_on(int64_t offset)
{
    if (!ar_dev.reading || ar_dev.standard_stream || dbli_active() || ar_dev.fd < 0 || *volume_cell < 0 ||
        ar_pos.volume_check_pending)
        return false;
    settle_read_window();
    if (ar_dev.random_access) {
        off_t want = static_cast<off_t>(offset) * ARCHIVE_BLOCK_SIZE;
        if (dev_lseek(ar_dev.fd, want, SEEK_SET) != want) {
            medium_position_unknown();
            return false;
        }
        ar_pos.blocks_on_volume = offset;
    } else if (ar_pos.blocks_on_volume != offset) {
        return false;  // the medium is not where the buffer would follow
    }
    medium_position_unknown();
    ssize_t n;
    do {
        poll_signals();
        errno = 0;
        n = device_read(io_buffer, io_buffer_bytes);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(io_buffer_bytes))
        return false;  // the volume ends here (or cannot be read on): the next one is asked for
    int b = static_cast<int>(io_buffer_bytes / ARCHIVE_BLOCK_SIZE);
    run_stats.blocks_read += b;
    ar_pos.blocks_on_volume += b;
    apply_byte_order();
    const archive_block* block = &io_buffer[0];
    bool ours = chksum_ok(block) && (archive_artime == 0 || archive_id_matches(block, archive_artime)) &&
                static_cast<int>(fromhex(block->bytes + OFF_VOLUME, 4)) == *volume_cell &&
                static_cast<int64_t>(fromhex(block->bytes + OFF_BLKNO, 8)) == ar_pos.first_block_in_buffer;
    if (!ours)
        return false;
    ar_pos.valid = true;
    ar_pos.dirty = false;
    return true;
}

// Load the stretch of buffer wanted, which holds block n, the buffer left
// being written already: note it, and move the medium there, changing the
// volume first when a known media size puts the block on another one.
// Returns nothing.
static void enter_buffer(int64_t wanted, int64_t n)
{
    int b = blocks_per_buffer();
    ar_pos.valid = false;
    ar_pos.loaded_buffer = wanted;
    ar_pos.first_block_in_buffer = wanted * b;
    // A volume the second process ended by itself is followed first.
    if (dbli_active() && !ar_dev.reading)
        dbli_follow_media_changes();
    int64_t offset = ar_pos.first_block_in_buffer - ar_pos.volume_start;

    if (!session.media_size_known || session.media_size == 0) {
        if (ar_pos.volume_arithmetic)
            position_on_volume(offset);
    } else if (ar_pos.volume_arithmetic) {
        int64_t size = session.media_size;
        int wanted_volume = static_cast<int>(n / size);
        if (wanted_volume != *volume_cell)
            medium_position_unknown();
        if (wanted_volume != *volume_cell && dbli_active() && !ar_dev.reading) {
            // The second process finishes the volume after the data
            // handed to it and changes the medium (switch_media passes
            // the change on); an interrupt meanwhile ends the run.
            saved_interrupts saved = save_interrupt_handlers();
            set_interrupts_fatal();
            dbli_request(DBLI_REPORT_VOLUME, static_cast<int>(ar_pos.blocks_on_volume), *volume_cell);
            switch_media(wanted_volume, "dupdate");
            restore_interrupt_handlers(saved);
        } else if (wanted_volume == *volume_cell + 1 && volume_goes_on(offset)) {
            // This volume holds more than the media size: from here on it
            // is read to its end, where the next volume is placed by its
            // first block.
            ar_pos.volume_arithmetic = false;
            ar_pos.read_past_size = true;
            return;
        } else if (wanted_volume != *volume_cell) {
            int v = *volume_cell;
            report_throughput(ar_pos.blocks_on_volume, v + 1, throughput_report_on);
            autoscan(v + 1, ar_pos.blocks_on_volume);
            switch_media(wanted_volume, "lba_seek #1");
        }
        ar_pos.volume_start = static_cast<int64_t>(*volume_cell) * size;
        offset = ar_pos.first_block_in_buffer - ar_pos.volume_start;
        position_on_volume(offset);
    }
}

archive_block* lba_seek(int64_t n)
{
    if (n < 0)
        n = 0;
    // Allocates on first use, and never lets a changed buffer size index
    // past the buffer held.
    allocate_io_buffer();
    int b = blocks_per_buffer();

    int64_t wanted = n / b;
    if (wanted != ar_pos.loaded_buffer) {
        if (ar_pos.dirty && gather_buffer(n)) {
            // The buffer follows on from the gathered ones: the medium
            // will be there when they are written.
            ar_pos.valid = false;
            ar_pos.loaded_buffer = wanted;
            ar_pos.first_block_in_buffer = wanted * b;
        } else {
            if (ar_pos.dirty)
                flush_buffer();
            enter_buffer(wanted, n);
        }
    }
    int64_t index = n - ar_pos.first_block_in_buffer;
    if (index < 0 || index >= b)
        index = 0;
    ar_pos.index_in_buffer = static_cast<int>(index);
    return &io_buffer[index];
}

archive_block* next_block()
{
    return lba_seek(ar_pos.first_block_in_buffer + ar_pos.index_in_buffer + 1);
}

int64_t current_block()
{
    if (estimating())
        return estimate_total;
    return ar_pos.first_block_in_buffer + (ar_pos.index_in_buffer < 0 ? 0 : ar_pos.index_in_buffer);
}

// Look at the count buffers after the loaded one without moving the
// medium for the reader (see peek_copy), where that can be done with
// nothing to tell: a local regular archive file, the buffers on this
// volume, whole, and needing no exchange of bytes. Those not held yet are
// read with one call. Returns true when they are all held.
static bool peek_buffers(int64_t count)
{
    int b = blocks_per_buffer();
    int64_t next = ar_pos.loaded_buffer + 1;
    if (count <= 0 || (is_peeked(next) && is_peeked(next + count - 1)))
        return count >= 0;
    if (!ar_dev.reading || !ar_dev.random_access || !ar_dev.regular_file || ar_dev.standard_stream ||
        ar_dev.fd < 0 || is_remote_fd(ar_dev.fd) || dbli_active() || !ar_pos.valid || ar_pos.dirty ||
        ar_pos.volume_check_pending || ar_pos.byte_order_check_pending || !ar_pos.volume_arithmetic ||
        ar_pos.read_past_size || ar_pos.held_buffer >= 0 || vol_state.swap_bytes || vol_state.swap_halves ||
        *volume_cell < 0)
        return false;
    int64_t first = next * b;
    int64_t end = first + count * b;  // the block after the last one looked at
    if (first < ar_pos.missing_to && end > ar_pos.missing_from)
        return false;
    if (session.media_size_known && session.media_size != 0 && (end - 1) / session.media_size != *volume_cell)
        return false;
    // Buffers held from the next one on are kept; the rest are read after them.
    int64_t held = is_peeked(next) ? peek_buffer + peek_count - next : 0;
    if (held == 0) {
        forget_peek();
    } else if (peek_buffer < next) {
        peek_offset += static_cast<size_t>(next - peek_buffer) * io_buffer_bytes;
        peek_count = held;
        peek_buffer = next;
    }
    size_t want = static_cast<size_t>(count - held) * io_buffer_bytes;
    size_t keep = static_cast<size_t>(held) * io_buffer_bytes;
    if (peek_offset > 0) {
        memmove(peek_copy.data(), peek_copy.data() + peek_offset, keep);
        peek_offset = 0;
    }
    if (peek_copy.size() < keep + want)
        peek_copy.resize(keep + want);
    // Straight on from the last transfer, the descriptor's own read takes
    // the buffers and leaves the descriptor where the reader goes after
    // them; elsewhere they are read without moving the descriptor.
    int64_t offset = first + held * b - ar_pos.volume_start;
    bool straight_on = held > 0 ? peek_leaves == offset
                                : medium_is_in_step() && ar_pos.blocks_on_volume == offset && !window_active;
    off_t at = static_cast<off_t>(offset) * ARCHIVE_BLOCK_SIZE;
    ssize_t n;
    do {
        n = straight_on ? read(ar_dev.fd, peek_copy.data() + keep, want)
                        : pread(ar_dev.fd, peek_copy.data() + keep, want, at);
    } while (n < 0 && errno == EINTR);
    if (straight_on && held == 0)
        medium_position_unknown();  // until the reader takes the buffers
    if (n != static_cast<ssize_t>(want)) {
        forget_peek();  // where the descriptor stands is no longer known
        return false;
    }
    if (held == 0) {
        peek_leaves = -1;
        peek_buffer = next;
        peek_fd = ar_dev.fd;
        peek_volume = *volume_cell;
        peek_bytes = io_buffer_bytes;
    }
    if (straight_on)
        peek_leaves = offset + (count - held) * b;
    peek_count = count;
    return true;
}

// fill_buffer: the loaded stretch is a buffer looked at ahead; it is taken
// from the copy and counted as its read, and those before it are let go.
// Returns true when so.
static bool serve_peeked_buffer()
{
    if (!is_peeked(ar_pos.loaded_buffer))
        return false;
    memcpy(io_buffer, peeked(ar_pos.loaded_buffer), io_buffer_bytes);
    int64_t taken = ar_pos.loaded_buffer + 1 - peek_buffer;
    peek_offset += static_cast<size_t>(taken) * io_buffer_bytes;
    peek_buffer += taken;
    peek_count -= taken;
    int64_t leaves = peek_leaves;
    if (peek_count == 0)
        forget_peek();
    int b = blocks_per_buffer();
    run_stats.blocks_read += b;
    ar_pos.blocks_on_volume += b;
    // The descriptor stands after the last buffer when it was read straight on.
    if (leaves == ar_pos.blocks_on_volume)
        medium_now_in_step();
    else
        medium_position_unknown();
    return true;
}

// Whether the count blocks after the current one would each pass ar_read
// for the file with no error (a good checksum, this archive's, in
// sequence), and can be taken without a read one thread would not make:
// they lie in the loaded buffer, or run on into the next reach buffers
// with the file's next header there too, which can be looked at ahead.
// One thread reads the buffers up to the last block it takes and the one
// of the next header; with the next one alone that is all of them,
// whether it takes the data or passes over it; beyond, those it would
// pass over are given back to the count (give_back). Taking the blocks
// then changes nothing but the file's sequence count. Returns the verdict.
static bool sound_ahead(const file_info* file, int64_t count, int reach)
{
    int b = blocks_per_buffer();
    int64_t index = ar_pos.index_in_buffer;
    if (!ar_pos.valid || index < 0 || count < 0)
        return false;
    if (index + count >= b) {
        int64_t beyond = (index + file_data_blocks(file) + 1) / b;  // buffers up to the next header
        if (index + count >= (beyond + 1) * b || beyond > reach || !peek_buffers(beyond))
            return false;
    }
    for (int64_t i = 1; i <= count; ++i) {
        const archive_block* block = index + i < b ? &io_buffer[index + i]
                                                   : peeked(ar_pos.loaded_buffer + (index + i) / b) + (index + i) % b;
        if (!chksum_ok(block) || !archive_id_matches(block, archive_artime) ||
            !hex_field_is(block->bytes + OFF_FBLKNO, static_cast<uint32_t>(file->fblkno + i - 1), 8))
            return false;
    }
    return true;
}

// The count blocks after the current one, found sound by sound_ahead, taken
// at once: their payloads are copied straight from where they lie (the
// loaded buffer, the buffers looked at ahead), the buffers between the
// loaded one and that of the last block are counted as read without being
// loaded, and the last block becomes current, its buffer loaded. Returns
// nothing.
static void take_sound_run(file_info* file, int64_t count, unsigned char* to, int64_t bytes)
{
    poll_signals();
    int b = blocks_per_buffer();
    int64_t index = ar_pos.index_in_buffer;
    int64_t loaded = ar_pos.loaded_buffer;
    int64_t header = ar_pos.first_block_in_buffer + index;
    for (int64_t i = 1; i <= count && bytes > 0; ++i) {
        const archive_block* block = index + i < b ? &io_buffer[index + i]
                                                   : peeked(loaded + (index + i) / b) + (index + i) % b;
        size_t piece = bytes < BLOCK_DATA_SIZE ? static_cast<size_t>(bytes) : BLOCK_DATA_SIZE;
        memcpy(to, block->bytes + BLOCK_HEADER_SIZE, piece);
        to += piece;
        bytes -= static_cast<int64_t>(piece);
    }
    file->fblkno += static_cast<uint32_t>(count);
    int64_t last_buffer = loaded + (index + count) / b;
    if (last_buffer > loaded + 1)
        run_stats.blocks_read += static_cast<int32_t>((last_buffer - loaded - 1) * b);
    lba_seek(header + count);
    if (!ar_pos.valid)
        fill_buffer();
}

// Blocks read that one thread would have passed over. Returns nothing.
static void give_back_blocks(int64_t blocks)
{
    run_stats.blocks_read -= static_cast<int32_t>(blocks);
}

int ar_read(file_info* file)
{
    if (!file) {
        report_message(34, "ar_read");
        return -1;
    }
    if (!ar_pos.valid)
        fill_buffer();
    // The volume that read began lies, by its first block, before the
    // stretch asked for: read on to it.
    while (!ar_pos.valid) {
        poll_signals();
        position_on_volume(ar_pos.first_block_in_buffer - ar_pos.volume_start);
        fill_buffer();
    }
    archive_block* block = current_slot();
    bool ours = archive_id_matches(block, archive_artime);
    if (!chksum_ok(block)) {
        file->flags |= F_CHKSUM_ERROR;
        ++run_stats.checksum_errors;
        ++file->checksum_errors;
        ++file->fblkno;
        return -1;
    }
    if (ours && hex_field_is(block->bytes + OFF_FBLKNO, file->fblkno, 8)) {
        ++file->fblkno;
    } else {
        file->fblkno = fromhex(block->bytes + OFF_FBLKNO, 8) + 1;
        file->flags |= F_SEQ_ERROR;
    }
    return 0;
}

// One buffer transfer. A pipe or socket delivers and takes a buffer in
// pieces, so there the transfer goes on until the buffer is done or the
// other end stops; a device moves a buffer in one call. Returns the bytes
// moved, or -1 when nothing moved and the call failed.
ssize_t device_read(void* buffer, size_t count)
{
    if (!ar_dev.gathers)
        return timed_dev_read(ar_dev.fd, buffer, count, ar_dev.iotimeout);
    size_t got = 0;
    while (got < count) {
        ssize_t n = timed_dev_read(ar_dev.fd, static_cast<unsigned char*>(buffer) + got, count - got,
                                   ar_dev.iotimeout);
        if (n < 0 && errno == EINTR) {
            poll_signals();
            continue;
        }
        if (n <= 0)
            return got ? static_cast<ssize_t>(got) : n;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// A reader of a pipe or socket archive that has gone away makes the write
// fail (EPIPE), to be reported as any failed write is, instead of killing
// the run unseen. The signal is ignored from the first such write of a
// pass to its ar_close, not around each write: two calls a buffer saved.
// Commands the program starts meanwhile get the default back before they
// run.
static bool broken_pipe_ignored;
static struct sigaction broken_pipe_previous;

static void ignore_broken_pipe()
{
    if (broken_pipe_ignored)
        return;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGPIPE, &ignore, &broken_pipe_previous) == 0)
        broken_pipe_ignored = true;
}

static void restore_broken_pipe()
{
    if (!broken_pipe_ignored)
        return;
    int err = errno;
    sigaction(SIGPIPE, &broken_pipe_previous, nullptr);
    errno = err;
    broken_pipe_ignored = false;
}

ssize_t device_write(const void* buffer, size_t count)
{
    settle_read_window();
    if (!ar_dev.gathers)
        return timed_dev_write(ar_dev.fd, buffer, count, ar_dev.iotimeout);
    ignore_broken_pipe();
    size_t done = 0;
    ssize_t n = 0;
    while (done < count) {
        n = timed_dev_write(ar_dev.fd, static_cast<const unsigned char*>(buffer) + done, count - done,
                            ar_dev.iotimeout);
        if (n < 0 && errno == EINTR) {
            poll_signals();
            continue;
        }
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done || n > 0 ? static_cast<ssize_t>(done) : n;
}

// Standard input: read until the buffer is full or the stream ends. The part
// of the buffer that got nothing is cleared, so no block of an earlier
// buffer can pass for one of this stretch.
static void fill_from_stream()
{
    unsigned char* at = io_buffer->bytes;
    size_t want = io_buffer_bytes;
    errno = 0;  // an end of input leaves no error of its own
    ssize_t n = device_read(at, want);
    size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    int64_t blocks = static_cast<int64_t>((got + ARCHIVE_BLOCK_SIZE - 1) / ARCHIVE_BLOCK_SIZE);
    run_stats.blocks_read += static_cast<int32_t>(blocks);
    ar_pos.blocks_on_volume += blocks;
    if (got == 0) {
        report_message(4, static_cast<long>(ar_pos.blocks_on_volume));
        ++run_stats.hard_read_errors;
        end_run();
    }
    if (got < want)
        memset(at + got, 0, want - got);
}

// A stretch the writer never put on this volume reads as cleared blocks,
// and the buffer read ahead while the volume was aligned is handed over
// when the reader gets to it; neither needs a transfer. Returns true when
// the loaded stretch was served so.
static bool serve_aligned_stretch()
{
    if (ar_pos.held_buffer >= 0 && ar_pos.loaded_buffer == ar_pos.held_buffer) {
        memcpy(io_buffer, held_copy, io_buffer_bytes);
        ar_pos.held_buffer = -1;
        return true;
    }
    int64_t first = ar_pos.first_block_in_buffer;
    if (first >= ar_pos.missing_from && first < ar_pos.missing_to) {
        memset(io_buffer, 0, io_buffer_bytes);
        return true;
    }
    if (ar_pos.loaded_buffer > ar_pos.held_buffer)
        ar_pos.held_buffer = -1;  // the reader has gone past it
    return false;
}

int fill_buffer()
{
    // A read from anything but a regular file may take long: the lines
    // held so far are shown first.
    if (!ar_dev.regular_file)
        release_held_output();
    allocate_io_buffer();
    if (gathered_count > 0)
        write_gathered_buffers();
    if (!ar_dev.standard_stream && serve_aligned_stretch()) {
        ar_pos.valid = true;
        ar_pos.dirty = false;
        return 0;
    }
    if (!ar_dev.standard_stream && serve_peeked_buffer()) {
        ar_pos.valid = true;
        ar_pos.dirty = false;
        return 0;
    }
    bool given_up = false;
    if (ar_dev.standard_stream) {
        fill_from_stream();
    } else {
        bool in_step = medium_is_in_step();
        medium_position_unknown();
        ar_pos.attempts = 0;
        for (;;) {
            // The recovery may have reopened with another buffer size.
            int b = static_cast<int>(io_buffer_bytes / ARCHIVE_BLOCK_SIZE);
            read_timed_out = false;
            errno = 0;
            bool second = dbli_active();
            ssize_t n;
            if (second)
                n = dbli_read(io_buffer, io_buffer_bytes);
            else if (ar_pos.attempts == 0 && read_from_window(io_buffer, io_buffer_bytes, in_step))
                n = static_cast<ssize_t>(io_buffer_bytes);
            else
                n = device_read(io_buffer, io_buffer_bytes);
            int err = errno;
            if (n < 0 && err == EINTR) {
                poll_signals();
                continue;
            }
            if (n < 0 && second)
                end_run();  // the second process is gone (E084 given)
            ++ar_pos.attempts;
            run_stats.blocks_read += b;
            if (n == static_cast<ssize_t>(io_buffer_bytes)) {
                ar_pos.blocks_on_volume += b;
                // A whole buffer at the first attempt moved the medium by
                // exactly that much.
                if (in_step && ar_pos.attempts == 1 && !second)
                    medium_now_in_step();
                break;
            }
            in_step = false;
            ++run_stats.soft_read_errors;
            if (!recover(n, err, true)) {
                given_up = true;
                break;
            }
        }
    }
    ar_pos.valid = true;
    ar_pos.dirty = false;
    apply_byte_order();
    if (ar_pos.volume_check_pending && !given_up) {
        ar_pos.volume_check_pending = false;
        medium_position_unknown();
        check_volume();
    }
    return given_up ? -1 : 0;
}

// Standard output: the buffer in as few writes as the pipe takes; a write
// that stops short ends the run (a stream cannot be recovered). The buffer
// is given up as a device buffer is: W005, and E107 for the first file it
// loses, so that the cut archive ends the run as an error.
static void flush_to_stream()
{
    int b = static_cast<int>(io_buffer_bytes / ARCHIVE_BLOCK_SIZE);
    seal_buffer(io_buffer, b, *volume_cell);
    size_t want = io_buffer_bytes;
    errno = 0;
    ssize_t n = device_write(io_buffer, want);
    int err = errno;
    size_t done = n > 0 ? static_cast<size_t>(n) : 0;
    int64_t blocks = static_cast<int64_t>(done / ARCHIVE_BLOCK_SIZE);
    int64_t before = ar_pos.blocks_on_volume;
    ar_pos.blocks_on_volume += blocks;
    run_stats.blocks_written += static_cast<int32_t>(blocks);
    if (done < want) {
        ar_pos.attempts = 0;
        ar_pos.saved_errno = err;
        give_up_buffer(before, false, static_cast<ssize_t>(blocks * ARCHIVE_BLOCK_SIZE));
        end_run();
    }
}

// The outcome of a write attempt already made for the buffer: a gathered
// write that stopped inside it.
struct write_attempt {
    ssize_t result;  // bytes written, or -1
    int err;         // its error number
};

// Write the buffer to the device until it is taken or the recovery gives it
// up, each attempt counted; the first attempt may have been made already
// (first, or nullptr). Returns true when the buffer was taken.
static bool write_to_device(const write_attempt* first)
{
    bool in_step = medium_is_in_step();
    medium_position_unknown();
    ar_pos.attempts = 0;
    for (;;) {
        int b = static_cast<int>(io_buffer_bytes / ARCHIVE_BLOCK_SIZE);
        bool second = dbli_active();
        ssize_t n;
        int err;
        if (first != nullptr) {
            n = first->result;
            err = first->err;
            first = nullptr;
            write_timed_out = false;
        } else {
            // Sealed before every attempt: a buffer written again after a
            // volume change carries the new volume number. With double
            // buffering the second process seals each buffer as it writes it.
            if (!second)
                seal_buffer(io_buffer, b, *volume_cell);
            write_timed_out = false;
            errno = 0;
            n = second ? dbli_write(io_buffer, io_buffer_bytes) : device_write(io_buffer, io_buffer_bytes);
            err = errno;
            if (n < 0 && err == EINTR) {
                poll_signals();
                continue;
            }
        }
        ++ar_pos.attempts;
        run_stats.blocks_written += b;
        if (n == static_cast<ssize_t>(io_buffer_bytes)) {
            ar_pos.blocks_on_volume += b;
            if (in_step && ar_pos.attempts == 1 && !second)
                medium_now_in_step();
            return true;
        }
        in_step = false;
        if (second)
            end_run();  // the second process is gone (E084 given)
        ++run_stats.soft_write_errors;
        if (!recover(n, err, false))
            return false;
    }
}

int flush_buffer()
{
    if (gathered_count > 0)
        write_gathered_buffers();
    if (!ar_pos.dirty || !io_buffer)
        return 0;
    bool given_up = false;
    if (ar_dev.standard_stream) {
        flush_to_stream();
    } else {
        // A reopen after recovery may not have passed the confirmation.
        truncate_accepted_archive();
        given_up = !write_to_device(nullptr);
    }
    // A buffer given up has been booked as lost; writing it again at the
    // next positioning or close would only repeat the failure.
    ar_pos.dirty = false;
    if (!given_up)
        ar_pos.volume_check_pending = false;
    return given_up ? -1 : 0;
}

// The archive is a local regular file on a file system with room for more
// than GATHER_ROOM_RESERVE beyond bytes more (the room is looked at again
// after GATHER_ROOM_RECHECK bytes). A file size limit needs no look: a
// gathered write stops at it where the one write of the buffer would.
// Returns true when bytes more may be gathered.
static bool room_to_gather(int64_t bytes)
{
    if (gather_checked_fd != ar_dev.fd) {
        struct stat st;
        gather_fd_regular = !is_remote_fd(ar_dev.fd) && fstat(ar_dev.fd, &st) == 0 && S_ISREG(st.st_mode);
        gather_checked_fd = ar_dev.fd;
        gather_allowance = 0;
    }
    if (!gather_fd_regular)
        return false;
    if (gather_allowance < bytes) {
        struct statfs fs;
        if (fstatfs(ar_dev.fd, &fs) != 0) {
            errno = 0;
            return false;
        }
        int64_t room = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_bsize) -
                       GATHER_ROOM_RESERVE;
        gather_allowance = room < GATHER_ROOM_RECHECK ? room : GATHER_ROOM_RECHECK;
        if (gather_allowance < bytes)
            return false;
    }
    return true;
}

bool archive_room_for(int64_t bytes)
{
    return room_to_gather(bytes);
}

// Set up the slots for gathered writes of the buffer size in use. Returns
// the number of buffers one gathered write takes, below 2 when gathering
// is not possible.
static int gather_limit()
{
    int limit = static_cast<int>(GATHER_BYTES / io_buffer_bytes);
    if (limit > MAX_GATHER)
        limit = MAX_GATHER;
    if (limit < 2)
        return limit;
    while (slot_count < limit) {
        // As large as the buffer's own allocation, so that any slot can
        // hold the buffer while its size changes within that.
        size_t bytes = (io_buffer_capacity + 4095) / 4096 * 4096;
        void* p = aligned_alloc(4096, bytes);
        if (p == nullptr)
            return slot_count;
        memset(p, 0, bytes);
        slot_memory[slot_count++] = static_cast<archive_block*>(p);
    }
    return limit;
}

// Stamp the run-wide fields of the blocks of the buffer that were stamped
// for the stretch from first_block (up to count of them) again, as their
// own stamping would have stamped them after the recovery of an earlier
// buffer. Returns nothing.
static void restamp_buffer(int64_t first_block, int count)
{
    for (int i = 0; i < count; ++i) {
        archive_block* block = &io_buffer[i];
        if (fromhex(block->bytes + OFF_BLKNO, 8) != static_cast<uint32_t>(first_block + i))
            continue;  // a left-over of an earlier stretch, never stamped for this one
        restamp_run_fields(block, ar_pos.volume_check_pending && i == 0);
    }
}

// Write the gathered buffers with one call; the medium stands where the
// first of them goes. The buffers a write that stopped short did not
// complete are then written one at a time, each after the positioning its
// own lba_seek would have made and with its run-wide fields stamped again
// (the recovery of an earlier one may have changed the medium), the first
// with the outcome of the gathered write as its first attempt. With
// current_stamped the buffer being filled holds stamped blocks and gets the
// same. Returns true when all were written with the one call.
static bool write_gathered(bool current_stamped)
{
    int count = gathered_count;
    if (count == 0)
        return true;
    if (ar_dev.fd < 0) {
        gathered_count = 0;  // the archive went away behind the buffer's back
        return true;
    }
    gathered_buffer list[MAX_GATHER];
    memcpy(list, gathered, sizeof(gathered_buffer) * static_cast<size_t>(count));
    // Taken off at once: an end of the run during a recovery below must
    // not write what the recovery did not get to.
    gathered_count = 0;
    int b = static_cast<int>(io_buffer_bytes / ARCHIVE_BLOCK_SIZE);
    int64_t rest_blocks = static_cast<int64_t>(count) * b;
    truncate_accepted_archive();
    if (!medium_is_in_step()) {
        off_t want = static_cast<off_t>(ar_pos.blocks_on_volume - rest_blocks) * ARCHIVE_BLOCK_SIZE;
        if (dev_lseek(ar_dev.fd, want, SEEK_SET) != want) {
            report_message(6);
            end_run();
        }
        medium_now_in_step();
    }
    struct iovec iov[MAX_GATHER];
    for (int i = 0; i < count; ++i) {
        iov[i].iov_base = slot_memory[list[i].slot];
        iov[i].iov_len = io_buffer_bytes;
    }
    ssize_t total = static_cast<ssize_t>(count) * io_buffer_bytes;
    ssize_t n;
    int err;
    for (;;) {
        errno = 0;
        n = writev(ar_dev.fd, iov, count);
        err = errno;
        if (n < 0 && err == EINTR) {
            poll_signals();
            continue;
        }
        break;
    }
    if (n == total)
        return true;

    // Take back the booking of the buffers not written.
    int whole = n > 0 ? static_cast<int>(n / io_buffer_bytes) : 0;
    ssize_t part = n > 0 ? n - static_cast<ssize_t>(whole) * io_buffer_bytes : n;
    int64_t back = static_cast<int64_t>(count - whole) * b;
    run_stats.blocks_written -= static_cast<int32_t>(back);
    ar_pos.blocks_on_volume -= back;
    medium_position_unknown();
    if (part == 0)
        medium_now_in_step();  // stopped at the start of a buffer

    int64_t own_first = ar_pos.first_block_in_buffer;
    int64_t own_loaded = ar_pos.loaded_buffer;
    int own_index = ar_pos.index_in_buffer;
    bool own_valid = ar_pos.valid, own_dirty = ar_pos.dirty;
    for (int j = whole; j < count; ++j) {
        io_buffer = slot_memory[list[j].slot];
        int64_t first = list[j].first_block;
        if (j > whole) {
            enter_buffer(first / b, first);
            restamp_buffer(first, b);
        } else {
            ar_pos.first_block_in_buffer = first;
            ar_pos.loaded_buffer = first / b;
        }
        ar_pos.index_in_buffer = b - 1;
        ar_pos.valid = true;
        ar_pos.dirty = true;
        truncate_accepted_archive();
        write_attempt made = {part, err};
        bool taken = write_to_device(j == whole && part != 0 ? &made : nullptr);
        ar_pos.dirty = false;
        if (taken)
            ar_pos.volume_check_pending = false;
    }
    io_buffer = slot_memory[current_slot_index];
    if (current_stamped) {
        enter_buffer(own_loaded, own_first);
        restamp_buffer(own_first, own_index + 1);
        ar_pos.index_in_buffer = own_index;
        ar_pos.valid = own_valid;
        ar_pos.dirty = own_dirty;
    }
    return false;
}

void write_gathered_buffers()
{
    write_gathered(ar_pos.dirty);
}

// The run ends while buffers wait to be written: they are written as they
// stand, as one write per buffer would already have done. Returns nothing.
static void write_gathered_at_exit()
{
    if (gathered_count == 0 || ar_dev.fd < 0)
        return;
    struct iovec iov[MAX_GATHER];
    for (int i = 0; i < gathered_count; ++i) {
        iov[i].iov_base = slot_memory[gathered[i].slot];
        iov[i].iov_len = io_buffer_bytes;
    }
    int count = gathered_count;
    gathered_count = 0;
    int saved = errno;
    if (writev(ar_dev.fd, iov, count) < 0)
        errno = saved;
}

void allow_gathered_writes(bool allowed)
{
    write_gathered_buffers();
    gathering_allowed = allowed;
}

// The buffer being left for the one holding block n is gathered instead of
// written: the archive is a regular file written straight on, the next
// buffer follows this one on the same volume, and this one is not the
// first of its volume (whose write decides whether the medium is taken).
// Returns true when it was gathered and the medium need not be positioned
// for the next buffer (false also when a gathered write had to be recovered).
static bool gather_buffer(int64_t n)
{
    int b = blocks_per_buffer();
    if (!gathering_allowed || run_ctx.is_dbl_child || ar_dev.fd < 0 || ar_dev.reading ||
        ar_dev.standard_stream || !ar_dev.random_access || ar_dev.iotimeout > 0 || dbli_active() ||
        ar_pos.volume_check_pending || !ar_pos.volume_arithmetic || !medium_is_in_step() ||
        n / b != ar_pos.loaded_buffer + 1 || io_buffer_bytes != static_cast<uint32_t>(b) * ARCHIVE_BLOCK_SIZE)
        return false;
    if (session.media_size_known && session.media_size != 0 &&
        n / static_cast<int64_t>(session.media_size) != *volume_cell)
        return false;
    int limit = gather_limit();
    if (limit < 2 || !room_to_gather(io_buffer_bytes))
        return false;
    end_run_register(END_WRITE_PENDING_ARCHIVE, write_gathered_at_exit);

    seal_buffer(io_buffer, b, *volume_cell);
    gathered[gathered_count].slot = current_slot_index;
    gathered[gathered_count].first_block = ar_pos.first_block_in_buffer;
    ++gathered_count;
    gather_allowance -= io_buffer_bytes;
    // Booked as one write of this buffer would book it.
    ar_pos.attempts = 1;
    run_stats.blocks_written += b;
    ar_pos.blocks_on_volume += b;
    ar_pos.dirty = false;
    bool clean = true;
    if (gathered_count >= limit)
        clean = write_gathered(false);
    // The next buffer is filled in a slot that holds nothing to write.
    current_slot_index = (current_slot_index + 1) % limit;
    io_buffer = slot_memory[current_slot_index];
    return clean;
}

void position_on_volume(int64_t offset)
{
    if (gathered_count > 0)
        write_gathered_buffers();
    if (offset < 0)
        offset = 0;
    if (ar_dev.random_access) {
        // Straight on from the last transfer: the medium is there already.
        if (medium_is_in_step() && ar_pos.blocks_on_volume == offset)
            return;
        medium_position_unknown();
        off_t want = static_cast<off_t>(offset) * ARCHIVE_BLOCK_SIZE;
        int b = blocks_per_buffer();
        if (offset % b == 0 && is_peeked((ar_pos.volume_start + offset) / b)) {
            // The buffer there was looked at ahead: it is taken from the
            // copy, and the descriptor stays where that left it.
            ar_pos.blocks_on_volume = offset;
            return;
        }
        if (window_active && window_fd == ar_dev.fd && read_window_applies()) {
            // The seek waits for the next read, which the window may serve.
            window_logical = want;
            ar_pos.blocks_on_volume = offset;
            medium_now_in_step();
            return;
        }
        settle_read_window();
        if (dev_lseek(ar_dev.fd, want, SEEK_SET) != want) {
            report_message(6);
            end_run();
        }
        ar_pos.blocks_on_volume = offset;
        medium_now_in_step();
        return;
    }
    // A sequential medium only moves forward: read and discard. A medium
    // being written is already where the next buffer goes.
    if (!ar_dev.reading)
        return;
    // The place is an archive block: when the medium ends on the way and the
    // next volume turns out to begin elsewhere than assumed, the reading
    // goes on there.
    int64_t target = ar_pos.volume_start + offset;
    while (ar_pos.blocks_on_volume < target - ar_pos.volume_start) {
        poll_signals();
        int64_t before = ar_pos.blocks_on_volume;
        int v = *volume_cell;
        fill_buffer();
        if (ar_pos.blocks_on_volume == before && *volume_cell == v)
            break;  // the medium did not move (a buffer given up)
    }
    ar_pos.valid = false;
}

void forget_alignment()
{
    forget_peek();
    ar_pos.missing_from = 0;
    ar_pos.missing_to = 0;
    ar_pos.held_buffer = -1;
    ar_pos.read_past_size = false;
}

void align_volume(int64_t blkno, bool take_as_found)
{
    // Volumes that lie at multiples of a known media size are placed by it.
    if (session.media_size_known && session.media_size != 0 && ar_pos.volume_arithmetic)
        return;
    int b = static_cast<int>(io_buffer_bytes / ARCHIVE_BLOCK_SIZE);
    int64_t read_at = ar_pos.blocks_on_volume - b;  // where on the medium the buffer came from
    // Writers begin every buffer at a multiple of their buffer size; a
    // first block elsewhere cannot be mapped onto this buffer.
    if (b <= 0 || read_at < 0 || blkno < read_at || blkno % b != 0)
        return;
    int64_t start = blkno - read_at;
    int64_t asked = ar_pos.first_block_in_buffer;
    ar_pos.volume_start = start;
    if (take_as_found) {
        ar_pos.first_block_in_buffer = blkno;
        ar_pos.loaded_buffer = blkno / b;
        return;
    }
    if (blkno == asked)
        return;
    if (blkno < asked) {
        ar_pos.valid = false;  // what came lies before the stretch asked for
        return;
    }
    // The stretch asked for never reached this volume (the writer gave it
    // up and began the volume after it): it reads as cleared blocks, so the
    // files in it fail their checksums, and the buffer read is kept for
    // when the reader gets there. A random-access medium is read there again.
    ar_pos.missing_from = asked;
    ar_pos.missing_to = blkno;
    if (!ar_dev.random_access) {
        if (!held_copy || held_copy_bytes < io_buffer_bytes) {
            free(held_copy);
            held_copy = static_cast<archive_block*>(malloc(io_buffer_bytes));
            held_copy_bytes = held_copy ? io_buffer_bytes : 0;
            if (!held_copy) {
                report_message(9, static_cast<int>(io_buffer_bytes / 1024));
                end_run();
            }
        }
        memcpy(held_copy, io_buffer, io_buffer_bytes);
        ar_pos.held_buffer = blkno / b;
    }
    memset(io_buffer, 0, io_buffer_bytes);
}

void reopen_with_buffer_size(uint32_t bytes)
{
    write_gathered_buffers();
    medium_position_unknown();
    uint32_t rounded = (bytes + ARCHIVE_BLOCK_SIZE - 1) / ARCHIVE_BLOCK_SIZE * ARCHIVE_BLOCK_SIZE;
    session.buffer_size = rounded ? rounded : ARCHIVE_BLOCK_SIZE;
    allocate_io_buffer();
    int v = *volume_cell;
    close_archive();
    if (!open_archive(v < 0 ? 0 : v))
        switch_media(v < 0 ? 0 : v, "reopen_with_buffer_size");
    *volume_cell = v;
    ar_pos.blocks_on_volume = 0;
    ar_pos.first_block_in_buffer = ar_pos.volume_start;
    ar_pos.loaded_buffer = ar_pos.volume_start / blocks_per_buffer();
    ar_pos.valid = false;
    ar_pos.dirty = false;
    forget_alignment();
}

void estimate_advance(int64_t blocks)
{
    estimate_total += blocks;
    estimate_volumes = session.media_size ? static_cast<int>(estimate_total / session.media_size) : 0;
}

void whole_buffers(int64_t blocks)
{
    int64_t b = blocks_per_buffer();
    int64_t size = blocks < 0 ? 0 : blocks - blocks % b;
    session.media_size = static_cast<uint32_t>(size);
    session.media_size_known = size != 0;
}

int current_volume()
{
    if (estimating())
        return estimate_volumes;
    return *volume_cell;
}

bool is_standard_stream()
{
    return ar_dev.standard_stream;
}

static bool device_line_logged;  // L167 has been logged in this run

// Log the device line once per run. Where a pass only positions (header
// information, or a table of contents with a known media size) and the
// device allows single-block transfers, the buffer shrinks to one block
// first. Returns nothing.
void log_device_line(bool regular_file)
{
    char pass = session.pass_letter;
    bool positioning_pass =
        (pass == 'g' && !session.buffer_size_fixed) ||
        (pass == 't' && session.media_size != 0 && !session.buffer_size_fixed && !run_opts.never_seek);
    bool single_blocks = regular_file || (current_device && current_device->seek > 0 &&
                                          current_device->seek <= ARCHIVE_BLOCK_SIZE);
    if (positioning_pass && single_blocks)
        session.buffer_size = ARCHIVE_BLOCK_SIZE;

    if (device_line_logged)
        return;
    device_line_logged = true;

    if (run_opts.verbosity >= 2) {
        append_report_line("buffer size = %uk bytes", session.buffer_size / 1024);
        flush_report_line();
        append_report_line("media size = ");
        media_size_text(session.media_size);
        flush_report_line();
    }
    char media[32];
    if (session.media_size != 0)
        snprintf(media, sizeof media, "%uK bytes", 2 * session.media_size);
    else
        snprintf(media, sizeof media, "<unknown>");
    const char* protect = pass == 'c' && gparams.OVERWRITEPROTECT ? "Op" : "";
    report_message(167, session.archive_name.c_str(), session.buffer_size / 1024, media,
                   session.archive_id, protect);
}
