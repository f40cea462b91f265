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
