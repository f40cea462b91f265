// Shared set-up of the walk and link tests: run-wide records at their
// defaults, a fresh name tree, the working directory inside a temporary
// directory, and the error and output streams captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "create/create.h"
#include "create/links.h"
#include "format/header.h"
#include "format/identity.h"
#include "format/link_text.h"
#include "format/entry_line.h"
#include "device/blockio.h"
#include "create/walk.h"
#include "device/file_status.h"
#include "select/name_tree.h"
#include "config/devtab.h"
#include "base/messages.h"
#include "app/options.h"
#include "base/ids.h"
#include "base/privilege.h"
#include "base/session.h"
#include "harness.h"
#include "select/patterns.h"

// Redirects the program's run-wide error and output streams into temporary files, so tests can
// call walk and link functions directly and then read what was reported. SetUp resets the shared
// records before changing them, and TearDown puts the streams back and empties the name tree, link
// table and patterns. A derived fixture that overrides SetUp must call this one first.
class WalkFixture : public testing::Test {
protected:
    temp_dir dir;
    std::string old_cwd;
    FILE* err = nullptr;
    FILE* out = nullptr;
    FILE* saved_err = nullptr;
    FILE* saved_out = nullptr;

    void SetUp() override
    {
        reset_base_for_tests();
        reset_config_for_tests();
        reset_select_for_tests();
        reset_create_for_tests();
        session.pass_letter = 'c';
        run_ctx.real_uid = getuid();
        run_ctx.real_gid = getgid();
        char buf[4096];
        // Falls back to the root directory so that TearDown has somewhere to return to.
        old_cwd = getcwd(buf, sizeof buf) ? buf : "/";
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        saved_err = run_ctx.err;
        saved_out = run_ctx.out;
        err = tmpfile();
        out = tmpfile();
        run_ctx.err = err;
        run_ctx.out = out;
    }

    void TearDown() override
    {
        // The streams go back before the files are closed, so run_ctx does not keep a closed
        // stream.
        run_ctx.err = saved_err;
        run_ctx.out = saved_out;
        fclose(err);
        fclose(out);
        free_name_tree();
        free_link_table();
        xpat_clear();
        if (chdir(old_cwd.c_str()) != 0)
            perror("chdir");
    }

    // Returns everything written since SetUp, not just the newest text; a test wanting only later
    // messages cuts off the length it read before.
    static std::string contents(FILE* f)
    {
        fflush(f);
        std::string text;
        rewind(f);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        // Leaves the position at the end, so later messages are appended.
        fseek(f, 0, SEEK_END);
        return text;
    }
    std::string errors() { return contents(err); }
    std::string output() { return contents(out); }
    std::vector<std::string> codes() { return message_codes(errors()); }
};
