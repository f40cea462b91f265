/*
 * Checks size parsing and date parsing against fixed tables of inputs and results. Sizes are
 * compared as counts of the caller's unit, dates as local times that mktime builds independently
 * of the parser. The last test switches the process's time zone, so it sets TZ to UTC before it
 * ends.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/datesize.h"

struct size_case {
    const char* text;
    uint32_t unit;
    uint32_t expected;
};

TEST(Getsize, SuffixesAndUnits)
{
    // The result is whole units, rounded down: "1000k" is 1024000 bytes, or 500 units of 2048, and
    // "3000" gives 1. A trailing t makes the multiplier decimal, so "100kt" is 100000.
    const size_case cases[] = {
        {"10k", 1, 10240},      {"1000k", 2048, 500}, {"3000", 2048, 1},
        {"1m", 2048, 512},      {"5b", 1, 10240},     {"5b", 2048, 5},
        {"100kt", 1, 100000},   {"0x10k", 1, 16384},  {"1.44m", 2048, 0},
        {"2g", 2048, 1048576},  {"3MT", 1, 3000000},  {"017", 1, 15},
        {"", 1, 0},             {"junk", 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(getsize(c.text, c.unit), c.expected) << c.text << " unit " << c.unit;
}

TEST(Getsize, BlockUnitOnlyForOneCall)
{
    EXPECT_EQ(getsize_b("3b", 1, 512), 1536u);
    EXPECT_EQ(getsize_b("3b", 1, 0), 0u);  // blocks of size 0, not a division by zero
    EXPECT_EQ(getsize_b("3b", 2048, 0), 0u);
    // Back to 2048 bytes per block: the 512 and 0 passed above must not persist between calls.
    EXPECT_EQ(getsize("3b", 1), 6144u);
}

static time_t local(int year, int mon, int day, int hour = 0, int min = 0)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    // Lets mktime decide whether summer time applies on that date.
    tm.tm_isdst = -1;
    return mktime(&tm);
}


TEST(ParseDate, AcceptedForms)
{
    time_t now = time(nullptr);
    struct tm current;
    localtime_r(&now, &current);
    // A form without a year takes the current one. The helper has no seconds, hence the added 15.
    struct { const char* text; time_t expected; } cases[] = {
        {"01-Jan-99", local(1999, 1, 1)},
        {"01-Jan-05", local(2005, 1, 1)},
        {"1.1.1999", local(2019, 1, 1)},
        {"01.02.1999", local(1999, 2, 1)},
        {"02/01/99", local(1999, 2, 1)},
        {"0201103099", local(1999, 2, 1, 10, 30)},
        {"020110301999", local(1999, 2, 1, 10, 30)},
        {"02011030", local(current.tm_year + 1900, 2, 1, 10, 30)},
        {"1-Jan-1920", local(2020, 1, 1)},
        {"29-Feb-1999", local(1999, 3, 1)},
        {"15-mar-2001,13:14:15", local(2001, 3, 15, 13, 14) + 15},
    };
    for (const auto& c : cases) {
        int ok = -1;
        // An arbitrary marker, so that any write to errno on success shows up.
        errno = 1234;
        EXPECT_EQ(parse_date(c.text, &ok), c.expected) << c.text;
        EXPECT_EQ(ok, 1) << c.text;
        EXPECT_EQ(errno, 1234) << c.text << ": errno left as it was";
    }
}

TEST(ParseDate, RejectedForms)
{
    for (const char* text : {"1-Jan-99,10:00", "1-Jan-1950", "31-Feb-1999", "1-Foo-1999", "",
                             "yesterday", "13.13.2000", "1-Jan-2040", "32-Jan-2000"}) {
        int ok = -1;
        errno = 0;
        EXPECT_EQ(parse_date(text, &ok), 0) << text;
        EXPECT_EQ(ok, 0) << text;
        EXPECT_EQ(errno, EINVAL) << text;
    }
}

TEST(ParseDate, EpochMatchesTimeZoneOffset)
{
    // The start-up self-check, in more than one zone.
    for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata"}) {
        setenv("TZ", zone, 1);
        tzset();
        int ok = 0;
        // Local midnight lies east or west of UTC midnight by the offset: Kolkata, at +5:30, gives
        // -19800.
        EXPECT_EQ(parse_date("1-Jan-1970,00:00:00", &ok), tz_offset(0)) << zone;
        EXPECT_EQ(ok, 1);
    }
    setenv("TZ", "UTC", 1);
    tzset();
}
