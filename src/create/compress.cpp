// File-data compression: the roles of the LZW coder (measuring, streaming,
// restoring, comparing), their buffers and the routines that feed and drain
// the coder. Compressed data goes into memory or into archive data blocks;
// decompressed data goes into the restored file, with holes for sparse
// files, or is compared with a file on disk.
#include "create/compress.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "codec/lzw.h"
#include "config/devtab.h"
#include "format/block.h"
#include "base/messages.h"
#include "app/options.h"
#include "app/startup.h"
#include "base/signals.h"

void* (*compress_alloc)(size_t size) = malloc;

static int role = ZROLE_NONE;           // the role now set
static bool unusable;                   // a role buffer could not be had: nothing works any more
static bool switched_off;               // the tables could not be had with -S or -Z: no more attempts
static compression_state state;         // the file being worked on
static file_info* current_file;         // the file the routines below work for
static int64_t holes_made;              // holes made when restoring, for the run

static unsigned char* zinbuf;           // file data read while compressing (ZINBUFSIZE)
static long zinbuf_size;                // its size
static unsigned char* zbuf;             // in-memory compressed data (ZBUFSIZE)
static int64_t zbuf_size;               // its size
static unsigned char* zoutbuf;          // decompressed output unit (ZOUTBUFSIZE)
static long zoutbuf_size;               // its size (and that of zcmpbuf)
static unsigned char* zcmpbuf;          // disk data compared with an output unit (ZOUTBUFSIZE)

static int64_t zbuf_used;               // measuring: bytes of zbuf in use
static bool zbuf_overflow;              // measuring: the compressed form outgrew zbuf
static bool first_read;                 // the next read is the file's first

// Streaming: the data block being filled.
static archive_block* stream_block;     // current data block, or nullptr
static long stream_pos;                 // bytes of its payload filled
static int64_t stream_recorded;         // compressed size recorded in the header
static int64_t stream_blocks;           // data blocks stamped so far
static bool header_stamped;             // the file header has been stamped

// Decompressing: where the stored data comes from and where it goes.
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

// Allocate a role buffer; returns it, or nullptr.
static unsigned char* role_buffer(size_t size)
{
    return static_cast<unsigned char*>(compress_alloc(size ? size : 1));
}

// Allocate the input buffer unless there is one; returns 0 or -1 (E035).
static int need_input_buffer()
{
    if (zinbuf != nullptr)
        return 0;
    long size = gparams.ZINBUFSIZE > 0 ? static_cast<long>(gparams.ZINBUFSIZE) : 1;
    zinbuf = role_buffer(static_cast<size_t>(size));
    if (zinbuf == nullptr) {
        report_message(35, static_cast<unsigned>(size));
        return -1;
    }
    zinbuf_size = size;
    return 0;
}

// Allocate an output buffer of size bytes into *buffer unless there is one;
// returns 0 or -1 (E191).
static int need_output_buffer(unsigned char** buffer, int64_t size)
{
    if (*buffer != nullptr)
        return 0;
    *buffer = role_buffer(static_cast<size_t>(size));
    if (*buffer == nullptr) {
        report_message(191, static_cast<long>(size / 1024));
        return -1;
    }
    return 0;
}

// Set the role, allocating its buffers the first time; returns 0, or -1
// when a buffer cannot be had (the module is then unusable for the run).
int compress_set_role(int new_role)
{
    if (unusable)
        return -1;
    int rc = 0;
    switch (new_role) {
    case ZROLE_MEASURE:
        rc = need_input_buffer();
        if (rc == 0) {
            zbuf_size = gparams.ZBUFSIZE;
            rc = need_output_buffer(&zbuf, zbuf_size);
        }
        break;
    case ZROLE_STREAM:
        rc = need_input_buffer();
        break;
    case ZROLE_RESTORE:
    case ZROLE_COMPARE:
        zoutbuf_size = gparams.ZOUTBUFSIZE > 0 ? static_cast<long>(gparams.ZOUTBUFSIZE) : 1;
        rc = need_output_buffer(&zoutbuf, zoutbuf_size);
        if (rc == 0 && new_role == ZROLE_COMPARE)
            rc = need_output_buffer(&zcmpbuf, zoutbuf_size);
        break;
    default:
        break;
    }
    if (rc < 0) {
        unusable = true;
        role = ZROLE_NONE;
        return -1;
    }
    role = new_role;
    return 0;
}

// The role now set; returns it.
int compress_role()
{
    return role;
}

// Set the role the pass's compression mode asks for; returns 0 or -1.
int compression_setup_for_pass()
{
    switch (run_opts.compression_mode) {
    case ZMODE_CREATE:
    case ZMODE_ESTIMATE:
        return compress_set_role(ZROLE_MEASURE);
    case ZMODE_EXTRACT:
        return compress_set_role(ZROLE_RESTORE);
    case ZMODE_DIFF:
        return compress_set_role(ZROLE_COMPARE);
    default:
        return 0;
    }
}

// Holes made when restoring; returns the run's count.
int64_t compression_holes()
{
    return holes_made;
}

// Make the coder's tables fit a width, the first time or when a wider
// stream comes. Returns 0, or -1 (E035; with -S or -Z also W101, and no
// compression is tried again in this run).
static int ensure_tables(int bits)
{
    if (switched_off)
        return -1;
    size_t failed_size = 0;
    if (lzw_reserve_tables(bits, &failed_size) == 0)
        return 0;
    report_message(35, static_cast<unsigned>(failed_size));
    if (run_opts.compression != 0) {
        report_message(101);
        switched_off = true;
    }
    return -1;
}

// Reset the per-file state before a compression or decompression.
static void start_state(file_info* file)
{
    bool streaming = state.streaming;
    state = compression_state();
    state.streaming = streaming;
    current_file = file;
    file->zstate = &state;
}

// Record why the work failed unless a reason is already there.
static void fail_with(const char* reason)
{
    state.failed = true;
    if (state.reason == nullptr)
        state.reason = reason;
}

// Read the next piece of the file into the input buffer; returns its
// length, 0 at the end, -1 on a read error or an already compressed file.
long c_lzw_fillinbuf(file_info* file)
{
    if (state.ended)
        return 0;
    poll_signals();  // a large file is a long loop of reads
    ssize_t n;
    for (;;) {
        n = read(file->fd, zinbuf, static_cast<size_t>(zinbuf_size));
        if (n >= 0 || errno != EINTR)
            break;
        poll_signals();
    }
    if (n < 0) {
        report_message(18, file->path);
        fail_with("read error");
        return -1;
    }
    if (n == 0) {
        state.ended = true;
        return 0;
    }
    if (first_read) {
        first_read = false;
        if (n > 3 && zinbuf[0] == LZW_MAGIC_1 && zinbuf[1] == LZW_MAGIC_2) {
            fprintf(stdout, "c_lzw_fillinbuf: %s is compressed - MAGIC\n", file->path);
            fflush(stdout);
            fail_with("file is compressed");
            return -1;
        }
    }
    state.bytes_in += n;
    return n;
}

// Coder input: the next piece of the current file; returns its length.
static long file_input(const unsigned char** data)
{
    long n = c_lzw_fillinbuf(current_file);
    *data = zinbuf;
    return n;
}

// Measuring output: keep the bytes while they fit in the in-memory buffer;
// afterwards only count them. Returns 0.
static int memory_output(const unsigned char* data, long count)
{
    if (!zbuf_overflow && zbuf_used + count <= zbuf_size) {
        memcpy(zbuf + zbuf_used, data, static_cast<size_t>(count));
        zbuf_used += count;
    } else {
        zbuf_overflow = true;
    }
    return 0;
}

// Compress the whole file into the in-memory buffer, dropping the data but
// counting its size when it does not fit; returns 0 or -1.
int compress_to_memory(file_info* file)
{
    if (role != ZROLE_MEASURE && compress_set_role(ZROLE_MEASURE) < 0)
        return -1;
    start_state(file);
    first_read = true;
    zbuf_used = 0;
    zbuf_overflow = false;
    lzw_io io;
    io.input = file_input;
    io.output = memory_output;
    io.tables = ensure_tables;
    int rc = lzw_compress(&io, run_opts.lzw_bits);
    state.bytes_out = io.bytes_out;
    state.bytes_written = zbuf_used;
    if (rc < 0) {
        fail_with(io.reason ? io.reason : "compression failed");
        return -1;
    }
    file->compressed_size = io.bytes_out;
    file->compressed = zbuf_overflow ? nullptr : zbuf;
    file->compressed_capacity = zbuf_size;
    return 0;
}

// Put the file back at its start for another reading (E038 on failure).
static void rewind_file(file_info* file)
{
    if (lseek(file->fd, 0, SEEK_SET) != 0)
        report_message(38, file->path);
}

// Decide how a candidate file is stored; returns 0, or -1 when compression
// failed (the file is then back at its start and stored uncompressed).
int choose_compression(file_info* file)
{
    file->flags &= ~F_COMPRESSED;
    file->compressed_size = 0;
    file->compressed = nullptr;
    state.streaming = false;
    file->zstate = &state;
    if (file->flags & F_CATALOG)
        return 0;
    if ((role != ZROLE_MEASURE && role != ZROLE_STREAM) || unusable || switched_off)
        return -1;
    if (compress_to_memory(file) < 0) {
        file->compressed_size = 0;
        rewind_file(file);
        return -1;
    }
    int64_t size = file->compressed_size;
    if (size > run_stats.max_compressed_size)
        run_stats.max_compressed_size = size;
    if (zbuf_overflow) {
        ++run_stats.compression_overflows;
        state.streaming = true;
    }
    if (size > file->stat.size) {
        state.streaming = false;
        file->compressed = nullptr;
        file->compressed_size = 0;
        if (run_opts.v >= 4 && !(run_opts.compression & COMPRESS_BY_SIZE))
            report_message(87, file->path);
        rewind_file(file);
        return 0;
    }
    file->flags |= F_COMPRESSED;
    file->lzw_bits = run_opts.lzw_bits;
    if (state.streaming)
        rewind_file(file);
    return 0;
}

// Streaming start: stamp the file header and take the first data block.
// Returns 0.
static int stream_start()
{
    file_info* file = current_file;
    file->fblkno = 0;
    stamp_block(file, MAGIC_FILE_HEADER);
    header_stamped = true;
    if (stream_recorded > 0) {
        file->fblkno = 1;
        stream_block = block_io.next();
        stream_pos = 0;
    }
    return 0;
}

// Streaming output: fill data block payloads up to the recorded size; bytes
// beyond it are dropped. Returns 0.
static int stream_output(const unsigned char* data, long count)
{
    file_info* file = current_file;
    while (count > 0 && stream_block != nullptr) {
        long room = BLOCK_DATA_SIZE - stream_pos;
        int64_t left = stream_recorded - state.bytes_written;
        long n = count < room ? count : room;
        if (n > left)
            n = static_cast<long>(left);
        memcpy(stream_block->bytes + BLOCK_HEADER_SIZE + stream_pos, data, static_cast<size_t>(n));
        stream_pos += n;
        state.bytes_written += n;
        data += n;
        count -= n;
        if (stream_pos == BLOCK_DATA_SIZE || state.bytes_written == stream_recorded) {
            if (stream_pos < BLOCK_DATA_SIZE)
                memset(stream_block->bytes + BLOCK_HEADER_SIZE + stream_pos, 0,
                       static_cast<size_t>(BLOCK_DATA_SIZE - stream_pos));
            stamp_block(file, MAGIC_FILE_DATA);
            ++stream_blocks;
            stream_block = nullptr;
            if (state.bytes_written < stream_recorded) {
                ++file->fblkno;
                stream_block = block_io.next();
                stream_pos = 0;
            }
        }
    }
    return 0;
}

// Compress the file again straight into the header's data blocks, writing
// exactly as many as the recorded size needs; returns the file bytes read.
int64_t compress_to_archive(file_info* file)
{
    start_state(file);
    first_read = true;
    stream_recorded = file->compressed_size;
    stream_block = nullptr;
    stream_pos = 0;
    stream_blocks = 0;
    header_stamped = false;
    int rc = -1;
    lzw_io io;
    if (compress_set_role(ZROLE_STREAM) == 0) {
        io.start = stream_start;
        io.input = file_input;
        io.output = stream_output;
        io.tables = ensure_tables;
        rc = lzw_compress(&io, run_opts.lzw_bits);
        state.bytes_out = io.bytes_out;
        if (rc < 0)
            fail_with(io.reason ? io.reason : "compression failed");
    } else {
        fail_with("no compression buffers");
    }

    // Complete the data blocks the header promises, whatever came out.
    if (!header_stamped) {
        file->fblkno = 0;
        stamp_block(file, MAGIC_FILE_HEADER);
    }
    int64_t needed = (stream_recorded + BLOCK_DATA_SIZE - 1) / BLOCK_DATA_SIZE;
    if (stream_block != nullptr) {
        memset(stream_block->bytes + BLOCK_HEADER_SIZE + stream_pos, 0,
               static_cast<size_t>(BLOCK_DATA_SIZE - stream_pos));
        stamp_block(file, MAGIC_FILE_DATA);
        ++stream_blocks;
        stream_block = nullptr;
    }
    while (stream_blocks < needed) {
        ++file->fblkno;
        archive_block* block = block_io.next();
        if (block == nullptr)
            break;
        memset(block->bytes + BLOCK_HEADER_SIZE, 0, BLOCK_DATA_SIZE);
        stamp_block(file, MAGIC_FILE_DATA);
        ++stream_blocks;
    }

    if (rc == 0 && state.bytes_out != stream_recorded)
        fail_with("modified during compression");
    if (state.failed || state.bytes_written != state.bytes_out) {
        if (state.reason == nullptr) {
            snprintf(state.reason_text, sizeof state.reason_text, "bytes_written = %d, bytes_out = %d",
                     static_cast<int>(state.bytes_written), static_cast<int>(state.bytes_out));
            state.reason = state.reason_text;
        }
        report_message(192, file->path, state.reason);
    }
    compress_set_role(ZROLE_MEASURE);
    return state.bytes_in;
}

// Decompressing input: the stored data, from the header block or from the
// data blocks that follow it (each read through ar_read); returns the
// length of the next piece, 0 when it is used up.
static long archive_input(const unsigned char** data)
{
    if (input_used >= input_budget || different || output_done >= output_expected)
        return 0;
    int64_t left = input_budget - input_used;
    if (inheader_data != nullptr) {
        *data = inheader_data;
        input_used = input_budget;
        state.bytes_in += left;
        return static_cast<long>(left);
    }
    poll_signals();
    archive_block* block = block_io.next();
    if (block == nullptr)
        return 0;
    block_io.read(current_file);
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
        ssize_t n = write(current_file->fd, data, static_cast<size_t>(count));
        if (n < 0 && errno == EINTR) {
            poll_signals();
            continue;
        }
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            report_message(40, current_file->path);
            return -1;
        }
        data += n;
        count -= n;
    }
    return 0;
}

// Restoring output: one unit, skipped as a hole when it is all zero bytes
// and not the file's last. Returns 0.
static int restore_output(const unsigned char* data, long count)
{
    if (write_failed)
        return 0;
    bool last = output_done + count >= output_expected;
    if (make_holes && !last && is_zero_block(data, static_cast<size_t>(count))) {
        if (lseek(current_file->fd, count, SEEK_CUR) != -1) {
            ++holes_made;
            output_done += count;
            last_was_hole = true;
            return 0;
        }
        report_message(38, current_file->path);
    }
    if (write_unit(data, count) < 0) {
        write_failed = true;
        return 0;
    }
    output_done += count;
    last_was_hole = false;
    return 0;
}

// Read exactly count bytes of the disk file (fewer at its end); returns the
// count read, or -1 (E018).
static long read_disk(unsigned char* buffer, long count)
{
    long got = 0;
    while (got < count) {
        ssize_t n = read(disk_fd, buffer + got, static_cast<size_t>(count - got));
        if (n < 0 && errno == EINTR) {
            poll_signals();
            continue;
        }
        if (n < 0) {
            report_message(18, current_file->path);
            return -1;
        }
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

// Comparing output: compare one unit with the disk file; the first
// difference ends the input. Returns 0.
static int compare_output(const unsigned char* data, long count)
{
    if (different)
        return 0;
    long got = read_disk(zcmpbuf, count);
    if (got != count || memcmp(zcmpbuf, data, static_cast<size_t>(count)) != 0)
        different = true;
    else
        output_done += count;
    return 0;
}

// Set up the decompression of the file's stored data; returns the output
// unit, or 0 when the module cannot do it.
static long start_decompression(file_info* file, int want_role)
{
    start_state(file);
    if (role != want_role && compress_set_role(want_role) < 0)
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
    long unit = zoutbuf_size;
    if (output_expected > 0 && output_expected < unit)
        unit = static_cast<long>(output_expected);
    return unit;
}

// Decompress the stored data into the restored file; returns the bytes of
// the file restored (holes included).
int64_t decompress_to_file(file_info* file)
{
    bool marked_sparse = (file->stat.fsflags & (FS_SPECIAL | FS_SPARSE)) == (FS_SPECIAL | FS_SPARSE);
    if (run_opts.compression & COMPRESS_BY_SIZE)
        make_holes = file->stat.size > static_cast<int64_t>(run_opts.compress_threshold);
    else
        make_holes = marked_sparse;
    if (marked_sparse && !make_holes)
        report_message(247, file->path);

    long unit = start_decompression(file, ZROLE_RESTORE);
    if (unit == 0) {
        report_message(88, file->path, "no decompression buffers");
        return 0;
    }
    lzw_io io;
    io.input = archive_input;
    io.output = restore_output;
    io.tables = ensure_tables;
    int rc = lzw_decompress(&io, output_expected, zoutbuf, unit);
    state.bytes_out = io.bytes_out;
    state.bytes_written = output_done;
    if (rc < 0)
        fail_with(io.reason ? io.reason : "decompression failed");
    if (write_failed)
        fail_with("write error");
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
    io.tables = ensure_tables;
    int rc = lzw_decompress(&io, output_expected, zoutbuf, unit);
    disk_fd = -1;
    state.bytes_out = io.bytes_out;
    state.bytes_written = output_done;
    if (rc < 0) {
        fail_with(io.reason ? io.reason : "decompression failed");
        report_message(193, file->path, state.reason);
        return true;
    }
    // Data that ended before the file's size leaves the rest uncompared.
    return different || output_done != output_expected;
}

// Forget every buffer, role and mark; returns nothing.
void compress_reset_for_tests()
{
    free(zinbuf);
    free(zbuf);
    free(zoutbuf);
    free(zcmpbuf);
    zinbuf = zbuf = zoutbuf = zcmpbuf = nullptr;
    zinbuf_size = zoutbuf_size = 0;
    zbuf_size = 0;
    role = ZROLE_NONE;
    unusable = false;
    switched_off = false;
    state = compression_state();
    current_file = nullptr;
    holes_made = 0;
    lzw_release_tables();
}
