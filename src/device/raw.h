// Raw devices: partitions whose contents are archived or restored as data.
// The raw-partition table (QEBRAW) says which devices may be handled this
// way and which stretch of each is stored; -r requests add to a list that the
// creation pass, the read pass and extraction consult and mark as done.
#pragma once

#include <cstdint>
#include <string>

#include "config/raw_table.h"

struct file_info;

// One -r request.
struct raw_request_entry {
    const raw_partition* entry = nullptr;  // its table entry
    uint64_t ino = 0;                      // inode and file-system device of the node
    uint64_t dev = 0;                      // when the request was made
    bool done = false;                     // archived or restored by a pass
};

// How raw_find compares a file with the requests.
constexpr int RAW_BY_NAME = 1;  // entry name against the path (MATCHLEVEL)
constexpr int RAW_BY_NODE = 2;  // inode and device against the file's status

// -r: request a raw partition from the table (E229 when unknown).
void raw_request(const char* name);
// Add a request for the entry unless one exists; W230 when the node cannot
// be examined or is not a device. Returns true when the request stands.
bool raw_add(const raw_partition* entry);
// The first request matching the file, by name or by node; nullptr when none.
raw_request_entry* raw_find(const file_info* file, int how);

// The request list, in the order asked.
int raw_request_count();
raw_request_entry* raw_request_at(int index);
// Mark a request as archived or restored (at most once).
void raw_mark_done(raw_request_entry* request);
// Every request has been dealt with (true when there are none).
bool raw_all_done();

// Free the table and the requests (the end_run step that raw_request registers).
void raw_release();

// Forget the table and the requests so the next lookup reads the table again (tests).
void raw_reset_for_tests();
