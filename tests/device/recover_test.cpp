// The recovery's decisions, taken in the process on regular-file volumes
// whose transfers are made to look failed: which rule applies at which
// place of the medium, what it reports, where the medium is left and which
// volume comes next. The drive scenarios are in recover_e2e_test.cpp.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "blockio_fixture.h"
#include "device/autoscan.h"
#include "device/blockio.h"
#include "config/devtab.h"
#include "device/recover.h"
#include "device/volume.h"
#include "base/session.h"
#include "sys/timed.h"
#include "restore/read_pass.h"

using strings = std::vector<std::string>;

namespace {

struct recover_test : device_test {
    std::string first, second;

    // Writing to volume file A, with B next in the -f list; blocks 0-19 are
    // written, the buffer holds 20-24 (files 5 and 6) when the failure is
    // staged at pos blocks on the volume.
    void start_writing(uint32_t media_size)
    {
        first = dir.file("A");
        second = dir.file("B");
        dir.write("qebtab", first + "|" + second + " noautoscan\n");
        plain_run('c', first);
        current_device = device_lookup(first.c_str());
        gparams.OVERWRITEPROTECT = false;  // the lookup set the parameters afresh
        unlink(first.c_str());
        unlink(second.c_str());
        session.device_count = 2;
        run_opts.devices = {first, second};
        first_device();
        session.media_size = media_size;
        session.media_size_known = media_size != 0;
        ar_open(read_archive_header);
        write_blocks_through_buffer(0, 25);
    }
};

TEST_F(recover_test, WriteFailureByPlaceAttemptAndKind)
{
    struct {
        const char* what;
        uint32_t size;          // declared media size
        int64_t pos;            // blocks on the volume at the failure
        int attempts;           // transfers tried for the buffer
        ssize_t rc;
        int err;
        bool again;             // the buffer is to be written again
        strings codes;
        int volume;             // current volume afterwards
        int64_t on_volume;      // blocks on the volume afterwards
        uint32_t size_after;
        int64_t volume_start;   // first block of the volume afterwards
    } cases[] = {
        {"first failures are retried in place", 1000, 500, 1, -1, EIO, true, {}, 0, 500, 1000, 0},
        {"a bad spot is passed over", 1000, 500, 4, -1, EIO, false, {"W005", "E107", "E107"}, 0, 510, 1000, 0},
        // An end found by a failure: the next volume begins with the buffer
        // that failed.
        {"the last tenth: the size was too large", 1000, 950, 4, -1, EIO, true, {"W109", "W177"}, 1, 0, 900, 20},
        {"no size: the volume ends", 0, 500, 4, -1, EIO, true, {"W109"}, 1, 0, 0, 20},
        {"full before the size", 1000, 800, 1, -1, ENOSPC, true, {"W132"}, 1, 0, 800, 20},
        {"ended before the size", 1000, 800, 1, 4096, 0, true, {"W132"}, 1, 0, 800, 20},
        // The declared size: the next volume begins where the size says.
        {"the size is reached", 1000, 1000, 1, 0, 0, true, {}, 1, 0, 1000, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_writing(c.size);
        ar_pos.blocks_on_volume = c.pos;
        ar_pos.attempts = c.attempts;
        EXPECT_EQ(recover(c.rc, c.err, false), c.again);
        EXPECT_EQ(codes(), c.codes) << errors();
        EXPECT_EQ(*volume_cell, c.volume);
        EXPECT_EQ(session.archive_name, c.volume ? second : first);
        EXPECT_EQ(ar_pos.blocks_on_volume, c.on_volume);
        EXPECT_EQ(session.media_size, c.size_after);
        EXPECT_EQ(ar_pos.volume_start, c.volume_start);
        EXPECT_EQ(ar_pos.first_block_in_buffer, 20);
        ar_pos.dirty = false;
        close_archive();
    }
}

TEST_F(recover_test, MessagesCarryTheFiguresOfTheFailure)
{
    start_writing(1000);
    ar_pos.blocks_on_volume = 950;
    ar_pos.attempts = 4;
    ar_pos.saved_errno = EIO;
    recover(-1, EIO, false);
    std::string text = errors();
    EXPECT_NE(text.find("assuming end of volume 1 (unknown size)"), std::string::npos) << text;
    EXPECT_NE(text.find("try setting size to 1800 Kbytes"), std::string::npos) << text;
    EXPECT_EQ(recovery.adjusted_media_size, 900u);
    ar_pos.dirty = false;
    close_archive();

    start_writing(1000);
    ar_pos.blocks_on_volume = 800;
    recover(-1, ENOSPC, false);
    EXPECT_NE(errors().find("media size automatically adjusted to 1600Kb"), std::string::npos) << errors();
    ar_pos.dirty = false;
}

TEST_F(recover_test, FailureNearTheStartOfTheMediumEndsTheRun)
{
    EXPECT_EXIT(
        {
            start_writing(1000);
            ar_pos.blocks_on_volume = 50;
            ar_pos.attempts = 4;
            recover(-1, EIO, false);
        },
        testing::ExitedWithCode(2), "");
    std::string text = errors();
    EXPECT_EQ(message_codes(text), (strings{"W067", "E154"})) << text;
}

TEST_F(recover_test, VerifyingPassEndsWhenTheArchiveJustWrittenCannotBeRead)
{
    EXPECT_EXIT(
        {
            start_writing(0);
            ar_pos.dirty = false;
            run_opts.create_mode = true;
            end_written = true;
            session.pass_letter = 'd';
            ar_pos.blocks_on_volume = 0;
            ar_pos.attempts = 1;
            recover(-1, EIO, true);
        },
        testing::ExitedWithCode(2), "");
    EXPECT_EQ(codes(), (strings{"W004", "E240"})) << errors();
}

TEST_F(recover_test, TimedOutTransfersAreGivenUp)
{
    start_writing(0);
    ar_pos.blocks_on_volume = 20;
    ar_pos.attempts = 1;
    write_timed_out = true;
    EXPECT_FALSE(recover(-1, EINTR, false));
    EXPECT_FALSE(write_timed_out);
    EXPECT_EQ(codes(), (strings{"E154", "W005", "E107", "E107"})) << errors();
    EXPECT_EQ(*volume_cell, 0);

    read_timed_out = true;
    EXPECT_FALSE(recover(2048, 0, true));
    EXPECT_FALSE(read_timed_out);
    std::string text = errors();
    EXPECT_NE(text.find("[E153] error - timed out trying to read"), std::string::npos) << text;
    EXPECT_NE(text.find("archive read error at block 21"), std::string::npos) << text;
    ar_pos.dirty = false;
}

TEST_F(recover_test, LostDataIsNamedOncePerFileByItsFullName)
{
    start_writing(0);
    // The buffer: the tail of file 5, then file 6 whose header carries a
    // long name.
    archive_block* header = &io_buffer[1];
    std::string long_name = "dir/" + std::string(300, 'n');
    tohex(header->bytes + OFF_FH_FLAGS, F_LONGNAME, 8);
    memcpy(header->bytes + LONGNAMES_OFFSET, long_name.c_str(), long_name.size() + 1);
    ar_pos.attempts = 2;
    run_stats.soft_write_errors = 2;
    ar_pos.saved_errno = EIO;
    give_up_buffer(20, false, 2048);  // the first block went through
    EXPECT_EQ(codes(), (strings{"W005", "E107"})) << errors();
    EXPECT_NE(errors().find("archive write error at block 21"), std::string::npos);
    EXPECT_NE(errors().find("\"" + long_name + "\": error - unrecoverable archive write error, some data lost"),
              std::string::npos)
        << errors();
    EXPECT_EQ(run_stats.soft_write_errors, 0);
    EXPECT_EQ(run_stats.hard_write_errors, 1);

    // The next buffer still holds data of file 6: it is not named again.
    give_up_buffer(30, false, -1);
    EXPECT_EQ(codes(), (strings{"W005", "E107", "W005"})) << errors();
    ar_pos.dirty = false;
}

TEST_F(recover_test, ReadGivenUpClearsTheBufferFromTheFailure)
{
    start_writing(0);
    seal_buffer(io_buffer, 10, 0);  // as a buffer read would hold them
    ar_pos.attempts = 3;
    run_stats.soft_read_errors = 3;
    give_up_buffer(30, true, 4096 + 100);  // in the header of the third block
    EXPECT_NE(errors().find("archive read error at block 33"), std::string::npos) << errors();
    EXPECT_EQ(run_stats.soft_read_errors, 0);
    EXPECT_EQ(run_stats.hard_read_errors, 1);
    EXPECT_TRUE(chksum_ok(&io_buffer[1]));  // before the failure: as read
    EXPECT_FALSE(chksum_ok(&io_buffer[2])); // the block it cut
    EXPECT_TRUE(is_zero_block(io_buffer->bytes + 4196, io_buffer_bytes - 4196));
    ar_pos.dirty = false;
}

TEST(AutoscanBuffer, SizeFollowsTheScanLimitOfTheEntry)
{
    struct {
        uint32_t buffer, asbufsize, expected;
    } cases[] = {
        {20480, 262144, 20480},       // the I/O buffer fits
        {1048576, 262144, 262144},    // divided by 4
        {1048576, 307200, 262144},    // by 3 it is still too large
        {20480, 8192, 8192},          // 6826 bytes, rounded up to whole blocks
        {20480, 0, 20480},            // no limit
    };
    device_entry saved = dev_entry;
    device_entry* saved_current = current_device;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.buffer) + "/" + std::to_string(c.asbufsize));
        session.buffer_size = c.buffer;
        dev_entry = device_entry();
        dev_entry.asbufsize = c.asbufsize;
        current_device = &dev_entry;
        EXPECT_EQ(autoscan_buffer_size(), c.expected);
    }
    dev_entry = saved;
    current_device = saved_current;
}

}  // namespace
