// Differences with more than one thread (QEBTHREADS): small files are
// compared on the writer thread (with 2) and on a helper beside it (with
// 8), and the lines, messages, their order among themselves and with the
// questions, and the status are those of one thread: on the same tree, on
// a changed one at two levels, on a damaged archive, on several volumes,
// for another user, and confirming each file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../create/create_fixture.h"

class DiffThreads : public CreateRun {
protected:
    // Files of every size up to a few archive buffers in directories of
    // their own, an empty one, a large one, one only its owner may read,
    // a hard and a symbolic link.
    void make_tree()
    {
        for (int i = 0; i < 300; ++i) {
            size_t size = static_cast<size_t>(i) * 977 % 24000;
            put("t/d" + std::to_string(i % 7) + "/f" + std::to_string(i),
                i % 2 ? text(size) : noise(size, static_cast<uint32_t>(i)));
        }
        put("t/big", noise(300000, 7));
        put("t/empty", "");
        // Each over several archive buffers.
        for (int i = 0; i < 10; ++i)
            put("t/w/f" + std::to_string(i), noise(static_cast<size_t>(25000 + i * 3500), static_cast<uint32_t>(100 + i)));
        ASSERT_TRUE(sh("chmod 600 t/d3/f3 t/d3/f10 && ln t/d0/f7 t/hard && ln -s d0/f14 t/soft && "
                       "chmod -R go+rX t && chmod 600 t/d3/f3 t/d3/f10"));
    }

    // Change the copy at where: contents of the same size (first, middle
    // and last byte, also of files over several buffers), sizes, a file
    // gone, one that is a directory now, a mode and a time.
    void change(const std::string& where)
    {
        std::string w = "'" + where + "/t/";
        ASSERT_TRUE(sh("printf Z | dd of=" + w + "d1/f1' bs=1 seek=0 conv=notrunc status=none && "
                       "printf Z | dd of=" + w + "d2/f9' bs=1 seek=4000 conv=notrunc status=none && "
                       "printf Z | dd of=" + w + "d4/f11' bs=1 seek=$(($(stat -c %s " + w + "d4/f11') - 1)) "
                       "conv=notrunc status=none && "
                       "printf Z | dd of=" + w + "w/f2' bs=1 seek=10 conv=notrunc status=none && "
                       "printf Z | dd of=" + w + "w/f5' bs=1 seek=30000 conv=notrunc status=none && "
                       "echo more >> " + w + "w/f7' && "
                       "echo more >> " + w + "d5/f12' && rm " + w + "d6/f13' && rm " + w + "d0/f21' && mkdir " +
                       w + "d0/f21' && chmod 640 " + w + "d1/f15' && touch -d '2002-03-04' " + w + "d2/f16'"));
    }
};

TEST_F(DiffThreads, LinesMessagesAndStatusAreThoseOfOneThread)
{
    make_tree();
    ASSERT_EQ(qeb({"-c", "-f", "a.qeb", "t"}).status, 0);
    ASSERT_TRUE(sh("mkdir same changed && cp -a t same/ && cp -a t changed/"));
    change(dir.file("changed"));
    // Blocks of files damaged: their checks fail, and those files are
    // compared on the reading thread as before.
    std::string damaged = slurp(dir.file("a.qeb"));
    for (size_t at = 150000; at < damaged.size(); at += 90000)
        for (size_t i = 0; i < 30; ++i)
            damaged[at + i * 5] = static_cast<char>(damaged[at + i * 5] ^ 0x5a);
    put("damaged.qeb", damaged);
    // On several volumes of a known size, whose ends the buffers looked at
    // ahead must not pass.
    std::vector<std::string> on_volumes = volume_options({"v1", "v2", "v3", "v4"});
    std::vector<std::string> args = {"-c", "-s", "1000b"};
    args.insert(args.end(), on_volumes.begin(), on_volumes.end());
    args.push_back("t");
    ASSERT_EQ(qeb(args).status, 0);
    ASSERT_TRUE(sh("test -s v3"));
    std::vector<std::string> read_volumes = {"-d"};
    read_volumes.insert(read_volumes.end(), on_volumes.begin(), on_volumes.end());
    std::vector<std::string> read_volumes_d = read_volumes;
    read_volumes_d.insert(read_volumes_d.begin() + 1, "-D");
    std::string replies;
    for (int i = 0; i < 400; ++i)
        replies += i % 3 ? "y\n" : "n\n";
    put("replies", replies);
    ASSERT_TRUE(sh("chmod 755 . && chmod 644 a.qeb damaged.qeb replies"));

    struct {
        const char* what;
        const char* where;
        std::vector<std::string> args;
        bool other_user;
        int status;
        std::vector<std::string> codes;  // among the codes of one thread's run
    } cases[] = {
        {"the same tree", "same", {"-d", "-f", "../a.qeb"}, false, 0, {}},
        // The summary too: its count of blocks read is that of one thread,
        // whose comparison of a file that differs stops at the difference.
        {"a changed tree", "changed", {"-d", "-V", "-f", "../a.qeb"}, false, 1, {"W012"}},
        {"a changed tree, every difference on a line", "changed", {"-d", "-d", "-d", "-v", "-f", "../a.qeb"}, false,
         1, {"W012"}},
        {"a damaged archive", "changed", {"-d", "-f", "../damaged.qeb"}, false, 1, {"W033"}},
        {"several volumes", "changed", read_volumes, false, 1, {"W012"}},
        {"several volumes, through a second process", "changed", read_volumes_d, false, 1, {"W012"}},
        {"another user", "changed", {"-d", "-f", "../a.qeb"}, true, 1, {"W058"}},
        // The questions on the error stream (the query file cannot be
        // made) come after the lines of the files before them.
        {"confirming each file", "changed",
         {"-d", "-w", "-I", "q," + dir.file("none/q"), "-I", "r," + dir.file("replies"), "-f", "../a.qeb"}, false, 1,
         {"W012"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run_result first;
        for (const char* threads : {"1", "2", "8"}) {
            SCOPED_TRACE(std::string("QEBTHREADS=") + threads);
            env.vars["QEBTHREADS"] = threads;
            // Both streams in one, so that their order is compared too.
            std::string line = "exec ";
            if (c.other_user)
                line += "setpriv --reuid=65534 --regid=65534 --clear-groups ";
            line += qeb_binary();
            for (const std::string& a : c.args)
                line += " '" + a + "'";
            line += " 2>&1";
            run_result r = run_program("/bin/sh", {"-c", line}, env.vars, dir.file(c.where));
            if (threads[0] == '1') {
                first = r;
                EXPECT_EQ(r.status, c.status) << r.out;
                std::vector<std::string> codes = message_codes(r.out);
                for (const std::string& code : c.codes)
                    EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << code << "\n" << r.out;
                // The content changed within a small file is found.
                if (c.status != 0 && c.args[1] != "-w" && c.args.back() == "../a.qeb") {
                    EXPECT_NE(r.out.find("\"t/d2/f9\": "), std::string::npos) << r.out;
                }
                continue;
            }
            EXPECT_EQ(r.status, first.status);
            EXPECT_EQ(without_times(r.out), without_times(first.out));
        }
    }
}
