// Differences, inspection and header information: the handlers of modes d,
// i and the second form of g, the archive header display and the volume
// label test.
#pragma once

#include <cstdint>

struct archive_block;
struct file_info;

// Bits of the difference set, in the order reports print them.
constexpr uint32_t DIFF_MODE = 0x1;
constexpr uint32_t DIFF_INODE = 0x2;
constexpr uint32_t DIFF_HOST_DEVICE = 0x4;
constexpr uint32_t DIFF_DEVICE_NUMBER = 0x8;
constexpr uint32_t DIFF_NLINKS = 0x10;
constexpr uint32_t DIFF_UID = 0x20;
constexpr uint32_t DIFF_GID = 0x40;
constexpr uint32_t DIFF_SIZE = 0x80;
constexpr uint32_t DIFF_MTIME = 0x200;
constexpr uint32_t DIFF_CONTENTS = 0x400;
constexpr uint32_t DIFF_SYMLINK = 0x800;

// The difference set of the file being compared, and whether its disk file
// was there and could be read (cleared when it was missing or unreadable).
extern uint32_t diff_bits;
extern bool diff_file_present;

// Handlers of the read pass: mode d, mode i, and mode g given twice.
int diff_file(archive_block* header, file_info* file);
int inspect_file(archive_block* header, file_info* file);
int show_catalog(archive_block* header, file_info* file);

// Add to diff_bits the attribute differences between the archived record
// and the disk file's record, at the comparison level of -d.
void diff_attributes(file_info* archived, file_info* disk);
// Compare the archived data (read from the archive after the header) with
// the disk file; adds DIFF_CONTENTS when they differ.
void diff_contents(file_info* archived, file_info* disk);
// 1 when the count bytes at a and b differ, 0 when equal; misuse (a missing
// area, a negative count) is E034 and counts as a difference.
int bdiff(const void* a, const void* b, long count);
// Report diff_bits for the file as I116 lines (one line, or one per bit with -v).
void report_differences(const file_info* file);

// Print the header information of the archive's first block, once per run.
void show_header_info(archive_block* block);

// 1 when the block carries the label (nullptr: the -L label); 0 without -L.
int label_matches(archive_block* block, const char* label);

// Forget that the header information was shown (tests only).
void diff_reset_for_tests();
