// The entry line: the progress line every mode prints per file (creation
// -v as well as the reading modes), and the long-form columns (mode text,
// links, owner, group, size, date) that the table of contents shares. Both
// are built piece by piece on the report line, then issued whole as one
// information message.
#include "format/entry_line.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "base/ids.h"
#include "base/messages.h"
#include "base/session.h"
#include "format/header.h"

// Type value of a contiguous file, which the system headers do not name.
constexpr uint32_t MODE_CONTIGUOUS = 0x9000;

// -S or -Z is in force in this run.
static bool compression_given()
{
    return run_opts.compression != 0;
}

static bool is_device(uint32_t mode)
{
    uint32_t type = mode & S_IFMT;
    return type == S_IFCHR || type == S_IFBLK;
}

static bool is_regular(uint32_t mode)
{
    return (mode & S_IFMT) == S_IFREG;
}

// The record carries a link target (hard or symbolic link).
static bool has_link(const file_info* file)
{
    return file->has_header_linkname || (file->linkname != nullptr && file->linkname[0] != 0);
}

// Fill text with the ten characters of the mode: the type, then read,
// write and execute for owner, group and others, with set-id and sticky
// bits shown in place of execute. Returns nothing.
void mode_string(uint32_t mode, char* text)
{
    strcpy(text, "----------");
    switch (mode & S_IFMT) {
    case S_IFIFO: text[0] = 'p'; break;
    case S_IFCHR: text[0] = 'c'; break;
    case S_IFDIR: text[0] = 'd'; break;
    case S_IFBLK: text[0] = 'b'; break;
    case S_IFLNK: text[0] = 'l'; break;
    case MODE_CONTIGUOUS: text[0] = 'C'; break;
    case S_IFSOCK: text[0] = '|'; break;
    default: break;
    }
    if (mode & 0400) text[1] = 'r';
    if (mode & 0200) text[2] = 'w';
    if (mode & 04000) text[3] = 's';
    else if (mode & 0100) text[3] = 'x';
    if (mode & 040) text[4] = 'r';
    if (mode & 020) text[5] = 'w';
    if (mode & 02000) text[6] = 's';
    else if (mode & 010) text[6] = 'x';
    if (mode & 04) text[7] = 'r';
    if (mode & 02) text[8] = 'w';
    if (mode & 01000) text[9] = 't';
    else if (mode & 01) text[9] = 'x';
}

// The size column: the stored size of a raw-device archive, major and minor
// of another device, else the compressed size of a compressed file when
// compression is in force, or the file size. Returns nothing.
static void append_size_column(const file_info* file)
{
    const file_stat& st = file->stat;
    if (is_device(st.mode)) {
        if (file->flags & F_RAWDEV)
            append_report_line("%7lld", static_cast<long long>(st.size));
        else
            append_report_line("%3d,%3d", static_cast<int>((st.rdev >> 8) & 0xff),
                               static_cast<int>(st.rdev & 0xff));
        return;
    }
    int64_t size = compression_given() && (file->flags & F_COMPRESSED) ? file->compressed_size : st.size;
    append_report_line("%7lld", static_cast<long long>(size));
}

// Year of a time in local time, or -1 when the system cannot convert it.
static int local_year(time_t t)
{
    struct tm parts;
    if (localtime_r(&t, &parts) == nullptr)
        return -1;
    return parts.tm_year;
}

// The date columns: month and day, then the time of day for a date in the
// year the run started, else the year. Returns nothing.
static void append_date_columns(uint32_t mtime)
{
    time_t t = static_cast<time_t>(mtime);
    struct tm parts;
    char text[64];
    if (localtime_r(&t, &parts) == nullptr || asctime_r(&parts, text) == nullptr || strlen(text) < 24) {
        append_report_line(" %-6.6s %5.5s ", "?", "?");
        return;
    }
    append_report_line(" %-6.6s ", text + 4);
    if (parts.tm_year == local_year(run_ctx.start_time))
        append_report_line("%5.5s ", text + 11);
    else
        append_report_line(" %4.4s ", text + 20);
}

// The long-form columns shared by both lines: mode, links, owner, group,
// size and date. Returns nothing.
void append_long_columns(const file_info* file)
{
    const file_stat& st = file->stat;
    char mode[11];
    mode_string(st.mode, mode);
    append_report_line("%s", mode);
    append_report_line("%4d", static_cast<int>(st.nlink));
    append_report_line(" %-9.8s", uid_to_name(st.uid));
    append_report_line("%-9.8s", gid_to_name(st.gid));
    append_size_column(file);
    append_date_columns(st.mtime);
}

// The link part: the target of a symbolic link as listings show it, or the
// other name of a hard link. Returns nothing.
void append_link(const file_info* file)
{
    if ((file->stat.mode & S_IFMT) == S_IFLNK)
        append_report_line(" symbolic link to %s", namelink(file->linkname ? file->linkname : ""));
    else if (has_link(file))
        append_report_line(" linked to %s", file->linkname ? file->linkname : "");
}

// Saving of compression in percent: 100 minus the compressed share of the
// size, computed wide enough that no product overflows, so large files get
// their true figure. Returns 0 for an empty file.
long compression_saving(int64_t size, int64_t compressed)
{
    if (size <= 0)
        return 0;
    if (compressed < 0)
        compressed = 0;
    __int128 share = static_cast<__int128>(compressed) * 100 / size;
    return static_cast<long>(100 - share);
}

// The file's data was compressed, or compression was tried on it while
// this run wrote or estimated it.
static bool compression_counts(const file_info* file)
{
    if (!is_regular(file->stat.mode) || has_link(file))
        return false;
    if (file->flags & F_COMPRESSED)
        return true;
    char pass = run_ctx.pass_letter;
    return (pass == 'c' || pass == 'e') && compression_given() && file->zstate != nullptr &&
           file->compressed_size > 0;
}

// Feed one file's saving into the summary figures. Returns nothing.
static void count_compression(const file_info* file, long saving)
{
    int32_t percent = static_cast<int32_t>(saving);
    if (run_stats.min_compression == 0 || percent < run_stats.min_compression)
        run_stats.min_compression = percent;
    if (percent > run_stats.max_compression)
        run_stats.max_compression = percent;
    run_stats.bytes_before_compression += static_cast<uint64_t>(file->stat.size > 0 ? file->stat.size : 0);
    run_stats.bytes_after_compression +=
        static_cast<uint64_t>(file->compressed_size > 0 ? file->compressed_size : 0);
}

// The progress line of a file, by verbosity: none at 0, the path at 1; from
// 2 on the mode letter, the saving, the size and position in Kb, the
// volume, the long-form columns (4), the inode (5), the path and what it
// links to. The compression figures of the summary are fed at every
// verbosity. block_now and volume_now: where the archive stands. Returns
// nothing.
void verbose_line(const file_info* file, int64_t block_now, int volume_now)
{
    if (file == nullptr || file->path == nullptr) {
        report_message(34, "verbosity");
        return;
    }
    int64_t blocks = 1 + file_data_blocks(file);
    long saving = 0;
    if (compression_counts(file)) {
        saving = compression_saving(file->stat.size, file->compressed_size);
        count_compression(file, saving);
    }

    int v = run_opts.v;
    if (v <= 0)
        return;
    const char* name = (file->flags & F_CATALOG) ? "Archive File List" : file->path;
    if (v == 1) {
        append_report_line("%s", name);
        flush_report_line();
        return;
    }
    char mode = run_ctx.pass_letter;
    int64_t position = block_now + blocks + (mode == 'c' ? 1 : 0);
    char unit = v >= 5 && (file->flags & F_INHEADER) ? 'K' : 'k';
    append_report_line("%c", mode);
    if (file->flags & F_ZREQUESTED)
        append_report_line(" (%2ld%%)", saving);
    append_report_line(" %3llu%c", static_cast<unsigned long long>(blocks * 2), unit);
    append_report_line(" of %3llu%c", static_cast<unsigned long long>(position * 2), unit);
    append_report_line(" [%d]", volume_now + 1);
    if (v >= 4) {
        append_report_line(" ");
        append_long_columns(file);
    }
    if (v >= 5)
        append_report_line(" %5u", file->stat.ino);
    append_report_line(" %s", name);
    append_link(file);
    if (is_device(file->stat.mode) && (file->flags & F_RAWDEV))
        append_report_line(" raw-device archive");
    if ((file->stat.fsflags & FS_SPECIAL) && (file->stat.fsflags & FS_SPARSE) && (file->flags & F_ZREQUESTED))
        append_report_line(" sparse file");
    flush_report_line();
}
