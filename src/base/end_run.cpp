// The exit path: summary, exit status, clean-up and the FINISH line.
#include "base/end_run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "config/devtab.h"
#include "base/messages.h"
#include "base/session.h"

exit_hook_table exit_hooks;

// The exit status of a write-count run: the volume's write count, capped at
// 255 so that a count the status cannot hold never wraps round to 0 (clean)
// or 1 and 2 (warnings, errors). When no archive header could be read there
// is no count to give, and the run ends as failed (2) rather than as a
// medium that has never been written. Returns the status.
static int write_count_status()
{
    if (!run_ctx.write_count_read)
        return 2;
    return run_ctx.write_count > 255 ? 255 : run_ctx.write_count;
}

int run_exit_status()
{
    if (run_stats.errors > 0)
        return 2;
    if (run_stats.warnings > 0 || run_stats.differences > 0)
        return 1;
    return 0;
}

// ctime() text without its final newline.
static const char* date_text(time_t t)
{
    static char buf[32];
    ctime_r(&t, buf);
    buf[strcspn(buf, "\n")] = '\0';
    return buf;
}

void print_summary()
{
    const run_statistics& s = run_stats;
    append_report_line("%s", "");
    flush_report_line();
    append_report_line("**** %s: execution summary ****\n", run_ctx.program_name.c_str());
    flush_report_line();
    append_report_line("Started:\t\t%s", date_text(run_ctx.start_time));
    flush_report_line();
    append_report_line("Completed:\t\t%s", date_text(time(nullptr)));
    flush_report_line();
    append_report_line("Archive id:\t\t%s", run_ctx.archive_id);
    flush_report_line();
    append_report_line("Messages:\t\t%d warnings,  %d errors", s.warnings, s.errors);
    flush_report_line();
    append_report_line("Archive I/O:\t\t%ld blocks (%ldKb) written", (long)s.blocks_written,
                       2L * s.blocks_written);
    flush_report_line();
    append_report_line("Archive I/O:\t\t%ld blocks (%ldKb) read", (long)s.blocks_read,
                       2L * s.blocks_read);
    flush_report_line();
    append_report_line("Files written:\t\t%ld files (%ld regular, %ld other)",
                       (long)s.files_written_regular + s.files_written_other,
                       (long)s.files_written_regular, (long)s.files_written_other);
    flush_report_line();
    append_report_line("Files read:\t\t%ld files (%ld regular, %ld other)",
                       (long)s.files_read_regular + s.files_read_other, (long)s.files_read_regular,
                       (long)s.files_read_other);
    flush_report_line();
    append_report_line("Write errors:\t\t%d soft,  %d hard", s.soft_write_errors,
                       s.hard_write_errors);
    flush_report_line();
    append_report_line("Read errors:\t\t%d soft,  %d hard", s.soft_read_errors, s.hard_read_errors);
    flush_report_line();
    append_report_line("Checksum errors:\t%d", s.checksum_errors);
    flush_report_line();
    if (run_opts.compression) {
        uint64_t before = s.bytes_before_compression;
        uint64_t after = s.bytes_after_compression;
        unsigned long average = 0;
        if (before != 0) {
            if (after > 16777216u) {
                before /= 256;
                after /= 256;
            }
            average = before ? static_cast<unsigned long>(100u - (after * 100u) / before) : 0;
        }
        append_report_line("Min Compression:\t%d%%", s.min_compression);
        flush_report_line();
        append_report_line("Avg Compression:\t%ld%%", (long)average);
        flush_report_line();
        append_report_line("Max Compression:\t%d%%", s.max_compression);
        flush_report_line();
        append_report_line("Max Compressed Size:\t%lld bytes", static_cast<long long>(s.max_compressed_size));
        flush_report_line();
        append_report_line("Compression Overflows:\t%d", s.compression_overflows);
        flush_report_line();
    }
    if (run_opts.d > 0) {
        append_report_line("Difference count:\t%d", s.differences);
        flush_report_line();
    }
}

// The exit path is being run; a second entry (from a clean-up step) goes
// straight out.
static bool finishing;

// End the process with status, or hand control to the instead_of_exit hook
// when one is installed (the exit path may then be entered again by a later
// run). immediately: leave without the stdio clean-up.
[[noreturn]] static void leave(int status, bool immediately)
{
    if (exit_hooks.instead_of_exit) {
        finishing = false;
        exit_hooks.instead_of_exit(status);
    }
    if (immediately)
        _exit(status);
    exit(status);
}

void finish_and_exit()
{
    if (finishing)
        leave(run_exit_status(), true);
    finishing = true;

    if (exit_hooks.abandon_output)
        exit_hooks.abandon_output();
    if (exit_hooks.write_pending_archive)
        exit_hooks.write_pending_archive();
    if (!run_ctx.is_dbl_child && exit_hooks.add_child_statistics)
        exit_hooks.add_child_statistics();
    if ((run_opts.v >= 4 || run_opts.V >= 1) && !run_ctx.is_dbl_child && !run_ctx.sane_run)
        print_summary();

    // Output that cannot be delivered is an error of the run, not a silent loss.
    if (fflush(run_ctx.out) != 0)
        report_message(40, run_ctx.out == stdout ? "standard output" : "listing file");

    int status = run_exit_status();
    if (exit_hooks.left_temp_files) {
        int left = exit_hooks.left_temp_files();
        if (left > 0)
            report_message(244, left, gparams.QEBREMOVELOG.c_str());
    }
    if (exit_hooks.release_raw_partitions)
        exit_hooks.release_raw_partitions();
    if (run_opts.G && !catalog_file.empty())
        unlink(catalog_file.c_str());
    report_message(165, run_stats.warnings, run_stats.errors, status);
    if (exit_hooks.mark_child_finished)
        exit_hooks.mark_child_finished();
    run_stats.finished = 1;
    if (exit_hooks.shutdown_double_buffering)
        exit_hooks.shutdown_double_buffering();
    if (run_ctx.write_count_mode)
        status = write_count_status();
    fflush(nullptr);
    leave(status, false);
}
