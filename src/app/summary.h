// The execution summary (-V, or -vvvv).
#pragma once

// Print the execution summary. Returns nothing.
void print_summary();
// Make the end of the run print the summary when it was asked for.
void install_summary();
