// Compression into the archive: each file is compressed once, its data kept
// (codec/file_coder.h) until the creation pass writes it, and only when it
// cannot be kept compressed a second time straight into the archive's data
// blocks. The roles, buffers and the per-file state belong to the
// compression module.
#include "create/compress.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "codec/compression.h"
#include "codec/file_coder.h"
#include "codec/lzw.h"
#include "format/block.h"
#include "format/header.h"
#include "base/messages.h"
#include "base/session.h"
#include "config/devtab.h"

// Streaming: the data block being filled.
static archive_block* stream_block;     // current data block, or nullptr
static long stream_pos;                 // bytes of its payload filled
static int64_t stream_recorded;         // compressed size recorded in the header
static int64_t stream_blocks;           // data blocks stamped so far
static bool header_stamped;             // the file header has been stamped
static coded_file main_coded;           // what the main thread's last coding met

file_coder_config compression_config(int64_t memory_limit)
{
    file_coder_config config;
    config.bits = run_opts.code_width;
    config.overflow_size = compression_buffers().zbuf_size;
    config.memory_limit = memory_limit;
    config.spill_dir = gparams.QEBTMPDIR;
    return config;
}

// Report what the coding of the file met, in the order the reads met it,
// and record its counts and sizes in the file's state. Returns 0 when the
// file was coded, -1 when the compression failed.
static int record_coding(file_info* file, const coded_file& coded, const kept_data& kept)
{
    compression_state& state = compression_file_state();
    state.bytes_in = coded.bytes_in;
    state.bytes_out = coded.compressed_size;
    state.bytes_written = kept_size(kept);
    switch (coded.outcome) {
    case CODED:
        break;
    case CODE_READ_ERROR:
        errno = coded.read_errno;
        report_message(18, file->path);
        compression_fail("read error");
        return -1;
    case CODE_ALREADY_COMPRESSED:
        fprintf(stdout, "c_lzw_fillinbuf: %s is compressed - MAGIC\n", file->path);
        fflush(stdout);
        compression_fail("file is compressed");
        return -1;
    case CODE_NO_TABLES:
        compression_tables_refused(coded.tables_size);
        compression_fail("out of memory");
        return -1;
    case CODE_STOPPED:
        compression_fail("stopped");
        return -1;
    }
    file->compressed_size = coded.compressed_size;
    bool in_memory = kept.complete && kept.spilled == 0 && kept.memory_used == coded.compressed_size;
    file->compressed = in_memory ? kept.memory : nullptr;
    file->compressed_capacity = kept.memory_capacity;
    return 0;
}

int compress_to_memory(file_info* file)
{
    if (compress_role() != ZROLE_MEASURE && compress_set_role(ZROLE_MEASURE) < 0)
        return -1;
    compression_start(file);
    kept_data& kept = compression_main_kept();
    code_file(&compression_main_coder(), file->fd,
              compression_config(kept_memory_limit(kept.memory_capacity)), &kept, &main_coded,
              file->stat.size);
    return record_coding(file, main_coded, kept);
}

// Put the file back at its start for another reading (E038 on failure).
// A file closed by the worker that coded it was read whole again where it
// is stored as it is: nothing to put back.
static void rewind_file(file_info* file)
{
    if (file->fd < 0)
        return;
    if (lseek(file->fd, 0, SEEK_SET) != 0)
        report_message(38, file->path);
}

// Clear the compression choice of the file and point it at the module's
// state. Returns that state.
static compression_state& clear_choice(file_info* file)
{
    compression_state& state = compression_file_state();
    file->flags &= ~F_COMPRESSED;
    file->compressed_size = 0;
    file->compressed = nullptr;
    state.streaming = false;
    state.kept = nullptr;
    file->zstate = &state;
    return state;
}

// True while the module may compress a file.
static bool may_compress()
{
    int role = compress_role();
    return (role == ZROLE_MEASURE || role == ZROLE_STREAM) && compression_usable();
}

// Decide how a coded file is stored, its data in kept: the largest size
// and the overflows counted, stored plain when the compressed form is
// larger, compressed again while written when the data could not be kept.
// Returns 0.
static int settle_choice(file_info* file, kept_data* kept)
{
    compression_state& state = compression_file_state();
    int64_t size = file->compressed_size;
    if (size > run_stats.max_compressed_size)
        run_stats.max_compressed_size = size;
    if (size > compression_buffers().zbuf_size)
        ++run_stats.compression_overflows;
    if (size > file->stat.size) {
        file->compressed = nullptr;
        file->compressed_size = 0;
        if (run_opts.verbosity >= 4 && !(run_opts.compression_flags & COMPRESS_BY_SIZE))
            report_message(87, file->path);
        kept_clear(kept);
        rewind_file(file);
        return 0;
    }
    file->flags |= F_COMPRESSED;
    file->lzw_bits = run_opts.code_width;
    if (kept->complete) {
        state.kept = kept;
        return 0;
    }
    // No room for the data in the temporary directory: it is read and
    // compressed a second time while it is written, as it was before
    // compressed data could be kept.
    errno = kept->spill_errno;
    report_message(257, file->path, gparams.QEBTMPDIR.empty() ? "." : gparams.QEBTMPDIR.c_str());
    file->compressed = nullptr;
    kept_clear(kept);
    state.streaming = true;
    rewind_file(file);
    return 0;
}

// Decide how a candidate file is stored; returns 0, or -1 when compression
// failed (the file is then back at its start and stored uncompressed).
int choose_compression(file_info* file)
{
    clear_choice(file);
    if (file->flags & F_CATALOG)
        return 0;
    if (!may_compress())
        return -1;
    if (compress_to_memory(file) < 0) {
        file->compressed_size = 0;
        rewind_file(file);
        return -1;
    }
    return settle_choice(file, &compression_main_kept());
}

int choose_coded_compression(file_info* file, const coded_file& coded, kept_data* kept)
{
    clear_choice(file);
    if (!may_compress() && file->fd >= 0) {
        rewind_file(file);  // the worker has read it
        return -1;
    }
    // Closed by its worker, the file has no other data than what was
    // found: it goes in as it was coded.
    compression_start(file);
    if (record_coding(file, coded, *kept) < 0) {
        file->compressed_size = 0;
        rewind_file(file);
        return -1;
    }
    return settle_choice(file, kept);
}

// Streaming start: stamp the file header and take the first data block.
// Returns 0.
static int stream_start(void*)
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
static int stream_output(void*, const unsigned char* data, long count)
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
    stream_recorded = file->compressed_size;
    stream_block = nullptr;
    stream_pos = 0;
    stream_blocks = 0;
    header_stamped = false;
    int rc = -1;
    if (compress_set_role(ZROLE_STREAM) == 0) {
        rc = code_file_to(&compression_main_coder(), file->fd, run_opts.code_width, stream_start,
                          stream_output, nullptr, &main_coded);
        state.bytes_in = main_coded.bytes_in;
        state.bytes_out = main_coded.compressed_size;
        if (rc < 0) {
            if (main_coded.outcome == CODE_READ_ERROR) {
                errno = main_coded.read_errno;
                report_message(18, file->path);
                compression_fail("read error");
            } else if (main_coded.outcome == CODE_ALREADY_COMPRESSED) {
                compression_fail("file is compressed");
            } else if (main_coded.outcome == CODE_NO_TABLES) {
                compression_tables_refused(main_coded.tables_size);
            }
            compression_fail(main_coded.reason ? main_coded.reason : "compression failed");
        }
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

