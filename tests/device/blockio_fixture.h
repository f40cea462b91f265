// In-process set-up for the block I/O and volume tests: a private temporary
// directory, run records reset to a plain run, diagnostics captured from the
// error stream, and small writers of archive blocks and images.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "format/block.h"
#include "format/header.h"
#include "format/identity.h"
#include "format/link_text.h"
#include "format/entry_line.h"

struct device_test : testing::Test {
    temp_dir dir;
    FILE* err_file = nullptr;

    void SetUp() override;
    void TearDown() override;

    // A plain run of the given pass on the named archive, no device entry,
    // overwrite protection off, answers from the reply file when given.
    void plain_run(char pass, const std::string& archive);
    // Answers for the operator questions, one per line.
    void replies(const std::string& lines);
    // Everything reported on the error stream so far.
    std::string errors();
    std::vector<std::string> codes();
};

// Fields of a block made by the tests.
struct block_spec {
    uint32_t blkno = 0;
    uint32_t magic = MAGIC_FILE_DATA;
    uint32_t fblkno = 0;
    uint32_t filenum = 0;
    uint32_t artime = 0;
    int volume = 0;
    uint32_t writes = 0;
    uint32_t bufsize = 20480;
    uint32_t msize_blks = 0;
    std::string name = "file";
};

// One sealed block (checksum valid) with the given fields.
void make_block(archive_block* block, const block_spec& shape);
// An archive image of count blocks numbered from 0: an archive header, then
// data blocks of file 1, each on the volume media_size gives it.
std::vector<archive_block> make_archive(int count, uint32_t artime, uint32_t media_size = 0);
void write_image(const std::string& path, const std::vector<archive_block>& blocks);
std::vector<archive_block> read_image(const std::string& path);

// Write blocks from up to (not including) to through the I/O buffer as the
// creation pass does: next_block (lba_seek(0) for block 0), filled and
// stamped in place. Block 0 is the archive header, then files of four
// blocks each (a header and three data blocks), numbered from 1.
void write_blocks_through_buffer(int from, int to);
