// The link table of a creation pass on real multiply linked files, its
// end-of-pass report, and the symbolic-link conventions (conditional links).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "walk_fixture.h"

class LinkTest : public WalkFixture {
protected:
    // What the pass would record for the object at path: the earlier name,
    // or "" for a first name archived in full.
    std::string lookup(const char* path)
    {
        file_info f;
        f.path = const_cast<char*>(path);
        EXPECT_TRUE(stat_file(&f, true)) << path;
        const char* earlier = link_lookup(&f);
        return earlier ? earlier : "";
    }

    static void make_file(const char* path)
    {
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
};

TEST_F(LinkTest, LaterNamesOfOneFileNameTheFirst)
{
    make_file("a");
    ASSERT_EQ(link("a", "b"), 0);
    ASSERT_EQ(link("a", "c"), 0);
    make_file("other");
    ASSERT_EQ(link("other", "other2"), 0);

    EXPECT_EQ(lookup("a"), "");
    EXPECT_EQ(lookup("other"), "");
    EXPECT_EQ(lookup("b"), "a");
    EXPECT_EQ(lookup("other2"), "other");
    EXPECT_EQ(lookup("c"), "a");
    check_link_counts();
    EXPECT_TRUE(errors().empty()) << errors();
}

TEST_F(LinkTest, EndOfPassReportsMissingAndAddedNames)
{
    make_file("two_of_three");
    ASSERT_EQ(link("two_of_three", "second"), 0);
    ASSERT_EQ(link("two_of_three", "outside"), 0);
    EXPECT_EQ(lookup("two_of_three"), "");
    EXPECT_EQ(lookup("second"), "two_of_three");

    make_file("grown");
    ASSERT_EQ(link("grown", "g2"), 0);
    EXPECT_EQ(lookup("grown"), "");     // link count 2 when met
    ASSERT_EQ(link("grown", "g3"), 0);  // a name added while archiving
    EXPECT_EQ(lookup("g2"), "grown");
    EXPECT_EQ(lookup("g3"), "grown");

    check_link_counts();
    std::string text = errors();
    EXPECT_EQ(message_codes(text), (std::vector<std::string>{"W079", "W049"}));  // newest first
    EXPECT_NE(text.find("\"grown\": warning - 1 additional link(s) added while archiving"), std::string::npos);
    EXPECT_NE(text.find("\"two_of_three\": warning - 1 unresolved link(s)"), std::string::npos);

    // A fresh pass starts with an empty table.
    free_link_table();
    EXPECT_EQ(lookup("second"), "");
}

TEST_F(LinkTest, SecondNameOfFifoIsALinkRecord)
{
    ASSERT_EQ(mkfifo("pipe", 0644), 0);
    ASSERT_EQ(link("pipe", "pipe2"), 0);
    EXPECT_EQ(lookup("pipe"), "");
    EXPECT_EQ(lookup("pipe2"), "pipe");
}

TEST_F(LinkTest, FilesAgreeingOnlyInLow32InodeBitsAreNotLinks)
{
    // The header keeps 32 bits of the inode number; two files that agree
    // there must still both be archived in full.
    file_info first, second;
    first.path = const_cast<char*>("first");
    second.path = const_cast<char*>("second");
    for (file_info* f : {&first, &second}) {
        f->stat.nlink = 2;
        f->stat.dev = 0x801;
        f->stat.full_dev = 0x801;
        f->stat.ino = 77;
    }
    first.stat.full_ino = 77;
    second.stat.full_ino = (uint64_t{1} << 32) + 77;
    EXPECT_EQ(link_lookup(&first), nullptr);
    EXPECT_EQ(link_lookup(&second), nullptr);

    // Same for device numbers that differ above 32 bits.
    file_info third = first;
    third.stat.full_dev = (uint64_t{1} << 32) + 0x801;
    EXPECT_EQ(link_lookup(&third), nullptr);
}

TEST(ConditionalLink, RecognisedRestoredAndListed)
{
    struct {
        const char* contents;
        bool conditional;
        const char* target;
        const char* listed;
    } cases[] = {
        {" 1:/usr/5bin/ls 2:/usr/ucb/ls", true, "/usr/ucb/ls", " att:/usr/5bin/ls ucb:/usr/ucb/ls"},
        {" 2:/b 1:/a", true, "/b", " ucb:/b att:/a"},
        {" 1:/a 1:/b", false, " 1:/a 1:/b", " 1:/a 1:/b"},  // the same universe twice
        {" 1:/a", false, " 1:/a", " 1:/a"},
        {"2:/a 1:/b", false, "2:/a 1:/b", "2:/a 1:/b"},
        {"plain/target", false, "plain/target", "plain/target"},
        {"", false, "", ""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(iscondlink(c.contents), c.conditional) << "[" << c.contents << "]";
        EXPECT_STREQ(univlink(c.contents), c.target) << "[" << c.contents << "]";
        EXPECT_STREQ(namelink(c.contents), c.listed) << "[" << c.contents << "]";
    }
}

TEST_F(LinkTest, NullContentsAreAnInternalError)
{
    EXPECT_FALSE(iscondlink(nullptr));
    EXPECT_STREQ(namelink(nullptr), "");
    EXPECT_EQ(univlink(nullptr), nullptr);
    EXPECT_EQ(message_codes(errors()), (std::vector<std::string>{"E034", "E034", "E034"}));
}
