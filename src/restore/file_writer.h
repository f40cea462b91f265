// Finishing restored files on a thread of their own: once the main thread
// has made a new file and taken its data from the archive, a writer thread
// writes the data, gives the file its owner, mode and times and closes it,
// while the main thread goes on to the next entries. Most of a restore's
// time is spent in those system calls, so the two threads share it.
//
// The writer makes the same write calls, with the same data, in the same
// order as the main thread would: on a full file system the same files
// fail at the same bytes. It never reports: what it met waits as events
// with the part of the file it belongs to, and whatever the main thread
// reports meanwhile is held behind the part handed last, so that every
// message comes out in the order one thread gives. What the main thread
// does to a directory (its times put back, its archived mode, its close)
// goes into the queue behind the files made in it; anything else that
// looks at what the writer may still act on (a name already taken, a hard
// link, a question to the operator, a fork, the end of the pass or of the
// run) waits for it first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <sys/uio.h>
#include <vector>

// What the writer met, in order: a message and the errno it shows.
struct writer_event {
    int message = 0;
    int error = 0;
    const char* text = nullptr;  // the message's second argument, where it has one
    std::string first;           // its first argument when not the path of the part
    writer_event(int message_ = 0, int error_ = 0, const char* text_ = nullptr)
        : message(message_), error(error_), text(text_)
    {
    }
};

// Owner, mode and times for a file, as the main thread decided them.
struct attribute_plan {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    bool lose_setuid = false;  // W021 comes before the owner is given
    bool lose_setgid = false;  // W022 likewise
    int64_t atime = 0;
    int64_t mtime = 0;
};

struct handed_file;
// Runs on the writer once a file's data is written: with complete, gives
// the attributes and closes the file; else drops it as incomplete (closed
// and removed). What it meets goes to events. Returns nothing.
typedef void (*finish_handed)(handed_file& file, bool complete, std::vector<writer_event>* events);

// A new file the main thread made and hands over.
struct handed_file {
    int fd = -1;             // the file, the writer's from now on
    int dir = -1;            // the held directory it was made in
    std::string name;        // its name there
    std::string path;        // the entry's path, for messages
    bool attributes = false; // plan is to be given
    attribute_plan plan;
    finish_handed finish = nullptr;
};

// An act on a held directory, made by the writer once the parts handed
// before it are done, as the main thread would have made it at that point.
struct dir_act {
    int fd = -1;
    bool put_back_times = false;  // the archived times below go back on it
    int64_t atime = 0;
    int64_t mtime = 0;
    int mode_later = -1;          // the archived mode it is given now (W041), or -1
    bool close = false;           // the descriptor is closed after
    std::string path;             // names it in W041
    // Makes the act; what it meets goes to events, or is reported when
    // events is null.
    void (*run)(const dir_act& act, std::vector<writer_event>* events) = nullptr;
};

// Other work that must come in turn with the files and acts handed (the
// comparison of a file with its archived data): run on the writer, what it
// meets going to events, reported with path; then, on the main thread once
// those are reported, done. data is the work's own, bytes its size.
struct writer_job {
    void (*run)(void* data, std::vector<writer_event>* events) = nullptr;
    void (*done)(void* data) = nullptr;
    std::shared_ptr<void> data;
    size_t bytes = 0;
    std::string path;
};

// Whether files may be handed in this run: more than one thread, the ids
// of the run never switched for moments (see program_ids_waiting), as they
// would then change under the writer, and the thread running (started
// here). When as many files wait as may, waits until the writer has
// finished half of them, so that the file may be opened. Returns true or
// false.
bool file_writer_usable();
// Hand a file just made (file_writer_usable said so; its descriptor is the
// writer's from now on); its data follows. Reports what earlier files met when that is known. Returns
// nothing.
void file_writer_begin(handed_file&& file);
// One write of the file's data as the main thread would make it (the
// pieces are copied). Returns nothing.
void file_writer_write(const struct iovec* pieces, int count, size_t bytes);
// One unit of decoded data (copied), written whole as the decoder's
// output is; hole: an all-zero unit that is skipped by moving the file's
// position instead (written after E038 where that fails). Returns nothing.
void file_writer_unit(const unsigned char* data, long count, bool hole);
// The file's data is all handed (complete), or ended early: the file is
// dropped (W019). Returns nothing.
void file_writer_end(bool complete);
// Whether a thread of its own may decode whole stored streams for the
// writer (a third thread allowed, and its thread and tables had). Returns
// true or false.
bool file_writer_decodes();
// Where the stored data of a file handed whole lay in the archive: the
// place of its header in its buffer, the data blocks up to the next header
// and the blocks of a buffer (0: the data lies in the header). The work
// done elsewhere counts the data blocks it takes as one thread would take
// them from the archive; the blocks after the last of them, in the buffers
// before the one of the next header, are blocks one thread would have
// passed over unread, and are given back to the count of blocks read when
// the file is delivered.
struct stream_reading {
    int64_t header_index = 0;
    int64_t data_blocks = 0;
    int per_buffer = 0;
};
// Give back the blocks one thread would have passed over, for stored data
// that lay at reading, of which the work took pulled data blocks. Returns
// nothing.
void file_writer_give_back(const stream_reading& reading, int64_t pulled);
// The whole stored stream of the file being handed, bytes long, for the
// decoder: decoded into units of unit bytes (the last shorter) for a file
// of expected bytes, all-zero ones but the last becoming holes with holes,
// and written as file_writer_unit writes them; file_writer_end_decoded
// follows, and its reason is the decoding's when it gives none. Returns
// the room the caller fills with the stream.
unsigned char* file_writer_stream(size_t bytes, int64_t expected, long unit, bool holes,
                                  const stream_reading& reading = stream_reading());
// The end of a file whose data was handed in decoded units: a hole at its
// end gives it its length, E088 tells why decoding failed (reason, or the
// writer's own "write error"), and the file is finished when expected
// bytes were restored, else dropped (W019). Returns nothing.
void file_writer_end_decoded(int64_t expected, const char* reason);
// Queue job behind the parts handed (file_writer_usable said so). Returns
// nothing.
void file_writer_queue_job(writer_job&& job);
// Queue act behind the parts handed, for the writer to make (the
// descriptor is the writer's to close when act.close). Returns true, or
// false when nothing is handed: the caller acts at once.
bool file_writer_queue_dir_act(const dir_act& act);
// Whether anything handed is not reported yet. Returns true or false.
bool file_writer_pending();
// Wait until everything handed is done, and report what it met in order
// with the messages held behind it. Returns nothing.
void file_writer_sync();
// The end of the run: a file begun and not ended is dropped, the rest is
// done, everything is reported (with no limit applied) and the thread
// stops. Returns nothing.
void file_writer_end_run();
// Tests: forget everything (the thread stopped). Returns nothing.
void file_writer_reset_for_tests();
