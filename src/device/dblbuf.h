// Double buffering through a second process.
#pragma once

// Largest shared memory segment the system grants, 0 when shared memory does not work.
long dbli_max_segment_size();
bool dbli_active();
