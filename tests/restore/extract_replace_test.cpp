// Replacing files a process may hold: busy programs, smart restore, the
// remove log of names that could not go; the file-size limit; raw devices.
#include <csignal>
#include <fcntl.h>
#include <dirent.h>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>

#include "base/end_run.h"
#include "extract_fixture.h"

// Start a copy of /bin/sleep as ./prog and wait until it runs from that file.
static pid_t start_busy_program()
{
    if (system("cp /bin/sleep prog && chmod 755 prog") != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        execl("./prog", "prog", "60", static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers the child
        // inherited from the test process.
        _exit(127);
    }
    // fork returns before the child has reached its exec, so poll: opening for writing fails with
    // ETXTBSY only once prog is being executed. 400 tries of 5 ms give up after about two seconds.
    for (int i = 0; i < 400; ++i) {
        int fd = open("prog", O_WRONLY);
        if (fd < 0 && errno == ETXTBSY)
            return child;
        // The program is not running yet. The descriptor has to go, since a file open for writing
        // can't be executed.
        if (fd >= 0)
            close(fd);
        usleep(5000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

static void stop(pid_t child)
{
    kill(child, SIGKILL);
    // Waiting reaps the child, so on return it has ended and no longer holds its program file.
    waitpid(child, nullptr, 0);
}

TEST_F(ExtractTest, BusyProgramIsReplacedThroughATemporaryName)
{
    pid_t child = start_busy_program();
    ASSERT_GT(child, 0);
    // Taken before the restore: a different inode afterwards tells a replaced file from one
    // rewritten in place.
    ino_t old_inode = lstat_of("prog").st_ino;
    run_opts.u_given = run_opts.ur = true;
    archived_entry e("prog", S_IFREG | 0755);
    e.with_data("#!/bin/sh\necho new\n");
    EXPECT_EQ(extract(e), codes({})) << err;
    EXPECT_EQ(contents("prog"), "#!/bin/sh\necho new\n");
    EXPECT_NE(lstat_of("prog").st_ino, old_inode);
    EXPECT_EQ(lstat_of("prog").st_mode, S_IFREG | 0755u);
    // Signal 0 delivers nothing and only checks that the process exists.
    EXPECT_EQ(kill(child, 0), 0);  // the program keeps running from the old file
    EXPECT_TRUE(temp_names().empty());

    // With -QR a busy program is refused instead.
    stop(child);
    // This copies sleep over the script restored above, so prog is a running binary again.
    child = start_busy_program();
    ASSERT_GT(child, 0);
    run_opts.QR = true;
    EXPECT_EQ(extract(e), codes({"E056"}));
    EXPECT_NE(err.find("\"prog\": can't overwrite"), std::string::npos) << err;
    EXPECT_NE(err.find("Text file busy"), std::string::npos) << err;
    stop(child);
}

// An ordinary user's run writes into an existing file of his in place,
// except one the smart-restore patterns name; root's run replaces every
// existing file by a new one, as the old inode may be a user's.
TEST_F(ExtractTest, SmartRestoreReplacesLibrariesAndWritesOthersInPlace)
{
    dir.write("libc.so.5", "old library");
    dir.write("notes.txt", "old notes");
    ASSERT_EQ(chown("libc.so.5", 65534, 65534), 0);
    ASSERT_EQ(chown("notes.txt", 65534, 65534), 0);
    ino_t library = lstat_of("libc.so.5").st_ino;
    ino_t notes = lstat_of("notes.txt").st_ino;
    testing::internal::CaptureStderr();
    load_smartrest();  // no pattern file: the shared-library defaults
    testing::internal::GetCapturedStderr();
    run_opts.u_given = run_opts.ur = true;
    archived_entry lib("libc.so.5", S_IFREG | 0755);
    lib.with_data("new library");
    archived_entry txt("notes.txt", S_IFREG | 0644);
    txt.with_data("new notes");
    {
        as_user user(dir);
        lib.file.stat.uid = txt.file.stat.uid = 65534;
        lib.file.stat.gid = txt.file.stat.gid = 65534;
        EXPECT_EQ(extract(lib), codes({}));
        EXPECT_EQ(extract(txt), codes({}));
    }
    EXPECT_EQ(contents("libc.so.5"), "new library");
    EXPECT_NE(lstat_of("libc.so.5").st_ino, library);
    EXPECT_EQ(contents("notes.txt"), "new notes");
    EXPECT_EQ(lstat_of("notes.txt").st_ino, notes);
    EXPECT_TRUE(temp_names().empty());

    txt.with_data("root's notes");
    EXPECT_EQ(extract(txt), codes({}));
    EXPECT_EQ(contents("notes.txt"), "root's notes");
    EXPECT_NE(lstat_of("notes.txt").st_ino, notes);
    EXPECT_TRUE(temp_names().empty());
}

TEST_F(ExtractTest, IncompleteDataLeavesTheOldFileInPlace)
{
    dir.write("libkeep.so", "working library");
    testing::internal::CaptureStderr();
    load_smartrest();
    testing::internal::GetCapturedStderr();
    run_opts.u_given = run_opts.ur = true;
    archived_entry lib("libkeep.so", S_IFREG | 0755);
    lib.with_data(std::string(5000, 'n'));
    // 5000 bytes fill three data blocks of 1792; only the first is kept, so the data ends early.
    lib.data.resize(1);
    EXPECT_EQ(extract(lib), codes({"W019"}));
    EXPECT_EQ(contents("libkeep.so"), "working library");
    EXPECT_TRUE(temp_names().empty());
}

// An unlink that refuses the last name of a "busy" file, as systems do
// that keep a running program's file.
static std::set<ino_t> busy_inodes;
static int busy_unlink(int dir, const char* name)
{
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_nlink == 1 && busy_inodes.count(st.st_ino)) {
        errno = ETXTBSY;
        return -1;
    }
    return unlinkat(dir, name, 0);
}

TEST_F(ExtractTest, BusyOldNamesGoToTheRemoveLog)
{
    busy_inodes.clear();
    extract_unlink = busy_unlink;
    run_ctx.start_time = 86400;
    run_opts.u_given = run_opts.ur = true;
    archived_entry target("target", S_IFREG | 0644);
    target.file.stat.nlink = 3;
    target.with_data("new contents");
    ASSERT_EQ(extract(target), codes({}));
    for (const char* name : {"one", "two"}) {
        dir.write(name, "old program");
        busy_inodes.insert(lstat_of(name).st_ino);
        archived_entry e(name, S_IFREG | 0644, "target");  // a hard link replaces the old file
        EXPECT_EQ(extract(e), codes({})) << err;
        EXPECT_EQ(lstat_of(name).st_ino, lstat_of("target").st_ino);
    }
    std::vector<std::string> left = temp_names();
    ASSERT_EQ(left.size(), 2u);
    for (const std::string& name : left)
        EXPECT_EQ(contents(name), "old program");
    EXPECT_EQ(left_temp_files(), 2);
    EXPECT_NE(end_run_registered(END_REPORT_LEFT_TEMP_FILES), nullptr);

    time_t start = 86400;
    std::string log = contents("removelog");
    std::string heading = std::string("\n# ") + ctime(&start) + "# remove the following temporary files\n";
    ASSERT_EQ(log.substr(0, heading.size()), heading);
    std::string lines = log.substr(heading.size());
    for (const std::string& name : left)
        EXPECT_NE(lines.find("rm  " + dir.path + "/" + name + "\n"), std::string::npos) << lines;
    EXPECT_EQ(lines.size(), 2 * (4 + dir.path.size() + 1 + 13 + 1));
}

TEST_F(ExtractTest, UnusableRemoveLogIsTriedOnce)
{
    busy_inodes.clear();
    extract_unlink = busy_unlink;
    gparams.QEBREMOVELOG = dir.file("no/such/dir/removelog");
    run_opts.u_given = run_opts.ur = true;
    archived_entry target("target", S_IFREG | 0644);
    target.file.stat.nlink = 3;
    target.with_data("t");
    ASSERT_EQ(extract(target), codes({}));
    std::vector<std::vector<std::string>> seen;
    for (const char* name : {"one", "two"}) {
        dir.write(name, "old");
        busy_inodes.insert(lstat_of(name).st_ino);
        archived_entry e(name, S_IFREG | 0644, "target");
        seen.push_back(extract(e));
    }
    EXPECT_EQ(seen[0], codes({"W162", "W090"}));
    EXPECT_EQ(seen[1], codes({"W090"}));
    EXPECT_NE(err.find("warning - not deleted: errno = 26, Text file busy"), std::string::npos) << err;
    EXPECT_EQ(left_temp_files(), 0);
}

TEST_F(ExtractTest, FileSizeLimit)
{
    archived_entry big("big", S_IFREG | 0644);
    big.with_data(std::string(100000, 'b'));  // needs 100000 / 512 + 17 = 212 blocks

    run_ctx.real_uid = 65534;
    // One block less than the 212 needed, so this is the closest limit that still refuses the
    // file.
    run_ctx.file_size_limit = 211;
    EXPECT_EQ(extract(big), codes({"W122"}));
    EXPECT_NE(err.find("\"big\": warning - too large under current ulimit, not extracted"),
              std::string::npos);
    EXPECT_EQ(lstat_of("big").st_ino, 0u);

    archived_entry overflow("overflow", S_IFREG | 0644);
    // The overflow mark alone refuses the entry, even for root with the largest limit.
    overflow.file.size_overflow = true;
    run_ctx.real_uid = 0;
    run_ctx.file_size_limit = LONG_MAX;
    EXPECT_EQ(extract(overflow), codes({"W122"}));

    // Root raises the limit to what the file needs, for the rest of the run.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit low = saved;
    // setrlimit counts bytes, file_size_limit units of 512. Only the soft limit is lowered,
    // leaving the hard one as room to raise it again.
    low.rlim_cur = 100 * 512;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    run_ctx.file_size_limit = 100;
    EXPECT_EQ(extract(big), codes({}));
    struct rlimit now;
    // Read before the saved limit is put back; the limit belongs to the whole process, so later
    // tests would inherit it.
    getrlimit(RLIMIT_FSIZE, &now);
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(now.rlim_cur, 212u * 512);
    EXPECT_EQ(run_ctx.file_size_limit, 212);
    EXPECT_EQ(contents("big").size(), 100000u);
}

TEST_F(ExtractTest, RawDeviceContentsAreWrittenInRawBlocks)
{
    ASSERT_EQ(system("truncate -s 64k disk.img"), 0);
    FILE* p = popen("losetup -f --show disk.img", "r");
    ASSERT_NE(p, nullptr);
    char device[64] = "";
    ASSERT_NE(fgets(device, sizeof device, p), nullptr);
    pclose(p);
    device[strcspn(device, "\n")] = '\0';

    // 5000 bytes from offset 4096 in raw blocks of 1024: four whole blocks
    // are written, the partly filled last one is not.
    std::string bytes;
    for (int i = 0; i < 5000; ++i)
        bytes += static_cast<char>('A' + i % 23);
    archived_entry raw(device, S_IFBLK | 0660);
    raw.file.flags = F_RAWDEV;
    raw.file.raw_bsize = 1024;
    raw.file.raw_offset = 4096;
    raw.with_data(bytes);
    raw.file.stat.size = 4096 + 5000;  // the end offset of the stretch
    run_opts.QD = true;
    run_opts.u_given = run_opts.ua = true;
    std::vector<std::string> seen = extract(raw);
    int reads = marc.reads;

    archived_entry bad(device, S_IFBLK | 0660);
    bad.file.flags = F_RAWDEV;
    bad.file.raw_bsize = 0;
    bad.with_data("x");
    std::vector<std::string> bad_seen = extract(bad);

    // Device names that are links (as /dev/disk/by-id has them) are
    // followed as links on the way are: root's, but not an ordinary user's
    // to a device of root's.
    ASSERT_EQ(symlink(device, "disk-link"), 0);
    ASSERT_EQ(mkdir("home", 0755), 0);
    ASSERT_EQ(chown("home", 65534, 65534), 0);
    ASSERT_EQ(symlink(device, "home/evil"), 0);
    ASSERT_EQ(lchown("home/evil", 65534, 65534), 0);
    std::vector<std::vector<std::string>> linked;
    for (const char* name : {"disk-link", "home/evil"}) {
        archived_entry via(name, S_IFBLK | 0660);
        via.file.flags = F_RAWDEV;
        via.file.raw_bsize = 1024;
        via.file.raw_offset = 16384;
        via.with_data(std::string(1024, 'v'));
        via.file.stat.size = 16384 + 1024;
        linked.push_back(extract(via));
    }
    if (system((std::string("losetup -d ") + device).c_str()) != 0)
        ADD_FAILURE() << "losetup -d failed";

    EXPECT_EQ(seen, codes({})) << err;
    EXPECT_EQ(reads, 3);
    std::string image = contents("disk.img");
    EXPECT_EQ(image.substr(0, 4096), std::string(4096, '\0'));
    EXPECT_EQ(image.substr(4096, 4096), bytes.substr(0, 4096));
    EXPECT_EQ(image.substr(8192, 1024), std::string(1024, '\0'));
    EXPECT_EQ(bad_seen, codes({"E176"}));
    EXPECT_EQ(linked[0], codes({})) << err;
    EXPECT_TRUE(image.substr(16384, 1024) == std::string(1024, 'v'));
    EXPECT_EQ(linked[1], codes({"E255"}));
}
