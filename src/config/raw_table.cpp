// The raw-partition table, read once from QEBRAW.
#include "config/raw_table.h"

#include <cstdio>
#include <deque>

#include "base/datesize.h"
#include "base/messages.h"
#include "base/privilege.h"
#include "base/signals.h"
#include "config/devtab.h"

// Longest table line read at once; a longer one is taken in several pieces.
static constexpr int RAW_LINE_MAX = 511;

static std::deque<raw_partition> raw_table;  // table entries in file order (stable addresses)
static bool table_read = false;              // the table has been read (or tried)

// Append one table line to the table unless it is a comment or empty.
// Returns nothing: malformed lines are not diagnosed.
static void parse_table_line(const char* line)
{
    while (*line == ' ' || *line == '\t')
        ++line;
    if (*line == '#' || *line == '\0' || *line == '\n' || *line == '\r')
        return;
    char name[RAW_LINE_MAX + 1] = "", size[RAW_LINE_MAX + 1] = "";
    char block[RAW_LINE_MAX + 1] = "", offset[RAW_LINE_MAX + 1] = "";
    if (sscanf(line, "%511s %511s %511s %511s", name, size, block, offset) < 1)
        return;
    raw_partition entry;
    entry.name = name;
    entry.block_size = getsize(block, 1);
    // "b" in the stretch bounds counts blocks of the entry's own block size.
    entry.size = getsize_b(size, 1, entry.block_size);
    entry.offset = getsize_b(offset, 1, entry.block_size);
    raw_table.push_back(entry);
}

// Read the table named by QEBRAW, once; E228 when it cannot be read.
// Returns nothing.
static void read_raw_table()
{
    table_read = true;
    const char* path = gparams.QEBRAW.c_str();
    FILE* file = read_side_file(path, default_gparams.QEBRAW.c_str());
    if (file == nullptr) {
        report_message(228, path);
        return;
    }
    char line[RAW_LINE_MAX + 1];
    while (fgets(line, sizeof line, file) != nullptr) {
        poll_signals();  // a table that never ends (a device) gives way to a signal
        parse_table_line(line);
    }
    if (ferror(file))
        report_message(228, path);
    fclose(file);
}

// The table entry whose name equals name exactly, or nullptr.
const raw_partition* raw_lookup(const char* name)
{
    if (!table_read)
        read_raw_table();
    if (name == nullptr)
        return nullptr;
    for (const raw_partition& entry : raw_table)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

// Free the entries at the end of the run. Returns nothing.
void raw_table_release()
{
    raw_table.clear();
    raw_table.shrink_to_fit();
}

// Forget the table so that the next lookup reads it again.
void raw_table_reset_for_tests()
{
    raw_table_release();
    table_read = false;
}
