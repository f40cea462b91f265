// The progress sink and its forwarders.
#include "base/progress.h"

static const progress_sink* sink;  // the sink in use, null when none

void set_progress_sink(const progress_sink* installed)
{
    sink = installed;
}

void countdown_start(const char* label, int64_t remaining)
{
    if (sink)
        sink->start(label, remaining);
}

void countdown_step(int64_t remaining)
{
    if (sink)
        sink->step(remaining);
}

void countdown_end()
{
    if (sink)
        sink->end();
}
