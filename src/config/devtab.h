// The device table: the description of the archive device in use and the
// program-wide parameters, read from QEBTAB, "/etc/qebtab" or the internal table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Device flags (device_entry::flags).
constexpr uint32_t DEV_REOPEN = 0x1;
constexpr uint32_t DEV_TAPE = 0x2;
constexpr uint32_t DEV_RAWTAPE = 0x4;
constexpr uint32_t DEV_NOREWIND = 0x8;
constexpr uint32_t DEV_ADVANCE = 0x10;
constexpr uint32_t DEV_NOREOPEN = 0x20;
constexpr uint32_t DEV_QFWRITE = 0x40;
constexpr uint32_t DEV_EJECT = 0x80;
constexpr uint32_t DEV_FORMAT = 0x100;
constexpr uint32_t DEV_SHMCOPY = 0x200;
constexpr uint32_t DEV_RAWFLOPPY = 0x400;
constexpr uint32_t DEV_IGNORECLOSE = 0x800;
constexpr uint32_t DEV_REBLOCKS = 0x1000;
constexpr uint32_t DEV_NOAUTOSCAN = 0x2000;
constexpr uint32_t DEV_OPENRW = 0x4000;
constexpr uint32_t DEV_LARGEFILE = 0x8000;

// The one device entry. A string keyword that is not set is empty with its
// *_set flag clear ("none").
struct device_entry {
    std::string name;          // the name the entry was found under
    std::string devname;
    std::string fmtcmd;        // complete format command line after decoding
    bool fmtcmd_set = false;
    uint32_t flags = 0;
    uint32_t size = 0;         // media capacity in 2048-byte blocks; 0 = unknown
    int32_t shmmax = 0, shmall = 0;
    uint32_t bufsize = 20480, asbufsize = 262144, maxbufsize = 0, minbufsize = 0, blocksize = 0;
    int32_t endnulls = 0;
    uint32_t shmseg = 0;
    int32_t seek = 0;
    int32_t prerr = 0, pwerr = 0, zrerr = 0, zwerr = 0, frerr = 0, fwerr = 0, wperr = 0, ederr = 0;
    int32_t openretries = 1, iotimeout = 0, iowait = 0, opentimeout = 3600, maxrewindtime = 0,
            minrewindtime = 25;
    std::string resetcmd, rfmcmd, wfmcmd, retencmd, positioncmd, locatecmd, rewindcmd, ejectcmd;
    bool resetcmd_set = false, rfmcmd_set = false, wfmcmd_set = false, retencmd_set = false,
         positioncmd_set = false, locatecmd_set = false, rewindcmd_set = false, ejectcmd_set = false;
};

// Threads that compress by default: the online processors, at most 8.
int32_t default_thread_count();

// Program-wide parameters (from "#+" directives and the environment).
struct global_params {
    bool QEBTABONLY = false;
    bool DEVNAMECHECK = true;
    int32_t MATCHLEVEL = 2;
    int32_t MAXFILENAMELEN = 255;
    int32_t MAXWRITES = 1000;
    bool OVERWRITEPROTECT = true;
    int32_t READCHECKLEVEL = 1;
    int32_t RECYCLEDAYS = 7;
    uint32_t ZBUFSIZE = 1050112;
    uint32_t ZINBUFSIZE = 4096;
    bool DIRDATESELECT = false;
    uint32_t ZOUTBUFSIZE = 6144;
    std::string MOUNTCMD;      bool MOUNTCMD_set = false;
    std::string UNMOUNTCMD;    bool UNMOUNTCMD_set = false;
    std::string QEBHELP = "/qeb/qebhelp";
    std::string QEBXPAT = "/etc/qebxpat";
    std::string QEBRAW = "/etc/qebraw";
    std::string QEBSMARTREST = "/etc/qebsmartrest";
    std::string QEBREMOVELOG = "/usr/adm/qebremovelog";
    std::string QEBTMPDIR = "/usr/tmp";
    bool QEBAUTOMOUNT = true;
    int32_t QEBTHREADS = default_thread_count();  // compression threads (1: the main thread alone)
};

extern device_entry dev_entry;           // the one record every lookup refills
extern device_entry* current_device;     // &dev_entry, or nullptr when the device has no entry
extern global_params gparams;
// The built-in values of the parameters: the administrator's default names.
extern const global_params default_gparams;
extern std::string rmtsh;                // remote shell for host:device archives
extern std::string rmtsvr;               // remote device server program
extern std::string devtab_source_name;   // the table in use, as reported
extern std::string devtab_fallback_path; // table file tried when the source fails ("/etc/qebtab")

// Longest logical line of the device table.
constexpr size_t DEVTAB_LINE_MAX = 1023;

// Look a device up (nullptr name: the first entry). Returns &dev_entry, or
// nullptr when the table has no such entry (the record then holds defaults).
device_entry* device_lookup(const char* name);

// ORed values of a "|"-separated list of error-number names (0 for unknown
// names).
int errno_value(const char* names);

// Read one logical line of a configuration file: a physical line ending in a
// backslash continues on the next one (the backslash becomes a newline); at
// most max_chars characters, what does not fit is the next logical line. The
// line is stored without its newline. Returns 1 when a line was read, 0 at the
// end of the file, -1 on a read error (errno set).
int read_logical_line(FILE* file, std::string& line, size_t max_chars);

// The plain line reader for configuration files without continuation: one
// line without its newline, at most max_chars characters kept; the rest of a
// longer line is read and dropped and *cut is set, so that no line costs
// more memory than that. Returns 1 when a line was read, 0 at the end of the
// file, -1 on a read error.
int read_plain_line(FILE* file, std::string& line, size_t max_chars, bool* cut);

// The parameter report (qeb -hh) and the error-code report (qeb -hhh), as
// I116 lines. after_globals, when given, adds lines after the global
// parameters (what the run makes of them, from the floors that use them).
void report_parameters(void (*after_globals)() = nullptr);
void report_error_codes();

// The config floor as a fresh process has it (tests, fuzz targets).
void reset_config_for_tests();
