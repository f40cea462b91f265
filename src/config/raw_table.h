// The raw-partition table (QEBRAW): which devices may be archived and
// restored as data, and which stretch of each is stored. Read once, on the
// first lookup; device/raw keeps the -r requests made against it.
#pragma once

#include <cstdint>
#include <string>

// One line of the raw-partition table. The stored stretch runs from offset
// up to size (an end offset, not a length).
struct raw_partition {
    std::string name;         // device path as written in the table
    uint32_t size = 0;        // byte offset where the stored stretch ends
    uint32_t block_size = 0;  // bytes per read from the device (and per write on restore)
    uint32_t offset = 0;      // byte offset where the stored stretch begins
};

// Largest block size of a raw device that extraction restores; a request
// for a larger one is refused when it is made, so that no archive holds a
// raw device it cannot give back.
constexpr uint32_t RAW_BLOCK_SIZE_MAX = 64u << 20;

// The table entry of exactly this name, or nullptr. Reads the table on the
// first call (E228 when it cannot be read; it then stays empty).
const raw_partition* raw_lookup(const char* name);

// Free the table's entries (the table counts as read: it is not read again).
void raw_table_release();

// Forget the table so that the next lookup reads it again (tests).
void raw_table_reset_for_tests();
