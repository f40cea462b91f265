#include "fuzz_run.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "codec/compression.h"
#include "create/create.h"
#include "sys/timed.h"
#include "select/name_tree.h"
#include "device/autoscan.h"
#include "device/blockio.h"
#include "config/devtab.h"
#include "device/raw.h"
#include "device/recover.h"
#include "device/volume.h"
#include "format/block.h"
#include "base/end_run.h"
#include "base/messages.h"
#include "app/startup.h"
#include "base/session.h"
#include "base/signals.h"
#include "app/dialogue.h"
#include "restore/decompress.h"
#include "restore/diff.h"
#include "restore/extract.h"
#include "select/patterns.h"
#include "restore/read_pass.h"
#include "select/translate.h"
#include "sys/remote.h"

// ---------------------------------------------------------------------------
// Registration (replay test)

static std::vector<fuzz_target_info>& registry()
{
    static std::vector<fuzz_target_info> targets;
    return targets;
}

fuzz_registration::fuzz_registration(const char* name, fuzz_init_entry init, fuzz_entry entry)
{
    registry().push_back({name, init, entry});
}

const std::vector<fuzz_target_info>& fuzz_targets()
{
    return registry();
}

// ---------------------------------------------------------------------------
// The password and group databases
//
// Start-up reads both databases on every run. Through the system's name
// services (files, then systemd's user database on this kind of machine)
// that costs a hundred file opens per run, more than the rest of a run, so
// the fuzz targets serve the entries of /etc/passwd and /etc/group from
// memory, read once, through the same enumeration calls.

namespace {
struct password_copy {
    std::string name;
    passwd entry;
};
struct group_copy {
    std::string name;
    group entry;
};
std::vector<password_copy> passwords;
std::vector<group_copy> groups;
size_t password_next, group_next;
bool databases_read;

void read_databases()
{
    if (databases_read)
        return;
    databases_read = true;
    if (FILE* f = fopen("/etc/passwd", "r")) {
        while (passwd* p = fgetpwent(f))
            passwords.push_back({p->pw_name, *p});
        fclose(f);
    }
    if (FILE* f = fopen("/etc/group", "r")) {
        while (group* g = fgetgrent(f))
            groups.push_back({g->gr_name, *g});
        fclose(f);
    }
    static char empty[] = "";
    static char* no_members[] = {nullptr};
    for (password_copy& p : passwords) {
        p.entry.pw_name = p.name.data();
        p.entry.pw_passwd = p.entry.pw_gecos = p.entry.pw_dir = p.entry.pw_shell = empty;
    }
    for (group_copy& g : groups) {
        g.entry.gr_name = g.name.data();
        g.entry.gr_passwd = empty;
        g.entry.gr_mem = no_members;
    }
}
}  // namespace

extern "C" void setpwent()
{
    read_databases();
    password_next = 0;
}
extern "C" passwd* getpwent()
{
    read_databases();
    return password_next < passwords.size() ? &passwords[password_next++].entry : nullptr;
}
extern "C" void endpwent() {}
extern "C" void setgrent()
{
    read_databases();
    group_next = 0;
}
extern "C" group* getgrent()
{
    read_databases();
    return group_next < groups.size() ? &groups[group_next++].entry : nullptr;
}
extern "C" void endgrent() {}

// ---------------------------------------------------------------------------
// Session

static std::string scratch;             // the scratch directory
static FILE* null_stream;               // where the run's output and messages go
static bool show_output;                // QEB_FUZZ_SHOW: the real streams instead
static std::set<int> baseline_fds;      // descriptors open before the input now running
static bool fuzzer_state_saved;         // the fuzzer's dispositions and timer below are taken
static struct sigaction fuzzer_alarm;   // the fuzzer's time-out handler and timer,
static struct itimerval fuzzer_timer;   // put back after each input
static bool fuzzer_timer_saved;
static struct sigaction fuzzer_int, fuzzer_quit, fuzzer_pipe;
static std::atomic<long> input_started_ms{0};  // when the input now running began, 0 none
static pthread_t main_thread;
static int saved_stdin = -1;            // the process's standard input, put back after each input

// Thrown by the exit hook: the run ended with this status.
struct run_ended {
    int status;
};

static void end_run_here(int status)
{
    throw run_ended{status};
}

static long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The program's time limits (open, read, the id lists) use the alarm clock
// themselves and leave it as a one-shot at best, so the fuzzer's own
// time-out may be gone after an input. The watchdog notices an input that
// runs far too long, first with the alarm signal the fuzzer's handler turns
// into a time-out report, then by aborting.
static void watchdog()
{
    long limit_ms = 12000;
    if (const char* given = getenv("QEB_FUZZ_HANG_SECONDS"))
        limit_ms = atol(given) * 1000;
    long signalled_for = 0;  // start of the input the alarm was sent for
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        long started = input_started_ms.load();
        if (started == 0)
            continue;
        long running = now_ms() - started;
        if (running > limit_ms && signalled_for != started) {
            fprintf(stderr, "==qeb fuzz== input running for %ld ms: hang\n", running);
            signalled_for = started;
            pthread_kill(main_thread, SIGALRM);
        } else if (running > limit_ms + 5000) {
            fprintf(stderr, "==qeb fuzz== input still running after %ld ms: abort\n", running);
            abort();
        }
    }
}

// Make every mount but our own read-only in a private mount namespace, so
// that an extraction that escaped its directory cannot write anywhere else.
// A tmpfs of the namespace's own over /dev/shm (which holds the scratch
// directory, gone with the process) and the current directory (where the
// fuzzer keeps its corpus and artifacts) stay writable. Not over /tmp: the
// source tree, its corpora and the build may well live there (a clean clone
// of CI), and a mount over it would hide them. Returns true when in place.
static const char SANDBOX_SCRATCH[] = "/dev/shm";

static bool enter_sandbox()
{
    if (unshare(CLONE_NEWNS) != 0)
        return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    // Mount point and the flags a remount must keep (one that drops
    // nosuid, nodev or noexec is refused).
    std::vector<std::pair<std::string, unsigned long>> points;
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point, options;
        fields >> id >> parent >> devno >> root >> point >> options;
        unsigned long keep = 0;
        if (options.find("nosuid") != std::string::npos)
            keep |= MS_NOSUID;
        if (options.find("nodev") != std::string::npos)
            keep |= MS_NODEV;
        if (options.find("noexec") != std::string::npos)
            keep |= MS_NOEXEC;
        points.emplace_back(point, keep);
    }
    for (const auto& [point, keep] : points) {
        if (point.rfind("/proc", 0) == 0 || point.rfind("/sys", 0) == 0)
            continue;
        mount(nullptr, point.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | keep, nullptr);
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) && mount(cwd, cwd, nullptr, MS_BIND, nullptr) == 0)
        mount(nullptr, cwd, nullptr, MS_REMOUNT | MS_BIND, nullptr);
    struct stat shm;
    return stat(SANDBOX_SCRATCH, &shm) == 0 && S_ISDIR(shm.st_mode) &&
           mount("qebfuzz", SANDBOX_SCRATCH, "tmpfs", 0, "size=1g,mode=1777") == 0;
}

void fuzz_session_start(const char* target, bool sandbox)
{
    show_output = getenv("QEB_FUZZ_SHOW") != nullptr;
    // Memory-backed, so that writing the archives of a million inputs
    // never waits for a disk shared with other work.
    const char* base = getenv("QEB_FUZZ_SCRATCH");
    struct stat shm;
    bool sandboxed = sandbox && enter_sandbox();
    if (sandboxed)
        base = SANDBOX_SCRATCH;
    else if (sandbox)
        fprintf(stderr, "qeb fuzz: no private mount namespace (%s); extracting without it\n",
                strerror(errno));
    if (!base)
        base = stat("/dev/shm", &shm) == 0 && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    scratch = std::string(base) + "/qeb-fuzz-" + target + "-" + std::to_string(getpid());
    mkdir(scratch.c_str(), 0700);
    atexit([] {
        fuzz_empty_dir(scratch);
        rmdir(scratch.c_str());
    });
    mkdir(fuzz_path("work").c_str(), 0700);
    // The fuzzer's own temporary files (the control file of a merge) stay
    // in scratch; in the sandbox, where every process has a scratch of its own,
    // in the current directory that the processes of a merge share.
    char cwd[4096];
    setenv("TMPDIR", sandboxed && getcwd(cwd, sizeof cwd) ? cwd : scratch.c_str(), 1);

    // Every side file and log the program could use points into scratch,
    // never at the machine's own.
    setenv("QEBTAB", fuzz_path("qebtab").c_str(), 1);
    fuzz_write_file(fuzz_path("qebtab"), "", 0);
    setenv("QEBEXECLOG", "", 1);
    setenv("QEBTMPDIR", scratch.c_str(), 1);
    setenv("QEBCATDIR", (scratch + "/").c_str(), 1);
    setenv("QEBREMOVELOG", fuzz_path("removelog").c_str(), 1);
    setenv("QEBSMARTREST", fuzz_path("smartrest").c_str(), 1);
    setenv("QEBXPAT", fuzz_path("xpat").c_str(), 1);
    setenv("QEBRAW", fuzz_path("raw").c_str(), 1);
    for (const char* name : {"QEBDEV", "MOUNTCMD", "UNMOUNTCMD", "QEBTABONLY", "MATCHLEVEL",
                             "MAXFILENAMELEN", "ZBUFSIZE", "ZINBUFSIZE", "ZOUTBUFSIZE",
                             "QEBMAXWARNINGS", "QEBMAXERRORS", "OVERWRITEPROTECT"})
        unsetenv(name);
    setenv("QEB_TEST_FAST_SLEEP", "1", 1);
    if (chdir(fuzz_path("work").c_str()) != 0)
        fprintf(stderr, "qeb fuzz: cannot enter %s\n", fuzz_path("work").c_str());

    read_databases();
    saved_stdin = fcntl(0, F_DUPFD_CLOEXEC, 10);
    null_stream = fopen("/dev/null", "w");
    end_run_instead_of_exit(end_run_here);
    install_app_interfaces();
    main_thread = pthread_self();
    if (getenv("QEB_FUZZ_NO_WATCHDOG") == nullptr) {
        std::thread(watchdog).detach();
    }
}

const std::string& fuzz_scratch()
{
    return scratch;
}

std::string fuzz_path(const std::string& name)
{
    return scratch + "/" + name;
}

int fuzz_write_file(const std::string& path, const void* data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
    return 0;
}

static int remove_one(const char* path, const struct stat*, int, struct FTW* at)
{
    if (at->level == 0)
        return 0;
    if (remove(path) != 0) {
        // A directory restored without write or search permission.
        chmod(path, 0700);
        remove(path);
    }
    return 0;
}

void fuzz_empty_dir(const std::string& dir)
{
    // Directories restored without permissions are opened up first, so the
    // walk can enter them.
    nftw(dir.c_str(), [](const char* path, const struct stat* st, int kind, struct FTW*) {
        if (kind == FTW_D || kind == FTW_DNR || (st && S_ISDIR(st->st_mode)))
            chmod(path, 0700);
        return 0;
    }, 64, FTW_PHYS);
    nftw(dir.c_str(), remove_one, 64, FTW_DEPTH | FTW_PHYS);
}

int fuzz_stdin_from(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int moved = dup2(fd, 0);
    close(fd);
    return moved < 0 ? -1 : 0;
}

std::vector<std::string> fuzz_split(const uint8_t* data, size_t size, size_t count)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (parts.size() + 1 < count) {
        const void* nul = memchr(data + at, 0, size - at);
        if (!nul)
            break;
        size_t end = static_cast<size_t>(static_cast<const uint8_t*>(nul) - data);
        parts.emplace_back(reinterpret_cast<const char*>(data + at), end - at);
        at = end + 1;
    }
    parts.emplace_back(reinterpret_cast<const char*>(data + at), size - at);
    while (parts.size() < count)
        parts.emplace_back();
    return parts;
}

// ---------------------------------------------------------------------------
// Run state

static std::set<int> open_fds()
{
    std::set<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return fds;
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = atoi(e->d_name);
        if (fd != own)
            fds.insert(fd);
    }
    closedir(d);
    return fds;
}

// Every run-wide record and module state the targets reach, as a fresh
// process has them.
static void reset_run_state()
{
    reset_base_for_tests();
    reset_config_for_tests();
    devtab_source_name = fuzz_path("qebtab");
    devtab_fallback_path = fuzz_path("no-such-qebtab");
    run_ctx.pid = getpid();
    run_ctx.start_time = time(nullptr);
    run_ctx.batch = true;
    run_ctx.background = true;
    run_ctx.out = show_output ? stdout : null_stream;
    run_ctx.err = show_output ? stderr : null_stream;

    reset_sys_for_tests();
    reset_format_for_tests();
    reset_codec_for_tests();
    reset_select_for_tests();
    reset_device_for_tests();
    reset_create_for_tests();
    reset_restore_for_tests();
    reset_app_for_tests();
    // An input that ended inside a held step left the hold in place.
    for (int i = 0; i < 64; ++i)
        release_interrupts();
}

// Put back what an input may have left behind: the archive and any other
// descriptor opened while it ran, the signal dispositions and the fuzzer's timer.
static void tidy_after_run()
{
    try {
        close_archive();
    } catch (const run_ended&) {
    }
    for (int fd : open_fds())
        if (!baseline_fds.count(fd))
            close(fd);
    if (saved_stdin >= 0)
        dup2(saved_stdin, 0);
    sigaction(SIGINT, &fuzzer_int, nullptr);
    sigaction(SIGQUIT, &fuzzer_quit, nullptr);
    sigaction(SIGPIPE, &fuzzer_pipe, nullptr);
    if (fuzzer_timer_saved) {
        sigaction(SIGALRM, &fuzzer_alarm, nullptr);
        setitimer(ITIMER_REAL, &fuzzer_timer, nullptr);
    } else {
        alarm(0);
    }
    if (null_stream) {
        fflush(null_stream);
        clearerr(null_stream);
    }
}

int fuzz_run(const std::function<void()>& body)
{
    // Descriptors opened between inputs (the sanitizers' symbolizer) are
    // not the input's to close.
    baseline_fds = open_fds();
    if (!fuzzer_state_saved) {
        fuzzer_state_saved = true;
        struct itimerval timer;
        if (getitimer(ITIMER_REAL, &timer) == 0 && timer.it_interval.tv_sec > 0) {
            fuzzer_timer = timer;
            sigaction(SIGALRM, nullptr, &fuzzer_alarm);
            fuzzer_timer_saved = true;
        }
        sigaction(SIGINT, nullptr, &fuzzer_int);
        sigaction(SIGQUIT, nullptr, &fuzzer_quit);
        sigaction(SIGPIPE, nullptr, &fuzzer_pipe);
    }
    reset_run_state();
    input_started_ms = now_ms();
    int status = -1;
    try {
        body();
    } catch (const run_ended& ended) {
        status = ended.status;
    }
    tidy_after_run();
    reset_run_state();
    input_started_ms = 0;
    return status;
}

void fuzz_program(const std::vector<std::string>& args, const char* program)
{
    std::vector<std::string> words;
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());
    startup(argc, argv.data());
    // Start-up gave the run the real streams; the run keeps quiet.
    if (!show_output) {
        run_ctx.out = null_stream;
        run_ctx.err = null_stream;
    }
    run_passes();
    end_run();
}
