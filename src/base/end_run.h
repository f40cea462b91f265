// The single exit path of the run. The parts of the program that leave
// something to finish (a file being restored, gathered archive buffers, the
// second process, raw partitions, the catalog file, the summary) register
// their step when they first take part; end_run runs the steps in this
// order, writes the FINISH line and exits.
#pragma once

// The steps, in the order they run.
enum end_run_step {
    END_STOP_WORKERS,               // threads working ahead are stopped and what they hold let go
    END_FINISH_HANDED_FILES,        // files handed to extraction's writer thread are finished and reported
    END_ABANDON_OUTPUT,             // a file the run ends inside of is not left looking restored
    END_WRITE_PENDING_ARCHIVE,      // write archive buffers gathered and not yet written
    END_ADD_CHILD_STATISTICS,       // add the double-buffering process's counters (main process only)
    END_PRINT_SUMMARY,              // the execution summary
    // (the output is flushed and the exit status taken here)
    END_REPORT_LEFT_TEMP_FILES,     // W244: temporary files extraction could not remove
    END_RELEASE_RAW_PARTITIONS,
    END_REMOVE_CATALOG,             // the -G catalog file
    // (the FINISH line)
    END_MARK_CHILD_FINISHED,        // set the finished cell shared with the second process
    // (the run is marked finished)
    END_SHUTDOWN_DOUBLE_BUFFERING,
    // (all output is flushed)
    END_PUT_BACK_DIRECTORY_TIMES,   // the times of the last directories extraction made
    END_STEP_COUNT
};
typedef void (*end_run_hook)();

// Register what a step runs, replacing what it had (null: nothing).
void end_run_register(end_run_step step, end_run_hook hook);
// What a step runs now (tests).
end_run_hook end_run_registered(end_run_step step);

// Tests and fuzz targets only: called with the exit status in place of
// exit(), once the clean-up is done, so that a run that ends can hand
// control back to the caller (by a jump or an unwind out of this call)
// instead of ending the process. The caller resets the run state after.
typedef void (*end_run_exit)(int status);
void end_run_instead_of_exit(end_run_exit hook);

constexpr int END_AS_COUNTED = 0;  // the status the counts give: 0, 1 or 2
constexpr int END_FAILED = 2;      // one more error is counted first: the run did not do its work

// Run the registered steps, write the FINISH line and exit with the run's
// status (0 clean, 1 warnings or differences, 2 errors; the write count in
// write-count mode). A second entry, from a step, exits at once.
[[noreturn]] void end_run(int status = END_AS_COUNTED);

// Exit status the run would have now.
int run_exit_status();
