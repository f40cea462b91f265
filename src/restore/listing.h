// Listings: the per-file progress line of every mode (and, with the read
// pass, the table-of-contents line).
#pragma once

struct file_info;

// Build and issue the progress line of one file at the verbosity in force.
void verbose_line(file_info* file);
