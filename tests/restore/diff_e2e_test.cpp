// Differences, inspection and header information through the built program,
// on archives written by qeb -c: what each comparison level finds, missing
// files, damaged blocks, the header dump, the catalog, labels and the
// write count of "vuzurezo".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "harness.h"

namespace {

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>('a' + (seed >> 16) % 26);
    }
    return s;
}

// Access and modification time of a path, to put back after a change.
struct saved_times {
    struct timespec times[2];
};
saved_times times_of(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return saved_times{{st.st_atim, st.st_mtim}};
}
void put_times(const std::string& path, const saved_times& t)
{
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t.times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class DiffRun : public testing::Test {
protected:
    temp_dir dir;
    qeb_env env{dir};

    run_result qeb(const std::vector<std::string>& args)
    {
        run_result r = run_qeb(env, args);
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    // Write an archive of the names; the run must be clean.
    void create(const std::string& archive, const std::vector<std::string>& names,
                const std::vector<std::string>& options = {})
    {
        std::vector<std::string> args = {"-c", "-B", "-f", archive};
        args.insert(args.begin() + 1, options.begin(), options.end());
        args.insert(args.end(), names.begin(), names.end());
        run_result r = qeb(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

// Each kind of change is found from its comparison level on and not below
// it; at verbosity 0 a file gets one line with the short texts.
TEST_F(DiffRun, EachDifferenceShowsExactlyFromItsLevel)
{
    struct level_case {
        const char* what;
        std::function<void(const std::string& f)> change;
        int from_level;
        const char* words;  // the short texts after the quoted path
    };
    const std::vector<level_case> cases = {
        {"size", [](const std::string& f) {
             saved_times t = times_of(f);
             FILE* file = fopen(f.c_str(), "a");
             fputs("more", file);
             fclose(file);
             put_times(f, t);
         }, 1, "size contents"},
        {"contents", [](const std::string& f) {
             saved_times t = times_of(f);
             FILE* file = fopen(f.c_str(), "r+");
             fseek(file, 4000, SEEK_SET);
             fputc('#', file);
             fclose(file);
             put_times(f, t);
         }, 1, "contents"},
        {"mtime", [](const std::string& f) {
             saved_times t = times_of(f);
             t.times[1].tv_sec -= 3600;
             put_times(f, t);
         }, 2, "mtime"},
        {"uid", [](const std::string& f) {
             struct stat st;
             stat(f.c_str(), &st);
             ASSERT_EQ(chown(f.c_str(), 4321, st.st_gid), 0);
         }, 2, "uid"},
        {"inode", [](const std::string& f) {
             // A new inode with the same data, mode, owner and times,
             // made while the old one still exists so that it is another.
             saved_times t = times_of(f);
             FILE* in = fopen(f.c_str(), "r");
             std::string data;
             char buf[4096];
             size_t n;
             while ((n = fread(buf, 1, sizeof buf, in)) > 0)
                 data.append(buf, n);
             fclose(in);
             std::string copy = f + ".new";
             FILE* out = fopen(copy.c_str(), "w");
             fwrite(data.data(), 1, data.size(), out);
             fclose(out);
             chmod(copy.c_str(), 0644);
             ASSERT_EQ(rename(copy.c_str(), f.c_str()), 0);
             put_times(f, t);
         }, 4, "inode"},
    };
    int n = 0;
    for (const level_case& c : cases) {
        std::string sub = "case" + std::to_string(n++);
        dir.mkdir(sub);
        dir.write(sub + "/f", pattern(9000, 5));
        chmod(dir.file(sub + "/f").c_str(), 0644);
        env.cwd = dir.file(sub);
        create("ar.qeb", {"f"});
        c.change(dir.file(sub + "/f"));
        for (int level = 1; level <= 4; ++level) {
            run_result r = qeb({"-" + std::string(level, 'd'), "-B", "-f", "ar.qeb"});
            bool shows = level >= c.from_level;
            EXPECT_EQ(r.out, shows ? "\"f\": " + std::string(c.words) + "\n" : "")
                << c.what << " at level " << level << "\n" << r.err;
            EXPECT_EQ(r.status, shows ? 1 : 0) << c.what << " at level " << level << "\n" << r.err;
            EXPECT_EQ(message_codes(r.err), std::vector<std::string>{}) << c.what << "\n" << r.err;
        }
    }
}

// With -v each difference has a line of its own with the long text, after
// the file's progress line.
TEST_F(DiffRun, VerboseReportHasOneLinePerDifference)
{
    dir.write("f", pattern(3000, 9));
    create("ar.qeb", {"f"});
    dir.write("f", pattern(3100, 9));
    run_result r = qeb({"-dv", "-B", "-f", "ar.qeb"});
    EXPECT_EQ(r.out, "f\n\"f\": file size different\n\"f\": file contents different\n");
    EXPECT_EQ(r.status, 1);
}

// A file gone from disk: W012, counted as a difference, status 1; the
// other files are still compared.
TEST_F(DiffRun, MissingDiskFileIsReportedAndCounted)
{
    dir.write("a", "first");
    dir.write("b", "second");
    create("ar.qeb", {"a", "b"});
    unlink(dir.file("a").c_str());
    dir.write("b", "second, longer");
    run_result r = qeb({"-d", "-V", "-B", "-f", "ar.qeb"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(message_codes(r.err), std::vector<std::string>{"W012"}) << r.err;
    EXPECT_NE(r.err.find("\"a\": no file"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\"b\": size contents\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Difference count"), std::string::npos) << r.out;
}

// A disk file the user may not read cannot be compared: W058, and it
// counts as different, whether its size is the same (the open refuses) or
// not (nothing is read, the read check refuses); the readable one beside
// them is compared as usual.
TEST_F(DiffRun, UnreadableDiskFileCountsAsDifferent)
{
    dir.write("open", "anyone may read this");
    dir.write("secret", "only root reads this");
    dir.write("grown", "only root reads this");
    create("ar.qeb", {"open", "secret", "grown"});
    dir.write("grown", "only root reads this, and more");
    chmod(dir.file("open").c_str(), 0644);
    chmod(dir.file("secret").c_str(), 0600);
    chmod(dir.file("grown").c_str(), 0600);
    chmod(dir.file("ar.qeb").c_str(), 0644);
    dir.mkdir(".bin");
    std::string veve = dir.file(".bin/Veve");  // no root-privilege warning
    ASSERT_EQ(symlink(qeb_binary().c_str(), veve.c_str()), 0);

    std::map<std::string, std::string> vars = env.vars;
    vars["QEBEXECLOG"] = "";  // the root run's log is not this user's to write
    run_result r = run_program("/usr/bin/setpriv",
                               {"--reuid=65534", "--regid=65534", "--clear-groups", veve, "-d",
                                "-V", "-B", "-f", "ar.qeb"},
                               vars, env.cwd);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(message_codes(r.err), (std::vector<std::string>{"W058", "W058"})) << r.err;
    EXPECT_NE(r.err.find("\"secret\": can't access for read"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"grown\": can't access for read"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Difference count:\t2"), std::string::npos) << r.out;
}

// A symbolic link pointing elsewhere now: nothing at -d, "symlink" at -dd.
TEST_F(DiffRun, ChangedSymlinkTargetShowsWithDd)
{
    ASSERT_EQ(symlink("first-target", dir.file("l").c_str()), 0);
    create("ar.qeb", {"l"});
    unlink(dir.file("l").c_str());
    ASSERT_EQ(symlink("other-target", dir.file("l").c_str()), 0);

    run_result one = qeb({"-d", "-B", "-f", "ar.qeb"});
    EXPECT_EQ(one.out, "");
    EXPECT_EQ(one.status, 0) << one.err;
    run_result two = qeb({"-dd", "-B", "-f", "ar.qeb"});
    EXPECT_EQ(two.out, "\"l\": symlink\n");
    EXPECT_EQ(two.status, 1) << two.err;
}

// A data file changed in place in a compressed archive is found through
// the decompressor, with or without -Z on the comparing run.
TEST_F(DiffRun, CompressedArchiveIsComparedDecoded)
{
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "record " + std::to_string(i % 50) + " of a log that compresses\n";
    dir.write("log", text);
    create("ar.qeb", {"log"}, {"-Z"});
    archive_image image;
    ASSERT_TRUE(image.load(dir.file("ar.qeb")));
    ASSERT_TRUE(image.files().at(0).flags & 0x8) << "stored compressed";

    run_result same = qeb({"-d", "-B", "-f", "ar.qeb"});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "");

    saved_times t = times_of(dir.file("log"));
    text[text.size() - 10] = '!';
    dir.write("log", text);
    put_times(dir.file("log"), t);
    for (const char* mode : {"-d", "-dZ"}) {
        run_result r = qeb({mode, "-B", "-f", "ar.qeb"});
        EXPECT_EQ(r.out, "\"log\": contents\n") << mode;
        EXPECT_EQ(r.status, 1) << mode << "\n" << r.err;
    }
}

// Verifying right after writing finds nothing, plain and compressed.
TEST_F(DiffRun, VerifyRightAfterWritingFindsNoDifferences)
{
    dir.mkdir("tree");
    dir.mkdir("tree/sub");
    dir.write("tree/small", "tiny");
    dir.write("tree/sub/big", pattern(50000, 2));
    dir.write("tree/sub/text", std::string(20000, 'z'));
    ASSERT_EQ(symlink("small", dir.file("tree/link").c_str()), 0);
    ASSERT_EQ(link(dir.file("tree/small").c_str(), dir.file("tree/hard").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("tree/fifo").c_str(), 0600), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-cdddd", "-B", "-f", "a1.qeb", "tree"},
          std::vector<std::string>{"-cddddZ", "-B", "-f", "a2.qeb", "tree"},
          std::vector<std::string>{"-ci", "-B", "-f", "a3.qeb", "tree"},
          std::vector<std::string>{"-ciZ", "-B", "-f", "a4.qeb", "tree"}}) {
        run_result r = qeb(args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << "\n" << r.err;
        EXPECT_EQ(r.out, "") << testing::PrintToString(args);
        EXPECT_EQ(r.err, "") << testing::PrintToString(args);
    }
}

// Inspection of an archive with one damaged data block: W033 for exactly
// the file that owns the block; an undamaged archive passes silently.
TEST_F(DiffRun, InspectionFindsTheDamagedFile)
{
    dir.write("one", pattern(6000, 1));
    dir.write("two", pattern(6000, 2));
    dir.write("three", pattern(6000, 3));
    create("ar.qeb", {"one", "two", "three"});
    run_result clean = qeb({"-i", "-B", "-f", "ar.qeb"});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.err, "");

    archive_image image;
    ASSERT_TRUE(image.load(dir.file("ar.qeb")));
    size_t damaged = 0;
    for (const ar_block& b : image.blocks())
        if (b.kind == 0x3456 && b.name == "two" && b.fblkno == 2)
            damaged = b.index;
    ASSERT_NE(damaged, 0u);
    std::string bytes(image.bytes.begin(), image.bytes.end());
    bytes[damaged * AR_BLOCK_SIZE + 1000] ^= 0x40;
    dir.write("ar.qeb", bytes);

    run_result r = qeb({"-i", "-B", "-f", "ar.qeb"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(message_codes(r.err), std::vector<std::string>{"W033"}) << r.err;
    EXPECT_NE(r.err.find("\"two\": warning - 1 block checksum errors"), std::string::npos) << r.err;
}

// The header dump of mode g: every label in order, the values as the
// archive header holds them, and the first-volume lines.
TEST_F(DiffRun, HeaderInformationShowsEveryField)
{
    dir.write("f", "data");
    create("ar.qeb", {"f"});
    archive_image image;
    ASSERT_TRUE(image.load(dir.file("ar.qeb")));
    ar_block h = image.block(0);

    run_result r = qeb({"-g", "-B", "-f", "ar.qeb"});
    ASSERT_EQ(r.status, 0) << r.err;
    time_t t = static_cast<time_t>(h.artime);
    char created[32];
    ctime_r(&t, created);
    created[24] = '\0';
    char artime[16], id[16];
    snprintf(artime, sizeof artime, "%09u", h.artime);  // no stray "l" after the digits
    snprintf(id, sizeof id, "%08x%04x", h.artime, h.arpid);
    std::string expected = std::string("label:\t\t\n") + "created:\t" + created + "\n" +
                           "artime:\t\t" + artime + "\n" + "archive_id:\t" + id + "\n" +
                           "volume:\t\t1\n" + "writes:\t\t" + std::to_string(h.writes) + "\n" +
                           "release:\t15.1\n" + "variant:\t1\n" +
                           "bufsize:\t" + std::to_string(h.bufsize) + "\n" +
                           "msize:\t\t0\n" + "msize_blks:\t0\n" +
                           "serial_number:\t" + h.serial + "\n" + "device:\t\tar.qeb\n" +
                           "user:\t\troot\n" + "group:\t\troot\n" +
                           "system:\t\t" + h.system[0] + " " + h.system[1] + " " + h.system[2] +
                           " " + h.system[3] + " " + h.system[4] + "\n" +
                           "qeb:\t\t" + h.ident + "\n" + "command_line:\t" + h.command_line + "\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_NE(h.command_line.find("-c -B -f ar.qeb f"), std::string::npos) << h.command_line;
}

// -gg shows the catalog made with -G and leaves no temporary file behind;
// an archive without a catalog gives W237, also one without any file.
TEST_F(DiffRun, CatalogDisplay)
{
    dir.mkdir("tmp");
    env.vars["QEBTMPDIR"] = dir.file("tmp");
    dir.mkdir("tree");
    dir.write("tree/a", "alpha");
    dir.write("tree/b", "beta");
    create("with.qeb", {"tree"}, {"-G"});
    create("without.qeb", {"tree"});

    run_result listing = qeb({"-t", "-B", "-f", "with.qeb"});
    ASSERT_EQ(listing.out.substr(0, 18), "Archive File List\n");
    run_result shown = qeb({"-gg", "-B", "-f", "with.qeb"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, listing.out.substr(18));
    EXPECT_NE(shown.out.find("tree/b\n"), std::string::npos);
    run_result left = run_program("/bin/ls", {"-A", dir.file("tmp")}, {}, "/");
    EXPECT_EQ(left.out, "");

    ASSERT_EQ(qeb({"-c", "-B", "-f", "empty.qeb", "-"}).status, 0);  // no names on standard input
    for (const char* archive : {"without.qeb", "empty.qeb"}) {
        run_result none = qeb({"-gg", "-B", "-f", archive});
        EXPECT_EQ(none.status, 1) << archive;
        EXPECT_EQ(message_codes(none.err), std::vector<std::string>{"W237"}) << archive << none.err;
        EXPECT_EQ(none.out, "");
    }
}

// A label read from a file holding "Monday" and a newline is Monday: it is
// written on the volume, shown by -g and accepted by a reader giving it.
TEST_F(DiffRun, LabelFromAFileIsTheWordOnItsLine)
{
    dir.write("f", "data");
    dir.write("labelfile", "Monday\n");
    create("ar.qeb", {"f"}, {"-L", "labelfile"});
    archive_image image;
    ASSERT_TRUE(image.load(dir.file("ar.qeb")));
    EXPECT_EQ(image.block(0).label, "Monday");

    run_result g = qeb({"-g", "-B", "-f", "ar.qeb"});
    EXPECT_EQ(g.out.substr(0, g.out.find('\n')), "label:\t\tMonday");
    run_result same = qeb({"-d", "-B", "-L", "Monday", "-f", "ar.qeb"});
    EXPECT_EQ(same.status, 0) << same.err;
    run_result from_file = qeb({"-d", "-B", "-L", "labelfile", "-f", "ar.qeb"});
    EXPECT_EQ(from_file.status, 0) << from_file.err;
    run_result other = qeb({"-d", "-B", "-L", "Tuesday", "-f", "ar.qeb"});
    EXPECT_EQ(message_codes(other.err), std::vector<std::string>{"W246"}) << other.err;
    EXPECT_NE(other.status, 0);
}

// Started as "vuzurezo" the program needs no mode and no arguments and
// exits with the write count of the volume: a file written over three
// times after its first archive says 3.
TEST_F(DiffRun, WriteCountModeExitsWithTheWriteCount)
{
    dir.write("f", "data");
    dir.write("replies", "O\n");
    dir.write("queries", "");
    create("ar.qeb", {"f"});
    for (int i = 0; i < 3; ++i) {
        run_result r = qeb({"-c", "-I", "q," + dir.file("queries"), "-I", "r," + dir.file("replies"),
                            "-f", "ar.qeb", "f"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    archive_image image;
    ASSERT_TRUE(image.load(dir.file("ar.qeb")));
    ASSERT_EQ(image.block(0).writes, 3u);

    qeb_env counting = env;
    counting.program_name = "vuzurezo";
    run_result named = run_qeb(counting, {"-f", "ar.qeb"});
    EXPECT_EQ(named.status, 3) << named.err;
    EXPECT_EQ(named.out, "");
    counting.vars["QEBDEV"] = dir.file("ar.qeb");
    run_result bare = run_qeb(counting, {});
    EXPECT_EQ(bare.status, 3) << bare.err;
}

}  // namespace
