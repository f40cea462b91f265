// Volumes and media changes: opening and closing the archive device, the
// operator dialogue of a media change, the administrator's mount, unmount
// and format commands, overwrite protection, and the checks that each new
// volume read is the expected volume of the expected archive in the byte
// order it was written.
#include "device/volume.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/datesize.h"
#include "device/autoscan.h"
#include "device/blockio.h"
#include "device/dblbuf.h"
#include "config/devtab.h"
#include "base/end_run.h"
#include "base/messages.h"
#include "base/privilege.h"
#include "base/session.h"
#include "base/signals.h"
#include "base/operator.h"
#include "device/blockio.h"
#include "sys/child.h"
#include "sys/remote.h"
#include "sys/timed.h"

volume_state vol_state;

static bool mounted;                 // MOUNTCMD succeeded and no unmount has run since
static std::string mounted_device;   // the device MOUNTCMD was run for
static int mounted_volume;           // the volume number (from 1) passed to it
static bool unmount_failed;          // an UNMOUNTCMD ended with a non-zero status
static std::string unmount_failed_device;  // the device of that failure
static int unmount_failed_status;    // and its exit status
static int device_cursor = 0;        // position in the -f device list: a run starts on the first
static bool truncate_pending;        // the open archive file still holds an earlier archive
static int media_change_target = -1; // the volume switch_media is opening the device for, -1 none
static int volume_opening = 0;       // the volume (from 0) the open under way is for, told to MOUNTCMD

static bool creating()
{
    return session.pass_letter == 'c';
}

static const char* archive_name()
{
    return session.archive_name.c_str();
}

// The directory that holds path may be written (through the device switch,
// so a remote archive is checked on its host). W057 names the directory.
static bool directory_writable(const char* path)
{
    const char* slash = strrchr(path, '/');
    std::string dir = !slash ? std::string(".")
                      : slash == path ? std::string("/")
                                      : std::string(path, static_cast<size_t>(slash - path));
    if (dev_access(dir.c_str(), W_OK) == 0)
        return true;
    report_message(57, dir.c_str());
    return false;
}

// Open the archive device (timed, with retries). A local name is opened
// with the invoking user's rights, so that the checks made before with the
// real ids hold for the open itself: a name that leads elsewhere by then (a
// link put there after the check) opens nothing the operator could not open
// himself. A remote device is opened by a remote shell that runs with the
// real ids anyway. Returns the descriptor or -1 (errno set).
static int open_device(const char* name, int flags, mode_t mode, int attempts)
{
    return timed_dev_open_retry(name, flags, mode, ar_dev.opentimeout, attempts);
}

// The archive can be positioned block by block: a regular file, or a device
// whose entry declares a seek granularity of at most one block.
static bool seekable(bool regular)
{
    if (run_opts.never_seek || session.double_buffering)
        return false;
    if (regular)
        return true;
    return current_device && current_device->seek > 0 && current_device->seek <= ARCHIVE_BLOCK_SIZE;
}

// A pipe between this run and another process holds PIPE_BYTES, so that
// the two take turns a few times a megabyte rather than every few buffers.
// Where the system keeps its default (a lower limit for this user), the
// pipe is left as it is. Returns nothing.
static constexpr int PIPE_BYTES = 1 << 20;
static void widen_pipe(int fd)
{
#ifdef F_SETPIPE_SZ
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && fcntl(fd, F_GETPIPE_SZ) < PIPE_BYTES)
        fcntl(fd, F_SETPIPE_SZ, PIPE_BYTES);
#else
    (void)fd;
#endif
}

// The archive is standard input or output ("-"): no positioning, no
// time limits, a copy of the descriptor. Returns false after E002.
static bool open_standard_stream(int v, const char* name)
{
    *volume_cell = v;
    ar_dev.standard_stream = true;
    ar_dev.random_access = false;
    ar_dev.gathers = true;
    ar_dev.iotimeout = 0;
    ar_dev.opentimeout = 0;
    ar_dev.openretries = 0;
    ar_dev.iowait = 0;
    ar_dev.fd = dev_dup(creating() ? STDOUT_FILENO : STDIN_FILENO);
    if (ar_dev.fd < 0) {
        report_message(2, name);
        return false;
    }
    widen_pipe(ar_dev.fd);
    vol_state.open_time = time(nullptr);
    return true;
}

// What may be done with the archive name before it is opened: whether it
// exists and may be written (W057) or read (W058), the open flags, whether
// it is a regular file, and the overwrite check of a medium about to be
// written. *empty_later: an existing archive file is emptied only once the
// medium is accepted. Returns true when the open must not be tried.
static bool check_before_open(const char* name, bool remote, bool openrw, int* flags, bool* regular,
                              bool* empty_later)
{
    bool exists = dev_access(name, F_OK) == 0;
    bool failed = false;
    *flags = O_RDONLY;
    if (creating()) {
        if (exists) {
            if (dev_access(name, W_OK) != 0) {
                report_message(57, name);
                failed = true;
            }
            *flags = openrw ? O_RDWR : O_WRONLY;
            // A remote name always passes the existence test (only its host
            // could tell), so the open itself must create a new file there,
            // as the remote form of creat does; a device is not affected.
            if (remote)
                *flags |= O_CREAT;
        } else {
            failed = !directory_writable(name);
            *flags = O_WRONLY | O_CREAT;
            ar_dev.created = true;
        }
    } else if (!exists) {
        failed = true;
    } else if (dev_access(name, R_OK) != 0) {
        report_message(58, name);
        failed = true;
    }

    struct stat st;
    *regular = false;
    if (exists && !failed && !remote && stat(name, &st) == 0)
        *regular = S_ISREG(st.st_mode);
    // An existing archive file is emptied only once the medium is accepted
    // for writing (truncate_accepted_archive): the first-volume question
    // offers to quit while the data on it is still there.
    *empty_later = false;
    if (exists && !failed && creating()) {
        *empty_later = *regular;
        if (dev_access(name, R_OK) != 0)
            report_message(58, name);
        else
            overwrite_check();
    }
    return failed;
}

// What the open descriptor says of the archive: positioning, a regular
// file, a pipe that gathers short reads; a new archive file given to the
// invoking user. Returns nothing.
static void note_open_descriptor(bool regular, bool local)
{
    struct stat st;
    ar_dev.random_access = seekable(regular);
    ar_dev.regular_file = local && regular;
    ar_dev.gathers = local && fstat(ar_dev.fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    if (ar_dev.created && regular && local) {
        // A new archive file belongs to whoever runs the program, not to root.
        if (fchown(ar_dev.fd, run_ctx.real_uid, run_ctx.real_gid) != 0)
            errno = 0;
    }
}

// Double buffering: set up once per writing pass (later volumes are the
// second process's), at every open when reading (a fresh reader per
// volume). The entry's shared memory limits are taken by the set-up; when
// it fails (E085) the run goes on without. Returns nothing.
static void set_up_double_buffering_for_open()
{
    if (dbli_set_up_in_pass())
        return;
    vol_state.open_time = time(nullptr);
    bool active = session.double_buffering && !ar_dev.random_access;
    if (dbli_setup(active, !ar_dev.reading) != 0) {
        report_message(85);
        session.double_buffering = false;
        dbli_setup(false, !ar_dev.reading);
    }
}

bool open_archive(int v)
{
    medium_position_unknown();
    const char* name = archive_name();
    const device_entry* e = current_device;
    ar_dev.iotimeout = e ? e->iotimeout : 0;
    ar_dev.opentimeout = e ? e->opentimeout : 3600;
    ar_dev.openretries = e ? e->openretries : 1;
    ar_dev.iowait = e ? e->iowait : 0;
    bool openrw = e && (e->flags & DEV_OPENRW);
    ar_dev.reading = !creating();
    ar_dev.created = false;
    setup_device_switch(name, &rmtsh, &rmtsvr);
    bool remote = is_remote_name(name);

    if (session.archive_name == "-")
        return open_standard_stream(v, name);
    ar_dev.standard_stream = false;
    ar_dev.gathers = false;

    // A media change opens with the volume it leaves still current (the
    // overwrite check compares against it); the mount command is told the
    // volume wanted, which is the same one again when a refused medium is
    // replaced.
    volume_opening = media_change_target >= 0 ? media_change_target : v;
    if (mount_volume(name) != 0)
        end_run();
    *volume_cell = v;

    int flags = O_RDONLY;
    bool regular = false, empty_later = false;
    if (check_before_open(name, remote, openrw, &flags, &regular, &empty_later)) {
        report_message(2, name);
        return false;
    }

    forget_read_window();
    ar_dev.fd = open_device(name, flags, 0666, ar_dev.openretries);
    int open_errno = errno;
    vol_state.device_changed = false;
    bool local = ar_dev.fd >= 0 && !is_remote_fd(ar_dev.fd);
    if (ar_dev.fd >= 0) {
        struct stat st;
        if (local && fstat(ar_dev.fd, &st) == 0)
            regular = S_ISREG(st.st_mode);
        if (ar_dev.iowait > 0)
            sleep(static_cast<unsigned>(ar_dev.iowait));
    }
    if (ar_dev.fd < 0) {
        eject_medium();
        errno = open_errno;
        report_message(2, name);
        return false;
    }
    truncate_pending = empty_later;
    note_open_descriptor(regular, local);
    set_up_double_buffering_for_open();
    vol_state.open_time = time(nullptr);
    *volume_cell = v;
    return true;
}

void close_archive()
{
    medium_position_unknown();
    if (ar_dev.fd < 0)
        return;
    truncate_pending = false;  // not accepted: the file keeps what it held
    if (vol_state.volume_finished) {
        run_reset_command(current_device != nullptr && current_device->resetcmd_set
                              ? current_device->resetcmd.c_str()
                              : nullptr);
        vol_state.volume_finished = false;
    }
    if (!ar_dev.reading && current_device && current_device->endnulls > 0) {
        archive_block* zeros = autoscan_buffer();
        if (zeros) {
            uint32_t room = autoscan_buffer_size();
            int count = current_device->endnulls;
            if (static_cast<uint32_t>(count) > room)
                count = static_cast<int>(room);
            memset(zeros, 0, static_cast<size_t>(count));
            if (timed_dev_write(ar_dev.fd, zeros, static_cast<size_t>(count), ar_dev.iotimeout) != count)
                report_message(211, count);
        }
    }
    forget_read_window();
    if (dev_close(ar_dev.fd) != 0 && current_device && !(current_device->flags & DEV_IGNORECLOSE)) {
        report_message(3, archive_name());
        report_message(131);
    }
    ar_dev.fd = -1;
    ar_dev.iotimeout = 0;
    ar_dev.opentimeout = 3600;
    ar_dev.openretries = 1;
}

void truncate_accepted_archive()
{
    if (!truncate_pending || ar_dev.fd < 0)
        return;
    truncate_pending = false;
    // Should the file not shrink, the new archive still starts at its first
    // block and ends with its end-of-archive block; what lies behind that is
    // never read as part of it.
    if (ftruncate(ar_dev.fd, 0) != 0)
        errno = 0;
}

void eject_medium()
{
    if (!current_device || !(current_device->flags & DEV_EJECT))
        return;
    int fd = ar_dev.fd;
    if (fd < 0) {
        fd = open_device(archive_name(), O_RDONLY, 0, 1);
        if (fd < 0)
            return;
    }
    // The platform offers no eject request: the request counts as done,
    // without effect, so E086 cannot arise here.
    if (fd != ar_dev.fd)
        dev_close(fd);
}

static int failed_opens;  // consecutive media changes whose open failed

// The buffer size in use cannot follow a new device entry in the middle of
// an archive, except where a reader may still choose it.
static bool buffer_size_may_change()
{
    if (!ar_dev.random_access || session.buffer_size_fixed)
        return false;
    if (session.pass_letter == 't')
        return session.media_size_known && !run_opts.never_seek;
    return session.pass_letter == 'g';
}

// The buffer-size warnings of a media change to another device entry.
static void check_new_entry_buffer_size()
{
    const device_entry* e = current_device;
    if (!e)
        return;
    auto round_up = [](uint32_t bytes) {
        return (bytes + ARCHIVE_BLOCK_SIZE - 1) / ARCHIVE_BLOCK_SIZE * ARCHIVE_BLOCK_SIZE;
    };
    if (!session.buffer_size_fixed && round_up(e->bufsize) != session.buffer_size && !buffer_size_may_change())
        report_message(83, session.buffer_size, round_up(e->bufsize));
    if (e->maxbufsize != 0 && e->maxbufsize < session.buffer_size) {
        report_message(8, static_cast<int>(session.buffer_size / 1024), static_cast<int>(e->maxbufsize / 1024));
        if (!session.buffer_size_fixed && round_up(e->maxbufsize) != session.buffer_size && !buffer_size_may_change())
            report_message(83, session.buffer_size, round_up(e->maxbufsize));
    }
}

// The archive stays open across a media change: one device is named and
// its entry says that the drive keeps its descriptor while the operator
// changes the medium. Never for a regular file: the medium of a file cannot
// be changed under its descriptor, and kept open the next volume would be
// written over this one in the same file. Closed, the next volume is opened
// again like any other, with the checks of what the file holds.
static bool stays_open_for_next_medium()
{
    if (session.device_count > 1 || !current_device || !(current_device->flags & DEV_NOREOPEN))
        return false;
    struct stat st;
    bool regular = ar_dev.fd >= 0 && !is_remote_fd(ar_dev.fd) && fstat(ar_dev.fd, &st) == 0 &&
                   S_ISREG(st.st_mode);
    return !regular;
}

void switch_media(int v, const char* routine)
{
    medium_position_unknown();
    if (dbli_active() && !ar_dev.reading && !run_ctx.is_dbl_child) {
        // The second process holds the device and changes the medium; the
        // main process only follows the new volume (which its recovery may
        // have reached already, or passed).
        dbli_request(DBLI_CHANGE_VOLUME, v);
        if (*volume_cell < v)
            *volume_cell = v;
        ar_pos.blocks_on_volume = 0;
        ar_pos.volume_check_pending = true;
        ar_pos.byte_order_check_pending = true;
        vol_state.swap_bytes = false;
        vol_state.swap_halves = false;
        if (session.media_size_known && session.media_size != 0 && !vol_state.end_inferred)
            ar_pos.volume_start = static_cast<int64_t>(v) * session.media_size;
        else
            ar_pos.volume_start = ar_pos.first_block_in_buffer;
        vol_state.end_inferred = false;
        dbli_follow_media_changes();
        return;
    }
    ar_pos.volume_arithmetic = !vol_state.end_inferred;
    eject_medium();
    bool closed = false;
    if (!stays_open_for_next_medium()) {
        close_archive();
        closed = true;
    }
    unmount_volume(3);
    bool changed = request_volume(v);
    vol_state.device_changed = changed;
    if (changed || closed) {
        check_new_entry_buffer_size();
        close_archive();
        media_change_target = v;
        bool opened = open_archive(*volume_cell);
        media_change_target = -1;
        if (!opened) {
            // Asked again; the first-volume question of ar_open still follows.
            // When nobody is asked (a mount command loads the media) and the
            // medium never opens, the same attempt limit as for questions
            // ends the run instead of retrying for ever.
            if (++failed_opens >= TTY_ATTEMPT_LIMIT) {
                report_message(196);
                end_run();
            }
            switch_media(v, strcmp(routine, "ar_open") == 0 ? routine : "switch_media");
            return;
        }
        failed_opens = 0;
    }
    if (changed)
        qfwrite();
    *volume_cell = v;
    ar_pos.blocks_on_volume = 0;
    forget_alignment();
    ar_pos.volume_check_pending = true;
    ar_pos.byte_order_check_pending = true;
    vol_state.swap_bytes = false;
    vol_state.swap_halves = false;
    if (ar_dev.reading)
        ar_pos.valid = false;
    if (session.media_size_known && session.media_size != 0 && !vol_state.end_inferred)
        ar_pos.volume_start = static_cast<int64_t>(v) * session.media_size;
    else
        ar_pos.volume_start = ar_pos.first_block_in_buffer;
    report_message(166, v + 1, archive_name());
    vol_state.end_inferred = false;
    // ar_open puts its first-volume question next; any other change of
    // medium has had all the questions it gets.
    if (strcmp(routine, "ar_open") != 0)
        truncate_accepted_archive();
}

// A reader that moves on by more than one volume (positioning over a
// file's data) passes over the devices that hold the volumes in between,
// as it would have had it read them: the cycle then hands out the device
// of the volume wanted. When the list runs out before it, the cursor is
// left at its end, so that the operator is asked to load the volume on the
// first device. Returns nothing.
static void pass_over_devices(int v)
{
    int passed = v - *volume_cell - 1;
    if (!device_cycling() || *volume_cell < 0 || passed <= 0)
        return;
    int end = static_cast<int>(run_opts.devices.size()) - 1;
    device_cursor = device_cursor + passed > end ? end : device_cursor + passed;
}

bool request_volume(int v)
{
    pass_over_devices(v);
    saved_interrupts saved = save_interrupt_handlers();
    set_interrupts_fatal();
    // A name refused after its lookup must not leave its entry behind.
    device_entry saved_entry = dev_entry;
    device_entry* saved_current = current_device;
    char answer[PATH_BUF];
    bool named = false;
    for (int round = 1;; ++round) {
        if (round > 10) {
            report_message(196);
            end_run();
        }
        poll_signals();
        answer[0] = '\0';
        medium_for_volume(v + 1, archive_name(), answer, sizeof answer);
        answer[sizeof answer - 1] = '\0';
        if (answer[0] == '\0') {
            if (run_ctx.no_name_confirm || nameconfirm(archive_name(), false))
                break;
            continue;
        }
        if (device_lookup(answer) || run_ctx.no_name_confirm) {
            named = true;
            break;
        }
        report_message(133, answer, "qebtab");
        if (!gparams.QEBTABONLY && nameconfirm(answer, true)) {
            named = true;
            break;
        }
        dev_entry = saved_entry;
        current_device = saved_current;
    }
    restore_interrupt_handlers(saved);
    if (named)
        session.archive_name = answer;
    return named;
}

// Make the first device of the -f list the archive device, with its own
// table entry, as start-up chose it. Returns nothing.
static void start_on_first_device()
{
    const char* first = first_device();
    if (!first || session.archive_name == first)
        return;
    session.archive_name = first;
    device_lookup(first);  // its entry, or none, as at start-up
}

void announce_pass(const char* pass_name)
{
    bool ejects = current_device && (current_device->flags & DEV_EJECT);
    bool ask = ejects || ar_pos.last_volume > 0;
    // The volumes went to the devices of the list one by one, so volume 1
    // is on the first device: every pass starts there, and cycling follows
    // the volumes again, without a question.
    if (device_cycling() && !vol_state.devices_used_up && !ejects) {
        if (ask)
            report_message(114, pass_name);
        start_on_first_device();
        return;
    }
    if (!ask)
        return;
    report_message(114, pass_name);
    // Once the list has started over, its first device holds a later
    // volume (or the medium was ejected): the operator must load volume 1
    // there. With the cursor after the last device the prompt proposes the
    // first one; that alone does not make the list used up.
    if (device_cycling()) {
        bool used_up = vol_state.devices_used_up;
        device_cursor = static_cast<int>(run_opts.devices.size());
        request_volume(0);
        vol_state.devices_used_up = used_up;
        return;
    }
    request_volume(0);
}

// A mount command can be run: executable, or a symbolic link.
static bool command_runnable(const char* path)
{
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
        return true;
    return access(path, X_OK) == 0 && stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

void check_mount_commands()
{
    bool failed = false;
    if (gparams.MOUNTCMD_set && !command_runnable(gparams.MOUNTCMD.c_str())) {
        report_message(225, "MOUNTCMD", gparams.MOUNTCMD.c_str());
        failed = true;
    }
    if (gparams.UNMOUNTCMD_set && !command_runnable(gparams.UNMOUNTCMD.c_str())) {
        report_message(225, "UNMOUNTCMD", gparams.UNMOUNTCMD.c_str());
        failed = true;
    }
    if (failed)
        end_run();
}

// The mount and unmount command line: the administrator's command as
// written, then the device name quoted so that no name can add a command.
static std::string mount_command_line(const std::string& command, const std::string& device,
                                      int volume, long kbytes)
{
    std::string quoted = shell_quote(device.c_str());
    std::vector<char> line(command.size() + quoted.size() + 64);
    snprintf(line.data(), line.size(), "%s %s %d %c %ld", command.c_str(), quoted.c_str(), volume,
             session.pass_letter, kbytes);
    return line.data();
}

int mount_volume(const char* device)
{
    int volume = session.pass_letter == 'e' ? estimate_volumes + 2 : volume_opening + 1;
    int status = 0;
    if (unmount_failed && unmount_failed_device == device) {
        report_message(243, device);
        status = unmount_failed_status;
    } else if (!mounted && gparams.MOUNTCMD_set) {
        mounted_device = device;
        mounted_volume = volume;
        std::string line = mount_command_line(gparams.MOUNTCMD, mounted_device, volume,
                                              2L * static_cast<long>(session.media_size));
        status = run_shell_command(line.c_str(), 0);
        mounted = status == 0;
    }
    if (status != 0)
        report_message(207, "MOUNTCMD", volume, device, status);
    return status;
}

void unmount_volume(int location)
{
    if (!mounted)
        return;
    if (gparams.UNMOUNTCMD_set) {
        if (ar_dev.fd >= 0)
            report_message(226, mounted_device.c_str(), location);
        std::string line = mount_command_line(gparams.UNMOUNTCMD, mounted_device, mounted_volume,
                                              2L * static_cast<long>(ar_pos.blocks_on_volume));
        int status = run_shell_command(line.c_str(), 0);
        if (status != 0) {
            unmount_failed = true;
            unmount_failed_device = mounted_device;
            unmount_failed_status = status;
            report_message(207, "UNMOUNTCMD", mounted_volume, mounted_device.c_str(), status);
        }
    }
    mounted = false;
}

void forget_mounted_volume()
{
    mounted = false;
}

void qfwrite()
{
    if (!creating() || session.device_count > 1 || !current_device ||
        !(current_device->flags & DEV_QFWRITE) || gparams.OVERWRITEPROTECT) {
        truncate_accepted_archive();
        return;
    }
    for (;;) {
        report_message(113, archive_name());
        int answer = tty_ask("(R)eload  (C)ontinue  (Q)uit  (S)hell", 'R', "CcQqRrSs");
        switch (answer | 0x20) {
        case 'q':
            report_message(201, "[qfwrite]");
            end_run();
        case 'r':
            switch_media(*volume_cell, "qfwrite");
            return;
        case 's':
            run_shell();
            continue;
        default:
            truncate_accepted_archive();
            return;
        }
    }
}

// An archive id is 12 lowercase hexadecimal digits; anything else read
// from a medium must not become part of a path that is removed.
static bool plain_archive_id(const char* id)
{
    if (strlen(id) != 12)
        return false;
    for (const char* p = id; *p; ++p)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')))
            return false;
    return true;
}

// Read the first block of the medium into the autoscan buffer, for its
// magic and creation time (both 0 when it could not be read). *opened is
// false when the device could not be opened. Returns the buffer, nullptr
// when there is none.
static archive_block* read_first_block(const char* name, bool regular, bool* opened, uint32_t* magic,
                                       uint32_t* artime)
{
    *magic = 0;
    *artime = 0;
    int fd = open_device(name, O_RDONLY, 0, ar_dev.openretries);
    *opened = fd >= 0;
    if (fd < 0)
        return nullptr;
    if (ar_dev.iowait > 0)
        sleep(static_cast<unsigned>(ar_dev.iowait));
    archive_block* buffer = autoscan_buffer();
    if (buffer) {
        memset(buffer, 0, ARCHIVE_BLOCK_SIZE);
        uint32_t room = autoscan_buffer_size();
        uint32_t want = room;
        if (seekable(regular))
            want = ARCHIVE_BLOCK_SIZE;
        else if (current_device && current_device->minbufsize)
            want = current_device->minbufsize;
        if (want > room)
            want = room;
        if (timed_dev_read(fd, buffer, want, ar_dev.iotimeout) == static_cast<ssize_t>(want)) {
            *magic = fromhex(buffer->bytes + OFF_MAGIC, 4);
            *artime = fromhex(buffer->bytes + OFF_ARTIME, 8);
        }
    }
    dev_close(fd);
    return buffer;
}

// Why the medium whose first block is buffer must not simply be
// overwritten: the reason shown with A199, empty when nothing speaks
// against it. *is_archive tells whether the block belongs to an archive no
// newer than this run; *writes is then that volume's write count.
static std::string overwrite_reason(const archive_block* buffer, uint32_t magic, uint32_t artime, time_t start,
                                    time_t oldest, bool* is_archive, uint32_t* writes)
{
    *is_archive = false;
    if (!(magic == MAGIC_ARCHIVE_HEADER || magic == MAGIC_FILE_DATA || magic == MAGIC_FILE_HEADER) ||
        static_cast<time_t>(artime) > start)
        return std::string();
    *is_archive = true;
    int volume = static_cast<int>(fromhex(buffer->bytes + OFF_VOLUME, 4));
    *writes = fromhex(buffer->bytes + OFF_WRITES, 4);
    // The archive id is the creation time and the writer's process id:
    // two runs started in the same second are different archives.
    uint32_t arpid = fromhex(buffer->bytes + OFF_ARPID, 4);
    bool same_archive = static_cast<time_t>(artime) == start &&
                        arpid == (static_cast<uint32_t>(run_ctx.pid) & 0xffff);
    bool unchanged = same_archive && volume == *volume_cell;
    bool recent = static_cast<time_t>(artime) > oldest;
    bool worn = gparams.MAXWRITES > 0 && *writes >= static_cast<uint32_t>(gparams.MAXWRITES);
    char text[160];
    if (unchanged)
        return "volume not changed";
    if (same_archive) {
        snprintf(text, sizeof text, "this is volume [%d] of current backup archive", volume + 1);
        return text;
    }
    if (worn) {
        snprintf(text, sizeof text, "volume has been written %d times, max write limit is %d times",
                 static_cast<int>(*writes), gparams.MAXWRITES);
        return text;
    }
    if (recent) {
        snprintf(text, sizeof text, "volume is from archive written on %s", date_text(artime).c_str());
        return text;
    }
    return std::string();
}

// The catalog of an archive about to be overwritten is out of date. In a
// catalog directory other than the built-in one, it is removed only as the
// invoking user could remove it. Returns nothing.
static void forget_overwritten_catalog(archive_block* first_block)
{
    const char* id = archive_id(first_block);
    if (!run_ctx.catalog_dir.empty() && plain_archive_id(id)) {
        std::string catalog = run_ctx.catalog_dir + id;
        remove_side_file(catalog.c_str(), run_ctx.catalog_dir == DEFAULT_CATALOG_DIR);
    }
}

int overwrite_check()
{
    if (!gparams.OVERWRITEPROTECT || !creating() || run_opts.skip_overwrite_protection)
        return 0;
    const char* name = archive_name();
    struct stat st;
    bool local = !is_remote_name(name) && stat(name, &st) == 0;
    bool regular = local && S_ISREG(st.st_mode);
    bool rewinds = current_device && !(current_device->flags & DEV_NOREWIND);
    if (!rewinds && !regular)
        return 0;
    // A pipe holds no earlier archive, and opening it to look would wait
    // for a writer that is never coming: the run itself is that writer.
    if (local && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        return 0;

    time_t start = run_ctx.start_time;
    time_t oldest = start - static_cast<time_t>(gparams.RECYCLEDAYS) * 86400;
    int result = 0;
    uint32_t writes = 0;
    archive_block* buffer = nullptr;
    for (;;) {
        poll_signals();
        bool opened = false;
        uint32_t magic = 0, artime = 0;
        buffer = read_first_block(name, regular, &opened, &magic, &artime);
        if (!opened) {
            result = -1;
            break;
        }
        bool is_archive = false;
        std::string reason = overwrite_reason(buffer, magic, artime, start, oldest, &is_archive, &writes);
        result = is_archive ? 1 : -1;
        rewind_wait(1);
        if (reason.empty())
            break;
        report_message(199, reason.c_str(), 7);
        report_message(200, "volume");
        int answer = tty_ask("(C)ontinue  (O)verwrite  (Q)uit", 'C', "OoCcQq") | 0x20;
        if (answer == 'q') {
            report_message(201, "[overwrite_check]");
            end_run();
        }
        if (answer == 'o')
            break;
    }

    if (result == 1) {
        forget_overwritten_catalog(buffer);
        volume_writes = static_cast<int>(writes) + 1;
    } else {
        volume_writes = 1;
    }
    return result;
}

// The label the operator gave with -L is the one on this block.
static bool volume_label_matches(archive_block* block)
{
    std::string label;
    if (!label_text(&label))
        return true;
    const unsigned char* field = label_field(block);
    if (!field)
        return false;
    return strncmp(reinterpret_cast<const char*>(field), label.c_str(), 64) == 0;
}

// A volume whose first block is damaged is still placed by the first
// sound block of this archive and volume in its first buffer. Returns
// nothing.
static void align_by_first_sound_block()
{
    int v = *volume_cell;
    int b = static_cast<int>(io_buffer_bytes / ARCHIVE_BLOCK_SIZE);
    for (int slot = 1; slot < b && v > 0; ++slot) {
        const archive_block* block = &io_buffer[slot];
        if (!chksum_ok(block) || (archive_artime != 0 && !archive_id_matches(block, archive_artime)))
            continue;
        if (static_cast<int>(fromhex(block->bytes + OFF_VOLUME, 4)) == v)
            align_volume(static_cast<int64_t>(fromhex(block->bytes + OFF_BLKNO, 8)) - slot, false);
        return;
    }
}

void check_volume()
{
    archive_block* block = &io_buffer[0];
    if (ar_pos.byte_order_check_pending && check_byte_order(block))
        apply_byte_order();
    if (!chksum_ok(block)) {
        if (ar_dev.reading)
            align_by_first_sound_block();
        return;
    }

    int current = *volume_cell;
    int found = static_cast<int>(fromhex(block->bytes + OFF_VOLUME, 4));
    bool taken_as_found = false;  // the medium was accepted as another volume than expected
    if (found != current) {
        if (found == 0 && current == -1) {
            report_message(240);
        } else if (found > 0 && session.pass_letter == 'g') {
            // header information is given for whatever volume is loaded
        } else if (session.quiet_volume_warnings && current == 0) {
            if (bad_vol(found, "C"))
                return;
        } else {
            session.quiet_volume_warnings = false;
            report_message(110, found + 1, current + 1);
            if (bad_vol(found, nullptr))
                return;
        }
        taken_as_found = *volume_cell == found;
    }
    bool ours = archive_artime == 0 || archive_id_matches(block, archive_artime);
    if (!ours) {
        report_message(112, date_text(archive_artime).c_str());
        if (bad_vol(found, nullptr))
            return;
    }
    if (ar_dev.reading && session.label_given && !vol_state.label_check_off) {
        bool first = vol_state.first_label_check;
        vol_state.first_label_check = false;
        if (!volume_label_matches(block)) {
            if (first) {
                report_message(246, found + 1);
                end_run();
            }
            if (TestReleaseLevel(block, 14, 2) >= 0) {
                report_message(246, found + 1);
                vol_state.label_check_off = true;
                if (bad_vol(found, nullptr))
                    return;
            }
        }
    }
    // Every block carries its number: a later volume of this archive is
    // placed where its first block says the writer put it, which is not
    // always where the last one ended (a buffer given up while writing
    // made the writer begin the volume after it).
    if (ar_dev.reading && ours && found > 0 && *volume_cell == found)
        align_volume(fromhex(block->bytes + OFF_BLKNO, 8), taken_as_found);
}

// Exchange the two bytes of every 16-bit pair of count bytes.
static void exchange_bytes(unsigned char* p, size_t count)
{
    for (size_t i = 0; i + 1 < count; i += 2) {
        unsigned char t = p[i];
        p[i] = p[i + 1];
        p[i + 1] = t;
    }
}

// Exchange the two 16-bit halves of every 32-bit word of count bytes.
static void exchange_halves(unsigned char* p, size_t count)
{
    for (size_t i = 0; i + 3 < count; i += 4) {
        unsigned char a = p[i], b = p[i + 1];
        p[i] = p[i + 2];
        p[i + 1] = p[i + 3];
        p[i + 2] = a;
        p[i + 3] = b;
    }
}

static bool block_is_sound(const archive_block* block)
{
    return chksum_ok(block) && magic_ok(block);
}

bool check_byte_order(archive_block* block)
{
    if (ar_pos.byte_order_check_pending) {
        ar_pos.byte_order_check_pending = false;
        vol_state.swap_bytes = false;
        vol_state.swap_halves = false;
        unsigned char* p = block->bytes;
        exchange_bytes(p, ARCHIVE_BLOCK_SIZE);
        if (block_is_sound(block))
            vol_state.swap_bytes = true;
        exchange_halves(p, ARCHIVE_BLOCK_SIZE);
        if (block_is_sound(block)) {
            // Valid only with both exchanges: both stay on, so that
            // apply_byte_order undoes exactly what the drive did.
            vol_state.swap_bytes = true;
            vol_state.swap_halves = true;
        }
        exchange_bytes(p, ARCHIVE_BLOCK_SIZE);
        if (block_is_sound(block)) {
            vol_state.swap_halves = true;
            vol_state.swap_bytes = false;
        }
        exchange_halves(p, ARCHIVE_BLOCK_SIZE);
    }
    return vol_state.swap_bytes || vol_state.swap_halves;
}

void apply_byte_order()
{
    if (!io_buffer)
        return;
    size_t bytes = io_buffer_bytes;
    if (vol_state.swap_bytes)
        exchange_bytes(io_buffer->bytes, bytes);
    if (vol_state.swap_halves)
        exchange_halves(io_buffer->bytes, bytes);
}

int bad_vol(int found, const char* preset)
{
    int answer;
    if (preset && preset[0])
        answer = preset[0];
    else
        answer = tty_ask("(R)eload  (C)ontinue  (S)hell  (Q)uit", 'R', "CcQqRrSs");
    switch (answer | 0x20) {
    case 'q':
        report_message(201, "[bad_vol]");
        end_run();
    case 'r': {
        int64_t t = ar_pos.blocks_on_volume;
        switch_media(*volume_cell, "bad_vol");
        t -= blocks_per_buffer();
        if (t < 0)
            t = 0;
        position_on_volume(t);
        fill_buffer();
        return 1;
    }
    case 'c': {
        archive_block* block = &io_buffer[0];
        if (!run_opts.media_size_given) {
            uint32_t blocks = fromhex(block->bytes + OFF_MSIZE_BLKS, 8);
            if (blocks == 0)
                blocks = (fromhex(block->bytes + OFF_MSIZE, 8) + ARCHIVE_BLOCK_SIZE - 1) / ARCHIVE_BLOCK_SIZE;
            session.media_size = blocks;
            session.media_size_known = blocks != 0;
        }
        int64_t size = session.media_size;
        ar_pos.first_block_in_buffer += static_cast<int64_t>(found - *volume_cell) * size;
        ar_pos.volume_start = static_cast<int64_t>(found) * size;
        ar_pos.loaded_buffer = ar_pos.first_block_in_buffer / blocks_per_buffer();
        *volume_cell = found;
        return 0;
    }
    case 's':
        run_shell();
        return bad_vol(found, nullptr);
    default:
        return 0;
    }
}

bool format_medium()
{
    if (!current_device || !current_device->fmtcmd_set)
        return false;
    close_archive();
    sleep(1);
    int status = run_shell_command(current_device->fmtcmd.c_str(), 7200);
    bool reopened = ar_dev.fd >= 0 || open_archive(*volume_cell);
    return status == 0 && reopened;
}

const char* first_device()
{
    device_cursor = 0;
    return run_opts.devices.empty() ? nullptr : run_opts.devices[0].c_str();
}

const char* next_device()
{
    ++device_cursor;
    if (device_cursor >= static_cast<int>(run_opts.devices.size())) {
        device_cursor = static_cast<int>(run_opts.devices.size());
        vol_state.devices_used_up = true;
        return nullptr;
    }
    return run_opts.devices[static_cast<size_t>(device_cursor)].c_str();
}

// The position of the -f list cursor.
int device_list_cursor()
{
    return device_cursor;
}

// Put the -f list cursor at a position taken from device_list_cursor.
void set_device_list_cursor(int cursor)
{
    device_cursor = cursor;
}

bool device_cycling()
{
    return session.device_count > 1 && run_opts.devices.size() > 1;
}

// Copy text into a caller's buffer of size bytes, cut to fit. Returns nothing.
static void copy_name(char* to, int size, const char* text)
{
    if (size <= 0)
        return;
    snprintf(to, static_cast<size_t>(size), "%s", text);
}

// The device for the next volume. With several -f devices the next one is
// taken without a question until the list is used up; then the first is
// proposed. Without a mount command the operator confirms, may type a
// label (creating) or a new device. new_device receives the device to use,
// or stays empty to keep the current one. Returns nothing.
void medium_for_volume(int volume, const char* current_device, char* new_device, int size)
{
    copy_name(new_device, size, "");
    bool cycling = device_cycling();
    std::string current = current_device ? current_device : "";
    std::string proposed = current;
    if (cycling) {
        if (const char* next = next_device()) {
            copy_name(new_device, size, next);
            return;
        }
        proposed = first_device();
        copy_name(new_device, size, proposed.c_str());
    }
    if (gparams.MOUNTCMD_set || gparams.UNMOUNTCMD_set)
        return;

    copy_name(new_device, size, "");
    tty_newmedia(volume, proposed.c_str(), new_device, size);
    if (size > 0 && new_device[0] == '\0') {
        // Continue: on the proposed device, where cycling goes on. When that
        // is the device in use already, there is nothing to change.
        if (proposed != current)
            copy_name(new_device, size, proposed.c_str());
        return;
    }
    // A device of the operator's own ends the cycling through the list.
    if (cycling) {
        session.device_count = 0;
        first_device();
        report_message(203);
    }
}
