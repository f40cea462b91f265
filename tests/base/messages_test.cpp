/*
 * Checks the message catalogue and the report line built from pieces. The catalogue is walked row
 * by row up to its end mark, then selected rows are looked up by number and compared field by
 * field. The report test appends three pieces, flushes them and compares the captured standard
 * output.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/messages.h"

TEST(Catalogue, NumbersAreUniqueAndRetiredOnesAbsent)
{
    std::set<int> seen;
    int rows = 0;
    // A row numbered 0 ends the table, so no real message may use that number.
    for (const message_entry* m = message_catalogue; m->number != 0; ++m) {
        EXPECT_TRUE(seen.insert(m->number).second) << "duplicate " << m->number;
        EXPECT_NE(m->text, nullptr);
        EXPECT_GE(m->msg_class, MSG_E);
        EXPECT_LE(m->msg_class, MSG_L);
        ++rows;
    }
    // The numbers 1 to 258 less the four retired below leave 254; adding or retiring a message
    // changes this count.
    EXPECT_EQ(rows, 254);
    // The result is dereferenced unchecked: an unknown number must yield a row with number 0 and
    // null text, not a null pointer.
    for (int retired : {64, 111, 168, 220})
        EXPECT_EQ(find_message(retired)->number, 0) << retired;
    EXPECT_EQ(find_message(999)->text, nullptr);
}

TEST(Catalogue, SampleRows)
{
    struct { int number, flags, msg_class; const char* text; } rows[] = {
        {16, MSG_PREFIX | MSG_ERRNO, MSG_E, "\"%s\": can't open"},
        {115, 0, MSG_A, ""},
        {116, 0, MSG_I, "%s"},
        {119, 0, MSG_Q, "%s %s: please confirm [y/n/g] "},
        {165, MSG_PREFIX, MSG_L, "FINISH - %d warnings, %d errors, exit code = %d"},
        {214, MSG_PREFIX, MSG_W, "count not read group file"},
        {252, MSG_PREFIX | MSG_ERRNO, MSG_W, "\"%s\": statvfs failed"},
        {253, MSG_PREFIX, MSG_W, "\"%s\": warning - path contains \"..\", not restored"},
        {254, MSG_PREFIX, MSG_W,
         "\"%s\": warning - path leads through a restored symbolic link, not restored"},
        {255, MSG_PREFIX, MSG_E, "\"%s\": symbolic link \"%s\" leads to another owner's file, not restored"},
        {257, MSG_PREFIX | MSG_ERRNO, MSG_W,
         "\"%s\": warning - no room to keep the compressed data in \"%s\", compressed again"},
        {258, MSG_PREFIX, MSG_W, "\"%s\": warning - file was replaced after it was examined, skipped"},
    };
    for (const auto& r : rows) {
        const message_entry* m = find_message(r.number);
        EXPECT_EQ(m->number, r.number);
        EXPECT_EQ(m->flags, r.flags) << r.number;
        EXPECT_EQ(m->msg_class, r.msg_class) << r.number;
        EXPECT_STREQ(m->text, r.text) << r.number;
    }
}

TEST(ReportLine, LongLinesAreNeverCut)
{
    std::string path(1023, 'p');
    std::string link(1023, 'l');
    testing::internal::CaptureStdout();
    // Cut to 8 characters, padded to 9: "owner" gets four blanks, and the next piece brings the
    // fifth.
    append_report_line("%-9.8s", "owner");
    append_report_line(" %s", path.c_str());
    int added = append_report_line(" linked to %s", link.c_str());
    flush_report_line();
    std::string out = testing::internal::GetCapturedStdout();
    // The return value counts this piece alone: 11 for " linked to " plus 1023 makes 1034.
    EXPECT_EQ(added, static_cast<int>(11 + link.size()));
    EXPECT_EQ(out, "owner     " + path + " linked to " + link + "\n");
}
