// The run-wide records: who and when this run is, and what it has counted.
// Filled by start-up, read everywhere; the statistics only grow during passes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/types.h>

#include "base/file_record.h"

// Release numbers and revision of this program.
constexpr int QEB_RELEASE = 15;
constexpr int QEB_LEVEL = 1;
constexpr int QEB_VARIANT = 1;

// The archive catalog directory when QEBCATDIR names none.
constexpr const char* DEFAULT_CATALOG_DIR = "/var/spool/qeb/";

struct run_context {
    std::string program_name;        // base name of argv[0], used in every message prefix
    std::string command_line;        // argv joined with single blanks
    time_t start_time = 0;           // time() at start-up
    long file_size_limit = 0;        // current file-size limit in 512-byte units
    uid_t real_uid = 0;
    gid_t real_gid = 0;
    pid_t pid = 0;
    std::string user_name;           // name of the real uid, or the uid in decimal
    char archive_id[13] = "";        // id of a new archive: 8 hex digits of start time, 4 of the pid
    FILE* out = stdout;              // output stream: stdout or the -I listing file
    FILE* err = stderr;              // error stream
    bool background = false;         // no usable terminal, or -B
    bool batch = false;              // no operator interaction possible; a question ends the run
    std::string query_device;        // where questions are written ("/dev/tty" unless -I)
    std::string reply_device;        // where answers are read
    bool query_named = false;        // -I named a query file
    bool reply_named = false;        // -I named a reply file
    bool query_create = false;       // -I q,FILE: the query file is made when it is missing
    std::string devtab_path;         // QEBTAB, default "/etc/qebtab"
    std::string catalog_dir;         // QEBCATDIR, default DEFAULT_CATALOG_DIR
    std::string exec_log_path;       // empty when the execution log is off
    int release[3] = {QEB_RELEASE, QEB_LEVEL, QEB_VARIANT};
    std::string revision = "1.21 ";  // revision text shown after the release numbers
    bool sane_run = false;           // started as "vozuziv": start-up only, no pass
    bool write_count_mode = false;   // started as "vuzurezo": exit status is the volume's write count
    bool no_name_confirm = false;    // started as "ruvidi": device names are not confirmed
    char pass_letter = '?';          // letter of the pass running now
    bool files_from_stdin = false;   // the only file argument is "-"
    std::string archive_name;        // archive device chosen by -f, QEBDEV or the device table
    int write_count = 0;             // write count read from the archive header (write-count mode)
    bool write_count_read = false;   // write_count came from a header whose checksum held
    bool is_dbl_child = false;       // this process is the double-buffering child
};

// Counters printed by the execution summary. Plain integers only: the
// double-buffering child keeps a copy with this layout in shared memory.
// The byte totals are 64-bit, as archives hold far more than 4 GiB.
struct run_statistics {
    int32_t finished;
    int32_t warnings;
    int32_t errors;
    int32_t blocks_read;
    int32_t blocks_written;
    int32_t soft_read_errors;
    int32_t soft_write_errors;
    int32_t hard_read_errors;
    int32_t hard_write_errors;
    int32_t checksum_errors;
    int32_t min_compression;        // percent
    int32_t max_compression;        // percent
    int32_t compression_overflows;
    int64_t max_compressed_size;    // bytes
    uint64_t bytes_before_compression;
    uint64_t bytes_after_compression;
    int32_t files_read_regular;
    int32_t files_read_other;
    int32_t files_written_regular;
    int32_t files_written_other;
    int32_t differences;
};

extern run_context run_ctx;
extern run_statistics run_stats;

// The first step of all: open "/dev/null" on each of the standard
// descriptors that is closed, so that no archive, listing, log or side file
// opened later can become the standard input, output or error stream of
// the run. Ends the process with status 2 when that cannot be done.
void open_standard_descriptors();

// The current-file record shared by all passes (name buffer of PATH_BUF bytes).
struct file_info;
extern file_info current_file_record;
void setup_current_file();

// End the run (E040, status 2) when the output or error stream could not be
// written; called after each step that prints.
void check_streams();

// Start-up sequence; returns only when the run may go on.
void startup(int argc, char** argv);

// Count one file in the summary's read or written figures.
void count_file_read(bool regular);
void count_file_written(bool regular);

// Run the selected passes in their fixed order (not under "vozuziv").
void run_passes();
