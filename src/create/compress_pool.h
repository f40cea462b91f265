// Work ahead of the writer: worker threads (QEBTHREADS) compress the data
// of the files the creation pass will write next, each file into a store of
// its own (codec/file_coder.h), or read the whole data of a small file that
// is stored as it is. The pass hands a file over when it meets it in the
// walk and takes the outcome when it writes the file, in walk order, so the
// archive is the same whatever the number of threads.
//
// A worker touches only its own coder, the file's descriptor and the job
// it was given; everything it found is reported by the pass when the file
// is written. Memory in flight is bounded: a file is handed over only while
// the stores of the files out (those not yet coded counted at the most
// their size lets them keep) leave room for one more within kept_in_flight;
// each keeps at most memory_per_job bytes in memory, the rest in a
// temporary file. So are descriptors: a coded file whose data the writer
// no longer needs to read is closed by its worker, and the files out hold
// at most the descriptors the bounds leave them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/file_record.h"

struct coded_file;
struct kept_data;
struct compress_job;

// The bounds of compression ahead of the writer for the run's settings.
struct pool_bounds {
    int threads = 1;              // worker threads (QEBTHREADS; 1: none, the main thread compresses)
    int jobs_in_flight = 0;       // files handed over and not yet written, at most
    int64_t memory_per_job = 0;   // compressed bytes one such file keeps in memory, at most
    int64_t kept_in_flight = 0;   // all of them together, at most (files not yet coded count in full)
    int64_t memory_in_flight = 0; // that, and the workers' coders
    int window = 1;               // objects the walk may be ahead of the writer
    int descriptors = 0;          // descriptors the files out may hold (0: bounded by the window)
};
// The largest file whose data is read ahead whole (larger ones are read by
// the writer as it writes them, a buffer at a time).
constexpr int64_t READ_AHEAD_MAX = 1 << 20;

// The bounds for QEBTHREADS and ZBUFSIZE now, for a pass that compresses
// (coding) or one that only reads ahead. Returns them.
pool_bounds compress_pool_bounds(bool coding = true);
// The -hh lines that show them, with compression and without (I116).
// Returns nothing.
void report_compression_ahead();

// Start the workers for a creation pass, with compression or only to read
// ahead. With close_files, a worker closes a coded file once the writer
// needs nothing more of it: after the growth probe and the examination
// when it is stored compressed, after reading it whole again when it is
// stored as it is (small files). Returns 0, or -1 when no thread could be
// started (the pass then reads and compresses itself).
int compress_pool_start(bool coding = true, bool close_files = false);
// Whether the workers are running.
bool compress_pool_running();
// The bounds the running workers were started with.
const pool_bounds& compress_pool_in_force();
// Stop the workers: files not yet coded are given up, every thread is
// joined and every store let go. Returns nothing.
void compress_pool_stop();

// Whether another file, of size bytes, may be handed over to be coded now
// (fewer than jobs_in_flight are out, the memory they may keep leaves room
// for one more, and so do the descriptors they hold with
// other_descriptors the caller holds for the files it keeps waiting).
bool compress_pool_has_room(int64_t size = 0, int other_descriptors = 0);
// Hand over the file open on fd (at its start) to be coded; size is what
// was examined (-1: not known, the file is then never closed by the
// worker). Returns the job.
compress_job* compress_pool_submit(int fd, int64_t size = -1);
// What a worker found reading a file's data ahead: either the whole data
// (the size examined) and what came after it, the file then examined again
// and closed; or a read that failed or ended early, the descriptor then
// left open for the writer to read the file again from its start, so that
// what it reports is what one thread reports.
struct read_outcome {
    int open_errno = 0;       // the worker's open of the file failed so
    bool replaced = false;    // it opened another object than the one examined (closed again)
    bool whole = false;       // the size examined was read, and the file closed
    size_t beyond = 0;        // bytes read beyond it (the file grew)
    bool examined = false;    // the examination after the read succeeded
    int64_t mtime = 0;        // its modification and access times
    int64_t atime = 0;
    bool close_failed = false;
    bool plain = false;       // a coded file that does not shrink, read whole again: the data is its bytes
};
// Whether a file of this size may be handed over to be read now.
bool compress_pool_has_room_for_read(int64_t size, int other_descriptors = 0);
// Hand over the file open on fd (at its start) to be read whole, size bytes
// and what may follow. Returns the job.
compress_job* compress_pool_submit_read(int fd, int64_t size);
// Hand over a file to be opened as well, at name in the directory open on
// at (held open by the caller until the job is done), read-only, without
// blocking and never through a symbolic link; the object opened must be the
// one examined (device and inode), and its whole data, size bytes and what
// may follow, is then read. Returns the job.
compress_job* compress_pool_submit_open(int at, const char* name, const file_stat& examined,
                                        int64_t size);
// The descriptor a job left open for the writer (a read that failed or
// ended early, a coded file the worker did not close), or -1.
int compress_job_fd(const compress_job* job);
// Whether the job reads a file rather than codes it.
bool compress_job_reads(const compress_job* job);
// The outcome and the data of a job that read a file.
const read_outcome& compress_job_read(const compress_job* job);
const unsigned char* compress_job_data(const compress_job* job);

// Whether the job is done (coded or read).
bool compress_job_done(compress_job* job);
// Wait until the job is done, acting on signals meanwhile. Returns nothing.
void compress_pool_wait(compress_job* job);
// How many jobs were done so far; and a wait, acting on signals, until
// more than seen are (another job done may leave room to hand one over
// while the oldest is still being coded). Returns the count; nothing.
unsigned long compress_pool_completions();
void compress_pool_wait_any(unsigned long seen);
// The outcome and the store of a coded job.
const coded_file& compress_job_outcome(const compress_job* job);
kept_data* compress_job_kept(compress_job* job);
// The job's file is written: its store goes back for the next file.
// Returns nothing.
void compress_pool_release(compress_job* job);
