// The run driver: the run-wide records, start-up and the pass dispatch.
#include "frame/run.h"

#include <cstring>
#include <unistd.h>

#include "frame/messages.h"
#include "frame/options.h"

// Keeps the run's identity and its file counts in two global records, and dispatches on run_opts,
// which must be filled before run_passes.
run_context run_ctx;
run_statistics run_stats;

void count_file_read(bool regular)
{
    if (regular)
        ++run_stats.files_read_regular;
    else
        ++run_stats.files_read_other;
}

void count_file_written(bool regular)
{
    if (regular)
        ++run_stats.files_written_regular;
    else
        ++run_stats.files_written_other;
}

void startup(int argc, char** argv)
{
    // "/usr/bin/qeb" gives "qeb"; a name without a slash is kept whole.
    const char* slash = strrchr(argv[0], '/');
    run_ctx.program_name = slash ? slash + 1 : argv[0];
    run_ctx.pid = getpid();
    // Real ids still name the invoking user under set-user-ID.
    run_ctx.real_uid = getuid();
    run_ctx.real_gid = getgid();
    run_ctx.start_time = time(nullptr);
    for (int i = 0; i < argc; ++i) {
        // Arguments are joined unquoted, so one containing spaces looks like several.
        if (i)
            run_ctx.command_line += ' ';
        run_ctx.command_line += argv[i];
    }
}

void run_passes()
{
    // Any other value does nothing.
    if (run_opts.h == 4)
        dump_messages();
}
