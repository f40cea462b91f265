// Writing decompressed output on a thread of its own: a ring of slots the
// main thread fills with decoded units and the writer empties into the
// restored file. The writer touches only the ring, the file's descriptor and
// the file's outcome; it blocks every signal and never reports. The main
// thread reads the outcome and the events only after a synchronisation
// under the lock, when the writer has finished every unit handed over.
#include "restore/unit_writer.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <unistd.h>
#include <vector>

#include "base/end_run.h"
#include "base/signals.h"
#include "config/devtab.h"
#include "format/block.h"

// The ring holds about this many bytes of units, in at least MIN_SLOTS
// slots; larger units are written by the main thread itself.
static constexpr long RING_BYTES = 1 << 20;
static constexpr long MIN_SLOTS = 4;
static constexpr long MAX_SLOTS = 256;
static constexpr long LARGEST_UNIT = 4 << 20;

namespace {

struct slot {
    unsigned char* data = nullptr;
    long count = 0;
    bool last = false;
};

struct writer_state {
    pthread_t thread{};
    bool started = false;
    std::mutex lock;
    std::condition_variable filled;    // a slot was filled, or the writer is to stop
    std::condition_variable emptied;   // a slot was written
    bool writer_waiting = false;       // the writer sleeps on filled (under the lock)
    bool stopping = false;
    std::vector<slot> slots;
    long slot_size = 0;
    size_t head = 0;                   // next slot to write (the writer's)
    size_t tail = 0;                   // next slot to fill (the main thread's)
    size_t in_use = 0;                 // slots filled and not yet written
    // The file being written; set by the main thread while the ring is
    // empty, read by the writer.
    int fd = -1;
    bool make_holes = false;
    // What the writer met, read by the main thread after a synchronisation.
    unit_writer_result result;
    std::vector<unit_writer_event> events;
};

}  // namespace

// Never destroyed: no destructor runs at exit while the thread might exist.
static writer_state* writer;

int write_unit_whole(int fd, const unsigned char* data, long count)
{
    while (count > 0) {
        ssize_t n = write(fd, data, static_cast<size_t>(count));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return -1;
        }
        data += n;
        count -= n;
    }
    return 0;
}

// Put one unit into the file as the main thread's restore would: a hole
// for an all-zero unit that is not the last, else written; after a failed
// write nothing more. Events go to the list (under the lock). Returns
// nothing.
static void put_unit(const slot& s)
{
    unit_writer_result& r = writer->result;
    if (r.write_failed)
        return;
    if (writer->make_holes && !s.last && is_zero_block(s.data, static_cast<size_t>(s.count))) {
        if (lseek(writer->fd, s.count, SEEK_CUR) != -1) {
            ++r.holes;
            r.done += s.count;
            r.last_was_hole = true;
            return;
        }
        std::lock_guard<std::mutex> hold(writer->lock);
        writer->events.push_back(unit_writer_event{38, errno});
    }
    if (write_unit_whole(writer->fd, s.data, s.count) < 0) {
        std::lock_guard<std::mutex> hold(writer->lock);
        writer->events.push_back(unit_writer_event{40, errno});
        r.write_failed = true;
        return;
    }
    r.done += s.count;
    r.last_was_hole = false;
}

static void* writer_main(void*)
{
    std::unique_lock<std::mutex> hold(writer->lock);
    for (;;) {
        while (writer->in_use == 0 && !writer->stopping) {
            writer->writer_waiting = true;
            writer->filled.wait(hold);
            writer->writer_waiting = false;
        }
        if (writer->stopping)
            return nullptr;
        const slot& s = writer->slots[writer->head];
        hold.unlock();
        put_unit(s);
        hold.lock();
        if (writer->stopping)
            return nullptr;
        writer->head = (writer->head + 1) % writer->slots.size();
        --writer->in_use;
        writer->emptied.notify_one();
    }
}

// Start the thread once; returns 0 or -1.
static int start_writer()
{
    if (writer != nullptr && writer->started)
        return 0;
    if (writer == nullptr)
        writer = new writer_state;
    writer->stopping = false;
    if (start_worker_thread(&writer->thread, writer_main, nullptr) != 0)
        return -1;
    writer->started = true;
    end_run_register(END_STOP_WORKERS, unit_writer_stop);
    return 0;
}

// Slots of at least unit bytes; returns 0 or -1 (no memory).
static int make_slots(long unit)
{
    if (writer->slot_size >= unit && !writer->slots.empty())
        return 0;
    for (slot& s : writer->slots)
        free(s.data);
    writer->slots.clear();
    writer->slot_size = 0;
    long count = RING_BYTES / unit;
    count = count < MIN_SLOTS ? MIN_SLOTS : count > MAX_SLOTS ? MAX_SLOTS : count;
    for (long i = 0; i < count; ++i) {
        slot s;
        s.data = static_cast<unsigned char*>(malloc(static_cast<size_t>(unit)));
        if (s.data == nullptr) {
            for (slot& made : writer->slots)
                free(made.data);
            writer->slots.clear();
            return -1;
        }
        writer->slots.push_back(s);
    }
    writer->slot_size = unit;
    writer->head = writer->tail = writer->in_use = 0;
    return 0;
}

int unit_writer_begin(int fd, long unit, bool make_holes)
{
    if (gparams.QEBTHREADS < 2 || unit <= 0 || unit > LARGEST_UNIT)
        return -1;
    if (start_writer() < 0)
        return -1;
    std::lock_guard<std::mutex> hold(writer->lock);
    if (make_slots(unit) < 0)
        return -1;
    writer->fd = fd;
    writer->make_holes = make_holes;
    writer->result = unit_writer_result();
    writer->events.clear();
    return 0;
}

void unit_writer_put(const unsigned char* data, long count, bool last)
{
    std::unique_lock<std::mutex> hold(writer->lock);
    writer->emptied.wait(hold, [] { return writer->in_use < writer->slots.size(); });
    slot& s = writer->slots[writer->tail];
    hold.unlock();
    memcpy(s.data, data, static_cast<size_t>(count));
    s.count = count;
    s.last = last;
    hold.lock();
    writer->tail = (writer->tail + 1) % writer->slots.size();
    ++writer->in_use;
    if (writer->writer_waiting)
        writer->filled.notify_one();
}

void unit_writer_sync(void (*report_event)(const unit_writer_event& event))
{
    std::vector<unit_writer_event> events;
    {
        std::unique_lock<std::mutex> hold(writer->lock);
        writer->emptied.wait(hold, [] { return writer->in_use == 0; });
        events.swap(writer->events);
    }
    for (const unit_writer_event& e : events)
        report_event(e);
}

unit_writer_result unit_writer_end(void (*report_event)(const unit_writer_event& event))
{
    unit_writer_sync(report_event);
    std::lock_guard<std::mutex> hold(writer->lock);
    writer->fd = -1;
    return writer->result;
}

void unit_writer_stop()
{
    if (writer == nullptr || !writer->started)
        return;
    {
        std::lock_guard<std::mutex> hold(writer->lock);
        writer->stopping = true;
        writer->in_use = 0;  // what is not written yet is given up
    }
    writer->filled.notify_one();
    pthread_join(writer->thread, nullptr);
    writer->started = false;
    writer->head = writer->tail = 0;
    writer->events.clear();
}
