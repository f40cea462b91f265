// Path translation on restore and the smart-restore patterns.
//
// The translation table maps path prefixes found in the archive to other
// prefixes. It is kept in descending order of the prefixes' match forms, so
// that a longer prefix is tried before a shorter one it extends; two entries
// whose prefixes have the same match form cannot coexist.
#include "select/translate.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "config/devtab.h"
#include "base/file_record.h"
#include "base/end_run.h"
#include "base/messages.h"
#include "base/privilege.h"
#include "base/session.h"
#include "select/patterns.h"

bool translation_on;

struct translation_entry {
    std::string from;       // prefix as found in the archive
    std::string to;         // its replacement
    bool forced = false;    // the operator forced it past the safety checks
    bool reported = false;  // I215 was given for it in this run
};

static std::list<translation_entry> translations;        // the table, in match order
static translation_entry* last_entry = nullptr;    // entry used by the last translate_path
static char translated[PATH_BUF];                         // result of translate_path
static int forced_path_prefix = 0;                        // see forced_prefix_length
static int forced_link_prefix = 0;
static bool last_refused = false;                         // an entry matched the last path translate_path left alone

// Smart-restore entry kinds.
enum smart_kind { SMART_LITERAL, SMART_REGEX, SMART_WILDCARD };
struct smart_entry {
    smart_kind kind;
    std::string pattern;
};
static std::vector<smart_entry> smart_table;  // in file order
static bool smart_loaded = false;             // load_smartrest has run
constexpr size_t SMARTREST_LINE_MAX = 511;   // longest smart-restore line

// Add an entry in its place in the table. Returns 1 when added, 0 when its
// match form is taken.
static int insert_translation(const char* from, const char* to, bool forced)
{
    const char* form = match_form(from, 2);
    auto at = translations.begin();
    for (; at != translations.end(); ++at) {
        int order = strcmp(match_form(at->from.c_str(), 2), form);
        if (order == 0)
            return 0;
        if (order < 0)
            break;
    }
    translation_entry entry;
    entry.from = from;
    entry.to = to;
    entry.forced = forced;
    translations.insert(at, entry);
    return 1;
}

// Add the translation of from to to; returns 1 when added, 0 on a clash.
int add_translation(const char* from, const char* to)
{
    if (from == nullptr || to == nullptr) {
        report_message(34, "add_translation");
        return 0;
    }
    return insert_translation(from, to, false);
}

// Forget the table; returns nothing.
void clear_translations()
{
    translations.clear();
    translation_on = false;
    last_entry = nullptr;
    forced_path_prefix = forced_link_prefix = 0;
}

// The first failed check of one table line, or nullptr when it is good.
// words holds at least the from prefix.
static const char* check_translation(const std::vector<std::string>& words)
{
    if (words.size() < 2)
        return "missing 2nd field";
    const std::string& from = words[0];
    const std::string& to = words[1];
    bool forced = words.size() >= 3 && (words[2][0] == 'f' || words[2][0] == 'F');
    if (to.find("//") != std::string::npos)
        return "illegal char sequence in 2nd field";
    if (!forced) {
        if (from.find_first_of("*?") != std::string::npos ||
            to.find_first_of("*?") != std::string::npos)
            return "cannot use \"*\" or \"?\" chars";
        if (from.back() == '/' && to.back() != '/')
            return "dangerous translation";
        if (to.find("/./") != std::string::npos || to.find("..") != std::string::npos)
            return "dangerous translation";
        if (from == ".")
            return "first field is \".\"";
        for (unsigned char c : to)
            if (!isprint(c))
                return "second field contanis unprintable character";
    }
    if (!insert_translation(from.c_str(), to.c_str(), forced))
        return "duplicate first field";
    return nullptr;
}

// Load and check the -T table; ends the run after E218, or after all lines
// were checked when any gave E219. Returns nothing.
void load_translation(const char* file)
{
    // Lines of the table appear in its messages: read with the operator's rights.
    FILE* table = read_side_file(file, nullptr);
    if (table == nullptr) {
        report_message(218, file);
        end_run();
    }
    bool failed = false;
    std::string line;
    int got;
    while ((got = read_logical_line(table, line, TRANSLATION_LINE_MAX)) > 0) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> words = split_words(line.c_str());
        if (words.empty() || words[0] == "#")
            continue;
        const char* error = check_translation(words);
        if (error != nullptr) {
            report_message(219, line.c_str(), error);
            failed = true;
        }
    }
    if (got < 0) {
        report_message(218, file);
        failed = true;
    }
    fclose(table);
    if (failed)
        end_run();
    translation_on = true;
}

// Translate path by the first matching entry; returns the translation or
// path itself (see the header).
const char* translate_path(const char* path, bool* used, bool* overflow)
{
    *used = false;
    *overflow = false;
    last_entry = nullptr;
    last_refused = false;
    translation_entry* found = nullptr;
    const char* rest = nullptr;
    int level = gparams.MATCHLEVEL;
    for (translation_entry& entry : translations) {
        if (strncmp(path, entry.from.c_str(), entry.from.size()) == 0) {
            rest = path + entry.from.size();
        } else if (level > 0) {
            const char* path_form = match_form(path, level);
            const char* from_form = match_form(entry.from.c_str(), level);
            size_t length = strlen(from_form);
            if (strncmp(path_form, from_form, length) == 0)
                rest = path_form + length;
        }
        if (rest != nullptr) {
            found = &entry;
            break;
        }
    }
    if (found == nullptr)
        return path;
    if (strcmp(path, ".") == 0 || strcmp(path, "/") == 0 || strcmp(path, "./") == 0 ||
        strstr(path, "//") != nullptr) {
        last_refused = true;
        return path;
    }

    size_t to_length = found->to.size();
    size_t rest_length = strlen(rest);
    if (to_length > MAX_PATH_LEN)
        to_length = MAX_PATH_LEN;
    memcpy(translated, found->to.c_str(), to_length);
    if (rest_length >= PATH_BUF - to_length) {
        rest_length = MAX_PATH_LEN - to_length;
        *overflow = true;
    }
    memcpy(translated + to_length, rest, rest_length);
    translated[to_length + rest_length] = '\0';
    *used = true;
    last_entry = found;
    return translated;
}

// A name that leaves nothing to restore at the top of the tree.
static bool is_top(const char* name)
{
    return name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "/") == 0 ||
           strcmp(name, "./") == 0;
}

// Translate the record's path and link name; returns 1 to process the
// file, 0 to skip it.
int translate_names(file_info* file, bool report)
{
    forced_path_prefix = forced_link_prefix = 0;
    if (file == nullptr || file->path == nullptr) {
        report_message(34, "translate_names");
        return 0;
    }
    bool used, overflow;
    const char* result = translate_path(file->path, &used, &overflow);
    bool directory = S_ISDIR(file->stat.mode);
    if (!used && last_refused) {
        // A name the table covers is never restored untranslated: with -PA
        // "//etc/passwd" would otherwise be written at /etc/passwd.
        if (is_top(file->path)) {
            if (!directory)
                report_message(217, file->path);
        } else {
            report_message(241, file->path, file->path);
        }
        return 0;
    }
    if (used) {
        translation_entry* entry = last_entry;
        if (is_top(result)) {
            // A directory that becomes the top of the tree is there already;
            // any other file would lose its name.
            if (!directory)
                report_message(217, file->path);
            return 0;
        }
        if (strstr(result, "//") != nullptr) {
            overflow = true;
        } else if (!overflow && report && !entry->reported) {
            report_message(215, entry->from.c_str(), entry->to.c_str());
            report_message(216, entry->from.c_str(), entry->to.c_str());
            entry->reported = true;
        }
        if (overflow) {
            report_message(241, file->path, result);
            return 0;
        }
        if (entry->forced)
            forced_path_prefix = static_cast<int>(entry->to.size());
        strcpy(file->path, result);
    }

    bool symlink = S_ISLNK(file->stat.mode);
    if (file->linkname != nullptr && file->linkname[0] != '\0' && (!symlink || run_opts.translate_link_targets)) {
        result = translate_path(file->linkname, &used, &overflow);
        bool failed = used ? overflow || strstr(result, "//") != nullptr : last_refused;
        if (failed) {
            report_message(241, file->linkname, result);
            // A symbolic link keeps its target as text; a hard link to the
            // untranslated name would join the file to one outside the
            // restore, so it is not restored.
            if (!symlink)
                return 0;
        } else if (used) {
            if (last_entry->forced)
                forced_link_prefix = static_cast<int>(last_entry->to.size());
            strcpy(file->linkname, result);
        }
    }
    return 1;
}

// Length of the forced prefix put in front of the path or link name by the
// last translate_names; 0 when none.
int forced_prefix_length(bool link)
{
    return link ? forced_link_prefix : forced_path_prefix;
}

// Print the table, one I116 line per entry; returns nothing.
void show_translation_table()
{
    for (const translation_entry& entry : translations) {
        append_report_line("\"%s\" ==> \"%s\"", entry.from.c_str(), entry.to.c_str());
        flush_report_line();
    }
}

// Parse one smart-restore line into the table. Returns nullptr, or the
// error text.
static const char* smartrest_parse_line(const char* line)
{
    std::vector<std::string> words = split_words(line);
    if (words.size() < 2) {
        if (words.empty() || words[0][0] == '#')
            return nullptr;
        return "2nd field missing";
    }
    if (words[0].size() != 1)
        return "1st field incorrect";
    smart_entry entry;
    switch (words[0][0]) {
    case 'l': entry.kind = SMART_LITERAL; break;
    case 'r': entry.kind = SMART_REGEX; break;
    case 's': entry.kind = SMART_WILDCARD; break;
    default: return "1st field incorrect";
    }
    const char* pattern = words[1].c_str();
    if (entry.kind == SMART_REGEX) {
        const char* error = regex_check(pattern);
        if (error != nullptr)
            return error;
        entry.pattern = pattern;
    } else {
        entry.pattern = match_form(pattern, gparams.MATCHLEVEL);
        if (entry.kind == SMART_WILDCARD) {
            const char* error = nullptr;
            wildmatch("PARSE TEST", entry.pattern.c_str(), 1, &error);
            if (error != nullptr)
                return error;
        }
    }
    smart_table.push_back(entry);
    return nullptr;
}

// Load the smart-restore table afresh; returns nothing.
void load_smartrest()
{
    smart_table.clear();
    smart_loaded = true;
    const char* name = gparams.QEBSMARTREST.c_str();
    FILE* patterns = read_side_file(name, default_gparams.QEBSMARTREST.c_str());
    if (patterns == nullptr) {
        report_message(233, name);
        smartrest_parse_line("s\t*.so");
        smartrest_parse_line("s\t*.so.*");
        return;
    }
    std::string line;
    bool cut = false;
    while (read_plain_line(patterns, line, SMARTREST_LINE_MAX, &cut) > 0) {
        if (line.empty() || line[0] == '#')
            continue;
        // Read in 511-character pieces, the rest of a longer line would
        // stand as a pattern of its own.
        if (cut) {
            report_message(234, "line too long", line.c_str());
            continue;
        }
        const char* error = smartrest_parse_line(line.c_str());
        if (error != nullptr)
            report_message(234, error, line.c_str());
    }
    // A file that opens but cannot be read (a directory) is no pattern
    // file: the shared libraries keep their protection.
    bool unreadable = ferror(patterns) != 0;
    fclose(patterns);
    if (unreadable) {
        smart_table.clear();
        report_message(233, name);
        smartrest_parse_line("s\t*.so");
        smartrest_parse_line("s\t*.so.*");
    }
}

// 1 when a smart-restore entry matches path, else 0.
int smart_match(const char* path, int level)
{
    if (!smart_loaded || path == nullptr)
        return 0;
    const char* form = match_form(path, level);
    for (const smart_entry& entry : smart_table) {
        switch (entry.kind) {
        case SMART_LITERAL:
            if (strcmp(form, entry.pattern.c_str()) == 0)
                return 1;
            break;
        case SMART_REGEX:
            if (regex_match(path, entry.pattern.c_str()) >= 0)
                return 1;
            break;
        case SMART_WILDCARD: {
            const char* error = nullptr;
            int matched = wildmatch(form, entry.pattern.c_str(), 1, &error);
            if (error != nullptr) {
                report_message(175, path, error);
                return 0;
            }
            if (matched)
                return 1;
            break;
        }
        }
    }
    return 0;
}
