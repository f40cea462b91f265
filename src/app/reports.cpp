// Reports: the help and configuration report, the version and the
// translation table dump. Everything goes out through the report line, so it
// lands on the output stream as information lines.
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
#include "base/version.h"
#include "base/datesize.h"
#include "select/translate.h"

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
    append_report_line("%s", qeb_config_text);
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
    media_size_text(run_opts.media_size);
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
    append_report_line("%s", qeb_config_text);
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

