/*
 * Sets up the program's global state for device tests and builds archive blocks for them to work
 * on. Each test starts from freshly reset modules, with messages captured in a temporary stream
 * that can be read back as text or as message codes. Blocks come about in two ways: composed
 * directly in memory and stored as an image file, or stamped one after another through the
 * program's own I/O buffer, which needs a run to be prepared first.
 */
#include "blockio_fixture.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "device/autoscan.h"
#include "device/blockio.h"
#include "config/devtab.h"
#include "device/recover.h"
#include "device/volume.h"
#include "base/messages.h"
#include "base/session.h"
#include "app/dialogue.h"
#include "app/startup.h"
#include "format/block.h"
#include "device/blockio.h"

// The message stream must exist before plain_run, which empties it and hands it to the run
// context. A failed assertion returns from here, so no run is prepared without it.
void device_test::SetUp()
{
    setenv("QEB_TEST_FAST_SLEEP", "1", 1);  // no drive waits in these tests
    err_file = tmpfile();
    ASSERT_NE(err_file, nullptr);
    plain_run('c', dir.file("archive"));
}

void device_test::TearDown()
{
    // Closing comes while messages still go to err_file; the context is then pointed back at
    // stderr before the stream is closed, so it never keeps a closed stream.
    close_archive();
    release_io_buffer();
    run_ctx.err = stderr;
    fclose(err_file);
}

// Can be called again within a test to start another run. The old archive is closed before the
// resets, while its state still stands, and the new settings follow them. A qebtab the test has
// already filled is kept.
void device_test::plain_run(char pass, const std::string& archive)
{
    close_archive();
    reset_base_for_tests();
    reset_config_for_tests();
    reset_format_for_tests();
    reset_device_for_tests();  // autoscan too: a scan of an earlier test expects that archive's blocks
    reset_app_for_tests();
    gparams.OVERWRITEPROTECT = false;
    // Never the machine's own device table: ours, empty unless a test writes one.
    if (!dir.read("qebtab").size())
        dir.write("qebtab", "");
    devtab_source_name = dir.file("qebtab");
    devtab_fallback_path = dir.file("no-such-qebtab");

    session.pass_letter = pass;
    session.archive_name = archive;
    run_ctx.start_time = time(nullptr);
    run_ctx.batch = true;  // an unexpected question ends the run with E070
    // Flushing first keeps buffered text of the previous run from landing after the cut; the
    // rewind makes new messages start at offset 0.
    fflush(err_file);
    if (ftruncate(fileno(err_file), 0) == 0)
        rewind(err_file);
    run_ctx.err = err_file;
}

// Call this after plain_run, which turns batch mode back on.
void device_test::replies(const std::string& lines)
{
    std::string reply = dir.file("reply");
    dir.write("reply", lines);
    dir.write("query", "");  // the dialogue writes only into an existing query file
    run_ctx.batch = false;
    run_ctx.query_device = dir.file("query");
    run_ctx.reply_device = reply;
    run_ctx.query_named = true;
    run_ctx.reply_named = true;
}

std::string device_test::errors()
{
    fflush(err_file);
    std::string text;
    rewind(err_file);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, err_file)) > 0)
        text.append(chunk, n);
    // Back to the end, so that later messages are appended and a second call returns the earlier
    // ones too.
    fseek(err_file, 0, SEEK_END);
    return text;
}

std::vector<std::string> device_test::codes()
{
    return message_codes(errors());
}

void make_block(archive_block* block, const block_spec& shape)
{
    // Unset fields stay zero, and a name cut at 127 bytes is still followed by a zero byte.
    memset(block, 0, sizeof *block);
    strncpy(reinterpret_cast<char*>(block->bytes + OFF_NAME), shape.name.c_str(), 127);
    tohex(block->bytes + OFF_BLKNO, shape.blkno, 8);
    tohex(block->bytes + OFF_FBLKNO, shape.fblkno, 8);
    tohex(block->bytes + OFF_ARTIME, shape.artime, 8);
    tohex(block->bytes + OFF_BUFSIZE, shape.bufsize, 8);
    tohex(block->bytes + OFF_MSIZE, shape.msize_blks * ARCHIVE_BLOCK_SIZE, 8);
    tohex(block->bytes + OFF_MAGIC, shape.magic, 4);
    tohex(block->bytes + OFF_RELEASE, 15, 4);
    tohex(block->bytes + OFF_LEVEL, 1, 4);
    tohex(block->bytes + OFF_VARIANT, 1, 4);
    tohex(block->bytes + OFF_FILENUM, shape.filenum, 8);
    tohex(block->bytes + OFF_MSIZE_BLKS, shape.msize_blks, 8);
    tohex(block->bytes + OFF_WRITES, shape.writes, 4);
    tohex(block->bytes + OFF_ARPID, 0x1234, 4);
    // Sealed last, once the header fields are in place.
    seal_buffer(block, 1, shape.volume);
}

std::vector<archive_block> make_archive(int count, uint32_t artime, uint32_t media_size)
{
    std::vector<archive_block> blocks(static_cast<size_t>(count));
    for (int n = 0; n < count; ++n) {
        block_spec shape;
        shape.blkno = static_cast<uint32_t>(n);
        shape.artime = artime;
        shape.msize_blks = media_size;
        // With media_size 4, blocks 0 to 3 get volume 0 and block 9 gets 9 / 4 = 2. A size of 0
        // means a single volume and avoids dividing by zero.
        shape.volume = media_size ? n / static_cast<int>(media_size) : 0;
        if (n == 0) {
            shape.magic = MAGIC_ARCHIVE_HEADER;
            shape.name = "archive";
        } else {
            shape.fblkno = static_cast<uint32_t>(n);  // header-less file 1 spanning the archive
            shape.filenum = 1;
        }
        make_block(&blocks[static_cast<size_t>(n)], shape);
    }
    return blocks;
}

void write_image(const std::string& path, const std::vector<archive_block>& blocks)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(blocks.data()),
              static_cast<std::streamsize>(blocks.size() * sizeof(archive_block)));
}

std::vector<archive_block> read_image(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The division drops an incomplete block at the end; a missing or empty file gives an empty
    // vector.
    std::vector<archive_block> blocks(bytes.size() / sizeof(archive_block));
    if (!blocks.empty())
        memcpy(blocks.data(), bytes.data(), blocks.size() * sizeof(archive_block));
    return blocks;
}

// Writes blocks from up to but not including to. Only block 0 seeks; any other start continues
// from the buffer's current position.
void write_blocks_through_buffer(int from, int to)
{
    static char path[PATH_BUF];
    file_info file;
    file.path = path;
    for (int n = from; n < to; ++n) {
        archive_block* block = n == 0 ? lba_seek(0) : next_block();
        memset(block, 0, sizeof *block);
        uint32_t kind;
        if (n == 0) {
            snprintf(file.header_name, sizeof file.header_name, "archive");
            file.filenum = 0;
            file.fblkno = 0;
            kind = MAGIC_ARCHIVE_HEADER;
        } else {
            // Files are four blocks long, a header and three data blocks: n = 6 gives in_file 1
            // and filenum 2, the first data block of file2.
            int in_file = (n - 1) % 4;
            file.filenum = 1 + static_cast<uint32_t>((n - 1) / 4);
            snprintf(file.header_name, sizeof file.header_name, "file%u", file.filenum);
            file.fblkno = static_cast<uint32_t>(in_file);
            kind = in_file == 0 ? MAGIC_FILE_HEADER : MAGIC_FILE_DATA;
        }
        stamp_block(&file, kind);
    }
}
