// Selection patterns: path normalisation (MATCHLEVEL), the option-based
// selection rules, the include/exclude pattern file, shell wildcards and
// regular expressions, and the word splitter of the configuration files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct file_info;

// xpat_check modes.
constexpr int XPAT_SELECT = 1;       // include/exclude ("i" and "x" entries)
constexpr int XPAT_NOCOMPRESS = 2;   // no-compression ("z" entries)

// Kind bits of a pattern table entry.
constexpr int XPAT_INCLUDE = 0x1;
constexpr int XPAT_EXCLUDE = 0x2;
constexpr int XPAT_WILDCARD = 0x4;
constexpr int XPAT_LITERAL = 0x8;
constexpr int XPAT_REGEX = 0x10;
constexpr int XPAT_NOZ = 0x20;

// The archive being written, as the archive layer found it when opening it:
// creation skips the file that is the archive itself.
extern bool archive_is_regular;
extern uint64_t archive_dev;
extern uint64_t archive_ino;
// Creation: the archive being written is a regular file of this device and
// inode (regular false: it is none, and nothing is skipped as the archive).
void note_archive_being_written(bool regular, uint64_t dev, uint64_t ino);

// The path with the prefix MATCHLEVEL ignores skipped (points into path).
const char* match_form(const char* path, int level);
// 1 when the match forms of both paths are equal.
int same_path(const char* a, const char* b, int level);
// Number of "/" separators below the first component; -1 for an empty path.
int path_depth(const char* path);
// 1 when a depth limit (0 or more) is given and the path lies deeper.
int too_deep(const char* path, int limit);

// 1 when the option-based rules accept the file, else 0 with a skip reason.
int is_selected(file_info* file);

// Load QEBXPAT (start-up, with -X or compression); 0, or -1 when it could not be read.
int load_xpat();
// Parse one pattern line into the table: nullptr, or the parse error text.
const char* xpat_parse_line(const char* line);
// Append one entry as it stands (kind bits and stored pattern), unchecked.
void xpat_add_entry(int kind, const char* pattern);
// Forget every entry; afterwards no pattern file counts as loaded.
void xpat_clear();
// The pattern verdict: XPAT_SELECT 1 accepted / 0 rejected, XPAT_NOCOMPRESS 1 do not compress.
int xpat_check(const char* path, int mode, int level);

// 1 match, 0 no match; *error receives an error text (or stays nullptr).
int wildmatch(const char* string, const char* pattern, int basename, const char** error);

// nullptr when the pattern (each of its "|" alternatives) compiles, else the error text.
const char* regex_check(const char* pattern);
// Offset of the first match of any "|" alternative, or -1.
int regex_match(const char* string, const char* pattern);
// Forget every compiled expression kept for the run (tests and fuzz
// targets, which meet more distinct patterns than any run's files hold).
void regex_forget_compiled();

std::vector<std::string> split_words(const char* line);

// 1 when the -u letters allow unconditional replacement of the entry's type.
int uflag_ok(file_info* file);

// The select floor as a fresh process has it (tests, fuzz targets).
void reset_select_for_tests();
