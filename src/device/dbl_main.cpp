// Double buffering, the main process's side: the set-up for the open of a
// volume and the fork, the tear-down, the second process's end as seen from
// here, and the transfers of the block I/O through the ring.

#include "device/dblbuf.h"
#include "device/dbl_shared.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "device/autoscan.h"
#include "device/blockio.h"
#include "config/devtab.h"
#include "device/volume.h"
#include "base/end_run.h"
#include "base/messages.h"
#include "base/signals.h"
#include "base/operator.h"
#include "sys/child.h"
#include "sys/remote.h"

// Seconds the main process waits for the second process to end once the
// queue is gone, before stopping it.
constexpr int TEARDOWN_WAIT_SECONDS = 10;
// Tries of a wait for the second process that keeps failing, and the pause
// between them: about five seconds in all.
constexpr int WAIT_FAILURE_TRIES = 50;
constexpr long WAIT_FAILURE_PAUSE_MS = 100;

static int attachable_segments = -1; // probed number of attachable segments, -1 before probing
static int attach_probed_up_to = 0;  // the most the probe tried

static bool dbl_on;                  // double buffering is in force
static bool set_up_in_pass;          // a writing pass set the second process up

static pid_t second_pid;             // the second process, 0 when none is running
static bool second_collected;        // it was collected since the set-up
static bool w104_given;              // W104 already given for this second process
static bool w137_given;              // W137 already given for this second process
static bool request_in_flight;       // a request waits for its reply
static bool statistics_added;        // the second process's counters went into the run's
static pid_t remote_shell;           // the remote shell of a connection left to the second process

static int followed_volume;          // writing: the volume its positioning follows
static int filling = -1;             // writing: segment being filled, -1 when none
static long fill_used;               // bytes in it
static int draining = -1;            // reading: segment being drained, -1 when none
static long drain_pos, drain_len;    // position in it and bytes it holds
static int read_end_state;           // 0 normal, 1 the end was seen, 2 the end was reported once

static bool shm_warning_given;       // W125 has been given in this run
static bool hooks_installed;         // the exit hooks are in place
static bool tearing_down;            // dbli_teardown is running

static struct sigaction previous_chld;      // SIGCHLD disposition before ours
static bool chld_installed;                 // ours is in place
static volatile sig_atomic_t wake_type;     // the message type it waits for, 0 when none
static volatile sig_atomic_t child_event;   // SIGCHLD arrived since the last look

// ---------------------------------------------------------------------------
// The second process's counters and state

// Main process: add what the second process counted into the run's
// statistics, once per set-up. Its blocks written are the main process's
// own count already.
static void add_second_statistics()
{
    if (!ring.cells || statistics_added || run_ctx.is_dbl_child)
        return;
    statistics_added = true;
    int32_t copy[STATS_CELLS];
    for (int i = 0; i < STATS_CELLS; ++i)
        copy[i] = ring.cells[CELL_STATS + i];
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

// Main process, writing: the blocks compression saved in the data handed
// over so far, for the throughput lines of the second process.
static void publish_saved_blocks()
{
    volatile int32_t* end = ring.cells + CELL_LENGTHS + ring.data_segments;
    end[3] = static_cast<int32_t>(compression_saved_blocks & 0xffffffff);
    end[4] = static_cast<int32_t>(compression_saved_blocks >> 32);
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
    session.device_count = d[2];
    set_device_list_cursor(d[3]);
    std::string name(device_name_area(), strnlen(device_name_area(), PATH_BUF));
    if (!name.empty() && name != session.archive_name) {
        session.archive_name = name;
        device_lookup(name.c_str());
    }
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
    int queue = static_cast<int>(ring.wake_queue);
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
    ring.second_code = ring.cells ? ring.cells[CELL_STATUS] : 0;
    restore_child_handler();
    if (ring.second_code == CODE_RUN_ENDED)
        end_run();
    if (ring.second_code == 0 && !request_in_flight && status != 0) {
        report_message(103, status);
        end_run();
    }
    if ((ring.second_code == CODE_QUEUE || ring.second_code == CODE_NO_COPY) && !w104_given) {
        w104_given = true;
        report_message(104, ring.second_code);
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
        ring.second_code = ring.cells ? ring.cells[CELL_STATUS] : 0;
        restore_child_handler();
    }
}

// Main process: whether the second process has ended; one that has is
// collected (waiting for it when it has set its code and is closing).
bool second_process_may_have_ended()
{
    return second_pid == 0 || child_event || (ring.cells && ring.cells[CELL_STATUS] != 0);
}

bool second_process_ended()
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
            ring.second_code = ring.cells ? ring.cells[CELL_STATUS] : 0;
            restore_child_handler();
            return true;
        }
        wait_failed();
    }
    if (event)
        check_other_children();
    if (ring.cells && ring.cells[CELL_STATUS] != 0) {
        collect_second_blocking();
        return true;
    }
    return false;
}

// Main process: receive a message of the type. A call cut short by a signal
// lets the signal act and looks at the second process again. 0 with the
// message; -1 with errno when the queue failed; SECOND_PROCESS_GONE when the
// second process has ended and nothing of the type is left for us.
int main_receive(long type, ipc_message* m, bool ended_means_gone)
{
    for (;;) {
        wake_type = type;
        // A message that is there already is taken without looking at the
        // second process (once per segment would cost a call each): the
        // look is made before a wait.
        ssize_t ready = msgrcv(ring.queue_id, m, MESSAGE_BYTES, type, IPC_NOWAIT);
        if (ready >= 0) {
            wake_type = 0;
            if (m->kind == KIND_WAKE)
                continue;
            return 0;
        }
        if (errno == EINTR) {
            poll_signals();
            continue;
        }
        if (errno != ENOMSG) {
            wake_type = 0;
            return -1;
        }
        if (ended_means_gone && second_process_ended()) {
            ssize_t n = msgrcv(ring.queue_id, m, MESSAGE_BYTES, type, IPC_NOWAIT);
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
        ssize_t n = msgrcv(ring.queue_id, m, MESSAGE_BYTES, type, 0);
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
// Set-up and tear-down

// The exit path: the finished flag for the second process.
static void mark_second_finished()
{
    if (ring.cells && !run_ctx.is_dbl_child)
        ring.cells[CELL_FINISHED] = 1;
}

// Let the exit path add the second process's counters, set its finished
// flag and tear everything down.
static void install_exit_hooks()
{
    if (hooks_installed)
        return;
    hooks_installed = true;
    end_run_register(END_ADD_CHILD_STATISTICS, add_second_statistics);
    end_run_register(END_MARK_CHILD_FINISHED, mark_second_finished);
    end_run_register(END_SHUTDOWN_DOUBLE_BUFFERING, dbli_teardown);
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
    forget_read_window();
}

// Lay out the ring for the entry and the buffer size in use: the segment
// size and count within the system's limits, the tables, the segments
// attached. 0, or 1 after the messages of the failure.
static int lay_out_ring()
{
    uint32_t shmseg;
    long shmmax, shmall;
    entry_parameters(&shmseg, &shmmax, &shmall);
    ring.piece_bytes = static_cast<uint32_t>(blocks_per_buffer()) * ARCHIVE_BLOCK_SIZE;
    long largest = dbli_max_segment_size();
    // The probe goes only as far as the entry could use: with shmseg given,
    // more segments than that change nothing (and each one tried costs four
    // calls). A later set-up that could use more probes again.
    int wanted = shmseg != 0 && shmseg < static_cast<uint32_t>(ATTACH_PROBE_LIMIT) ? static_cast<int>(shmseg)
                                                                                 : ATTACH_PROBE_LIMIT;
    if (attachable_segments < 0 || (attachable_segments == attach_probed_up_to && wanted > attach_probed_up_to)) {
        attachable_segments = probe_attachable_segments(wanted);
        attach_probed_up_to = wanted;
    }
    int count = 0;
    int laid_out = dbli_layout(ring.piece_bytes, shmseg, shmmax, shmall, largest, attachable_segments,
                               &ring.segment_size, &count);
    if (laid_out == -1) {
        errno = EINVAL;  // what the system says to a segment above its limit
        report_message(95, static_cast<int>(ring.piece_bytes / 1024));
        return 1;
    }
    if (laid_out == -2) {
        report_message(99, count);
        ring.segment_size = 0;
        return 1;
    }
    ring.data_segments = count - 1;
    if (!allocate_tables(ring.data_segments)) {
        ring.segment_size = 0;
        return 1;
    }
    if (dbli_setupbuf() != 0) {
        dbli_teardown();
        ring.segment_size = 0;
        return 1;
    }
    return 0;
}

// A new ring: nothing filled, drained, kept or collected yet, every
// segment free. Returns nothing.
static void reset_ring_state()
{
    ring.cells[CELL_STATUS] = 0;
    followed_volume = *volume_cell;
    filling = draining = -1;
    fill_used = drain_pos = drain_len = 0;
    read_end_state = 0;
    ring.full_head = ring.full_count = 0;
    ring.request_kept = ring.end_kept = false;
    second_collected = false;
    ring.second_code = 0;
    w104_given = false;
    w137_given = false;
    statistics_added = false;
    ring.first_collection = -1;
    ring.stop_code = 0;
    for (int i = 0; i < ring.data_segments; ++i)
        ring.seg_state[i] = SEG_FREE;
}

// Take the death of a child (the second process) for ourselves while the
// ring is up, and note the hang-up disposition. Returns nothing.
static void install_child_death_handler()
{
    struct sigaction ours;
    memset(&ours, 0, sizeof ours);
    ours.sa_handler = child_death_handler;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = SA_RESTART | SA_NOCLDSTOP;  // the queue calls are never restarted
    sigaction(SIGCHLD, &ours, &previous_chld);
    chld_installed = true;
    sigaction(SIGHUP, nullptr, &ring.noted_hup);
}

// Start the second process with every signal held across the fork.
// 0, or 1 after E024 (the ring is torn down again).
static int fork_second_process()
{
    // Answers read from -I files are read from one shared position by both
    // processes; what is buffered now belongs to the main process alone.
    if (run_ctx.query_named || run_ctx.reply_named)
        tty_open();
    fflush(nullptr);
    sigset_t all, mask;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &mask);
    poll_signals();
    ring.main_pid = getpid();
    // The second process tells the end of the main process by the end of
    // this pipe, which only the main process holds open (close-on-exec, so
    // no command keeps it): a main process with threads hands its children
    // to one of its threads as it ends, so the parent id alone does not
    // change in time.
    static int life_write = -1;
    if (life_write >= 0)
        close(life_write);
    int life[2];
    if (pipe2(life, O_CLOEXEC) != 0)
        life[0] = life[1] = -1;
    life_write = life[1];
    dbl_on = true;
    // Both processes write information lines to the same output from here
    // on: each goes out as it is made, so that they stay in order.
    stop_holding_output();
    pid_t pid = fork_child();
    if (pid == 0) {
        if (life[1] >= 0)
            close(life[1]);
        ring.life_fd = life[0];
        run_second_process(mask);
    }
    int fork_errno = errno;
    if (life[0] >= 0)
        close(life[0]);
    if (pid > 0)
        second_pid = pid;
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (pid < 0) {
        errno = fork_errno;
        report_message(24);
        restore_child_handler();
        dbl_on = false;
        dbli_teardown();
        ring.segment_size = 0;
        return 1;
    }
    return 0;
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

    ring.writing = writing_pass;
    if (ring.writing)
        set_up_in_pass = true;
    if (lay_out_ring() != 0)
        return 1;
    reset_ring_state();
    install_child_death_handler();
    if (fork_second_process() != 0)
        return 1;
    release_archive_descriptor();
    if (ring.writing)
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
        ring.wake_queue = -1;
        if (ring.queue_id >= 0) {
            msgctl(ring.queue_id, IPC_RMID, nullptr);
            ring.queue_id = -1;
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
    if (!main_process && ring.cells && ring.cells[CELL_STATUS] == 0) {
        publish_statistics();
        ring.cells[CELL_STATUS] = CODE_RUN_ENDED;
    }
    if (ring.cells && ring.private_volume_cell) {
        *ring.private_volume_cell = ring.cells[CELL_VOLUME];
        volume_cell = ring.private_volume_cell;
    }
    ring.private_volume_cell = nullptr;
    if (ring.segments) {
        for (int i = 0; i < ring.data_segments; ++i)
            if (ring.segments[i])
                shmdt(ring.segments[i]);
    }
    if (ring.cells)
        shmdt(const_cast<int32_t*>(ring.cells));
    ring.cells = nullptr;
    release_tables();
    ring.data_segments = 0;
    dbl_on = false;
    tearing_down = false;
}

// ---------------------------------------------------------------------------
// The main process's side

// Fit a buffer size to double buffering; returns nothing.
void fit_buffer_to_double_buffering(uint32_t* buffer_size, bool* double_buffering, bool warn_unusable)
{
    if (!*double_buffering)
        return;
    long limit = dbli_max_segment_size();
    if (limit <= 0) {
        *double_buffering = false;
        if (warn_unusable && run_opts.verbosity >= 4 && !shm_warning_given) {
            shm_warning_given = true;
            report_message(125);
        }
        return;
    }
    if (static_cast<unsigned long>(limit) < *buffer_size) {
        report_message(93, static_cast<int>(*buffer_size / 1024), static_cast<int>(limit / 1024));
        // Rounded down: a buffer above the limit could not be shared at all.
        uint32_t fitted = static_cast<uint32_t>(limit) / ARCHIVE_BLOCK_SIZE * ARCHIVE_BLOCK_SIZE;
        *buffer_size = fitted ? fitted : ARCHIVE_BLOCK_SIZE;
        report_message(94, static_cast<int>(*buffer_size / 1024));
    }
}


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
    return main_side() && !ring.writing && read_end_state > 0;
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
    if (!main_side() || !ring.writing || !ring.cells)
        return;
    int32_t rule = *follow_cell();
    int v = (rule >> 1) - 1;
    if (rule == 0 || v != *volume_cell || v == followed_volume)
        return;
    followed_volume = v;
    ar_pos.volume_arithmetic = (rule & 1) != 0;
    ar_pos.blocks_on_volume = 0;
    if (ar_pos.volume_arithmetic && session.media_size_known && session.media_size != 0)
        ar_pos.volume_start = static_cast<int64_t>(v) * session.media_size;
    else
        ar_pos.volume_start = ar_pos.first_block_in_buffer;
}

// Writing: hand the segment being filled to the second process with the
// bytes it holds. 0, or -1 after E126.
static int hand_over_filling(long length)
{
    int index = filling;
    filling = -1;
    ring.cells[CELL_LENGTHS + index] = static_cast<int32_t>(length);
    ring.seg_state[index] = SEG_HANDED;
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
    ring.seg_state[index] = SEG_FILLING;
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
        size_t room = static_cast<size_t>(ring.segment_size - fill_used);
        size_t part = std::min(room, n - done);
        memcpy(ring.segments[filling] + fill_used, from + done, part);
        fill_used += static_cast<long>(part);
        done += part;
        if (fill_used == ring.segment_size && hand_over_filling(ring.segment_size) != 0) {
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
        errno = ring.cells ? ring.cells[CELL_ERRNO] : 0;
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
            long length = ring.cells[CELL_LENGTHS + index];
            draining = index;
            drain_pos = 0;
            drain_len = std::clamp(length, 0L, ring.segment_size);
            if (drain_len == 0) {
                give_back_drained();
                ended = true;
                break;
            }
        }
        size_t part = std::min(static_cast<size_t>(drain_len - drain_pos), n - done);
        memcpy(into + done, ring.segments[draining] + drain_pos, part);
        drain_pos += static_cast<long>(part);
        done += part;
        if (drain_pos == drain_len)
            give_back_drained();
    }
    if (ended) {
        ++read_end_state;
        errno = ring.cells[CELL_ERRNO];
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
    if (ring.writing && filling >= 0 && fill_used > 0 && hand_over_filling(fill_used) != 0)
        return -1;
    volatile int32_t* end = ring.cells + CELL_LENGTHS + ring.data_segments;
    end[0] = end_written;
    end[1] = static_cast<int32_t>(last_archive_block & 0xffffffff);
    end[2] = static_cast<int32_t>(last_archive_block >> 32);
    if (ring.writing)
        publish_saved_blocks();
    if (send_message(ring.writing ? TYPE_CONSUMER : TYPE_PRODUCER, KIND_REQUEST, 0, request, argument,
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
            end_run();
        report_message(127);
        return -1;
    }
}

// Writing: after the second process has ended, the segments it was handed
// and never gave back were not written. Their bytes, 0 when none.
static long bytes_not_written()
{
    ipc_message m;
    while (msgrcv(ring.queue_id, &m, MESSAGE_BYTES, TYPE_PRODUCER, IPC_NOWAIT) >= 0)
        if (m.kind == KIND_FREE && valid_index(m.index))
            ring.seg_state[m.index] = SEG_FREE;
    long lost = 0;
    for (int i = 0; i < ring.data_segments; ++i)
        if (ring.seg_state[i] == SEG_HANDED)
            lost += ring.cells[CELL_LENGTHS + i];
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
    if (ring.writing) {
        if (!second_process_ended()) {
            if (filling >= 0 && fill_used > 0)
                hand_over_filling(fill_used);
            if (filling >= 0 || take_free_segment() == 0)
                hand_over_filling(0);  // the end marker
            collect_second_blocking();
        } else if (!second_collected) {
            collect_second_blocking();
        }
        if (ring.second_code != CODE_END_MARKER && ring.second_code != 1 && !w104_given) {
            w104_given = true;
            report_message(104, ring.second_code);
        }
        long lost = bytes_not_written();
        if (lost > 0) {
            errno = EIO;
            report_message(84, static_cast<int>(std::min<long>(lost, INT_MAX)));
        }
        adopt_device_state();
        int32_t v = ring.cells[CELL_VOLUME];
        dbli_teardown();
        *volume_cell = v;
        return;
    }
    dbli_teardown();
}
