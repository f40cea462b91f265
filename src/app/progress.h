// The -j countdown: the bytes still to move for a large file, shown on one
// line and overwritten in place as they go down. Creation, extraction and
// inspection share it, so that it never lands where it would corrupt what
// the run writes.
#pragma once

#include <cstdint>

// Show label and the bytes remaining. The countdown goes to standard output
// when that carries neither the archive nor the listing file, otherwise to
// the query device (the terminal), which is the error stream when there is
// none. Returns nothing.
void countdown_start(const char* label, int64_t remaining);

// Overwrite the figure with the bytes remaining now. Returns nothing.
void countdown_step(int64_t remaining);

// Wipe the countdown from its line. Returns nothing.
void countdown_end();
