// Extraction through the program: trees archived with qeb -c and restored
// into a fresh directory, compared exactly; the replace rules, busy
// programs, unprivileged restores and the file-size limit as an
// administrator meets them; hostile archives made by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "read_pass_fixture.h"

namespace {

// What a restore must reproduce of one object.
struct object_state {
    mode_t mode = 0;  // type and permissions
    uid_t uid = 0;
    gid_t gid = 0;
    // Whole seconds only, so a difference within the same second is not seen.
    time_t mtime = 0;
    // Stays 0 for anything but a character or block device, so the comparison does not depend on
    // what a file system reports for other types.
    dev_t rdev = 0;
    std::string data;   // contents of a regular file, target of a link
    // Empty for directories and for objects with a single name, so losing or gaining a hard link
    // shows up as a difference in this field.
    std::string group;  // first name (in walk order) of its hard-link group
    // Compares every field, so a field added above takes part at once; differences() prints its
    // own list of fields and has to be extended by hand.
    bool operator==(const object_state&) const = default;
};

// The whole contents of a file. If it cannot be opened, for whatever reason, the result is the
// text "<missing>", which the tests below compare with to show that a file was not restored. A
// read error just ends the loop and gives what was read up to then.
std::string read_all(const std::string& path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<missing>";
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Every object below root (root included, as "."), by relative path.
std::map<std::string, object_state>* snapshot_into;
// nftw hands no user pointer to its callback, so snapshot() passes its local maps through these
// variables. They are valid only while its walk runs, and two walks cannot overlap. The key is
// device and inode, the value the first name met for that inode.
std::map<std::pair<dev_t, ino_t>, std::string>* groups_into;
size_t snapshot_root_length;

// Called by nftw for each object. Returning 0 keeps the walk going; any other value would end it
// early.
int snapshot_one(const char* path, const struct stat* st, int, struct FTW*)
{
    // With the root "/x/tree", the path "/x/tree/files/f0" leaves "/files/f0" and then "files/f0",
    // while the root itself leaves nothing and becomes ".". The root must come without a trailing
    // slash, or substr(1) would drop the first letter of a name.
    std::string rel = path + snapshot_root_length;
    rel = rel.empty() ? "." : rel.substr(1);
    object_state s;
    s.mode = st->st_mode;
    s.uid = st->st_uid;
    s.gid = st->st_gid;
    s.mtime = st->st_mtime;
    if (S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode))
        s.rdev = st->st_rdev;
    if (S_ISREG(st->st_mode))
        s.data = read_all(path);
    // readlink does not end the target with a zero byte, so its count sets the length; a failure
    // gives an empty target.
    if (S_ISLNK(st->st_mode)) {
        char target[4096];
        ssize_t n = readlink(path, target, sizeof target);
        s.data.assign(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    // The link count of a directory can include its subdirectories, so it says nothing about hard
    // links and directories are left out. For the rest, the first name met for an inode becomes
    // the group of every later name of it.
    if (!S_ISDIR(st->st_mode) && st->st_nlink > 1) {
        auto key = std::make_pair(st->st_dev, st->st_ino);
        auto found = groups_into->find(key);
        if (found == groups_into->end())
            found = groups_into->emplace(key, rel).first;
        s.group = found->second;
    }
    (*snapshot_into)[rel] = s;
    return 0;
}

// Walks the tree with nftw and returns its objects sorted by relative path. The three shared
// variables must be set before the walk, as snapshot_one reads them on its first call.
std::map<std::string, object_state> snapshot(const std::string& root)
{
    std::map<std::string, object_state> objects;
    std::map<std::pair<dev_t, ino_t>, std::string> groups;
    snapshot_into = &objects;
    groups_into = &groups;
    snapshot_root_length = root.size();
    // FTW_PHYS reports symbolic links themselves instead of following them; without it links would
    // be recorded as their targets and a dangling one would have no state of its own.
    nftw(root.c_str(), snapshot_one, 32, FTW_PHYS);
    // Group names depend on the walk order; name each group by its smallest member.
    std::map<std::string, std::string> smallest;
    // Two passes are needed: a group's smallest name is settled only when every member has been
    // seen. For files/hard2, links/hard1 and links/target, whichever the walk met first, all three
    // end up in the group "files/hard2", so snapshots of two directories can be compared.
    for (auto& [path, s] : objects)
        if (!s.group.empty() && (smallest[s.group].empty() || path < smallest[s.group]))
            smallest[s.group] = path;
    for (auto& [path, s] : objects)
        if (!s.group.empty())
            s.group = smallest[s.group];
    return objects;
}

// Describe the differences between two snapshots (empty when equal).
std::string differences(const std::map<std::string, object_state>& want,
                        const std::map<std::string, object_state>& got)
{
    std::string report;
    for (const auto& [path, s] : want) {
        auto found = got.find(path);
        if (found == got.end()) {
            report += "missing: " + path + "\n";
            continue;
        }
        const object_state& g = found->second;
        if (g == s)
            continue;
        char line[512];
        // A very long path fills the buffer and cuts the rest of the line off, but the report is
        // still not empty, and being empty is what the tests check.
        snprintf(line, sizeof line, "%s: mode %o/%o uid %d/%d gid %d/%d mtime %ld/%ld rdev %lx/%lx data %s group %s/%s\n",
                 path.c_str(), s.mode, g.mode, s.uid, g.uid, s.gid, g.gid, static_cast<long>(s.mtime),
                 static_cast<long>(g.mtime), static_cast<unsigned long>(s.rdev),
                 static_cast<unsigned long>(g.rdev), s.data == g.data ? "same" : "differs",
                 s.group.c_str(), g.group.c_str());
        report += line;
    }
    // The loop above sees only wanted paths, so objects that should not be there need a pass the
    // other way.
    for (const auto& [path, s] : got)
        if (!want.count(path))
            report += "extra: " + path + "\n";
    return report;
}

// Sets the modification time to t and the access time 100 seconds earlier, so that the two can be
// told apart. A symbolic link gets the times itself, not its target.
void set_times(const std::string& path, time_t t)
{
    struct timespec times[2] = {{t - 100, 0}, {t, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The ASSERT macros return from this function only; the test that called it goes on, with the
// failure recorded.
void write_file(const std::string& path, const std::string& data, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    // The mode given to open is reduced by the umask and ignored for a file that already exists,
    // so it is set again here, after the write, which can itself clear set-id bits.
    chmod(path.c_str(), mode);
}

// Repeatable pseudo-random bytes: the same size and seed give the same data, so a test can make
// its expected contents again without storing them. Different seeds keep a file from passing for
// another of the same tree.
std::string pattern_data(size_t size, unsigned seed)
{
    std::string data(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<char>(x >> 16);
    }
    return data;
}

// A sparse file of size bytes with a little data at its start and its end.
void make_sparse(const std::string& path, off_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Writing the last four bytes at size - 4 gives the file its full length and leaves the middle
    // unwritten, a hole where the file system supports them. The size must be at least 8, or the
    // two pieces would overlap.
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "tail", 4, size - 4), 4);
    close(fd);
}

// The varied tree: every object type, long names, hard links, sparse
// files, set-id bits, foreign owners, odd characters. Returns its root.
std::string build_tree(const temp_dir& dir)
{
    std::string t = dir.file("tree");
    mkdir(t.c_str(), 0755);
    for (const char* d : {"files", "names", "links", "special", "modes", "deep", "empty-dir", "sparse"})
        mkdir((t + "/" + d).c_str(), 0755);
    // Done with chmod because the mode given to mkdir passes through the umask.
    chmod((t + "/empty-dir").c_str(), 0700);

    // Each file takes the next seed, so no two share their contents beyond what their size forces.
    unsigned seed = 1;
    for (size_t size : {0, 1, 1000, 1024, 1025, 1792, 3584, 3585, 100000, 1 << 20})
        write_file(t + "/files/f" + std::to_string(size), pattern_data(size, seed++));
    write_file(t + "/files/text", std::string(50000, 'a') + "\n");

    for (const char* name : {"with space", "tab\there", "star*", "quest?", "back\\slash", "\xc3\xbcml\xc3\xa4ut",
                             "-dash", ".hidden", "new\nline", "quote\"s", "'single'", "[bracket]"})
        write_file(t + "/names/" + name, std::string("name ") + name);
    // 255 bytes is the longest name a directory entry can have on Linux.
    write_file(t + "/names/" + std::string(255, 'L'), "longest component");

    // A path of 1023 characters below the current directory of the run.
    std::string deep = t + "/deep";
    // Follows the path as it will stand in the archive, relative to the directory the run starts
    // in; deep is the same place as an absolute path for the system calls.
    std::string rel = "tree/deep";
    for (int i = 0; i < 4; ++i) {
        std::string component(200, static_cast<char>('a' + i));
        deep += "/" + component;
        rel += "/" + component;
        mkdir(deep.c_str(), 0751);
    }
    // "tree/deep" has 9 characters and the four components add 201 each with their slash, 813 in
    // all. A further slash and 209 letters make exactly 1023, and 209 is still within the limit
    // for one name.
    std::string last(1023 - rel.size() - 1, 'z');
    write_file(deep + "/" + last, "at the path limit");

    write_file(t + "/links/target", pattern_data(5000, 99));
    // Three names of one inode in two directories, so the restore has to link across directories
    // and not just beside the first name.
    link((t + "/links/target").c_str(), (t + "/links/hard1").c_str());
    link((t + "/links/target").c_str(), (t + "/files/hard2").c_str());
    symlink("target", (t + "/links/relative").c_str());
    symlink("/etc/hostname", (t + "/links/absolute").c_str());
    symlink("no/such/file", (t + "/links/dangling").c_str());
    symlink(std::string(600, 'T').c_str(), (t + "/links/long-target").c_str());
    symlink("../files", (t + "/links/updir").c_str());

    mkfifo((t + "/special/fifo").c_str(), 0640);
    mknod((t + "/special/chr").c_str(), S_IFCHR | 0620, makedev(1, 3));
    mknod((t + "/special/blk").c_str(), S_IFBLK | 0660, makedev(7, 200));
    // A second name for something that is not a regular file: hard links of a fifo have to come
    // back as well.
    link((t + "/special/fifo").c_str(), (t + "/special/fifo2").c_str());
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string sock_path = t + "/special/sock";
    // sun_path is a short fixed array. The strict comparison leaves room for the final zero byte
    // copied below; if the temporary directory has too long a name, the tree simply has no socket.
    if (sock_path.size() < sizeof address.sun_path) {
        memcpy(address.sun_path, sock_path.c_str(), sock_path.size() + 1);
        bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    close(sock);

    struct { const char* name; mode_t mode; uid_t uid; gid_t gid; } modes[] = {
        {"setuid", 04755, 0, 0},   {"setgid", 02711, 0, 1234}, {"both", 06750, 1234, 4321},
        {"owned", 0640, 1234, 5678}, {"none", 0, 0, 0},        {"all", 0777, 65534, 65534},
    };
    for (const auto& m : modes) {
        std::string p = t + "/modes/" + m.name;
        write_file(p, m.name);
        // The owner is changed before the mode because chown can clear the set-user-id and
        // set-group-id bits. The file is written with the default mode first, so even "none", with
        // mode 0, gets its contents.
        chown(p.c_str(), m.uid, m.gid);
        chmod(p.c_str(), m.mode);
    }
    mkdir((t + "/modes/sticky").c_str(), 01777);
    chmod((t + "/modes/sticky").c_str(), 01777);
    chown((t + "/modes/sticky").c_str(), 1234, 1234);

    make_sparse(t + "/sparse/big", 8 << 20);
    // 777 bytes beyond 3 MiB, so that the data at the end does not finish on a block boundary.
    make_sparse(t + "/sparse/odd", (3 << 20) + 777);

    // Distinct times everywhere, directories after what they hold.
    std::map<std::string, object_state> objects = snapshot(t);
    // A path sorts after the directory holding it, so going backwards reaches the contents first
    // and "." last. The first object visited gets 1300003600 and each next one an hour more. Names
    // of one inode set the same time in turn and the last visited stays: for the linked file that
    // is files/hard2. Callers take their snapshot afterwards, so it holds these final times.
    time_t when = 1300000000;
    for (auto it = objects.rbegin(); it != objects.rend(); ++it)
        set_times(it->first == "." ? t : t + "/" + it->first, when += 3600);
    return t;
}

// Gives each test a temporary directory with a pattern file and an empty "out" to restore into.
// Tests make archives in the directory itself and run qeb with "out" or a directory beside it as
// the current one, since relative archived names land below that.
class ExtractE2E : public testing::Test {
protected:
    temp_dir dir;
    // Built from dir, so it has to be declared after it.
    qeb_env env{dir};

    void SetUp() override
    {
        // The shared-library patterns, so that restores do not warn about
        // a missing pattern file.
        dir.write("qebsmartrest", "s *.so\ns *.so.*\n");
        dir.mkdir("out");
    }
    run_result qeb(const std::vector<std::string>& args, const std::string& cwd = "")
    {
        // A copy, so that the directory of one run does not carry over to the next. Without cwd
        // the run starts in the temporary directory.
        qeb_env e = env;
        e.cwd = cwd.empty() ? dir.path : cwd;
        return run_qeb(e, args);
    }
    // Run qeb as nobody through setpriv.
    run_result qeb_as_nobody(const std::vector<std::string>& args, const std::string& cwd,
                             const std::string& shell_prefix = "")
    {
        // Dropping the supplementary groups matters too: root's groups could otherwise still open
        // files to the run.
        std::vector<std::string> argv = {"--reuid=65534", "--regid=65534", "--clear-groups"};
        if (shell_prefix.empty()) {
            argv.push_back(qeb_binary());
            argv.insert(argv.end(), args.begin(), args.end());
        } else {
            // A shell is used only when something like a ulimit has to be set in the process that
            // becomes qeb. The prefix must end its own command with a semicolon, and the arguments
            // go in single quotes, so none may contain one.
            std::string command = shell_prefix + " exec '" + qeb_binary() + "'";
            for (const std::string& a : args)
                command += " '" + a + "'";
            argv.insert(argv.end(), {"/bin/sh", "-c", command});
        }
        return run_program("/usr/bin/setpriv", argv, env.vars, cwd);
    }
    std::string out_dir() { return dir.file("out"); }
};

// Device nodes, fifos and sockets get their archived mode without /proc (a
// rescue system, a chroot, early boot): made with it under no umask, and
// the bits a node is not made with set through its descriptor. The program
// runs in a mount namespace of its own, with an empty /proc and a umask
// that would take every permission of group and others away.
TEST_F(ExtractE2E, NodesGetTheirModesWithoutProc)
{
    struct node {
        const char* name;
        mode_t mode;
        dev_t rdev;
    } nodes[] = {
        {"fifo", S_IFIFO | 0640, 0},
        {"chr", S_IFCHR | 0620, makedev(1, 3)},
        {"blk", S_IFBLK | 0664, makedev(7, 200)},
        {"sock", S_IFSOCK | 0755, 0},
        {"sticky", S_IFIFO | 01666, 0},
        {"setgid", S_IFIFO | 02750, 0},
        {"made/fifo", S_IFIFO | 0604, 0},  // in a directory made on the way
    };
    archive_writer w;
    for (const node& n : nodes) {
        entry e;
        e.path = n.name;
        e.mode = n.mode;
        // The device numbers used here fit the 32 bits of the archive entry: major 7, minor 200 is
        // 0x7c8.
        e.rdev = static_cast<uint32_t>(n.rdev);
        e.mtime = 1200000000;
        w.add(e);
    }
    w.finish();
    w.save(dir.file("nodes.qeb"));
    dir.mkdir("nodes");
    // The private mount namespace keeps the empty /proc from the rest of the system, and exec
    // makes qeb's exit status that of the whole command. Under umask 077 a fifo asked for with
    // 0640 would come out as 0600, which is what the mode check below would catch.
    std::string script = "mount -t tmpfs none /proc && umask 077 && exec '" + std::string(QEB_PLAIN_BINARY) +
                         "' -x -f '" + dir.file("nodes.qeb") + "'";
    run_result r = run_program("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/sh", "-c", script},
                               env.vars, dir.file("nodes"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(message_codes(r.err), std::vector<std::string>{}) << r.err;
    for (const node& n : nodes) {
        struct stat st;
        ASSERT_EQ(lstat(dir.file("nodes/" + std::string(n.name)).c_str(), &st), 0) << n.name;
        // The full mode, type bits included, so the sticky bit of 01666 and the set-group-id bit
        // of 02750 must be there too.
        EXPECT_EQ(st.st_mode, n.mode) << n.name;
        if (n.rdev != 0) {
            EXPECT_EQ(st.st_rdev, n.rdev) << n.name;
        }
    }
}

}  // namespace

TEST_F(ExtractE2E, VariedTreeRestoresExactly)
{
    std::string tree = build_tree(dir);
    auto before = snapshot(tree);
    // A check on the tree itself: build_tree does not report a failed step, and a tree that came
    // out nearly empty would compare equal without showing anything.
    ASSERT_GT(before.size(), 50u);
    size_t longest = 0;
    for (const auto& [path, s] : before)
        longest = std::max(longest, path.size());
    ASSERT_EQ(longest, 1023u - 5);  // "tree/" and the rest: 1023 characters in the archive
    // The same tree goes through twice, archived with -cf and then with -cZf, each restored into a
    // directory of its own.
    for (const char* z : {"", "Z"}) {
        std::string archive = dir.file(std::string("tree") + z + ".qeb");
        run_result c = qeb({std::string("-c") + z + "f", archive, "tree"});
        ASSERT_EQ(c.status, 0) << c.err;
        std::string into = dir.file(std::string("out") + z);
        // For the uncompressed round "out" already exists from SetUp and this call has no effect;
        // only "outZ" is made here.
        mkdir(into.c_str(), 0755);
        run_result x = qeb({"-xf", archive}, into);
        EXPECT_EQ(x.status, 0) << z << "\n" << x.err;
        EXPECT_EQ(differences(before, snapshot(into + "/tree")), "") << "-c" << z;

        struct stat big;
        ASSERT_EQ(stat((into + "/tree/sparse/big").c_str(), &big), 0);
        // st_blocks counts units of 512 bytes. The file is 8 MiB long, so less than 1 MiB
        // allocated means that the zeros were not written out.
        if (*z) {
            // With compression the sparse file comes back with its holes.
            EXPECT_LT(big.st_blocks * 512, 1 << 20) << big.st_blocks;
        }
    }
    // The compressed archive is much smaller for the zero-filled sparse files.
    struct stat plain, packed;
    stat(dir.file("tree.qeb").c_str(), &plain);
    stat(dir.file("treeZ.qeb").c_str(), &packed);
    EXPECT_LT(packed.st_size, plain.st_size / 2);
}

TEST_F(ExtractE2E, ReplaceRules)
{
    // The archived side of four clashes. "old" is older than the disk copy (1000000000 against
    // 1200000000) and "new" is newer (1500000000); "clash" is a file where the disk has a
    // directory, and "dirclash" a directory where the disk has a file.
    dir.mkdir("src/d");
    dir.write("src/old", "archived old");
    dir.write("src/new", "archived new");
    dir.write("src/clash", "a file");
    dir.mkdir("src/dirclash");
    set_times(dir.file("src/old"), 1000000000);
    set_times(dir.file("src/new"), 1500000000);
    ASSERT_EQ(qeb({"-cf", dir.file("a.qeb"), "src"}).status, 0);

    // What is on disk before each restore.
    auto prepare = [&]() {
        system(("rm -rf '" + out_dir() + "/src' && mkdir -p '" + out_dir() + "/src/clash'").c_str());
        write_file(out_dir() + "/src/old", "disk, newer");
        set_times(out_dir() + "/src/old", 1200000000);
        write_file(out_dir() + "/src/new", "disk, older");
        set_times(out_dir() + "/src/new", 1200000000);
        write_file(out_dir() + "/src/dirclash", "a file where a dir was");
    };
    // Read together, the cases tell the two codes apart: E221 is the file that meets a directory,
    // which remains when only files take part, and E222 the directory that meets a file, which
    // remains when only directories do. The codes are listed in sorted order because the loop
    // sorts what it saw.
    struct {
        std::vector<std::string> options;
        const char* old_content;
        const char* new_content;
        std::vector<std::string> codes;
        int status;
    } cases[] = {
        {{}, "disk, newer", "archived new", {"E221", "E222"}, 2},
        // With -u only the listed types take part: -u f leaves directories out.
        {{"-uf"}, "archived old", "archived new", {"E221"}, 2},
        {{"-E"}, "disk, newer", "disk, older", {}, 0},  // -E comes before the type test
        {{"-ud"}, "disk, newer", "disk, older", {"E222"}, 2},
    };
    for (const auto& c : cases) {
        prepare();
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-xvvvvvf", dir.file("a.qeb")});
        run_result x = qeb(args, out_dir());
        std::string label = c.options.empty() ? "(none)" : c.options[0];
        EXPECT_EQ(read_all(out_dir() + "/src/old"), c.old_content) << label << x.out;
        EXPECT_EQ(read_all(out_dir() + "/src/new"), c.new_content) << label;
        std::vector<std::string> seen = message_codes(x.err);
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, c.codes) << label << "\n" << x.err;
        EXPECT_EQ(x.status, c.status) << label;
        struct stat st;
        // Whatever the options, a directory is not replaced by an archived file.
        EXPECT_TRUE(stat((out_dir() + "/src/clash").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        if (c.options.empty()) {
            EXPECT_NE(x.out.find("\"src/old\": skipped file, disk file mtime is same or newer"),
                      std::string::npos) << x.out;
        }
    }
}

TEST_F(ExtractE2E, RunningProgramIsReplacedWhileItRuns)
{
    dir.mkdir("src");
    ASSERT_EQ(system(("cp /bin/sleep '" + dir.file("src/prog") + "'").c_str()), 0);
    write_file(dir.file("src/libdemo.so.1"), "new library");
    write_file(dir.file("src/libplain.so"), "new plain library");
    write_file(dir.file("src/plain.txt"), "new text");
    ASSERT_EQ(qeb({"-cf", dir.file("p.qeb"), "src"}).status, 0);

    dir.mkdir("out/src");
    ASSERT_EQ(system(("cp /bin/sleep '" + out_dir() + "/src/prog'").c_str()), 0);
    write_file(out_dir() + "/src/libdemo.so.1", "old library");
    write_file(out_dir() + "/src/plain.txt", "old text");
    struct stat prog, lib, txt;
    stat((out_dir() + "/src/libdemo.so.1").c_str(), &lib);
    stat((out_dir() + "/src/plain.txt").c_str(), &txt);
    // The child becomes the copied program, which keeps its file busy for up to 60 seconds. If
    // exec fails it must leave through _exit, or a second copy of the test run would carry on.
    pid_t child = fork();
    if (child == 0) {
        execl((out_dir() + "/src/prog").c_str(), "prog", "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait until the program runs (its file is busy); a loaded machine may
    // take a while to start it.
    bool busy = false;
    // Linux refuses to open a running program for writing with ETXTBSY, so that error shows that
    // exec has happened. Opened without O_TRUNC, the file is not changed by the probe. 6000 tries
    // 5 ms apart give it at least 30 seconds.
    for (int i = 0; i < 6000 && !busy; ++i) {
        int fd = open((out_dir() + "/src/prog").c_str(), O_WRONLY);
        busy = fd < 0 && errno == ETXTBSY;
        if (fd >= 0)
            close(fd);
        if (!busy)
            usleep(5000);
    }
    // The child is ended before the assertion, which returns from the test at once and would leave
    // it unreaped.
    if (!busy) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    ASSERT_TRUE(busy) << "the copied program never started";
    stat((out_dir() + "/src/prog").c_str(), &prog);

    run_result x = qeb({"-uf", "-xf", dir.file("p.qeb")}, out_dir());
    // Signal 0 only asks whether the process exists, so it has to be sent before the SIGKILL.
    bool alive = kill(child, 0) == 0;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_TRUE(alive);
    struct stat now;
    stat((out_dir() + "/src/prog").c_str(), &now);
    // A different inode under the name shows that a new file took its place. The running process
    // holds on to the old one, so its number cannot have been given out again.
    EXPECT_NE(now.st_ino, prog.st_ino);
    EXPECT_EQ(read_all(out_dir() + "/src/prog"), read_all(dir.file("src/prog")));
    stat((out_dir() + "/src/libdemo.so.1").c_str(), &now);
    EXPECT_NE(now.st_ino, lib.st_ino);  // smart restore: a new file under the name
    EXPECT_EQ(read_all(out_dir() + "/src/libdemo.so.1"), "new library");
    stat((out_dir() + "/src/plain.txt").c_str(), &now);
    EXPECT_NE(now.st_ino, txt.st_ino);  // root's run never writes into an existing file
    EXPECT_EQ(read_all(out_dir() + "/src/plain.txt"), "new text");
    // No file whose name begins with "DELETE." may be left beside the restored ones.
    DIR* d = opendir((out_dir() + "/src").c_str());
    while (dirent* e = readdir(d))
        EXPECT_NE(strncmp(e->d_name, "DELETE.", 7), 0) << e->d_name;
    closedir(d);

    // Without a pattern file the shared-library patterns are the defaults.
    unlink(dir.file("qebsmartrest").c_str());
    write_file(out_dir() + "/src/libplain.so", "old plain library");
    write_file(out_dir() + "/src/plain.txt", "old text");
    stat((out_dir() + "/src/libplain.so").c_str(), &lib);
    stat((out_dir() + "/src/plain.txt").c_str(), &txt);
    x = qeb({"-uf", "-xf", dir.file("p.qeb")}, out_dir());
    EXPECT_EQ(message_codes(x.err), std::vector<std::string>{"W233"}) << x.err;
    stat((out_dir() + "/src/libplain.so").c_str(), &now);
    EXPECT_NE(now.st_ino, lib.st_ino);
    EXPECT_EQ(read_all(out_dir() + "/src/libplain.so"), "new plain library");
    stat((out_dir() + "/src/plain.txt").c_str(), &now);
    EXPECT_NE(now.st_ino, txt.st_ino);
    // Put back so that the run below does not give W233 again; it expects a single code.
    dir.write("qebsmartrest", "s *.so\ns *.so.*\n");

    // -QR refuses a busy program instead.
    child = fork();
    if (child == 0) {
        execl((out_dir() + "/src/prog").c_str(), "prog", "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    usleep(200000);
    // E056 is the only code expected, so the busy program is the one file complained about.
    x = qeb({"-uf", "-QR", "-xf", dir.file("p.qeb")}, out_dir());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(message_codes(x.err), std::vector<std::string>{"E056"}) << x.err;
}

TEST_F(ExtractE2E, UnprivilegedRestore)
{
    dir.mkdir("src");
    mkfifo(dir.file("src/fifo").c_str(), 0644);
    write_file(dir.file("src/foreign"), "someone else's", 04755);
    chown(dir.file("src/foreign").c_str(), 1234, 1234);
    // Set again because the chown above can clear the set-user-id bit, without which there would
    // be no W021 to expect.
    chmod(dir.file("src/foreign").c_str(), 04755);
    write_file(dir.file("src/big"), std::string(200000, 'b'));
    ASSERT_EQ(qeb({"-cf", dir.file("u.qeb"), "src"}).status, 0);
    // The other user needs to get into the directory, read the archive, own the place he restores
    // into and write his log there; the log is therefore moved into "out".
    chmod(dir.path.c_str(), 0777);
    chmod(dir.file("u.qeb").c_str(), 0644);
    chown(out_dir().c_str(), 65534, 65534);
    env.vars["QEBEXECLOG"] = out_dir() + "/execlog";

    run_result x = qeb_as_nobody({"-xf", dir.file("u.qeb")}, out_dir());
    std::vector<std::string> seen = message_codes(x.err);
    // Holds seen by reference, so it counts in the codes of whichever run was last stored there.
    auto count = [&](const char* code) { return std::count(seen.begin(), seen.end(), code); };
    EXPECT_EQ(count("W250"), 1) << x.err;  // the fifo
    EXPECT_EQ(count("W021"), 1) << x.err;  // the set-user-id bit of another owner
    EXPECT_EQ(count("W042"), 0) << x.err;  // what he restores is his own
    EXPECT_EQ(x.status, 1);
    struct stat st;
    ASSERT_EQ(stat((out_dir() + "/src/foreign").c_str(), &st), 0);
    // 04755 without its set-user-id bit: the file now belongs to the restoring user, and the bit
    // would have let others run it as him and not as its archived owner.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(read_all(out_dir() + "/src/foreign"), "someone else's");

    // -C: the same.
    system(("rm -rf '" + out_dir() + "/src'").c_str());
    x = qeb_as_nobody({"-C", "-xf", dir.file("u.qeb")}, out_dir());
    seen = message_codes(x.err);
    EXPECT_EQ(count("W042"), 0) << x.err;
    EXPECT_EQ(count("W021"), 1) << x.err;

    // Under a small file-size limit the large file is left out with W122.
    system(("rm -rf '" + out_dir() + "/src'").c_str());
    // Depending on the shell the limit counts units of 512 or 1024 bytes, 51200 or 102400 in all;
    // the file of 200000 bytes is over it either way, and the small ones fit.
    x = qeb_as_nobody({"-C", "-xf", dir.file("u.qeb")}, out_dir(), "ulimit -f 100;");
    seen = message_codes(x.err);
    EXPECT_EQ(count("W122"), 1) << x.err;
    EXPECT_EQ(read_all(out_dir() + "/src/big"), "<missing>");
    EXPECT_EQ(read_all(out_dir() + "/src/foreign"), "someone else's");

    // Root raises the limit for the file instead.
    system(("rm -rf '" + out_dir() + "/src'").c_str());
    // (the soft limit only: raising a hard limit needs a privilege this
    // machine may not give even to root)
    std::vector<std::string> argv = {"-c", "ulimit -S -f 100; exec '" + qeb_binary() + "' -xf '" +
                                               dir.file("u.qeb") + "'"};
    x = run_program("/bin/sh", argv, env.vars, out_dir());
    // Status 0 means not even a warning: for root the limit is not something to report.
    EXPECT_EQ(x.status, 0) << x.err << x.out;
    EXPECT_EQ(read_all(out_dir() + "/src/big").size(), 200000u);
}

TEST_F(ExtractE2E, HostileNamesAndLinksInAHandMadeArchive)
{
    dir.mkdir("outside");
    write_file(dir.file("outside/victim"), "precious");
    archive_writer w;
    auto add = [&](const std::string& path, uint32_t mode, const std::string& data = "",
                   const std::string& link = "", uint32_t mtime = 1200000000) {
        entry e;
        e.path = path;
        e.mode = mode;
        e.data = data;
        e.link = link;
        e.mtime = mtime;
        w.add(e);
    };
    // "outside" lies beside "out", so from there both of these names would reach it, one directly
    // and one by going down into "sub" first.
    add("../outside/dotdot", S_IFREG | 0644, "escaped");
    add("sub/../../outside/dotdot2", S_IFREG | 0644, "escaped");
    // Here the entry's own name is harmless and the link target leads out; a link made to it would
    // give the restored tree a second name for the victim.
    add("hard", S_IFREG | 0644, "", "../outside/victim");
    // The link itself is restored without a message. What counts is the next two entries, which
    // would pass through it, one of them making a directory on the way.
    add("lnk", S_IFLNK | 0777, "", dir.file("outside"));
    add("lnk/planted", S_IFREG | 0644, "through the link");
    add("lnk/newdir/planted", S_IFREG | 0644, "through the link");
    add("flnk", S_IFLNK | 0777, "", "../outside/victim");
    // Newer than the link, so the time rule lets it replace it. Opening the existing name for
    // writing would follow the link and overwrite the victim.
    add("flnk", S_IFREG | 0644, "into the target", "", 1300000000);  // replaces the link
    add("ok/file", S_IFREG | 0644, "fine");
    w.finish();
    w.save(dir.file("hostile.qeb"));

    run_result x = qeb({"-xf", dir.file("hostile.qeb")}, out_dir());
    // In the order of the entries: W253 for the two names with ".." and the hard link, W254 for
    // the two names below the symbolic link.
    EXPECT_EQ(message_codes(x.err), (std::vector<std::string>{"W253", "W253", "W253", "W254", "W254"}))
        << x.err;
    EXPECT_EQ(x.status, 1);
    EXPECT_EQ(read_all(dir.file("outside/victim")), "precious");
    DIR* d = opendir(dir.file("outside").c_str());
    int names = 0;
    // Counts the names that do not begin with a dot; only the victim may be there.
    while (dirent* e = readdir(d))
        names += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(names, 1);
    EXPECT_EQ(read_all(out_dir() + "/ok/file"), "fine");
    EXPECT_EQ(read_all(out_dir() + "/flnk"), "into the target");
}

TEST_F(ExtractE2E, AbsolutePathsBelowTheCurrentDirectoryWithPA)
{
    archive_writer w;
    entry e;
    e.path = "/etc/qeb-restore-test";
    e.data = "relative now";
    e.mtime = 1200000000;
    // The entry is reused for all three files, and the last is a hard link to the first, hence the
    // count of two.
    e.nlink = 2;
    w.add(e);
    e.path = "//etc/qeb-restore-test2";  // a name the translation cannot take
    w.add(e);
    e.path = "/etc/qeb-restore-link";
    e.link = "/etc/qeb-restore-test";
    w.add(e);
    w.finish();
    w.save(dir.file("abs.qeb"));
    run_result x = qeb({"-PA", "-xf", dir.file("abs.qeb")}, out_dir());
    EXPECT_EQ(message_codes(x.err), std::vector<std::string>{"W241"}) << x.err;
    EXPECT_EQ(read_all(out_dir() + "/etc/qeb-restore-test"), "relative now");
    // The target of the link has to be translated like the names: /etc/qeb-restore-test itself is
    // not there, as checked below, so linking to the archived target would fail.
    EXPECT_EQ(read_all(out_dir() + "/etc/qeb-restore-link"), "relative now");
    EXPECT_NE(x.out.find("[I215] translating \"/\" to \"./\""), std::string::npos) << x.out;
    EXPECT_NE(access("/etc/qeb-restore-test", F_OK), 0);
    EXPECT_NE(access("/etc/qeb-restore-test2", F_OK), 0);
}

TEST_F(ExtractE2E, OverlongLastComponentIsShortened)
{
    // One character more than a name may have. The digits and "YZ" stand out from the run of x, so
    // the expected 0123456789AYZ shows which ends of the name are kept.
    std::string component = "0123456789" + std::string(244, 'x') + "YZ";  // 256 characters
    archive_writer w;
    entry e;
    e.path = "dir/" + component;
    e.data = "long named";
    e.mtime = 1200000000;
    w.add(e);
    w.finish();
    w.save(dir.file("long.qeb"));
    run_result x = qeb({"-xf", dir.file("long.qeb")}, out_dir());
    EXPECT_EQ(message_codes(x.err), std::vector<std::string>{"W204"}) << x.err;
    EXPECT_NE(x.err.find("changed to \"dir/0123456789AYZ\""), std::string::npos) << x.err;
    EXPECT_EQ(read_all(out_dir() + "/dir/0123456789AYZ"), "long named");
}

TEST_F(ExtractE2E, TranslationTables)
{
    dir.mkdir("src/sub");
    // Each file holds its own archived name, so its contents tell where it came from after it has
    // been moved.
    for (const char* name : {"src/a", "src/b", "src/sub/c"})
        write_file(dir.file(name), name);
    ASSERT_EQ(qeb({"-cf", dir.file("t.qeb"), "src"}).status, 0);

    // Both entries fit src/sub/c, and "src/sub" has to win: through "src" the file would end up as
    // restored/sub/c.
    dir.write("table", "# moved\nsrc/sub moved/deeper\nsrc restored\n");
    run_result x = qeb({"-T", dir.file("table"), "-xf", dir.file("t.qeb")}, out_dir());
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(read_all(out_dir() + "/restored/a"), "src/a");
    EXPECT_EQ(read_all(out_dir() + "/moved/deeper/c"), "src/sub/c");
    EXPECT_EQ(code_count(x.out, "I215"), 2) << x.out;  // once per entry used
    // The help report of level 2 shows the table in the order it is used.
    x = qeb({"-hh", "-T", dir.file("table")});
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.out, "**** pathname translation table ****\n\n\"src/sub\" ==> \"moved/deeper\"\n"
                     "\"src\" ==> \"restored\"\n");

    // Two messages are expected, for the first two lines; the third adds none.
    dir.write("bad", "src ../up\nsrc/x\n/q /r/../s f\n");
    x = qeb({"-T", dir.file("bad"), "-xf", dir.file("t.qeb")}, out_dir());
    EXPECT_EQ(message_codes(x.err), (std::vector<std::string>{"E219", "E219"})) << x.err;
    EXPECT_NE(x.err.find("translation table error 'src ../up' : dangerous translation"), std::string::npos);
    EXPECT_NE(x.err.find("translation table error 'src/x' : missing 2nd field"), std::string::npos);
    EXPECT_EQ(x.status, 2);

    x = qeb({"-T", dir.file("missing"), "-xf", dir.file("t.qeb")}, out_dir());
    EXPECT_EQ(message_codes(x.err), std::vector<std::string>{"E218"});
    EXPECT_EQ(x.status, 2);

    // A translation that leaves no name, and one that does not fit.
    std::string to;
    // Five components of 200 letters and a slash make 1005 characters, and 16 more bring it to
    // 1021. The entry "src/su" also fits "src/sub", so the directory becomes 1022 characters long,
    // but its file ends in "b/c" and reaches 1024, one above the limit of 1023.
    for (int i = 0; i < 5; ++i)
        to += std::string(200, static_cast<char>('k' + i)) + "/";
    to += std::string(1021 - to.size(), 'p');
    dir.write("odd", "src/a ./\nsrc/su " + to + "\n");
    x = qeb({"-T", dir.file("odd"), "-xf", dir.file("t.qeb")}, out_dir());
    std::vector<std::string> seen = message_codes(x.err);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"W217", "W241"})) << x.err;
    EXPECT_EQ(read_all(out_dir() + "/" + to + "b/c"), "<missing>");
}

TEST_F(ExtractE2E, RawDeviceContentsGoBackOntoTheDevice)
{
    ASSERT_EQ(system(("truncate -s 256k '" + dir.file("disk.img") + "'").c_str()), 0);
    run_result attach = run_program("/usr/sbin/losetup", {"-f", "--show", dir.file("disk.img")},
                                    env.vars, dir.path);
    ASSERT_EQ(attach.status, 0) << attach.err;
    // losetup prints the name of the device it chose, followed by a line end that must not become
    // part of the name.
    std::string device = attach.out.substr(0, attach.out.find('\n'));
    std::string pattern = pattern_data(131072, 5);
    auto device_write = [&](const std::string& data) {
        int fd = open(device.c_str(), O_WRONLY | O_CLOEXEC);
        ssize_t n = fd >= 0 ? pwrite(fd, data.data(), data.size(), 0) : -1;
        if (fd >= 0)
            close(fd);
        return n == static_cast<ssize_t>(data.size());
    };
    // Only the first 128 KiB of the 256 KiB device are compared, the range that the line in
    // "qebraw" gives.
    auto device_read = [&]() { return read_all(device).substr(0, 131072); };
    // From here to the detaching below the checks are EXPECT, which let the test go on; an ASSERT
    // would return and leave the loop device attached.
    EXPECT_TRUE(device_write(pattern));
    dir.write("qebraw", "# device  end  block  start\n" + device + " 128k 4k 0\n");

    run_result c = qeb({"-c", "-r", device, "-f", dir.file("raw.qeb")});
    EXPECT_EQ(c.status, 0) << c.err;
    // Clears the range after archiving, so the pattern can come back only through the restore.
    EXPECT_TRUE(device_write(std::string(131072, '\0')));
    // Writing the device made its node newer than the archive: -u b allows it.
    run_result x = qeb({"-xv", "-ub", "-r", device, "-f", dir.file("raw.qeb")}, out_dir());
    // Read while the image is still attached; after the next line the device has no contents to
    // compare.
    std::string restored = device_read();
    run_program("/usr/sbin/losetup", {"-d", device}, env.vars, dir.path);
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_NE(x.out.find(device), std::string::npos) << x.out;
    // Compared outside the macro so that a failure does not print both 128 KiB strings.
    EXPECT_TRUE(restored == pattern);
}

TEST_F(ExtractE2E, SparseFilesComeBackWithHolesUnlessTheSizeGivenToSIsLarger)
{
    dir.mkdir("src");
    make_sparse(dir.file("src/sparse"), 6 << 20);
    ASSERT_EQ(qeb({"-cZf", dir.file("s.qeb"), "src"}).status, 0);
    // The file is 6 MiB long: above a threshold of 1m it keeps its holes, below one of 100m it is
    // written in full and W247 says so.
    struct { std::vector<std::string> options; bool holes; std::vector<std::string> codes; } cases[] = {
        {{}, true, {}},
        {{"-S", "1m"}, true, {}},
        {{"-S", "100m"}, false, {"W247"}},  // not above the threshold: written in full
    };
    for (const auto& c : cases) {
        system(("rm -rf '" + out_dir() + "/src'").c_str());
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-xf", dir.file("s.qeb")});
        run_result x = qeb(args, out_dir());
        EXPECT_EQ(message_codes(x.err), c.codes) << x.err;
        std::string data = read_all(out_dir() + "/src/sparse");
        // Equal in every case, since holes read as zeros; only the space taken on disk, checked
        // below, tells the cases apart.
        EXPECT_EQ(data, read_all(dir.file("src/sparse")));
        struct stat st;
        ASSERT_EQ(stat((out_dir() + "/src/sparse").c_str(), &st), 0);
        EXPECT_EQ(st.st_blocks * 512 < (1 << 20), c.holes) << st.st_blocks;
    }
}
