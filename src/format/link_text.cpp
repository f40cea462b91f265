// The conventions of symbolic-link contents shared by creation, listings
// and extraction: a conditional link holds two targets, one per universe.
#include "format/link_text.h"

#include <cstdio>
#include <cstring>

#include "base/file_record.h"
#include "base/messages.h"

static char univ_buffer[PATH_BUF];           // univlink's result
static char name_buffer[2 * PATH_BUF + 16];  // namelink's result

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
