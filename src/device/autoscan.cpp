// Autoscan verification and the throughput report. The read buffer, the
// rewind wait and the throughput figures are real; the scan itself and the
// per-volume report line are placeholders (marked below) until the autoscan
// is built.
#include "device/autoscan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "device/blockio.h"
#include "device/devtab.h"
#include "device/volume.h"
#include "frame/messages.h"
#include "frame/options.h"

bool throughput_report_on = true;
int64_t compression_saved_blocks = 0;

static archive_block* scan_buffer;   // the autoscan buffer, kept and grown
static uint32_t scan_buffer_bytes;   // its size
static uint32_t reduced_size_warned; // size last reported by W208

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
        sleep(static_cast<unsigned>(seconds));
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

// Placeholder until the autoscan is built: no line is given yet.
void report_throughput(int64_t, int, bool) {}

// Placeholder until the autoscan is built: no volume is scanned yet.
int64_t autoscan(int, int64_t)
{
    return 0;
}
