// What the remote device tests share: a remote shell of their own (the
// stand-in test_rsh under the name "myrsh", which runs the server on this
// machine and records how it was called), the real server by default, and
// the scripted fake server for replies the real one never gives.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "config/devtab.h"
#include "sys/remote.h"
#include "sys/timed.h"
#include "sys_support.h"

// Path of a test-only helper program.
inline std::string test_tool(const std::string& name)
{
    return std::string(QEB_TEST_BINARY_DIR) + "/" + name;
}

// The real remote device server of GNU tar.
inline const char* real_server()
{
    return "/usr/sbin/rmt";
}

class Remote : public ::testing::Test {
protected:
    captured_messages msgs;
    std::string shell;  // the remote shell the tests name in rmtsh
    int servers = 0;    // fake servers set up so far

    void SetUp() override
    {
        reset_remote_for_tests();
        shell = msgs.dir.file("myrsh");
        ASSERT_EQ(symlink(test_tool("test_rsh").c_str(), shell.c_str()), 0);
        setenv("QEB_TEST_RSH_LOG", msgs.dir.file("rsh.log").c_str(), 1);
        rmtsh = shell;
        rmtsvr = real_server();
        setup_device_switch("host:/dev/null", &rmtsh, &rmtsvr);
        read_timed_out = write_timed_out = false;
    }
    void TearDown() override
    {
        reset_remote_for_tests();
        unsetenv("QEB_TEST_RSH_LOG");
        rmtsh = "/usr/bin/rsh";
        rmtsvr = "/etc/rmt";
    }

    // Let the next connection be served by the fake server playing these
    // script lines; returns the name of the file its requests go to.
    std::string fake_server(const std::vector<std::string>& script)
    {
        std::string n = std::to_string(servers++);
        std::string text;
        for (const std::string& line : script)
            text += line + "\n";
        msgs.dir.write("script" + n, text);
        rmtsvr = test_tool("fake_rmt") + " " + msgs.dir.file("script" + n) + " " +
                 msgs.dir.file("requests" + n);
        return "requests" + n;
    }

    // The lines of a file in the temp dir.
    std::vector<std::string> lines(const std::string& name) const
    {
        std::vector<std::string> out;
        std::istringstream in(msgs.dir.read(name));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    // Every start of the remote shell: its argument vector, argv[0] first.
    std::vector<std::vector<std::string>> shell_calls() const
    {
        std::vector<std::vector<std::string>> calls(1);
        for (const std::string& line : lines("rsh.log")) {
            if (line == "end")
                calls.emplace_back();
            else if (line.rfind("ids ", 0) != 0 && line.rfind("pid ", 0) != 0)
                calls.back().push_back(line);
        }
        calls.pop_back();
        return calls;
    }

    // The "ids ruid euid rgid egid" lines of the remote shell starts.
    std::vector<std::string> shell_ids() const
    {
        std::vector<std::string> ids;
        for (const std::string& line : lines("rsh.log"))
            if (line.rfind("ids ", 0) == 0)
                ids.push_back(line);
        return ids;
    }
};

// True when the process no longer exists (collected, not just dead).
inline bool process_gone(pid_t pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}
