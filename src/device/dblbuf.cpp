// Double buffering. With -D a second process drives the archive device:
// when creating, the main process fills segments of a shared memory ring and
// the second process writes them; when reading, the second process reads the
// volume ahead into the ring and the main process takes the data from there.
// A segment belongs to the process that last received it through the message
// queue (type 1 full segments and requests to the consumer, type 2 free
// segments to the producer, type 3 replies to the main process). Requests
// that must run where the device is (the end-of-volume report and autoscan,
// a volume change, the media size) travel in order with the data.
//
// Every segment is marked for removal as soon as both processes can reach
// it (before the fork), so no segment outlives the run however it ends; the
// queue is removed by the main process on every way out.
#include "device/dblbuf.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "device/autoscan.h"
#include "device/blockio.h"
#include "config/devtab.h"
#include "device/recover.h"
#include "device/volume.h"
#include "format/block.h"
#include "base/end_run.h"
#include "base/messages.h"
#include "app/options.h"
#include "app/startup.h"
#include "base/signals.h"
#include "app/dialogue.h"
#include "sys/child.h"
#include "sys/remote.h"
#include "sys/timed.h"

namespace {

// Cells of the shared variables area.
constexpr int CELL_STATUS = 0;    // ending code of the second process, 0 while it runs
constexpr int CELL_VOLUME = 1;    // the current volume
constexpr int CELL_FINISHED = 2;  // the run's finished flag
constexpr int CELL_STATS = 3;     // 28 cells: the second process's run_statistics
constexpr int STATS_CELLS = 28;
constexpr int CELL_ERRNO = 31;    // error number of the second process's last failed transfer
constexpr int CELL_LENGTHS = 32;  // one length cell per data segment
// After the length cells: where the archive ends, once its end-of-archive
// block has been written (a flag, then the block number in two halves), for
// the autoscan of the second process; then the blocks compression saved so
// far (two halves), for its throughput lines, which count them.
constexpr int END_CELLS = 5;
// After those, when writing: the -f list as the media changes of the second
// process left it (a flag that they are filled in, the list used up, the
// number of -f devices still cycling, the list cursor), so that the passes
// after this one start where a run without -D would. The name of the device
// in use follows the cells, in PATH_BUF bytes of its own.
constexpr int DEVICE_CELLS = 4;
// After those, when writing: the volume the second process's last media
// change went to (from 1) and whether positioning may still derive volumes
// from block numbers there, as one cell ((volume << 1) | flag), so that the
// main process never sees the one without the other.
constexpr int FOLLOW_CELLS = 1;
constexpr int CELLS_LIMIT = 64;   // the cells must stay within the first 256 bytes
constexpr int MAX_DATA_SEGMENTS = CELLS_LIMIT - CELL_LENGTHS;

static_assert(sizeof(run_statistics) <= STATS_CELLS * sizeof(int32_t),
              "the statistics must fit their cells");

// Message types (who reads them).
constexpr long TYPE_CONSUMER = 1;
constexpr long TYPE_PRODUCER = 2;
constexpr long TYPE_REPLY = 3;

// Message kinds.
constexpr int KIND_FULL = 1;
constexpr int KIND_FREE = 2;
constexpr int KIND_REQUEST = 4;
constexpr int KIND_END = 5;
constexpr int KIND_WAKE = 6;  // sent by the child-death handler to end a blocked wait

// Ending codes of the second process.
constexpr int CODE_NO_SEGMENT = 2;
constexpr int CODE_READ_END = 3;
constexpr int CODE_END_MARKER = 4;
constexpr int CODE_QUEUE = 5;
constexpr int CODE_SIGNAL = 6;
constexpr int CODE_NO_COPY = 7;
// It ended the run itself through the exit path, after the message that
// says why (its recovery gave up on the media, the operator quit a media
// change): the main process ends the run as well, adding nothing.
constexpr int CODE_RUN_ENDED = 8;

// Results of taking a full segment besides 0 and the ending codes.
constexpr int END_OF_DATA = 1;
constexpr int SECOND_PROCESS_GONE = -1;

// Where each data segment is, as the main process sees it when writing.
enum segment_state : unsigned char { SEG_FREE = 0, SEG_FILLING = 1, SEG_HANDED = 2 };

struct ipc_message {
    long type;
    int32_t kind;
    int32_t index;
    int32_t request;
    int32_t volume;    // requests: the volume (from 1) one is meant for, 0 for the current one
    int32_t reserved;
    int32_t argument;
};
constexpr size_t MESSAGE_BYTES = 6 * sizeof(int32_t);

// The parameters without a device entry.
constexpr uint32_t DEFAULT_SHMSEG = 5;
constexpr long DEFAULT_SHMMAX = 65536;
constexpr long DEFAULT_SHMALL = 327680;

// Most segments the attach probe tries, and the size of each.
constexpr int ATTACH_PROBE_LIMIT = 256;
constexpr size_t ATTACH_PROBE_SIZE = 2048;

// Seconds the main process waits for the second process to end once the
// queue is gone, before stopping it.
constexpr int TEARDOWN_WAIT_SECONDS = 10;
// Further tries of a device read that failed (not at the end of the
// medium), and the seconds a failed read is left to settle first: those of
// the recovery of normal buffering.
constexpr int READ_RETRIES = 3;
constexpr unsigned READ_SETTLE_SECONDS = 3;
// Tries of a wait for the second process that keeps failing, and the pause
// between them: about five seconds in all.
constexpr int WAIT_FAILURE_TRIES = 50;
constexpr long WAIT_FAILURE_PAUSE_MS = 100;

}  // namespace

static long largest_segment = -1;    // probed largest grantable segment, -1 before probing
static int attachable_segments = -1; // probed number of attachable segments, -1 before probing

static bool dbl_on;                  // double buffering is in force
static bool set_up_in_pass;          // a writing pass set the second process up
static bool writing;                 // direction: the main process produces
static uint32_t piece_bytes;         // B: bytes per device transfer
static long segment_size;            // S: bytes per data segment
static int data_segments;            // data segments attached (N - 1)
static volatile int32_t* cells;      // the shared variables area, nullptr when none
static size_t cells_bytes;           // its size
static unsigned char** segments;     // addresses of the data segments
static segment_state* seg_state;     // main process, writing: where each segment is
static int* full_list;               // consumer: full segments received, in order
static int full_head, full_count;    // first listed entry and how many are listed
static ipc_message kept_request;     // consumer: a request waiting behind listed segments
static bool request_kept;            // kept_request holds one
static bool end_kept;                // consumer: the end of data arrived behind listed segments
static int queue_id = -1;            // the message queue, -1 when none
static int32_t* private_volume_cell; // the volume cell in use before the shared one

static pid_t second_pid;             // the second process, 0 when none is running
static bool second_collected;        // it was collected since the set-up
static int second_code;              // its ending code once collected
static bool w104_given;              // W104 already given for this second process
static bool w137_given;              // W137 already given for this second process
static bool request_in_flight;       // a request waits for its reply
static bool statistics_added;        // the second process's counters went into the run's
static pid_t remote_shell;           // main process: the remote shell of a connection left to the second process

static int followed_volume;          // main process, writing: the volume its positioning follows
static int filling = -1;             // writing: segment being filled, -1 when none
static long fill_used;               // bytes in it
static int draining = -1;            // reading: segment being drained, -1 when none
static long drain_pos, drain_len;    // position in it and bytes it holds
static int read_end_state;           // 0 normal, 1 the end was seen, 2 the end was reported once

static unsigned char* copy_buffer;   // second process: private copy of a segment for the device
// A run-wide value that the main process puts into every block it makes,
// as the second process sees it change while writing.
struct stamped_value {
    uint32_t stamped = 0;     // the value in the blocks the main process makes
    uint32_t known = 0;       // the value as last seen here
    bool moved = false;       // it changed here...
    int64_t after_block = 0;  // ...during or after the buffer starting at this block
};
static stamped_value media_size_stamp;  // second process, writing: the media size in blocks
static stamped_value writes_stamp;      // second process, writing: the writes count of the medium
static int first_collection = -1;    // second process: full segments the writer started with

static bool report_line_given;       // the -vvvv set-up line was given in this run
static bool hooks_installed;         // the exit hooks are in place
static bool tearing_down;            // dbli_teardown is running

static struct sigaction previous_chld;      // SIGCHLD disposition before ours
static bool chld_installed;                 // ours is in place
static struct sigaction noted_hup;          // SIGHUP disposition at the set-up
static volatile sig_atomic_t wake_type;     // main process: the message type it waits for, 0 when none
static volatile sig_atomic_t wake_queue = -1;  // the queue the child-death handler wakes
static volatile sig_atomic_t child_event;   // SIGCHLD arrived since the last look
static volatile sig_atomic_t stop_code;     // second process: a signal ended its loop
static pid_t main_pid;                      // second process: the main process
static int last_queue_errno;                // second process: error of the failing queue operation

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

// How many segments one process may attach: small segments are created
// and attached until one fails or the probe limit is reached; each is marked
// for removal at once and all are detached again.
static int probe_attachable_segments()
{
    void* attached[ATTACH_PROBE_LIMIT];
    int count = 0;
    while (count < ATTACH_PROBE_LIMIT) {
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
static void entry_parameters(uint32_t* shmseg, long* shmmax, long* shmall)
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
static int send_message(long type, int kind, int index, int request = 0, int argument = 0, int volume = 0)
{
    ipc_message m = {type, kind, index, request, volume, 0, argument};
    for (;;) {
        if (msgsnd(queue_id, &m, MESSAGE_BYTES, 0) == 0)
            return 0;
        if (errno != EINTR)
            return -1;
        if (!run_ctx.is_dbl_child)
            poll_signals();
    }
}

// Second process: receive a message of the type, blocking; interrupted calls
// are repeated unless a signal asked the loop to end. 0, or the ending code.
static int second_receive(long type, ipc_message* m)
{
    for (;;) {
        if (msgrcv(queue_id, m, MESSAGE_BYTES, type, 0) >= 0)
            return 0;
        last_queue_errno = errno;
        if (errno != EINTR)
            return CODE_QUEUE;
        if (stop_code)
            return stop_code;
    }
}

// The second process's statistics into their cells.
static void publish_statistics()
{
    if (!cells)
        return;
    int32_t copy[STATS_CELLS] = {};
    memcpy(copy, &run_stats, sizeof run_stats);
    for (int i = 0; i < STATS_CELLS; ++i)
        cells[CELL_STATS + i] = copy[i];
}

// Main process: add what the second process counted into the run's
// statistics, once per set-up. Its blocks written are the main process's
// own count already.
static void add_second_statistics()
{
    if (!cells || statistics_added || run_ctx.is_dbl_child)
        return;
    statistics_added = true;
    int32_t copy[STATS_CELLS];
    for (int i = 0; i < STATS_CELLS; ++i)
        copy[i] = cells[CELL_STATS + i];
    run_statistics second;
    memcpy(&second, copy, sizeof second);
    run_stats.blocks_read += second.blocks_read;
    run_stats.checksum_errors += second.checksum_errors;
    run_stats.soft_read_errors += second.soft_read_errors;
    run_stats.hard_read_errors += second.hard_read_errors;
    // Its messages were given in this run: a write given up or a volume
    // found bad there must not leave the run looking clean.
    run_stats.soft_write_errors += second.soft_write_errors;
    run_stats.hard_write_errors += second.hard_write_errors;
    run_stats.warnings += second.warnings;
    run_stats.errors += second.errors;
}

// ---------------------------------------------------------------------------
// The second process's end, seen from the main process

// SIGCHLD in the main process: note it, and wake a wait on the queue that
// may have begun just before the signal, so it never blocks on a process
// that is gone.
static void child_death_handler(int)
{
    int saved = errno;
    child_event = 1;
    long type = wake_type;
    int queue = static_cast<int>(wake_queue);
    if (type != 0 && queue >= 0) {
        ipc_message m = {type, KIND_WAKE, 0, 0, 0, 0, 0};
        msgsnd(queue, &m, MESSAGE_BYTES, IPC_NOWAIT);
    }
    errno = saved;
}

// Put back the SIGCHLD disposition that was there before ours.
static void restore_child_handler()
{
    if (!chld_installed)
        return;
    chld_installed = false;
    sigaction(SIGCHLD, &previous_chld, nullptr);
}

// A child other than the second process ended: the remote shell and the
// command runner collect their own; any other is collected here with W102.
static void check_other_children()
{
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
        return;
    pid_t pid = info.si_pid;
    if (pid == second_pid || is_remote_shell(pid) || (*child_running && pid == child_pid))
        return;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
        report_message(102, static_cast<int>(pid), static_cast<int>(second_pid), status);
}

// The second process was collected with the wait status: take its code.
// Dying without a code while no request was waiting ends the run (E103);
// a queue failure or a missing copy buffer gives W104.
static void second_collected_with(int status)
{
    second_pid = 0;
    second_collected = true;
    second_code = cells ? cells[CELL_STATUS] : 0;
    restore_child_handler();
    if (second_code == CODE_RUN_ENDED)
        finish_and_exit();
    if (second_code == 0 && !request_in_flight && status != 0) {
        report_message(103, status);
        finish_and_exit();
    }
    if ((second_code == CODE_QUEUE || second_code == CODE_NO_COPY) && !w104_given) {
        w104_given = true;
        report_message(104, second_code);
    }
}

// A wait for the second process failed: W137, once for each second process.
static void wait_failed()
{
    if (w137_given)
        return;
    w137_given = true;
    report_message(137);
}

// Wait until the second process has ended and collect it. W105 when there
// is none to collect. A wait that keeps failing (W137) is tried again for a
// while, a pause between tries, and then given up like a missing process
// rather than repeated for ever.
static void collect_second_blocking()
{
    int failures = 0;
    while (second_pid > 0) {
        int status = 0;
        pid_t got = waitpid(second_pid, &status, 0);
        if (got == second_pid) {
            second_collected_with(status);
            return;
        }
        if (got < 0 && errno == EINTR) {
            poll_signals();
            continue;
        }
        if (got < 0 && errno != ECHILD) {
            wait_failed();
            if (++failures >= WAIT_FAILURE_TRIES)
                break;
            struct timespec pause = {0, WAIT_FAILURE_PAUSE_MS * 1000 * 1000};
            nanosleep(&pause, nullptr);
            poll_signals();
            continue;
        }
        break;
    }
    if (second_pid > 0 || !second_collected) {
        report_message(105);
        second_pid = 0;
        second_collected = true;
        second_code = cells ? cells[CELL_STATUS] : 0;
        restore_child_handler();
    }
}

// Main process: whether the second process has ended; one that has is
// collected (waiting for it when it has set its code and is closing).
static bool second_process_ended()
{
    if (second_pid == 0)
        return true;
    if (run_stats.finished)
        return false;  // the exit path takes care of it
    bool event = child_event;
    child_event = 0;
    int status = 0;
    pid_t got = waitpid(second_pid, &status, WNOHANG);
    if (got == second_pid) {
        second_collected_with(status);
        return true;
    }
    if (got < 0) {
        if (errno == ECHILD) {
            // Collected elsewhere: the end of the pass says there was none to reap.
            second_pid = 0;
            second_code = cells ? cells[CELL_STATUS] : 0;
            restore_child_handler();
            return true;
        }
        wait_failed();
    }
    if (event)
        check_other_children();
    if (cells && cells[CELL_STATUS] != 0) {
        collect_second_blocking();
        return true;
    }
    return false;
}

// Main process: receive a message of the type. A call cut short by a signal
// lets the signal act and looks at the second process again. 0 with the
// message; -1 with errno when the queue failed; SECOND_PROCESS_GONE when the
// second process has ended and nothing of the type is left for us.
static int main_receive(long type, ipc_message* m, bool ended_means_gone)
{
    for (;;) {
        wake_type = type;
        if (ended_means_gone && second_process_ended()) {
            ssize_t n = msgrcv(queue_id, m, MESSAGE_BYTES, type, IPC_NOWAIT);
            wake_type = 0;
            if (n >= 0) {
                if (m->kind == KIND_WAKE)
                    continue;
                return 0;
            }
            if (errno == ENOMSG)
                return SECOND_PROCESS_GONE;
            if (errno == EINTR)
                continue;
            return -1;
        }
        ssize_t n = msgrcv(queue_id, m, MESSAGE_BYTES, type, 0);
        wake_type = 0;
        if (n >= 0) {
            if (m->kind == KIND_WAKE)
                continue;
            return 0;
        }
        if (errno != EINTR)
            return -1;
        poll_signals();
    }
}

// ---------------------------------------------------------------------------
// Requests (run in the second process)

// Main process, writing: the blocks compression saved in the data handed
// over so far, for the throughput lines of the second process.
static void publish_saved_blocks()
{
    volatile int32_t* end = cells + CELL_LENGTHS + data_segments;
    end[3] = static_cast<int32_t>(compression_saved_blocks & 0xffffffff);
    end[4] = static_cast<int32_t>(compression_saved_blocks >> 32);
}

// Second process, writing: take the blocks compression saved, as far as
// the main process has published them.
static void take_saved_blocks()
{
    volatile int32_t* end = cells + CELL_LENGTHS + data_segments;
    compression_saved_blocks =
        static_cast<int64_t>(static_cast<uint32_t>(end[3])) | static_cast<int64_t>(end[4]) << 32;
}

// The cell of the last media change and its positioning rule (writing).
static volatile int32_t* follow_cell()
{
    return cells + CELL_LENGTHS + data_segments + END_CELLS + DEVICE_CELLS;
}

// Second process, writing: publish the volume it is on and whether
// positioning may derive volumes from block numbers there, as its last
// media change left them.
static void publish_volume_rule()
{
    if (cells && writing)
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
    note_value(media_size_stamp, run_opts.media_size, block);
    note_value(writes_stamp, static_cast<uint32_t>(volume_writes), block);
}

// Second process, writing: start from the values the main process stamps.
static void start_stamped_values()
{
    media_size_stamp = stamped_value();
    media_size_stamp.stamped = media_size_stamp.known = run_opts.media_size;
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
        volatile int32_t* end = cells + CELL_LENGTHS + data_segments;
        if (end[0]) {
            end_written = true;
            last_archive_block = static_cast<int64_t>(static_cast<uint32_t>(end[1])) |
                                 static_cast<int64_t>(end[2]) << 32;
        }
        int v = *volume_cell;
        int64_t blocks = writing ? ar_pos.blocks_on_volume : m.argument;
        if (writing)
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
        run_opts.media_size = static_cast<uint32_t>(m.argument);
        run_opts.media_size_known = m.argument != 0;
        break;
    default:
        report_message(34, "dbli_request");
        break;
    }
    fflush(run_ctx.out);
    publish_statistics();
}

// Run a request and send it back as its reply. 0, or the ending code.
static int answer_request(const ipc_message& m)
{
    run_request(m);
    if (send_message(TYPE_REPLY, m.kind, m.index, m.request, m.argument) != 0) {
        last_queue_errno = errno;
        return CODE_QUEUE;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The ring

// Whether a message names one of our segments.
static bool valid_index(int index)
{
    return index >= 0 && index < data_segments;
}

// Producer: wait for a free segment. Requests arriving meanwhile (second
// process, reading) are run and answered. 0 with *index, or the ending code
// (the main process: the second process's code once it has ended, 5 when the
// queue failed).
static int wait_free_segment(int* index)
{
    for (;;) {
        ipc_message m;
        if (run_ctx.is_dbl_child) {
            int rc = second_receive(TYPE_PRODUCER, &m);
            if (rc != 0)
                return rc;
        } else {
            if (second_process_ended())
                return second_code ? second_code : CODE_NO_SEGMENT;
            int rc = main_receive(TYPE_PRODUCER, &m, true);
            if (rc == SECOND_PROCESS_GONE)
                return second_code ? second_code : CODE_NO_SEGMENT;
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
    int wanted = std::max(1, data_segments / 2);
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
            if (!valid_index(m.index) || full_count >= data_segments)
                return CODE_QUEUE;
            full_list[(full_head + full_count) % data_segments] = m.index;
            ++full_count;
            if (cells[CELL_LENGTHS + m.index] == 0 || full_count >= wanted)
                return 0;
            break;
        case KIND_REQUEST:
            if (!run_ctx.is_dbl_child)
                return CODE_QUEUE;
            if (full_count == 0) {
                int rc = answer_request(m);
                if (rc != 0)
                    return rc;
                break;
            }
            kept_request = m;
            request_kept = true;
            return 0;
        case KIND_END:
            end_kept = true;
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
static int take_full_segment(int* index)
{
    for (;;) {
        if (full_count > 0) {
            *index = full_list[full_head];
            full_head = (full_head + 1) % data_segments;
            --full_count;
            return 0;
        }
        if (request_kept) {
            request_kept = false;
            int rc = answer_request(kept_request);
            if (rc != 0)
                return rc;
            continue;
        }
        if (end_kept)
            return END_OF_DATA;
        int rc = collect_full_segments();
        if (rc != 0)
            return rc;
        if (first_collection < 0)
            first_collection = full_count;
    }
}

// ---------------------------------------------------------------------------
// The second process

// The private copy buffer, allocated when first needed. False after E035.
static bool get_copy_buffer()
{
    if (copy_buffer)
        return true;
    copy_buffer = static_cast<unsigned char*>(malloc(static_cast<size_t>(segment_size)));
    if (!copy_buffer) {
        report_message(35, static_cast<unsigned>(segment_size));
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
    uint32_t size = run_opts.media_size;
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

// Write one segment of length bytes, a buffer at a time, each sealed with
// the current volume just before it goes out. A device that refuses shared
// memory (EFAULT) is fed from the copy buffer; other failures go to the
// recovery, which may retry (on another volume) or give the buffer up: a
// buffer given up has been named as lost there (W005, E107) and the volume
// ended or the bad stretch passed over, and the writing goes on with the
// next buffer, as without double buffering. 0, or the ending code 2.
static int copyoutbuf(int index, long length)
{
    if (length < 0 || length > segment_size || length % piece_bytes != 0) {
        report_message(34, "copyoutbuf");
        return CODE_NO_SEGMENT;
    }
    unsigned char* source = segments[index];
    if (copy_buffer) {
        memcpy(copy_buffer, source, static_cast<size_t>(length));
        source = copy_buffer;
    }
    int blocks = static_cast<int>(piece_bytes / ARCHIVE_BLOCK_SIZE);
    archive_block* saved_buffer = io_buffer;
    uint32_t saved_bytes = io_buffer_bytes;
    int result = 0;
    for (long offset = 0; offset < length && result == 0; offset += piece_bytes) {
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
            io_buffer_bytes = piece_bytes;
            ar_pos.first_block_in_buffer = fromhex(piece->bytes + OFF_BLKNO, 8);
            seal_buffer(piece, blocks, *volume_cell);
            errno = 0;
            ssize_t n = device_write(piece, piece_bytes);
            int err = errno;
            if (n == static_cast<ssize_t>(piece_bytes)) {
                ar_pos.blocks_on_volume += blocks;
                ar_pos.volume_check_pending = false;
                break;
            }
            if (n < 0 && err == EINTR) {
                if (stop_code) {
                    result = CODE_NO_SEGMENT;
                    break;
                }
                continue;
            }
            if (n < 0 && err == EFAULT && !copy_buffer) {
                report_message(106);
                if (!get_copy_buffer()) {
                    result = CODE_NO_SEGMENT;
                    break;
                }
                memcpy(copy_buffer + offset, source + offset, static_cast<size_t>(length - offset));
                source = copy_buffer;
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
        if (stop_code && result == 0 && offset + piece_bytes < length)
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
            if (run_opts.v >= 4) {
                append_report_line("double buffering writer starts with %d of %d segments full",
                                   first_collection, data_segments);
                flush_report_line();
            }
        }
        long length = cells[CELL_LENGTHS + index];
        int code = length == 0 ? CODE_END_MARKER : copyoutbuf(index, length);
        publish_statistics();
        if (send_message(TYPE_PRODUCER, KIND_FREE, index) != 0 && code == 0) {
            last_queue_errno = errno;
            code = CODE_QUEUE;
        }
        if (code == 0 && stop_code)
            code = stop_code;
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
    io_buffer_bytes = piece_bytes;
    ar_pos.saved_errno = err;
    ar_pos.attempts = 1;
    ++run_stats.soft_read_errors;
    give_up_buffer(ar_pos.blocks_on_volume, true, partial);
    io_buffer = saved_buffer;
    io_buffer_bytes = saved_bytes;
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
    int blocks = static_cast<int>(piece_bytes / ARCHIVE_BLOCK_SIZE);
    bool stop_at_end = current_device && (current_device->flags & DEV_NOREWIND);
    // A drive that hands out one drive block per read, which may be smaller
    // than the buffer: a buffer is gathered from as many as it takes, where
    // normal buffering would read with the drive's block size instead.
    bool gathers = current_device && (current_device->flags & DEV_RAWTAPE);
    // A drive is given time to settle after a failed read; a file has
    // nothing to settle.
    struct stat st;
    bool settles = !(ar_dev.fd >= 0 && !is_remote_fd(ar_dev.fd) && fstat(ar_dev.fd, &st) == 0 && S_ISREG(st.st_mode));
    int code = 0;
    while (code == 0) {
        int index = -1;
        int rc = wait_free_segment(&index);
        if (rc != 0) {
            code = rc;
            break;
        }
        unsigned char* segment = segments[index];
        unsigned char* into = copy_buffer ? copy_buffer : segment;
        long copied_from = copy_buffer ? 0 : -1;  // where the copy buffer took over
        long got = 0;
        int attempts = 0;
        while (got < segment_size) {
            if (stop_code) {
                code = stop_code;
                break;
            }
            size_t want = piece_bytes - static_cast<size_t>(got % piece_bytes);
            errno = 0;
            ssize_t n = device_read(into + got, want);
            int err = errno;
            if (n == static_cast<ssize_t>(want)) {
                attempts = 0;
                got += n;
                if (got % piece_bytes != 0)
                    continue;
                ar_pos.blocks_on_volume += blocks;
                if (stop_at_end && holds_archive_end(into + got - piece_bytes, blocks)) {
                    cells[CELL_ERRNO] = 0;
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
            if (n < 0 && err == EFAULT && !copy_buffer) {
                report_message(106);
                if (!get_copy_buffer()) {
                    cells[CELL_ERRNO] = ENOMEM;
                    code = CODE_NO_COPY;
                    break;
                }
                copied_from = got;
                into = copy_buffer;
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
                err != current_device->zrerr && run_opts.media_size_known && run_opts.media_size != 0) {
                long partial = got % piece_bytes;
                give_up_piece(into + got - partial, partial, err);
                got += static_cast<long>(want);
                ar_pos.blocks_on_volume += blocks;
                attempts = 0;
                continue;
            }
            cells[CELL_ERRNO] = err;
            if (n > 0)
                got += n;
            code = CODE_READ_END;
            break;
        }
        if (copied_from >= 0 && got > copied_from)
            memcpy(segment + copied_from, copy_buffer + copied_from, static_cast<size_t>(got - copied_from));
        cells[CELL_LENGTHS + index] = static_cast<int32_t>(got);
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

// The cells of the -f list state, after the end cells.
static volatile int32_t* device_cells()
{
    return cells + CELL_LENGTHS + data_segments + END_CELLS;
}

// The name of the device in use, after the last cell.
static char* device_name_area()
{
    return const_cast<char*>(reinterpret_cast<volatile char*>(cells)) + cells_bytes - PATH_BUF;
}

// Second process, writing: leave the -f list and the device in use as its
// media changes made them, for the main process to take over.
static void publish_device_state()
{
    volatile int32_t* d = device_cells();
    d[1] = vol_state.devices_used_up;
    d[2] = run_opts.f_count;
    d[3] = device_list_cursor();
    snprintf(device_name_area(), PATH_BUF, "%s", run_ctx.archive_name.c_str());
    d[0] = 1;
}

// Main process, after the writing pass: take over the -f list and the
// device in use from the second process, which changed the volumes, so
// that a verifying pass asks for its first volume as without -D. A device
// named at a media prompt brings its own table entry, looked up again here.
static void adopt_device_state()
{
    volatile int32_t* d = device_cells();
    if (!d[0])
        return;
    vol_state.devices_used_up = d[1] != 0;
    run_opts.f_count = d[2];
    set_device_list_cursor(d[3]);
    std::string name(device_name_area(), strnlen(device_name_area(), PATH_BUF));
    if (!name.empty() && name != run_ctx.archive_name) {
        run_ctx.archive_name = name;
        device_lookup(name.c_str());
    }
}

// Reading: let go of the main process, which may wait for a reply: drop the
// requests and free segments that came too late and send one reply.
static void release_main_process()
{
    ipc_message m;
    while (msgrcv(queue_id, &m, MESSAGE_BYTES, TYPE_PRODUCER, IPC_NOWAIT) >= 0) {
    }
    send_message(TYPE_REPLY, KIND_REQUEST, 0);
}

// Terminate and quit in the second process: ignored once the run is
// finishing (the main process ends it then), otherwise its loop ends.
static void second_terminate_handler(int)
{
    if (cells && cells[CELL_FINISHED])
        return;
    stop_code = CODE_SIGNAL;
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
[[noreturn]] static void run_second_process(const sigset_t& mask)
{
    run_ctx.is_dbl_child = true;
    // Ended with the main process, so a run killed outright leaves no writer
    // holding the device.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    signal(SIGCHLD, SIG_DFL);
    install_handler(SIGTERM, second_terminate_handler);
    // Interrupts the run ignores (started in the background) stay ignored
    // here too: the main process goes on, so must the device.
    struct sigaction now;
    sigaction(SIGQUIT, nullptr, &now);
    if (now.sa_handler != SIG_IGN)
        install_handler(SIGQUIT, second_terminate_handler);
    sigaction(SIGINT, nullptr, &now);
    if (now.sa_handler != SIG_IGN)
        install_handler(SIGINT, second_interrupt_handler);
    sigaction(SIGHUP, &noted_hup, nullptr);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (getppid() != main_pid)
        stop_code = CODE_SIGNAL;

    // Its counters start empty; the main process adds them to its own.
    run_statistics fresh = {};
    run_stats = fresh;
    report_message(164);

    int code = 0;
    if (current_device && (current_device->flags & DEV_SHMCOPY) && !get_copy_buffer()) {
        cells[CELL_ERRNO] = ENOMEM;
        code = CODE_NO_COPY;
    }
    if (code == 0) {
        if (writing) {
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
    cells[CELL_STATUS] = code;
    if (writing) {
        close_archive();
        if (code == CODE_END_MARKER)
            unmount_volume(1);
        publish_statistics();
        publish_device_state();
    }
    fflush(nullptr);
    // Nobody else is left to remove the queue.
    if (getppid() != main_pid && queue_id >= 0)
        msgctl(queue_id, IPC_RMID, nullptr);
    _exit(0);
}

// ---------------------------------------------------------------------------
// Set-up and tear-down

// The exit path: the finished flag for the second process.
static void mark_second_finished()
{
    if (cells && !run_ctx.is_dbl_child)
        cells[CELL_FINISHED] = 1;
}

// Let the exit path add the second process's counters, set its finished
// flag and tear everything down.
static void install_exit_hooks()
{
    if (hooks_installed)
        return;
    hooks_installed = true;
    exit_hooks.add_child_statistics = add_second_statistics;
    exit_hooks.mark_child_finished = mark_second_finished;
    exit_hooks.shutdown_double_buffering = dbli_teardown;
}

// Release the tables of a set-up.
static void release_tables()
{
    free(segments);
    free(seg_state);
    free(full_list);
    free(copy_buffer);
    segments = nullptr;
    seg_state = nullptr;
    full_list = nullptr;
    copy_buffer = nullptr;
}

// Allocate the tables for n data segments. False after E035.
static bool allocate_tables(int n)
{
    size_t count = static_cast<size_t>(n);
    segments = static_cast<unsigned char**>(calloc(count, sizeof *segments));
    seg_state = static_cast<segment_state*>(calloc(count, sizeof *seg_state));
    full_list = static_cast<int*>(calloc(count, sizeof *full_list));
    if (!segments || !seg_state || !full_list) {
        report_message(35, static_cast<unsigned>(count * (sizeof *segments + sizeof *seg_state + sizeof *full_list)));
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
    if (data_segments > MAX_DATA_SEGMENTS) {
        report_message(34, "dbli_setupbuf, overflow of shared variables segment");
        return 1;
    }
    // On this platform attachments without an address go to the mapping
    // area, away from where the heap grows, so the program's break is left
    // alone.
    cells_bytes = 256 + 4 * static_cast<size_t>(data_segments) + PATH_BUF;
    static_assert((CELL_LENGTHS + END_CELLS + DEVICE_CELLS + FOLLOW_CELLS) * 4 <= 256,
                  "the end and device cells fit the area's spare room");
    bool created = false;
    unsigned char* area = attach_new_segment(cells_bytes, &created);
    if (!area) {
        if (!created)
            report_message(95, static_cast<int>((cells_bytes + 1023) / 1024));
        else
            report_message(96);
        return 1;
    }
    cells = reinterpret_cast<volatile int32_t*>(area);
    for (size_t i = 0; i < cells_bytes / sizeof(int32_t); ++i)
        cells[i] = 0;

    int wanted = data_segments;
    data_segments = 0;
    for (int i = 0; i < wanted; ++i) {
        unsigned char* at = attach_new_segment(static_cast<size_t>(segment_size), &created);
        if (!at) {
            if (i > 0)
                break;  // fewer segments will do
            if (!created)
                report_message(95, static_cast<int>(segment_size / 1024));
            else
                report_message(96);
            return 1;
        }
        segments[i] = at;
        data_segments = i + 1;
    }
    if (data_segments < 1)
        return 1;

    if (run_opts.v >= 4 && !report_line_given) {
        report_line_given = true;
        append_report_line("double buffering to %s, ", run_ctx.archive_name.c_str());
        append_report_line("%d shared memory segments, each %dKb", data_segments,
                           static_cast<int>(segment_size / 1024));
        flush_report_line();
    }

    cells[CELL_FINISHED] = run_stats.finished;
    cells[CELL_VOLUME] = *volume_cell;
    private_volume_cell = volume_cell;
    volume_cell = const_cast<int32_t*>(&cells[CELL_VOLUME]);

    queue_id = msgget(IPC_PRIVATE, IPC_CREAT | 0660);
    if (queue_id < 0) {
        report_message(97);
        return 1;
    }
    wake_queue = queue_id;
    for (int i = 0; i < data_segments; ++i) {
        if (send_message(TYPE_PRODUCER, KIND_FREE, i) != 0) {
            report_message(126);
            return 1;
        }
    }
    return 0;
}

// Main process, after the fork: give up its own descriptor of the archive
// (the second process keeps the device); nothing is written and no command
// runs. For a remote archive the connection becomes the second process's
// alone; its remote shell stays our child and is collected at the tear-down.
static void release_archive_descriptor()
{
    if (ar_dev.fd < 0)
        return;
    if (is_remote_fd(ar_dev.fd))
        remote_shell = rmt_release(ar_dev.fd - REMOTE_FD_BASE);
    else
        dev_close(ar_dev.fd);
    ar_dev.fd = -1;
}

// Set up double buffering (or the plain mode) for the open of a volume and
// start the second process. 0, or 1 after the messages of the failure.
int dbli_setup(bool active, bool writing_pass)
{
    dbli_teardown();
    request_in_flight = false;
    second_pid = 0;
    install_exit_hooks();
    if (!active || run_ctx.is_dbl_child)
        return active ? 1 : 0;

    writing = writing_pass;
    if (writing)
        set_up_in_pass = true;
    uint32_t shmseg;
    long shmmax, shmall;
    entry_parameters(&shmseg, &shmmax, &shmall);
    piece_bytes = static_cast<uint32_t>(blocks_per_buffer()) * ARCHIVE_BLOCK_SIZE;
    long largest = dbli_max_segment_size();
    if (attachable_segments < 0)
        attachable_segments = probe_attachable_segments();
    int count = 0;
    int laid_out = dbli_layout(piece_bytes, shmseg, shmmax, shmall, largest, attachable_segments,
                               &segment_size, &count);
    if (laid_out == -1) {
        errno = EINVAL;  // what the system says to a segment above its limit
        report_message(95, static_cast<int>(piece_bytes / 1024));
        return 1;
    }
    if (laid_out == -2) {
        report_message(99, count);
        segment_size = 0;
        return 1;
    }
    data_segments = count - 1;
    if (!allocate_tables(data_segments)) {
        segment_size = 0;
        return 1;
    }
    if (dbli_setupbuf() != 0) {
        dbli_teardown();
        segment_size = 0;
        return 1;
    }

    cells[CELL_STATUS] = 0;
    followed_volume = *volume_cell;
    filling = draining = -1;
    fill_used = drain_pos = drain_len = 0;
    read_end_state = 0;
    full_head = full_count = 0;
    request_kept = end_kept = false;
    second_collected = false;
    second_code = 0;
    w104_given = false;
    w137_given = false;
    statistics_added = false;
    first_collection = -1;
    stop_code = 0;
    for (int i = 0; i < data_segments; ++i)
        seg_state[i] = SEG_FREE;

    struct sigaction ours;
    memset(&ours, 0, sizeof ours);
    ours.sa_handler = child_death_handler;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = SA_RESTART | SA_NOCLDSTOP;  // the queue calls are never restarted
    sigaction(SIGCHLD, &ours, &previous_chld);
    chld_installed = true;
    sigaction(SIGHUP, nullptr, &noted_hup);

    // Answers read from -I files are read from one shared position by both
    // processes; what is buffered now belongs to the main process alone.
    if (run_ctx.query_named || run_ctx.reply_named)
        tty_open();
    fflush(nullptr);
    sigset_t all, mask;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &mask);
    poll_signals();
    main_pid = getpid();
    dbl_on = true;
    pid_t pid = fork_child();
    if (pid == 0)
        run_second_process(mask);
    int fork_errno = errno;
    if (pid > 0)
        second_pid = pid;
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (pid < 0) {
        errno = fork_errno;
        report_message(24);
        restore_child_handler();
        dbl_on = false;
        dbli_teardown();
        segment_size = 0;
        return 1;
    }
    release_archive_descriptor();
    if (writing)
        forget_mounted_volume();
    return 0;
}

// Main process: wait for a child to end (the second process once the queue
// is gone, the remote shell once the second process has closed its
// connection); one that does not end in time is stopped.
static void wait_child_gone(pid_t pid)
{
    for (int tick = 0; tick < TEARDOWN_WAIT_SECONDS * 20; ++tick) {
        int status;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR))
            return;
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    stop_child(pid);
}

// Remove the queue (which ends a second process still waiting on it), wait
// for that process, take its counters, detach the segments and release the
// tables. In the second process only its own attachments are let go.
void dbli_teardown()
{
    if (tearing_down)
        return;
    tearing_down = true;
    bool main_process = !run_ctx.is_dbl_child;
    pid_t pid = second_pid;
    second_pid = 0;
    if (main_process) {
        restore_child_handler();
        wake_queue = -1;
        if (queue_id >= 0) {
            msgctl(queue_id, IPC_RMID, nullptr);
            queue_id = -1;
        }
        if (pid > 0)
            wait_child_gone(pid);
        add_second_statistics();
        if (remote_shell > 0) {
            wait_child_gone(remote_shell);
            remote_shell = 0;
        }
    }
    // The second process torn down by its exit path has ended the run.
    if (!main_process && cells && cells[CELL_STATUS] == 0) {
        publish_statistics();
        cells[CELL_STATUS] = CODE_RUN_ENDED;
    }
    if (cells && private_volume_cell) {
        *private_volume_cell = cells[CELL_VOLUME];
        volume_cell = private_volume_cell;
    }
    private_volume_cell = nullptr;
    if (segments) {
        for (int i = 0; i < data_segments; ++i)
            if (segments[i])
                shmdt(segments[i]);
    }
    if (cells)
        shmdt(const_cast<int32_t*>(cells));
    cells = nullptr;
    release_tables();
    data_segments = 0;
    dbl_on = false;
    tearing_down = false;
}

// ---------------------------------------------------------------------------
// The main process's side

bool dbli_active()
{
    return dbl_on;
}

// Double buffering is in force and this is the main process, which
// transfers through the second process.
static bool main_side()
{
    return dbl_on && !run_ctx.is_dbl_child;
}

// Whether the reader's end of data has been handed over (main process).
bool dbli_read_ended()
{
    return main_side() && !writing && read_end_state > 0;
}

// A new pass: the writing set-up of the last one is no longer in force.
void dbli_new_pass()
{
    set_up_in_pass = false;
}

// Whether this open needs no set-up (a writing pass has one, or this is the
// second process).
bool dbli_set_up_in_pass()
{
    return run_ctx.is_dbl_child || set_up_in_pass;
}

// Main process, writing: take over a media change that the second process's
// recovery made by itself, once it shows in the shared cells. The volume
// is the second process's; positioning goes on from the next buffer as
// normal buffering does after that change: a volume whose end was inferred
// is not ended again by block arithmetic.
void dbli_follow_media_changes()
{
    if (!main_side() || !writing || !cells)
        return;
    int32_t rule = *follow_cell();
    int v = (rule >> 1) - 1;
    if (rule == 0 || v != *volume_cell || v == followed_volume)
        return;
    followed_volume = v;
    ar_pos.volume_arithmetic = (rule & 1) != 0;
    ar_pos.blocks_on_volume = 0;
    if (ar_pos.volume_arithmetic && run_opts.media_size_known && run_opts.media_size != 0)
        ar_pos.volume_start = static_cast<int64_t>(v) * run_opts.media_size;
    else
        ar_pos.volume_start = ar_pos.first_block_in_buffer;
}

// Writing: hand the segment being filled to the second process with the
// bytes it holds. 0, or -1 after E126.
static int hand_over_filling(long length)
{
    int index = filling;
    filling = -1;
    cells[CELL_LENGTHS + index] = static_cast<int32_t>(length);
    seg_state[index] = SEG_HANDED;
    publish_saved_blocks();
    if (send_message(TYPE_CONSUMER, KIND_FULL, index) != 0) {
        report_message(126);
        return -1;
    }
    return 0;
}

// Writing: take a free segment to fill. 0, or -1 when the second process
// has ended or the queue failed.
static int take_free_segment()
{
    int index = -1;
    if (wait_free_segment(&index) != 0)
        return -1;
    filling = index;
    fill_used = 0;
    seg_state[index] = SEG_FILLING;
    return 0;
}

// Hand n bytes to the second process, filling segments and sending each
// full one. n, or -1 after E084 when the second process has ended.
ssize_t dbli_write(const void* buffer, size_t n)
{
    if (!main_side())
        return timed_dev_write(ar_dev.fd, buffer, n, ar_dev.iotimeout);
    const unsigned char* from = static_cast<const unsigned char*>(buffer);
    size_t done = 0;
    while (done < n) {
        if (filling < 0 && take_free_segment() != 0) {
            errno = EPIPE;
            report_message(84, static_cast<int>(n - done));
            return -1;
        }
        size_t room = static_cast<size_t>(segment_size - fill_used);
        size_t part = std::min(room, n - done);
        memcpy(segments[filling] + fill_used, from + done, part);
        fill_used += static_cast<long>(part);
        done += part;
        if (fill_used == segment_size && hand_over_filling(segment_size) != 0) {
            report_message(84, static_cast<int>(n - done));
            return -1;
        }
    }
    return static_cast<ssize_t>(n);
}

// Reading: give a drained segment back to the second process.
static void give_back_drained()
{
    int index = draining;
    draining = -1;
    if (send_message(TYPE_PRODUCER, KIND_FREE, index) != 0)
        report_message(126);
}

// Take n bytes of the volume from the second process. n; at the end of its
// data the bytes there were, then 0 (and 0 with EIO after that); -1 after
// E084 when the second process has ended without its end of data.
ssize_t dbli_read(void* buffer, size_t n)
{
    if (!main_side()) {
        errno = 0;
        return timed_dev_read(ar_dev.fd, buffer, n, ar_dev.iotimeout);
    }
    if (read_end_state == 1) {
        // Read again at a failure, the device would fail again: the same
        // error, so that the recovery judges it as without -D.
        read_end_state = 2;
        errno = cells ? cells[CELL_ERRNO] : 0;
        return 0;
    }
    if (read_end_state == 2) {
        errno = EIO;
        return 0;
    }
    unsigned char* into = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    bool ended = false;
    while (done < n) {
        if (draining < 0) {
            int index = -1;
            int rc = take_full_segment(&index);
            if (rc == END_OF_DATA) {
                ended = true;
                break;
            }
            if (rc != 0) {
                errno = EPIPE;
                report_message(84, static_cast<int>(done));
                return -1;
            }
            long length = cells[CELL_LENGTHS + index];
            draining = index;
            drain_pos = 0;
            drain_len = std::clamp(length, 0L, segment_size);
            if (drain_len == 0) {
                give_back_drained();
                ended = true;
                break;
            }
        }
        size_t part = std::min(static_cast<size_t>(drain_len - drain_pos), n - done);
        memcpy(into + done, segments[draining] + drain_pos, part);
        drain_pos += static_cast<long>(part);
        done += part;
        if (drain_pos == drain_len)
            give_back_drained();
    }
    if (ended) {
        ++read_end_state;
        errno = cells[CELL_ERRNO];
        return static_cast<ssize_t>(done);
    }
    return static_cast<ssize_t>(n);
}

// Send a request behind the data handed over so far and wait for its
// reply. 0, or -1 when the second process has ended or the queue failed.
int dbli_request(int request, int argument, int for_volume)
{
    if (!main_side())
        return -1;
    if (second_process_ended())
        return -1;
    // The data before the request reaches the device first.
    if (writing && filling >= 0 && fill_used > 0 && hand_over_filling(fill_used) != 0)
        return -1;
    volatile int32_t* end = cells + CELL_LENGTHS + data_segments;
    end[0] = end_written;
    end[1] = static_cast<int32_t>(last_archive_block & 0xffffffff);
    end[2] = static_cast<int32_t>(last_archive_block >> 32);
    if (writing)
        publish_saved_blocks();
    if (send_message(writing ? TYPE_CONSUMER : TYPE_PRODUCER, KIND_REQUEST, 0, request, argument,
                     for_volume + 1) != 0) {
        report_message(126);
        return -1;
    }
    request_in_flight = true;
    for (;;) {
        ipc_message m;
        // A reply sent just before the second process ended still counts.
        int rc = main_receive(TYPE_REPLY, &m, true);
        if (rc == 0) {
            request_in_flight = false;
            return 0;
        }
        request_in_flight = false;
        if (rc == SECOND_PROCESS_GONE)
            return -1;
        if (run_stats.finished)
            finish_and_exit();
        report_message(127);
        return -1;
    }
}

// Writing: after the second process has ended, the segments it was handed
// and never gave back were not written. Their bytes, 0 when none.
static long bytes_not_written()
{
    ipc_message m;
    while (msgrcv(queue_id, &m, MESSAGE_BYTES, TYPE_PRODUCER, IPC_NOWAIT) >= 0)
        if (m.kind == KIND_FREE && valid_index(m.index))
            seg_state[m.index] = SEG_FREE;
    long lost = 0;
    for (int i = 0; i < data_segments; ++i)
        if (seg_state[i] == SEG_HANDED)
            lost += cells[CELL_LENGTHS + i];
    return lost;
}

// The end of a pass. Writing: the end marker after the last segment, a wait
// until the second process has written everything and ended, its code
// checked (W105, W104) and any data it never wrote reported (E084). Then
// everything is torn down.
void dbli_finish()
{
    if (!main_side())
        return;
    if (writing) {
        if (!second_process_ended()) {
            if (filling >= 0 && fill_used > 0)
                hand_over_filling(fill_used);
            if (filling >= 0 || take_free_segment() == 0)
                hand_over_filling(0);  // the end marker
            collect_second_blocking();
        } else if (!second_collected) {
            collect_second_blocking();
        }
        if (second_code != CODE_END_MARKER && second_code != 1 && !w104_given) {
            w104_given = true;
            report_message(104, second_code);
        }
        long lost = bytes_not_written();
        if (lost > 0) {
            errno = EIO;
            report_message(84, static_cast<int>(std::min<long>(lost, INT_MAX)));
        }
        adopt_device_state();
        int32_t v = cells[CELL_VOLUME];
        dbli_teardown();
        *volume_cell = v;
        return;
    }
    dbli_teardown();
}
