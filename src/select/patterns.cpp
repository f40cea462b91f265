// Selection patterns: the path form used for comparisons, the option-based
// selection rules, the include/exclude pattern file, the shell wildcard
// matcher, the regular-expression matcher and the configuration word splitter.
#include "select/patterns.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex.h>
#include <sys/stat.h>
#include <unordered_map>

#include "config/devtab.h"
#include "base/file_record.h"
#include "base/messages.h"
#include "base/privilege.h"
#include "base/session.h"
#include "base/operator.h"

bool archive_is_regular = false;  // the archive being written is a regular file
uint64_t archive_dev = 0;         // its device number
uint64_t archive_ino = 0;         // its inode number

void note_archive_being_written(bool regular, uint64_t dev, uint64_t ino)
{
    archive_is_regular = regular;
    if (regular) {
        archive_dev = dev;
        archive_ino = ino;
    }
}

// ---------------------------------------------------------------------------
// Path forms

// The path with the prefix MATCHLEVEL ignores skipped: level 1 a leading "./",
// level 2 also a leading "/", each only when something follows. Returns a
// pointer into path.
const char* match_form(const char* path, int level)
{
    if (path == nullptr || level <= 0)
        return path;
    if (path[0] == '.' && path[1] == '/' && path[2] != '\0')
        return path + 2;
    if (level >= 2 && path[0] == '/' && path[1] != '\0')
        return path + 1;
    return path;
}

// Compares two paths in their match forms; returns 1 when equal, else 0.
int same_path(const char* a, const char* b, int level)
{
    return strcmp(match_form(a, level), match_form(b, level)) == 0 ? 1 : 0;
}

// Counts the "/" separators after one leading "." or "/" and one more "/";
// returns the count, or -1 for an empty path.
int path_depth(const char* path)
{
    if (path == nullptr || path[0] == '\0')
        return -1;
    const char* p = path;
    if (*p == '.' || *p == '/')
        ++p;
    if (*p == '/')
        ++p;
    int depth = 0;
    for (; *p != '\0'; ++p)
        if (*p == '/')
            ++depth;
    return depth;
}

// Returns 1 when the limit is 0 or more and the path is deeper, else 0.
int too_deep(const char* path, int limit)
{
    return (limit >= 0 && path_depth(path) > limit) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Shell-style wildcards

static const char missing_bracket[] = "missing right bracket";

// Reads one set member at p (a backslash quotes the next character, or gives
// the code of one to three octal digits) into *code; returns the position
// after it, or nullptr when the pattern ends first.
static const char* set_member(const char* p, unsigned* code)
{
    if (*p == '\0')
        return nullptr;
    if (*p != '\\') {
        *code = static_cast<unsigned char>(*p);
        return p + 1;
    }
    ++p;
    if (*p >= '0' && *p <= '7') {
        unsigned value = 0;
        for (int digits = 0; digits < 3 && *p >= '0' && *p <= '7'; ++digits, ++p)
            value = value * 8 + static_cast<unsigned>(*p - '0');
        *code = value & 0xff;
        return p;
    }
    if (*p == '\0')
        return nullptr;
    *code = static_cast<unsigned char>(*p);
    return p + 1;
}

// Matches one character against the set that starts just after a "[";
// *matched receives the verdict. Returns the position after the closing
// "]", or nullptr when the set is not closed.
static const char* match_set(const char* p, unsigned char c, bool* matched)
{
    bool negated = false;
    bool found = false;
    if (*p == '!') {
        negated = true;
        ++p;
    }
    while (*p != ']') {
        unsigned low, high;
        p = set_member(p, &low);
        if (p == nullptr)
            return nullptr;
        high = low;
        if (p[0] == '-' && p[1] != ']' && p[1] != '\0') {
            p = set_member(p + 1, &high);
            if (p == nullptr)
                return nullptr;
        }
        if (c >= low && c <= high)
            found = true;
    }
    *matched = found != negated;
    return p + 1;
}

// Checks that every set of the pattern is closed; returns 0, or -1.
static int pattern_sets_closed(const char* p)
{
    bool unused;
    while (*p != '\0') {
        if (*p == '[') {
            p = match_set(p + 1, 0, &unused);
            if (p == nullptr)
                return -1;
        } else {
            ++p;
        }
    }
    return 0;
}

// Matches a whole string against a pattern of "*", "?", sets and ordinary
// characters (whose sets are known to be closed); returns 1 or 0.
static int match_wild(const char* s, const char* p)
{
    const char* star_p = nullptr;  // pattern position after the last "*"
    const char* star_s = nullptr;  // string position that "*" covers up to
    while (*s != '\0') {
        if (*p == '*') {
            while (*p == '*')
                ++p;
            star_p = p;
            star_s = s;
            continue;
        }
        if (*p == '?') {
            ++p;
            ++s;
            continue;
        }
        if (*p == '[') {
            bool matched = false;
            const char* next = match_set(p + 1, static_cast<unsigned char>(*s), &matched);
            if (matched) {
                p = next;
                ++s;
                continue;
            }
        } else if (*p != '\0' && *p == *s) {
            ++p;
            ++s;
            continue;
        }
        if (star_p == nullptr)
            return 0;
        p = star_p;
        s = ++star_s;
    }
    while (*p == '*')
        ++p;
    return *p == '\0' ? 1 : 0;
}

// Shell-style match of string against pattern. With basename set and a
// pattern without "/", only the last component of string is matched; a
// leading "!" inverts the result. Returns 1 match, 0 no match; a set without
// its "]" fails with *error set to the reason and errno set.
int wildmatch(const char* string, const char* pattern, int basename, const char** error)
{
    if (error != nullptr)
        *error = nullptr;
    if (string == nullptr || pattern == nullptr)
        return 0;
    if (basename && strchr(pattern, '/') == nullptr) {
        const char* last = strrchr(string, '/');
        if (last != nullptr)
            string = last + 1;
    }
    bool invert = false;
    if (*pattern == '!') {
        invert = true;
        ++pattern;
    }
    // Checked before matching, so that a bad set is found whatever the string.
    if (pattern_sets_closed(pattern) < 0) {
        if (error != nullptr)
            *error = missing_bracket;
        errno = EINVAL;
        return 0;
    }
    int result = match_wild(string, pattern);
    return invert ? !result : result;
}

// ---------------------------------------------------------------------------
// Regular expressions

// One compiled alternative of a regex_match pattern.
struct compiled_alternative {
    bool ok = false;
    regex_t re;
    const char* error = nullptr;  // compile error text when not ok
    compiled_alternative() = default;
    compiled_alternative(const compiled_alternative&) = delete;
    compiled_alternative& operator=(const compiled_alternative&) = delete;
    ~compiled_alternative()
    {
        if (ok)
            regfree(&re);
    }
};

// One pattern split at "|", each alternative compiled.
struct compiled_pattern {
    std::vector<std::unique_ptr<compiled_alternative>> alternatives;
    const char* error = nullptr;  // first alternative's compile error, or nullptr
};

// Every distinct pattern compiled so far: patterns are matched for every file
// of a run, so each is compiled once and kept until the end of the run.
static std::unordered_map<std::string, compiled_pattern> compiled_patterns;

// Texts of "Unknown Regexp_compile error" kept for the run (returned as pointers).
static std::unordered_map<int, std::string> unknown_error_texts;

static const char* const regex_error_texts[] = {
    "Range endpoint too large",
    "Bad number",
    "\"\\digit\" out of range",
    "Illegal or missing delimiter",
    "No previous regular expression",
    "More \\)'s than \\('s in regular expression",
    "More \\('s than \\)'s in regular expression",
    "More than 2 numbers in \\{ \\}",
    "\\} expected after \\",
    "First number exceeds second in \\{ \\}",
    "[] imbalance",
    "Regular expression too complex",
};

// Returns the position after the bracket expression that starts at p (just
// after its "["), or the end of the pattern when it is not closed.
static const char* skip_bracket(const char* p)
{
    if (*p == '^')
        ++p;
    if (*p == ']')
        ++p;
    while (*p != '\0' && *p != ']') {
        if (p[0] == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
            char close = p[1];
            const char* end = p + 2;
            while (*end != '\0' && !(end[0] == close && end[1] == ']'))
                ++end;
            if (*end == '\0')
                return end;
            p = end + 2;
            continue;
        }
        ++p;
    }
    return *p == ']' ? p + 1 : p;
}

// Tells which way the subexpression brackets are unbalanced: 6 more "\)",
// 7 more "\(".
static int paren_error_number(const char* p)
{
    int depth = 0;
    while (*p != '\0') {
        if (*p == '[') {
            p = skip_bracket(p + 1);
            continue;
        }
        if (p[0] == '\\' && p[1] != '\0') {
            if (p[1] == '(')
                ++depth;
            else if (p[1] == ')' && --depth < 0)
                return 6;
            p += 2;
            continue;
        }
        ++p;
    }
    return 7;
}

// Classifies the first malformed interval "\{...\}": 8 more than two
// numbers, 10 first number above the second, 1 a number beyond the system's
// limit, 2 anything else.
static int interval_error_number(const char* p)
{
    while (*p != '\0') {
        if (*p == '[') {
            p = skip_bracket(p + 1);
            continue;
        }
        if (p[0] != '\\' || p[1] == '\0') {
            ++p;
            continue;
        }
        if (p[1] != '{') {
            p += 2;
            continue;
        }
        p += 2;
        const char* end = strstr(p, "\\}");
        if (end == nullptr)
            return 9;
        long numbers[3] = {-1, -1, -1};
        int count = 0;
        bool bad = false;
        const char* q = p;
        while (q < end) {
            if (*q >= '0' && *q <= '9') {
                long value = 0;
                while (q < end && *q >= '0' && *q <= '9') {
                    if (value <= RE_DUP_MAX)
                        value = value * 10 + (*q - '0');
                    ++q;
                }
                if (count < 3)
                    numbers[count] = value;
            } else if (*q == ',') {
                if (++count >= 2)
                    return 8;
                ++q;
            } else {
                bad = true;
                ++q;
            }
        }
        if (bad)
            return 2;
        if (numbers[0] > RE_DUP_MAX || numbers[1] > RE_DUP_MAX)
            return 1;
        if (numbers[0] < 0 && count == 0)
            return 2;
        if (count == 1 && numbers[1] >= 0 && numbers[0] > numbers[1])
            return 10;
        p = end + 2;
    }
    return 2;
}

// Maps a compile failure of the system's matcher onto the traditional
// numbered texts; returns the text.
static const char* regex_error_text(int code, const char* pattern)
{
    int number = 0;
    switch (code) {
    case REG_ERANGE:
        number = 1;
        break;
    case REG_BADBR:
        number = interval_error_number(pattern);
        break;
    case REG_ESUBREG:
        number = 3;
        break;
    case REG_EESCAPE:
        number = 4;
        break;
    case REG_BADRPT:
        number = 5;
        break;
    case REG_EPAREN:
        number = paren_error_number(pattern);
        break;
    case REG_ERPAREN:
        number = 6;
        break;
    case REG_EBRACE:
        number = 9;
        break;
    case REG_EBRACK:
        number = 11;
        break;
    case REG_ESIZE:
        number = interval_error_number(pattern) == 1 ? 1 : 12;
        break;
    case REG_ESPACE:
        number = 12;
        break;
    default:
        break;
    }
    if (number >= 1 && number <= 12)
        return regex_error_texts[number - 1];
    auto [it, added] = unknown_error_texts.try_emplace(code);
    if (added) {
        char text[64];
        snprintf(text, sizeof text, "Unknown Regexp_compile error %d", code);
        it->second = text;
    }
    return it->second.c_str();
}

// Largest number of atoms a pattern may stand for once its intervals are
// written out: the system's matcher builds one state per copy, so that a
// nested interval such as "\(a\{1,255\}\)\{1,255\}" takes seconds to compile
// and match.
constexpr long REGEX_EXPANSION_MAX = 1024;

// Tells whether a pattern stays within what the matcher does in bounded
// time (an interval number beyond the system's limit is left to the
// compiler's own error): intervals written out stay within REGEX_EXPANSION_MAX
// atoms, and back-references stand in patterns without repetition (the
// system's matcher tries every split of a repeated text against a
// back-reference, so "\(.*\)\1x" already takes seconds on a long path).
// Returns true when it does.
static bool within_matcher_limits(const char* pattern)
{
    std::vector<long> open_sums{0};  // atoms counted so far at each group depth
    long last = 0;                   // atoms of the last item, for a repetition after it
    bool backref = false, repeated = false;
    bool item_before = false;        // a "*" here repeats something (else it is literal)
    const char* p = pattern;
    if (*p == '^')
        ++p;
    auto add = [&](long atoms) {
        last = atoms;
        open_sums.back() = std::min(open_sums.back() + atoms, REGEX_EXPANSION_MAX + 1);
        item_before = true;
    };
    while (*p != '\0') {
        if (*p == '[') {
            p = skip_bracket(p + 1);
            add(1);
        } else if (*p == '*' && item_before) {
            repeated = true;
            ++p;
        } else if (p[0] == '\\' && (p[1] == '+' || p[1] == '?') && item_before) {
            repeated = true;  // the system's matcher takes these as repetitions too
            p += 2;
        } else if (p[0] == '\\' && p[1] == '(') {
            open_sums.push_back(0);
            item_before = false;
            p += 2;
            if (*p == '^')
                ++p;
        } else if (p[0] == '\\' && p[1] == ')') {
            long inside = open_sums.back();
            if (open_sums.size() > 1)
                open_sums.pop_back();
            add(inside);
            p += 2;
        } else if (p[0] == '\\' && p[1] == '{') {
            p += 2;
            long low = 0, high = -1;
            bool comma = false;
            while (*p != '\0' && !(p[0] == '\\' && p[1] == '}')) {
                if (*p == ',')
                    comma = true;
                else if (*p >= '0' && *p <= '9') {
                    long& n = comma ? high : low;
                    n = std::min((n < 0 ? 0 : n) * 10 + (*p - '0'), long{RE_DUP_MAX} + 1);
                    if (n > RE_DUP_MAX)
                        return true;
                }
                ++p;
            }
            if (*p != '\0')
                p += 2;
            long copies = std::min(comma ? (high < 0 ? low + 1 : high) : low,
                                   REGEX_EXPANSION_MAX + 1);
            if (copies > 1)
                open_sums.back() = std::min(open_sums.back() + last * (copies - 1),
                                            REGEX_EXPANSION_MAX + 1);
            repeated = true;
        } else if (p[0] == '\\' && p[1] >= '1' && p[1] <= '9') {
            backref = true;
            add(1);
            p += 2;
        } else {
            add(1);
            p += (p[0] == '\\' && p[1] != '\0') ? 2 : 1;
        }
    }
    for (long atoms : open_sums)
        if (atoms > REGEX_EXPANSION_MAX)
            return false;
    return !(backref && repeated);
}

// Compiles one alternative into alt (basic regular expressions, unanchored
// unless it starts with "^"). An empty expression has no previous one to
// stand for, so it is an error rather than a match of everything.
static void compile_alternative(compiled_alternative* alt, const std::string& text)
{
    if (text.empty()) {
        alt->error = regex_error_texts[4];
        return;
    }
    // Checked first: a pattern beyond the limits may take long to compile.
    if (!within_matcher_limits(text.c_str())) {
        alt->error = regex_error_texts[11];
        return;
    }
    int code = regcomp(&alt->re, text.c_str(), 0);
    if (code != 0) {
        alt->error = regex_error_text(code, text.c_str());
        return;
    }
    alt->ok = true;
}

void regex_forget_compiled()
{
    compiled_patterns.clear();
    unknown_error_texts.clear();
}

// Returns the kept compilation of pattern, compiling it on first use.
static const compiled_pattern& compile_pattern(const char* pattern)
{
    auto [it, added] = compiled_patterns.try_emplace(pattern);
    compiled_pattern& compiled = it->second;
    if (!added)
        return compiled;
    const char* start = pattern;
    for (;;) {
        const char* bar = strchr(start, '|');
        size_t length = bar != nullptr ? static_cast<size_t>(bar - start) : strlen(start);
        auto alt = std::make_unique<compiled_alternative>();
        compile_alternative(alt.get(), std::string(start, length));
        if (compiled.error == nullptr)
            compiled.error = alt->error;
        compiled.alternatives.push_back(std::move(alt));
        if (bar == nullptr)
            break;
        start = bar + 1;
    }
    return compiled;
}

// Checks that every "|" alternative of pattern compiles; returns nullptr, or
// the first compile error text.
const char* regex_check(const char* pattern)
{
    if (pattern == nullptr)
        return regex_error_texts[4];
    return compile_pattern(pattern).error;
}

// Tries the "|" alternatives of pattern in order against string; returns the
// offset of the first alternative's match, or -1 when none matches, the
// pattern is absent, or an alternative does not compile (it is passed over).
int regex_match(const char* string, const char* pattern)
{
    if (string == nullptr || pattern == nullptr)
        return -1;
    const compiled_pattern& compiled = compile_pattern(pattern);
    for (const auto& alt : compiled.alternatives) {
        if (!alt->ok)
            continue;
        regmatch_t where[1];
        if (regexec(&alt->re, string, 1, where, 0) == 0)
            return static_cast<int>(where[0].rm_so);
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Word splitting

// Splits a configuration line into words at white space. A backslash takes
// the next character into the word, single quotes take text literally, double
// quotes group text (backslash still escapes); quotes and escaping
// backslashes are removed and empty words dropped. Returns the words.
std::vector<std::string> split_words(const char* line)
{
    std::vector<std::string> words;
    if (line == nullptr)
        return words;
    std::string word;
    const char* p = line;
    for (;;) {
        char c = *p;
        if (c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
            c == '\v') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
            if (c == '\0')
                break;
            ++p;
        } else if (c == '\\') {
            if (p[1] != '\0') {
                word += p[1];
                p += 2;
            } else {
                ++p;
            }
        } else if (c == '\'') {
            ++p;
            while (*p != '\0' && *p != '\'')
                word += *p++;
            if (*p == '\'')
                ++p;
        } else if (c == '"') {
            ++p;
            while (*p != '\0' && *p != '"') {
                if (*p == '\\' && p[1] != '\0') {
                    word += p[1];
                    p += 2;
                } else {
                    word += *p++;
                }
            }
            if (*p == '"')
                ++p;
        } else {
            word += c;
            ++p;
        }
    }
    return words;
}

// ---------------------------------------------------------------------------
// Include/exclude pattern file

// One entry of the pattern file: kind bits and the pattern as written.
// Literal and wildcard patterns are put in match form when they are checked,
// at the level of that check, so that both sides of a comparison drop the
// same prefix.
struct xpat_entry {
    int kind;
    std::string pattern;
};

static std::vector<xpat_entry> xpat_table;  // entries in file order
static bool xpat_loaded;                    // a pattern file was read (or entries added)
static bool xpat_has_include;               // some "i" entry exists

constexpr int XPAT_MAX_LINE = 511;          // longest pattern line

// Forgets every entry; afterwards no pattern file counts as loaded.
void xpat_clear()
{
    xpat_table.clear();
    xpat_loaded = false;
    xpat_has_include = false;
}

// Appends one entry as it stands (the table grows 128 entries at a time).
void xpat_add_entry(int kind, const char* pattern)
{
    if (xpat_table.size() == xpat_table.capacity())
        xpat_table.reserve(xpat_table.size() + 128);
    xpat_table.push_back({kind, pattern});
    xpat_loaded = true;
    if (kind & XPAT_INCLUDE)
        xpat_has_include = true;
}

// Parses one line of the pattern file (type word, pattern word, anything
// further ignored) and adds its entries. Returns nullptr when the line was
// added or is a comment, else the parse error text.
const char* xpat_parse_line(const char* line)
{
    std::vector<std::string> words = split_words(line);
    if (words.size() < 2) {
        if (words.empty() || words[0][0] == '#')
            return nullptr;
        return "2nd field missing";
    }
    const std::string& type = words[0];
    const std::string& pattern = words[1];
    if (type.size() != 2)
        return "1st field incorrect";
    int kind = 0;
    switch (type[0]) {
    case 'i': kind = XPAT_INCLUDE; break;
    case 'x': kind = XPAT_EXCLUDE; break;
    case 'z': kind = XPAT_NOZ; break;
    default: return "1st field incorrect";
    }
    switch (type[1]) {
    case 'l': kind |= XPAT_LITERAL; break;
    case 's': kind |= XPAT_WILDCARD; break;
    case 'r': kind |= XPAT_REGEX; break;
    default: return "1st field incorrect";
    }
    if (kind & XPAT_REGEX) {
        const char* error = regex_check(pattern.c_str());
        if (error != nullptr)
            return error;
    } else if (kind & XPAT_WILDCARD) {
        const char* error = nullptr;
        wildmatch("PARSE TEST", pattern.c_str(), 0, &error);
        if (error != nullptr)
            return error;
    }
    xpat_add_entry(kind, pattern.c_str());
    // A wildcard naming a directory also covers everything below it.
    size_t n = pattern.size();
    if ((kind & XPAT_WILDCARD) && !(n >= 2 && pattern[n - 2] == '/' && pattern[n - 1] == '*'))
        xpat_add_entry(kind, (pattern + "/*").c_str());
    return nullptr;
}

// Loads QEBXPAT into the pattern table, replacing what was there. Returns 0,
// or -1 when the file cannot be read (E140 when -X asked for it).
int load_xpat()
{
    xpat_clear();
    const char* name = gparams.QEBXPAT.c_str();
    FILE* file = read_side_file(name, default_gparams.QEBXPAT.c_str());
    if (file == nullptr) {
        if (run_opts.X)
            report_message(140, name);
        return -1;
    }
    xpat_loaded = true;
    std::string line;
    bool cut = false;
    while (read_plain_line(file, line, XPAT_MAX_LINE, &cut) > 0) {
        if (line.empty() || line[0] == '#')
            continue;
        // A longer line would have been cut into pieces that read as patterns.
        if (cut) {
            report_message(141, line.c_str(), "line too long");
            continue;
        }
        const char* error = xpat_parse_line(line.c_str());
        if (error != nullptr)
            report_message(141, line.c_str(), error);
    }
    // A file that opens but cannot be read (a directory) holds no patterns.
    bool unreadable = ferror(file) != 0;
    fclose(file);
    if (unreadable) {
        xpat_clear();
        if (run_opts.X)
            report_message(140, name);
        return -1;
    }
    return 0;
}

// Matches one entry against a path (form is the path's match form at level);
// returns 1 match, 0 no match, -1 matcher error with *error set.
static int entry_matches(const xpat_entry& entry, const char* path, const char* form, int level,
                         const char** error)
{
    *error = nullptr;
    if (entry.kind & XPAT_LITERAL)
        return strcmp(form, match_form(entry.pattern.c_str(), level)) == 0 ? 1 : 0;
    if (entry.kind & XPAT_REGEX)
        return regex_match(path, entry.pattern.c_str()) >= 0 ? 1 : 0;
    int result = wildmatch(form, match_form(entry.pattern.c_str(), level), 1, error);
    return *error != nullptr ? -1 : result;
}

// The pattern verdict for a path. XPAT_SELECT: 1 accepted, 0 rejected (an
// "x" entry matches and no "i" entry does). XPAT_NOCOMPRESS: 1 when a "z"
// entry matches. A matcher error gives E175 and 0.
int xpat_check(const char* path, int mode, int level)
{
    if (!xpat_loaded)
        return mode == XPAT_SELECT ? 1 : 0;
    const char* form = match_form(path, level);
    const char* error = nullptr;
    if (mode == XPAT_NOCOMPRESS) {
        for (const xpat_entry& entry : xpat_table) {
            if (!(entry.kind & XPAT_NOZ))
                continue;
            int result = entry_matches(entry, path, form, level, &error);
            if (result < 0)
                break;
            if (result > 0)
                return 1;
        }
        if (error != nullptr)
            report_message(175, path, error);
        return 0;
    }
    bool excluded = false;
    for (const xpat_entry& entry : xpat_table) {
        if (!(entry.kind & XPAT_EXCLUDE))
            continue;
        int result = entry_matches(entry, path, form, level, &error);
        if (result < 0) {
            report_message(175, path, error);
            return 0;
        }
        if (result > 0) {
            excluded = true;
            break;
        }
    }
    if (!excluded)
        return 1;
    if (!xpat_has_include)
        return 0;
    for (const xpat_entry& entry : xpat_table) {
        if (!(entry.kind & XPAT_INCLUDE))
            continue;
        int result = entry_matches(entry, path, form, level, &error);
        if (result < 0) {
            report_message(175, path, error);
            return 0;
        }
        if (result > 0)
            return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Option-based selection

// Unconditional replacement by the -u letters; returns 1 or 0.
int uflag_ok(file_info* file)
{
    int yes = 0;
    if (run_opts.u_given) {
        if (run_opts.ua || run_opts.uq) {
            yes = 1;
        } else {
            switch (file->stat.mode & S_IFMT) {
            case S_IFBLK: yes = run_opts.ub; break;
            case S_IFCHR: yes = run_opts.uc; break;
            case S_IFDIR: yes = run_opts.ud; break;
            case S_IFLNK: yes = run_opts.ul; break;
            case S_IFIFO: yes = run_opts.up; break;
            case S_IFREG:
            case 0x9000: yes = run_opts.ur; break;  // contiguous files restore as regular ones
            default: break;
            }
        }
    }
    if (!yes)
        file->skip_reason = "excluded by -u flag";
    return yes;
}

// Applies the per-file selection options in their fixed order: depth, the
// archive itself, date, owner, patterns, read permission, file types, file
// systems, the operator's confirmation (while writing or estimating).
// Returns 1 when the file is accepted, else 0 with the file's skip reason
// set (none when the operator said no).
int is_selected(file_info* file)
{
    const file_stat& st = file->stat;
    const char* path = file->path != nullptr ? file->path : "";
    char pass = run_ctx.pass_letter;

    if (too_deep(path, run_opts.depth_limit)) {
        file->skip_reason = "too deep";
        return 0;
    }
    if (pass == 'c' && archive_is_regular && st.full_dev == archive_dev &&
        st.full_ino == archive_ino) {
        report_message(209, path);
        file->skip_reason = "archive file";
        return 0;
    }
    if (run_opts.n_given && (!S_ISDIR(st.mode) || gparams.DIRDATESELECT)) {
        int64_t date = static_cast<int64_t>(run_opts.select_date);
        bool recent = (run_opts.date_mtime && static_cast<int64_t>(st.mtime) > date) ||
                      (run_opts.date_ctime && static_cast<int64_t>(st.ctime) > date) ||
                      (run_opts.date_atime && static_cast<int64_t>(st.atime) > date);
        if (recent == run_opts.date_on_or_before) {
            file->skip_reason = "excluded by -n flag";
            return 0;
        }
    }
    if (run_opts.owner_given && st.uid != run_opts.owner_uid) {
        file->skip_reason = "excluded by -o flag";
        return 0;
    }
    if (run_opts.X && !xpat_check(path, XPAT_SELECT, 2)) {
        file->skip_reason = "excluded by -X option";
        return 0;
    }
    if (run_opts.C && run_ctx.real_uid != 0) {
        bool readable = (st.uid == run_ctx.real_uid && (st.mode & S_IRUSR)) ||
                        (st.gid == run_ctx.real_gid && (st.mode & S_IRGRP)) ||
                        (st.mode & S_IROTH);
        if (!readable) {
            file->skip_reason = "no read permission";
            errno = EACCES;  // the reason the message appends
            report_message(58, path);
            return 0;
        }
    }
    if (run_opts.u_given && !uflag_ok(file))
        return 0;
    if (pass != 'c' && pass != 'e' && (st.fsflags & FS_SPECIAL)) {
        if (run_opts.root_fs_only && !(st.fsflags & FS_REFDEV)) {
            file->skip_reason = "not root filesystem";
            return 0;
        }
        if (run_opts.R && (st.fsflags & FS_REMOTE)) {
            file->skip_reason = "remote filesystem";
            return 0;
        }
    }
    // Reading passes ask in the mode's handler, once per file and only
    // about the files the mode would process.
    if (run_opts.w && (pass == 'c' || pass == 'e')) {
        const char action[2] = {pass, '\0'};
        if (tty_confirm(action, file) != 1)
            return 0;
    }
    return 1;
}
