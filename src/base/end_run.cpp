// The exit path: the clean-up that the parts of the program registered, the
// exit status and the FINISH line.
#include "base/end_run.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "base/messages.h"
#include "base/session.h"

static end_run_hook steps[END_STEP_COUNT];  // what each step runs, null when nothing
static end_run_exit exit_instead;           // tests and fuzz targets: in place of exit()

// The exit status of a write-count run: the volume's write count, capped at
// 255 so that a count the status cannot hold never wraps round to 0 (clean)
// or 1 and 2 (warnings, errors). When no archive header could be read there
// is no count to give, and the run ends as failed (2) rather than as a
// medium that has never been written. Returns the status.
static int write_count_status()
{
    if (!session.write_count_read)
        return 2;
    return session.write_count > 255 ? 255 : session.write_count;
}

int run_exit_status()
{
    if (run_stats.errors > 0)
        return 2;
    if (run_stats.warnings > 0 || run_stats.differences > 0)
        return 1;
    return 0;
}

void end_run_register(end_run_step step, end_run_hook hook)
{
    steps[step] = hook;
}

end_run_hook end_run_registered(end_run_step step)
{
    return steps[step];
}

void end_run_instead_of_exit(end_run_exit hook)
{
    exit_instead = hook;
}

// Run one step when something is registered for it.
static void run_step(end_run_step step)
{
    if (steps[step])
        steps[step]();
}

// The exit path is being run; a second entry (from a clean-up step) goes
// straight out.
static bool finishing;

// End the process with status, or hand control to the hook registered in
// place of exit() (the exit path may then be entered again by a later run).
// immediately: leave without the stdio clean-up.
[[noreturn]] static void leave(int status, bool immediately)
{
    if (exit_instead) {
        finishing = false;
        exit_instead(status);
    }
    if (immediately)
        _exit(status);
    exit(status);
}

void end_run(int status_wanted)
{
    if (status_wanted == END_FAILED)
        ++run_stats.errors;
    if (finishing)
        leave(run_exit_status(), true);
    finishing = true;

    run_step(END_STOP_WORKERS);
    run_step(END_FINISH_HANDED_FILES);
    run_step(END_ABANDON_OUTPUT);
    run_step(END_WRITE_PENDING_ARCHIVE);
    if (!run_ctx.is_dbl_child)
        run_step(END_ADD_CHILD_STATISTICS);
    run_step(END_PRINT_SUMMARY);

    // Output that cannot be delivered is an error of the run, not a silent loss.
    if (fflush(run_ctx.out) != 0)
        report_message(40, run_ctx.out == stdout ? "standard output" : "listing file");

    int status = run_exit_status();
    run_step(END_REPORT_LEFT_TEMP_FILES);
    run_step(END_RELEASE_RAW_PARTITIONS);
    run_step(END_REMOVE_CATALOG);
    report_message(165, run_stats.warnings, run_stats.errors, status);
    run_step(END_MARK_CHILD_FINISHED);
    run_stats.finished = 1;
    run_step(END_SHUTDOWN_DOUBLE_BUFFERING);
    if (run_ctx.write_count_mode)
        status = write_count_status();
    fflush(nullptr);
    run_step(END_PUT_BACK_DIRECTORY_TIMES);
    leave(status, false);
}
