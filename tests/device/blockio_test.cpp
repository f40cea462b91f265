// The I/O buffer as the passes meet it: writers filling blocks in place,
// readers positioning and checking, the counters, and transfers that fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "blockio_fixture.h"
#include "device/blockio.h"
#include "config/devtab.h"
#include "device/volume.h"
#include "base/end_run.h"
#include "app/options.h"
#include "base/ids.h"
#include "base/privilege.h"
#include "base/session.h"
#include "restore/read_pass.h"
#include "format/header.h"
#include "format/identity.h"
#include "format/link_text.h"
#include "format/entry_line.h"
#include "device/blockio.h"
#include "sys/remote.h"

namespace {

uint32_t field(const archive_block& block, int offset, int width)
{
    return fromhex(block.bytes + offset, width);
}

TEST_F(device_test, WritingFillsWholeBuffersAndWritesTheLastOneOnClose)
{
    ar_open();
    write_blocks_through_buffer(0, 25);
    EXPECT_EQ(run_stats.blocks_written, 20);  // blocks 0-9 and 10-19; 20-24 still in the buffer
    ar_close();
    EXPECT_EQ(run_stats.blocks_written, 30);
    EXPECT_EQ(run_stats.soft_write_errors, 0);

    std::vector<archive_block> image = read_image(run_ctx.archive_name);
    ASSERT_EQ(image.size(), 30u);
    for (uint32_t n = 0; n < 25; ++n) {
        const archive_block& b = image[n];
        EXPECT_TRUE(chksum_ok(&b)) << n;
        EXPECT_EQ(field(b, OFF_BLKNO, 8), n);
        EXPECT_EQ(field(b, OFF_VOLUME, 4), 0u);
    }
    EXPECT_EQ(field(image[0], OFF_MAGIC, 4), MAGIC_ARCHIVE_HEADER);
    EXPECT_EQ(field(image[1], OFF_MAGIC, 4), MAGIC_FILE_HEADER);
    // What follows the last block written is not a left-over of the buffer before.
    for (size_t n = 25; n < 30; ++n)
        EXPECT_NE(field(image[n], OFF_MAGIC, 4), MAGIC_FILE_DATA) << n;
    EXPECT_TRUE(codes().empty()) << errors();
}

TEST_F(device_test, KnownMediaSizeChangesVolumeAtTheFirstBlockBeyondIt)
{
    std::string first = dir.file("vol1"), second = dir.file("vol2");
    // No end-of-archive block is written here, so the volumes are not scanned.
    dir.write("qebtab", first + " noautoscan\n" + second + " noautoscan\n");
    plain_run('c', first);
    run_opts.media_size = 100;
    run_opts.media_size_known = true;
    run_opts.f_count = 2;
    run_opts.devices = {first, second};
    first_device();

    ar_open();
    write_blocks_through_buffer(0, 100);
    EXPECT_EQ(*volume_cell, 0);
    write_blocks_through_buffer(100, 105);
    EXPECT_EQ(*volume_cell, 1);
    EXPECT_EQ(ar_pos.volume_start, 100);
    EXPECT_EQ(ar_pos.blocks_on_volume, 0);
    EXPECT_EQ(run_ctx.archive_name, second);  // taken from the -f list, no question asked
    ar_close();

    EXPECT_TRUE(codes().empty()) << errors();
    std::vector<archive_block> one = read_image(first), two = read_image(second);
    ASSERT_EQ(one.size(), 100u);
    ASSERT_EQ(two.size(), 10u);
    EXPECT_EQ(field(one[99], OFF_VOLUME, 4), 0u);
    EXPECT_EQ(field(two[0], OFF_BLKNO, 8), 100u);
    EXPECT_EQ(field(two[0], OFF_VOLUME, 4), 1u);
    EXPECT_TRUE(chksum_ok(&two[0]));
}

TEST_F(device_test, RegularFileIsPositionedBySeekingBothWays)
{
    uint32_t artime = static_cast<uint32_t>(run_ctx.start_time) - 60;
    write_image(dir.file("archive"), make_archive(40, artime));
    plain_run('x', dir.file("archive"));
    archive_artime = artime;
    file_info reader;

    ar_open();
    ASSERT_TRUE(ar_dev.random_access);
    int32_t before = run_stats.blocks_read;
    archive_block* block = lba_seek(25);
    ar_read(&reader);
    EXPECT_EQ(field(*block, OFF_BLKNO, 8), 25u);
    EXPECT_EQ(run_stats.blocks_read - before, 10);  // buffer 2 only; 0 and 1 were not read

    block = lba_seek(3);
    ar_read(&reader);
    EXPECT_EQ(field(*block, OFF_BLKNO, 8), 3u);
    EXPECT_EQ(run_stats.blocks_read - before, 20);
    ar_close();
}

TEST_F(device_test, PipeIsReadForwardAndNeverMovesBack)
{
    std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    uint32_t artime = static_cast<uint32_t>(run_ctx.start_time) - 60;
    std::vector<archive_block> image = make_archive(40, artime);
    pid_t writer = fork();
    if (writer == 0) {
        // A slow producer: the reader meets buffers that arrive in pieces.
        int fd = open(fifo.c_str(), O_WRONLY);
        const char* at = reinterpret_cast<const char*>(image.data());
        size_t left = image.size() * sizeof(archive_block);
        while (left > 0) {
            size_t piece = left < 3000 ? left : 3000;
            if (write(fd, at, piece) != static_cast<ssize_t>(piece))
                _exit(1);
            at += piece;
            left -= piece;
            usleep(500);
        }
        _exit(0);
    }
    plain_run('x', fifo);
    archive_artime = artime;
    file_info reader;

    ar_open();
    EXPECT_FALSE(ar_dev.random_access);
    archive_block* block = lba_seek(25);
    ar_read(&reader);
    EXPECT_EQ(field(*block, OFF_BLKNO, 8), 25u);
    EXPECT_EQ(run_stats.blocks_read, 30);  // two buffers read and discarded on the way
    EXPECT_EQ(ar_pos.blocks_on_volume, 30);

    block = lba_seek(3);  // behind the position: the slot, but the medium stays
    EXPECT_EQ(ar_pos.blocks_on_volume, 30);
    ar_read(&reader);
    EXPECT_EQ(field(*block, OFF_BLKNO, 8), 33u);
    EXPECT_TRUE(codes().empty()) << errors();
    ar_close();
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Standard input replaced by a file for the duration of a test.
struct stdin_from {
    int saved;
    explicit stdin_from(const std::string& path)
    {
        saved = dup(STDIN_FILENO);
        int fd = open(path.c_str(), O_RDONLY);
        dup2(fd, STDIN_FILENO);
        close(fd);
    }
    ~stdin_from()
    {
        dup2(saved, STDIN_FILENO);
        close(saved);
    }
};

TEST_F(device_test, StandardInputEndingEarlyIsAcceptedWithTheBlocksReceived)
{
    uint32_t artime = static_cast<uint32_t>(run_ctx.start_time) - 60;
    write_image(dir.file("short"), make_archive(15, artime));
    stdin_from input(dir.file("short"));
    plain_run('x', "-");
    archive_artime = artime;
    file_info reader;

    ar_open();
    EXPECT_TRUE(is_standard_stream());
    archive_block* block = lba_seek(12);
    EXPECT_EQ(ar_read(&reader), 0);
    EXPECT_EQ(field(*block, OFF_BLKNO, 8), 12u);
    EXPECT_EQ(run_stats.blocks_read, 15);
    // The part of the buffer the stream did not fill holds nothing of an earlier buffer.
    lba_seek(17);
    EXPECT_EQ(ar_read(&reader), -1);
    EXPECT_EQ(run_stats.hard_read_errors, 0);
    EXPECT_TRUE(codes().empty()) << errors();
    ar_close();
}

TEST_F(device_test, StandardInputDeliveringNothingEndsTheRun)
{
    dir.write("empty", "");
    EXPECT_EXIT(
        {
            stdin_from input(dir.file("empty"));
            plain_run('x', "-");
            run_ctx.err = stderr;
            file_info reader;
            ar_open();
            lba_seek(0);
            ar_read(&reader);
        },
        testing::ExitedWithCode(1), "W004.*archive read error at block 0\n");
}

TEST_F(device_test, ReadAccountingOfChecksumAndSequenceErrors)
{
    uint32_t artime = static_cast<uint32_t>(run_ctx.start_time) - 60;
    struct {
        const char* what;
        int block;              // the block that is spoiled
        int spoil;              // 0 bad checksum, 1 wrong fblkno, 2 another archive's block
        uint32_t flags;
        int checksum_errors;
        uint32_t next_expected; // after blocks 1 to 9
    } cases[] = {
        {"damaged block", 5, 0, F_CHKSUM_ERROR, 1, 10},
        {"renumbered block", 7, 1, F_SEQ_ERROR, 0, 10},
        {"foreign block", 3, 2, F_SEQ_ERROR, 0, 10},
        {"intact file", 0, 0, 0, 0, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<archive_block> image = make_archive(10, artime);
        if (c.block) {
            archive_block& b = image[static_cast<size_t>(c.block)];
            block_spec shape;
            shape.blkno = static_cast<uint32_t>(c.block);
            shape.filenum = 1;
            shape.artime = artime;
            shape.fblkno = static_cast<uint32_t>(c.block);
            if (c.spoil == 1)
                shape.fblkno = 99;
            if (c.spoil == 2)
                shape.artime = artime + 1000;
            make_block(&b, shape);
            if (c.spoil == 0)
                b.bytes[1000] ^= 0x55;
        }
        write_image(dir.file("archive"), image);
        plain_run('i', dir.file("archive"));
        archive_artime = artime;
        ar_open();
        file_info reader;
        reader.fblkno = 1;
        for (int n = 1; n < 10; ++n) {
            lba_seek(n);
            ar_read(&reader);
        }
        EXPECT_EQ(reader.flags, c.flags);
        EXPECT_EQ(reader.checksum_errors, c.checksum_errors);
        EXPECT_EQ(run_stats.checksum_errors, c.checksum_errors);
        EXPECT_EQ(reader.fblkno, c.next_expected);
        ar_close();
    }
}

TEST_F(device_test, NorewindDeviceKeepsItsPositionAcrossPasses)
{
    struct {
        uint32_t flags;
        int64_t blocks_on_volume, first_block, volume;
    } cases[] = {
        {DEV_NOREWIND, 20, 10, 0},
        {0, 0, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        plain_run('c', dir.file("archive"));
        dev_entry.flags = c.flags;
        current_device = &dev_entry;
        ar_open();
        write_blocks_through_buffer(0, 15);
        ar_close();
        EXPECT_EQ(ar_pos.blocks_on_volume, c.blocks_on_volume);
        EXPECT_EQ(ar_pos.first_block_in_buffer, c.first_block);
        EXPECT_EQ(*volume_cell, c.volume);
        EXPECT_EQ(ar_pos.last_volume, 0);

        ar_open();
        EXPECT_EQ(ar_pos.blocks_on_volume, c.blocks_on_volume);
        EXPECT_EQ(ar_pos.first_block_in_buffer, c.first_block);
        EXPECT_EQ(current_block(), c.first_block + (c.flags ? 4 : 0));
        ar_close();
    }
}

TEST_F(device_test, FailedDeviceWriteIsGivenUpLoudlyAndTheRunGoesOn)
{
    // A drive that moves past a failed write on a medium of known size:
    // the recovery gives the buffer up at once.
    dir.write("qebtab", "/dev/full advance noautoscan\n");
    plain_run('c', "/dev/full");
    current_device = device_lookup("/dev/full");
    ASSERT_NE(current_device, nullptr);
    run_opts.media_size = 1000;
    run_opts.media_size_known = true;
    ar_open();
    write_blocks_through_buffer(0, 10);  // archive header, files 1 and 2, the header of file 3
    next_block();
    EXPECT_EQ(run_stats.hard_write_errors, 1);
    EXPECT_EQ(run_stats.soft_write_errors, 0);
    EXPECT_EQ(run_stats.blocks_written, 10);
    std::string text = errors();
    EXPECT_EQ(codes(), (std::vector<std::string>{"W005", "E107", "E107", "E107"})) << text;
    EXPECT_NE(text.find("archive write error at block 0"), std::string::npos) << text;
    EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
    for (const char* name : {"\"file1\"", "\"file2\"", "\"file3\""})
        EXPECT_NE(text.find(name), std::string::npos) << name;
    ar_close();  // the lost buffer is not written a second time
    EXPECT_EQ(run_stats.hard_write_errors, 1);
}

// What a creation pass leaves on two archive files, written with buffers
// gathered into one write each or with one write per buffer.
struct written_volumes {
    std::vector<archive_block> one, two;
    std::vector<std::string> codes;
    std::vector<int64_t> counters;  // blocks on volume and blocks written along the way
    int32_t soft_errors = 0, hard_errors = 0;
};

TEST_F(device_test, GatheredWritesLeaveWhatOneWritePerBufferLeaves)
{
    std::string first = dir.file("vol1"), second = dir.file("vol2");
    // A file size limit that cuts a write 5 blocks and a few bytes into the
    // buffer of blocks 150-159: the volume ends after its last whole buffer
    // and the operator names the second file.
    const rlim_t cut = (155 * ARCHIVE_BLOCK_SIZE) + 100;
    auto write_volumes = [&](bool gather, rlim_t limit, int blocks, uint32_t media_size) {
        unlink(first.c_str());
        unlink(second.c_str());
        plain_run('c', first);
        run_ctx.start_time = 1700000000;  // the same creation time in both runs
        replies("n\n" + second + "\nc\n");
        run_opts.media_size = media_size;
        run_opts.media_size_known = media_size != 0;
        allow_gathered_writes(gather);
        struct rlimit saved {};
        getrlimit(RLIMIT_FSIZE, &saved);
        struct rlimit low = saved;
        low.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &low);
        written_volumes w;
        ar_open();
        for (int from = 0; from < blocks; from += 37) {
            write_blocks_through_buffer(from, std::min(from + 37, blocks));
            w.counters.push_back(ar_pos.blocks_on_volume);
            w.counters.push_back(run_stats.blocks_written);
        }
        ar_close();
        setrlimit(RLIMIT_FSIZE, &saved);
        allow_gathered_writes(true);
        w.one = read_image(first);
        w.two = read_image(second);
        w.codes = codes();
        w.soft_errors = run_stats.soft_write_errors;
        w.hard_errors = run_stats.hard_write_errors;
        return w;
    };
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    struct {
        const char* what;
        rlim_t limit;
        int blocks;
        uint32_t media_size;
    } cases[] = {
        {"room for all", RLIM_INFINITY, 700, 0},
        {"a write cut inside a buffer", cut, 290, 0},
        {"a write cut at the end of a buffer", 150 * ARCHIVE_BLOCK_SIZE, 290, 0},
        // The size found replaces the one declared, in every block after.
        {"a declared size larger than the room", cut, 290, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        written_volumes alone = write_volumes(false, c.limit, c.blocks, c.media_size);
        written_volumes gathered = write_volumes(true, c.limit, c.blocks, c.media_size);
        for (auto [ours, theirs] : {std::pair{&gathered.one, &alone.one}, std::pair{&gathered.two, &alone.two}}) {
            ASSERT_EQ(ours->size(), theirs->size());
            for (size_t n = 0; n < ours->size(); ++n)
                ASSERT_EQ(memcmp(&(*ours)[n], &(*theirs)[n], sizeof(archive_block)), 0) << "block " << n;
        }
        EXPECT_EQ(gathered.codes, alone.codes) << errors();
        // Along the way the counters are those of one write per buffer
        // until a write fails; a cut is met only when the gathered buffers
        // go out, so there only the totals agree.
        if (c.limit == RLIM_INFINITY) {
            EXPECT_EQ(gathered.counters, alone.counters);
        }
        EXPECT_EQ(gathered.counters.back(), alone.counters.back());
        EXPECT_EQ(gathered.counters.end()[-2], alone.counters.end()[-2]);
        EXPECT_EQ(gathered.soft_errors, alone.soft_errors);
        EXPECT_EQ(gathered.hard_errors, alone.hard_errors);
        if (c.limit != RLIM_INFINITY) {
            // The cut was met: volume 1 ends at the buffer before it, and
            // volume 2 begins with that buffer again.
            EXPECT_EQ(alone.one.size(), 150u);
            ASSERT_FALSE(alone.two.empty());
            EXPECT_EQ(field(alone.two[0], OFF_BLKNO, 8), 150u);
            EXPECT_EQ(field(alone.two[0], OFF_VOLUME, 4), 1u);
        } else {
            EXPECT_EQ(alone.one.size(), 700u);
            EXPECT_TRUE(alone.codes.empty()) << errors();
        }
    }
    signal(SIGXFSZ, previous);
}

TEST_F(device_test, RunEndingWhileBuffersAreGatheredStillWritesThem)
{
    ar_open();
    write_blocks_through_buffer(0, 95);  // buffers 0-8 left, the last one in the buffer
    EXPECT_EXIT(end_run(), testing::ExitedWithCode(0), "");
    // The run that ended wrote every buffer it had left.
    std::vector<archive_block> image = read_image(run_ctx.archive_name);
    ASSERT_EQ(image.size(), 90u);
    for (uint32_t n = 0; n < 90; ++n) {
        EXPECT_TRUE(chksum_ok(&image[n])) << n;
        EXPECT_EQ(field(image[n], OFF_BLKNO, 8), n);
    }
    ar_close();
}

TEST_F(device_test, ShortDeviceReadClearsTheRestOfTheBuffer)
{
    uint32_t artime = static_cast<uint32_t>(run_ctx.start_time) - 60;
    write_image(dir.file("archive"), make_archive(15, artime));  // the second buffer is half there
    plain_run('x', dir.file("archive"));
    archive_artime = artime;
    file_info reader;
    ar_open();
    // The file ends inside the buffer: what came is taken, the rest cleared.
    lba_seek(12);
    EXPECT_EQ(ar_read(&reader), 0);
    EXPECT_EQ(run_stats.hard_read_errors, 0);
    EXPECT_TRUE(codes().empty()) << errors();
    EXPECT_EQ(ar_pos.blocks_on_volume, 15);
    lba_seek(17);
    EXPECT_EQ(ar_read(&reader), -1);
    ar_close();
}

TEST_F(device_test, RemoteArchiveIsWrittenAndPositionedThroughTheRemoteServer)
{
    // GNU tar's server on this machine, reached through the stand-in remote shell.
    struct remote_medium {
        std::string path = "/dev/shm/qeb-blockio-" + std::to_string(getpid());
        ~remote_medium()
        {
            reset_remote_for_tests();
            rmtsh = "/usr/bin/rsh";
            rmtsvr = "/etc/rmt";
            unlink(path.c_str());
        }
    } medium;
    const std::string& path = medium.path;
    // The server opens an existing device; the medium is there, empty.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string shell = dir.file("myrsh");
    ASSERT_EQ(symlink((std::string(QEB_TEST_BINARY_DIR) + "/test_rsh").c_str(), shell.c_str()), 0);
    std::string name = "backup@host2:" + path;

    plain_run('c', name);
    rmtsh = shell;
    rmtsvr = "/usr/sbin/rmt";
    ar_open();
    write_blocks_through_buffer(0, 25);
    ar_close();
    std::vector<archive_block> image = read_image(path);
    ASSERT_EQ(image.size(), 30u);
    for (uint32_t n = 0; n < 25; ++n)
        EXPECT_TRUE(chksum_ok(&image[n]) && field(image[n], OFF_BLKNO, 8) == n) << n;

    // With a seek granularity of one block the reader positions remotely.
    plain_run('x', name);
    dev_entry.seek = 2048;
    current_device = &dev_entry;
    archive_artime = static_cast<uint32_t>(field(image[0], OFF_ARTIME, 8));
    file_info reader;
    ar_open();
    EXPECT_TRUE(ar_dev.random_access);
    for (int n : {22, 3}) {
        archive_block* block = lba_seek(n);
        EXPECT_EQ(ar_read(&reader), 0) << n;
        EXPECT_EQ(field(*block, OFF_BLKNO, 8), static_cast<uint32_t>(n));
    }
    // The archive-header read takes buffer 0; then buffers 2 and 0 again.
    EXPECT_EQ(run_stats.blocks_read, 30);
    ar_close();
    EXPECT_TRUE(codes().empty()) << errors();
}

}  // namespace
