// Scenarios on the simulated tape drive (tests/tools/simdrive): qeb runs as
// an administrator would run it, with the drive library preloaded, a device
// table and a drive configuration of the test's own, and the drive's waits
// shortened. A scenario writes a tree, lets the drive misbehave, and reads
// the archive back to compare every file with the original.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "archive_reader.h"
#include "harness.h"

class drive_scenario : public testing::Test {
protected:
    temp_dir dir;
    qeb_env env{dir};

    void SetUp() override
    {
        env.vars["SIMDRIVE_CONFIG"] = dir.file("drive.conf");
        env.vars["LD_PRELOAD"] = std::string(QEB_TEST_BINARY_DIR) + "/libsimdrive.so";
        env.vars["ASAN_OPTIONS"] += ":verify_asan_link_order=0";
        env.vars["QEB_TEST_FAST_SLEEP"] = "1";
        dir.write("query", "");
        dir.write("qebsmartrest", "");  // restores read it; none of ours has rules
    }

    // "@" in a text stands for the test's directory.
    std::string at(const std::string& text) const
    {
        std::string out;
        for (char c : text)
            out += c == '@' ? dir.path : std::string(1, c);
        return out;
    }

    void drive(const std::string& config) const { dir.write("drive.conf", at(config)); }
    void table(const std::string& text) const { dir.write("qebtab", at(text)); }
    // Answers to the operator's questions, one per line.
    void replies(const std::string& text) const
    {
        dir.write("reply", at(text));
        dir.write("query", "");
    }
    std::string slurp(const std::string& name) const
    {
        std::ifstream in(dir.file(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // A mount command that loads medium N of the drive for volume N.
    void mount_by_volume(const std::string& slot = "@/drive.conf.1.slot")
    {
        dir.write("mount.sh", "#!/bin/sh\necho \"$2\" > " + at(slot) + "\n");
        chmod(dir.file("mount.sh").c_str(), 0755);
        env.vars["MOUNTCMD"] = dir.file("mount.sh");
    }

    // Deterministic bytes that do not compress.
    static std::string noise(size_t size, uint32_t seed)
    {
        std::string data(size, '\0');
        uint32_t x = seed * 2654435761u + 12345;
        for (size_t i = 0; i < size; ++i) {
            x = x * 1103515245u + 12345;
            data[i] = static_cast<char>(x >> 24);
        }
        return data;
    }

    // src/ with count files of 5000 bytes: a header and three data blocks
    // each, so the archive holds 4 blocks per file and a few more.
    void tree(int count)
    {
        dir.mkdir("src");
        for (int i = 0; i < count; ++i)
            dir.write("src/f" + std::to_string(1000 + i), noise(5000, static_cast<uint32_t>(i + 1)));
    }

    run_result qeb(const std::vector<std::string>& args) { return run_qeb(env, at_all(args)); }

    // Restore the archive into out/ (with the extra arguments) and return
    // the names under src/ that did not come back exactly.
    std::vector<std::string> restore_differences(const std::vector<std::string>& args, run_result* result,
                                                 int count)
    {
        std::string wipe = "rm -rf '" + dir.file("out") + "'";
        if (system(wipe.c_str()) != 0)
            ADD_FAILURE() << wipe;
        dir.mkdir("out");
        qeb_env here = env;
        here.cwd = dir.file("out");
        std::vector<std::string> full = {"-x"};
        for (const std::string& a : at_all(args))
            full.push_back(a);
        *result = run_qeb(here, full);
        std::vector<std::string> differ;
        for (int i = 0; i < count; ++i) {
            std::string name = "src/f" + std::to_string(1000 + i);
            if (slurp("out/" + name) != noise(5000, static_cast<uint32_t>(i + 1)))
                differ.push_back(name);
        }
        return differ;
    }

    archive_image image(const std::string& name) const
    {
        archive_image img;
        img.load(dir.file(name));
        return img;
    }

    std::vector<std::string> at_all(const std::vector<std::string>& args) const
    {
        std::vector<std::string> out;
        for (const std::string& a : args)
            out.push_back(at(a));
        return out;
    }
};

// The default device table entry for a tape drive (the first entry of the
// internal table), for the drive names given.
inline std::string default_tape_entry(const std::string& names)
{
    return names + " size=0 seek=0 prerr=0 pwerr=0 zrerr=EIO zwerr=0 frerr=0 fwerr=0 wperr=0"
                   " reopen rawtape tape advance\n";
}

// How often a message code occurs in a text.
inline int count_code(const std::string& text, const std::string& code)
{
    int n = 0;
    for (const std::string& c : message_codes(text))
        n += c == code;
    return n;
}
