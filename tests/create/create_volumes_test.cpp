// Creating archives that span volumes, with the operator's dialogue through
// -I files, the administrator's mount commands, overwrite protection of
// recent archives, and media that fill up.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

#include "create_fixture.h"

class CreateVolumes : public CreateRun {
protected:
    // About 150 blocks of archive: 30 files of three data blocks.
    void make_tree()
    {
        for (int i = 0; i < 30; ++i)
            put("t/f" + std::to_string(i), noise(5000, i));
    }

    // The volumes in order, as one image.
    archive_image joined(const std::vector<std::string>& names)
    {
        archive_image all;
        for (const std::string& name : names) {
            archive_image part = image(name);
            all.bytes.insert(all.bytes.end(), part.bytes.begin(), part.bytes.end());
        }
        return all;
    }

    // Each volume holds its stretch of blocks, marked with its number.
    void expect_volumes(const std::vector<std::string>& names, uint32_t blocks_per_volume)
    {
        uint32_t first = 0;
        for (size_t v = 0; v < names.size(); ++v) {
            SCOPED_TRACE(names[v]);
            archive_image part = image(names[v]);
            if (v + 1 < names.size()) {
                EXPECT_EQ(part.count(), blocks_per_volume);
            }
            for (const ar_block& b : part.blocks()) {
                EXPECT_EQ(b.volume, v);
                EXPECT_EQ(b.blkno, first + b.index);
                EXPECT_EQ(b.msize_blks, blocks_per_volume);
            }
            first += blocks_per_volume;
        }
        expect_well_formed(joined(names));
    }
};

TEST_F(CreateVolumes, DevicesCycleWithoutQuestionsThenTheOperatorIsAsked)
{
    make_tree();
    put("qebtab", "- size=0 seek=0\nvol1|vol2|vol3|vol4 size=0\n");
    put("query", "");
    // At the fourth volume the list starts over: the operator names a new
    // device (N), types it, and continues (C).
    put("reply", "n\nvol4\nc\n");
    run_result r = qeb({"-c", "-s", "40b", "-f", "vol1", "-f", "vol2", "-f", "vol3", "-I", "q,query",
                        "-I", "r,reply", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string asked = slurp(dir.file("query"));
    EXPECT_NE(asked.find("load volume 4 - press ENTER to continue on device 'vol1'"),
              std::string::npos)
        << asked;
    EXPECT_EQ(asked.find("load volume 2"), std::string::npos);
    EXPECT_EQ(asked.find("load volume 3"), std::string::npos);
    EXPECT_NE(r.out.find("device cycling discontinued"), std::string::npos) << r.out;
    expect_volumes({"vol1", "vol2", "vol3", "vol4"}, 40);
}

TEST_F(CreateVolumes, MountCommandsAreCalledForEveryVolume)
{
    make_tree();
    // The unmount command takes the medium away: the archive file is moved
    // aside under its volume number.
    put("mount.sh", "#!/bin/sh\necho mount \"$@\" >> calls\n");
    put("unmount.sh", "#!/bin/sh\necho unmount \"$@\" >> calls\nmv \"$1\" \"$1.$2\"\n");
    ASSERT_TRUE(sh("chmod +x mount.sh unmount.sh"));
    put("qebtab", "#+ MOUNTCMD=" + dir.file("mount.sh") + "\n#+ UNMOUNTCMD=" + dir.file("unmount.sh") +
                      "\n- size=0 seek=0\n");
    run_result r = qeb({"-c", "-s", "60b", "-f", "a.qeb", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    archive_image last = image("a.qeb.3");
    uint32_t last_kb = static_cast<uint32_t>(last.count()) * 2;
    EXPECT_EQ(slurp(dir.file("calls")),
              "mount a.qeb 1 c 120\nunmount a.qeb 1 c 120\n"
              "mount a.qeb 2 c 120\nunmount a.qeb 2 c 120\n"
              "mount a.qeb 3 c 120\nunmount a.qeb 3 c " + std::to_string(last_kb) + "\n");
    expect_volumes({"a.qeb.1", "a.qeb.2", "a.qeb.3"}, 60);

    // An unmount that fails: the next mount of that device is refused and
    // the run ends.
    put("unmount.sh", "#!/bin/sh\necho unmount \"$@\" >> calls\nmv \"$1\" \"$1.$2\"\nexit 3\n");
    sh("rm -f calls a.qeb.*");
    r = qeb({"-c", "-s", "60b", "-f", "a.qeb", "t"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"E207", "E243", "E207"})) << r.err;
    EXPECT_EQ(slurp(dir.file("calls")), "mount a.qeb 1 c 120\nunmount a.qeb 1 c 120\n");

    // A drive that is not reopened between volumes (a pipe standing in for
    // it): the unmount command runs while the device is still open (W226),
    // and the stream carries both volumes one after the other.
    put("unmount.sh", "#!/bin/sh\necho unmount \"$@\" >> calls\n");
    put("qebtab", "#+ MOUNTCMD=" + dir.file("mount.sh") + "\n#+ UNMOUNTCMD=" + dir.file("unmount.sh") +
                      "\n- size=0 seek=0\ndrive noreopen noautoscan\n");
    sh("rm -f calls");
    ASSERT_EQ(mkfifo(dir.file("drive").c_str(), 0600), 0);
    ASSERT_TRUE(sh("{ cat drive > stream & echo $! > reader.pid; }"));
    env.timeout_seconds = 30;
    r = qeb({"-c", "-s", "40b", "-f", "drive", "t"});
    // The reader ends with the stream; one still waiting is stopped here.
    EXPECT_TRUE(sh("for i in $(seq 600); do kill -0 $(cat reader.pid) 2>/dev/null || exit 0; "
                   "sleep 0.05; done; kill $(cat reader.pid); exit 1"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(message_codes(r.err), std::vector<std::string>{"W226"}) << r.err;
    EXPECT_NE(r.err.find("\"drive\" : device open when UNMOUNTCMD was called (loc=3)"), std::string::npos);
    EXPECT_EQ(slurp(dir.file("calls")), "mount drive 1 c 80\nunmount drive 1 c 80\n");
    archive_image stream = image("stream");
    expect_well_formed(stream);
    EXPECT_GT(stream.count(), 40u);
    for (const ar_block& b : stream.blocks())
        EXPECT_EQ(b.volume, b.blkno / 40) << b.blkno;
}

TEST_F(CreateVolumes, RecentArchiveIsProtectedFromOverwriting)
{
    make_tree();
    ASSERT_EQ(qeb({"-c", "-f", "a.qeb", "t"}).status, 0);
    archive_image old = image("a.qeb");
    uint32_t old_writes = old.block(0).writes;

    // Quit, or no way to ask (batch): the old archive stays as it was.
    put("query", "");
    put("reply", "q\n");
    run_result r = qeb({"-c", "-I", "q,query", "-I", "r,reply", "-f", "a.qeb", "t"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(message_codes(r.err), std::vector<std::string>{"E201"}) << r.err;
    EXPECT_NE(slurp(dir.file("query")).find("OVERWRITE PROTECT: "), std::string::npos);
    EXPECT_TRUE(image("a.qeb").bytes == old.bytes);
    r = qeb({"-c", "-f", "a.qeb", "t"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has_code(r.err, "A199")) << r.err;
    EXPECT_EQ(message_codes(r.err).back(), "E070") << r.err;
    EXPECT_TRUE(image("a.qeb").bytes == old.bytes);

    // Overwrite: the new archive counts one more write of the medium.
    put("query", "");
    put("reply", "o\n");
    r = qeb({"-c", "-I", "q,query", "-I", "r,reply", "-f", "a.qeb", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    archive_image again = image("a.qeb");
    expect_well_formed(again);
    EXPECT_EQ(again.block(0).writes, old_writes + 1);
    for (const ar_block& b : again.blocks())
        EXPECT_EQ(b.writes, old_writes + 1);

    // -O skips the check: no question, and no write count is known.
    r = qeb({"-c", "-O", "-f", "a.qeb", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(image("a.qeb").block(0).writes, 0u);
}

TEST_F(CreateVolumes, FirstVolumeQuestionComesBeforeTheOldDataIsDestroyed)
{
    // An entry that asks before the first volume is written over; the old
    // archive is larger than the new one.
    make_tree();
    put("small/f", "new");
    put("qebtab", "#+ OVERWRITEPROTECT=NO\n- size=0 seek=0\nold.qeb qfwrite\n");
    put("plain", "- size=0 seek=0\n");
    env.vars["QEBTAB"] = dir.file("plain");  // no entry: written without a question
    ASSERT_EQ(qeb({"-c", "-f", "old.qeb", "t"}).status, 0);
    env.vars["QEBTAB"] = dir.file("qebtab");
    std::vector<unsigned char> old = image("old.qeb").bytes;
    struct {
        const char* what;
        const char* reply;  // nullptr: no way to ask (batch)
        int status;
        const char* last_code;  // the message that ends the run, or ""
        bool replaced;
    } cases[] = {
        {"quit", "q\n", 2, "E201", false},
        {"no way to ask", nullptr, 2, "E070", false},
        {"continue", "c\n", 0, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put("old.qeb", std::string(old.begin(), old.end()));
        std::vector<std::string> args = {"-c", "-f", "old.qeb", "small"};
        if (c.reply) {
            put("query", "");
            put("reply", c.reply);
            args.insert(args.begin() + 1, {"-I", "q,query", "-I", "r,reply"});
        }
        run_result r = qeb(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::vector<std::string> codes = message_codes(r.err);
        EXPECT_EQ(codes.empty() ? "" : codes.back(), c.last_code) << r.err;
        if (c.reply) {
            EXPECT_NE(slurp(dir.file("query")).find("all data currently on \"old.qeb\" will be destroyed"),
                      std::string::npos);
        }
        archive_image now = image("old.qeb");
        if (!c.replaced) {
            EXPECT_TRUE(now.bytes == old);
            continue;
        }
        // The new archive alone: nothing of the old one is left behind it.
        expect_well_formed(now);
        EXPECT_EQ(now.count(), 10u);
        ASSERT_EQ(now.files().size(), 2u);
        EXPECT_EQ(now.files()[1].path, "small/f");
    }
}

TEST_F(CreateVolumes, StandardOutputThatStopsTakingEndsTheRunAsAnError)
{
    make_tree();
    dir.mkdir("small");
    ASSERT_EQ(mount("tmpfs", dir.file("small").c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    struct unmount_at_end {
        std::string path;
        ~unmount_at_end() { umount2(path.c_str(), MNT_DETACH); }
    } guard{dir.file("small")};
    std::string qeb_line = "'" + qeb_binary() + "' -c -f - t";
    struct {
        const char* what;
        std::string shell;  // prints qeb's exit status
        const char* errno_text;
    } cases[] = {
        {"a reader that has gone", qeb_line + " | head -c 1 >/dev/null; echo ${PIPESTATUS[0]}", "Broken pipe"},
        {"a file system that fills up", qeb_line + " > small/a.qeb; echo $?", "No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put("execlog", "");
        run_result r = run_program("/bin/bash", {"-c", c.shell}, env.vars, dir.path);
        EXPECT_EQ(r.out, "2\n") << r.err;
        // W005, then the files of the buffer that did not get out are named.
        std::vector<std::string> codes = message_codes(r.err);
        ASSERT_GE(codes.size(), 2u) << r.err;
        EXPECT_EQ(codes[0], "W005");
        for (size_t i = 1; i < codes.size(); ++i)
            EXPECT_EQ(codes[i], "E107") << r.err;
        EXPECT_NE(r.err.find(c.errno_text), std::string::npos) << r.err;
        EXPECT_NE(slurp(dir.file("execlog")).find("FINISH - 1 warnings, " + std::to_string(codes.size() - 1) +
                                                  " errors, exit code = 2"),
                  std::string::npos);
    }
}

TEST_F(CreateVolumes, FullMediaEndTheRunWithErrors)
{
    make_tree();
    dir.mkdir("small");
    ASSERT_EQ(mount("tmpfs", dir.file("small").c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    struct unmount_at_end {
        std::string path;
        ~unmount_at_end() { umount2(path.c_str(), MNT_DETACH); }
    } guard{dir.file("small")};

    // The file system fills up: the end of the volume is said, and the next
    // volume cannot be asked for without an operator.
    env.vars["QEB_TEST_FAST_SLEEP"] = "1";
    run_result r = qeb({"-c", "-f", "small/a.qeb", "t"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"W109", "A121", "Q120", "E070"})) << r.err;

    // A device that takes nothing: the first block cannot be written.
    put("qebtab", "- size=0 seek=0\n/dev/full size=0\n");
    r = qeb({"-c", "-f", "/dev/full", "t"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(has_code(r.err, "W130")) << r.err;
    EXPECT_EQ(message_codes(r.err).back(), "E070") << r.err;
}
