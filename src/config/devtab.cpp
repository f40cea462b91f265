// The device table: where the table text comes from, its line grammar, the
// lookup of a device entry, the decoding of device keywords and global
// parameters (with their environment overrides), and the two reports that
// show them.
#include "config/devtab.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/datesize.h"
#include "base/messages.h"
#include "base/privilege.h"
#include "base/session.h"
#include "base/signals.h"

#ifndef QEB_BUILD_DATE
#define QEB_BUILD_DATE "<unknown>"
#endif
#ifndef QEB_BUILD_HOST
#define QEB_BUILD_HOST "<unknown>"
#endif

device_entry dev_entry;                          // the one record every lookup refills
device_entry* current_device;                    // &dev_entry after a lookup that found an entry
global_params gparams;                           // program-wide parameters of the last lookup
const global_params default_gparams;             // the built-in values, never changed
std::string rmtsh = "/usr/bin/rsh";              // remote shell, decoded with the entry
std::string rmtsvr = "/etc/rmt";                 // remote device server, decoded with the entry
std::string devtab_source_name;                  // description of the table source in use
std::string devtab_fallback_path = "/etc/qebtab";  // table file tried when the source fails

// Format command template used when an entry names none.
static const char default_fmtcmd[] = "format -f %s";
// Longest template plus name accepted for the format command, and the
// longest command line it may expand to.
constexpr size_t FMTCMD_TEMPLATE_MAX = 100;
constexpr size_t FMTCMD_MAX = 120;

// The table used when no file and no QEBTAB text can be read, written as an
// administrator would write it in the file.
static const char internal_table[] =
    "/dev/rmt0 \\\n"
    "\tsize=0 seek=0 \\\n"
    "\tprerr=0 pwerr=0 zrerr=EIO zwerr=0 frerr=0 fwerr=0 wperr=0 \\\n"
    "\treopen rawtape tape advance\n"
    "/dev/nrmt0 \\\n"
    "\tsize=0 seek=0 \\\n"
    "\tprerr=0 pwerr=0 zrerr=EIO zwerr=0 frerr=0 fwerr=0 wperr=0 \\\n"
    "\tnoreopen tape rawtape norewind advance\n"
    "- \\\n"
    "\tsize=0 seek=0 \\\n"
    "\tprerr=0 pwerr=0 zrerr=0 zwerr=0 \\\n"
    "\tfrerr=0 fwerr=0 wperr=0 ederr=0\n";

// ---------------------------------------------------------------------------
// Error-number names.

struct errno_name {
    const char* name;
    int value;
};

static const errno_name errno_names[] = {
    {"EPERM", EPERM},
    {"ENOENT", ENOENT},
    {"ESRCH", ESRCH},
    {"EINTR", EINTR},
    {"EIO", EIO},
    {"ENXIO", ENXIO},
    {"E2BIG", E2BIG},
    {"ENOEXEC", ENOEXEC},
    {"EBADF", EBADF},
    {"ECHILD", ECHILD},
    {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},
    {"EFAULT", EFAULT},
    {"ENOTBLK", ENOTBLK},
    {"EBUSY", EBUSY},
    {"EEXIST", EEXIST},
    {"EXDEV", EXDEV},
    {"ENODEV", ENODEV},
    {"ENOTDIR", ENOTDIR},
    {"EISDIR", EISDIR},
    {"EINVAL", EINVAL},
    {"ENFILE", ENFILE},
    {"EMFILE", EMFILE},
    {"ENOTTY", ENOTTY},
    {"ETXTBSY", ETXTBSY},
    {"EFBIG", EFBIG},
    {"ENOSPC", ENOSPC},
    {"ESPIPE", ESPIPE},
    {"EROFS", EROFS},
    {"EMLINK", EMLINK},
    {"EPIPE", EPIPE},
    {"EDOM", EDOM},
    {"ERANGE", ERANGE},
    {"EWOULDBLOCK", EWOULDBLOCK},
    {"EINPROGRESS", EINPROGRESS},
    {"EALREADY", EALREADY},
    {"ENOTSOCK", ENOTSOCK},
    {"EDESTADDRREQ", EDESTADDRREQ},
    {"EMSGSIZE", EMSGSIZE},
    {"EPROTOTYPE", EPROTOTYPE},
    {"ENOPROTOOPT", ENOPROTOOPT},
    {"EPROTONOSUPPORT", EPROTONOSUPPORT},
    {"ESOCKTNOSUPPORT", ESOCKTNOSUPPORT},
    {"EOPNOTSUPP", EOPNOTSUPP},
    {"EPFNOSUPPORT", EPFNOSUPPORT},
    {"EAFNOSUPPORT", EAFNOSUPPORT},
    {"EADDRINUSE", EADDRINUSE},
    {"EADDRNOTAVAIL", EADDRNOTAVAIL},
    {"ENETDOWN", ENETDOWN},
    {"ENETUNREACH", ENETUNREACH},
    {"ENETRESET", ENETRESET},
    {"ECONNABORTED", ECONNABORTED},
    {"ECONNRESET", ECONNRESET},
    {"ENOBUFS", ENOBUFS},
    {"EISCONN", EISCONN},
    {"ENOTCONN", ENOTCONN},
    {"ESHUTDOWN", ESHUTDOWN},
    {"ETIMEDOUT", ETIMEDOUT},
    {"ECONNREFUSED", ECONNREFUSED},
    {"ELOOP", ELOOP},
    {"ENAMETOOLONG", ENAMETOOLONG},
    {"ENOTEMPTY", ENOTEMPTY},
    {"ENOMSG", ENOMSG},
    {"EIDRM", EIDRM},
    {"ECHRNG", ECHRNG},
    {"EL2NSYNC", EL2NSYNC},
    {"EL3HLT", EL3HLT},
    {"EL3RST", EL3RST},
    {"ELNRNG", ELNRNG},
    {"EUNATCH", EUNATCH},
    {"ENOCSI", ENOCSI},
    {"EL2HLT", EL2HLT},
    {"EDEADLOCK", 35},
};

// Look up a "|"-separated list of names; the ORed values, 0 for unknown names.
int errno_value(const char* names)
{
    int value = 0;
    const char* p = names ? names : "";
    for (;;) {
        const char* bar = strchr(p, '|');
        size_t len = bar ? static_cast<size_t>(bar - p) : strlen(p);
        for (const errno_name& e : errno_names) {
            if (strlen(e.name) == len && strncmp(e.name, p, len) == 0) {
                value |= e.value;
                break;
            }
        }
        if (!bar)
            return value;
        p = bar + 1;
    }
}

// ---------------------------------------------------------------------------
// Keyword tables.

enum keyword_kind { KW_FLAG, KW_U32, KW_I32, KW_STRING, KW_YESNO };

struct keyword {
    const char* name;          // the keyword, and the environment variable of a global parameter
    keyword_kind kind;
    void* var;                 // uint32_t* (flags, KW_U32), int32_t*, std::string* or bool*
    bool* has_value;           // strings that may be none: their "set" flag; else nullptr
    uint32_t bit_or_default;   // the bit of a flag, the default of a number or yes/no
    const char* default_text;  // default of a string, nullptr for none
    uint32_t unit;             // bytes per unit of a size (0 meaning 1)
    bool from_env;             // an environment variable of this name overrides the table
};

#define FLAG(kw, bit) {#kw, KW_FLAG, &dev_entry.flags, nullptr, bit, nullptr, 0, false}
#define DSTR(kw, def) {#kw, KW_STRING, &dev_entry.kw, nullptr, 0, def, 0, false}
#define DCMD(kw) {#kw, KW_STRING, &dev_entry.kw, &dev_entry.kw##_set, 0, nullptr, 0, false}
#define DU32(kw, def, unit) {#kw, KW_U32, &dev_entry.kw, nullptr, def, nullptr, unit, false}
#define DI32(kw, def) {#kw, KW_I32, &dev_entry.kw, nullptr, def, nullptr, 0, false}

// Device keywords, in the order of decoding and of the parameter report.
static const keyword device_keywords[] = {
    DSTR(devname, ""),
    FLAG(tape, DEV_TAPE),
    FLAG(rawtape, DEV_RAWTAPE),
    FLAG(reblocks, DEV_REBLOCKS),
    FLAG(ignoreclose, DEV_IGNORECLOSE),
    FLAG(noautoscan, DEV_NOAUTOSCAN),
    FLAG(rawfloppy, DEV_RAWFLOPPY),
    FLAG(shmcopy, DEV_SHMCOPY),
    FLAG(format, DEV_FORMAT),
    FLAG(eject, DEV_EJECT),
    FLAG(qfwrite, DEV_QFWRITE),
    FLAG(reopen, DEV_REOPEN),
    FLAG(noreopen, DEV_NOREOPEN),
    FLAG(norewind, DEV_NOREWIND),
    FLAG(advance, DEV_ADVANCE),
    FLAG(openrw, DEV_OPENRW),
    FLAG(largefile, DEV_LARGEFILE),
    DCMD(resetcmd),
    DCMD(fmtcmd),
    DCMD(rfmcmd),
    DCMD(wfmcmd),
    DCMD(retencmd),
    DCMD(rewindcmd),
    DCMD(positioncmd),
    DCMD(locatecmd),
    DCMD(ejectcmd),
    DI32(openretries, 1),
    DI32(iotimeout, 0),
    DI32(iowait, 0),
    DI32(opentimeout, 3600),
    DI32(maxrewindtime, 0),
    DI32(minrewindtime, 25),
    DU32(size, 0, 2048),
    DU32(bufsize, 20480, 0),
    DU32(asbufsize, 262144, 0),
    DU32(maxbufsize, 0, 0),
    DU32(minbufsize, 0, 0),
    DU32(blocksize, 0, 0),
    DI32(endnulls, 0),
    DU32(shmseg, 0, 0),
    DI32(shmmax, 0),
    DI32(shmall, 0),
    DI32(seek, 0),
    DI32(prerr, 0),
    DI32(pwerr, 0),
    DI32(zrerr, 0),
    DI32(zwerr, 0),
    DI32(frerr, 0),
    DI32(fwerr, 0),
    DI32(wperr, 0),
    DI32(ederr, 0),
    {"rmtsh", KW_STRING, &rmtsh, nullptr, 0, "/usr/bin/rsh", 0, false},
    {"rmtsvr", KW_STRING, &rmtsvr, nullptr, 0, "/etc/rmt", 0, false},
};

#define GYN(kw, def) {#kw, KW_YESNO, &gparams.kw, nullptr, def, nullptr, 0, true}
#define GU32(kw, def) {#kw, KW_U32, &gparams.kw, nullptr, def, nullptr, 0, true}
#define GI32(kw, def) {#kw, KW_I32, &gparams.kw, nullptr, def, nullptr, 0, true}
#define GSTR(kw, def) {#kw, KW_STRING, &gparams.kw, nullptr, 0, def, 0, true}
#define GCMD(kw) {#kw, KW_STRING, &gparams.kw, &gparams.kw##_set, 0, nullptr, 0, true}

// Global parameters, in the order of decoding and of the parameter report.
static const keyword global_keywords[] = {
    GYN(QEBTABONLY, 0),
    GYN(DEVNAMECHECK, 1),
    GI32(MATCHLEVEL, 2),
    GI32(MAXFILENAMELEN, 255),
    GI32(MAXWRITES, 1000),
    GYN(OVERWRITEPROTECT, 1),
    GI32(READCHECKLEVEL, 1),
    GI32(RECYCLEDAYS, 7),
    GU32(ZBUFSIZE, 1050112),
    GU32(ZINBUFSIZE, 4096),
    GYN(DIRDATESELECT, 0),
    GU32(ZOUTBUFSIZE, 6144),
    GCMD(MOUNTCMD),
    GCMD(UNMOUNTCMD),
    // The help file can be changed by a directive only.
    {"QEBHELP", KW_STRING, &gparams.QEBHELP, nullptr, 0, "/qeb/qebhelp", 0, false},
    // The two limits are the messages' own (base/messages.h).
    {"QEBMAXWARNINGS", KW_I32, &msg_limits.max_warnings, nullptr, 1000, nullptr, 0, true},
    {"QEBMAXERRORS", KW_I32, &msg_limits.max_errors, nullptr, 500, nullptr, 0, true},
    GSTR(QEBXPAT, "/etc/qebxpat"),
    GSTR(QEBRAW, "/etc/qebraw"),
    GSTR(QEBSMARTREST, "/etc/qebsmartrest"),
    GSTR(QEBREMOVELOG, "/usr/adm/qebremovelog"),
    GSTR(QEBTMPDIR, "/usr/tmp"),
    GYN(QEBAUTOMOUNT, 1),
    {"QEBTHREADS", KW_I32, &gparams.QEBTHREADS, nullptr, static_cast<uint32_t>(default_thread_count()),
     nullptr, 0, true},
};

int32_t default_thread_count()
{
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 1)
        return 1;
    return online > 8 ? 8 : static_cast<int32_t>(online);
}

template <size_t N>
static constexpr size_t count_of(const keyword (&)[N])
{
    return N;
}

// ---------------------------------------------------------------------------
// Decoding.

static bool is_blank(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Split a keyword text into tokens at white space; a double quote switches a
// quoted state on and off in which white space belongs to the token, and the
// quotes themselves are dropped. Returns the tokens.
static std::vector<std::string> split_tokens(const std::string& text)
{
    std::vector<std::string> tokens;
    std::string token;
    bool in_token = false;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            in_token = true;
        } else if (!quoted && is_blank(static_cast<unsigned char>(c))) {
            if (in_token)
                tokens.push_back(token);
            token.clear();
            in_token = false;
        } else {
            token += c;
            in_token = true;
        }
    }
    if (in_token)
        tokens.push_back(token);
    return tokens;
}

// A number value: a size when it starts with a digit, else a list of error
// names. Returns the value.
static uint32_t decode_number(const char* value, uint32_t unit)
{
    if (value[0] >= '0' && value[0] <= '9')
        return getsize(value, unit ? unit : 1);
    return static_cast<uint32_t>(errno_value(value));
}

// The value given to a keyword: its environment variable when it may come
// from there, else the text after "=" of the first token "keyword=...".
// Returns nullptr when the keyword is given nowhere.
static const char* find_value(const keyword& k, const std::vector<std::string>& tokens)
{
    if (k.from_env) {
        const char* env = getenv(k.name);
        if (env)
            return env;
    }
    size_t len = strlen(k.name);
    for (const std::string& t : tokens) {
        if (t.size() > len && t[len] == '=' && t.compare(0, len, k.name) == 0)
            return t.c_str() + len + 1;
    }
    return nullptr;
}

// Decode one keyword against the tokens of a text. Returns nothing: unknown
// or malformed values fall back to defaults silently.
static void decode_keyword(const keyword& k, const std::vector<std::string>& tokens)
{
    if (k.kind == KW_FLAG) {
        for (const std::string& t : tokens) {
            if (t == k.name) {
                *static_cast<uint32_t*>(k.var) |= k.bit_or_default;
                break;
            }
        }
        return;
    }
    const char* value = find_value(k, tokens);
    switch (k.kind) {
    case KW_U32:
        *static_cast<uint32_t*>(k.var) = value ? decode_number(value, k.unit) : k.bit_or_default;
        break;
    case KW_I32:
        *static_cast<int32_t*>(k.var) = static_cast<int32_t>(
            value ? decode_number(value, k.unit) : k.bit_or_default);
        break;
    case KW_STRING: {
        std::string* text = static_cast<std::string*>(k.var);
        const char* chosen = value ? value : k.default_text;
        text->assign(chosen ? chosen : "");
        if (k.has_value)
            *k.has_value = chosen != nullptr;
        break;
    }
    case KW_YESNO: {
        bool* flag = static_cast<bool*>(k.var);
        char first = value ? value[0] : 'X';
        if (first == 'Y' || first == 'y')
            *flag = true;
        else if (first == 'N' || first == 'n')
            *flag = false;
        else
            *flag = k.bit_or_default != 0;
        break;
    }
    case KW_FLAG:
        break;
    }
}

// Decode every keyword of a table against a text (an empty text gives the
// defaults and environment values). Returns nothing.
static void decode_table(const keyword* table, size_t count, const std::string& text)
{
    std::vector<std::string> tokens = split_tokens(text);
    for (size_t i = 0; i < count; ++i)
        decode_keyword(table[i], tokens);
}

// Apply one "#+" directive: the first global parameter whose keyword starts
// the text (after blanks) is decoded against it, no other. Returns nothing.
static void apply_directive(const std::string& text)
{
    size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t'))
        ++start;
    for (const keyword& k : global_keywords) {
        if (text.compare(start, strlen(k.name), k.name) == 0) {
            decode_keyword(k, split_tokens(text));
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Reading the table.

// Where lines are read from: an open file or a text in memory.
struct table_source {
    FILE* file = nullptr;
    bool is_text = false;
    std::string text;
    size_t pos = 0;
};

// Next character of a source, or EOF.
static int source_getc(table_source& src)
{
    if (src.file)
        return getc(src.file);
    if (src.pos < src.text.size())
        return static_cast<unsigned char>(src.text[src.pos++]);
    return EOF;
}

// Give back the character just read. Returns nothing.
static void source_ungetc(table_source& src, int c)
{
    if (src.file)
        ungetc(c, src.file);
    else
        --src.pos;
}

// The logical line reader over either kind of source. Returns 1 for a line,
// 0 at the end, -1 on a read error.
static int read_source_line(table_source& src, std::string& line, size_t max_chars)
{
    // A table that never ends (a device) must still give way to a signal.
    poll_signals();
    line.clear();
    int c = source_getc(src);
    if (c == EOF)
        return (src.file && ferror(src.file)) ? -1 : 0;
    while (c != EOF) {
        if (c == '\n') {
            if (line.empty() || line.back() != '\\')
                return 1;
            line.back() = '\n';  // continued: the backslash separates like white space
        } else if (line.size() >= max_chars) {
            source_ungetc(src, c);  // the rest is the next logical line
            return 1;
        } else {
            line += static_cast<char>(c);
        }
        c = source_getc(src);
    }
    return (src.file && ferror(src.file)) ? -1 : 1;
}

// The logical line reader for other configuration files. Returns 1 for a
// line, 0 at the end of the file, -1 on a read error.
int read_logical_line(FILE* file, std::string& line, size_t max_chars)
{
    table_source src;
    src.file = file;
    return read_source_line(src, line, max_chars);
}

int read_plain_line(FILE* file, std::string& line, size_t max_chars, bool* cut)
{
    line.clear();
    *cut = false;
    poll_signals();
    int c = getc(file);
    if (c == EOF)
        return ferror(file) ? -1 : 0;
    size_t dropped = 0;
    while (c != EOF && c != '\n') {
        if (line.size() < max_chars) {
            line += static_cast<char>(c);
        } else {
            *cut = true;
            if ((++dropped & 0xffff) == 0)
                poll_signals();  // a line that never ends
        }
        c = getc(file);
    }
    return (c == EOF && ferror(file)) ? -1 : 1;
}

// Read the next entry line, applying "#+" directives and skipping comments
// and blank lines on the way. Returns 1 with the entry in `entry`, 0 at the
// end of the source, -1 when there is no source or it cannot be read.
static int next_entry(table_source& src, std::string& entry)
{
    if (!src.file && !src.is_text) {
        report_message(34, "NextEntry");
        return -1;
    }
    for (;;) {
        int got = read_source_line(src, entry, DEVTAB_LINE_MAX);
        if (got < 0) {
            report_message(18, devtab_source_name.c_str());
            return -1;
        }
        if (got == 0)
            return 0;
        // An indented "#" still starts a comment or directive: no device is
        // named "#", and reading one as an entry would make its words keywords.
        size_t start = 0;
        while (start < entry.size() && is_blank(static_cast<unsigned char>(entry[start])))
            ++start;
        if (entry.compare(start, 2, "#+") == 0) {
            size_t end = entry.find('\n', start);
            apply_directive(entry.substr(start + 2, end == std::string::npos ? end : end - start - 2));
            continue;
        }
        if (start == entry.size() || entry[start] == '#')
            continue;
        return 1;
    }
}

// The "|"-separated names at the start of an entry (white space allowed
// around "|"). Returns the offset of the text after the name field.
static size_t entry_names(const std::string& entry, std::vector<std::string>& names)
{
    size_t i = 0;
    size_t n = entry.size();
    for (;;) {
        while (i < n && is_blank(static_cast<unsigned char>(entry[i])))
            ++i;
        size_t start = i;
        while (i < n && entry[i] != '|' && !is_blank(static_cast<unsigned char>(entry[i])))
            ++i;
        if (i > start)
            names.push_back(entry.substr(start, i - start));
        size_t after = i;
        while (i < n && is_blank(static_cast<unsigned char>(entry[i])))
            ++i;
        if (i >= n || entry[i] != '|')
            return after;
        ++i;
    }
}

// Open a table file after the readability test. Returns 0, or -1 after W058
// or E016.
static int open_table_file(const std::string& path, table_source& src)
{
    if (access(path.c_str(), R_OK) != 0) {
        report_message(58, path.c_str());
        return -1;
    }
    src.file = read_side_file(path.c_str(), devtab_fallback_path.c_str());
    if (!src.file) {
        report_message(16, path.c_str());
        return -1;
    }
    return 0;
}

// True when path names an existing regular file.
static bool regular_file(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// True when text can only be the name of a table file that is not there:
// one word holding a "/" (no white space, no "|" between device names) with
// nothing at that path. Such a value is never a table of one device: that
// would write the archive into a file named like the missing table.
static bool names_missing_file(const char* text)
{
    if (!strchr(text, '/') || strchr(text, '|'))
        return false;
    for (const char* p = text; *p; ++p)
        if (is_blank(static_cast<unsigned char>(*p)))
            return false;
    struct stat st;
    return lstat(text, &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Choose the table source: the file the source name names, the QEBTAB text,
// the fallback file, or the internal table (with W065). The source name is
// updated to describe the choice. Returns nothing: some source is always set.
static void choose_source(table_source& src)
{
    std::string name = devtab_source_name;
    bool fallback_tried = false;
    if (!name.empty()) {
        if (regular_file(name.c_str())) {
            open_table_file(name, src);
            fallback_tried = name == devtab_fallback_path;
        } else {
            // A QEBTAB that names a file is a file name even after that file
            // failed and the source moved on: it is never read as table text.
            const char* env = getenv("QEBTAB");
            if (env && names_missing_file(env)) {
                open_table_file(env, src);  // W058: the table named is missing
            } else if (env && !regular_file(env)) {
                src.is_text = true;
                src.text = env;
                name = "QEBTAB environment string";
            }
        }
    }
    if (!src.file && !src.is_text && !fallback_tried) {
        name = devtab_fallback_path;
        open_table_file(name, src);
    }
    if (!src.file && !src.is_text) {
        src.is_text = true;
        src.text = internal_table;
        name = "internal device table";
        report_message(65);
    }
    devtab_source_name = name;
}

// Put the entry name in place of each "%s" of the template ("%%" gives "%",
// other "%" stay as they are). Returns the command line. The name is put in
// as written: an entry is found only under a name equal to one the table
// itself spells out, so the whole command line is the administrator's text,
// like the template; a name the operator types that the table does not hold
// finds no entry and so no format command.
static std::string expand_fmtcmd(const std::string& tmpl, const std::string& name)
{
    std::string out;
    for (size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 's') {
            out += name;
            ++i;
        } else if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == '%') {
            out += '%';
            ++i;
        } else {
            out += tmpl[i];
        }
    }
    return out;
}

// Complete the decoded entry: the format command line and the smallest
// read size. Returns nothing.
static void finish_entry()
{
    device_entry& d = dev_entry;
    if (d.fmtcmd_set)
        d.flags |= DEV_FORMAT;
    std::string tmpl = d.fmtcmd_set ? d.fmtcmd : default_fmtcmd;
    std::string command;
    if (tmpl.size() + d.name.size() <= FMTCMD_TEMPLATE_MAX)
        command = expand_fmtcmd(tmpl, d.name);
    d.fmtcmd_set = !command.empty() && command.size() <= FMTCMD_MAX;
    d.fmtcmd = d.fmtcmd_set ? command : std::string();

    if (d.minbufsize != 0) {
        if (d.minbufsize < 2048)
            d.minbufsize = 2048;
        else if (d.minbufsize > d.bufsize)
            d.minbufsize = d.bufsize;
    }
}

// The compression buffer holds whole data-block payloads, at least two.
// Returns nothing.
static void normalise_zbufsize()
{
    gparams.ZBUFSIZE -= gparams.ZBUFSIZE % 1792;
    if (gparams.ZBUFSIZE < 3584)
        gparams.ZBUFSIZE = 3584;
}

// Rebuild the device entry and the global parameters from the table: the
// entry named (or the first one when name is nullptr). Returns &dev_entry, or
// nullptr when the table has no such entry (the record then holds defaults).
device_entry* device_lookup(const char* name)
{
    dev_entry = device_entry();
    dev_entry.flags = 0;
    decode_table(device_keywords, count_of(device_keywords), std::string());
    decode_table(global_keywords, count_of(global_keywords), std::string());

    table_source src;
    choose_source(src);

    std::string entry;
    std::vector<std::string> names;
    size_t rest = 0;
    bool found = false;
    while (!found && next_entry(src, entry) > 0) {
        names.clear();
        rest = entry_names(entry, names);
        if (!name) {
            found = !names.empty();
            if (found)
                dev_entry.name = names[0];
        } else {
            for (const std::string& alternative : names) {
                if (alternative == name) {
                    found = true;
                    dev_entry.name = alternative;
                    break;
                }
            }
        }
    }
    if (src.file)
        fclose(src.file);

    normalise_zbufsize();
    // A level the run adopted at start-up holds for the whole run.
    if (session.match_level >= 0)
        gparams.MATCHLEVEL = session.match_level;
    if (!found) {
        current_device = nullptr;
        return nullptr;
    }
    decode_table(device_keywords, count_of(device_keywords), entry.substr(rest));
    finish_entry();
    current_device = &dev_entry;
    return current_device;
}

// ---------------------------------------------------------------------------
// Reports.

// Print one keyword with its value as a report line. Returns nothing.
static void report_keyword(const keyword& k)
{
    append_report_line("%s", k.name);
    switch (k.kind) {
    case KW_FLAG:
        append_report_line(": %s",
                           (*static_cast<uint32_t*>(k.var) & k.bit_or_default) ? "ON" : "OFF");
        break;
    case KW_U32:
    case KW_I32: {
        unsigned long value = *static_cast<uint32_t*>(k.var);
        if (k.unit != 0 && k.unit % 1024 == 0)
            append_report_line("=%luK", value * 2);  // 2048-byte blocks shown in Kb
        else
            append_report_line("=%lu", value);
        break;
    }
    case KW_STRING: {
        bool none = k.has_value && !*k.has_value;
        append_report_line("=\"%s\"", none ? "(null)" : static_cast<std::string*>(k.var)->c_str());
        break;
    }
    case KW_YESNO:
        append_report_line("=%s", *static_cast<bool*>(k.var) ? "YES" : "NO");
        break;
    }
    flush_report_line();
}

// The parameter report: global parameters, the device keywords of the entry
// in use and the build. Returns nothing.
void report_parameters(void (*after_globals)())
{
    append_report_line("**** environment variables / global qebtab parameters ****\n");
    flush_report_line();
    for (const keyword& k : global_keywords)
        report_keyword(k);
    if (after_globals != nullptr)
        after_globals();

    const std::string& device = session.archive_name.empty() ? dev_entry.name
                                                             : session.archive_name;
    append_report_line("\n\n**** qebtab parameters for device: %s ****\n", device.c_str());
    flush_report_line();
    for (const keyword& k : device_keywords)
        report_keyword(k);

    append_report_line("\n\n**** system info ****\n");
    flush_report_line();
    append_report_line("compile date: %s", QEB_BUILD_DATE);
    append_report_line(" compiled on: %s", QEB_BUILD_HOST);
    flush_report_line();
}

// The error-code report: every error-number name with its value. Returns
// nothing.
void report_error_codes()
{
    append_report_line("\n\n**** error code definitions ****\n");
    flush_report_line();
    for (const errno_name& e : errno_names) {
        append_report_line("%s=%d", e.name, e.value);
        flush_report_line();
    }
}
