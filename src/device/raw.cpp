// Raw devices: the list of -r requests, made against the raw-partition
// table, that the passes consult and mark as done.
#include "device/raw.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <vector>

#include "device/file_status.h"
#include "config/devtab.h"
#include "format/block.h"
#include "base/end_run.h"
#include "base/messages.h"
#include "base/session.h"
#include "select/patterns.h"

static std::vector<raw_request_entry> raw_requests; // -r requests in the order asked

// -r: request the partition of this name (E229 when the table has none).
// Returns nothing.
void raw_request(const char* name)
{
    end_run_register(END_RELEASE_RAW_PARTITIONS, raw_release);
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
    raw_table_release();
}

// Forget everything so that the next lookup reads the table again.
void raw_reset_for_tests()
{
    raw_requests.clear();
    raw_requests.shrink_to_fit();
    raw_table_reset_for_tests();
}
