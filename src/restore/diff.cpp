// Differences, inspection and header information. Mode d compares each
// selected archive entry with the file of the same name on disk, as deeply
// as the number of -d options asks; mode i reads every data block so that
// checksum and sequence errors surface; mode g prints the archive header or
// shows the archive catalog. Nothing here changes the file system, except
// the times -a puts back and the temporary copy of the catalog.
#include "restore/diff.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include "base/datesize.h"
#include "restore/decompress.h"
#include "device/file_status.h"
#include "config/devtab.h"
#include "device/blockio.h"
#include "format/block.h"
#include "base/progress.h"
#include "base/messages.h"
#include "base/ids.h"
#include "base/privilege.h"
#include "base/session.h"
#include "base/signals.h"
#include "base/operator.h"
#include "restore/extract.h"
#include "restore/file_writer.h"

uint32_t diff_bits;        // difference set of the file being compared
bool diff_file_present;    // its disk file was there and could be read

static bool header_info_shown;  // the header information has been printed in this run

// One bit of the difference set with its two report texts, in report order.
struct difference_text {
    uint32_t bit;
    const char* short_text;
    const char* long_text;
};

static const difference_text difference_texts[] = {
    {DIFF_MODE, "mode", "file access mode"},
    {DIFF_INODE, "inode", "inode number"},
    {DIFF_HOST_DEVICE, "host-device", "host device (filesystem)"},
    {DIFF_DEVICE_NUMBER, "major/minor-device", "major/minor device number"},
    {DIFF_NLINKS, "nlinks", "number of links"},
    {DIFF_UID, "uid", "user id"},
    {DIFF_GID, "gid", "group id"},
    {DIFF_SIZE, "size", "file size"},
    {DIFF_MTIME, "mtime", "time of last modification"},
    {DIFF_CONTENTS, "contents", "file contents"},
    {DIFF_SYMLINK, "symlink", "contents of symbolic link"},
};

// Stored sizes above this get the countdown of -j.
static const int64_t COUNTDOWN_FROM = 500000;

// Disk data is read this many block payloads at a time, so that a large
// file costs one read per stretch rather than one per block.
static const int PIECES_PER_READ = 32;
// The most of the archive looked at ahead for a file compared elsewhere:
// what stays in the processor's caches between its read and its copy
// (larger stretches made the reading thread slower than it was without).
static constexpr int64_t COMPARE_LOOK_AHEAD = 64 << 10;

// File types, by the type bits of a mode word.
static uint32_t file_type(uint32_t mode)
{
    return mode & S_IFMT;
}

// The record carries a link target (hard or symbolic link).
static bool has_link(const file_info* file)
{
    return file->has_header_linkname || (file->linkname != nullptr && file->linkname[0] != 0);
}

// ---------------------------------------------------------------------------
// Comparison

// 1 when the areas differ, 0 when equal; misuse is E034 and counts as a
// difference, so that a comparison never passes by mistake.
int bdiff(const void* a, const void* b, long count)
{
    if (a == nullptr || b == nullptr || count < 0) {
        report_message(34, "bdiff");
        return 1;
    }
    return memcmp(a, b, static_cast<size_t>(count)) != 0 ? 1 : 0;
}

// Add the attribute differences at the level of -d: archived value against
// disk value. The access time is never compared. Returns nothing.
// The differences themselves, for the archived status a (and link target
// stored) against the disk's d (and its link target, null when none).
// Returns them.
static uint32_t attribute_differences(const file_stat& a, const char* stored, const file_stat& d,
                                      const char* target)
{
    uint32_t diff_bits = 0;
    const int level = run_opts.difference_level;
    const uint32_t type = file_type(a.mode);

    if (level >= 2 && (a.mode & 0xffff) != (d.mode & 0xffff))
        diff_bits |= DIFF_MODE;
    if (level >= 4) {
        if (a.ino != d.ino)
            diff_bits |= DIFF_INODE;
        if (a.dev != d.dev)
            diff_bits |= DIFF_HOST_DEVICE;
    }
    if ((type == S_IFCHR || type == S_IFBLK) && level >= 3 && a.rdev != d.rdev)
        diff_bits |= DIFF_DEVICE_NUMBER;

    if (type == S_IFLNK) {
        // A disk object that is no longer a link has no target to match.
        if (file_type(d.mode) != S_IFLNK)
            target = nullptr;
        if (stored == nullptr)
            stored = "";
        if (level >= 2 && (target == nullptr || strcmp(stored, target) != 0))
            diff_bits |= DIFF_SYMLINK;
    } else {
        // The header keeps the link count as a 16-bit value.
        bool nlink_differs = static_cast<int16_t>(a.nlink) != static_cast<int16_t>(d.nlink);
        int nlink_level = type == S_IFDIR ? 3 : 2;
        if (level >= nlink_level && nlink_differs)
            diff_bits |= DIFF_NLINKS;
    }

    if (level >= 2) {
        if (a.uid != d.uid)
            diff_bits |= DIFF_UID;
        if (a.gid != d.gid)
            diff_bits |= DIFF_GID;
    }

    if (type == S_IFREG) {
        if (a.size != d.size)
            diff_bits |= DIFF_SIZE;
        if (level >= 2 && a.mtime != d.mtime)
            diff_bits |= DIFF_MTIME;
    } else {
        if (type != S_IFDIR && type != S_IFLNK && level >= 4 && a.size != d.size)
            diff_bits |= DIFF_SIZE;
        if (level >= 4 && a.mtime != d.mtime)
            diff_bits |= DIFF_MTIME;
    }
    return diff_bits;
}

void diff_attributes(file_info* archived, file_info* disk)
{
    if (archived == nullptr || disk == nullptr) {
        report_message(34, "diff_attributes");
        return;
    }
    diff_bits |= attribute_differences(archived->stat, archived->linkname, disk->stat, disk->linkname);
}

// The archived data held in the header block: after the long names in the
// record's copy of the long-name area, or in the current block when the
// record has no copy. Returns nullptr when the stored size does not fit.
static const unsigned char* inheader_data(const file_info* file)
{
    if (!header_data_fits(file))
        return nullptr;
    int offset = header_data_offset(file);
    if (file->longnames != nullptr)
        return file->longnames + (offset - LONGNAMES_OFFSET);
    archive_block* header = block_io.current_block != nullptr ? block_io.current_block()
                            : (block_io.seek && block_io.current) ? block_io.seek(block_io.current())
                                                                  : nullptr;
    return header != nullptr ? header->bytes + offset : nullptr;
}

// Compare uncompressed archived data with the disk file open on fd, piece by
// piece; stops at the first difference and leaves the remaining data blocks
// to the read pass. Returns nothing.
static void compare_plain_data(file_info* archived, file_info* disk, int fd)
{
    static unsigned char disk_data[BLOCK_DATA_SIZE * PIECES_PER_READ];  // one stretch of the disk file
    int64_t left = archived->stat.size;
    const unsigned char* in_header = nullptr;
    if (archived->flags & F_INHEADER) {
        in_header = inheader_data(archived);
        if (in_header == nullptr) {
            diff_bits |= DIFF_CONTENTS;  // a header that cannot hold its data
            return;
        }
    }
    int64_t offset = 0;  // bytes of the file compared so far
    while (left > 0) {
        poll_signals();
        long want = left < static_cast<int64_t>(sizeof disk_data) ? static_cast<long>(left)
                                                                   : static_cast<long>(sizeof disk_data);
        long got = read_disk(fd, disk_data, want);
        if (got < 0) {
            report_message(18, disk->path);
            diff_file_present = false;
            return;
        }
        if (got < want) {  // the file shrank since it was examined
            diff_bits |= DIFF_CONTENTS;
            return;
        }
        for (long done = 0; done < got; done += BLOCK_DATA_SIZE) {
            long piece = got - done < BLOCK_DATA_SIZE ? got - done : BLOCK_DATA_SIZE;
            const unsigned char* stored;
            if (in_header != nullptr) {
                stored = in_header + offset + done;
            } else {
                archive_block* block = block_io.next();
                if (block == nullptr) {
                    diff_bits |= DIFF_CONTENTS;
                    return;
                }
                block_io.read(archived);
                stored = block->bytes + BLOCK_HEADER_SIZE;
            }
            if (bdiff(stored, disk_data + done, piece)) {
                diff_bits |= DIFF_CONTENTS;
                return;
            }
        }
        offset += got;
        left -= got;
    }
}

// Compare the archived data with the disk file of the same size, opened
// for reading at name in the directory at (the disk record's path when
// name is null; E016 when it cannot be opened; with read_checked false a
// refusal of the open is the read check's W058, as no check was made
// before it). Only the file examined is read: a symbolic link at its name
// is not followed, and an object that another user put there since (his
// link to a file of root's, a fifo, a device) is closed unread (W258).
// Ends with the disk file closed and, with -a, its times put back through
// its descriptor. Returns nothing.
static void compare_contents(file_info* archived, file_info* disk, bool read_checked, int at,
                             const char* name)
{
    // With the invoking user's rights: the comparison must not tell him
    // about a file he could not read.
    if (name == nullptr) {
        at = AT_FDCWD;
        name = disk->path;
    }
    int fd = openat(at, name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno != ELOOP) {
        report_message(!read_checked && (errno == EACCES || errno == EPERM) ? 58 : 16, disk->path);
        diff_file_present = false;
        return;
    }
    if (fd < 0 || !same_object(fd, disk->stat)) {
        if (fd >= 0)
            close(fd);
        report_message(258, disk->path);
        diff_file_present = false;
        return;
    }
    if (archived->flags & (F_COMPRESSED | F_ZSTREAM)) {
        if (decompress_and_compare(archived, fd))
            diff_bits |= DIFF_CONTENTS;
    } else {
        compare_plain_data(archived, disk, fd);
    }
    reset_times(disk, fd);
    if (close(fd) != 0)
        report_message(17, disk->path);
}

// The I116 lines that report the difference set bits of the file at path:
// at verbosity 0 the quoted path and the short texts on one line,
// otherwise one line per difference with its long text. Returns them.
static std::vector<std::string> difference_lines(const char* path, uint32_t bits)
{
    std::vector<std::string> lines;
    if (bits == 0)
        return lines;
    // The name as listing lines show it (control characters visible).
    std::string shown(1, '"');
    shown += visible_text(path != nullptr ? path : "");
    shown += "\":";
    if (run_opts.verbosity == 0) {
        for (const difference_text& t : difference_texts)
            if (bits & t.bit)
                shown += std::string(" ") + t.short_text;
        lines.push_back(shown);
        return lines;
    }
    for (const difference_text& t : difference_texts)
        if (bits & t.bit)
            lines.push_back(shown + " " + t.long_text + " different");
    return lines;
}

void report_differences(const file_info* file)
{
    for (const std::string& line : difference_lines(file != nullptr ? file->path : nullptr, diff_bits))
        report_message(116, line.c_str());
}

// A comparison made on the writer thread (restore/file_writer.h): the
// archived status and a copy of the archived data, for the disk file at
// name in the held directory at.
struct compare_job {
    int at = AT_FDCWD;         // the directory it is examined and opened in
    std::string name;          // its name there
    std::string path;          // the entry's path
    file_stat archived;
    file_stat examined;        // what the examination found
    std::unique_ptr<unsigned char[]> stored;  // the archived data, not cleared first
    size_t stored_room = 0;    // bytes allocated for it
    size_t size = 0;
    stream_reading reading;    // where it lay in the archive
    int64_t pulled = 0;        // data blocks the comparison took, as one thread takes them
    uint32_t bits = 0;         // the differences found
    bool present = true;       // the disk file was there and could be read
    bool automount = false;    // QEBAUTOMOUNT, read by the reading thread
};

// Read and compare, as compare_plain_data does with the archive's blocks.
// Returns nothing.
static void compare_stored(compare_job& job, int fd, std::vector<writer_event>* events)
{
    unsigned char disk_data[BLOCK_DATA_SIZE * PIECES_PER_READ];
    size_t done = 0;
    while (done < job.size) {
        size_t want = job.size - done < sizeof disk_data ? job.size - done : sizeof disk_data;
        size_t got = 0;
        while (got < want) {
            ssize_t n = read(fd, disk_data + got, want - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                events->push_back(writer_event{18, errno});
                job.present = false;
                return;
            }
            if (n == 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (got < want) {
            job.bits |= DIFF_CONTENTS;
            return;
        }
        const unsigned char* stored = job.stored.get() + done;
        if (memcmp(disk_data, stored, want) != 0) {
            // One thread takes the blocks up to the first that differs.
            for (size_t at = 0; at < want; at += BLOCK_DATA_SIZE) {
                ++job.pulled;
                size_t piece = want - at < BLOCK_DATA_SIZE ? want - at : BLOCK_DATA_SIZE;
                if (memcmp(disk_data + at, stored + at, piece) != 0)
                    break;
            }
            job.bits |= DIFF_CONTENTS;
            return;
        }
        job.pulled += static_cast<int64_t>((want + BLOCK_DATA_SIZE - 1) / BLOCK_DATA_SIZE);
        done += want;
    }
}

// The data, as compare_contents compares it: the open that is the read
// check (only the object examined is read), the data, the close. Returns
// nothing.
static void compare_job_contents(compare_job& job, std::vector<writer_event>* events)
{
    int fd = openat(job.at, job.name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno != ELOOP) {
        events->push_back(writer_event{errno == EACCES || errno == EPERM ? 58 : 16, errno});
        job.present = false;
    } else if (fd < 0 || !same_object(fd, job.examined)) {
        if (fd >= 0)
            close(fd);
        events->push_back(writer_event{258, errno});
        job.present = false;
    } else {
        compare_stored(job, fd, events);
        if (close(fd) != 0)
            events->push_back(writer_event{17, errno});
    }
}

// The writer's part: all diff_file does once the entry is confirmed and
// listed, for a regular file: the examination (W012), the attributes, the
// data, and the difference lines. Returns nothing.
static void run_compare(void* data, std::vector<writer_event>* events)
{
    compare_job& job = *static_cast<compare_job*>(data);
    if (!examine_status(job.path.c_str(), job.at, job.name.c_str(), job.automount, &job.examined)) {
        events->push_back(writer_event{12, errno});
        job.present = false;
        return;
    }
    if (file_type(job.examined.mode) == S_IFLNK) {
        // The examination reads a link's target too (E072 when it is gone
        // meanwhile), though a regular file's comparison never uses it.
        char target[64];
        if (readlinkat(job.at, job.name.c_str(), target, sizeof target) < 0) {
            int error = errno;
            events->push_back(writer_event{72, error});
            events->push_back(writer_event{12, error});
            job.present = false;
            return;
        }
    }
    job.bits = attribute_differences(job.archived, nullptr, job.examined, nullptr);
    if (file_type(job.examined.mode) != S_IFREG) {
        job.bits |= DIFF_CONTENTS;  // nothing to read that could match, and nothing is opened
    } else if (job.archived.size != job.examined.size) {
        // Nothing is read, but a file he may not read is not compared.
        if (faccessat(job.at, job.name.c_str(), R_OK, 0) == 0) {
            job.bits |= DIFF_CONTENTS;
        } else {
            events->push_back(writer_event{58, errno});
            job.present = false;
        }
    } else {
        compare_job_contents(job, events);
    }
    for (std::string& line : difference_lines(job.path.c_str(), job.bits)) {
        writer_event e{116, 0};
        e.first = std::move(line);
        events->push_back(std::move(e));
    }
}

// The comparison's count, once its messages are out. Returns nothing.
static void compare_done(void* data)
{
    const compare_job& job = *static_cast<compare_job*>(data);
    if (job.bits != 0 || !job.present)
        ++run_stats.differences;
    file_writer_give_back(job.reading, job.pulled);
}

// Comparison records delivered, kept with their strings and data room for
// the next ones: a tree of small files hands thousands of them over, and
// allocating and freeing each one's parts took a tenth of the reading
// thread. Only the reading thread takes and gives them back (a record is
// let go on it once its messages are out).
static constexpr size_t SPARE_COMPARE_JOBS = 64;
static constexpr size_t SPARE_STORED_MAX = 256 << 10;
static std::vector<std::unique_ptr<compare_job>> spare_compare_jobs;

// A comparison record, a spare one where there is one; it goes back to
// the spares when let go. Returns it.
static std::shared_ptr<compare_job> fresh_compare_job()
{
    std::unique_ptr<compare_job> job;
    if (!spare_compare_jobs.empty()) {
        job = std::move(spare_compare_jobs.back());
        spare_compare_jobs.pop_back();
        job->bits = 0;
        job->present = true;
        job->pulled = 0;
    } else {
        job = std::make_unique<compare_job>();
    }
    return std::shared_ptr<compare_job>(job.release(), [](compare_job* done) {
        if (spare_compare_jobs.size() < SPARE_COMPARE_JOBS && done->stored_room <= SPARE_STORED_MAX)
            spare_compare_jobs.emplace_back(done);
        else
            delete done;
    });
}

// Hand the comparison of a regular file to the writer thread, examination
// and all, when its archived data is plain and lies in the header or in
// sound blocks that can be taken without a read one thread would not make
// (block_access::sound_ahead): taking them all, whatever the disk file
// turns out to be, leaves the run where the part a comparison uses would
// (the rest are passed over unread). The reading thread then never
// touches the disk file. Times put back (-a) are left to this thread.
// Returns true when handed.
static bool hand_comparison(file_info* archived, int at, const char* name)
{
    if (file_type(archived->stat.mode) != S_IFREG || has_link(archived) ||
        archived->flags & (F_COMPRESSED | F_ZSTREAM) || run_opts.time_reset_level ||
        block_io.sound_ahead == nullptr || at == AT_FDCWD)
        return false;
    int64_t size = archived->stat.size;
    const unsigned char* in_header = nullptr;
    int64_t blocks = 0;
    stream_reading reading;
    if (archived->flags & F_INHEADER) {
        in_header = inheader_data(archived);
        if (in_header == nullptr)
            return false;
    } else {
        blocks = (size + BLOCK_DATA_SIZE - 1) / BLOCK_DATA_SIZE;
        if (!sound_to_hand(archived, blocks, COMPARE_LOOK_AHEAD, &reading))
            return false;
    }
    if (!file_writer_usable())
        return false;
    std::shared_ptr<compare_job> job = fresh_compare_job();
    job->at = at;
    job->name = name;
    job->path = archived->path;
    job->archived = archived->stat;
    job->automount = gparams.QEBAUTOMOUNT;
    job->size = static_cast<size_t>(size);
    job->reading = reading;
    if (job->stored_room < job->size || job->stored == nullptr) {
        job->stored_room = job->size > 0 ? job->size : 1;
        job->stored.reset(new unsigned char[job->stored_room]);
    }
    unsigned char* to = job->stored.get();
    if (in_header != nullptr) {
        if (size > 0)
            memcpy(to, in_header, static_cast<size_t>(size));
    } else {
        take_sound_data(archived, to, size);
    }
    writer_job handed;
    handed.run = run_compare;
    handed.done = compare_done;
    handed.bytes = job->size;
    handed.path = archived->path;
    handed.data = std::move(job);
    file_writer_queue_job(std::move(handed));
    return true;
}

// Compare the archived data with the disk file: sizes first, then the data
// (through the decompressor for compressed entries). Ends with the disk
// file closed and, with -a, its times put back. Returns nothing.
void diff_contents(file_info* archived, file_info* disk)
{
    if (archived == nullptr || disk == nullptr || disk->path == nullptr) {
        report_message(34, "diff_contents");
        return;
    }
    if (archived->stat.size != disk->stat.size) {
        diff_bits |= DIFF_CONTENTS;
        return;
    }
    compare_contents(archived, disk, true, AT_FDCWD, nullptr);
}

// The directory that holds the disk files being compared, held open while
// entries of one directory follow one another.
static std::string held_dir_path;  // its path as the entries give it
static int held_dir_fd = -1;       // its descriptor (O_PATH), -1 when none

static void close_dir_act(const dir_act& act, std::vector<writer_event>*)
{
    close(act.fd);
}

// Close a held directory that comparisons handed to the writer thread may
// still open files in: behind them. Returns nothing.
static void let_go_of_dir(int fd)
{
    dir_act act;
    act.fd = fd;
    act.close = true;
    act.run = close_dir_act;
    if (!file_writer_queue_dir_act(act))
        close(fd);
}

// The directory that holds the disk file at path, and the file's name in
// it: the disk file is examined, opened and given its times back through
// that one descriptor, so that what is read is what was examined. The
// directory is opened by its path once for a run of entries in it. Returns
// its descriptor and sets *name, or returns AT_FDCWD with *name the whole
// path when the path has no last component or the directory cannot be
// opened (the examination then reports).
static int disk_dir(const char* path, const char** name)
{
    const char* slash = strrchr(path, '/');
    *name = path;
    if (slash != nullptr && slash[1] == '\0')
        return AT_FDCWD;
    std::string dir = slash == nullptr ? std::string(".") : slash == path ? std::string("/")
                                                                         : std::string(path, slash);
    if (held_dir_fd < 0 || dir != held_dir_path) {
        if (held_dir_fd >= 0)
            let_go_of_dir(held_dir_fd);
        held_dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        held_dir_path = dir;
        if (held_dir_fd < 0)
            return AT_FDCWD;
    }
    *name = slash == nullptr ? path : slash + 1;
    return held_dir_fd;
}


// The mode d handler: a named file (or one below a named path) that the
// operator confirms is compared with the disk file of the same name; a
// missing disk file or any difference counts the file as different.
// The archive catalog is a temporary file of the writing run, not part of
// the backup, and is passed over. Returns 0.
int diff_file(archive_block* header, file_info* file)
{
    (void)header;
    if (file == nullptr || file->path == nullptr)
        return 0;
    if (file->flags & F_CATALOG)
        return 0;
    if ((file->match != 2 && file->match != 3) || !tty_confirm("d", file))
        return 0;
    verbose_line(file, current_block(), current_volume());
    count_file_read(file_type(file->stat.mode) == S_IFREG);

    diff_bits = 0;
    diff_file_present = true;
    const char* name;
    int at = disk_dir(file->path, &name);
    if (hand_comparison(file, at, name))
        return 0;  // the writer reports and counts it
    // One examination tells whether the file is there (W012 when not, with
    // the system's reason) and gives its status.
    file_info disk;
    disk.path = file->path;
    if (!stat_file(&disk, false, at, name)) {
        report_message(12, file->path);
        ++run_stats.differences;
        return 0;
    }
    diff_attributes(file, &disk);
    if (file_type(file->stat.mode) == S_IFREG && !has_link(file)) {
        if (file_type(disk.stat.mode) != S_IFREG) {
            // No longer a regular file: nothing to read that could match,
            // and a fifo or device must not be opened.
            diff_bits |= DIFF_CONTENTS;
        } else if (file->stat.size != disk.stat.size) {
            // Nothing is read, but a file he may not read is not compared.
            if (known_file_access(&disk, R_OK, false, true, at, name) == 0)
                diff_bits |= DIFF_CONTENTS;
            else
                diff_file_present = false;
        } else {
            // The open is the read check.
            compare_contents(file, &disk, false, at, name);
        }
    }
    report_differences(file);
    if (diff_bits != 0 || !diff_file_present)
        ++run_stats.differences;
    return 0;
}

// ---------------------------------------------------------------------------
// Inspection

// The mode i handler: every data block of a named file the operator
// confirms is read through the block check, so that the read pass can
// report its checksum and sequence errors. Nothing is written. Returns 0.
int inspect_file(archive_block* header, file_info* file)
{
    (void)header;
    if (file == nullptr || file->path == nullptr)
        return 0;
    if ((file->match != 2 && file->match != 3) || !tty_confirm("i", file))
        return 0;
    count_file_read(file_type(file->stat.mode) == S_IFREG);
    verbose_line(file, current_block(), current_volume());

    int64_t blocks = file_data_blocks(file);
    if (blocks <= 0)
        return 0;
    int64_t stored = (file->flags & F_COMPRESSED) ? file->compressed_size : file->stat.size;
    bool countdown = run_opts.countdown && stored > COUNTDOWN_FROM;
    if (countdown)
        countdown_start("Bytes Remaining = ", stored);
    int64_t left = stored;
    for (int64_t n = 0; n < blocks; ++n) {
        poll_signals();
        if (countdown)
            countdown_step(left > 0 ? left : 0);
        if (block_io.next() == nullptr)
            break;
        block_io.read(file);
        left -= BLOCK_DATA_SIZE;
    }
    if (countdown)
        countdown_end();
    return 0;
}

// ---------------------------------------------------------------------------
// Header information

// A text field of at most width bytes, cut at its NUL.
static std::string field_text(const unsigned char* field, size_t width)
{
    const char* text = reinterpret_cast<const char*>(field);
    return std::string(text, strnlen(text, width));
}

// A text field of the archive header as a header information line shows
// it: control characters in their visible form, so that no field can end
// the line or start a forged one.
static std::string shown_field(const unsigned char* field, size_t width)
{
    return visible_text(field_text(field, width).c_str());
}

// Issue one header information line. Returns nothing.
static void info_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void info_line(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    append_report_line("%s", line);
    flush_report_line();
}

// Print the archive header information of the block, once per run; framed
// when another mode than g asks for it. For a block that is not an
// archive header the texts of the first volume are empty. Returns nothing.
void show_header_info(archive_block* block)
{
    if (header_info_shown)
        return;
    if (block == nullptr) {
        report_message(34, "show_header_info");
        return;
    }
    header_info_shown = true;
    const unsigned char* b = block->bytes;
    bool framed = session.pass_letter != 'g';
    bool archive_header = fromhex(b + OFF_MAGIC, 4) == MAGIC_ARCHIVE_HEADER;

    if (framed)
        info_line("**** archive header info ****");
    const unsigned char* label = label_field(block);
    info_line("label:\t\t%s", label ? shown_field(label, LABEL_FIELD_SIZE - 1).c_str() : "");
    uint32_t artime = fromhex(b + OFF_ARTIME, 8);
    if (artime == 0) {
        info_line("created:\tQeb Test Time");
    } else {
        info_line("created:\t%s", date_text(static_cast<time_t>(artime)).c_str());
    }
    info_line("artime:\t\t%09u", artime);
    info_line("archive_id:\t%s", archive_id(block));
    int volume = static_cast<int>(fromhex(b + OFF_VOLUME, 4));
    info_line("volume:\t\t%d", volume + 1);
    info_line("writes:\t\t%ld", static_cast<long>(fromhex(b + OFF_WRITES, 4)));
    info_line("release:\t%ld.%ld", static_cast<long>(fromhex(b + OFF_RELEASE, 4)),
              static_cast<long>(fromhex(b + OFF_LEVEL, 4)));
    info_line("variant:\t%ld", static_cast<long>(fromhex(b + OFF_VARIANT, 4)));
    info_line("bufsize:\t%ld", static_cast<long>(fromhex(b + OFF_BUFSIZE, 8)));
    info_line("msize:\t\t%lu", static_cast<unsigned long>(fromhex(b + OFF_MSIZE, 8)));
    info_line("msize_blks:\t%lu", static_cast<unsigned long>(fromhex(b + OFF_MSIZE_BLKS, 8)));
    if (volume == 0) {
        std::string serial, device, user, group, system[5], ident, command;
        if (archive_header) {
            serial = shown_field(b + OFF_AH_SERIAL, 16);
            device = shown_field(b + OFF_AH_DEVICE, 128);
            user = uid_to_name(fromhex(b + OFF_AH_USER, 8) & 0xffff);
            group = gid_to_name(fromhex(b + OFF_AH_GROUP, 8) & 0xffff);
            for (int i = 0; i < 5; ++i)
                system[i] = shown_field(b + OFF_AH_SYSTEM + 9 * i, 9);
            ident = shown_field(b + OFF_AH_QEB, 64);
            command = shown_field(b + OFF_AH_COMMAND_LINE, 100);
        }
        info_line("serial_number:\t%s", serial.c_str());
        info_line("device:\t\t%s", device.c_str());
        info_line("user:\t\t%s", user.c_str());
        info_line("group:\t\t%s", group.c_str());
        info_line("system:\t\t%s %s %s %s %s", system[0].c_str(), system[1].c_str(), system[2].c_str(),
                  system[3].c_str(), system[4].c_str());
        info_line("qeb:\t\t%s", ident.c_str());
        info_line("command_line:\t%s", command.c_str());
    }
    if (framed)
        info_line("**** end info ****");
}

// ---------------------------------------------------------------------------
// Archive catalog

// Show a text file on the output stream line by line. Returns 0, or -1 when
// it cannot be opened or read.
static int display_text_file(const char* path)
{
    // The name lies in a directory the operator chose: what is there by now
    // is shown only if he could read it himself.
    FILE* text = read_side_file(path, nullptr);
    if (text == nullptr)
        return -1;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, text)) >= 0) {
        poll_signals();
        if (length > 0 && line[length - 1] == '\n')
            line[--length] = '\0';
        append_report_line("%s", line);
        flush_report_line();
    }
    bool failed = ferror(text) != 0;
    free(line);
    fclose(text);
    return failed ? -1 : 0;
}

// The handler of -gg, given the archive's first file: the archive catalog
// is restored into a temporary file and shown; the file is removed after a
// good display and kept (W236) otherwise. Returns 0.
int show_catalog(archive_block* header, file_info* file)
{
    if (file == nullptr || !(file->flags & F_CATALOG)) {
        report_message(237);
        return 0;
    }
    // The temporary file is the invoking user's, private, whatever owner
    // and mode the archive gives the catalog.
    std::string name;
    int fd = make_temp_file(gparams.QEBTMPDIR, &name);
    if (fd < 0) {
        report_message(16, name.c_str());
        return 0;
    }
    char temp_path[PATH_BUF];
    snprintf(temp_path, sizeof temp_path, "%s", name.c_str());

    // The data goes into the file just made, through its descriptor; the entry keeps its own path, and
    // the block checks made on the way are handed back to the pass.
    file_info copy = *file;
    copy.path = temp_path;
    copy.fd = -1;
    copy.stat.uid = run_ctx.real_uid;
    copy.stat.gid = run_ctx.real_gid;
    copy.stat.mode = (copy.stat.mode & S_IFMT) | 0600;
    int restored = restore_data_to(header, &copy, fd);
    file->flags = (file->flags & ~(F_CHKSUM_ERROR | F_SEQ_ERROR)) |
                  (copy.flags & (F_CHKSUM_ERROR | F_SEQ_ERROR));
    file->checksum_errors = copy.checksum_errors;
    file->fblkno = copy.fblkno;

    if (restored == 0 && display_text_file(temp_path) == 0)
        unlink(temp_path);
    else
        report_message(236, temp_path);
    return 0;
}

// ---------------------------------------------------------------------------
// Labels

// 1 when the block's label field holds exactly the label (the -L label when
// label is nullptr; no label there compares as an empty text); 0 without -L
// or when they differ. The label is compared as far as a block can hold it.
int label_matches(archive_block* block, const char* label)
{
    if (!session.label_given || block == nullptr)
        return 0;
    std::string wanted;
    if (label != nullptr)
        wanted = label;
    else if (!label_text(&wanted))
        wanted.clear();
    if (wanted.size() > static_cast<size_t>(MAX_LABEL_LEN))
        wanted.resize(MAX_LABEL_LEN);
    const unsigned char* field = label_field(block);
    std::string found = field ? field_text(field, MAX_LABEL_LEN) : "";
    return found == wanted ? 1 : 0;
}

// Forget that the header information was shown; returns nothing.
void diff_reset_for_tests()
{
    header_info_shown = false;
    if (held_dir_fd >= 0)
        close(held_dir_fd);
    held_dir_fd = -1;
    held_dir_path.clear();
    diff_bits = 0;
    diff_file_present = false;
}

