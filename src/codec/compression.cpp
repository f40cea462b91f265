// The compression work of the run: the roles of the LZW coder, the buffers
// each needs, the coder's tables and the state of the file being worked on,
// shared by compression into the archive and decompression out of it.
#include "codec/compression.h"

#include <cstdlib>

#include "codec/file_coder.h"
#include "codec/lzw.h"
#include "config/devtab.h"
#include "base/file_record.h"
#include "base/messages.h"
#include "base/session.h"
#include "base/signals.h"

void* (*compress_alloc)(size_t size) = malloc;

static int role = ZROLE_NONE;           // the role now set
static bool unusable;                   // a role buffer could not be had: nothing works any more
static bool switched_off;               // the tables could not be had with -S or -Z: no more attempts
static compression_state state;         // the file being worked on
static file_info* current_file;         // the file the work is for
static compression_buffer_set buffers;  // the role buffers
static file_coder main_coder;           // the main thread's coder: lzw's own tables, zinbuf
static kept_data main_kept;             // its store: zbuf, then a temporary file

// Allocate a role buffer; returns it, or nullptr.
static unsigned char* role_buffer(size_t size)
{
    return static_cast<unsigned char*>(compress_alloc(size ? size : 1));
}

// Allocate the input buffer unless there is one; returns 0 or -1 (E035).
static int need_input_buffer()
{
    if (buffers.zinbuf != nullptr)
        return 0;
    long size = gparams.ZINBUFSIZE > 0 ? static_cast<long>(gparams.ZINBUFSIZE) : 1;
    buffers.zinbuf = role_buffer(static_cast<size_t>(size));
    if (buffers.zinbuf == nullptr) {
        report_message(35, static_cast<unsigned>(size));
        return -1;
    }
    buffers.zinbuf_size = size;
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
        if (rc == 0 && buffers.zbuf == nullptr) {
            // Sized once: a later lookup of the device table cannot make
            // the buffer seem larger than it is.
            buffers.zbuf_size = gparams.ZBUFSIZE;
            rc = need_output_buffer(&buffers.zbuf, buffers.zbuf_size);
        }
        break;
    case ZROLE_STREAM:
        rc = need_input_buffer();
        break;
    case ZROLE_RESTORE:
    case ZROLE_COMPARE:
        buffers.zoutbuf_size = gparams.ZOUTBUFSIZE > 0 ? static_cast<long>(gparams.ZOUTBUFSIZE) : 1;
        rc = need_output_buffer(&buffers.zoutbuf, buffers.zoutbuf_size);
        if (rc == 0 && new_role == ZROLE_COMPARE)
            rc = need_output_buffer(&buffers.zcmpbuf, buffers.zoutbuf_size);
        break;
    default:
        break;
    }
    main_coder.input = buffers.zinbuf;
    main_coder.input_size = buffers.zinbuf_size;
    main_coder.poll = poll_signals;
    if (buffers.zbuf != nullptr && main_kept.memory == nullptr) {
        main_kept.memory = buffers.zbuf;
        main_kept.memory_capacity = buffers.zbuf_size;
        main_kept.memory_lent = true;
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
    switch (session.compression_mode) {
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

// The role buffers; returns them.
const compression_buffer_set& compression_buffers()
{
    return buffers;
}

// Whether compression may still be tried; returns it.
bool compression_usable()
{
    return !unusable && !switched_off;
}

// Make the coder's tables fit a width; returns 0 or -1 (E035, W101).
int compression_tables(void*, int bits)
{
    if (switched_off)
        return -1;
    size_t failed_size = 0;
    if (lzw_reserve_tables(bits, &failed_size) == 0)
        return 0;
    compression_tables_refused(failed_size);
    return -1;
}

// Report tables that could not be had; returns nothing.
void compression_tables_refused(size_t size)
{
    report_message(35, static_cast<unsigned>(size));
    if (run_opts.compression_flags != 0) {
        report_message(101);
        switched_off = true;
    }
}

// The main thread's coder; returns it.
file_coder& compression_main_coder()
{
    return main_coder;
}

// The main thread's store; returns it.
kept_data& compression_main_kept()
{
    return main_kept;
}

// Reset the per-file state before a compression or decompression; returns nothing.
void compression_start(file_info* file)
{
    bool streaming = state.streaming;
    kept_data* kept = state.kept;
    state = compression_state();
    state.streaming = streaming;
    state.kept = kept;
    current_file = file;
    file->zstate = &state;
}

// Record why the work failed unless a reason is already there; returns nothing.
void compression_fail(const char* reason)
{
    state.failed = true;
    if (state.reason == nullptr)
        state.reason = reason;
}

// The file the work is for; returns it.
file_info* compression_file()
{
    return current_file;
}

// The state of the file the work is for; returns it.
compression_state& compression_file_state()
{
    return state;
}

// Forget every buffer, role and mark; returns nothing.
void compress_reset_for_tests()
{
    kept_release(&main_kept);
    main_coder = file_coder();
    free(buffers.zinbuf);
    free(buffers.zbuf);
    free(buffers.zoutbuf);
    free(buffers.zcmpbuf);
    buffers = compression_buffer_set();
    role = ZROLE_NONE;
    unusable = false;
    switched_off = false;
    state = compression_state();
    current_file = nullptr;
    lzw_release_tables();
}
