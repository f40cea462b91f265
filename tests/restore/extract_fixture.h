// In-process set-up for the extraction tests: a private directory that is
// the current directory, run records back at a plain root run, an archive
// held in memory behind block_io, and archived entries built by hand.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/devtab.h"
#include "format/block.h"
#include "format/header.h"
#include "format/identity.h"
#include "format/link_text.h"
#include "format/entry_line.h"
#include "base/end_run.h"
#include "base/messages.h"
#include "app/options.h"
#include "base/ids.h"
#include "base/privilege.h"
#include "base/session.h"
#include "base/signals.h"
#include "harness.h"
#include "restore/extract.h"
#include "restore/file_writer.h"
#include "select/translate.h"
#include "select/patterns.h"
#include "restore/read_pass.h"

// Everything here lives in its own namespace: other test files of this
// program have fixtures of their own with the same plain names.
namespace extract_testing {

// The data blocks that follow the header being extracted.
struct memory_blocks {
    std::vector<archive_block> blocks = std::vector<archive_block>(1);  // [0] is the header
    size_t current = 0;
    int reads = 0;
};
inline memory_blocks marc;

inline archive_block* marc_seek(int64_t n)
{
    if (n < 0 || n >= static_cast<int64_t>(marc.blocks.size()))
        return nullptr;
    marc.current = static_cast<size_t>(n);
    return &marc.blocks[marc.current];
}
inline archive_block* marc_next() { return marc_seek(static_cast<int64_t>(marc.current) + 1); }
inline int64_t marc_current() { return static_cast<int64_t>(marc.current); }
inline int marc_read(file_info*) { ++marc.reads; return 0; }
inline bool marc_first() { return false; }
inline void marc_dirty() {}
inline archive_block* marc_current_block() { return &marc.blocks[marc.current]; }

// One archived entry: its decoded record with buffers of its own, and its
// header block (block 0 of the memory archive when it is extracted).
struct archived_entry {
    char path[PATH_BUF] = "";
    char link[PATH_BUF] = "";
    file_info file;
    std::vector<archive_block> data;  // data blocks after the header

    archived_entry(const std::string& name, uint32_t mode, const std::string& target = "")
    {
        snprintf(path, sizeof path, "%s", name.c_str());
        snprintf(link, sizeof link, "%s", target.c_str());
        file.path = path;
        file.linkname = link;
        file.stat.mode = mode;
        file.stat.uid = getuid();
        file.stat.gid = getgid();
        file.stat.nlink = 1;
        file.stat.atime = 1000000000;
        file.stat.mtime = 1100000000;
        file.match = 3;
        file.filenum = 7;
    }
    // File data: inside the header when in_header, else in data blocks.
    archived_entry& with_data(const std::string& bytes, bool in_header = false)
    {
        file.stat.size = static_cast<int64_t>(bytes.size());
        data.clear();
        header_bytes = bytes;
        if (in_header) {
            file.flags |= F_INHEADER;
            return *this;
        }
        for (size_t at = 0; at < bytes.size(); at += BLOCK_DATA_SIZE) {
            archive_block block{};
            size_t n = std::min<size_t>(BLOCK_DATA_SIZE, bytes.size() - at);
            memcpy(block.bytes + BLOCK_HEADER_SIZE, bytes.data() + at, n);
            tohex(block.bytes + OFF_MAGIC, MAGIC_FILE_DATA, 4);
            tohex(block.bytes + OFF_FILENUM, file.filenum, 8);
            data.push_back(block);
        }
        return *this;
    }
    // Put the entry into the memory archive, positioned on its header.
    archive_block* load()
    {
        marc = memory_blocks();
        marc.blocks.resize(1 + data.size());
        if (file.flags & F_INHEADER)
            memcpy(marc.blocks[0].bytes + header_data_offset(&file), header_bytes.data(),
                   header_bytes.size());
        for (size_t i = 0; i < data.size(); ++i)
            marc.blocks[1 + i] = data[i];
        return &marc.blocks[0];
    }
    std::string header_bytes;
};

class ExtractTest : public testing::Test {
protected:
    temp_dir dir;
    std::string old_cwd;

    void SetUp() override
    {
        char buffer[PATH_MAX];
        old_cwd = getcwd(buffer, sizeof buffer) ? buffer : "/";
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        reset_base_for_tests();
        reset_config_for_tests();
        reset_select_for_tests();
        reset_restore_for_tests();
        gparams.QEBREMOVELOG = dir.file("removelog");
        gparams.QEBSMARTREST = dir.file("qebsmartrest");
        run_ctx.real_uid = getuid();
        run_ctx.real_gid = getgid();
        session.file_size_limit = LONG_MAX;
        run_ctx.start_time = 0;
        session.pass_letter = 'x';
        block_io = block_access{marc_seek, marc_next, marc_current, marc_read, marc_first,
                                marc_dirty, marc_current_block};
    }
    void TearDown() override
    {
        block_io = block_access();
        clear_translations();
        extract_reset_for_tests();
        if (chdir(old_cwd.c_str()) != 0)
            ADD_FAILURE() << "cannot go back to " << old_cwd;
    }

    // Extract one entry through the handler; returns the message codes.
    std::vector<std::string> extract(archived_entry& e)
    {
        archive_block* header = e.load();
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        extract_file(header, &e.file);
        file_writer_sync();  // as at the end of the pass: what the writer thread met is reported
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return message_codes(err);
    }
    std::string out, err;
};

// Content of a file, or "<missing>".
inline std::string contents(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "<missing>";
    std::string text;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    fclose(f);
    return text;
}

inline struct stat lstat_of(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        st.st_ino = 0;
    return st;
}

// The extraction run by an ordinary user for the life of the value: the
// effective ids and the run's real ids are his (uid and gid alike), and the
// test directory is his, so the system checks every act as it would for
// him. Root's ids come back at the end.
struct as_user {
    uid_t saved_uid = run_ctx.real_uid;
    gid_t saved_gid = run_ctx.real_gid;
    explicit as_user(const temp_dir& dir, uid_t user = 65534)
    {
        EXPECT_EQ(chown(dir.path.c_str(), user, user), 0);
        run_ctx.real_uid = user;
        run_ctx.real_gid = user;
        EXPECT_EQ(setegid(user), 0);
        EXPECT_EQ(seteuid(user), 0);
    }
    ~as_user()
    {
        EXPECT_EQ(seteuid(0), 0);
        EXPECT_EQ(setegid(0), 0);
        run_ctx.real_uid = saved_uid;
        run_ctx.real_gid = saved_gid;
    }
};

// Names in the current directory that start with "DELETE.".
inline std::vector<std::string> temp_names()
{
    std::vector<std::string> names;
    DIR* d = opendir(".");
    while (dirent* e = d ? readdir(d) : nullptr)
        if (strncmp(e->d_name, "DELETE.", 7) == 0)
            names.push_back(e->d_name);
    if (d)
        closedir(d);
    return names;
}

inline std::vector<std::string> codes(std::initializer_list<const char*> list)
{
    return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace extract_testing

using namespace extract_testing;
