// An archive held in memory behind block_io, and a fixture that resets the
// run-wide records around each test, so the format routines can be driven
// exactly as the I/O buffer drives them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "format/block.h"
#include "format/header.h"
#include "format/identity.h"
#include "format/link_text.h"
#include "format/entry_line.h"
#include "base/messages.h"
#include "app/options.h"
#include "base/ids.h"
#include "base/privilege.h"
#include "base/session.h"
#include "harness.h"

struct memory_archive {
    std::vector<archive_block> blocks = std::vector<archive_block>(64);  // never grows: pointers stay valid
    int64_t current = -1;
    bool first_of_volume = false;
    int dirty_marks = 0;
    int reads = 0;
};
inline memory_archive mem;

inline archive_block* mem_seek(int64_t n)
{
    if (n < 0 || n >= static_cast<int64_t>(mem.blocks.size()))
        return nullptr;
    mem.current = n;
    return &mem.blocks[n];
}
inline archive_block* mem_next() { return mem_seek(mem.current + 1); }
inline int64_t mem_current() { return mem.current; }
inline int mem_read(file_info*) { ++mem.reads; return 0; }
inline bool mem_first_of_volume() { return mem.first_of_volume; }
inline void mem_mark_dirty() { ++mem.dirty_marks; }

class FormatTest : public testing::Test {
protected:
    void SetUp() override
    {
        mem = memory_archive();
        block_io = block_access{mem_seek, mem_next, mem_current, mem_read, mem_first_of_volume,
                                mem_mark_dirty};
        reset_base_for_tests();
        reset_format_for_tests();
        run_ctx.start_time = 0x5f5e1000;
        run_ctx.pid = 0x12345;
        run_ctx.real_uid = 100000;
        run_ctx.real_gid = 4242;
    }
    void TearDown() override { block_io = block_access(); }

    // Start capturing the error stream; stop() returns the message codes seen.
    void capture() { testing::internal::CaptureStderr(); }
    std::string stop() { return testing::internal::GetCapturedStderr(); }

    // The in-memory archive as the test-side reader sees it.
    ar_block parsed(int64_t n) { return ar_parse(mem.blocks[n].bytes, n); }
};
