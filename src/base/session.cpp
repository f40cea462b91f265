// The run-wide records, and the few routines that count into them or end
// the run when they say it cannot go on.
#include "base/session.h"

#include <cerrno>
#include <cstdio>

#include "base/end_run.h"
#include "base/messages.h"

run_context run_ctx;
run_statistics run_stats;
run_options run_opts;
run_session session;

// Copy into the session what validation left in the options. Returns nothing.
void adopt_options_into_session()
{
    session.buffer_size = run_opts.buffer_size;
    session.buffer_size_fixed = run_opts.buffer_size_given;
    session.media_size = run_opts.media_size;
    session.media_size_known = run_opts.media_size_known;
    session.double_buffering = run_opts.double_buffering;
    session.device_count = run_opts.device_count;
    session.label_given = run_opts.label_given;
    session.label_text = run_opts.label_text;
    session.label_is_text = run_opts.label_is_text;
    session.confirm_each_file = run_opts.confirm_each_file;
    session.replace_after_asking = run_opts.replace_after_asking;
    session.quiet_volume_warnings = run_opts.quiet_volume_warnings;
    session.descend_named_directories = run_opts.descend_named_directories;
    session.flat_list = run_opts.flat_list;
    session.archive_directories = run_opts.archive_directories;
    session.compression_mode = run_opts.compression_mode;
    session.label_typed = false;
}

// Count one file in the summary's read figures.
void count_file_read(bool regular)
{
    if (regular)
        ++run_stats.files_read_regular;
    else
        ++run_stats.files_read_other;
}

// Count one file in the summary's written figures.
void count_file_written(bool regular)
{
    if (regular)
        ++run_stats.files_written_regular;
    else
        ++run_stats.files_written_other;
}

// End the run when one stream could not be written (E040, status 2).
static void check_stream(FILE* stream, const char* name)
{
    // A write that failed earlier left only the error mark, not its errno:
    // the message then carries no system error text rather than a wrong one.
    errno = 0;
    if (fflush(stream) != 0 || ferror(stream)) {
        clearerr(stream);
        report_message(40, name);
        end_run();
    }
}

void check_streams()
{
    check_stream(run_ctx.out, run_ctx.out == stdout   ? "standard output"
                              : run_ctx.out == stderr ? "standard error"
                                                      : "listing file");
    if (run_ctx.err != run_ctx.out)
        check_stream(run_ctx.err, "standard error");
}
