// The identity of the archive being read, as its archive header gave it,
// and what a block says about the archive it belongs to.
#include "format/identity.h"

#include <cstring>

#include "base/end_run.h"
#include "base/messages.h"
#include "base/session.h"
#include "format/block.h"

uint32_t archive_artime = 0;
char archive_id_text[13] = "";
int archive_release_level = 0;

// Kind of a block as stored. Returns the 16-bit kind.
uint32_t block_kind(const archive_block* block)
{
    return fromhex(block->bytes + OFF_MAGIC, 4);
}

// The archive id of a block: its creation time and process id fields as
// stored, blanks as "0" ("0000" for an empty id field). Without a block, the
// id of this run; a run without a start time or process id is an internal
// error that ends the run. Returns the 12 characters in a static buffer.
const char* archive_id(const archive_block* block)
{
    static char id[13];
    if (block == nullptr) {
        if (run_ctx.start_time == 0 || run_ctx.pid == 0) {
            report_message(34, "archive_id");
            end_run();
        }
        unsigned char text[12];
        tohex(text, static_cast<uint32_t>(run_ctx.start_time), 8);
        tohex(text + 8, static_cast<uint32_t>(run_ctx.pid), 4);
        memcpy(id, text, 12);
    } else {
        memcpy(id, block->bytes + OFF_ARTIME, 8);
        if (block->bytes[OFF_ARPID] == 0)
            memcpy(id + 8, "0000", 4);
        else
            memcpy(id + 8, block->bytes + OFF_ARPID, 4);
    }
    for (int i = 0; i < 12; ++i)
        if (id[i] == ' ' || id[i] == '\0')
            id[i] = '0';
    id[12] = '\0';
    return id;
}

// With a block, take the archive release level from its release fields.
// Returns the level minus major * 1000 + minor (0 or more: that release or later).
int TestReleaseLevel(const archive_block* block, int major, int minor)
{
    if (block)
        archive_release_level = static_cast<int>(fromhex(block->bytes + OFF_RELEASE, 4) * 1000 +
                                                 fromhex(block->bytes + OFF_LEVEL, 4));
    if (archive_release_level < 0)
        report_message(34, "TestReleaseLevel");
    return archive_release_level - (major * 1000 + minor);
}

// A file header is a block of that kind whose checksum holds (always under
// -F); a damaged block is never taken for one, whatever archive it names.
// Returns 1 for a file header, 0 for a block of zeros, -1 otherwise.
int is_file_header(const archive_block* block)
{
    if (block == nullptr)
        return -1;
    if (block_kind(block) == MAGIC_FILE_HEADER && chksum_ok(block))
        return 1;
    return is_zero_block(block->bytes, ARCHIVE_BLOCK_SIZE) ? 0 : -1;
}
