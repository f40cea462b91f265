// Compression ahead of the writer: worker threads (QEBTHREADS) compress the
// data of the files the creation pass will write next, each file into a
// store of its own (codec/file_coder.h). The pass hands a file over when it
// meets it in the walk and takes the outcome when it writes the file, in
// walk order, so the archive is the same whatever the number of threads.
//
// A worker touches only its own coder, the file's descriptor and the job
// it was given; everything it found is reported by the pass when the file
// is written. Memory in flight is bounded: a file is handed over only while
// the stores of the files out (those not yet coded counted at the most one
// may keep) leave room for one more within kept_in_flight; each keeps at
// most memory_per_job bytes in memory, the rest in a temporary file.
#pragma once

#include <cstdint>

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
};
// The bounds for QEBTHREADS and ZBUFSIZE now. Returns them.
pool_bounds compress_pool_bounds();
// The -hh line that shows them (I116). Returns nothing.
void report_compression_ahead();

// Start the workers for a creation pass with compression. Returns 0, or
// -1 when no thread could be started (the pass then compresses itself).
int compress_pool_start();
// Whether the workers are running.
bool compress_pool_running();
// The bounds the running workers were started with.
const pool_bounds& compress_pool_in_force();
// Stop the workers: files not yet coded are given up, every thread is
// joined and every store let go. Returns nothing.
void compress_pool_stop();

// Whether another file may be handed over now (fewer than jobs_in_flight
// are out, and the memory they may keep leaves room for one more).
bool compress_pool_has_room();
// Hand over the file open on fd (at its start) to be coded. Returns the job.
compress_job* compress_pool_submit(int fd);
// Whether the job is coded.
bool compress_job_done(compress_job* job);
// Wait until the job is coded, acting on signals meanwhile. Returns nothing.
void compress_pool_wait(compress_job* job);
// The outcome and the store of a coded job.
const coded_file& compress_job_outcome(const compress_job* job);
kept_data* compress_job_kept(compress_job* job);
// The job's file is written: its store goes back for the next file.
// Returns nothing.
void compress_pool_release(compress_job* job);
