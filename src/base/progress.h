// The -j countdown as every floor reaches it: a sink of three functions that
// app/ installs at start-up (app/progress); nothing is shown while none is
// installed.
#pragma once

#include <cstdint>

struct progress_sink {
    void (*start)(const char* label, int64_t remaining);  // show label and the bytes remaining
    void (*step)(int64_t remaining);                      // the bytes remaining now
    void (*end)();                                        // wipe the countdown from its line
};
// Install the sink (kept, not copied); null takes it away. Returns nothing.
void set_progress_sink(const progress_sink* sink);

// The countdown of a large file's bytes still to move. Return nothing.
void countdown_start(const char* label, int64_t remaining);
void countdown_step(int64_t remaining);
void countdown_end();
