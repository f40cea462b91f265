// The read pass through the program, on archives damaged, reordered, cut
// or started in the middle the way media go wrong: what is listed, which
// warnings come and how often, what the operator is asked, and how many
// blocks are read.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <unistd.h>

#include "harness.h"
#include "read_pass_fixture.h"

namespace {

// Files a, b and c of 3000, 5000 and 100 bytes (two, three and one data
// blocks), laid out by the writer.
struct three_files {
    archive_writer w;
    size_t a, b, c;
};

entry plain(const std::string& path, size_t size)
{
    entry e;
    e.path = path;
    e.data = std::string(size, static_cast<char>('a' + path.size() % 26));
    return e;
}

run_result list(const temp_dir& dir, const std::vector<std::string>& extra)
{
    qeb_env env(dir);
    std::vector<std::string> args = extra;
    args.push_back("-f");
    args.push_back(dir.file("archive"));
    return run_qeb(env, args);
}

// Insert zero blocks before block index at, keeping the image a whole
// number of buffers.
void insert_zero_blocks(archive_writer& w, size_t at, size_t count)
{
    archive_block zero{};
    w.blocks.insert(w.blocks.begin() + static_cast<long>(at), count, zero);
    size_t per_buffer = w.bufsize / ARCHIVE_BLOCK_SIZE;
    while (w.blocks.size() % per_buffer != 0)
        w.blocks.push_back(zero);
}

// A block of bytes that is no block of this format.
archive_block garbage(unsigned seed)
{
    archive_block g;
    for (size_t i = 0; i < sizeof g.bytes; ++i)
        g.bytes[i] = static_cast<unsigned char>((i * 131 + seed * 7) >> 1);
    return g;
}

const std::vector<std::string> ABC = {"a", "bb", "ccc"};

archive_writer abc()
{
    archive_writer w;
    w.add(plain("a", 3000));
    w.add(plain("bb", 5000));
    w.add(plain("ccc", 100));
    return w;
}

}  // namespace

TEST(ReadPass, LeadingZeroBlocksAreSkippedSilently)
{
    temp_dir dir;
    archive_writer w = abc();
    w.finish();
    insert_zero_blocks(w, 0, 3);
    w.save(dir.file("archive"));
    run_result r = list(dir, {"-t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out), ABC);
    EXPECT_TRUE(message_codes(r.err).empty()) << r.err;
}

TEST(ReadPass, EachDamagedStretchGivesOneResynchronisationWarning)
{
    temp_dir dir;
    archive_writer w;
    w.add(plain("a", 3000));
    w.blocks.push_back(garbage(1));  // one foreign block
    w.add(plain("bb", 5000));
    w.blocks.push_back(garbage(2));  // a stretch of three
    w.blocks.push_back(garbage(3));
    w.blocks.push_back(garbage(4));
    w.add(plain("ccc", 100));
    size_t lost = w.add(plain("lost", 4000));
    w.add(plain("dddd", 10));
    w.finish();
    // A file header with one byte changed: it and its data are stepped over.
    w.blocks[lost].bytes[300] ^= 0x20;
    w.save(dir.file("archive"));

    run_result r = list(dir, {"-t"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"a", "bb", "ccc", "dddd"}));
    EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"W011", "W011", "W011"})) << r.err;
}

namespace {

// One block per buffer, so that a cut anywhere falls between transfers.
archive_writer abc_in_single_blocks()
{
    archive_writer w(ARCHIVE_BLOCK_SIZE);
    w.add(plain("a", 3000));
    w.add(plain("bb", 5000));
    w.add(plain("ccc", 100));
    w.finish();
    return w;
}

}  // namespace

// A header whose size reaches past the end of the archive file, never a
// read error per buffer. A false size is stepped over to the next file. A
// cut archive ends its volume where the file ends, inside the data of its
// last file, without taking that data for damage: the next volume is asked
// for, and in batch mode that ends the run. Read in sequence (-p) the same,
// also when the cut lies after the first of several blocks per buffer.
TEST(ReadPass, SizesReachingPastTheEndOfTheArchiveFile)
{
    archive_writer cut = abc_in_single_blocks();
    cut.blocks.resize(cut.headers[1] + 2);  // inside the data of bb, no end block
    archive_writer cut_in_buffers(10 * ARCHIVE_BLOCK_SIZE);
    cut_in_buffers.add(plain("a", 3000));
    cut_in_buffers.add(plain("bb", 30000));
    cut_in_buffers.add(plain("ccc", 100));
    cut_in_buffers.finish();
    cut_in_buffers.blocks.resize(cut_in_buffers.headers[1] + 12);  // the second buffer is cut short
    archive_writer false_size = abc_in_single_blocks();
    tohex(false_size.blocks[false_size.headers[1]].bytes + OFF_FH_SIZE, 0x7fffffff, 8);
    false_size.reseal(false_size.headers[1]);
    const std::vector<std::string> ended = {"A121", "Q120", "E070"};
    const struct {
        const char* name;
        const archive_writer& image;
        std::vector<std::string> args, listed, codes;
        int status;
    } cases[] = {
        {"cut short", cut, {}, {"a", "bb"}, ended, 2},
        {"cut short, read in sequence", cut, {"-p"}, {"a", "bb"}, ended, 2},
        {"cut after the first buffer", cut_in_buffers, {}, {"a", "bb"}, ended, 2},
        {"cut after the first buffer, read in sequence", cut_in_buffers, {"-p"}, {"a", "bb"}, ended, 2},
        {"false size", false_size, {}, ABC, {"W011"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        c.image.save(dir.file("archive"));
        std::vector<std::string> args = {"-t", "-B"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = list(dir, args);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(lines_of(r.out), c.listed);
        EXPECT_EQ(message_codes(r.err), c.codes) << r.err;
    }
}

TEST(ReadPass, ByteSwappedArchivesReadAsWritten)
{
    archive_writer w = abc();
    w.finish();
    std::string original = w.bytes();
    const struct {
        const char* name;
        bool pairs, halves;
    } orders[] = {{"bytes of each 16-bit pair", true, false},
                  {"16-bit halves of each word", false, true},
                  {"both", true, true}};
    for (const auto& order : orders) {
        SCOPED_TRACE(order.name);
        std::string image = original;
        if (order.pairs)
            for (size_t i = 0; i + 1 < image.size(); i += 2)
                std::swap(image[i], image[i + 1]);
        if (order.halves)
            for (size_t i = 0; i + 3 < image.size(); i += 4) {
                std::swap(image[i], image[i + 2]);
                std::swap(image[i + 1], image[i + 3]);
            }
        temp_dir dir;
        dir.write("archive", image);
        run_result r = list(dir, {"-t"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lines_of(r.out), ABC);
        EXPECT_TRUE(message_codes(r.err).empty()) << r.err;
    }
}

TEST(ReadPass, ArchiveHeaderThatFailsItsChecksumIsReportedAndFilesStillFollow)
{
    temp_dir dir;
    archive_writer w = abc();
    w.finish();
    w.blocks[0].bytes[500] ^= 0x01;
    w.save(dir.file("archive"));
    run_result r = list(dir, {"-t"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"W039", "W069"})) << r.err;
    EXPECT_EQ(lines_of(r.out), ABC);
}

// A volume read on its own: no archive header in front. The operator is
// asked through the reply file; a whole file at the start is listed.
TEST(ReadPass, ArchiveStartingWithAFileHeaderIsQuestioned)
{
    archive_writer w = abc();
    w.finish();
    w.blocks.erase(w.blocks.begin());
    w.blocks.push_back(archive_block{});

    const struct {
        const char* answer;
        int status;
        std::vector<std::string> codes;
        std::vector<std::string> listed;
    } cases[] = {
        {"C\n", 1, {"W047"}, ABC},
        {"c\n", 1, {"W047"}, ABC},
        {"Q\n", 2, {"W047", "E201"}, {}},
        {"\n", 2, {"W047", "E201"}, {}},  // the default is to quit
        {"S\nC\n", 1, {"W047", "W047"}, ABC},  // after the shell the question comes again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        temp_dir dir;
        w.save(dir.file("archive"));
        dir.write("replies", c.answer);
        dir.write("questions", "");
        run_result r = list(dir, {"-t", "-I", "r," + dir.file("replies"), "-I", "q," + dir.file("questions")});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(message_codes(r.err), c.codes) << r.err;
        EXPECT_EQ(lines_of(r.out), c.listed);
        EXPECT_NE(dir.read("questions").find("(Q)uit  (C)ontinue  (R)eload  (S)hell"), std::string::npos);
    }
}

// A later volume starts inside a file: its data blocks come before the
// first header. With -QV the reader takes that for granted.
TEST(ReadPass, VolumeStartingInsideAFile)
{
    archive_writer w = abc();
    w.finish();
    // Drop the archive header and the header of a: a's data comes first.
    w.blocks.erase(w.blocks.begin(), w.blocks.begin() + 2);
    w.blocks.push_back(archive_block{});
    w.blocks.push_back(archive_block{});
    const std::vector<std::string> rest = {"bb", "ccc"};

    temp_dir asked;
    w.save(asked.file("archive"));
    asked.write("replies", "C\n");
    asked.write("questions", "");
    run_result r = list(asked, {"-t", "-I", "r," + asked.file("replies"), "-I", "q," + asked.file("questions")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"W047", "W011"})) << r.err;
    EXPECT_EQ(lines_of(r.out), rest);

    temp_dir quiet;
    w.save(quiet.file("archive"));
    r = list(quiet, {"-t", "-QV", "-B"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(message_codes(r.err).empty()) << r.err;
    EXPECT_EQ(lines_of(r.out), rest);
}

TEST(ReadPass, TableOfContentsReadsOnlyTheHeaderBlocks)
{
    temp_dir dir;
    archive_writer w;
    for (int i = 0; i < 8; ++i)
        w.add(plain("file" + std::to_string(i), 40000));  // 23 data blocks each
    w.finish().save(dir.file("archive"));
    run_result r = list(dir, {"-tV"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Archive header, eight file headers, end of archive.
    EXPECT_EQ(blocks_read_in_summary(r.out), 10) << r.out;
}

TEST(ReadPass, NamedFilesStopTheReadOnceTheArchiveHasPassedThem)
{
    temp_dir dir;
    archive_writer w;
    for (int i = 0; i < 30; ++i) {
        char name[8];
        snprintf(name, sizeof name, "f%02d", i);
        w.add(plain(name, 2000));
        if (i == 20)
            w.blocks.push_back(garbage(9));  // never reached when the pass stops early
    }
    w.finish().save(dir.file("archive"));

    run_result r = list(dir, {"-tV", "f03", "f07", "f11"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing_lines(r.out), (std::vector<std::string>{"f03", "f07", "f11"}));
    EXPECT_TRUE(message_codes(r.err).empty()) << r.err;
    // Archive header, f00 to f11, and f12, the first header past the names.
    EXPECT_EQ(blocks_read_in_summary(r.out), 14) << r.out;

    r = list(dir, {"-t", "f03", "nothere"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"f03"}));
    EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"W011", "W068"})) << r.err;
    EXPECT_NE(r.err.find("\"nothere\": warning - not found or not selected"), std::string::npos);
}

TEST(ReadPass, EmptyArchiveReportsEveryName)
{
    temp_dir dir;
    archive_writer w;
    w.finish().save(dir.file("archive"));
    run_result r = list(dir, {"-t", "x", "y/z"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"W068", "W068"})) << r.err;
}

TEST(ReadPass, SkipReasonsShowFromVerbosityFive)
{
    temp_dir dir;
    archive_writer w;
    w.add(plain("top", 10));
    w.add(plain("top/deep/er", 10));
    w.finish().save(dir.file("archive"));
    run_result quiet = list(dir, {"-tvvvv", "-U", "0"});
    EXPECT_EQ(quiet.out.find("skipped file"), std::string::npos) << quiet.out;
    run_result told = list(dir, {"-tvvvvv", "-U", "0"});
    EXPECT_EQ(told.status, 0) << told.err;
    EXPECT_NE(told.out.find("\"top/deep/er\": skipped file, too deep"), std::string::npos) << told.out;
}

TEST(ReadPass, HeaderInformationReadsOneBlockAtATimeAndStopsAfterTheFirstFile)
{
    temp_dir dir;
    archive_writer w;
    for (int i = 0; i < 5; ++i)
        w.add(plain("file" + std::to_string(i), 9000));
    w.finish().save(dir.file("archive"));
    run_result r = list(dir, {"-ggV"});
    EXPECT_EQ(code_count(r.err, "W011"), 0) << r.err;
    // The archive header and the first file header.
    EXPECT_EQ(blocks_read_in_summary(r.out), 2) << r.out;
}

TEST(ReadPass, WriteCountModeEndsWithTheMediumsWriteCount)
{
    temp_dir dir;
    archive_writer w;
    tohex(w.blocks[0].bytes + OFF_WRITES, 7, 4);
    w.reseal(0);
    w.add(plain("a", 10));
    w.finish().save(dir.file("archive"));
    qeb_env env(dir);
    env.program_name = "vuzurezo";
    run_result r = run_qeb(env, {"-f", dir.file("archive")});
    EXPECT_EQ(r.status, 7) << r.err;
}

// Damaged archives restored: every file the damage spares comes back
// exactly, the file that owns a damaged block is named, and nothing else.
// A cut archive ends its volume where the file ends (the next volume is
// asked for, which ends a batch run).
TEST(ReadPass, DamagedArchivesRestoreWhatTheDamageSpares)
{
    const std::string a = plain("a", 3000).data, bb = plain("bb", 5000).data, ccc = plain("ccc", 100).data;
    const std::string missing = "<missing>", unchecked = "<unchecked>";
    archive_writer zeros = abc_in_single_blocks();
    insert_zero_blocks(zeros, 0, 3);
    archive_writer garbled(ARCHIVE_BLOCK_SIZE);
    garbled.add(plain("a", 3000));
    garbled.blocks.push_back(garbage(5));
    garbled.add(plain("bb", 5000));
    garbled.add(plain("ccc", 100));
    garbled.finish();
    archive_writer corrupt = abc_in_single_blocks();
    corrupt.blocks[corrupt.headers[1] + 2].bytes[1000] ^= 0x40;  // second data block of bb
    std::string bb_corrupt = bb;
    bb_corrupt[BLOCK_DATA_SIZE + 1000 - BLOCK_HEADER_SIZE] ^= 0x40;
    archive_writer cut = abc_in_single_blocks();
    cut.blocks.resize(cut.headers[1] + 2);
    archive_writer cut_in_buffer = abc();  // within its first buffer
    cut_in_buffer.finish();
    cut_in_buffer.blocks.resize(cut_in_buffer.headers[1] + 2);
    archive_writer false_size = abc_in_single_blocks();
    tohex(false_size.blocks[false_size.headers[1]].bytes + OFF_FH_SIZE, 0x7fffffff, 8);
    false_size.reseal(false_size.headers[1]);
    archive_writer dropped = abc_in_single_blocks();  // a medium that lost the second data block of bb
    dropped.blocks.erase(dropped.blocks.begin() + static_cast<long>(dropped.headers[1] + 2));
    archive_writer small(ARCHIVE_BLOCK_SIZE);  // smaller than the buffer it is first read with
    small.add(plain("a", 3000));
    small.add(plain("ccc", 100));
    small.finish();
    std::string swapped = abc_in_single_blocks().bytes();
    for (size_t i = 0; i + 1 < swapped.size(); i += 2)
        std::swap(swapped[i], swapped[i + 1]);

    const struct {
        const char* name;
        std::string image;
        std::vector<std::string> codes;
        int status;
        std::string a, bb, ccc;  // what is restored under each name
    } cases[] = {
        {"leading zero blocks", zeros.bytes(), {}, 0, a, bb, ccc},
        {"garbage between two files", garbled.bytes(), {"W011"}, 1, a, bb, ccc},
        {"corrupt data block", corrupt.bytes(), {"W033"}, 1, a, bb_corrupt, ccc},
        // The run ends inside bb: the part of it restored is not left looking
        // restored (W019, removed).
        {"cut inside a file", cut.bytes(), {"A121", "Q120", "E070", "W019"}, 2, a, missing, missing},
        {"cut inside its first buffer", cut_in_buffer.bytes(), {"A121", "Q120", "E070", "W019"}, 2, a,
         missing, missing},
        // The data of bb ends early at the header of ccc, where reading goes on.
        {"false size", false_size.bytes(), {"W019", "W010"}, 1, a, missing, ccc},
        {"block lost from the medium", dropped.bytes(), {"W019", "W010"}, 1, a, missing, ccc},
        {"byte-swapped", swapped, {}, 0, a, bb, ccc},
        {"smaller than a buffer", small.bytes(), {}, 0, a, missing, ccc},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        dir.write("archive", c.image);
        dir.write("qebsmartrest", "");
        dir.mkdir("out");
        qeb_env env(dir);
        env.cwd = dir.file("out");
        run_result r = run_qeb(env, {"-x", "-B", "-f", dir.file("archive")});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(message_codes(r.err), c.codes) << r.err;
        if (c.codes == std::vector<std::string>{"W033"}) {
            EXPECT_NE(r.err.find("\"bb\": warning - 1 block checksum errors"), std::string::npos) << r.err;
        }
        const std::pair<const char*, const std::string&> files[] = {{"a", c.a}, {"bb", c.bb}, {"ccc", c.ccc}};
        for (const auto& [name, want] : files) {
            if (want == unchecked)
                continue;
            std::string path = std::string("out/") + name;
            bool present = access(dir.file(path).c_str(), F_OK) == 0;
            std::string got = present ? dir.read(path) : missing;
            EXPECT_TRUE(got == want) << name << ": " << got.size() << " bytes, not " << want.size();
        }
    }
}

// With -w every reading mode asks once per file it would process, and does
// only what the operator accepts; "g" accepts the rest without asking.
TEST(ReadPass, ConfirmationIsAskedOncePerFile)
{
    temp_dir dir;
    dir.mkdir("src");
    dir.mkdir("out");
    for (const char* name : {"a", "b", "c", "d"})
        dir.write(std::string("src/") + name, name);
    dir.write("qebsmartrest", "");
    qeb_env env(dir);
    env.cwd = dir.file("src");
    ASSERT_EQ(run_qeb(env, {"-c", "-B", "-f", dir.file("archive"), "a", "b", "c", "d"}).status, 0);
    const struct {
        const char* option;
        const char* action;  // the word of the question
    } modes[] = {{"-t", "t"}, {"-dv", "d"}, {"-iv", "i"}, {"-xv", "x"}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.option);
        dir.write("replies", "y\nn\ng\n");
        dir.write("questions", "");
        qeb_env e = env;
        if (std::string(m.action) == "x")
            e.cwd = dir.file("out");
        run_result r = run_qeb(e, {m.option, "-w", "-I", "r," + dir.file("replies"), "-I",
                                   "q," + dir.file("questions"), "-f", dir.file("archive")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"a", "c", "d"}));
        EXPECT_EQ(dir.read("questions"), std::string(m.action) + " a: please confirm [y/n/g] " + m.action +
                                             " b: please confirm [y/n/g] " + m.action +
                                             " c: please confirm [y/n/g] ");
    }
    EXPECT_EQ(dir.read("out/c"), "c");
    EXPECT_NE(access(dir.file("out/b").c_str(), F_OK), 0);
}
