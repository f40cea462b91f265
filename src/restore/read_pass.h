// The read pass shared by every mode that reads an archive.
#pragma once

// Run the pass frame for mode letter x, t, d, i or g.
void run_read_pass(char mode);
