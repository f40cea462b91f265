// Compression into the archive: the routines that feed the LZW coder from
// the file and drain it into memory (to measure) or into the archive's data
// blocks (to stream). The roles, buffers and the per-file state belong to
// the compression module.
#include "create/compress.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "codec/compression.h"
#include "codec/lzw.h"
#include "format/block.h"
#include "format/header.h"
#include "base/messages.h"
#include "base/session.h"
#include "base/signals.h"

static int64_t zbuf_used;               // measuring: bytes of zbuf in use
static bool zbuf_overflow;              // measuring: the compressed form outgrew zbuf
static bool first_read;                 // the next read is the file's first

// Streaming: the data block being filled.
static archive_block* stream_block;     // current data block, or nullptr
static long stream_pos;                 // bytes of its payload filled
static int64_t stream_recorded;         // compressed size recorded in the header
static int64_t stream_blocks;           // data blocks stamped so far
static bool header_stamped;             // the file header has been stamped

// Read the next piece of the file into the input buffer; returns its
// length, 0 at the end, -1 on a read error or an already compressed file.
long c_lzw_fillinbuf(file_info* file)
{
    compression_state& state = compression_file_state();
    const compression_buffer_set& buffers = compression_buffers();
    if (state.ended)
        return 0;
    poll_signals();  // a large file is a long loop of reads
    ssize_t n;
    for (;;) {
        n = read(file->fd, buffers.zinbuf, static_cast<size_t>(buffers.zinbuf_size));
        if (n >= 0 || errno != EINTR)
            break;
        poll_signals();
    }
    if (n < 0) {
        report_message(18, file->path);
        compression_fail("read error");
        return -1;
    }
    if (n == 0) {
        state.ended = true;
        return 0;
    }
    if (first_read) {
        first_read = false;
        if (n > 3 && buffers.zinbuf[0] == LZW_MAGIC_1 && buffers.zinbuf[1] == LZW_MAGIC_2) {
            fprintf(stdout, "c_lzw_fillinbuf: %s is compressed - MAGIC\n", file->path);
            fflush(stdout);
            compression_fail("file is compressed");
            return -1;
        }
    }
    state.bytes_in += n;
    return n;
}

// Coder input: the next piece of the current file; returns its length.
static long file_input(const unsigned char** data)
{
    const compression_buffer_set& buffers = compression_buffers();
    long n = c_lzw_fillinbuf(compression_file());
    *data = buffers.zinbuf;
    return n;
}

// Measuring output: keep the bytes while they fit in the in-memory buffer;
// afterwards only count them. Returns 0.
static int memory_output(const unsigned char* data, long count)
{
    const compression_buffer_set& buffers = compression_buffers();
    if (!zbuf_overflow && zbuf_used + count <= buffers.zbuf_size) {
        memcpy(buffers.zbuf + zbuf_used, data, static_cast<size_t>(count));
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
    compression_state& state = compression_file_state();
    const compression_buffer_set& buffers = compression_buffers();
    if (compress_role() != ZROLE_MEASURE && compress_set_role(ZROLE_MEASURE) < 0)
        return -1;
    compression_start(file);
    first_read = true;
    zbuf_used = 0;
    zbuf_overflow = false;
    lzw_io io;
    io.input = file_input;
    io.output = memory_output;
    io.tables = compression_tables;
    int rc = lzw_compress(&io, run_opts.lzw_bits);
    state.bytes_out = io.bytes_out;
    state.bytes_written = zbuf_used;
    if (rc < 0) {
        compression_fail(io.reason ? io.reason : "compression failed");
        return -1;
    }
    file->compressed_size = io.bytes_out;
    file->compressed = zbuf_overflow ? nullptr : buffers.zbuf;
    file->compressed_capacity = buffers.zbuf_size;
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
    compression_state& state = compression_file_state();
    file->flags &= ~F_COMPRESSED;
    file->compressed_size = 0;
    file->compressed = nullptr;
    state.streaming = false;
    file->zstate = &state;
    if (file->flags & F_CATALOG)
        return 0;
    int role = compress_role();
    if ((role != ZROLE_MEASURE && role != ZROLE_STREAM) || !compression_usable())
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
    file_info* file = compression_file();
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
    compression_state& state = compression_file_state();
    file_info* file = compression_file();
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
    compression_state& state = compression_file_state();
    compression_start(file);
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
        io.tables = compression_tables;
        rc = lzw_compress(&io, run_opts.lzw_bits);
        state.bytes_out = io.bytes_out;
        if (rc < 0)
            compression_fail(io.reason ? io.reason : "compression failed");
    } else {
        compression_fail("no compression buffers");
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
        compression_fail("modified during compression");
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

