// The execution summary (-V, or -vvvv): the run's counts at its end.
#include "app/summary.h"

#include <cstdint>
#include <cstring>
#include <ctime>

#include "base/datesize.h"
#include "base/end_run.h"
#include "base/messages.h"
#include "base/session.h"

// Print the summary; returns nothing.
void print_summary()
{
    // end_run runs the step that adds the second process's counters before this one, so its share
    // is in these figures. Errors counted by later steps miss the summary but still reach the
    // FINISH line.
    const run_statistics& s = run_stats;
    append_report_line("%s", "");
    flush_report_line();
    append_report_line("**** %s: execution summary ****\n", run_ctx.program_name.c_str());
    flush_report_line();
    append_report_line("Started:\t\t%s", date_text(run_ctx.start_time).c_str());
    flush_report_line();
    append_report_line("Completed:\t\t%s", date_text(time(nullptr)).c_str());
    flush_report_line();
    append_report_line("Archive id:\t\t%s", run_ctx.archive_id);
    flush_report_line();
    append_report_line("Messages:\t\t%d warnings,  %d errors", s.warnings, s.errors);
    flush_report_line();
    // A block is 2048 bytes, so twice the block count is the size in Kb: 1000 blocks show as
    // 2000Kb.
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
        // Local copies, because the scaling below changes them and run_stats must keep the true
        // totals.
        uint64_t before = s.bytes_before_compression;
        uint64_t after = s.bytes_after_compression;
        unsigned long average = 0;
        if (before != 0) {
            // Dividing both totals by 256 keeps their ratio and leaves room for the multiplication
            // by 100.
            if (after > 16777216u) {
                before /= 256;
                after /= 256;
            }
            // The average is the share saved: 1000 bytes packed into 400 give 100 - 40000 / 1000 =
            // 60. The test guards the division, since the scaling can bring a small total down to
            // 0.
            average = before ? static_cast<unsigned long>(100u - (after * 100u) / before) : 0;
        }
        append_report_line("Min Compression:\t%d%%", s.min_compression);
        flush_report_line();
        // When the output outgrew the input the unsigned subtraction wrapped round; the cast to
        // long shows it as a negative percentage, such as -10 for 1000 bytes that became 1100.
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

// The end_run step: the summary when it was asked for, in the main process
// of a run that made passes. Returns nothing.
static void summary_step()
{
    // end_run runs this step in the double-buffering process too, so the is_dbl_child test is what
    // prevents a second summary.
    if ((run_opts.v >= 4 || run_opts.V >= 1) && !run_ctx.is_dbl_child && !run_ctx.sane_run)
        print_summary();
}

void install_summary()
{
    // The options are tested when the step runs, not here, so registering does not depend on their
    // being parsed already.
    end_run_register(END_PRINT_SUMMARY, summary_step);
}
