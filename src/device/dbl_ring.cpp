// Double buffering, the shared ring: the system's limits and the layout of
// the segments, the queue's messages, the cells of the shared variables
// area, the ring of free and full segments as producer and consumer see it
// (whichever process each is), and the set-up of the area, the segments and
// the queue.

#include "device/dbl_shared.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>

#include "device/blockio.h"
#include "config/devtab.h"
#include "base/messages.h"
#include "base/signals.h"

// The parameters without a device entry.
constexpr uint32_t DEFAULT_SHMSEG = 5;
constexpr long DEFAULT_SHMMAX = 65536;
constexpr long DEFAULT_SHMALL = 327680;

// The size of each segment the attach probe tries.
constexpr size_t ATTACH_PROBE_SIZE = 2048;

dbl_ring_state ring;

static long largest_segment = -1;    // probed largest grantable segment, -1 before probing
static int* full_list;               // consumer: full segments received, in order
static ipc_message kept_request;     // consumer: a request waiting behind listed segments
static bool report_line_given;       // the -vvvv set-up line was given in this run

// ---------------------------------------------------------------------------
// System limits and the layout

// Whether the system grants a segment of size bytes (created, then removed at once).
static bool segment_granted(long size)
{
    int id = shmget(IPC_PRIVATE, static_cast<size_t>(size), IPC_CREAT | 0600);
    if (id < 0)
        return false;
    shmctl(id, IPC_RMID, nullptr);
    return true;
}

// The largest segment the system grants: sizes 1, 2, 4, ... until one is
// refused or the size overflows, then bisection to within 4 bytes. 0 when
// not even one byte is granted.
static long probe_largest_segment()
{
    long good = 0, bad = 0;
    for (long size = 1;; size *= 2) {
        if (!segment_granted(size)) {
            bad = size;
            break;
        }
        good = size;
        if (size > LONG_MAX / 2)
            break;
    }
    if (bad == 0)
        return good;
    while (bad - good > 4) {
        long middle = good + (bad - good) / 2;
        if (segment_granted(middle))
            good = middle;
        else
            bad = middle;
    }
    return good;
}

// How many segments one process may attach, up to limit: small segments
// are created and attached until one fails or the limit is reached; each is marked
// for removal at once and all are detached again.
int probe_attachable_segments(int limit)
{
    void* attached[ATTACH_PROBE_LIMIT];
    if (limit > ATTACH_PROBE_LIMIT)
        limit = ATTACH_PROBE_LIMIT;
    int count = 0;
    while (count < limit) {
        int id = shmget(IPC_PRIVATE, ATTACH_PROBE_SIZE, IPC_CREAT | 0600);
        if (id < 0)
            break;
        void* at = shmat(id, nullptr, 0);
        shmctl(id, IPC_RMID, nullptr);
        if (at == reinterpret_cast<void*>(-1))
            break;
        attached[count++] = at;
    }
    for (int i = 0; i < count; ++i)
        shmdt(attached[i]);
    return count;
}

// The probed largest grantable segment (probing it once per run); 0 when
// shared memory does not work.
long dbli_max_segment_size()
{
    if (largest_segment < 0)
        largest_segment = probe_largest_segment();
    return largest_segment;
}

// Segment size S and count N from the parameters and the system limits:
// 0, -1 when S is 0, -2 when N is 1 or less.
int dbli_layout(uint32_t buffer_bytes, uint32_t shmseg, long shmmax, long shmall, long largest,
                int attachable, long* size_out, int* segments_out)
{
    long b = buffer_bytes ? buffer_bytes : 20480;
    if (shmmax < b)
        shmmax = b;
    long size;
    if (shmmax > 0 && largest > 0)
        size = std::min(shmmax, largest);
    else
        size = shmmax > 0 ? shmmax : largest;
    size = size > 0 ? size / b * b : 0;
    *size_out = size;
    *segments_out = 0;
    if (size == 0)
        return -1;
    long count = attachable;
    if (shmseg != 0 && static_cast<long>(shmseg) < count)
        count = shmseg;
    if (shmall / size < count)
        count = shmall / size;
    *segments_out = static_cast<int>(count < 0 ? 0 : count);
    return count <= 1 ? -2 : 0;
}

// The shared memory parameters of the current device entry: a 0 keeps the
// default, and a total of 0 with a count or size given is their product.
void entry_parameters(uint32_t* shmseg, long* shmmax, long* shmall)
{
    *shmseg = DEFAULT_SHMSEG;
    *shmmax = DEFAULT_SHMMAX;
    *shmall = DEFAULT_SHMALL;
    const device_entry* e = current_device;
    if (!e)
        return;
    if (e->shmseg != 0)
        *shmseg = e->shmseg;
    if (e->shmmax != 0)
        *shmmax = e->shmmax;
    if (e->shmall != 0)
        *shmall = e->shmall;
    else if (e->shmseg != 0 || e->shmmax != 0)
        *shmall = static_cast<long>(*shmseg) * *shmmax;
}

// ---------------------------------------------------------------------------
// The queue

// Send one message, retrying interrupted calls. 0, or -1 with errno.
int send_message(long type, int kind, int index, int request, int argument, int volume)
{
    ipc_message m = {type, kind, index, request, volume, 0, argument};
    for (;;) {
        if (msgsnd(ring.queue_id, &m, MESSAGE_BYTES, 0) == 0)
            return 0;
        if (errno != EINTR)
            return -1;
        if (!run_ctx.is_dbl_child)
            poll_signals();
    }
}

// The second process's statistics into their cells.
void publish_statistics()
{
    if (!ring.cells)
        return;
    int32_t copy[STATS_CELLS] = {};
    memcpy(copy, &run_stats, sizeof run_stats);
    for (int i = 0; i < STATS_CELLS; ++i)
        ring.cells[CELL_STATS + i] = copy[i];
}

// ---------------------------------------------------------------------------
// The cells after the length cells

// The cell of the last media change and its positioning rule (writing).
volatile int32_t* follow_cell()
{
    return ring.cells + CELL_LENGTHS + ring.data_segments + END_CELLS + DEVICE_CELLS;
}

// The cells of the -f list state, after the end cells.
volatile int32_t* device_cells()
{
    return ring.cells + CELL_LENGTHS + ring.data_segments + END_CELLS;
}

// The name of the device in use, after the last cell.
char* device_name_area()
{
    return const_cast<char*>(reinterpret_cast<volatile char*>(ring.cells)) + ring.cells_bytes - PATH_BUF;
}

// ---------------------------------------------------------------------------
// The ring

// Whether a message names one of our segments.
bool valid_index(int index)
{
    return index >= 0 && index < ring.data_segments;
}

// Producer: wait for a free segment. Requests arriving meanwhile (second
// process, reading) are run and answered. 0 with *index, or the ending code
// (the main process: the second process's code once it has ended, 5 when the
// queue failed).
int wait_free_segment(int* index)
{
    for (;;) {
        ipc_message m;
        if (run_ctx.is_dbl_child) {
            int rc = second_receive(TYPE_PRODUCER, &m);
            if (rc != 0)
                return rc;
        } else {
            if (second_process_may_have_ended() && second_process_ended())
                return ring.second_code ? ring.second_code : CODE_NO_SEGMENT;
            int rc = main_receive(TYPE_PRODUCER, &m, true);
            if (rc == SECOND_PROCESS_GONE)
                return ring.second_code ? ring.second_code : CODE_NO_SEGMENT;
            if (rc != 0)
                return CODE_QUEUE;
        }
        if (m.kind == KIND_FREE && valid_index(m.index)) {
            *index = m.index;
            return 0;
        }
        if (m.kind == KIND_REQUEST && run_ctx.is_dbl_child) {
            int rc = answer_request(m);
            if (rc != 0)
                return rc;
            continue;
        }
        if (m.kind == KIND_WAKE)
            continue;
        return CODE_QUEUE;
    }
}

// Consumer: receive full segments into the local list until half of the
// ring is full (so the consumer starts with a cushion), the end marker
// arrives, or a request or the end of data arrives behind listed segments.
// 0, or the ending code (SECOND_PROCESS_GONE in the main process).
static int collect_full_segments()
{
    int wanted = std::max(1, ring.data_segments / 2);
    for (;;) {
        ipc_message m;
        if (run_ctx.is_dbl_child) {
            int rc = second_receive(TYPE_CONSUMER, &m);
            if (rc != 0)
                return rc;
        } else {
            int rc = main_receive(TYPE_CONSUMER, &m, true);
            if (rc != 0)
                return rc == SECOND_PROCESS_GONE ? rc : CODE_QUEUE;
        }
        switch (m.kind) {
        case KIND_FULL:
            if (!valid_index(m.index) || ring.full_count >= ring.data_segments)
                return CODE_QUEUE;
            full_list[(ring.full_head + ring.full_count) % ring.data_segments] = m.index;
            ++ring.full_count;
            if (ring.cells[CELL_LENGTHS + m.index] == 0 || ring.full_count >= wanted)
                return 0;
            break;
        case KIND_REQUEST:
            if (!run_ctx.is_dbl_child)
                return CODE_QUEUE;
            if (ring.full_count == 0) {
                int rc = answer_request(m);
                if (rc != 0)
                    return rc;
                break;
            }
            kept_request = m;
            ring.request_kept = true;
            return 0;
        case KIND_END:
            ring.end_kept = true;
            return 0;
        case KIND_WAKE:
            break;
        default:
            return CODE_QUEUE;
        }
    }
}

// Consumer: the next full segment. 0 with *index; END_OF_DATA when no more
// data will come; otherwise the ending code (SECOND_PROCESS_GONE in the main
// process). A request kept behind listed segments runs once they have been
// handed out, so it comes after the data sent before it.
int take_full_segment(int* index)
{
    for (;;) {
        if (ring.full_count > 0) {
            *index = full_list[ring.full_head];
            ring.full_head = (ring.full_head + 1) % ring.data_segments;
            --ring.full_count;
            return 0;
        }
        if (ring.request_kept) {
            ring.request_kept = false;
            int rc = answer_request(kept_request);
            if (rc != 0)
                return rc;
            continue;
        }
        if (ring.end_kept)
            return END_OF_DATA;
        int rc = collect_full_segments();
        if (rc != 0)
            return rc;
        if (ring.first_collection < 0)
            ring.first_collection = ring.full_count;
    }
}

// ---------------------------------------------------------------------------
// Set-up

// Release the tables of a set-up.
void release_tables()
{
    free(ring.segments);
    free(ring.seg_state);
    free(full_list);
    free(ring.copy_buffer);
    ring.segments = nullptr;
    ring.seg_state = nullptr;
    full_list = nullptr;
    ring.copy_buffer = nullptr;
}

// Allocate the tables for n data segments. False after E035.
bool allocate_tables(int n)
{
    size_t count = static_cast<size_t>(n);
    ring.segments = static_cast<unsigned char**>(calloc(count, sizeof *ring.segments));
    ring.seg_state = static_cast<segment_state*>(calloc(count, sizeof *ring.seg_state));
    full_list = static_cast<int*>(calloc(count, sizeof *full_list));
    if (!ring.segments || !ring.seg_state || !full_list) {
        report_message(35, static_cast<unsigned>(count * (sizeof *ring.segments + sizeof *ring.seg_state + sizeof *full_list)));
        release_tables();
        return false;
    }
    return true;
}

// Create a segment of size bytes, attach it and mark it for removal (it
// disappears with the last detach). Its address, or nullptr with errno and
// *created telling whether the creation or the attach failed.
static unsigned char* attach_new_segment(size_t size, bool* created)
{
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    *created = id >= 0;
    if (id < 0)
        return nullptr;
    void* at = shmat(id, nullptr, 0);
    int err = errno;
    shmctl(id, IPC_RMID, nullptr);
    errno = err;
    return at == reinterpret_cast<void*>(-1) ? nullptr : static_cast<unsigned char*>(at);
}

// The shared variables area, the data segments and the queue with every
// segment announced free. 0, or 1 after E034, E095, E096, E097 or E126.
int dbli_setupbuf()
{
    if (ring.data_segments > MAX_DATA_SEGMENTS) {
        report_message(34, "dbli_setupbuf, overflow of shared variables segment");
        return 1;
    }
    // On this platform attachments without an address go to the mapping
    // area, away from where the heap grows, so the program's break is left
    // alone.
    ring.cells_bytes = 256 + 4 * static_cast<size_t>(ring.data_segments) + PATH_BUF;
    static_assert((CELL_LENGTHS + END_CELLS + DEVICE_CELLS + FOLLOW_CELLS) * 4 <= 256,
                  "the end and device cells fit the area's spare room");
    bool created = false;
    unsigned char* area = attach_new_segment(ring.cells_bytes, &created);
    if (!area) {
        if (!created)
            report_message(95, static_cast<int>((ring.cells_bytes + 1023) / 1024));
        else
            report_message(96);
        return 1;
    }
    ring.cells = reinterpret_cast<volatile int32_t*>(area);
    for (size_t i = 0; i < ring.cells_bytes / sizeof(int32_t); ++i)
        ring.cells[i] = 0;

    int wanted = ring.data_segments;
    ring.data_segments = 0;
    for (int i = 0; i < wanted; ++i) {
        unsigned char* at = attach_new_segment(static_cast<size_t>(ring.segment_size), &created);
        if (!at) {
            if (i > 0)
                break;  // fewer segments will do
            if (!created)
                report_message(95, static_cast<int>(ring.segment_size / 1024));
            else
                report_message(96);
            return 1;
        }
        ring.segments[i] = at;
        ring.data_segments = i + 1;
    }
    if (ring.data_segments < 1)
        return 1;

    if (run_opts.verbosity >= 4 && !report_line_given) {
        report_line_given = true;
        append_report_line("double buffering to %s, ", session.archive_name.c_str());
        append_report_line("%d shared memory segments, each %dKb", ring.data_segments,
                           static_cast<int>(ring.segment_size / 1024));
        flush_report_line();
    }

    ring.cells[CELL_FINISHED] = run_stats.finished;
    ring.cells[CELL_VOLUME] = *volume_cell;
    ring.private_volume_cell = volume_cell;
    volume_cell = const_cast<int32_t*>(&ring.cells[CELL_VOLUME]);

    // The run's own, like the segments: a member of the creator's group
    // could otherwise read the queue and put messages on it.
    ring.queue_id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (ring.queue_id < 0) {
        report_message(97);
        return 1;
    }
    ring.wake_queue = ring.queue_id;
    for (int i = 0; i < ring.data_segments; ++i) {
        if (send_message(TYPE_PRODUCER, KIND_FREE, i) != 0) {
            report_message(126);
            return 1;
        }
    }
    return 0;
}
