// Internal to double buffering (device/dbl_ring.cpp, dbl_second.cpp and
// dbl_main.cpp; the rest of the program uses device/dblbuf.h).
//
// With -D a second process drives the archive device: when creating, the
// main process fills segments of a shared memory ring and the second process
// writes them; when reading, the second process reads the volume ahead into
// the ring and the main process takes the data from there. A segment belongs
// to the process that last received it through the message queue (type 1
// full segments and requests to the consumer, type 2 free segments to the
// producer, type 3 replies to the main process). Requests that must run
// where the device is (the end-of-volume report and autoscan, a volume
// change, the media size) travel in order with the data.
//
// Every segment is marked for removal as soon as both processes can reach
// it (before the fork), so no segment outlives the run however it ends; the
// queue is removed by the main process on every way out.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "base/session.h"
#include "device/dblbuf.h"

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

static_assert(sizeof(run_statistics) <= STATS_CELLS * sizeof(int32_t),
              "the statistics must fit their cells");

// The ring as both processes know it: set up by the main process before the
// fork (dbli_setup, dbli_setupbuf), then read by both; the fields a process
// changes later say which one does.
struct dbl_ring_state {
    bool writing = false;                // direction: the main process produces
    uint32_t piece_bytes = 0;            // B: bytes per device transfer
    long segment_size = 0;               // S: bytes per data segment
    int data_segments = 0;               // data segments attached (N - 1)
    volatile int32_t* cells = nullptr;   // the shared variables area, nullptr when none
    size_t cells_bytes = 0;              // its size
    unsigned char** segments = nullptr;  // addresses of the data segments
    segment_state* seg_state = nullptr;  // main process, writing: where each segment is
    int full_head = 0, full_count = 0;   // consumer: first listed full segment and how many are listed
    bool request_kept = false;           // consumer: a request waits behind listed segments
    bool end_kept = false;               // consumer: the end of data arrived behind listed segments
    int first_collection = -1;           // second process: full segments the writer started with
    int queue_id = -1;                   // the message queue, -1 when none
    int32_t* private_volume_cell = nullptr;  // the volume cell in use before the shared one
    int second_code = 0;                 // main process: the second process's ending code once collected
    unsigned char* copy_buffer = nullptr;    // second process: private copy of a segment for the device
    struct sigaction noted_hup;          // SIGHUP disposition at the set-up, for the second process
    pid_t main_pid = 0;                  // second process: the main process
    int life_fd = -1;                    // second process: a pipe only the main process writes to, or -1
    volatile sig_atomic_t ended_by_main = 0;  // second process: a termination came from the main process
    volatile sig_atomic_t wake_queue = -1;   // main process: the queue the child-death handler wakes
    volatile sig_atomic_t stop_code = 0;     // second process: a signal ended its loop
};
extern dbl_ring_state ring;

// ---- dbl_ring.cpp ----
// Most segments the probe of attachable segments tries.
constexpr int ATTACH_PROBE_LIMIT = 256;
// How many segments one process may attach, up to limit (probed).
int probe_attachable_segments(int limit);
// The shared memory parameters of the current device entry.
void entry_parameters(uint32_t* shmseg, long* shmmax, long* shmall);
// Send one message, retrying interrupted calls. 0, or -1 with errno.
int send_message(long type, int kind, int index, int request = 0, int argument = 0, int volume = 0);
// The second process's statistics into their cells.
void publish_statistics();
// The cell of the last media change and its positioning rule (writing).
volatile int32_t* follow_cell();
// The cells of the -f list state, after the end cells.
volatile int32_t* device_cells();
// The name of the device in use, after the last cell.
char* device_name_area();
// Whether a message names one of our segments.
bool valid_index(int index);
// Producer: wait for a free segment. 0 with *index, or the ending code.
int wait_free_segment(int* index);
// Consumer: the next full segment. 0 with *index; END_OF_DATA when no more
// data will come; otherwise the ending code.
int take_full_segment(int* index);
// The tables of a set-up for n data segments: false after E035.
bool allocate_tables(int n);
void release_tables();

// ---- dbl_second.cpp ----
// Receive a message of the type, blocking. 0, or the ending code.
int second_receive(long type, ipc_message* m);
// Run a request and send it back as its reply. 0, or the ending code.
int answer_request(const ipc_message& m);
// The life of the second process; exits with status 0.
[[noreturn]] void run_second_process(const sigset_t& mask);

// ---- dbl_main.cpp ----
// Whether the second process has ended (collecting one that has).
bool second_process_ended();
// Whether it may have: its death was signalled, it set its ending code, or
// there is none. Without that, second_process_ended is not asked per segment
// (a wait that would block asks it all the same). Returns the verdict.
bool second_process_may_have_ended();
// Receive a message of the type: 0, -1 with errno, or SECOND_PROCESS_GONE.
int main_receive(long type, ipc_message* m, bool ended_means_gone);
