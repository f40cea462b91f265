// The writer thread and the queue of parts it works through. A part is one
// write of a file's data, marked as the file's first (it brings the file)
// and last (it ends it) where it is. The writer touches only the parts it
// has not marked done and the files they bring; it blocks every signal and
// never reports. The main thread pushes and pops parts (popping only those
// done) and reads a part's events only once it is done, under the lock.
// Where more threads may run, helper threads do ahead of the writer the
// work of parts that needs nothing from the parts before them, side by
// side: whole stored streams are decoded oldest first, for the writer
// that is busy writing waits for each; comparisons of files are taken
// newest first, a batch at a time, while the writer (which has nothing
// else to do then) makes the oldest itself when it gets to them first, so
// that it waits only for one a helper is making and neither wakes the
// other for every part. A helper touches nothing but its parts.
#include "restore/file_writer.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/end_run.h"
#include "base/messages.h"
#include "base/privilege.h"
#include "base/signals.h"
#include "codec/lzw.h"
#include "config/devtab.h"
#include "format/block.h"
#include "restore/unit_writer.h"

// What may wait for the writer: the memory of the parts, their number, the
// files open for them, and the directories whose descriptors it is to
// close. Beyond any of them the main thread waits until the writer has
// brought all four down to half, so that it waits seldom (and is woken
// once) rather than for every part. Every descriptor of the process stays
// below the remote range (sys/timed.h): the held chain of directories
// takes up to 64, and an archive volume must still be opened.
static constexpr size_t WAITING_BYTES_MAX = 8u << 20;
static constexpr size_t WAITING_PARTS_MAX = 512;
static constexpr size_t WAITING_FILES_MAX = 32;
static constexpr size_t WAITING_DIRS_MAX = 8;
// Descriptors the rest of the run may hold besides (the held chain, the
// archive, side files): a lower limit on open files takes the room from
// the writer's files, and without room for two no file is handed.
static constexpr long OTHER_DESCRIPTORS = 96;
// A sleeping writer is woken once this many parts or bytes wait (or when
// the main thread waits for it), not for every part: most files are small,
// and a wake per file would cost two more system calls each.
static constexpr size_t WAKE_PARTS = 8;
static constexpr size_t WAKE_BYTES = 1u << 20;
// A sleeping helper is woken once this many parts wait for one, or when
// the writer is woken or waits for one.
static constexpr size_t WAKE_STREAMS = 4;
static constexpr size_t WAKE_JOBS = 32;
// Comparisons a helper takes at once, and how many helpers make them: the
// comparisons of one directory all go through its one descriptor and
// entries, and beyond one helper besides the writer the threads spend
// more time meeting there (and at the queue's lock) than they save.
static constexpr size_t HELPER_BATCH = 16;
static constexpr int JOB_HELPERS = 1;

namespace {

// Data of one write, not initialised when it is taken.
struct write_data {
    std::unique_ptr<unsigned char[]> bytes;
    size_t size = 0;
    size_t room = 0;
};

struct writer_part {
    std::shared_ptr<handed_file> file;
    bool begins = false;            // brings the file
    bool ends = false;              // ends it; complete tells how
    bool complete = false;
    bool has_write = false;
    bool unit = false;              // a decoded unit: written whole
    bool hole = false;              // an all-zero unit to skip
    write_data data;
    bool decoded = false;           // the last part of decoded data
    int64_t expected = 0;           // its file's size
    const char* reason = nullptr;   // why its decoding failed, or nullptr
    // Work a helper does ahead (a stream, or the job), and whether it is
    // done (under the lock).
    bool ahead = false;
    bool ahead_taken = false;       // a helper (or the writer) is doing it
    bool ahead_done = false;
    // A whole stored stream in data, which a helper decodes into units as
    // the main thread's decoding would hand them.
    bool stream = false;
    long stream_unit = 0;           // bytes of a unit (the last shorter)
    bool stream_holes = false;      // all-zero units but the last become holes
    std::vector<unsigned char> units;  // the units, one after another
    std::vector<long> unit_sizes;
    stream_reading reading;         // where the stream lay
    int64_t pulled = 0;             // data blocks of it the decoder took
    std::unique_ptr<dir_act> dir;   // an act on a directory instead
    std::unique_ptr<writer_job> job;   // or other work
    bool done = false;              // the writer's, under the lock
    std::vector<writer_event> events;   // the writer's; read once done
    std::vector<held_message> held;     // the main thread's messages after it
};

// A helper thread and its own decoding memory.
struct helper {
    pthread_t thread{};
    lzw_tables tables;
    std::vector<unsigned char> outbuf;  // one unit
};

struct writer_state {
    pthread_t thread{};
    bool started = false;
    std::mutex lock;
    std::condition_variable work;      // parts wait, or the writer is to stop
    std::condition_variable progress;  // a part is done
    bool writer_waiting = false;
    // The helpers, and the parts whose work waits for one, oldest first, by
    // sequence number.
    std::vector<std::unique_ptr<helper>> helpers;
    helper own;                        // the writer's, for the comparisons it makes
    bool helpers_refused = false;      // no thread to be had: the writer does the jobs
    bool tables_had = false;           // every helper has its decoding tables
    bool tables_refused = false;       // they could not be had: the main thread decodes
    std::condition_variable ahead_work;  // work waits, or the helpers are to stop
    std::condition_variable ahead_done;  // a helper finished a part
    int helpers_waiting = 0;
    int job_helpers = 0;               // helpers making comparisons now
    bool writer_waits_ahead = false;
    std::deque<uint64_t> streams;      // streams to decode
    std::deque<uint64_t> jobs;         // comparisons to make
    bool main_waiting = false;
    bool stopping = false;
    std::deque<writer_part> parts;
    uint64_t front_seq = 0;            // sequence number of parts.front()
    uint64_t next_seq = 0;             // the next part for the writer
    size_t waiting_bytes = 0;          // data of the parts not done
    size_t waiting_files = 0;          // files begun and not finished by the writer
    size_t waiting_dirs = 0;           // directory acts not done that close their descriptor
    // While the main thread waits: what it waits for (at most so many
    // parts, bytes, files and directories not done).
    size_t want_parts = 0, want_bytes = 0, want_files = 0, want_dirs = 0;
    size_t files_max = WAITING_FILES_MAX;  // as many as the limit on open files leaves
    // The main thread's own.
    writer_part current;               // the part being filled
    bool file_open = false;            // a file begun and not ended
    std::vector<write_data> spare;     // data of delivered parts, to be used again
    // The writer's own: the file its parts are for.
    handed_file* file = nullptr;
    bool failed = false;               // a write failed (E040): nothing more is written
    bool short_write = false;          // a write was short: nothing more is written
    int64_t done = 0;                  // bytes of decoded units restored (holes included)
    bool last_was_hole = false;        // the last decoded unit was a hole
};

}  // namespace

// Never destroyed: no destructor runs at exit while the thread might exist.
static writer_state* writer;

// A decoded unit: a hole where asked and the position can move, else
// written whole. Returns nothing.
static void put_unit(writer_part& part, const unsigned char* data, long count, bool hole)
{
    writer_state& w = *writer;
    if (hole) {
        if (lseek(w.file->fd, count, SEEK_CUR) != -1) {
            w.done += count;
            w.last_was_hole = true;
            return;
        }
        part.events.push_back(writer_event{38, errno});
    }
    if (write_unit_whole(w.file->fd, data, count) < 0) {
        part.events.push_back(writer_event{40, errno});
        w.failed = true;
        return;
    }
    w.done += count;
    w.last_was_hole = false;
}

// The units the decoder made of a stream, each as it would have come as a
// part of its own: a hole when asked for, all zero and not the last;
// nothing more is written after a failure. Returns nothing.
static void put_stream(writer_part& part)
{
    writer_state& w = *writer;
    int64_t handed = 0;
    const unsigned char* data = part.units.data();
    for (long count : part.unit_sizes) {
        bool last = handed + count >= part.expected;
        bool hole = part.stream_holes && !last && is_zero_block(data, static_cast<size_t>(count));
        handed += count;
        if (!w.failed && !w.short_write)
            put_unit(part, data, count, hole);
        data += count;
    }
}

// One write of stored data, as the main thread makes it: a short one
// ends the writing as a failed one does. Returns nothing.
static void put_write(writer_part& part)
{
    writer_state& w = *writer;
    ssize_t n;
    while ((n = write(w.file->fd, part.data.bytes.get(), part.data.size)) < 0 && errno == EINTR) {
    }
    if (n < 0) {
        part.events.push_back(writer_event{40, errno});
        w.failed = true;
    } else if (static_cast<size_t>(n) < part.data.size) {
        w.short_write = true;
    }
}

// Whether the file of the last part is complete; for decoded data, first
// the length a final hole leaves and E088. Returns true or false.
static bool file_complete(writer_part& part)
{
    writer_state& w = *writer;
    if (!part.decoded)
        return part.complete && !w.failed && !w.short_write;
    if (w.last_was_hole) {
        off_t end = lseek(w.file->fd, 0, SEEK_CUR);
        if (end == -1 || ftruncate(w.file->fd, end) != 0)
            part.events.push_back(writer_event{40, errno});
    }
    const char* reason = part.reason != nullptr ? part.reason : w.failed ? "write error" : nullptr;
    if (reason != nullptr)
        part.events.push_back(writer_event{88, 0, reason});
    return w.done >= part.expected;
}

// What one part asks of the file: its write, as the main thread makes it
// (after a failure nothing more is written), and at the last part its
// finish. Returns nothing.
static void do_part(writer_part& part)
{
    writer_state& w = *writer;
    if (part.dir != nullptr) {
        part.dir->run(*part.dir, &part.events);
        return;
    }
    if (part.job != nullptr) {
        if (!part.ahead)
            part.job->run(part.job->data.get(), &part.events);
        return;
    }
    if (part.begins) {
        w.file = part.file.get();
        w.failed = w.short_write = w.last_was_hole = false;
        w.done = 0;
    }
    if (part.stream) {
        put_stream(part);
    } else if (part.has_write && !w.failed && !w.short_write) {
        if (part.unit)
            put_unit(part, part.data.bytes.get(), static_cast<long>(part.data.size), part.hole);
        else
            put_write(part);
    }
    if (part.ends) {
        w.file->finish(*w.file, file_complete(part), &part.events);
        w.file = nullptr;
    }
}

// Whether what the main thread waits for has come (under the lock).
static bool main_may_go();

// The memory a part keeps while it waits: its data, and for a stream the
// units it is decoded into (at most the file's size).
static size_t part_bytes(const writer_part& part)
{
    return part.data.size + (part.stream ? static_cast<size_t>(part.expected) : 0) +
           (part.job != nullptr ? part.job->bytes : 0);
}

// What the decoder works on: the part, whose stream is its input, given
// at once, and whose units are its output.
struct stream_work {
    writer_part* part;
    bool given;
};

static long give_stream(void* context, const unsigned char** data)
{
    auto* work = static_cast<stream_work*>(context);
    writer_part& part = *work->part;
    if (part.reading.per_buffer == 0) {
        // In the header: all at once.
        if (work->given)
            return 0;
        work->given = true;
        *data = part.data.bytes.get();
        return static_cast<long>(part.data.size);
    }
    // A data block at a time, and none once the file is whole, as the
    // main thread's decoding takes them from the archive.
    size_t used = static_cast<size_t>(part.pulled) * BLOCK_DATA_SIZE;
    if (used >= part.data.size || static_cast<int64_t>(part.units.size()) >= part.expected)
        return 0;
    size_t left = part.data.size - used;
    *data = part.data.bytes.get() + used;
    ++part.pulled;
    return static_cast<long>(left < BLOCK_DATA_SIZE ? left : BLOCK_DATA_SIZE);
}

static int take_unit(void* context, const unsigned char* data, long count)
{
    writer_part& part = *static_cast<stream_work*>(context)->part;
    part.units.insert(part.units.end(), data, data + count);
    part.unit_sizes.push_back(count);
    return 0;
}

// Decode a stream part into its units, and why decoding failed where it
// did (as the main thread's decoding gives it). Returns nothing.
static void decode_stream(writer_part& part, helper& h)
{
    if (h.outbuf.size() < static_cast<size_t>(part.stream_unit))
        h.outbuf.resize(static_cast<size_t>(part.stream_unit));
    // A stream asking for too wide a code: the main thread reported it.
    const unsigned char* head = part.data.bytes.get();
    if (part.data.size >= 3 && head[0] == LZW_MAGIC_1 && head[1] == LZW_MAGIC_2 &&
        (head[2] & LZW_BITS_MASK) > LZW_MAX_BITS) {
        if (part.reason == nullptr)
            part.reason = "bad number of bits";
        part.pulled = part.reading.per_buffer > 0 ? 1 : 0;  // the block with the stream's header
        return;
    }
    part.units.reserve(static_cast<size_t>(part.expected));
    stream_work work{&part, false};
    lzw_io io;
    io.input = give_stream;
    io.output = take_unit;
    io.context = &work;
    io.coder = &h.tables;
    io.tables = nullptr;
    if (lzw_decompress(&io, part.expected, h.outbuf.data(), part.stream_unit) < 0 && part.reason == nullptr)
        part.reason = io.reason != nullptr ? io.reason : "decompression failed";
}

// Wake a sleeping helper when there is work one may take (under the lock).
// Returns nothing.
static void wake_helper()
{
    writer_state& w = *writer;
    if (w.helpers_waiting > 0 && (!w.streams.empty() || (!w.jobs.empty() && w.job_helpers < JOB_HELPERS)))
        w.ahead_work.notify_one();
}

// The work a part has done ahead. Returns nothing.
static void do_ahead(writer_part& part, helper& h)
{
    if (part.stream)
        decode_stream(part, h);
    else
        part.job->run(part.job->data.get(), &part.events);
}

static void* helper_main(void* arg)
{
    helper& h = *static_cast<helper*>(arg);
    writer_state& w = *writer;
    std::unique_lock<std::mutex> hold(w.lock);
    for (;;) {
        while (w.streams.empty() && (w.jobs.empty() || w.job_helpers >= JOB_HELPERS) && !w.stopping) {
            ++w.helpers_waiting;
            w.ahead_work.wait(hold);
            --w.helpers_waiting;
        }
        if (w.stopping)
            return nullptr;
        // The parts stay where they are until the writer is done with them.
        writer_part* taken[HELPER_BATCH];
        size_t count = 0;
        if (!w.streams.empty()) {
            taken[count++] = &w.parts[w.streams.front() - w.front_seq];
            w.streams.pop_front();
        } else {
            // Several at a time, so that the helpers seldom meet at the lock.
            while (count < HELPER_BATCH && !w.jobs.empty()) {
                taken[count++] = &w.parts[w.jobs.back() - w.front_seq];
                w.jobs.pop_back();
            }
            ++w.job_helpers;
        }
        bool jobs = taken[0]->job != nullptr;
        for (size_t i = 0; i < count; ++i)
            taken[i]->ahead_taken = true;
        hold.unlock();
        for (size_t i = count; i-- > 0;)
            do_ahead(*taken[i], h);
        hold.lock();
        for (size_t i = 0; i < count; ++i)
            taken[i]->ahead_done = true;
        if (jobs)
            --w.job_helpers;
        if (w.writer_waits_ahead)
            w.ahead_done.notify_one();
    }
}

static void* writer_main(void*)
{
    writer_state& w = *writer;
    std::unique_lock<std::mutex> hold(w.lock);
    for (;;) {
        while (w.next_seq == w.front_seq + w.parts.size() && !w.stopping) {
            w.writer_waiting = true;
            w.work.wait(hold);
            w.writer_waiting = false;
        }
        if (w.stopping)
            return nullptr;
        writer_part& part = w.parts[w.next_seq - w.front_seq];
        if (part.ahead && !part.ahead_taken && !part.stream) {
            // No helper got to this comparison: the oldest waiting, at the
            // front (helpers take from the back).
            auto waiting = std::find(w.jobs.begin(), w.jobs.end(), w.next_seq);
            if (waiting != w.jobs.end())
                w.jobs.erase(waiting);
            part.ahead_taken = true;
            hold.unlock();
            do_ahead(part, w.own);
            hold.lock();
            part.ahead_done = true;
        }
        while (part.ahead && !part.ahead_done && !w.stopping) {
            wake_helper();
            w.writer_waits_ahead = true;
            w.ahead_done.wait(hold);
            w.writer_waits_ahead = false;
        }
        if (w.stopping)
            return nullptr;
        hold.unlock();
        do_part(part);
        hold.lock();
        part.done = true;
        ++w.next_seq;
        w.waiting_bytes -= part_bytes(part);
        w.waiting_files -= part.ends;
        w.waiting_dirs -= part.dir != nullptr && part.dir->close;
        if (w.main_waiting && main_may_go()) {
            // Woken outside the lock, which it takes at once.
            w.main_waiting = false;
            hold.unlock();
            w.progress.notify_one();
            hold.lock();
        }
    }
}

// A child process (the double-buffering process) has no writer thread: it
// forgets the one of its parent, whose files and messages are the
// parent's. Returns nothing.
static void forget_writer_in_child()
{
    writer = nullptr;
    set_held_flush(nullptr);
    end_run_register(END_FINISH_HANDED_FILES, nullptr);
    if (messages_held())
        hold_messages(nullptr);
}

// Start the thread once; returns 0 or -1.
static int start_writer()
{
    if (writer != nullptr && writer->started)
        return 0;
    static bool no_room = false;  // asked once: the limit does not rise within a run
    struct rlimit open_files;
    long room = WAITING_FILES_MAX;
    if (!no_room && getrlimit(RLIMIT_NOFILE, &open_files) == 0 && open_files.rlim_cur != RLIM_INFINITY)
        room = (static_cast<long>(open_files.rlim_cur) - OTHER_DESCRIPTORS) / 2;
    no_room = no_room || room < 2;
    if (no_room)
        return -1;
    if (writer == nullptr) {
        writer = new writer_state;
        static bool fork_handled = false;
        if (!fork_handled)
            pthread_atfork(nullptr, nullptr, forget_writer_in_child);
        fork_handled = true;
    }
    writer->files_max = room < static_cast<long>(WAITING_FILES_MAX) ? static_cast<size_t>(room) : WAITING_FILES_MAX;
    writer->stopping = false;
    if (start_worker_thread(&writer->thread, writer_main, nullptr) != 0)
        return -1;
    writer->started = true;
    set_held_flush(file_writer_sync);
    end_run_register(END_FINISH_HANDED_FILES, file_writer_end_run);
    return 0;
}

// Parts pushed and not done (under the lock).
static size_t undone_parts()
{
    return static_cast<size_t>(writer->front_seq + writer->parts.size() - writer->next_seq);
}

static bool main_may_go()
{
    writer_state& w = *writer;
    return undone_parts() <= w.want_parts && w.waiting_bytes <= w.want_bytes &&
           w.waiting_files <= w.want_files && w.waiting_dirs <= w.want_dirs;
}

// Wait under the lock until at most so many parts, bytes, files and
// directories are not done, waking the writer first. Returns nothing.
static void wait_for_writer(std::unique_lock<std::mutex>& hold, size_t parts, size_t bytes, size_t files,
                            size_t dirs)
{
    writer_state& w = *writer;
    w.want_parts = parts;
    w.want_bytes = bytes;
    w.want_files = files;
    w.want_dirs = dirs;
    while (!main_may_go()) {
        if (w.writer_waiting)
            w.work.notify_one();
        wake_helper();
        w.main_waiting = true;
        w.progress.wait(hold);
    }
    w.main_waiting = false;
}

// Wait, when the writer has as much to do as may wait, until it is down to
// half. Returns nothing.
static void wait_for_room(std::unique_lock<std::mutex>& hold)
{
    writer_state& w = *writer;
    if (undone_parts() < WAITING_PARTS_MAX && w.waiting_bytes < WAITING_BYTES_MAX &&
        w.waiting_files < w.files_max && w.waiting_dirs < WAITING_DIRS_MAX)
        return;
    wait_for_writer(hold, WAITING_PARTS_MAX / 2, WAITING_BYTES_MAX / 2, w.files_max / 2, WAITING_DIRS_MAX / 2);
}

// Wait until the writer has done everything pushed: every file but the
// one the main thread is still handing is finished. Returns nothing.
static void wait_for_all(std::unique_lock<std::mutex>& hold)
{
    wait_for_writer(hold, 0, 0, writer->file_open ? 1 : 0, 0);
}

// The main thread's messages go behind the part pushed last while any
// waits. Returns nothing.
static void hold_behind_last()
{
    hold_messages(writer->parts.empty() ? nullptr : &writer->parts.back().held);
}

// Report what a delivered part met, then what was held behind it; checks
// applies the warning and error limits. Returns nothing.
static void deliver_part(writer_part& part, bool checks)
{
    for (const writer_event& e : part.events) {
        // Formatted as report_message would, and delivered as held
        // messages are, so that the limits apply only when asked.
        std::vector<held_message> formatted;
        hold_messages(&formatted);
        errno = e.error;
        const std::string& path = part.dir != nullptr ? part.dir->path : part.job != nullptr ? part.job->path
                                                                                               : part.file->path;
        report_message(e.message, e.first.empty() ? path.c_str() : e.first.c_str(), e.text);
        hold_messages(nullptr);
        for (const held_message& m : formatted)
            deliver_held_message(m, checks);
    }
    if (part.job != nullptr && part.job->done != nullptr)
        part.job->done(part.job->data.get());
    if (part.stream)
        file_writer_give_back(part.reading, part.pulled);
    for (const held_message& m : part.held)
        deliver_held_message(m, checks);
}

void file_writer_give_back(const stream_reading& r, int64_t pulled)
{
    if (r.per_buffer <= 0 || block_io.give_back == nullptr)
        return;
    int64_t passed = (r.header_index + r.data_blocks + 1) / r.per_buffer - (r.header_index + pulled) / r.per_buffer - 1;
    if (passed > 0)
        block_io.give_back(passed * r.per_buffer);
}

// Deliver the parts done, oldest first. A part leaves the queue before it
// is delivered: a limit reached meanwhile ends the run, whose end delivers
// the rest. Returns nothing.
static void deliver_done(bool checks)
{
    writer_state& w = *writer;
    for (;;) {
        writer_part part;
        {
            std::lock_guard<std::mutex> hold(w.lock);
            if (w.parts.empty() || !w.parts.front().done)
                break;
            part = std::move(w.parts.front());
            w.parts.pop_front();
            ++w.front_seq;
        }
        hold_messages(nullptr);
        int saved = errno;
        deliver_part(part, checks);
        errno = saved;
        if (part.data.room != 0 && w.spare.size() < 8) {
            part.data.size = 0;
            w.spare.push_back(std::move(part.data));
        }
    }
    hold_behind_last();
}

// Push a part. Waits while the writer has too much to do. Returns
// nothing.
static void push_part(writer_part&& part)
{
    writer_state& w = *writer;
    bool wake;
    {
        std::unique_lock<std::mutex> hold(w.lock);
        wait_for_room(hold);
        w.waiting_bytes += part_bytes(part);
        w.waiting_dirs += part.dir != nullptr && part.dir->close;
        bool ahead = part.ahead;
        std::deque<uint64_t>& queue = part.stream ? w.streams : w.jobs;
        if (ahead)
            queue.push_back(w.front_seq + w.parts.size());
        w.parts.push_back(std::move(part));
        wake = w.writer_waiting && (undone_parts() >= WAKE_PARTS || w.waiting_bytes >= WAKE_BYTES);
        // The helpers keep ahead of the writer.
        if (ahead && (queue.size() >= (&queue == &w.streams ? WAKE_STREAMS : WAKE_JOBS) || wake || w.writer_waits_ahead))
            wake_helper();
    }
    if (wake)
        w.work.notify_one();
    hold_behind_last();
}

// Push the part being filled and start the next of the same file. What is
// done is delivered first and its memory taken back: a large file is many
// parts, and the next file may be far. Returns nothing.
static void push_current()
{
    writer_state& w = *writer;
    deliver_done(true);
    std::shared_ptr<handed_file> file = w.current.file;
    push_part(std::move(w.current));
    w.current = writer_part();
    w.current.file = std::move(file);
}

bool file_writer_usable()
{
    if (gparams.QEBTHREADS < 2 || program_ids_waiting() || start_writer() != 0)
        return false;
    // The file is opened next: not beyond the files that may wait.
    std::unique_lock<std::mutex> hold(writer->lock);
    wait_for_room(hold);
    return true;
}

void file_writer_begin(handed_file&& file)
{
    writer_state& w = *writer;
    deliver_done(true);
    w.current = writer_part();
    w.current.file = std::make_shared<handed_file>(std::move(file));
    w.current.begins = true;
    w.file_open = true;
    std::lock_guard<std::mutex> hold(w.lock);
    ++w.waiting_files;
}

// The data of the part being filled, room for bytes taken (from a spare
// one where it fits). Returns its bytes.
static unsigned char* take_data(size_t bytes)
{
    writer_state& w = *writer;
    write_data& data = w.current.data;
    if (data.room < bytes) {
        if (!w.spare.empty() && w.spare.back().room >= bytes) {
            data = std::move(w.spare.back());
            w.spare.pop_back();
        } else {
            data.bytes.reset(new unsigned char[bytes]);
            data.room = bytes;
        }
    }
    data.size = bytes;
    w.current.has_write = true;
    return data.bytes.get();
}

void file_writer_write(const struct iovec* pieces, int count, size_t bytes)
{
    unsigned char* to = take_data(bytes);
    for (int i = 0; i < count; ++i) {
        memcpy(to, pieces[i].iov_base, pieces[i].iov_len);
        to += pieces[i].iov_len;
    }
    push_current();
}

void file_writer_unit(const unsigned char* data, long count, bool hole)
{
    memcpy(take_data(static_cast<size_t>(count)), data, static_cast<size_t>(count));
    writer->current.unit = true;
    writer->current.hole = hole;
    push_current();
}

// Start the helpers the thread count leaves beside the main thread and the
// writer, once (as many as can be had). Returns true when there is one.
static bool start_helpers()
{
    writer_state& w = *writer;
    if (!w.helpers.empty())
        return true;
    if (w.helpers_refused || !w.started)
        return false;
    int wanted = gparams.QEBTHREADS - 2;
    while (static_cast<int>(w.helpers.size()) < wanted) {
        auto h = std::make_unique<helper>();
        if (start_worker_thread(&h->thread, helper_main, h.get()) != 0)
            break;
        w.helpers.push_back(std::move(h));
    }
    w.helpers_refused = w.helpers.empty();
    return !w.helpers.empty();
}

bool file_writer_decodes()
{
    if (writer == nullptr || !writer->started || !start_helpers())
        return false;
    writer_state& w = *writer;
    if (!w.tables_had && !w.tables_refused) {
        // The widest table once: a stream never asks a helper for memory.
        for (auto& h : w.helpers)
            if (lzw_reserve(&h->tables, LZW_MAX_BITS, nullptr) != 0)
                w.tables_refused = true;
        w.tables_had = !w.tables_refused;
    }
    return w.tables_had;
}

unsigned char* file_writer_stream(size_t bytes, int64_t expected, long unit, bool holes,
                                  const stream_reading& reading)
{
    writer_state& w = *writer;
    unsigned char* room = take_data(bytes);
    w.current.has_write = false;
    w.current.stream = true;
    w.current.ahead = true;
    w.current.expected = expected;
    w.current.stream_unit = unit;
    w.current.stream_holes = holes;
    w.current.reading = reading;
    return room;
}

void file_writer_end_decoded(int64_t expected, const char* reason)
{
    writer_state& w = *writer;
    w.current.decoded = true;
    w.current.expected = expected;
    w.current.reason = reason;
    file_writer_end(true);
}

void file_writer_end(bool complete)
{
    writer_state& w = *writer;
    w.current.ends = true;
    w.current.complete = complete;
    w.file_open = false;
    push_current();
    w.current = writer_part();
}

// Wait for every part pushed, then deliver them all. Returns nothing.
static void finish_all(bool checks)
{
    writer_state& w = *writer;
    {
        std::unique_lock<std::mutex> hold(w.lock);
        wait_for_all(hold);
    }
    deliver_done(checks);
}

bool file_writer_queue_dir_act(const dir_act& act)
{
    if (!file_writer_pending())
        return false;
    deliver_done(true);
    writer_part part;
    part.dir = std::make_unique<dir_act>(act);
    push_part(std::move(part));
    return true;
}

void file_writer_queue_job(writer_job&& job)
{
    deliver_done(true);
    writer_part part;
    part.job = std::make_unique<writer_job>(std::move(job));
    part.ahead = start_helpers();
    push_part(std::move(part));
}

bool file_writer_pending()
{
    return writer != nullptr && !writer->parts.empty();
}

void file_writer_sync()
{
    if (!file_writer_pending())
        return;
    finish_all(true);
}

// Stop the thread (nothing is waiting for it). Returns nothing.
static void stop_writer()
{
    writer_state& w = *writer;
    {
        std::lock_guard<std::mutex> hold(w.lock);
        w.stopping = true;
    }
    w.work.notify_one();
    w.ahead_done.notify_one();
    w.ahead_work.notify_all();
    pthread_join(w.thread, nullptr);
    w.started = false;
    for (auto& h : w.helpers) {
        pthread_join(h->thread, nullptr);
        lzw_release(&h->tables);
    }
    w.helpers.clear();
    w.tables_had = false;
    w.streams.clear();
    w.jobs.clear();
    set_held_flush(nullptr);
}

void file_writer_end_run()
{
    if (writer == nullptr || !writer->started)
        return;
    writer_state& w = *writer;
    if (w.file_open)
        file_writer_end(false);
    finish_all(false);
    hold_messages(nullptr);
    stop_writer();
}

void file_writer_reset_for_tests()
{
    if (writer == nullptr)
        return;
    if (writer->started) {
        // Nothing pushed is left undone: every part is finished first, so
        // no descriptor is left to the thread.
        std::unique_lock<std::mutex> hold(writer->lock);
        wait_for_all(hold);
        hold.unlock();
        stop_writer();
    }
    if (messages_held())
        hold_messages(nullptr);
    writer->parts.clear();
    writer->front_seq = writer->next_seq = 0;
    writer->waiting_bytes = writer->waiting_files = writer->waiting_dirs = 0;
    writer->current = writer_part();
    writer->file_open = false;
    writer->spare.clear();
}
