// Parsers for sizes and dates.
#include "base/datesize.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex.h>
#include <strings.h>

#include "base/messages.h"

static uint32_t block_unit = 2048;  // what the "b" suffix is worth

// Reads the number in base 0, so "0x10" is 16 and "010" is 8, then scales it by the suffix.
// Without a suffix the number counts bytes: "4096" in units of 2048 is 2. Null text or text
// without digits gives 0.
uint32_t getsize(const char* text, uint32_t unit)
{
    if (unit == 0) {
        report_message(34, "getsize - division by zero");
        unit = 1;
    }
    char* end = nullptr;
    long long number = strtoll(text ? text : "", &end, 0);
    uint32_t value = static_cast<uint32_t>(number);
    uint32_t multiplier = 1;
    bool decimal = end[0] != '\0' && (end[1] == 't' || end[1] == 'T');
    switch (end[0]) {
    case 'b': case 'B': multiplier = block_unit; break;
    case 'k': case 'K': multiplier = decimal ? 1000u : 1024u; break;
    case 'm': case 'M': multiplier = decimal ? 1000000u : 1048576u; break;
    case 'g': case 'G': multiplier = decimal ? 1000000000u : 1073741824u; break;
    default: break;
    }
    // A count of blocks of size 0 (a raw table line whose block size is 0)
    // is no bytes at all.
    if (multiplier == 0)
        return 0;
    // The two factors are divided first, so the size in bytes is never formed: "5000000k" in units
    // of 2048 is 5000000 / 2 = 2500000, though its byte count would not fit 32 bits.
    if (unit > multiplier)
        return value / (unit / multiplier);
    return value * (multiplier / unit);
}

// getsize takes the worth of "b" from block_unit, so it is changed around the call and then set to
// the default 2048, not to an earlier value.
uint32_t getsize_b(const char* text, uint32_t unit, uint32_t block)
{
    block_unit = block;
    uint32_t result = getsize(text, unit);
    block_unit = 2048;
    return result;
}

static const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static const int month_days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Compares at most three letters, ignoring case, and the first match wins: "ma" is March. The
// result counts from 0 as tm_mon does; the -1 for an unknown name makes parse_date's range check
// refuse the date.
static int month_number(const char* name)
{
    size_t len = strlen(name);
    for (int m = 0; m < 12; ++m) {
        size_t n = len < 3 ? len : 3;
        if (strncasecmp(name, month_names[m], n) == 0)
            return m;
    }
    return -1;
}

// True when text has a character at index i.
static bool len_after(const char* text, size_t i)
{
    return strlen(text) > i;
}

static bool matches(const char* text, const char* pattern)
{
    regex_t re;
    if (regcomp(&re, pattern, REG_NOSUB) != 0)
        return false;
    bool ok = regexec(&re, text, 0, nullptr, 0) == 0;
    regfree(&re);
    return ok;
}

time_t parse_date(const char* text, int* ok)
{
    int saved_errno = errno;
    char buf[64];
    snprintf(buf, sizeof buf, "%s", text ? text : "");
    size_t len = strlen(buf);
    // A date with a two-digit year and no time gets midnight. The comma matters too: the branches
    // below recognise a two-digit year by the comma right after it, and without it "05-Mar-24"
    // would be read as the year 24.
    if ((len == 9 && strchr(buf, '-')) || (len == 8 && (strchr(buf, '.') || strchr(buf, '/'))))
        strcat(buf, ",00:00:00");

    time_t now = time(nullptr);
    struct tm current;
    localtime_r(&now, &current);
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = current.tm_year;
    tm.tm_isdst = -1;

    // A form's year field is either two digits (years since 1900) or four
    // (a calendar year, made relative here when it was read at all).
    int fields = 0;
    char month[4] = "";
    if (strchr(buf, '-')) {
        if (len_after(buf, 9) && buf[9] == ',') {
            sscanf(buf, "%2d-%3s-%2d,%2d:%2d:%2d", &tm.tm_mday, month, &tm.tm_year, &tm.tm_hour,
                   &tm.tm_min, &tm.tm_sec);
        } else {
            fields = sscanf(buf, "%2d-%3s-%4d,%2d:%2d:%2d", &tm.tm_mday, month, &tm.tm_year,
                            &tm.tm_hour, &tm.tm_min, &tm.tm_sec);
            // When no year was read, tm_year still holds the current year, already relative to
            // 1900, and must not be reduced again.
            if (fields >= 3)
                tm.tm_year -= 1900;
        }
        tm.tm_mon = month_number(month);
    } else if (strchr(buf, '.') || strchr(buf, '/')) {
        char sep = strchr(buf, '.') ? '.' : '/';
        int first = 0, second = 0;
        char format[40];
        bool two_digits = len_after(buf, 8) && buf[8] == ',';
        snprintf(format, sizeof format, "%%2d%c%%2d%c%%%dd,%%2d:%%2d:%%2d", sep, sep,
                 two_digits ? 2 : 4);
        fields = sscanf(buf, format, &first, &second, &tm.tm_year, &tm.tm_hour, &tm.tm_min,
                        &tm.tm_sec);
        if (!two_digits && fields >= 3)
            tm.tm_year -= 1900;
        // Dots put the day first and slashes the month: 05.03.24 is 5 March, 05/03/24 is 3 May.
        if (sep == '.') {
            tm.tm_mday = first;
            tm.tm_mon = second - 1;
        } else {
            tm.tm_mon = first - 1;
            tm.tm_mday = second;
        }
    } else if (matches(buf, "^[01][0-9][0-3][0-9][0-2][0-9][0-5][0-9][1-2][09][0-9][0-9]$")) {
        // The field widths cut up the run of digits: 030514302024 is 5 March 2024, 14:30.
        sscanf(buf, "%2d%2d%2d%2d%4d", &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_year);
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
    } else if (matches(buf, "^[01][0-9][0-3][0-9][0-2][0-9][0-5][0-9][0-9][0-9]$")) {
        sscanf(buf, "%2d%2d%2d%2d%2d", &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_year);
        tm.tm_mon -= 1;
    } else if (matches(buf, "^[01][0-9][0-3][0-9][0-2][0-9][0-5][0-9]$")) {
        sscanf(buf, "%2d%2d%2d%2d", &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min);
        tm.tm_mon -= 1;
    }
    // Two-digit years up to 69 belong to this century: 24 becomes 124, which is 2024, while 70
    // stays 1970.
    if (tm.tm_year <= 69)
        tm.tm_year += 100;

    // The month is checked before it indexes month_days. Text that fits no form still has day 0
    // and is refused here.
    bool valid = tm.tm_sec >= 0 && tm.tm_sec <= 59 && tm.tm_min >= 0 && tm.tm_min <= 59 &&
                 tm.tm_hour >= 0 && tm.tm_hour <= 23 && tm.tm_mon >= 0 && tm.tm_mon <= 11 &&
                 tm.tm_mday >= 1 && tm.tm_mday <= month_days[tm.tm_mon] && tm.tm_year >= 1 &&
                 tm.tm_year <= 133;
    if (!valid) {
        if (ok)
            *ok = 0;
        errno = EINVAL;
        return 0;
    }
    if (ok)
        *ok = 1;
    errno = saved_errno;
    return mktime(&tm);
}

// Reads the UTC fields of t as if they were local time; the difference is the seconds west of UTC,
// so one hour east gives -3600. Copying tm_isdst makes summer time count in the offset.
long tz_offset(time_t t)
{
    struct tm local, utc;
    localtime_r(&t, &local);
    gmtime_r(&t, &utc);
    utc.tm_isdst = local.tm_isdst;
    return static_cast<long>(mktime(&utc) - t);
}

std::string date_text(time_t t, bool with_weekday)
{
    char buf[32];
    if (!ctime_r(&t, buf))
        return "?";
    // Cuts the newline that ctime_r puts at the end; the four characters skipped below are the
    // weekday and its blank.
    buf[strcspn(buf, "\n")] = '\0';
    if (!with_weekday && strlen(buf) > 4)
        return buf + 4;
    return buf;
}

static const uint32_t BLOCKS_PER_GIGABYTE = 500000;  // 1000000 Kb
static const uint32_t BLOCKS_PER_MEGABYTE = 500;     // 1000 Kb
// These limits are binary while the divisors above are decimal, so 510000 blocks still read as
// 1020.00 Megabytes.
static const uint32_t GIGABYTE_TEXT_FROM = 524288;   // blocks; below this, megabytes
static const uint32_t MEGABYTE_TEXT_FROM = 512;      // blocks; below this, Kilobytes only

static char size_text[48];       // result of gigabytes_text and megabytes_text

// Format blocks / per_unit with two truncated decimals into size_text.
static const char* decimal_size_text(uint32_t blocks, uint32_t per_unit, const char* unit)
{
    // The remainder is divided by a hundredth of the unit: 720 blocks at 500 per megabyte give 1
    // and 220 / 5 = 44, so "1.44".
    snprintf(size_text, sizeof size_text, "%lu.%02d%s",
             static_cast<unsigned long>(blocks / per_unit),
             static_cast<int>((blocks % per_unit) / (per_unit / 100)), unit);
    return size_text;
}

// The size of blocks in gigabytes ("1.20" or "1.20 Gigabytes"); static text.
const char* gigabytes_text(uint32_t blocks, bool with_unit)
{
    return decimal_size_text(blocks, BLOCKS_PER_GIGABYTE, with_unit ? " Gigabytes" : "");
}

// The size of blocks in megabytes ("1.44" or "1.44 Megabytes"); static text.
const char* megabytes_text(uint32_t blocks, bool with_unit)
{
    return decimal_size_text(blocks, BLOCKS_PER_MEGABYTE, with_unit ? " Megabytes" : "");
}

// Append the description of a media size to the report line. Returns nothing.
void media_size_text(uint32_t blocks)
{
    unsigned long kilobytes = 2UL * blocks;
    if (blocks == 0)
        append_report_line("<unknown>");
    else if (blocks >= GIGABYTE_TEXT_FROM)
        append_report_line("%lu Kilobytes (%s) usable", kilobytes, gigabytes_text(blocks, true));
    else if (blocks < MEGABYTE_TEXT_FROM)
        append_report_line("%lu Kilobytes usable", kilobytes);
    else
        append_report_line("%lu Kilobytes (%s) usable", kilobytes, megabytes_text(blocks, true));
}
