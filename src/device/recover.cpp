// Transfer error recovery. A device transfer that moved less than the
// buffer comes here from the block I/O. The classification by the device
// entry's error numbers, the retries, media changes and size adjustments
// are not built yet: every such buffer is given up, reported and booked,
// and the run goes on. Nothing is ever dropped without a message.
#include "device/recover.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "device/autoscan.h"
#include "device/blockio.h"
#include "device/volume.h"
#include "frame/finish.h"
#include "frame/messages.h"
#include "frame/options.h"
#include "frame/run.h"
#include "sys/timed.h"

recovery_state recovery;

// Offset of the flags word in a file header block.
static constexpr int file_header_flags_offset = 472;

bool recover(ssize_t rc, int err, bool reading)
{
    int64_t pos = ar_pos.blocks_on_volume;
    if (ar_pos.attempts <= 1 && err > 0)
        ar_pos.saved_errno = err;
    give_up_buffer(pos, reading, rc);
    return false;
}

// The name a block carries for its file: the long name of a file header
// that has one, else the name field.
static std::string block_file_name(const archive_block* block)
{
    const unsigned char* at = block->bytes + OFF_NAME;
    size_t room = 128;
    if (fromhex(block->bytes + OFF_MAGIC, 4) == MAGIC_FILE_HEADER &&
        (fromhex(block->bytes + file_header_flags_offset, 8) & F_LONGNAME)) {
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
    errno = ar_pos.saved_errno;
    if (reading) {
        report_message(4, static_cast<long>(pos + moved));
        run_stats.soft_read_errors -= ar_pos.attempts;
        ++run_stats.hard_read_errors;
        // What was not read fails its checksum for the reader.
        memset(io_buffer->bytes + n, 0, io_buffer_bytes - n);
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
            errno = ar_pos.saved_errno;
            report_message(107, block_file_name(block).c_str());
            recovery.last_file_lost = filenum;
        }
    }
}

void infer_end()
{
    vol_state.end_inferred = run_opts.media_size != 0;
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
            finish_and_exit();
        }
        ar_pos.blocks_on_volume = 0;
    } else {
        ar_pos.valid = false;
    }
    ar_pos.attempts = 0;
    recovery.depth = 0;
}
