// Raw devices: the raw-partition table, the -r requests and their lookups,
// and the data-block count of a raw-device header.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "format/header.h"
#include "device/blockio.h"
#include "device/file_status.h"
#include "config/devtab.h"
#include "device/raw.h"
#include "format/block.h"
#include "base/end_run.h"
#include "base/messages.h"
#include "base/session.h"
#include "harness.h"

// Checks how raw partitions are read from a table, requested, matched against examined devices and
// counted in data blocks. Each test starts from reset state with gparams.QEBRAW naming a table in
// its own temporary directory, so a test writes that table before its first lookup or request.
// Messages go through run_ctx.err into a temporary file, which codes() reads and empties; an
// expectation on codes() therefore covers what was reported since the previous call. The last test
// leaves the table aside and carries a raw-device header through encoding and decoding.
class RawDevices : public testing::Test {
protected:
    temp_dir dir;
    FILE* err = nullptr;
    FILE* saved_err = nullptr;

    void SetUp() override
    {
        reset_base_for_tests();
        reset_config_for_tests();
        reset_device_for_tests();
        // This sets the path without creating the file. A test that writes no "qebraw" runs with a
        // table that cannot be opened.
        gparams.QEBRAW = dir.file("qebraw");
        saved_err = run_ctx.err;
        err = tmpfile();
        run_ctx.err = err;
    }
    void TearDown() override
    {
        // The old stream goes back before the temporary one is closed, so run_ctx.err never points
        // at a closed FILE.
        run_ctx.err = saved_err;
        fclose(err);
        raw_reset_for_tests();
    }

    // Message codes reported since the last call.
    std::string codes()
    {
        fflush(err);
        std::string text;
        rewind(err);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, err)) > 0)
            text.append(buf, n);
        // The position must return to 0 along with the truncation. Otherwise the next message
        // would land at the old offset, behind a gap of zero bytes.
        rewind(err);
        if (ftruncate(fileno(err), 0) != 0)
            perror("ftruncate");
        // The codes keep their order and are joined by commas without spaces, as in "E229,E229";
        // no message gives "".
        std::string joined;
        for (const std::string& code : message_codes(text))
            joined += (joined.empty() ? "" : ",") + code;
        return joined;
    }

    // A record examined the way the walk examines an object.
    struct examined {
        // info.path points into this object's own path buffer, so a copy would still refer to the
        // first object's buffer. Use the object in place.
        file_info info;
        char path[PATH_BUF];
        explicit examined(const char* name)
        {
            snprintf(path, sizeof path, "%s", name);
            info.path = path;
            stat_file(&info, false);
        }
    };
};

TEST_F(RawDevices, TableLinesAndSizes)
{
    // The line is 613 characters long. The entry after it must still be found whole, so no
    // remainder of this line may be taken for an entry.
    std::string long_line = "/dev/" + std::string(600, 'x') + " 1k 1k 0";
    dir.write("qebraw", "# raw partitions\n"
                        "\n"
                        "   \t \n"
                        "   # indented comment\n"
                        "/dev/hda3 100m 32k 0\n"
                        "/dev/part\t100b 512 10b\n"
                        "  /dev/short 1k 2k\n"
                        "/dev/nodigits size 1k x\n" +
                            long_line + "\n"
                        "/dev/last 4k 1k 1k");
    // Sizes are expected in bytes: 100b with 512-byte blocks is 51200, and the offset 10b is 5120.
    // A missing offset or a word without digits gives 0. "/dev/hda" begins the name "/dev/hda3"
    // but must not match it.
    struct {
        const char* name;
        bool found;
        uint32_t size, block_size, offset;
    } cases[] = {
        {"/dev/hda3", true, 100u << 20, 32u << 10, 0},
        {"/dev/part", true, 51200, 512, 5120},   // b counts blocks of the entry's size
        {"/dev/short", true, 1024, 2048, 0},
        {"/dev/nodigits", true, 0, 1024, 0},
        {"/dev/last", true, 4096, 1024, 1024},
        {"/dev/hda", false, 0, 0, 0},
        {"# raw partitions", false, 0, 0, 0},
        {"/dev/hda3 100m 32k 0", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const raw_partition* entry = raw_lookup(c.name);
        ASSERT_EQ(entry != nullptr, c.found);
        if (entry == nullptr)
            continue;
        EXPECT_EQ(entry->size, c.size);
        EXPECT_EQ(entry->block_size, c.block_size);
        EXPECT_EQ(entry->offset, c.offset);
    }
    // Comments, blank lines, short entries and the overlong line are all taken without a message.
    EXPECT_EQ(codes(), "");
}

TEST_F(RawDevices, UnreadableTableRefusesEveryRequest)
{
    // No table was written, so the first lookup fails on the file itself and reports it once.
    EXPECT_EQ(raw_lookup("/dev/zero"), nullptr);
    EXPECT_EQ(codes(), "E228");
    raw_request("/dev/zero");
    raw_request("/dev/null");
    EXPECT_EQ(codes(), "E229,E229");  // the table is not read again
    EXPECT_EQ(raw_request_count(), 0);
}

TEST_F(RawDevices, RequestsAreCheckedAndKeptOnce)
{
    // This file has to exist, so that its refusal comes from its being a regular file and not from
    // a failed stat.
    dir.write("plain", "not a device");
    dir.write("qebraw", "/dev/zero 100k 32k 0\n"
                        "/dev/null 0 1k 0\n"
                        "/dev/full 10k 1k 2k\n" +
                            dir.file("plain") + " 10k 1k 0\n" + dir.file("missing") +
                            " 10k 1k 0\n"
                            "/dev/random 10k 0 0\n"
                            "/dev/tty 10b 0 5b\n"           // blocks of size 0 are no bytes
                            "/dev/urandom 10k 65m 0\n");
    std::string plain = dir.file("plain"), missing = dir.file("missing");
    struct {
        std::string name;
        const char* codes;
        // The running total after the step, not the step's own addition. The steps build on each
        // other, so their order matters.
        int count;
    } steps[] = {
        {"/dev/ttyS0", "E229", 0},    // not in the table
        {"/dev/zero", "", 1},
        {"/dev/zero", "", 1},          // asked twice: one request
        {plain, "W230", 1},            // a regular file listed in the table
        {missing, "W230", 1},          // a listed path that does not exist
        {"/dev/random", "W230", 1},    // a block size of 0 cannot be read
        {"/dev/tty", "W230", 1},
        {"/dev/urandom", "W230", 1},   // a block size extraction would refuse
        {"/dev/null", "", 2},
        {"/dev/full", "", 3},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        raw_request(s.name.c_str());
        EXPECT_EQ(codes(), s.codes);
        EXPECT_EQ(raw_request_count(), s.count);
    }
    // Accepted requests are numbered from 0 in the order they were made, and refused ones take no
    // number: /dev/full is the tenth step but has index 2. An index equal to the count gives null.
    EXPECT_EQ(raw_request_at(0)->entry->name, "/dev/zero");
    EXPECT_EQ(raw_request_at(2)->entry->name, "/dev/full");
    EXPECT_EQ(raw_request_at(3), nullptr);
    // The requests (and the table with them) are freed at the end of the run.
    EXPECT_EQ(end_run_registered(END_RELEASE_RAW_PARTITIONS), &raw_release);
}

TEST_F(RawDevices, FoundByNameAndByNodeAndMarkedDone)
{
    dir.write("qebraw", "/dev/zero 10k 1k 0\n/dev/null 0 1k 0\n/dev/full 10k 1k 0\n");
    const char* devices[] = {"/dev/zero", "/dev/null", "/dev/full"};
    for (const char* name : devices)
        raw_request(name);
    ASSERT_EQ(raw_request_count(), 3);
    EXPECT_FALSE(raw_all_done());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(devices[i]);
        examined node(devices[i]);
        // Both searches must return the very same request object, not just one with an equal name.
        EXPECT_EQ(raw_find(&node.info, RAW_BY_NAME), raw_request_at(i));
        EXPECT_EQ(raw_find(&node.info, RAW_BY_NODE), raw_request_at(i));
    }
    // Another device node matches neither way.
    examined other("/dev/random");
    EXPECT_EQ(raw_find(&other.info, RAW_BY_NAME), nullptr);
    EXPECT_EQ(raw_find(&other.info, RAW_BY_NODE), nullptr);

    for (int i = 0; i < 3; ++i)
        raw_mark_done(raw_request_at(i));
    EXPECT_TRUE(raw_all_done());
    raw_release();
    EXPECT_EQ(raw_request_count(), 0);
}

TEST_F(RawDevices, HeaderDataBlocksCountTheStretchFromTheOffset)
{
    struct {
        // The end position goes into stat.size and is measured from the start of the device, so
        // the data is end minus offset: 10000 - 5120 = 4880 bytes, which fill 3 blocks of 1792.
        int64_t end;
        uint32_t offset;
        int64_t blocks;
    } cases[] = {
        {10000, 0, 6},        // ceiling(10000 / 1792)
        {10000, 5120, 3},     // 4880 bytes from the offset
        {5120 + 1792, 5120, 1},
        {5120, 5120, 0},      // the stretch is empty
        {4096, 5120, 0},      // an offset beyond the end stores nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.end) + "-" + std::to_string(c.offset));
        file_info writer;
        char name[] = "/dev/sdz1";
        writer.path = name;
        writer.stat.mode = S_IFBLK | 0660;
        writer.stat.size = c.end;
        writer.flags = F_RAWDEV;
        writer.raw_offset = c.offset;
        writer.raw_bsize = 512;
        ASSERT_TRUE(make_header_names(&writer));
        EXPECT_EQ(file_data_blocks(&writer), c.blocks);

        archive_block block{};
        encode_file_header(&block, &writer);
        // The name is placed at the start of the block by hand, after the other fields are
        // encoded; sizeof takes its terminating zero along.
        memcpy(block.bytes, name, sizeof name);
        file_info reader;
        char path[PATH_BUF], link[PATH_BUF];
        reader.path = path;
        reader.linkname = link;
        ASSERT_NE(decode_file_header(&block, &reader), nullptr);
        EXPECT_EQ(reader.raw_offset, c.offset);
        // The size comes back as the end position, 10000 and not 4880, and the reader must derive
        // the same block count from the decoded fields as the writer did.
        EXPECT_EQ(reader.stat.size, c.end);
        EXPECT_EQ(file_data_blocks(&reader), c.blocks);
    }
}
