// Work ahead of the writer: a fixed set of worker threads, a queue of files
// to code or read in the order they were handed over, and a fixed set of
// jobs, each with its store, that bounds what is in flight. The main thread
// hands files over and takes them back in walk order; a worker takes the
// next file from the queue, codes it with its own coder (or reads it into
// the job's buffer) and marks the job done. Workers never report, never act on signals (they block them all)
// and never read the run's records: their settings are copied at the start.
#include "create/compress_pool.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "codec/compression.h"
#include "codec/file_coder.h"
#include "codec/lzw.h"
#include "config/devtab.h"
#include "create/compress.h"
#include "device/file_status.h"
#include "sys/timed.h"
#include "base/end_run.h"
#include "base/messages.h"
#include "base/signals.h"

// Most threads; the memory the compressed data in flight may keep at most
// (each file keeps at most kept_memory_limit of it, the rest in its
// temporary file); the largest input buffer of a worker (a read of the file
// fills it; the stream does not depend on its size); the objects the walk
// may be ahead of the writer per thread, and the descriptors kept free of
// them (each waiting file is open). When compressing, the walk may be far
// ahead: a large file holds the writer for as long as one thread codes it,
// and the files after it, the next large one among them, are coded
// meanwhile; those done are closed, so the window is bounded by memory and
// by the descriptors still open, each file being coded counted with its
// temporary file.
static constexpr int MAX_THREADS = 64;
static constexpr int64_t KEPT_IN_FLIGHT_MAX = 32 << 20;
static constexpr long WORKER_INPUT_MAX = 1 << 20;
static constexpr int WINDOW_PER_THREAD = 64;
static constexpr int CODING_WINDOW_PER_THREAD = 512;
static constexpr int WINDOW_MIN = 4;
static constexpr int DESCRIPTORS_SPARED = 40;
static constexpr int CODING_DESCRIPTORS = 2;
// A store that grew beyond this is let go when its file is written, so
// that what stays allocated follows what is in flight; and only the first
// jobs, those taken again and again, keep theirs at all (a window of
// thousands of files would otherwise keep thousands of them).
static constexpr int64_t KEPT_MEMORY_KEPT = 65536;
static constexpr int JOBS_KEEPING_MEMORY = 64;
// What a read ahead asks for beyond a file's size: any byte there means the
// file grew while it was archived.
static constexpr size_t READ_BEYOND = 4096;
// Reads queued before a waiting worker is woken: a small file is read in a
// few microseconds, about what waking a thread costs the main thread, so
// the workers are woken for several at a time (and always before the main
// thread waits for one).
static constexpr int READS_PER_WAKE = 32;
// Workers that read ahead for a pass without compression: reading is the
// kernel's copy out of the page cache, and more threads only contend.
static constexpr int READ_THREADS_MAX = 4;
// How long a wait for a file lasts before signals are looked at.
static constexpr auto WAIT_SLICE = std::chrono::milliseconds(50);

struct compress_job {
    int fd = -1;              // the file, open at its start
    bool reads = false;       // read whole rather than coded
    bool opens = false;       // and opened first, at name in the directory open on at
    int at = -1;
    std::string name;
    file_stat examined;       // what the walk examined at the name
    int64_t size = 0;         // what a read ahead reads (the size examined)
    coded_file outcome;       // what the coding met
    kept_data kept;           // the compressed data
    read_outcome read;        // what the read ahead met
    unsigned char* data = nullptr;  // what it read (malloc'd by the worker)
    size_t data_capacity = 0;
    int64_t reserved = 0;     // what it may keep in memory, counted in the pool's (under its lock)
    int descriptors = 0;      // what it may hold open, counted in the pool's (under its lock)
    bool done = false;        // coded or read (under the pool's lock)
    bool out = false;         // handed over and not yet released
    bool keeps_memory = false; // its store and buffer stay allocated for the next file
    ~compress_job() { free(data); }
};

namespace {

// The state of one worker thread, its own alone.
struct worker_state {
    pthread_t thread{};
    bool started = false;
    lzw_tables tables;
    unsigned char* input = nullptr;  // malloc'd: never touched before a read fills it
    file_coder coder;
    ~worker_state() { free(input); }
};

struct pool_state {
    file_coder_config config;                        // the settings, copied at the start
    pool_bounds bounds;                              // the bounds, taken at the start
    std::vector<std::unique_ptr<worker_state>> workers;
    std::vector<std::unique_ptr<compress_job>> jobs; // jobs_in_flight of them
    std::deque<compress_job*> queue;                 // handed over, not yet taken by a worker
    std::mutex lock;
    std::condition_variable work;                    // a file was queued, or the workers are to stop
    std::condition_variable coded;                   // a job is done
    bool stopping = false;
    std::atomic<bool> stop{false};                   // the files being coded are given up
    bool close_files = false;                        // coded files are closed when the writer needs them no more
    int out = 0;                                     // jobs out
    int idle = 0;                                    // workers waiting for work (under the lock)
    int unannounced = 0;                             // reads queued since a worker was last woken
    // What the jobs out may keep in memory (under the lock): a file not yet
    // coded the most a file keeps, a coded one what its store holds, a file
    // read ahead its data.
    int64_t reserved = 0;
    int descriptors = 0;                             // what the jobs out may hold open (under the lock)
    unsigned long completions = 0;                   // jobs done so far (under the lock)
};

}  // namespace

// Never destroyed: no destructor runs at exit while a thread might exist.
static pool_state* pool;

// A worker's input buffer: ZINBUFSIZE bytes, at most WORKER_INPUT_MAX.
static long worker_input_size()
{
    long size = gparams.ZINBUFSIZE > 0 ? static_cast<long>(gparams.ZINBUFSIZE) : 1;
    return size < WORKER_INPUT_MAX ? size : WORKER_INPUT_MAX;
}

// The descriptors still free below the remote range, less a reserve for the
// walk's directories and the run's own files.
static int free_descriptors()
{
    int count = 0;
    for (int fd = 0; fd < REMOTE_FD_BASE; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            ++count;
    return count - DESCRIPTORS_SPARED;
}

// Objects the walk may be ahead for this many threads, with this many
// descriptors free (free_descriptors): 64 a thread, and no more than half
// of them, as a waiting file holds its own and may hold its temporary
// file's, so the walk never runs out of them where one thread would not.
// 0 when there is no room to be ahead.
static int window_for(int threads, int descriptors)
{
    int window = WINDOW_PER_THREAD * threads;
    int room = descriptors / 2;
    if (room < window)
        window = room;
    return window < WINDOW_MIN ? 0 : window;
}

pool_bounds compress_pool_bounds(bool coding)
{
    pool_bounds b;
    int threads = gparams.QEBTHREADS;
    b.threads = threads < 1 ? 1 : threads > MAX_THREADS ? MAX_THREADS : threads;
    if (!coding && b.threads > READ_THREADS_MAX)
        b.threads = READ_THREADS_MAX;
    if (b.threads == 1)
        return b;
    int descriptors = free_descriptors();
    b.window = window_for(b.threads, descriptors);
    if (b.window == 0) {
        b.threads = 1;  // too few descriptors to be ahead
        return b;
    }
    if (coding) {
        b.descriptors = descriptors;
        b.window = CODING_WINDOW_PER_THREAD * b.threads;
    }
    b.jobs_in_flight = b.window;
    b.memory_per_job = coding ? kept_memory_limit(static_cast<int64_t>(gparams.ZBUFSIZE))
                              : READ_AHEAD_MAX + static_cast<int64_t>(READ_BEYOND);
    int64_t kept = b.memory_per_job * b.jobs_in_flight;
    if (kept > KEPT_IN_FLIGHT_MAX)
        kept = KEPT_IN_FLIGHT_MAX;
    if (kept < b.memory_per_job)
        kept = b.memory_per_job;  // one file is always let through
    b.kept_in_flight = kept;
    if (!coding) {
        b.memory_in_flight = kept;
        return b;
    }
    int64_t coder = static_cast<int64_t>(lzw_table_entries(LZW_MAX_BITS)) * 6 +
                    static_cast<int64_t>(sizeof(lzw_tables)) + worker_input_size();
    b.memory_in_flight = kept + b.threads * coder +
                         b.jobs_in_flight * static_cast<int64_t>(sizeof(compress_job));
    return b;
}

// One -hh line: what works ahead of the writer and its bounds. Returns
// nothing.
static void report_bounds(const char* what, const pool_bounds& b)
{
    if (b.threads == 1)
        append_report_line("\t%s ahead of the writer: none (one thread)", what);
    else
        append_report_line("\t%s ahead of the writer: %d threads, at most %d files, %ldK in memory", what,
                           b.threads, b.jobs_in_flight, static_cast<long>(b.memory_in_flight / 1024));
    flush_report_line();
}

void report_compression_ahead()
{
    report_bounds("compression", compress_pool_bounds(true));
    // Without compression, files stored as they are are read ahead.
    report_bounds("reading", compress_pool_bounds(false));
}

// The job's file was read to its end: examine it again (its times tell
// whether it changed) and close it, as the writer would after its data.
// Returns nothing.
static void examine_and_close(compress_job* job)
{
    struct stat st;
    if (fstat(job->fd, &st) == 0) {
        job->read.examined = true;
        job->read.mtime = st.st_mtime;
        job->read.atime = st.st_atime;
    }
    job->read.close_failed = close(job->fd) != 0;
    job->fd = -1;
}

// Read the whole data of a job's file, and what may follow it, into the
// job's buffer. A read that fails or ends before the size leaves the file
// open for the writer; otherwise the file is examined again (its times
// tell whether it changed) and closed. Returns nothing.
static void read_whole(compress_job* job)
{
    size_t size = static_cast<size_t>(job->size);
    if (size == 0) {
        // Nothing is read of an empty file, nor is it looked at again.
        job->read.whole = true;
        job->read.close_failed = close(job->fd) != 0;
        job->fd = -1;
        return;
    }
    size_t want = size + READ_BEYOND;
    if (job->data_capacity < want) {
        free(job->data);
        job->data_capacity = 0;
        job->data = static_cast<unsigned char*>(malloc(want));
        if (job->data == nullptr)
            return;  // the writer reads it itself
        job->data_capacity = want;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(job->fd, job->data + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        got += static_cast<size_t>(n);
    }
    job->read.whole = true;
    job->read.beyond = got - size;
    examine_and_close(job);
}

// A coded file the writer needs nothing more of is closed: stored
// compressed (it shrank and its data is all kept), after the growth probe
// and the examination the writer makes after the data; stored as it is
// (it does not shrink, or is itself compressed) and small enough for the
// memory it was let through with, after its whole data is read again,
// which the writer would otherwise read. The store of
// a compressed file gives back the room it does not use. Anything else
// (a failed read, data that could not be kept) is left to the writer, the
// file open at its start. Returns nothing.
static void settle_coded(compress_job* job)
{
    const coded_file& coded = job->outcome;
    bool plain = (coded.outcome == CODED && coded.compressed_size > job->size) ||
                 coded.outcome == CODE_ALREADY_COMPRESSED;
    if (coded.outcome == CODED && !plain && job->kept.complete) {
        kept_trim(&job->kept);
        unsigned char probe[READ_BEYOND];
        ssize_t n;
        do
            n = read(job->fd, probe, sizeof probe);
        while (n < 0 && errno == EINTR);
        job->read.beyond = n > 0 ? static_cast<size_t>(n) : 0;
        examine_and_close(job);
        job->read.whole = true;
    } else if (plain && job->size <= READ_AHEAD_MAX &&
               job->size + static_cast<int64_t>(READ_BEYOND) <= job->reserved) {
        kept_release(&job->kept);  // not written: its room goes to the plain data
        if (lseek(job->fd, 0, SEEK_SET) == 0) {
            read_whole(job);
            job->read.plain = job->read.whole;
        }
        if (!job->read.whole)
            lseek(job->fd, 0, SEEK_SET);
    }
}

// Open the job's file as the creation pass opens a file for its data, and
// check that it is the object examined. The outcome notes a failure (the
// errno) or another object found at the name (closed again). Returns
// nothing; job->fd is the file, or -1.
static void open_examined(compress_job* job)
{
    int fd = openat(job->at, job->name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= REMOTE_FD_BASE) {
        // Such a descriptor would be taken for a remote connection.
        close(fd);
        fd = -1;
        errno = EMFILE;
    }
    if (fd < 0) {
        job->read.open_errno = errno;
    } else if (!same_object(fd, job->examined)) {
        close(fd);
        fd = -1;
        job->read.replaced = true;
    }
    job->fd = fd;
}

// A worker: code or read the queued files one after another until told to
// stop.
static void* worker_main(void* argument)
{
    worker_state* w = static_cast<worker_state*>(argument);
    std::unique_lock<std::mutex> hold(pool->lock);
    for (;;) {
        ++pool->idle;
        pool->work.wait(hold, [] { return pool->stopping || !pool->queue.empty(); });
        --pool->idle;
        if (pool->stopping)
            return nullptr;
        compress_job* job = pool->queue.front();
        pool->queue.pop_front();
        // Reads woken for in a batch: the next waiting worker takes the
        // next one.
        bool more = !pool->queue.empty() && pool->idle > 0;
        hold.unlock();
        if (more)
            pool->work.notify_one();
        job->read = read_outcome();
        if (job->opens)
            open_examined(job);
        if (job->reads) {
            if (job->fd >= 0)
                read_whole(job);
        } else {
            code_file(&w->coder, job->fd, pool->config, &job->kept, &job->outcome, job->size);
            if (pool->close_files && job->size >= 0 && !pool->stop)
                settle_coded(job);
        }
        hold.lock();
        if (!job->reads) {
            int64_t now = job->kept.memory_capacity;
            if (job->read.plain)
                now += static_cast<int64_t>(job->data_capacity);
            pool->reserved += now - job->reserved;
            job->reserved = now;
        }
        int open_now = (job->fd >= 0 ? 1 : 0) + (job->kept.spill_fd >= 0 ? 1 : 0);
        pool->descriptors += open_now - job->descriptors;
        job->descriptors = open_now;
        job->done = true;
        ++pool->completions;
        pool->coded.notify_all();
    }
}

int compress_pool_start(bool coding, bool close_files)
{
    if (pool != nullptr && !pool->workers.empty())
        return 0;
    pool_bounds b = compress_pool_bounds(coding);
    if (b.threads < 2 || (coding && !compression_usable()))
        return -1;
    if (pool == nullptr)
        pool = new pool_state;
    pool->config = coding ? compression_config(b.memory_per_job) : file_coder_config();
    pool->bounds = b;
    pool->stopping = false;
    pool->stop = false;
    pool->close_files = coding && close_files;
    pool->out = 0;
    pool->reserved = 0;
    pool->descriptors = 0;
    pool->completions = 0;
    pool->unannounced = 0;
    pool->queue.clear();
    pool->jobs.clear();
    for (int i = 0; i < b.jobs_in_flight; ++i) {
        pool->jobs.push_back(std::make_unique<compress_job>());
        pool->jobs.back()->keeps_memory = i < JOBS_KEEPING_MEMORY;
    }

    // The workers get no signal: every one is acted on by the main thread.
    long input_size = worker_input_size();
    for (int i = 0; i < b.threads; ++i) {
        auto w = std::make_unique<worker_state>();
        w->tables.alloc = lzw_alloc;
        w->input = static_cast<unsigned char*>(malloc(static_cast<size_t>(input_size)));
        if (w->input == nullptr)
            break;  // fewer workers: the archive is the same
        w->coder.tables = &w->tables;
        w->coder.input = w->input;
        w->coder.input_size = input_size;
        w->coder.stop = &pool->stop;
        if (start_worker_thread(&w->thread, worker_main, w.get()) != 0)
            break;
        w->started = true;
        pool->workers.push_back(std::move(w));
    }
    if (pool->workers.empty()) {
        pool->jobs.clear();
        return -1;
    }
    end_run_register(END_STOP_WORKERS, compress_pool_stop);
    return 0;
}

bool compress_pool_running()
{
    return pool != nullptr && !pool->workers.empty();
}

const pool_bounds& compress_pool_in_force()
{
    return pool->bounds;
}

void compress_pool_stop()
{
    if (!compress_pool_running())
        return;
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        pool->stopping = true;
        pool->stop = true;
        pool->queue.clear();
    }
    pool->work.notify_all();
    for (auto& w : pool->workers) {
        if (w->started)
            pthread_join(w->thread, nullptr);
        lzw_release(&w->tables);
    }
    pool->workers.clear();
    for (auto& job : pool->jobs)
        kept_release(&job->kept);
    pool->jobs.clear();
    pool->out = 0;
    pool->reserved = 0;
    pool->descriptors = 0;
}

// Whether a job that may keep this much in memory and hold this many
// descriptors may be handed over now: a job is free, and the memory the
// jobs out may keep leaves room for it, and so do the descriptors they and
// the caller's waiting files hold, where those are bounded (one job is
// always let through).
static bool room_for(int64_t memory, int descriptors, int other_descriptors)
{
    if (!compress_pool_running() || pool->out >= static_cast<int>(pool->jobs.size()))
        return false;
    std::lock_guard<std::mutex> hold(pool->lock);
    if (pool->out == 0)
        return true;
    if (pool->bounds.descriptors > 0 &&
        pool->descriptors + descriptors + other_descriptors > pool->bounds.descriptors)
        return false;
    return pool->reserved + memory <= pool->bounds.kept_in_flight;
}

// What a file of this size handed over to be coded may keep in memory.
static int64_t coding_reserve(int64_t size)
{
    return kept_memory_bound(size, pool->bounds.memory_per_job);
}

bool compress_pool_has_room(int64_t size, int other_descriptors)
{
    if (pool == nullptr)
        return false;
    int64_t memory = size > 0 ? coding_reserve(size) : pool->bounds.memory_per_job;
    return room_for(memory, CODING_DESCRIPTORS, other_descriptors);
}

bool compress_pool_has_room_for_read(int64_t size, int other_descriptors)
{
    return room_for(size + static_cast<int64_t>(READ_BEYOND), 1, other_descriptors);
}

// The first job not out, or nullptr.
static compress_job* free_job()
{
    for (auto& j : pool->jobs)
        if (!j->out)
            return j.get();
    return nullptr;
}

// Hand a job over to the workers: read whole (size bytes), or coded (size
// the size examined, -1 when not known). Returns the job (nullptr for
// none).
static compress_job* submit(compress_job* job, int fd, bool reads, int64_t size)
{
    if (job == nullptr)
        return nullptr;
    job->fd = fd;
    job->reads = reads;
    job->size = size;
    job->out = true;
    ++pool->out;
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        job->done = false;
        if (reads) {
            job->reserved = job->size + static_cast<int64_t>(READ_BEYOND);
            job->descriptors = 1;
        } else {
            job->reserved = size > 0 ? coding_reserve(size) : pool->bounds.memory_per_job;
            job->descriptors = CODING_DESCRIPTORS;
        }
        pool->reserved += job->reserved;
        pool->descriptors += job->descriptors;
        pool->queue.push_back(job);
        if (!job->reads || ++pool->unannounced >= READS_PER_WAKE) {
            wake = pool->idle > 0;
            pool->unannounced = 0;
        }
    }
    if (wake)
        pool->work.notify_one();
    return job;
}

compress_job* compress_pool_submit(int fd, int64_t size)
{
    return submit(free_job(), fd, false, size);
}

compress_job* compress_pool_submit_read(int fd, int64_t size)
{
    return submit(free_job(), fd, true, size);
}

compress_job* compress_pool_submit_open(int at, const char* name, const file_stat& examined,
                                        int64_t size)
{
    compress_job* job = free_job();
    if (job == nullptr)
        return nullptr;
    job->opens = true;
    job->at = at;
    job->name = name;
    job->examined = examined;
    return submit(job, -1, true, size);
}

int compress_job_fd(const compress_job* job)
{
    return job->fd;
}

bool compress_job_reads(const compress_job* job)
{
    return job->reads;
}

const read_outcome& compress_job_read(const compress_job* job)
{
    return job->read;
}

const unsigned char* compress_job_data(const compress_job* job)
{
    return job->data;
}

bool compress_job_done(compress_job* job)
{
    std::lock_guard<std::mutex> hold(pool->lock);
    return job->done;
}

// Wait until done() holds (under the pool's lock), acting on signals
// meanwhile. Returns nothing.
template <typename Done>
static void wait_until(Done done)
{
    std::unique_lock<std::mutex> hold(pool->lock);
    if (!done() && pool->unannounced > 0) {
        // Reads queued without a worker woken for them.
        pool->unannounced = 0;
        if (pool->idle > 0)
            pool->work.notify_all();
    }
    while (!done()) {
        pool->coded.wait_for(hold, WAIT_SLICE);
        if (done())
            break;
        // An interrupt or a termination is acted on while a large file is
        // being coded, as between the reads of the main thread's own.
        hold.unlock();
        poll_signals();
        hold.lock();
    }
}

void compress_pool_wait(compress_job* job)
{
    wait_until([job] { return job->done; });
}

unsigned long compress_pool_completions()
{
    std::lock_guard<std::mutex> hold(pool->lock);
    return pool->completions;
}

void compress_pool_wait_any(unsigned long seen)
{
    wait_until([seen] { return pool->completions != seen; });
}

const coded_file& compress_job_outcome(const compress_job* job)
{
    return job->outcome;
}

kept_data* compress_job_kept(compress_job* job)
{
    return &job->kept;
}

void compress_pool_release(compress_job* job)
{
    if (job->kept.memory_capacity > KEPT_MEMORY_KEPT || !job->keeps_memory)
        kept_release(&job->kept);
    else
        kept_clear(&job->kept);
    if (job->data_capacity > static_cast<size_t>(KEPT_MEMORY_KEPT) || !job->keeps_memory) {
        free(job->data);
        job->data = nullptr;
        job->data_capacity = 0;
    }
    job->fd = -1;
    job->opens = false;
    job->at = -1;
    job->out = false;
    --pool->out;
    std::lock_guard<std::mutex> hold(pool->lock);
    pool->reserved -= job->reserved;
    job->reserved = 0;
    pool->descriptors -= job->descriptors;
    job->descriptors = 0;
}
