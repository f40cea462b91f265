// Which entries are restored, over what, and under which names.
#include <fcntl.h>
#include <sys/time.h>

#include "select/patterns.h"
#include "extract_fixture.h"

// Give path the modification time t.
static void set_mtime(const char* path, time_t t)
{
    // Both the access and the modification time are set, with zero nanoseconds, so a test can hit
    // an equal time exactly. A failed assertion returns only from this helper; the calling test
    // goes on.
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Each row puts its object on disk, sets the options and asks overwrite_it alone, so nothing is
// extracted. The disk times lie around 1100000000: without -u, 1000 lets the entry replace the
// file, while 1100000000 and 1200000000 both refuse, since an equal time counts as not older.
TEST_F(ExtractTest, ReplaceDecisions)
{
    struct {
        const char* label;
        bool on_disk_dir;
        time_t disk_mtime;         // 0: nothing on disk
        uint32_t archived_mode;
        const char* u_letters;     // nullptr: no -u
        bool E;
        int result;
        const char* reason;
        std::vector<std::string> codes;
    } cases[] = {
        {"nothing there", false, 0, S_IFREG | 0644, nullptr, false, 1, nullptr, {}},
        {"older on disk", false, 1000, S_IFREG | 0644, nullptr, false, 1, nullptr, {}},
        {"same time", false, 1100000000, S_IFREG | 0644, nullptr, false, 0,
         "disk file mtime is same or newer", {}},
        {"newer on disk", false, 1200000000, S_IFREG | 0644, nullptr, false, 0,
         "disk file mtime is same or newer", {}},
        {"-u f replaces newer", false, 1200000000, S_IFREG | 0644, "f", false, 1, nullptr, {}},
        {"-u d only dirs", false, 1200000000, S_IFREG | 0644, "d", false, 0,
         "disk file mtime is same or newer", {}},
        {"-E never", false, 1000, S_IFREG | 0644, nullptr, true, 0, "excluded by -E option", {}},
        {"file over dir", true, 1000, S_IFREG | 0644, nullptr, false, 0,
         "can't overwrite dir with a file", {"E221"}},
        {"file over dir, -u a", true, 1000, S_IFREG | 0644, "a", false, 0,
         "can't overwrite dir with a file", {"E221"}},
        {"dir over file", false, 1000, S_IFDIR | 0755, "a", false, 0,
         "can't overwrite file with a dir", {"E222"}},
        {"dir over dir, -u d", true, 1200000000, S_IFDIR | 0755, "d", false, 1, nullptr, {}},
    };
    // Every row gets its own name (p0, p1 and so on), so what an earlier row left on disk cannot
    // decide a later one.
    int n = 0;
    for (const auto& c : cases) {
        std::string name = "p" + std::to_string(n++);
        if (c.disk_mtime != 0) {
            if (c.on_disk_dir)
                ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
            else
                dir.write(name, "on disk");
            // This has to follow the creation, which stamps the current time.
            set_mtime(name.c_str(), c.disk_mtime);
        }
        // Starting from fresh options keeps the -E or -u of one row out of the next.
        run_opts = run_options{};
        run_opts.E = c.E;
        if (c.u_letters) {
            run_opts.u_given = true;
            run_opts.ua = strchr(c.u_letters, 'a') != nullptr;
            run_opts.ud = strchr(c.u_letters, 'd') != nullptr;
            // The letter f is held in the member ur.
            run_opts.ur = strchr(c.u_letters, 'f') != nullptr;
        }
        archived_entry e(name, c.archived_mode);
        testing::internal::CaptureStderr();
        int result = overwrite_it(&e.file);
        EXPECT_EQ(message_codes(testing::internal::GetCapturedStderr()), c.codes) << c.label;
        EXPECT_EQ(result, c.result) << c.label;
        // Null becomes "(none)" on both sides, so a row without a reason also checks that none was
        // set.
        EXPECT_STREQ(e.file.skip_reason ? e.file.skip_reason : "(none)",
                     c.reason ? c.reason : "(none)") << c.label;
    }
}

// The same decision as in the table above, but through the whole extraction: the skip appears as
// I066 in out and adds no code to the result.
TEST_F(ExtractTest, NewerFileOnDiskIsLeftAndReported)
{
    dir.write("keep", "mine");
    set_mtime("keep", 1200000000);
    run_opts.v = 2;
    archived_entry e("keep", S_IFREG | 0644);
    e.with_data("archived");
    EXPECT_EQ(extract(e), codes({}));
    EXPECT_EQ(contents("keep"), "mine");
    EXPECT_EQ(out, "qeb: [I066] \"keep\": not restored\n");
}

TEST_F(ExtractTest, TheArchiveBeingReadIsNeverOverwritten)
{
    dir.write("archive.qeb", "blocks");
    // An old time would allow replacement, so the refusal can only come from the file being the
    // archive.
    set_mtime("archive.qeb", 1000);
    // The name is spelled differently from the entry's, so comparing the two strings as they stand
    // would not find the match.
    run_ctx.archive_name = "./archive.qeb";
    archived_entry by_name("archive.qeb", S_IFREG | 0644);
    EXPECT_EQ(overwrite_it(&by_name.file), 0);
    EXPECT_STREQ(by_name.file.skip_reason, "archive file");
    // Reached under another name of the same file.
    ASSERT_EQ(link("archive.qeb", "alias"), 0);
    archived_entry by_inode("alias", S_IFREG | 0644);
    by_inode.with_data("x");
    // The alias shares the archive's inode but not its name, so this refusal cannot rest on the
    // name.
    EXPECT_EQ(extract(by_inode), codes({"W209"}));
    EXPECT_EQ(contents("archive.qeb"), "blocks");
}

TEST_F(ExtractTest, UnconditionalReplacementByType)
{
    // No letter string below contains "r", so type 0x9000 is accepted through f, a or q only. A
    // socket has no letter of its own and needs a or q.
    struct { uint32_t type; const char* letter; } types[] = {
        {S_IFBLK, "b"}, {S_IFCHR, "c"}, {S_IFDIR, "d"}, {S_IFLNK, "l"},
        {S_IFIFO, "p"}, {S_IFREG, "f"}, {0x9000, "r"},  {S_IFSOCK, ""},
    };
    for (const auto& t : types) {
        for (const char* letters : {"", "b", "c", "d", "l", "p", "f", "a", "q"}) {
            run_opts = run_options{};
            run_opts.u_given = true;
            run_opts.ub = strchr(letters, 'b') != nullptr;
            run_opts.uc = strchr(letters, 'c') != nullptr;
            run_opts.ud = strchr(letters, 'd') != nullptr;
            run_opts.ul = strchr(letters, 'l') != nullptr;
            run_opts.up = strchr(letters, 'p') != nullptr;
            run_opts.ur = strchr(letters, 'f') != nullptr;
            run_opts.ua = strchr(letters, 'a') != nullptr;
            run_opts.uq = strchr(letters, 'q') != nullptr;
            archived_entry e("x", t.type | 0644);
            // The test for an empty string is needed because strchr finds the terminating null:
            // strchr("f", '\0') is not null, and -u without letters would seem to match every
            // type.
            bool expected = letters[0] == 'a' || letters[0] == 'q' ||
                            (letters[0] != '\0' && strchr(t.letter, letters[0]) != nullptr) ||
                            (t.type == 0x9000 && letters[0] == 'f');
            EXPECT_EQ(uflag_ok(&e.file), expected ? 1 : 0) << std::hex << t.type << " -u " << letters;
            // A reason must be set exactly when the entry is refused.
            EXPECT_EQ(e.file.skip_reason != nullptr, !expected);
        }
    }
    run_opts = run_options{};
    archived_entry e("x", S_IFREG | 0644);
    EXPECT_EQ(uflag_ok(&e.file), 0);
    EXPECT_STREQ(e.file.skip_reason, "excluded by -u flag");
}

TEST_F(ExtractTest, WantedByNameMatchAndRawDevices)
{
    // With match 1 a directory is wanted but a regular file is not; 2 and 3 want the file, 4 and 5
    // refuse.
    struct { int match; uint32_t mode; uint32_t flags; bool QD; int wanted; } cases[] = {
        {2, S_IFREG, 0, false, 1}, {3, S_IFREG, 0, false, 1}, {1, S_IFREG, 0, false, 0},
        {1, S_IFDIR, 0, false, 1}, {4, S_IFDIR, 0, false, 0}, {5, S_IFREG, 0, false, 0},
        // Raw-device contents with no device requested: only with -QD.
        {3, S_IFBLK, F_RAWDEV, false, 0}, {3, S_IFBLK, F_RAWDEV, true, 1},
    };
    for (const auto& c : cases) {
        run_opts.QD = c.QD;
        archived_entry e("x", c.mode | 0644);
        e.file.match = c.match;
        e.file.flags = c.flags;
        EXPECT_EQ(extract_wanted(&e.file), c.wanted) << c.match << " " << std::hex << c.mode;
    }
    // The catalog is never restored.
    archived_entry catalog("catalog", S_IFREG | 0644);
    catalog.file.flags = F_CATALOG;
    catalog.with_data("list");
    EXPECT_EQ(extract(catalog), codes({}));
    // Inode 0 here means that nothing was created under the name.
    EXPECT_EQ(lstat_of("catalog").st_ino, 0u);
}

TEST_F(ExtractTest, LongLastComponentsAreShortened)
{
    std::string base = "0123456789abcdefghij";
    // 20 + 234 + 2 characters make 256, one more than the limit checked at the end of this test.
    std::string long256 = base + std::string(256 - base.size() - 2, 'm') + "YZ";
    std::string long300 = base + std::string(300 - base.size() - 2, 'n') + "QR";

    archived_entry e256("sub/" + long256, S_IFREG | 0644);
    e256.with_data("256");
    EXPECT_EQ(extract(e256), codes({"W204"}));
    // Only the last component changes: its first ten characters, a counter letter and its last two
    // give 13 characters.
    EXPECT_NE(err.find("filename \"sub/" + long256 + "\" too long, changed to \"sub/0123456789AYZ\""),
              std::string::npos) << err;
    EXPECT_EQ(contents("sub/0123456789AYZ"), "256");

    archived_entry e300(long300, S_IFREG | 0644);
    e300.with_data("300");
    // The counter moves on with each shortening, so the letters expected from here on depend on
    // the order of the calls. A second letter takes the place of the tenth character kept before.
    EXPECT_EQ(extract(e300), codes({"W204"}));
    EXPECT_EQ(contents("012345678ABQR"), "300");  // counter 1: letters A and B

    // A directory's short name is followed by the files below it.
    archived_entry d(long300 + "dir", S_IFDIR | 0755);
    // Counter 2 gives AC, and the name now ends in "ir", hence 012345678ACir.
    EXPECT_EQ(extract(d), codes({"W204"}));
    EXPECT_TRUE(translation_on);
    char below[PATH_BUF];
    snprintf(below, sizeof below, "%s", (long300 + "dir/f").c_str());
    bool used, overflow;
    EXPECT_STREQ(translate_path(below, &used, &overflow), "012345678ACir/f");

    // Names already taken are passed over; 100 taken names leave it as it was.
    char path[PATH_BUF];
    snprintf(path, sizeof path, "%s", long300.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(shorten_name(path, false), 1);
    EXPECT_STREQ(path, "012345678ADQR");
    // The two letters are i in base 26: 4 is AE, 25 is AZ, 26 is BA and 103 is DZ. These 100 files
    // take every name the counter would try next.
    for (int i = 4; i < 104; ++i) {
        std::string name = std::string("012345678A") + "ABCDEFGHIJKLMNOPQRSTUVWXYZ"[i % 26] + "QR";
        if (i >= 26)
            name = std::string("012345678") + "ABCDEFGHIJKLMNOPQRSTUVWXYZ"[i / 26] +
                   "ABCDEFGHIJKLMNOPQRSTUVWXYZ"[i % 26] + "QR";
        dir.write(name, "");
    }
    snprintf(path, sizeof path, "%s", long300.c_str());
    EXPECT_EQ(shorten_name(path, false), -1);
    EXPECT_EQ(std::string(path), long300);
    // Ends the capture begun before the first direct call; googletest allows only one capture of
    // stderr at a time.
    testing::internal::GetCapturedStderr();

    // Names within the limit stay.
    std::string exact(255, 'e');
    snprintf(path, sizeof path, "%s", exact.c_str());
    EXPECT_EQ(shorten_name(path, false), 0);
}
