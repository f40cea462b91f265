// Selection patterns: path normalisation (MATCHLEVEL), the option-based
// selection rules, the include/exclude pattern file, shell wildcards and
// regular expressions, and the word splitter of the configuration files.
#pragma once

#include <string>
#include <vector>

struct file_info;

// xpat_check modes.
constexpr int XPAT_SELECT = 1;       // include/exclude ("i" and "x" entries)
constexpr int XPAT_NOCOMPRESS = 2;   // no-compression ("z" entries)

// The path with the prefix MATCHLEVEL ignores skipped (points into path).
const char* match_form(const char* path, int level);
// 1 when the match forms of both paths are equal.
int same_path(const char* a, const char* b, int level);
int path_depth(const char* path);
int too_deep(const char* path, int limit);

// 1 when the option-based rules accept the file, else 0 with a skip reason.
int is_selected(file_info* file);

// Load QEBXPAT (start-up, with -X or compression); 0, or -1 when it could not be read.
int load_xpat();
int xpat_check(const char* path, int mode, int level);

// 1 match, 0 no match; *error receives an error text (or stays nullptr).
int wildmatch(const char* string, const char* pattern, int basename, const char** error);

// nullptr when the pattern compiles, else the error text.
const char* regex_check(const char* pattern);
// Offset of the first match of any "|" alternative, or -1.
int regex_match(const char* string, const char* pattern);

std::vector<std::string> split_words(const char* line);
