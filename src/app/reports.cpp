// Reports: the help and configuration report, the translation table dump,
// media size texts and the device line logged when the archive is opened.
// Everything but the log line goes out through the report line, so it lands
// on the output stream as information lines.
#include "app/reports.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/devtab.h"
#include "format/block.h"
#include "base/messages.h"
#include "base/privilege.h"
#include "base/session.h"
#include "select/translate.h"

#ifndef QEB_BUILD_DATE
#define QEB_BUILD_DATE "unknown date"
#endif
#ifndef QEB_BUILD_HOST
#define QEB_BUILD_HOST "unknown host"
#endif

const char qeb_edition_text[] = "POSIX edition";
const char qeb_id_text[] = "qeb release 15.1 variant 1";
const char qeb_capability_text[] =
    "lzw compression, double buffering, remote devices, raw devices, autoscan";
static_assert(sizeof qeb_id_text <= 64, "the id text must fit the archive header field");

static const char config_text[] = "configured " QEB_BUILD_DATE " on " QEB_BUILD_HOST;
static const uint32_t BLOCKS_PER_GIGABYTE = 500000;  // 1000000 Kb
static const uint32_t BLOCKS_PER_MEGABYTE = 500;     // 1000 Kb
static const uint32_t GIGABYTE_TEXT_FROM = 524288;   // blocks; below this, megabytes
static const uint32_t MEGABYTE_TEXT_FROM = 512;      // blocks; below this, Kilobytes only

static char size_text[48];       // result of gigabytes_text and megabytes_text
static bool device_line_logged;  // L167 has been logged in this run

// Format blocks / per_unit with two truncated decimals into size_text.
static const char* decimal_size_text(uint32_t blocks, uint32_t per_unit, const char* unit)
{
    snprintf(size_text, sizeof size_text, "%lu.%02d%s",
             static_cast<unsigned long>(blocks / per_unit),
             static_cast<int>((blocks % per_unit) / (per_unit / 100)), unit);
    return size_text;
}

// The size of blocks in gigabytes ("1.20" or "1.20 Gigabytes"); static text.
const char* gigabytes_text(uint32_t blocks, bool with_unit)
{
    return decimal_size_text(blocks, BLOCKS_PER_GIGABYTE, with_unit ? " Gigabytes" : "");
}

// The size of blocks in megabytes ("1.44" or "1.44 Megabytes"); static text.
const char* megabytes_text(uint32_t blocks, bool with_unit)
{
    return decimal_size_text(blocks, BLOCKS_PER_MEGABYTE, with_unit ? " Megabytes" : "");
}

// Append the description of the media size to the report line. Returns nothing.
void media_size_text()
{
    uint32_t blocks = run_opts.media_size;
    unsigned long kilobytes = 2UL * blocks;
    if (blocks == 0)
        append_report_line("<unknown>");
    else if (blocks >= GIGABYTE_TEXT_FROM)
        append_report_line("%lu Kilobytes (%s) usable", kilobytes, gigabytes_text(blocks, true));
    else if (blocks < MEGABYTE_TEXT_FROM)
        append_report_line("%lu Kilobytes usable", kilobytes);
    else
        append_report_line("%lu Kilobytes (%s) usable", kilobytes, megabytes_text(blocks, true));
}

// Copy the help file to the output stream line by line; nothing when it
// cannot be opened. Returns nothing.
// Longest help file line copied; the rest of a longer one is dropped.
constexpr size_t HELP_LINE_MAX = 4095;

static void copy_help_file()
{
    // A help file named by a device table the operator chose is read with
    // his rights: its text goes to the output.
    FILE* help = read_side_file(gparams.QEBHELP.c_str(), default_gparams.QEBHELP.c_str());
    if (!help)
        return;
    std::string line;
    bool cut = false;
    while (read_plain_line(help, line, HELP_LINE_MAX, &cut) > 0) {
        append_report_line("%s", line.c_str());
        flush_report_line();
    }
    fclose(help);
}

// Start an item line of the configuration report with its label.
static void item_label(const char* label)
{
    append_report_line("\t%-22s", label);
}

// Help level 1: the help file, an empty line, then one line per item of the
// configuration. Returns nothing.
void print_help()
{
    copy_help_file();
    append_report_line("%s", "");
    flush_report_line();

    item_label("release:");
    append_report_line("%d.%d %s", run_ctx.release[0], run_ctx.release[1], qeb_edition_text);
    flush_report_line();
    item_label("variant:");
    append_report_line("%d.%s", run_ctx.release[2], run_ctx.revision.c_str());
    flush_report_line();
    item_label("qeb id:");
    append_report_line("%s", qeb_id_text);
    flush_report_line();
    item_label("config:");
    append_report_line("%s", config_text);
    flush_report_line();
    item_label("capabilities:");
    append_report_line("%s", qeb_capability_text);
    flush_report_line();
    item_label("remote shell:");
    append_report_line("%s", rmtsh.c_str());
    flush_report_line();
    item_label("remote device server:");
    append_report_line("%s", rmtsvr.c_str());
    flush_report_line();
    item_label("archive:");
    append_report_line("%s", run_ctx.archive_name.c_str());
    flush_report_line();
    item_label("media size:");
    media_size_text();
    flush_report_line();
    item_label("buffer size:");
    append_report_line("%uk bytes", run_opts.buffer_size / 1024);
    flush_report_line();
    item_label("queries to:");
    append_report_line("%s", run_ctx.query_device.c_str());
    flush_report_line();
    item_label("replies from:");
    append_report_line("%s", run_ctx.reply_device.c_str());
    flush_report_line();
    item_label("device table:");
    append_report_line("%-25s[ QEBTAB ]", devtab_source_name.c_str());
    flush_report_line();
    item_label("incl/excl pattern:");
    append_report_line("%-25s[ QEBXPAT ]", gparams.QEBXPAT.c_str());
    flush_report_line();
    item_label("compression:");
    append_report_line("%u bits", static_cast<unsigned>(run_opts.lzw_bits));
    flush_report_line();
    item_label("compression buffer:");
    append_report_line("%dk bytes", static_cast<int>(gparams.ZBUFSIZE / 1024));
    flush_report_line();
    item_label("max warnings:");
    append_report_line("%-25d[ QEBMAXWARNINGS ]", msg_limits.max_warnings);
    flush_report_line();
    item_label("max errors:");
    append_report_line("%-25d[ QEBMAXERRORS ]", msg_limits.max_errors);
    flush_report_line();
}

// The answer to --version: release, level and variant, the revision, the id
// text and the configured date. Returns nothing.
void print_version()
{
    // The revision text ends in a blank, which the log's version text keeps.
    std::string revision = run_ctx.revision;
    while (!revision.empty() && revision.back() == ' ')
        revision.pop_back();
    append_report_line("qeb %d.%d.%d (%s)", run_ctx.release[0], run_ctx.release[1],
                       run_ctx.release[2], qeb_edition_text);
    flush_report_line();
    append_report_line("release %d, level %d, variant %d, revision %s", run_ctx.release[0],
                       run_ctx.release[1], run_ctx.release[2], revision.c_str());
    flush_report_line();
    append_report_line("%s", config_text);
    flush_report_line();
}

// Help level 2 with -T: a title line, then one line per translation.
// Returns nothing.
void print_translation_table()
{
    append_report_line("**** pathname translation table ****\n");
    flush_report_line();
    show_translation_table();
}

// Log the device line once per run. Where a pass only positions (header
// information, or a table of contents with a known media size) and the
// device allows single-block transfers, the buffer shrinks to one block
// first. Returns nothing.
void log_device_line(bool regular_file)
{
    char pass = run_ctx.pass_letter;
    bool positioning_pass =
        (pass == 'g' && !run_opts.b_given) ||
        (pass == 't' && run_opts.media_size != 0 && !run_opts.b_given && !run_opts.p);
    bool single_blocks = regular_file || (current_device && current_device->seek > 0 &&
                                          current_device->seek <= ARCHIVE_BLOCK_SIZE);
    if (positioning_pass && single_blocks)
        run_opts.buffer_size = ARCHIVE_BLOCK_SIZE;

    if (device_line_logged)
        return;
    device_line_logged = true;

    if (run_opts.v >= 2) {
        append_report_line("buffer size = %uk bytes", run_opts.buffer_size / 1024);
        flush_report_line();
        append_report_line("media size = ");
        media_size_text();
        flush_report_line();
    }
    char media[32];
    if (run_opts.media_size != 0)
        snprintf(media, sizeof media, "%uK bytes", 2 * run_opts.media_size);
    else
        snprintf(media, sizeof media, "<unknown>");
    const char* protect = pass == 'c' && gparams.OVERWRITEPROTECT ? "Op" : "";
    report_message(167, run_ctx.archive_name.c_str(), run_opts.buffer_size / 1024, media,
                   run_ctx.archive_id, protect);
}
