// Volumes as the operator and the administrator meet them: overwrite
// protection, mount and unmount commands, volume and byte-order checks.
// Questions are answered from a reply file and shown in a query file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "blockio_fixture.h"
#include "device/blockio.h"
#include "config/devtab.h"
#include "device/volume.h"
#include "base/session.h"
#include "device/blockio.h"

namespace {

uint32_t field(const archive_block& block, int offset, int width)
{
    return fromhex(block.bytes + offset, width);
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// An existing medium holding the header of an archive written days ago.
void old_archive(const temp_dir& dir, int days_ago, uint32_t writes)
{
    block_spec shape;
    shape.magic = MAGIC_ARCHIVE_HEADER;
    shape.artime = static_cast<uint32_t>(time(nullptr) - days_ago * 86400L - 60);
    shape.writes = writes;
    std::vector<archive_block> blocks(10);
    make_block(&blocks[0], shape);
    write_image(dir.file("archive"), blocks);
}

TEST_F(device_test, OverwriteProtectionAsksAboutRecentOrWornMedia)
{
    struct {
        const char* what;
        int days_ago;
        uint32_t writes;
        const char* reply;      // nullptr: no question may be asked
        size_t questions;
        const char* reason;
    } cases[] = {
        {"recent archive, overwrite", 1, 4, "O\n", 1, "volume is from archive written on "},
        {"recent archive, continue checks again", 1, 4, "C\nO\n", 2, "volume is from archive written on "},
        {"worn medium", 30, 1000, "O\n", 1, "volume has been written 1000 times, max write limit is 1000 times"},
        {"old archive", 30, 4, nullptr, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        old_archive(dir, c.days_ago, c.writes);
        plain_run('c', dir.file("archive"));
        gparams.OVERWRITEPROTECT = true;
        if (c.reply)
            replies(c.reply);
        ar_open();  // without a reply file a question would end the run (batch)
        EXPECT_EQ(volume_writes, static_cast<int>(c.writes) + 1);
        std::string query = c.reply ? dir.read("query") : "";
        EXPECT_EQ(count_of(query, "OVERWRITE PROTECT: "), c.questions) << query;
        if (c.reason) {
            EXPECT_NE(query.find(c.reason), std::string::npos) << query;
        }
        // The new archive's header carries the medium's write count.
        write_blocks_through_buffer(0, 1);
        ar_close();
        std::vector<archive_block> image = read_image(dir.file("archive"));
        ASSERT_EQ(image.size(), 10u);
        EXPECT_EQ(field(image[0], OFF_WRITES, 4), c.writes + 1);
    }
}

TEST_F(device_test, OverwriteProtectionQuitEndsTheRun)
{
    EXPECT_EXIT(
        {
            old_archive(dir, 1, 4);
            plain_run('c', dir.file("archive"));
            run_ctx.err = stderr;
            gparams.OVERWRITEPROTECT = true;
            replies("Q\n");
            ar_open();
        },
        testing::ExitedWithCode(2), "E201.*\\[overwrite_check\\]");
    // The medium was not touched.
    std::vector<archive_block> image = read_image(dir.file("archive"));
    ASSERT_EQ(image.size(), 10u);
    EXPECT_EQ(field(image[0], OFF_WRITES, 4), 4u);
}

// A command that records its name and arguments, one bracketed word each, per line.
std::string recording_command(const temp_dir& dir, const std::string& name, int status)
{
    std::string log = dir.file("commands.log");
    dir.write(name, "#!/bin/sh\nprintf '[%s]' " + name + " \"$@\" >> '" + log + "'\necho >> '" + log +
                        "'\nexit " + std::to_string(status) + "\n");
    chmod(dir.file(name).c_str(), 0755);
    return dir.file(name);
}

TEST_F(device_test, MountCommandsGetTheVolumeAndAQuotedDeviceName)
{
    // A device name is operator input: nothing in it may run as a command
    // (were it run, the files would appear in the working directory).
    char saved_cwd[PATH_BUF];
    ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    std::string device = "tape $(touch pwned); touch pwned2 '";
    plain_run('c', device);
    gparams.MOUNTCMD = recording_command(dir, "mount.sh", 0);
    gparams.MOUNTCMD_set = true;
    gparams.UNMOUNTCMD = recording_command(dir, "unmount.sh", 0);
    gparams.UNMOUNTCMD_set = true;
    check_mount_commands();
    run_opts.media_size = 100;
    run_opts.media_size_known = true;

    ar_open();
    write_blocks_through_buffer(0, 15);
    ar_close();
    ASSERT_EQ(chdir(saved_cwd), 0);

    EXPECT_EQ(dir.read("commands.log"),
              "[mount.sh][" + device + "][1][c][200]\n[unmount.sh][" + device + "][1][c][40]\n");
    struct stat st;
    EXPECT_NE(stat(dir.file("pwned").c_str(), &st), 0);
    EXPECT_NE(stat(dir.file("pwned2").c_str(), &st), 0);
    EXPECT_TRUE(codes().empty()) << errors();
}

TEST_F(device_test, FailedUnmountMakesTheNextMountOfThatDeviceFail)
{
    EXPECT_EXIT(
        {
            plain_run('c', dir.file("archive"));
            run_ctx.err = stderr;
            gparams.MOUNTCMD = recording_command(dir, "mount.sh", 0);
            gparams.MOUNTCMD_set = true;
            gparams.UNMOUNTCMD = recording_command(dir, "unmount.sh", 3);
            gparams.UNMOUNTCMD_set = true;
            ar_open();
            ar_close();
            ar_open();
        },
        testing::ExitedWithCode(2),
        "E207.*failed UNMOUNTCMD of volume 1 on device .*exit code = 3.*"
        "E243.*previous UNMOUNTCMD on device .*failed.*E207.*failed MOUNTCMD");
}

TEST_F(device_test, MountCommandThatCannotRunIsRefusedAtStartUp)
{
    dir.write("not-executable", "#!/bin/sh\n");
    chmod(dir.file("not-executable").c_str(), 0644);
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("link").c_str()), 0);

    gparams.MOUNTCMD = dir.file("link");  // a symbolic link counts as executable
    gparams.MOUNTCMD_set = true;
    check_mount_commands();
    EXPECT_TRUE(codes().empty()) << errors();

    EXPECT_EXIT(
        {
            run_ctx.err = stderr;
            gparams.UNMOUNTCMD = dir.file("not-executable");
            gparams.UNMOUNTCMD_set = true;
            check_mount_commands();
        },
        testing::ExitedWithCode(2), "E225.*unable to execute UNMOUNTCMD=");
}

TEST_F(device_test, EndNullsFollowTheLastBufferWritten)
{
    dev_entry.endnulls = 5000;
    current_device = &dev_entry;
    ar_open();
    write_blocks_through_buffer(0, 10);
    ar_close();
    std::string bytes = dir.read("archive");
    ASSERT_EQ(bytes.size(), 20480u + 5000u);
    EXPECT_EQ(bytes.find_first_not_of('\0', 20480), std::string::npos);
    EXPECT_TRUE(codes().empty()) << errors();
}

TEST_F(device_test, FormatCommandRunsWithTheMediumClosedAndReopensIt)
{
    // The command notes whether this process still holds the archive open.
    std::string held = "ls -l /proc/" + std::to_string(getpid()) + "/fd | grep -c '" + dir.file("archive") +
                       "' > '" + dir.file("held") + "'; exit ";
    struct {
        int status;
        bool formatted;
    } cases[] = {{0, true}, {3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        plain_run('c', dir.file("archive"));
        dev_entry.fmtcmd = held + std::to_string(c.status);
        dev_entry.fmtcmd_set = true;
        current_device = &dev_entry;
        ar_open();
        EXPECT_EQ(format_medium(), c.formatted);
        EXPECT_EQ(dir.read("held"), "0\n");
        EXPECT_GE(ar_dev.fd, 0) << "not open again";
        ar_close();
    }
}

// The drive's reordering of one block.
void exchange(archive_block* block, bool bytes, bool halves)
{
    unsigned char* p = block->bytes;
    for (int i = 0; i < ARCHIVE_BLOCK_SIZE; i += 4) {
        unsigned char w[4] = {p[i], p[i + 1], p[i + 2], p[i + 3]};
        if (bytes) {
            std::swap(w[0], w[1]);
            std::swap(w[2], w[3]);
        }
        if (halves) {
            std::swap(w[0], w[2]);
            std::swap(w[1], w[3]);
        }
        memcpy(p + i, w, 4);
    }
}

TEST_F(device_test, ByteOrderOfAReorderingDriveIsFoundAndUndone)
{
    struct {
        bool bytes, halves;
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "bytes " << c.bytes << " halves " << c.halves);
        block_spec shape;
        shape.blkno = 7;
        shape.artime = 0x5f00aa11;
        archive_block block, as_read;
        make_block(&block, shape);
        as_read = block;
        exchange(&as_read, c.bytes, c.halves);
        archive_block tried = as_read;

        ar_pos.byte_order_check_pending = true;
        EXPECT_EQ(check_byte_order(&tried), c.bytes || c.halves);
        EXPECT_EQ(vol_state.swap_bytes, c.bytes);
        EXPECT_EQ(vol_state.swap_halves, c.halves);
        EXPECT_EQ(memcmp(&tried, &as_read, sizeof tried), 0);  // left as it was read
        EXPECT_FALSE(ar_pos.byte_order_check_pending);

        if (c.bytes && c.halves) {
            // Only with both exchanges undone is the block itself again.
            io_buffer = static_cast<archive_block*>(calloc(1, sizeof block));
            ASSERT_NE(io_buffer, nullptr);
            io_buffer_bytes = sizeof block;
            io_buffer[0] = as_read;
            apply_byte_order();
            EXPECT_EQ(memcmp(&io_buffer[0], &block, sizeof block), 0);
            release_io_buffer();
        }
    }
}

TEST_F(device_test, SwappedVolumeIsExchangedBackBufferByBuffer)
{
    uint32_t artime = static_cast<uint32_t>(run_ctx.start_time) - 60;
    std::vector<archive_block> image = make_archive(30, artime);
    for (auto& block : image)
        exchange(&block, true, false);
    write_image(dir.file("archive"), image);
    plain_run('x', dir.file("archive"));
    archive_artime = artime;
    file_info reader;

    ar_open();
    lba_seek(0);
    EXPECT_EQ(ar_read(&reader), 0);
    EXPECT_TRUE(vol_state.swap_bytes);
    for (int n : {5, 15, 27}) {
        archive_block* block = lba_seek(n);
        EXPECT_EQ(ar_read(&reader), 0) << n;
        EXPECT_EQ(field(*block, OFF_BLKNO, 8), static_cast<uint32_t>(n));
    }
    EXPECT_EQ(run_stats.checksum_errors, 0);
    ar_close();
}

// Blocks first to first + count - 1 of file 1, all on the given volume.
std::vector<archive_block> volume_blocks(uint32_t first, int count, int volume, uint32_t artime,
                                         uint32_t media_size)
{
    std::vector<archive_block> blocks(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        block_spec shape;
        shape.blkno = first + static_cast<uint32_t>(i);
        shape.fblkno = shape.blkno;
        shape.filenum = 1;
        shape.artime = artime;
        shape.volume = volume;
        shape.msize_blks = media_size;
        make_block(&blocks[static_cast<size_t>(i)], shape);
    }
    return blocks;
}

TEST_F(device_test, NextVolumeIsPlacedWhereItsFirstBlockSays)
{
    // Volume 1 ends after block 29; volume 2 begins with the block given,
    // as the writer left it: later when buffers were given up, earlier when
    // the reader went on to a stretch beyond the first medium's end. Read
    // block by block from 30 on, blocks that never reached a medium fail
    // their checksum and every other block is the one asked for.
    struct {
        int starts;         // first block of volume 2
        bool damaged;       // and that block is damaged (its buffer still places the volume)
    } cases[] = {{40, false}, {60, false}, {20, false}, {40, true}};
    uint32_t artime = static_cast<uint32_t>(run_ctx.start_time) - 60;
    std::string first = dir.file("vol1"), second = dir.file("vol2");
    dir.write("qebtab", first + "\n" + second + "\n");
    for (bool seeks : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(seeks ? "random access, " : "sequential, ") + std::to_string(c.starts) +
                         (c.damaged ? ", damaged" : ""));
            write_image(first, make_archive(30, artime));
            std::vector<archive_block> two = volume_blocks(static_cast<uint32_t>(c.starts), 40, 1, artime, 0);
            if (c.damaged)
                two[0].bytes[OFF_NAME] ^= 1;
            write_image(second, two);
            plain_run('x', first);
            run_opts.p = !seeks;
            run_opts.f_count = 2;
            run_opts.devices = {first, second};
            first_device();
            ar_open();
            file_info reader;
            lba_seek(29);
            ASSERT_EQ(ar_read(&reader), 0);
            int64_t transfers = run_stats.blocks_read;
            for (int n = 30; n < c.starts + 40; ++n) {
                archive_block* block = next_block();
                int result = ar_read(&reader);
                if (n < c.starts || (c.damaged && n == c.starts)) {
                    EXPECT_EQ(result, -1) << n;
                } else {
                    EXPECT_EQ(result, 0) << n;
                    EXPECT_EQ(field(*block, OFF_BLKNO, 8), static_cast<uint32_t>(n));
                    EXPECT_EQ(field(*block, OFF_VOLUME, 4), 1u);
                }
            }
            EXPECT_EQ(*volume_cell, 1);
            EXPECT_EQ(run_stats.checksum_errors, std::max(c.starts - 30, 0) + c.damaged);
            // Sequential media are read once: volume 2 in four buffers (the
            // failed read at the end of volume 1 counted too).
            if (!seeks) {
                EXPECT_EQ(run_stats.blocks_read - transfers, 50);
            }
            EXPECT_TRUE(codes().empty()) << errors();
            ar_close();
        }
    }
}

TEST_F(device_test, WrongVolumeIsQuestionedAndContinuingRenumbersThePosition)
{
    // Volume 2 of a 10-block medium is expected; the medium loaded holds volume 3.
    uint32_t artime = static_cast<uint32_t>(run_ctx.start_time) - 60;
    std::string first = dir.file("vol1"), second = dir.file("vol2");
    write_image(first, make_archive(10, artime, 10));
    write_image(second, volume_blocks(20, 10, 2, artime, 10));
    dir.write("qebtab", first + "\n" + second + "\n");
    plain_run('x', first);
    run_opts.f_count = 2;
    run_opts.devices = {first, second};
    replies("C\n");
    file_info reader;
    ar_open();
    ASSERT_EQ(run_opts.media_size, 10u);
    archive_block* block = lba_seek(10);
    ar_read(&reader);
    EXPECT_NE(errors().find("[W110] warning - found volume 3, expecting 2"), std::string::npos) << errors();
    EXPECT_EQ(count_of(dir.read("query"), "(R)eload  (C)ontinue  (S)hell  (Q)uit"), 1u);
    EXPECT_EQ(*volume_cell, 2);
    EXPECT_EQ(ar_pos.volume_start, 20);
    EXPECT_EQ(current_block(), 20);
    EXPECT_EQ(field(*block, OFF_BLKNO, 8), 20u);
    block = lba_seek(25);
    EXPECT_EQ(ar_read(&reader), 0);
    EXPECT_EQ(field(*block, OFF_BLKNO, 8), 25u);
    ar_close();
}

TEST_F(device_test, LaterVolumeReadOnItsOwnIsTakenAsItIsWithPresetAnswer)
{
    uint32_t artime = static_cast<uint32_t>(run_ctx.start_time) - 60;
    write_image(dir.file("archive"), volume_blocks(200, 10, 2, artime, 100));
    plain_run('x', dir.file("archive"));
    run_opts.QV = true;
    file_info reader;
    ar_open();  // no question: the run is in batch mode
    EXPECT_EQ(*volume_cell, 2);
    EXPECT_EQ(ar_pos.volume_start, 200);
    EXPECT_EQ(run_opts.media_size, 100u);
    archive_block* block = lba_seek(205);
    EXPECT_EQ(ar_read(&reader), 0);
    EXPECT_EQ(field(*block, OFF_BLKNO, 8), 205u);
    EXPECT_TRUE(codes().empty()) << errors();
    ar_close();
}

}  // namespace
