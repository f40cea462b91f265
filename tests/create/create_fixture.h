// Shared set-up of the creation and estimate tests that run the qeb binary:
// a private directory with its own device table and side files, file
// builders, and a check that an archive image is laid out as the format says.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "archive_reader.h"
#include "harness.h"

// The whole content of a file ("" when it cannot be read).
inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CreateRun : public testing::Test {
protected:
    temp_dir dir;
    qeb_env env{dir};

    // Run qeb in the directory.
    run_result qeb(const std::vector<std::string>& args, const std::string& input = "")
    {
        return run_qeb(env, args, input);
    }

    // Run a shell command in the directory; true when it exits with 0.
    bool sh(const std::string& command)
    {
        std::string line = "cd '" + dir.path + "' && " + command;
        return system(line.c_str()) == 0;
    }

    // Deterministic bytes that do not compress: a small linear generator.
    static std::string noise(size_t size, uint32_t seed = 1)
    {
        std::string data(size, '\0');
        uint32_t x = seed * 2654435761u + 12345;
        for (size_t i = 0; i < size; ++i) {
            x = x * 1103515245u + 12345;
            data[i] = static_cast<char>(x >> 24);
        }
        return data;
    }

    // Deterministic text that compresses well.
    static std::string text(size_t size)
    {
        std::string data;
        for (int line = 0; data.size() < size; ++line)
            data += "line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\n";
        data.resize(size);
        return data;
    }

    // Archive volumes in the directory, with one device table entry for
    // them all (no capacity of its own). Returns their -f options, in order.
    std::vector<std::string> volume_options(const std::vector<std::string>& names)
    {
        std::string entry;
        std::vector<std::string> options;
        for (const std::string& name : names) {
            entry += (entry.empty() ? "" : "|") + dir.file(name);
            options.insert(options.end(), {"-f", dir.file(name)});
        }
        put("qebtab", slurp(dir.file("qebtab")) + entry + " size=0\n");
        return options;
    }

    // Write a file, making its directories first.
    void put(const std::string& name, const std::string& data) const
    {
        size_t slash = name.rfind('/');
        if (slash != std::string::npos)
            dir.mkdir(name.substr(0, slash));
        dir.write(name, data);
    }

    // A qeb run in the background, for tests that act while it runs; its
    // output goes to files in the directory. The signals named are ignored
    // when it starts (as for a job started in the background).
    struct background_run {
        pid_t pid = -1;
        std::string out_path, err_path;
    };
    background_run start_qeb(const std::vector<std::string>& args, const std::vector<int>& ignored = {})
    {
        background_run run;
        run.out_path = dir.file(".out");
        run.err_path = dir.file(".err");
        std::vector<std::string> env_strings;
        for (const auto& [k, v] : env.vars)
            env_strings.push_back(k + "=" + v);
        std::string program = qeb_binary();
        run.pid = fork();
        if (run.pid == 0) {
            setsid();
            int out = open(run.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(run.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            for (int sig = 1; sig < NSIG; ++sig)
                signal(sig, SIG_DFL);
            for (int sig : ignored)
                signal(sig, SIG_IGN);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (chdir(env.cwd.c_str()) != 0)
                _exit(126);
            std::vector<char*> argv{const_cast<char*>("qeb")};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (std::string& e : env_strings)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        return run;
    }
    run_result finish_qeb(const background_run& run)
    {
        run_result result;
        int status = 0;
        waitpid(run.pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = slurp(run.out_path);
        result.err = slurp(run.err_path);
        return result;
    }
    archive_image image(const std::string& name) const
    {
        archive_image img;
        EXPECT_TRUE(img.load(dir.file(name))) << name;
        return img;
    }
};

// File headers of an image by path (the last one when a path repeats).
inline std::map<std::string, ar_block> headers_by_path(const archive_image& img)
{
    std::map<std::string, ar_block> out;
    for (const ar_block& b : img.files())
        out[b.path] = b;
    return out;
}

// Data blocks the format puts behind a file header.
inline uint64_t expected_data_blocks(const ar_block& h)
{
    if (!h.linkname.empty() || (h.flags & 0x200))
        return 0;
    uint32_t type = h.mode & S_IFMT;
    if (h.flags & 0x080)
        return h.size > h.raw_offset ? (h.size - h.raw_offset + 1791) / 1792 : 0;
    if (type != S_IFREG)
        return 0;
    return (h.size + 1791) / 1792;
}

// Check the layout of a whole archive written with the given buffer size:
// block 0 is the archive header, block numbers run on without a gap, every
// checksum is good, each file header is followed by exactly its data blocks
// (sequence 1, 2, ...), file numbers count from 1, one end-of-archive block
// closes it, and the image is a whole number of buffers.
inline void expect_well_formed(const archive_image& img, uint32_t buffer_size = 20480)
{
    ASSERT_GT(img.count(), 1u);
    EXPECT_EQ(img.bytes.size() % buffer_size, 0u) << "not a whole number of buffers";
    std::vector<ar_block> blocks = img.blocks();
    ASSERT_EQ(blocks.front().kind, 0x1234u);
    ASSERT_EQ(blocks.back().kind, 0x7890u) << "no end-of-archive block";
    uint32_t filenum = 0;
    for (size_t i = 0; i < blocks.size();) {
        const ar_block& b = blocks[i];
        SCOPED_TRACE("block " + std::to_string(i) + " " + b.path);
        EXPECT_EQ(b.blkno, i);
        EXPECT_TRUE(b.checksum_valid);
        EXPECT_EQ(b.bufsize, buffer_size);
        if (b.kind != 0x2345) {
            EXPECT_EQ(b.fblkno, 0u);
            EXPECT_EQ(b.filenum, 0u);
            EXPECT_TRUE(i == 0 ? b.kind == 0x1234 : b.kind == 0x7890);
            ++i;
            continue;
        }
        EXPECT_EQ(b.filenum, ++filenum);
        EXPECT_EQ(b.fblkno, 0u);
        uint64_t n = expected_data_blocks(b);
        for (uint64_t k = 1; k <= n; ++k) {
            ASSERT_LT(i + k, blocks.size()) << "data blocks missing";
            const ar_block& d = blocks[i + k];
            EXPECT_EQ(d.kind, 0x3456u);
            EXPECT_EQ(d.fblkno, k);
            EXPECT_EQ(d.filenum, b.filenum);
            EXPECT_EQ(d.blkno, i + k);
            EXPECT_EQ(d.name, b.name);
            EXPECT_TRUE(d.checksum_valid);
        }
        i += 1 + n;
    }
}
