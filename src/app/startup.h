// The run driver: the start-up sequence and the passes in their fixed order.
#pragma once

// The first step of all: open "/dev/null" on each of the standard
// descriptors that is closed, so that no archive, listing, log or side file
// opened later can become the standard input, output or error stream of
// the run. Ends the process with status 2 when that cannot be done.
void open_standard_descriptors();

// What the higher floor gives the lower ones before anything else runs:
// the terminal dialogue as the operator interface, the countdown as the
// progress sink, the end_run step of the summary. Returns nothing.
void install_app_interfaces();

// Start-up sequence; returns only when the run may go on.
void startup(int argc, char** argv);

// Run the selected passes in their fixed order (not under "vozuziv").
void run_passes();

// The app floor as a fresh process has it (tests, fuzz targets).
void reset_app_for_tests();
