// Size and date arguments typed by the operator or written in the tables,
// and the texts of dates and sizes the program shows.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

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

// The system's date-and-time text of t without its newline ("?" when it has
// none); without the leading weekday and blank when with_weekday is false.
std::string date_text(time_t t, bool with_weekday = true);

// A size in 2048-byte blocks as gigabytes or megabytes with two truncated
// decimals; the text lives in one static buffer the next call overwrites.
const char* gigabytes_text(uint32_t blocks, bool with_unit);
const char* megabytes_text(uint32_t blocks, bool with_unit);
// Append the description of a media size in blocks to the report line.
void media_size_text(uint32_t blocks);
