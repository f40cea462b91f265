// The -j countdown: the bytes still to move for a large file, shown on one
// line and overwritten in place as they go down. Creation, extraction and
// inspection share it (through base/progress.h), so that it never lands
// where it would corrupt what the run writes: it goes to standard output
// when that carries neither the archive nor the listing file, otherwise to
// the query device (the terminal), which is the error stream when there is
// none.
#pragma once

// Install the countdown as the progress sink. Returns nothing.
void install_countdown();
