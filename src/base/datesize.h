// Size and date arguments typed by the operator or written in the tables.
#pragma once

#include <cstdint>
#include <ctime>

// A size with an optional suffix (b, k, m, g; kt, mt, gt decimal) in units
// of `unit` bytes.
uint32_t getsize(const char* text, uint32_t unit);

// getsize with the "b" suffix worth `block` bytes for this one call.
uint32_t getsize_b(const char* text, uint32_t unit, uint32_t block);

// A local date in one of the accepted forms; *ok (when given) is 1 on
// success, 0 on failure (result 0, errno EINVAL).
time_t parse_date(const char* text, int* ok);

// Local time-zone offset at t, as the start-up self-check uses it.
long tz_offset(time_t t);
