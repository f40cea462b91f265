// Placeholder until the read pass lands. Only the reader state and the two
// small routines the volume checks need are real; read_archive_header does
// nothing yet.
#include "restore/read_pass.h"

#include <cstdio>

#include "format/block.h"
#include "frame/messages.h"

uint32_t archive_artime = 0;
char archive_id_text[13] = "";
int archive_release_level = 0;
bool first_header_pending = true;

void run_read_pass(char) { report_message(34, "run_read_pass (not built yet)"); }

// Placeholder: the archive header is not read yet.
void read_archive_header() {}

// Placeholder: the 12 characters of artime and arpid as stored, blanks as "0".
const char* archive_id(const archive_block* block)
{
    static char id[13];
    if (!block) {
        id[0] = '\0';
        return id;
    }
    for (int i = 0; i < 8; ++i)
        id[i] = static_cast<char>(block->bytes[OFF_ARTIME + i]);
    if (block->bytes[OFF_ARPID] == 0) {
        for (int i = 0; i < 4; ++i)
            id[8 + i] = '0';
    } else {
        for (int i = 0; i < 4; ++i)
            id[8 + i] = static_cast<char>(block->bytes[OFF_ARPID + i]);
    }
    for (int i = 0; i < 12; ++i)
        if (id[i] == ' ')
            id[i] = '0';
    id[12] = '\0';
    return id;
}

// Placeholder: the release level from the block's release fields.
int TestReleaseLevel(const archive_block* block, int major, int minor)
{
    if (block)
        archive_release_level = static_cast<int>(fromhex(block->bytes + OFF_RELEASE, 4) * 1000 +
                                                 fromhex(block->bytes + OFF_LEVEL, 4));
    return archive_release_level - (major * 1000 + minor);
}
