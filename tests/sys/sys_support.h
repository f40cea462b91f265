// What the timed-call and child-command tests share: the run's messages
// caught in files of a private directory, and a clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "base/messages.h"
#include "base/session.h"
#include "harness.h"

// Error stream and execution log of the run redirected into a temp dir for
// the life of the object; the base floor's records start afresh.
struct captured_messages {
    temp_dir dir;
    FILE* err = nullptr;

    captured_messages()
    {
        reset_base_for_tests();
        // Append mode: children write through the same file at its end.
        err = fopen(dir.file("err").c_str(), "a+");
        run_ctx.err = err;
        run_ctx.exec_log_path = dir.file("log");
    }
    ~captured_messages()
    {
        run_ctx.err = stderr;
        run_ctx.exec_log_path.clear();
        fclose(err);
        reset_reporting_for_tests();
        run_stats = {};
    }
    std::string errors()
    {
        fflush(err);
        return dir.read("err");
    }
    std::string log() const { return dir.read("log"); }
};

inline double now_seconds()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}
