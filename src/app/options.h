// The options record: every command-line choice after validation, plus the
// password and group lists that owner selection and listings use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

// The mode letters and the option letters handed to getopt (a letter
// followed by ":" takes an argument).
constexpr const char* QEB_MODE_LETTERS = "cdeghitx";
constexpr const char* QEB_OPTION_LETTERS = "#:Aab:BCDEf:FGI:jlL:mn:N:o:OpP:Q:RS:r:s:T:u:U:vVwXYZ";

// Compression flags (run_options::compression).
// Largest I/O buffer: the most a reader adopts from an archive header, and
// far below the sizes whose byte counts no longer fit the 32-bit fields.
constexpr uint32_t BUFFER_SIZE_MAX = 256u << 20;

constexpr int COMPRESS_BY_SIZE = 0x1;  // -S
constexpr int COMPRESS_ALL = 0x2;      // -Z

// Compression work modes (run_options::compression_mode).
constexpr int ZMODE_NONE = -1;
constexpr int ZMODE_CREATE = 1;
constexpr int ZMODE_ESTIMATE = 3;
constexpr int ZMODE_EXTRACT = 4;
constexpr int ZMODE_DIFF = 5;

struct run_options {
    // Mode letters: c, e, i, t, x on/off; d, g, h counts.
    bool c = false, e = false, i = false, t = false, x = false;
    int d = 0, g = 0, h = 0;

    // Option letters without argument (flags, or counts where the letter counts).
    int a = 0;          // set access/modification times back after reading
    bool A = false;     // no autoscan
    bool B = false;     // batch
    bool C = false;     // restored files get the invoking user's ids
    bool D = false;     // double buffering
    bool E = false;     // extraction: never replace an existing file
    bool F = false;     // no block checksums
    bool G = false;     // archive catalog
    bool j = false;     // progress countdown
    bool l = false;     // link problems not reported
    bool m = false;     // do not cross mount points
    bool O = false;     // skip the overwrite protection check
    bool p = false;     // never position the archive by seeking
    bool R = false;     // skip files on remote file systems
    int v = 0;          // verbosity
    int V = 0;          // execution summary
    bool w = false;     // confirm each file
    bool X = false;     // apply the include/exclude pattern file
    int Y = 0;          // counted, no effect
    bool Z = false;     // LZW compression

    // Letters with an argument: given flag and the text.
    bool b_given = false;  std::string b_arg;
    int f_count = 0;                          // number of -f options
    bool L_given = false;  std::string L_arg; // label
    bool n_given = false;  std::string n_arg;
    bool N_given = false;  std::string N_arg;
    bool o_given = false;  std::string o_arg;
    bool P_given = false;  std::string P_arg;
    bool Q_given = false;  std::string Q_arg;
    bool s_given = false;  std::string s_arg;
    bool S_given = false;  std::string S_arg;
    bool T_given = false;  std::string T_arg;
    bool u_given = false;  std::string u_arg;
    bool U_given = false;  std::string U_arg;

    // Derived values.
    uint32_t buffer_size = 20480;   // bytes, multiple of 2048
    uint32_t media_size = 0;        // 2048-byte blocks, 0 = unknown
    bool media_size_known = false;
    int lzw_bits = 16;              // -N
    uint32_t compress_threshold = 2560;  // -S, bytes
    int compression = 0;            // COMPRESS_BY_SIZE | COMPRESS_ALL
    int compression_mode = ZMODE_NONE;

    // -n date selection.
    time_t select_date = 0;
    bool date_on_or_before = false; // a leading "!"
    bool date_mtime = false, date_ctime = false, date_atime = false;
    std::string date_description;   // "access|modify" and the like

    // -o owner selection.
    bool owner_given = false;
    uint32_t owner_uid = 0;

    // -U depth limit; -1 when not given.
    int depth_limit = -1;

    // -P choices.
    bool PA = false, PE = true, PF = false, PP = true;

    // -u choices.
    bool ua = false, ub = false, uc = false, ud = false, ul = false, up = false, ur = false, uq = false;

    // -Q choices.
    bool QD = false, QH = false, QL = false, QR = false, QS = false, QT = false, QV = false;

    std::vector<std::string> devices;   // each -f device, in order (device cycling)
    int iotimeout = 0, opentimeout = 3600, openretries = 1;  // from the device entry
    bool device_no_entry = false;       // the archive device has no device table entry

    std::vector<std::string> files;     // file list (names, or lines of stdin)
    bool root_fs_only = false;          // -m with "/" as the only file argument, outside creation
};

extern run_options run_opts;

// Password and group lists, read once at start-up.
struct id_name {
    std::string name;
    uint32_t id;
};
extern std::vector<id_name> password_list;
extern std::vector<id_name> group_list;

// Read the password (group) list; on a time-out the list stays empty and
// W213 (W214) is given.
void read_password_list();
void read_group_list();

// One entry of an id enumeration: copies the name (at most size - 1
// characters) and the id; returns false at the end of the database.
typedef bool (*id_source)(char* name, size_t size, uint32_t* id);
// Enumerate a database into `into` under an alarm of its own: each entry
// within `seconds` when per_entry is set, otherwise the whole list. The
// previous alarm and its handler are put back. Returns 0, or -1 when the time
// limit struck (the list is then empty).
int read_id_list(id_source next, int seconds, bool per_entry, std::vector<id_name>& into);

const char* uid_to_name(uint32_t uid);
int name_to_uid(const char* name);
const char* gid_to_name(uint32_t gid);
bool all_digits(const char* text);

// --help or --version as the first argument: answered on standard output
// before anything else of start-up (no device table, no W171), status 0.
// Returns when the first argument is neither.
void answer_long_option(int argc, char** argv);
void parse_command_line(int argc, char** argv);
void validate_options(int argc, char** argv);
void collect_file_arguments(int argc, char** argv);
void make_catalog();
bool parse_interaction_option(const char* text);
// Start-up: from now on the run works with the invoking user's ids; a
// set-user-id installation keeps its own in the saved ids only, for the
// side files and the execution log under their built-in names. Ends the run
// (E031, E032) when the ids cannot be taken.
void take_invoking_user_ids();
// The effective user id the program was started with (0 for a set-user-id
// root installation, whatever ids the run works with).
uid_t program_user_id();
// Remove a side file: under a built-in name (built_in) with the program's
// rights, any other with the invoking user's. Returns what unlink returned.
int remove_side_file(const char* file, bool built_in);
// Open a side file: the administrator's built-in default name with the
// program's rights, any other name (chosen through the environment, the
// command line or a device table the operator named) with the invoking
// user's. The descriptor, or -1 with errno set.
int open_side_file(const char* file, int flags, mode_t mode, const char* default_name);
// read_side_file: the same for reading, as a stream; null with errno set.
FILE* read_side_file(const char* file, const char* default_name);
// make_temp_file: make a private temporary file "tmp.bXXXXXX" in QEBTMPDIR
// (the current directory when it is empty) with the invoking user's rights;
// *name receives the name (the pattern when nothing was made). Returns the
// descriptor or -1 (errno set).
int make_temp_file(std::string* name);

// Name of the -G catalog file; empty when there is none.
extern std::string catalog_file;
