// Hard-link records: the table of multiply linked files met during a
// creation or estimate pass, its end-of-pass report, and the symbolic-link
// conventions shared by creation, listings and extraction.
#include "create/links.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "format/block.h"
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

static char univ_buffer[PATH_BUF];           // univlink's result
static char name_buffer[2 * PATH_BUF + 16];  // namelink's result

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

// The second part of conditional contents: the blank after the first path,
// or nullptr. Returns it.
static const char* second_part(const char* text)
{
    return strchr(text + 3, ' ');
}

// True when text is " N:path M:path" with N and M the two different
// universes 1 and 2 (E034 for a null text).
bool iscondlink(const char* text)
{
    if (text == nullptr) {
        report_message(34, "iscondlink");
        return false;
    }
    if (text[0] != ' ' || (text[1] != '1' && text[1] != '2') || text[2] != ':')
        return false;
    const char* blank = second_part(text);
    if (blank == nullptr)
        return false;
    char other = text[1] == '1' ? '2' : '1';
    return blank[1] == other && blank[2] == ':';
}

// Copy a path up to a blank or the end into buffer (at most 1023
// characters). Returns false when it had to be cut.
static bool copy_path(char* buffer, const char* from)
{
    size_t n = 0;
    while (from[n] != '\0' && from[n] != ' ' && n < static_cast<size_t>(MAX_PATH_LEN)) {
        buffer[n] = from[n];
        ++n;
    }
    buffer[n] = '\0';
    return from[n] == '\0' || from[n] == ' ';
}

// The target of a link with these contents: text itself, or for a
// conditional link its universe-2 ("ucb") path. Returns it.
const char* univlink(const char* text)
{
    if (!iscondlink(text))
        return text;
    const char* from = text + 3;
    if (text[1] != '2') {
        const char* blank = second_part(text);
        if (blank == nullptr || blank[1] != '2') {
            report_message(34, "univlink");
            return text;
        }
        from = blank + 3;
    }
    if (!copy_path(univ_buffer, from))
        report_message(34, "univlink");
    return univ_buffer;
}

// The contents as listings show them: text itself, or for a conditional
// link " att:%s ucb:%s" (N 1) or " ucb:%s att:%s" (N 2). Returns it.
const char* namelink(const char* text)
{
    if (text == nullptr) {
        report_message(34, "namelink");
        return "";
    }
    if (!iscondlink(text))
        return text;
    static char first[PATH_BUF], second[PATH_BUF];
    copy_path(first, text + 3);
    copy_path(second, second_part(text) + 3);
    snprintf(name_buffer, sizeof name_buffer, text[1] == '1' ? " att:%s ucb:%s" : " ucb:%s att:%s",
             first, second);
    return name_buffer;
}

// Create the symbolic link path pointing to univlink(contents). Returns
// false when the system refuses (the caller reports E074).
bool make_symlink(const char* contents, const char* path)
{
    const char* target = univlink(contents);
    return target != nullptr && symlink(target, path) == 0;
}

// Link path to existing. Returns false after E045.
bool make_hard_link(const char* existing, const char* path)
{
    if (link(existing, path) == 0)
        return true;
    report_message(45, path, existing);
    return false;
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
