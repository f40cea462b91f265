// Raw devices: the raw-partition table read once from QEBRAW, and the list
// of -r requests that the passes consult and mark as done.
#include "device/raw.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <deque>
#include <vector>

#include "device/file_status.h"
#include "config/devtab.h"
#include "format/block.h"
#include "base/datesize.h"
#include "base/end_run.h"
#include "base/messages.h"
#include "base/privilege.h"
#include "base/session.h"
#include "base/signals.h"
#include "select/patterns.h"

// Longest table line read at once; a longer one is taken in several pieces.
static constexpr int RAW_LINE_MAX = 511;

static std::deque<raw_partition> raw_table;        // table entries in file order (stable addresses)
static bool table_read = false;                    // the table has been read (or tried)
static std::vector<raw_request_entry> raw_requests; // -r requests in the order asked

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
    end_run_register(END_RELEASE_RAW_PARTITIONS, raw_release);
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

// -r: request the partition of this name (E229 when the table has none).
// Returns nothing.
void raw_request(const char* name)
{
    const raw_partition* entry = raw_lookup(name);
    if (entry == nullptr) {
        report_message(229, name != nullptr ? name : "");
        return;
    }
    raw_add(entry);
}

// Add a request for the entry unless one for it exists. The node must be
// a character or block device (W230 otherwise) and its block size must
// allow a read and a restore. Returns true when the request stands.
bool raw_add(const raw_partition* entry)
{
    if (entry == nullptr)
        return false;
    for (const raw_request_entry& request : raw_requests)
        if (request.entry == entry)
            return true;
    file_info node;
    char path[PATH_BUF];
    snprintf(path, sizeof path, "%s", entry->name.c_str());
    node.path = path;
    if (!stat_file(&node, false) || !(S_ISCHR(node.stat.mode) || S_ISBLK(node.stat.mode)) ||
        entry->block_size == 0 || entry->block_size > RAW_BLOCK_SIZE_MAX) {
        report_message(230, entry->name.c_str());
        return false;
    }
    raw_request_entry request;
    request.entry = entry;
    request.ino = node.stat.full_ino;
    request.dev = node.stat.full_dev;
    raw_requests.push_back(request);
    return true;
}

// The first request matching the file: by its entry name against the path
// (at MATCHLEVEL), or by inode and device against the file's status.
// Returns it, or nullptr.
raw_request_entry* raw_find(const file_info* file, int how)
{
    if (file == nullptr)
        return nullptr;
    for (raw_request_entry& request : raw_requests) {
        if (how == RAW_BY_NAME) {
            if (file->path != nullptr &&
                same_path(request.entry->name.c_str(), file->path, gparams.MATCHLEVEL))
                return &request;
        } else if (request.ino == file->stat.full_ino && request.dev == file->stat.full_dev) {
            return &request;
        }
    }
    return nullptr;
}

// Number of requests made.
int raw_request_count()
{
    return static_cast<int>(raw_requests.size());
}

// The request at index (in the order asked), or nullptr.
raw_request_entry* raw_request_at(int index)
{
    if (index < 0 || index >= raw_request_count())
        return nullptr;
    return &raw_requests[static_cast<size_t>(index)];
}

// Mark a request as archived or restored. Returns nothing.
void raw_mark_done(raw_request_entry* request)
{
    if (request != nullptr)
        request->done = true;
}

// True when every request is done (also when there are none).
bool raw_all_done()
{
    for (const raw_request_entry& request : raw_requests)
        if (!request.done)
            return false;
    return true;
}

// Free the table and the requests at the end of the run. Returns nothing.
void raw_release()
{
    raw_requests.clear();
    raw_requests.shrink_to_fit();
    raw_table.clear();
    raw_table.shrink_to_fit();
}

// Forget everything so that the next lookup reads the table again.
void raw_reset_for_tests()
{
    raw_release();
    table_read = false;
}
