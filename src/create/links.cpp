// Hard-link records: the table of multiply linked files met during a
// creation or estimate pass, its end-of-pass report, and the preparation of
// an object's header names.
#include "create/links.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "format/block.h"
#include "format/header.h"
#include "base/messages.h"
#include "base/session.h"

namespace {

// One multiply linked file met in this pass.
struct link_entry {
    uint64_t dev;       // device number as the system gives it
    uint64_t ino;       // inode number as the system gives it
    int32_t nlink;      // link count when first met
    int32_t expected;   // names still expected
    char* name;         // stored name of the first name met (owned)
    link_entry* next;
};

}  // namespace

static link_entry* link_table = nullptr;  // entries of this pass, newest first


// The stored name of an earlier name of the same file (same full device and
// inode numbers, so that files whose numbers only agree in their low 32 bits
// are never taken for links of each other), or nullptr after registering
// this first name (W048 when it cannot be registered). Returns the name.
const char* link_lookup(file_info* file)
{
    const file_stat& s = file->stat;
    for (link_entry* e = link_table; e != nullptr; e = e->next) {
        if (e->ino == s.full_ino && e->dev == s.full_dev) {
            --e->expected;
            return e->name;
        }
    }
    const char* path = file->path != nullptr ? file->path : "";
    link_entry* entry = static_cast<link_entry*>(xalloc(sizeof(link_entry), false));
    char* name = entry != nullptr ? static_cast<char*>(xalloc(strlen(path) + 1, false)) : nullptr;
    if (name == nullptr) {
        free(entry);
        errno = ENOMEM;
        report_message(48, path);
        return nullptr;
    }
    memcpy(name, path, strlen(path) + 1);
    entry->dev = s.full_dev;
    entry->ino = s.full_ino;
    entry->nlink = s.nlink;
    entry->expected = s.nlink;
    entry->name = name;
    entry->next = link_table;
    link_table = entry;
    return nullptr;
}

// Report the files whose names were not all met (W049) or that gained names
// during the pass (W079). Returns nothing.
void check_link_counts()
{
    for (link_entry* e = link_table; e != nullptr; e = e->next) {
        if (e->expected > 1)
            report_message(49, e->name, static_cast<int>(e->expected - 1));
        else if (e->expected <= 0)
            report_message(79, e->name, static_cast<int>(1 - e->expected));
    }
}

// Release every entry. Returns nothing.
void free_link_table()
{
    while (link_table != nullptr) {
        link_entry* next = link_table->next;
        free(link_table->name);
        free(link_table);
        link_table = next;
    }
}

bool prepare_header_names(file_info* file)
{
    uint32_t type = file->stat.mode & S_IFMT;
    if (type == S_IFLNK)
        file->stat.nlink = 1;
    else
        file->linkname = nullptr;
    if (type != S_IFDIR && file->stat.nlink > 1) {
        const char* earlier = link_lookup(file);
        if (earlier != nullptr)
            file->linkname = const_cast<char*>(earlier);
    }
    return make_header_names(file);
}
