// The single exit path of the run.
#pragma once

// Print the summary when asked, write the FINISH line, clean up and exit with
// the run's status (0 clean, 1 warnings or differences, 2 errors).
[[noreturn]] void finish_and_exit();

// The execution summary (-V or -vvvv).
void print_summary();

// Exit status the run would have now.
int run_exit_status();

// Work the exit path does for Parts of the program that may not be in every
// run. Each module installs its hook when it first takes part; a hook left
// null is skipped.
struct exit_hook_table {
    void (*abandon_output)();         // a file whose data the run ends inside of is not left looking restored
    void (*add_child_statistics)();   // add the double-buffering child's read counters
    int (*left_temp_files)();         // temporary files extraction could not remove
    void (*release_raw_partitions)();
    void (*mark_child_finished)();    // set the finished cell shared with the child
    void (*shutdown_double_buffering)();
    void (*write_pending_archive)();  // write archive buffers gathered and not yet written
    // Tests and fuzz targets only: called with the exit status in place of
    // exit(), once the clean-up is done, so that a run that ends can hand
    // control back to the caller (by a jump or an unwind out of this call)
    // instead of ending the process. The caller resets the run state after.
    void (*instead_of_exit)(int status);
};
extern exit_hook_table exit_hooks;
