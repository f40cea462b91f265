// Decompression out of the archive: the routines that feed the LZW decoder
// from the stored data (the header block or the data blocks after it) and
// drain it into the restored file, with holes for sparse files, or against
// the file on disk. The roles, buffers and the per-file state belong to the
// compression module.
#include "restore/decompress.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "codec/compression.h"
#include "codec/lzw.h"
#include "device/blockio.h"
#include "restore/file_writer.h"
#include "restore/unit_writer.h"
#include "format/block.h"
#include "format/header.h"
#include "base/messages.h"
#include "base/session.h"
#include "base/signals.h"

// The smallest file whose units go to the writer thread: below it, waking
// the writer costs more than the overlap saves.
static constexpr int64_t WRITER_MIN_SIZE = 256 << 10;
// The largest file whose whole stream goes to the writer's decoder: its
// decoded data waits in memory, within the writer's bound; and the most of
// the archive looked at ahead for such a stream.
static constexpr int64_t STREAM_MAX = 1 << 20;
static constexpr int64_t STREAM_LOOK_AHEAD = 1 << 20;

static int64_t holes_made;              // holes made when restoring, for the run

// Where the stored data comes from and where it goes.
static const unsigned char* inheader_data;  // data inside the header block, or nullptr
static int64_t input_budget;            // stored bytes to consume
static int64_t input_used;              // stored bytes consumed so far
static int64_t output_expected;         // size of the file
static int64_t output_done;             // bytes restored or compared so far
static bool make_holes;                 // all-zero units become holes (sparse restore)
static bool last_was_hole;              // the last unit was skipped by moving the position
static bool write_failed;               // a write failed: nothing more is written
static bool different;                  // comparing: a difference was found
static int disk_fd = -1;                // comparing: the disk file
static bool writer_thread;              // restoring: the units go to the writer thread
static bool handed_output;              // restoring: the units go to the file writer (restore/file_writer.h)
static int64_t output_handed;           // restoring on the writer: bytes handed to it
static const archive_block* last_input; // the data block read last, or nullptr

// Holes made when restoring; returns the run's count.
int64_t compression_holes()
{
    return holes_made;
}

// Report what the writer thread met, as restore_output would have when it
// met it. Returns nothing.
static void report_writer_event(const unit_writer_event& event)
{
    errno = event.error;
    report_message(event.message, compression_file()->path);
}

// Whether the block after this one lies in the same archive buffer, so
// that taking it reads nothing from the device.
static bool next_in_io_buffer(const archive_block* block)
{
    if (block == nullptr || io_buffer == nullptr || block < io_buffer)
        return false;
    return block + 1 < io_buffer + blocks_per_buffer();
}

// Decompressing input: the stored data, from the header block or from the
// data blocks that follow it (each read through ar_read); returns the
// length of the next piece, 0 when it is used up.
static long archive_input(void*, const unsigned char** data)
{
    compression_state& state = compression_file_state();
    int64_t output = writer_thread || handed_output ? output_handed : output_done;
    if (input_used >= input_budget || different || output >= output_expected)
        return 0;
    int64_t left = input_budget - input_used;
    if (inheader_data != nullptr) {
        *data = inheader_data;
        input_used = input_budget;
        state.bytes_in += left;
        return static_cast<long>(left);
    }
    // What the writer met comes out before anything the next archive
    // buffer or a signal could report, as with one thread.
    if (writer_thread && (signals_pending() || !next_in_io_buffer(last_input)))
        unit_writer_sync(report_writer_event);
    poll_signals();
    archive_block* block = block_io.next();
    last_input = block;
    if (block == nullptr)
        return 0;
    block_io.read(compression_file());
    long n = left < BLOCK_DATA_SIZE ? static_cast<long>(left) : BLOCK_DATA_SIZE;
    *data = block->bytes + BLOCK_HEADER_SIZE;
    input_used += n;
    state.bytes_in += n;
    return n;
}

// Write all of a unit to the restored file; returns 0, or -1 (E040).
static int write_unit(const unsigned char* data, long count)
{
    while (count > 0) {
        ssize_t n = write(compression_file()->fd, data, static_cast<size_t>(count));
        if (n < 0 && errno == EINTR) {
            poll_signals();
            continue;
        }
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            report_message(40, compression_file()->path);
            return -1;
        }
        data += n;
        count -= n;
    }
    return 0;
}

// Restoring output: one unit, skipped as a hole when it is all zero bytes
// and not the file's last. Returns 0.
static int restore_output(void*, const unsigned char* data, long count)
{
    if (handed_output) {
        bool last = output_handed + count >= output_expected;
        bool hole = make_holes && !last && is_zero_block(data, static_cast<size_t>(count));
        output_handed += count;
        file_writer_unit(data, count, hole);
        return 0;
    }
    if (writer_thread) {
        output_handed += count;
        unit_writer_put(data, count, output_handed >= output_expected);
        return 0;
    }
    if (write_failed)
        return 0;
    bool last = output_done + count >= output_expected;
    if (make_holes && !last && is_zero_block(data, static_cast<size_t>(count))) {
        if (lseek(compression_file()->fd, count, SEEK_CUR) != -1) {
            ++holes_made;
            output_done += count;
            last_was_hole = true;
            return 0;
        }
        report_message(38, compression_file()->path);
    }
    if (write_unit(data, count) < 0) {
        write_failed = true;
        return 0;
    }
    output_done += count;
    last_was_hole = false;
    return 0;
}

// Read exactly count bytes of the file on fd; returns the count read
// (fewer at its end), or -1.
long read_disk(int fd, unsigned char* buffer, long count)
{
    long got = 0;
    while (got < count) {
        ssize_t n = read(fd, buffer + got, static_cast<size_t>(count - got));
        if (n < 0 && errno == EINTR) {
            poll_signals();
            continue;
        }
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

// Comparing output: compare one unit with the disk file; the first
// difference ends the input. Returns 0.
static int compare_output(void*, const unsigned char* data, long count)
{
    if (different)
        return 0;
    long got = read_disk(disk_fd, compression_buffers().zcmpbuf, count);
    if (got < 0)
        report_message(18, compression_file()->path);
    if (got != count || memcmp(compression_buffers().zcmpbuf, data, static_cast<size_t>(count)) != 0)
        different = true;
    else
        output_done += count;
    return 0;
}

// Set up the decompression of the file's stored data; returns the output
// unit, or 0 when the module cannot do it.
static long start_decompression(file_info* file, int want_role)
{
    compression_start(file);
    if (compress_role() != want_role && compress_set_role(want_role) < 0)
        return 0;
    output_expected = file->stat.size;
    output_done = 0;
    input_used = 0;
    write_failed = false;
    different = false;
    last_was_hole = false;
    inheader_data = nullptr;
    if (file->flags & F_COMPRESSED)
        input_budget = file->compressed_size;
    else  // compressed without a recorded size: the data blocks the size accounts for
        input_budget = (file->stat.size + BLOCK_DATA_SIZE - 1) / BLOCK_DATA_SIZE * BLOCK_DATA_SIZE;
    if (file->flags & F_INHEADER) {
        archive_block* header = block_io.current_block != nullptr ? block_io.current_block()
                                                                  : block_io.seek(block_io.current());
        int offset = header_data_offset(file);
        if (header != nullptr) {
            inheader_data = header->bytes + offset;
            if (input_budget > ARCHIVE_BLOCK_SIZE - offset)
                input_budget = ARCHIVE_BLOCK_SIZE - offset;
        } else {
            input_budget = 0;
        }
    }
    if (input_budget < 0)
        input_budget = 0;
    long unit = compression_buffers().zoutbuf_size;
    if (output_expected > 0 && output_expected < unit)
        unit = static_cast<long>(output_expected);
    return unit;
}

// Whether all-zero units of the restored file become holes: -S for files
// above its size, else the files marked sparse (W247 for one that is not
// restored sparse). Sets make_holes; returns nothing.
static void choose_holes(const file_info* file)
{
    bool marked_sparse = (file->stat.fsflags & (FS_SPECIAL | FS_SPARSE)) == (FS_SPECIAL | FS_SPARSE);
    if (run_opts.compression_flags & COMPRESS_BY_SIZE)
        make_holes = file->stat.size > static_cast<int64_t>(run_opts.compress_threshold);
    else
        make_holes = marked_sparse;
    if (marked_sparse && !make_holes)
        report_message(247, file->path);
}

bool sound_to_hand(const file_info* file, int64_t blocks, int64_t look_ahead, stream_reading* reading)
{
    int per_buffer = block_io.per_buffer != nullptr ? block_io.per_buffer() : 0;
    if (per_buffer <= 0 || block_io.sound_ahead == nullptr || block_io.take_sound_run == nullptr ||
        block_io.give_back == nullptr)
        return false;
    int reach = static_cast<int>(look_ahead / (static_cast<int64_t>(per_buffer) * ARCHIVE_BLOCK_SIZE));
    if (!block_io.sound_ahead(file, blocks, reach < 1 ? 1 : reach))
        return false;
    reading->header_index = block_io.current() % per_buffer;
    reading->data_blocks = file_data_blocks(file);
    reading->per_buffer = per_buffer;
    return true;
}

void take_sound_data(file_info* file, unsigned char* to, int64_t bytes)
{
    block_io.take_sound_run(file, (bytes + BLOCK_DATA_SIZE - 1) / BLOCK_DATA_SIZE, to, bytes);
}

// Hand the file's whole stream to a helper of the writer (which decodes it
// ahead), when the file is small and its stream lies in the header or in
// sound blocks that can be taken without a read one thread would not make
// (block_access::sound_ahead): taking every one of them leaves the run
// where taking the ones decoding uses would (the rest are passed over
// unread). Returns true when handed.
static bool hand_whole_stream(file_info* file, long unit)
{
    if (output_expected > STREAM_MAX || !file_writer_decodes())
        return false;
    int64_t blocks = inheader_data != nullptr ? 0 : (input_budget + BLOCK_DATA_SIZE - 1) / BLOCK_DATA_SIZE;
    stream_reading reading;
    if (blocks > 0 && !sound_to_hand(file, blocks, STREAM_LOOK_AHEAD, &reading))
        return false;
    unsigned char* stream =
        file_writer_stream(static_cast<size_t>(input_budget), output_expected, unit, make_holes, reading);
    unsigned char* to = stream;
    if (inheader_data != nullptr) {
        if (input_budget > 0)
            memcpy(to, inheader_data, static_cast<size_t>(input_budget));
    } else {
        take_sound_data(file, to, input_budget);
    }
    input_used = input_budget;
    // Too wide a code is reported here, where one thread's decoding
    // reports it (E092); the writer's decoding then fails without reporting.
    if (input_budget >= 3 && (stream[0] == LZW_MAGIC_1 && stream[1] == LZW_MAGIC_2) &&
        (stream[2] & LZW_BITS_MASK) > LZW_MAX_BITS)
        report_message(92, stream[2] & LZW_BITS_MASK, LZW_MAX_BITS);
    return true;
}

const char* decompress_to_writer(file_info* file)
{
    choose_holes(file);
    long unit = start_decompression(file, ZROLE_RESTORE);
    if (unit == 0) {
        report_message(88, file->path, "no decompression buffers");
        return nullptr;
    }
    if (hand_whole_stream(file, unit))
        return nullptr;
    handed_output = true;
    output_handed = 0;
    lzw_io io;
    io.input = archive_input;
    io.output = restore_output;
    io.tables = compression_tables;
    int rc = lzw_decompress(&io, output_expected, compression_buffers().zoutbuf, unit);
    handed_output = false;
    compression_file_state().bytes_out = io.bytes_out;
    if (rc >= 0)
        return nullptr;
    compression_fail(io.reason ? io.reason : "decompression failed");
    return compression_file_state().reason;
}

// Decompress the stored data into the restored file; returns the bytes of
// the file restored (holes included).
int64_t decompress_to_file(file_info* file)
{
    compression_state& state = compression_file_state();
    choose_holes(file);

    long unit = start_decompression(file, ZROLE_RESTORE);
    if (unit == 0) {
        report_message(88, file->path, "no decompression buffers");
        return 0;
    }
    // Decoding and writing overlap on two threads when there may be more,
    // for a file large enough to pay for handing its units over.
    writer_thread = output_expected >= WRITER_MIN_SIZE && unit_writer_begin(file->fd, unit, make_holes) == 0;
    output_handed = 0;
    last_input = nullptr;
    lzw_io io;
    io.input = archive_input;
    io.output = restore_output;
    io.tables = compression_tables;
    int rc = lzw_decompress(&io, output_expected, compression_buffers().zoutbuf, unit);
    if (writer_thread) {
        unit_writer_result written = unit_writer_end(report_writer_event);
        writer_thread = false;
        output_done = written.done;
        holes_made += written.holes;
        write_failed = written.write_failed;
        last_was_hole = written.last_was_hole;
    }
    state.bytes_out = io.bytes_out;
    state.bytes_written = output_done;
    if (rc < 0)
        compression_fail(io.reason ? io.reason : "decompression failed");
    if (write_failed)
        compression_fail("write error");
    // A hole at the end of what was restored: give the file its length.
    if (last_was_hole) {
        off_t end = lseek(file->fd, 0, SEEK_CUR);
        if (end == -1 || ftruncate(file->fd, end) != 0)
            report_message(40, file->path);
    }
    if (state.failed)
        report_message(88, file->path, state.reason);
    return output_done;
}

// Decompress the stored data and compare it with the disk file; returns
// true when they differ or the data cannot be decompressed.
bool decompress_and_compare(file_info* file, int fd)
{
    compression_state& state = compression_file_state();
    make_holes = false;
    long unit = start_decompression(file, ZROLE_COMPARE);
    if (unit == 0) {
        report_message(193, file->path, "no decompression buffers");
        return true;
    }
    disk_fd = fd;
    lzw_io io;
    io.input = archive_input;
    io.output = compare_output;
    io.tables = compression_tables;
    int rc = lzw_decompress(&io, output_expected, compression_buffers().zoutbuf, unit);
    disk_fd = -1;
    state.bytes_out = io.bytes_out;
    state.bytes_written = output_done;
    if (rc < 0) {
        compression_fail(io.reason ? io.reason : "decompression failed");
        report_message(193, file->path, state.reason);
        return true;
    }
    // Data that ended before the file's size leaves the rest uncompared.
    return different || output_done != output_expected;
}

// Forget the holes counted; returns nothing.
void decompress_reset_for_tests()
{
    holes_made = 0;
}
