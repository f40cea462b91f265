// The run-wide records: who and when this run is (run_context), what the
// operator asked for as validation left it (run_options), what the run
// adopts as it goes (run_session) and what it has counted (run_statistics).
// Start-up fills the context and the options, and starts the session from
// them; the statistics only grow during the passes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/file_record.h"
#include "base/version.h"

// The archive catalog directory when QEBCATDIR names none.
constexpr const char* DEFAULT_CATALOG_DIR = "/var/spool/qeb/";

struct run_context {
    std::string program_name;        // base name of argv[0], used in every message prefix
    std::string command_line;        // argv joined with single blanks
    time_t start_time = 0;           // time() at start-up
    uid_t real_uid = 0;
    gid_t real_gid = 0;
    pid_t pid = 0;
    std::string user_name;           // name of the real uid, or the uid in decimal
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
    bool files_from_stdin = false;   // the only file argument is "-"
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

// Largest I/O buffer: the most a reader adopts from an archive header, and
// far below the sizes whose byte counts no longer fit the 32-bit fields.
constexpr uint32_t BUFFER_SIZE_MAX = 256u << 20;

// Compression flags (run_options::compression_flags).
constexpr int COMPRESS_BY_SIZE = 0x1;  // -S
constexpr int COMPRESS_ALL = 0x2;      // -Z

// Compression work modes (run_options::compression_mode).
constexpr int ZMODE_NONE = -1;
constexpr int ZMODE_CREATE = 1;
constexpr int ZMODE_ESTIMATE = 3;
constexpr int ZMODE_EXTRACT = 4;
constexpr int ZMODE_DIFF = 5;

// Every command-line choice after validation (app/options fills it).
struct run_options {
    // Modes: on/off, or a level where the letter counts.
    bool create_mode = false;          // c
    bool estimate_mode = false;        // e
    bool inspect_mode = false;         // i
    bool list_mode = false;            // t, table of contents
    bool extract_mode = false;         // x
    int difference_level = 0;          // d, comparison level
    int header_info_level = 0;         // g, header information (2: the catalog)
    int help_level = 0;                // h, 1 to 4

    // Option letters without argument (flags, or counts where the letter counts).
    int time_reset_level = 0;          // -a: set times back after reading (2: directories too)
    bool no_autoscan = false;          // -A
    bool batch = false;                // -B
    bool restore_as_invoking_user = false;  // -C: restored files get the invoking user's ids
    bool double_buffering = false;     // -D
    bool keep_existing_files = false;  // -E: extraction never replaces an existing file
    bool no_checksums = false;         // -F: no block checksums
    bool archive_catalog = false;      // -G
    bool countdown = false;            // -j: progress countdown
    bool quiet_links = false;          // -l: link problems not reported
    bool one_file_system = false;      // -m: do not cross mount points
    bool skip_overwrite_protection = false;  // -O: skip the overwrite protection check
    bool never_seek = false;           // -p: never position the archive by seeking
    bool skip_remote_files = false;    // -R: skip files on remote file systems
    int verbosity = 0;                 // -v count
    int summary_level = 0;             // -V count: execution summary
    bool confirm_each_file = false;    // -w
    bool apply_pattern_file = false;   // -X: apply the include/exclude pattern file
    int y_count = 0;                   // -Y count: no effect
    bool compress_all = false;         // -Z: LZW compression

    // Letters with an argument: given flag and the text.
    bool buffer_size_given = false;      std::string buffer_size_text;     // -b
    int device_count = 0;                                                  // number of -f options
    bool label_given = false;            std::string label_text;           // -L
    bool date_selection_given = false;   std::string date_selection_text;  // -n
    bool code_width_given = false;       std::string code_width_text;      // -N
    bool owner_selection_given = false;  std::string owner_selection_text; // -o
    bool walk_letters_given = false;     std::string walk_letters;         // -P
    bool special_letters_given = false;  std::string special_letters;      // -Q
    bool media_size_given = false;       std::string media_size_text;      // -s
    bool threshold_given = false;        std::string threshold_text;       // -S
    bool translation_given = false;      std::string translation_file;     // -T
    bool replace_letters_given = false;  std::string replace_letters;      // -u
    bool depth_limit_given = false;      std::string depth_limit_text;     // -U

    // Derived values.
    uint32_t buffer_size = 20480;        // bytes, multiple of 2048
    uint32_t media_size = 0;             // 2048-byte blocks, 0 = unknown
    bool media_size_known = false;
    int code_width = 16;                 // -N
    uint32_t compress_threshold = 2560;  // -S, bytes
    int compression_flags = 0;           // COMPRESS_BY_SIZE | COMPRESS_ALL
    int compression_mode = ZMODE_NONE;

    // -n date selection.
    time_t selection_date = 0;
    bool select_on_or_before = false;    // a leading "!"
    bool select_by_mtime = false, select_by_ctime = false, select_by_atime = false;
    std::string selection_kinds;         // "access|modify" and the like

    // -o owner selection.
    bool owner_selected = false;
    uint32_t selected_owner = 0;

    // -U depth limit; -1 when not given.
    int depth_limit = -1;

    // -P letters A, E, F, P.
    bool relative_paths = false, descend_named_directories = true, flat_list = false,
         archive_directories = true;

    // -u letters a, b, c, d, l, p, r (or f), q.
    bool replace_all = false, replace_block_devices = false, replace_char_devices = false,
         replace_directories = false, replace_symlinks = false, replace_fifos = false,
         replace_regular_files = false, replace_after_asking = false;

    // -Q letters D, H, L, R, S, T, V.
    bool restore_raw_without_names = false, threshold_for_every_file = false,
         label_is_text = false, refuse_busy_programs = false, translate_link_targets = false,
         test_archive = false, quiet_volume_warnings = false;

    std::vector<std::string> devices;    // each -f device, in order (device cycling)
    bool device_without_entry = false;   // the archive device has no device table entry

    std::vector<std::string> file_list;  // file list (names, or lines of stdin)
    bool root_filesystem_only = false;   // -m with "/" as the only file argument, outside creation

    // Field by field: what a pass has in hand against what validation left.
    bool operator==(const run_options&) const = default;
};

// What the run adopts while it goes: the sizes in force, labels typed at a
// prompt, the device list's state, the choices a prompt or a pass changes.
// Starts as a copy of what validation left in run_options
// (adopt_options_into_session); the options record is not written after
// validation. Who writes what:
//   buffer_size, buffer_size_fixed: the archive header read (read pass),
//     one-block passes (blockio's ar_open, the read pass's header
//     information), the shared-memory fit, the positioning pass;
//   media_size, media_size_known: the archive header, recovery's size
//     adjustments, a medium accepted at bad_vol, the second process;
//   double_buffering: the shared-memory fit, a failed set-up (open_archive);
//   device_count: the media prompt and the second process's hand-back;
//   label_*: the media prompt; confirm_each_file, replace_after_asking:
//     the "g" answer; quiet_volume_warnings: the first volume mismatch;
//   the -P choices: run_passes after creation from standard input;
//   compression_mode: the read pass ('d' with compression);
//   catalog_file: start-up (make_catalog), cleared when the catalog fails;
//   match_level: start-up (collect_file_arguments).
struct run_session {
    uint32_t buffer_size = 20480;        // bytes in force
    bool buffer_size_fixed = false;      // no archive header may change it (-b, or the pass fixed it)
    uint32_t media_size = 0;             // blocks in force, 0 = unknown
    bool media_size_known = false;
    bool double_buffering = false;       // -D, and shared memory and its set-up work
    int device_count = 0;                // -f devices still cycling (0 once the operator named his own)
    bool label_given = false;            // -L, or a label typed at the media prompt
    std::string label_text;
    bool label_is_text = false;          // -QL, or typed
    bool label_typed = false;            // label_text was typed at the media prompt
    bool confirm_each_file = false;      // -w, until "g"
    bool replace_after_asking = false;   // -u q, until "g"
    bool quiet_volume_warnings = false;  // -QV, until the first mismatch
    bool descend_named_directories = true, flat_list = false, archive_directories = true;  // -P E F P in force
    int compression_mode = ZMODE_NONE;   // the compression work of the pass
    std::string catalog_file;            // the -G catalog file, empty when there is none
    // MATCHLEVEL as start-up adopted it (a reading run whose only name is "/"
    // lowers 2 to 1), -1 while the run takes the device table's and the
    // environment's. Every device lookup, which rebuilds the global
    // parameters, puts it back, so that it holds for the whole run.
    int match_level = -1;

    // Moved from run_context: what start-up chose and the passes change.
    std::string archive_name;            // the archive device in use (-f, QEBDEV, the table; then a medium named at a prompt)
    char archive_id[13] = "";            // this run's id (8 hex digits of start time, 4 of the pid), then the archive read's
    int write_count = 0;                 // write count read from the archive header (write-count mode)
    bool write_count_read = false;       // write_count came from a header whose checksum held
    char pass_letter = '?';              // letter of the pass running now
    long file_size_limit = 0;            // current file-size limit in 512-byte units
};

extern run_context run_ctx;
extern run_statistics run_stats;
extern run_options run_opts;
extern run_session session;

// The session starts from what validation left (its end, and the catalog
// child after its own changes). match_level is start-up's, kept.
void adopt_options_into_session();

// Count one file in the summary's read or written figures.
void count_file_read(bool regular);
void count_file_written(bool regular);

// End the run (E040, status 2) when the output or error stream could not be
// written; called after each step that prints.
void check_streams();

// The base floor as a fresh process has it (tests, fuzz targets): the
// records, message counts and limits, id lists, the interrupt flag.
void reset_base_for_tests();
