// The archive creation pass. Blocks come one at a time from the archive's
// I/O buffer and are filled in place: a regular file's data is read straight
// into the payload of each data block, one read per block. Every file header
// is followed by exactly the number of data blocks it promises, whatever
// the reads return, so a reader never loses its way in the archive; what
// went wrong with a file is reported after it (W019, E194, W020, W128).
#include "create/create.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "codec/compression.h"
#include "codec/file_coder.h"
#include "create/compress.h"
#include "create/compress_pool.h"
#include "create/links.h"
#include "create/walk.h"
#include "select/name_tree.h"
#include "device/file_status.h"
#include "device/autoscan.h"
#include "device/blockio.h"
#include "config/devtab.h"
#include "device/raw.h"
#include "device/volume.h"
#include "format/block.h"
#include "base/progress.h"
#include "base/end_run.h"
#include "base/messages.h"
#include "base/session.h"
#include "base/signals.h"
#include "base/operator.h"
#include "base/privilege.h"
#include "select/patterns.h"
#include "sys/timed.h"

// Files larger than this get the -j countdown.
static constexpr int64_t PROGRESS_MIN_SIZE = 500000;
// Seconds the open of a file or raw device being archived may take.
static constexpr int ARCHIVE_OPEN_SECONDS = 60;
// Most data blocks filled by one read (the free slots of one I/O buffer).
static constexpr int MAX_RUN_BLOCKS = 64;

static file_info archive_record;                       // the archive: header and end-of-archive block
static char archive_path[PATH_BUF];                    // its path, the archive device name
static unsigned char archive_longnames[LONGNAMES_SIZE];  // its long-name area
static uint32_t file_ordinal;                          // filenum of the last file header written
static archive_block* header_block;                    // file header being filled (not yet stamped)
static bool catalog_active;                            // the -G catalog is part of this archive
static uint64_t catalog_dev, catalog_ino;              // its file, however the walk names it

// What happened to the data of the file being written.
static bool data_truncated;     // fewer bytes than recorded could be stored
static bool data_not_backed_up; // the first read failed: nothing of the file was stored
static bool read_error_reported; // E018 given for this file

// Scratch room for the grew-while-archiving read and the read check.
static unsigned char probe_buffer[BLOCK_DATA_SIZE];
// The grew-while-archiving read was made with the file's last data: the read
// that completed the data also asked for the probe, and this many bytes
// came beyond the data.
static bool probe_done;
static size_t probe_got;

// The file being written was read ahead by a worker: its data, and what
// the read met (the growth probe, the examination after it, the close),
// which the checks after the data take instead of the descriptor.
static const unsigned char* data_read_ahead;
static const read_outcome* read_ahead_outcome;

// True when the mode is a regular file with the set-group-id bit and no
// group execute permission (mandatory locking).
static bool locking_mode(uint32_t mode)
{
    return (mode & S_ISGID) && !(mode & S_IXGRP);
}

// A read of the file's data failed: E018 the first time for this file, and
// W232 for a file that may be locked. Returns nothing.
static void report_read_error(const file_info* file)
{
    if (read_error_reported)
        return;
    read_error_reported = true;
    report_message(18, file->path);
    if (locking_mode(file->stat.mode))
        report_message(232, file->path);
}

// Read up to count bytes of the file into buffer, going on after a partial
// read until the count is reached, the file ends or a read fails (an
// interrupted read is repeated). One call on a regular file in the normal
// case. Returns the bytes read; *failed tells a failed read from an end.
static size_t read_data(int fd, unsigned char* buffer, size_t count, bool* failed)
{
    size_t got = 0;
    *failed = false;
    while (got < count) {
        ssize_t n = read(fd, buffer + got, count - got);
        if (n < 0) {
            if (errno == EINTR) {
                poll_signals();
                continue;
            }
            *failed = true;
            break;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}

// Take the next block for a file header, clear it and encode the record
// into it; stamp it at once when asked (otherwise small-file data or the
// compressor still go in first). Returns nothing.
static void write_file_header(file_info* file, bool stamp)
{
    header_block = next_block();
    memset(header_block->bytes, 0, ARCHIVE_BLOCK_SIZE);
    encode_file_header(header_block, file);
    if (stamp)
        stamp_block(file, MAGIC_FILE_HEADER);
}

// Give the next file ordinal, the progress line and a file header stamped
// at once (nothing goes into it: a directory, link, device, fifo, or the
// header of a raw device whose data blocks follow). Returns nothing.
static void write_plain_header(file_info* file)
{
    file->fblkno = 0;
    file->filenum = ++file_ordinal;
    verbose_line(file, current_block(), current_volume());
    write_file_header(file, true);
}

// Put the file's data into the header block after the long names: the
// compressed bytes from memory, or the file's bytes read from the file.
// Returns nothing; a short or failed read is noted for the checks.
static void copy_data_into_header(file_info* file)
{
    unsigned char* at = header_block->bytes + header_data_offset(file);
    if (file->flags & F_COMPRESSED) {
        if (file->compressed != nullptr)
            memcpy(at, file->compressed, static_cast<size_t>(file->compressed_size));
        return;
    }
    size_t want = static_cast<size_t>(file->stat.size);
    if (data_read_ahead != nullptr) {
        memcpy(at, data_read_ahead, want);
        return;
    }
    bool failed = false;
    size_t got = read_data(file->fd, at, want, &failed);
    if (failed && got == 0) {
        report_read_error(file);
        data_not_backed_up = true;
    } else if (got < want) {
        if (failed)
            report_read_error(file);
        data_truncated = true;
    }
}

// Read the file's data for a run of data blocks straight into their
// payloads: one readv for the whole run, more only after a partial read. A
// failed read is reported and stepped over to the next block's place in the
// file, so later blocks keep their own data; an end of file ends the reading
// for the file (*at_end). got[j] receives the bytes placed in block j. For
// the last run of the file (last) each read also asks for the further bytes
// of the grew-while-archiving check: a read that stops short of them has
// met the end of the file, as the separate read would. Returns nothing; the
// problems are noted for the checks after the file.
static void read_block_run(file_info* file, archive_block* const* blocks, const size_t* want,
                           size_t* got, int count, int64_t offset, bool first_of_file, bool last,
                           bool* at_end)
{
    struct iovec iov[MAX_RUN_BLOCKS + 1];
    int j = 0;
    while (j < count && !*at_end) {
        int used = 0;
        for (int k = j; k < count; ++k) {
            iov[used].iov_base = blocks[k]->bytes + BLOCK_HEADER_SIZE + got[k];
            iov[used].iov_len = want[k] - got[k];
            ++used;
        }
        if (last) {
            iov[used].iov_base = probe_buffer;
            iov[used].iov_len = sizeof probe_buffer;
            ++used;
        }
        ssize_t n = readv(file->fd, iov, used);
        if (n < 0 && errno == EINTR) {
            poll_signals();
            continue;
        }
        if (n < 0) {
            // Block j cannot be read: go on with the next block in its place.
            report_read_error(file);
            if (first_of_file && j == 0 && got[0] == 0)
                data_not_backed_up = true;
            else if (!data_not_backed_up)
                data_truncated = true;
            ++j;
            int64_t next = offset + static_cast<int64_t>(j) * BLOCK_DATA_SIZE;
            if (lseek(file->fd, static_cast<off_t>(next), SEEK_SET) < 0)
                *at_end = true;
            continue;
        }
        if (n == 0) {
            data_truncated = true;
            *at_end = true;
            break;
        }
        size_t left = static_cast<size_t>(n);
        while (left > 0 && j < count) {
            size_t take = want[j] - got[j] < left ? want[j] - got[j] : left;
            got[j] += take;
            left -= take;
            if (got[j] == want[j])
                ++j;
        }
        if (last && j == count) {
            probe_done = true;
            probe_got = left;
        }
    }
}

// Write remaining bytes of the file's stored data as data blocks. The
// blocks are taken a buffer's worth at a time: the free slots of the I/O
// buffer are filled with one read straight into their payloads (or from the
// in-memory compressed data), then each block is stamped. Every block is
// written whatever the reads return: exactly ceiling(remaining / 1792) of
// them, zero after the data they got. Returns nothing.
static void write_data_blocks(file_info* file, int64_t remaining)
{
    bool progress = run_opts.countdown && file->stat.size > PROGRESS_MIN_SIZE;
    if (progress)
        countdown_start("File Bytes Remaining: ", remaining);
    bool from_memory = (file->flags & F_COMPRESSED) != 0 || data_read_ahead != nullptr;
    const unsigned char* memory = (file->flags & F_COMPRESSED) ? file->compressed : data_read_ahead;
    // The compressed data as it was kept (memory, then a temporary file).
    const kept_data* kept = from_memory && file->zstate != nullptr ? file->zstate->kept : nullptr;
    int64_t done = 0;     // stored bytes placed so far
    bool at_end = false;  // the file has ended (or cannot be positioned): no more reads
    archive_block* blocks[MAX_RUN_BLOCKS];
    size_t want[MAX_RUN_BLOCKS], got[MAX_RUN_BLOCKS];
    while (remaining > 0) {
        poll_signals();
        // The run: this block and the free slots after it in the same buffer.
        archive_block* first = next_block();
        int room = blocks_per_buffer() - ar_pos.index_in_buffer;
        int64_t needed = (remaining + BLOCK_DATA_SIZE - 1) / BLOCK_DATA_SIZE;
        int count = static_cast<int>(needed < room ? needed : room);
        if (count > MAX_RUN_BLOCKS)
            count = MAX_RUN_BLOCKS;
        int64_t left = remaining;
        for (int j = 0; j < count; ++j) {
            blocks[j] = first + j;
            want[j] = left < BLOCK_DATA_SIZE ? static_cast<size_t>(left) : BLOCK_DATA_SIZE;
            got[j] = 0;
            left -= static_cast<int64_t>(want[j]);
        }
        if (kept != nullptr) {
            struct iovec iov[MAX_RUN_BLOCKS];
            for (int j = 0; j < count; ++j) {
                iov[j].iov_base = blocks[j]->bytes + BLOCK_HEADER_SIZE;
                iov[j].iov_len = want[j];
            }
            if (kept_gather(*kept, done, iov, count) == 0) {
                for (int j = 0; j < count; ++j)
                    got[j] = want[j];
            } else {
                report_read_error(file);
                data_truncated = true;
            }
        } else if (from_memory) {
            for (int j = 0; j < count && memory != nullptr; ++j) {
                memcpy(blocks[j]->bytes + BLOCK_HEADER_SIZE,
                       memory + done + static_cast<int64_t>(j) * BLOCK_DATA_SIZE, want[j]);
                got[j] = want[j];
            }
        } else if (!at_end) {
            read_block_run(file, blocks, want, got, count, done, done == 0, count == needed, &at_end);
        }
        for (int j = 0; j < count; ++j) {
            if (j > 0 && next_block() != blocks[j]) {
                report_message(34, "write_data_blocks");
                end_run();
            }
            ++file->fblkno;
            if (got[j] < BLOCK_DATA_SIZE)
                memset(blocks[j]->bytes + BLOCK_HEADER_SIZE + got[j], 0, BLOCK_DATA_SIZE - got[j]);
            stamp_block(file, MAGIC_FILE_DATA);
            remaining -= static_cast<int64_t>(want[j]);
            done += static_cast<int64_t>(want[j]);
        }
        if (progress)
            countdown_step(remaining);
    }
    if (progress)
        countdown_end();
}

// Examine the open file again after its data was written (the file that
// was read, whatever its name leads to now): true when its modification
// time changed, the record then taking the new times. Otherwise the
// access time found before stays in the record, so that -a restores the
// time the file had.
static bool file_changed(file_info* file)
{
    int64_t mtime, atime;
    if (read_ahead_outcome != nullptr) {
        if (!read_ahead_outcome->examined)
            return false;
        mtime = read_ahead_outcome->mtime;
        atime = read_ahead_outcome->atime;
    } else {
        struct stat st;
        if (fstat(file->fd, &st) != 0)
            return false;
        mtime = st.st_mtime;
        atime = st.st_atime;
    }
    if (static_cast<uint32_t>(mtime) == file->stat.mtime)
        return false;
    file->stat.mtime = static_cast<uint32_t>(mtime);
    file->stat.atime = static_cast<uint32_t>(atime);
    return true;
}

// Write the data of a regular file whose header has been filled but not
// stamped: streamed through the compressor, inside the header, or as data
// blocks; then report what went wrong or changed. Returns nothing.
static void write_file_data(file_info* file)
{
    data_truncated = false;
    data_not_backed_up = false;
    read_error_reported = false;
    probe_done = read_ahead_outcome != nullptr;
    probe_got = read_ahead_outcome != nullptr ? read_ahead_outcome->beyond : 0;
    if (file->stat.size == 0) {
        stamp_block(file, MAGIC_FILE_HEADER);
        return;
    }
    int64_t size = file->stat.size;
    bool compressed = (file->flags & F_COMPRESSED) != 0;
    int64_t stored = compressed ? file->compressed_size : size;
    if (compressed && file->zstate != nullptr && file->zstate->streaming) {
        // Too large for memory: compressed a second time straight into the blocks.
        if (compress_to_archive(file) < size)
            data_truncated = true;
    } else if (file->flags & F_INHEADER) {
        copy_data_into_header(file);
        stamp_block(file, MAGIC_FILE_HEADER);
    } else {
        stamp_block(file, MAGIC_FILE_HEADER);
        write_data_blocks(file, stored);
    }
    if (compressed && file->zstate != nullptr && file->zstate->kept != nullptr) {
        kept_clear(file->zstate->kept);  // its temporary file goes at once
        file->zstate->kept = nullptr;
    }
    if (compressed)
        compression_saved_blocks += (size + BLOCK_DATA_SIZE - 1) / BLOCK_DATA_SIZE -
                                    (stored + BLOCK_DATA_SIZE - 1) / BLOCK_DATA_SIZE;

    if (data_truncated) {
        report_message(19, file->path);
    } else if (data_not_backed_up) {
        report_message(194, file->path);
    } else {
        bool failed = false;
        bool grew = probe_done ? probe_got > 0
                               : read_data(file->fd, probe_buffer, sizeof probe_buffer, &failed) > 0;
        if (grew)
            report_message(20, file->path);
        else if (file_changed(file))
            report_message(128, file->path);
    }
}

// True when the regular file is a candidate for compression: larger than
// the threshold with -S or -QH, otherwise (-Z) unable to fit its header or
// sparse; never when a no-compression pattern names it.
static bool compression_candidate(const file_info* file)
{
    int64_t size = file->stat.size;
    bool candidate;
    if ((run_opts.compression_flags & COMPRESS_BY_SIZE) || run_opts.threshold_for_every_file)
        candidate = size > static_cast<int64_t>(run_opts.compress_threshold);
    else
        candidate = size > file->longname_room ||
                    (file->stat.fsflags & (FS_SPECIAL | FS_SPARSE)) == (FS_SPECIAL | FS_SPARSE);
    return candidate && xpat_check(file->path, XPAT_NOCOMPRESS, gparams.MATCHLEVEL) != 1;
}

// Open the file whose data is archived, read-only and without blocking,
// through the walk's open directory when the walk is in one, and never
// through a symbolic link at its name. The open is timed, except on local
// storage: there it waits without being interruptible, so an alarm could
// not cut it short, only cost two system calls and two changes of the
// alarm's handler per file. Returns the descriptor or -1 (errno set; E152
// when the time limit struck).
static int open_file_data_now(const file_info* file)
{
    const int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    const char* name;
    int at = walk_at(file, &name);
    if (!on_local_storage(file))
        return timed_openat(at, name, flags, ARCHIVE_OPEN_SECONDS, file->path);
    int fd = at == AT_FDCWD ? local_device_ops.open(file->path, flags, 0) : openat(at, name, flags);
    if (fd >= REMOTE_FD_BASE) {
        // Such a descriptor would be taken for a remote connection.
        close(fd);
        errno = EMFILE;
        return -1;
    }
    if (fd < 0 && errno == EINTR)
        poll_signals();
    return fd;
}

// open_file_data_now result: the name no longer holds the file examined.
constexpr int DATA_REPLACED = -2;

// open_file_data_now with the invoking user's rights, so that the read
// check made before with the real ids holds for what is opened: a file put
// at the path after the check is read only if he could read it himself.
// The file opened must be the one examined (device and inode), or the data
// of whatever another user put at the name since, a link to a file of
// root's say, would go into the archive under his file's name and status:
// W258 then, and the file is passed over. Returns the descriptor, -1
// (errno set) or DATA_REPLACED.
static int open_file_data(const file_info* file)
{
    int fd = open_file_data_now(file);
    if (fd < 0 && errno != ELOOP)
        return -1;
    if (fd >= 0 && same_object(fd, file->stat))
        return fd;
    if (fd >= 0)
        close(fd);
    report_message(258, file->path);
    return DATA_REPLACED;
}

// The open of a regular file whose read check the walk left to it, made
// before anything else is done with the file (archive_file): a refusal is
// that check's W058, and the file is then neither registered as a link nor
// counted, as when the walk refused it. open_for_archive takes the result.
struct early_open {
    bool made = false;   // the open was made for the object being archived
    int fd = -1;         // its descriptor, or -1
    int error = 0;       // errno of a failed open
};
static early_open opened_early;

// Forget an early open the object did not use. Returns nothing.
static void drop_early_open()
{
    if (opened_early.fd >= 0)
        close(opened_early.fd);
    opened_early = early_open();
}

// Open a regular file for its data: access check, timed open and the read
// check of READCHECKLEVEL. Returns true when the file is open (file->fd).
static bool open_for_archive(file_info* file)
{
    if (opened_early.made) {
        file->fd = opened_early.fd;
        errno = opened_early.error;
        opened_early = early_open();
    } else {
        // The walk has just made the same check for the object it hands over.
        if (!walk_checked_read(file) && file_access(file->path, R_OK, true) != 0)
            return false;
        file->fd = open_file_data(file);
    }
    if (file->fd == DATA_REPLACED)
        return false;
    if (file->fd < 0) {
        report_message(16, file->path);
        return false;
    }
    int level = gparams.READCHECKLEVEL;
    if (level >= 2 || (level == 1 && locking_mode(file->stat.mode))) {
        if (test_read_file(file, probe_buffer, sizeof probe_buffer) < 0) {
            report_message(18, file->path);
            if (locking_mode(file->stat.mode))
                report_message(232, file->path);
            close(file->fd);
            file->fd = -1;
            return false;
        }
    }
    return true;
}

// After the compression choice: whether the file's data goes into its
// header. Streamed data goes into data blocks, never into the header.
// Returns nothing.
static void choose_data_in_header(file_info* file)
{
    if (run_opts.threshold_for_every_file)
        return;
    bool compressed = (file->flags & F_COMPRESSED) != 0;
    bool streaming = compressed && file->zstate != nullptr && file->zstate->streaming;
    int64_t stored = compressed ? file->compressed_size : file->stat.size;
    if (!streaming && stored <= file->longname_room)
        file->flags |= F_INHEADER;
}

// Store the stretch of a raw device from its start offset up to its end
// offset as data blocks, reading block-size pieces from the device (already
// open and positioned). After a failed or empty read the rest is zero, so
// the blocks always match the header, and W256 says how much the device
// gave. Returns nothing.
static void write_raw_data(file_info* file, int fd, const raw_partition* entry)
{
    int64_t total = file->stat.size - static_cast<int64_t>(file->raw_offset);
    if (total <= 0)
        return;
    size_t chunk = entry->block_size;
    unsigned char* buffer = static_cast<unsigned char*>(xalloc(chunk, true));
    bool progress = run_opts.countdown;
    if (progress)
        countdown_start("Data Bytes Remaining: ", total);
    int64_t stored = 0;
    int64_t got = 0;  // bytes the device gave
    size_t available = 0, at = 0;
    bool zeros = false;
    archive_block* block = nullptr;
    size_t filled = 0;
    while (stored < total) {
        poll_signals();
        if (available == 0) {
            size_t want = total - stored < static_cast<int64_t>(chunk) ? static_cast<size_t>(total - stored)
                                                                       : chunk;
            if (!zeros) {
                ssize_t n;
                do {
                    n = read(fd, buffer, want);
                    if (n < 0 && errno == EINTR)
                        poll_signals();
                } while (n < 0 && errno == EINTR);
                if (n < 0)
                    report_message(18, file->path);
                if (n <= 0)
                    zeros = true;
                else
                    available = static_cast<size_t>(n);
                if (n > 0)
                    got += n;
            }
            if (zeros) {
                memset(buffer, 0, want);
                available = want;
            }
            at = 0;
        }
        if (block == nullptr) {
            ++file->fblkno;
            block = next_block();
            memset(block->bytes, 0, ARCHIVE_BLOCK_SIZE);
            filled = 0;
        }
        size_t take = BLOCK_DATA_SIZE - filled;
        if (take > available)
            take = available;
        memcpy(block->bytes + BLOCK_HEADER_SIZE + filled, buffer + at, take);
        filled += take;
        at += take;
        available -= take;
        stored += static_cast<int64_t>(take);
        if (filled == BLOCK_DATA_SIZE) {
            stamp_block(file, MAGIC_FILE_DATA);
            block = nullptr;
        }
        if (progress)
            countdown_step(total - stored);
    }
    if (block != nullptr)
        stamp_block(file, MAGIC_FILE_DATA);
    if (progress)
        countdown_end();
    // The zeros that stand in for bytes never read keep the archive in
    // shape, but they are no copy of the device.
    if (got < total)
        report_message(256, file->path, static_cast<long long>(got), static_cast<long long>(total));
    free(buffer);
}

// Archive the contents of a requested raw device: a header with flag 0x080
// and the raw parameters of the request, then the stretch as data blocks.
// The device is opened and positioned before the header is written, so a
// device that cannot be read leaves no header promising data. Returns nothing.
static void archive_raw_device(file_info* file, raw_request_entry* request)
{
    const raw_partition* entry = request->entry;
    int fd = timed_open(file->path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, ARCHIVE_OPEN_SECONDS);
    if (fd < 0) {
        report_message(16, file->path);
        raw_mark_done(request);
        return;
    }
    if (entry->offset != 0 && entry->offset < entry->size &&
        lseek(fd, static_cast<off_t>(entry->offset), SEEK_SET) != static_cast<off_t>(entry->offset)) {
        report_message(38, file->path);
        close(fd);
        raw_mark_done(request);
        return;
    }
    file->flags |= F_RAWDEV;
    file->stat.size = entry->size;
    file->raw_offset = entry->offset;
    file->raw_bsize = entry->block_size;
    write_plain_header(file);
    write_raw_data(file, fd, entry);
    if (close(fd) != 0)
        report_message(17, file->path);
    raw_mark_done(request);
}

// What is left to do for an object once it is prepared.
enum prepared_kind {
    PREPARED_NONE,     // nothing is written for it (it is counted)
    PREPARED_REFUSED,  // its read check refused it: nothing written, not counted
    PREPARED_DATA,     // a regular file open for its data: the compression choice, then written
    PREPARED_OTHER,    // a link record, directory, device, fifo or symbolic link: written
};

// Prepare an object in walk order: its read check (the early open), the
// header names and link records, and for a regular file its open and read
// check. *candidate: the file is one to compress. Returns what is left.
static prepared_kind prepare_object(file_info* file, bool* candidate)
{
    uint32_t type = file->stat.mode & S_IFMT;
    *candidate = false;
    drop_early_open();
    if (type == S_IFREG && walk_read_check_deferred(file)) {
        opened_early.made = true;
        opened_early.fd = open_file_data(file);
        if (opened_early.fd == DATA_REPLACED) {
            opened_early = early_open();
            return PREPARED_REFUSED;
        }
        if (opened_early.fd < 0) {
            opened_early.error = errno;
            if (errno == EACCES || errno == EPERM) {
                report_message(58, file->path);
                opened_early = early_open();
                return PREPARED_REFUSED;
            }
        }
    }
    if (run_opts.compression_flags)
        file->flags |= F_ZREQUESTED;
    if (!prepare_header_names(file)) {
        drop_early_open();
        return PREPARED_NONE;
    }
    if (type == S_IFREG && file->linkname == nullptr) {
        if (!open_for_archive(file)) {
            // A file another user put at the name since it was examined
            // (W258) is passed over and not counted.
            bool replaced = file->fd == DATA_REPLACED;
            file->fd = -1;
            return replaced ? PREPARED_REFUSED : PREPARED_NONE;
        }
        *candidate = run_opts.compression_flags && compression_candidate(file);
        return PREPARED_DATA;
    }
    drop_early_open();  // a link record: its data is the first name's
    return PREPARED_OTHER;
}

// Write a prepared object (a regular file with its compression chosen):
// the file with its data, a link record, a plain header for anything else,
// and for a requested raw device its contents. Returns nothing.
static void write_prepared(file_info* file, prepared_kind kind)
{
    if (kind == PREPARED_DATA) {
        if (raw_request_count() > 0 && raw_find(file, RAW_BY_NAME) != nullptr)
            report_message(230, file->path);
        file->fblkno = 0;
        file->filenum = ++file_ordinal;
        verbose_line(file, current_block(), current_volume());
        write_file_header(file, false);
        write_file_data(file);
        if (file->fd >= 0) {
            reset_times(file, file->fd);
            if (close(file->fd) != 0)
                report_message(17, file->path);
        } else if (read_ahead_outcome != nullptr && read_ahead_outcome->close_failed) {
            report_message(17, file->path);  // closed by the worker that read it
        }
        file->fd = -1;
    } else if (kind == PREPARED_OTHER) {
        uint32_t type = file->stat.mode & S_IFMT;
        raw_request_entry* request = nullptr;
        if ((type == S_IFCHR || type == S_IFBLK) && raw_request_count() > 0) {
            request = raw_find(file, RAW_BY_NODE);
            if (request != nullptr &&
                !same_path(request->entry->name.c_str(), file->path, gparams.MATCHLEVEL))
                request = nullptr;
        }
        if (request == nullptr || !request->done)
            write_plain_header(file);
        if (request != nullptr)
            archive_raw_device(file, request);
        // Through the walk's open directory while the walk is still at
        // the object (its path otherwise), never through a link.
        const char* name;
        int at = walk_at(file, &name);
        reset_times(file, -1, at, name);
    }
}

// Write one object: a regular file with its data, a link record, a plain
// header for anything else, and for a requested raw device its contents.
// Objects that cannot be opened or named are left out. Returns false only
// for a file refused by its read check (not to be counted as written).
bool archive_file(file_info* file)
{
    bool candidate = false;
    prepared_kind kind = prepare_object(file, &candidate);
    if (kind == PREPARED_REFUSED)
        return false;
    if (kind == PREPARED_DATA) {
        if (candidate && choose_compression(file) < 0)
            report_message(91, file->path);
        choose_data_in_header(file);
    }
    write_prepared(file, kind);
    return true;
}

// ---------------------------------------------------------------------------
// Compression ahead of the writer. With -Z and more than one thread, the
// walk goes on while the files it met are compressed by the workers: each
// object is prepared as it is met (names, link records, the open of a
// file) and waits in a window until everything before it is written; the
// writer then writes it as archive_file would. Messages reported for an
// object, and by the walk before it, wait with it, so that the messages,
// the archive and the status come out as with one thread.

// A directory of the walk held open for workers that open files in it
// after the walk has gone on: a duplicate of the walk's descriptor, shared
// by the waiting files of the directory and closed with the last of them.
namespace {
struct shared_walk_dir {
    int fd = -1;
    shared_walk_dir() = default;
    shared_walk_dir(const shared_walk_dir&) = delete;
    shared_walk_dir& operator=(const shared_walk_dir&) = delete;
    ~shared_walk_dir()
    {
        if (fd >= 0)
            close(fd);
    }
};
}  // namespace

// An object waiting to be written. The window holds thousands of them
// when compressing, so the names take only their length and the long-name
// area is copied only for a record that uses it.
struct pending_object {
    file_info file;                          // its record, pointing into the buffers below
    std::string path;
    std::string linkname;
    std::vector<unsigned char> longnames;
    prepared_kind kind = PREPARED_NONE;
    bool candidate = false;                  // to be compressed
    bool regular = false;                    // counted as a regular file
    compress_job* job = nullptr;             // its compression or read ahead, or nullptr
    std::shared_ptr<shared_walk_dir> dir;    // with a job: the directory the job opens the file in
    bool holds_descriptor = false;           // its file is open without a job (counted in window_descriptors)
    std::vector<held_message> messages;      // reported before it could be written
};

static bool ahead_active;                     // objects are handed ahead in this pass
static bool read_ahead_allowed;               // and files stored as they are read ahead whole
static std::vector<pending_object> window;   // the waiting objects, a ring
static size_t window_head, window_count;     // the oldest, and how many wait
static std::vector<held_message> messages_ahead;  // reported since the last object was handed ahead
static int window_descriptors;                // waiting objects whose file is open without a job
static std::shared_ptr<shared_walk_dir> workers_dir;     // the walk's directory as workers last had it
static unsigned long workers_dir_generation;      // and the walk's generation of it

// The record of an object, kept with the object: its names and long-name
// area copied from the walk's buffers, which the walk reuses. Returns
// nothing.
static void keep_record(pending_object* p, const file_info* file)
{
    p->file = *file;
    p->path.assign(file->path);
    p->file.path = p->path.data();
    if (file->linkname != nullptr) {
        p->linkname.assign(file->linkname);
        p->file.linkname = p->linkname.data();
    }
    // The header takes the area only for a long name or link target.
    p->file.longnames = nullptr;
    if (file->longnames != nullptr && (file->flags & (F_LONGNAME | F_LONGLINK))) {
        p->longnames.assign(file->longnames, file->longnames + LONGNAMES_SIZE);
        p->file.longnames = p->longnames.data();
    }
    p->file.zstate = nullptr;
}

// Messages go where they belong now: with the objects waiting when there
// are any, else straight out. Returns nothing.
static void hold_while_waiting()
{
    hold_messages(window_count > 0 ? &messages_ahead : nullptr);
}

// What the open of a file opened by a worker says, as open_for_archive and
// the read check of prepare_object would have said it: another object at
// the name (W258) or a refusal (W058) leaves the file out uncounted, any
// other failure is E016 and the file is counted; otherwise the record
// takes the descriptor the worker left open (-1 when it closed the file
// after reading it whole). Returns nothing.
static void take_worker_open(pending_object* p)
{
    const read_outcome& outcome = compress_job_read(p->job);
    file_info* file = &p->file;
    if (outcome.replaced || outcome.open_errno == ELOOP) {
        report_message(258, file->path);
        p->kind = PREPARED_REFUSED;
    } else if (outcome.open_errno == EACCES || outcome.open_errno == EPERM) {
        errno = outcome.open_errno;
        report_message(58, file->path);
        p->kind = PREPARED_REFUSED;
    } else if (outcome.open_errno != 0) {
        errno = outcome.open_errno;
        report_message(16, file->path);
        p->kind = PREPARED_NONE;
    } else {
        file->fd = compress_job_fd(p->job);
    }
}

// Write the oldest waiting object, waiting for its compression: first the
// messages that waited with it, then what archive_file would write, then
// its count. Returns nothing.
static void write_oldest()
{
    pending_object& p = window[window_head];
    window_head = (window_head + 1) % window.size();
    --window_count;
    hold_messages(nullptr);
    if (p.job != nullptr)
        compress_pool_wait(p.job);
    for (const held_message& m : p.messages)
        deliver_held_message(m);
    p.messages.clear();
    file_info* file = &p.file;
    window_descriptors -= p.holds_descriptor ? 1 : 0;
    p.holds_descriptor = false;
    bool read_ahead = p.job != nullptr && compress_job_reads(p.job);
    if (p.dir != nullptr)
        take_worker_open(&p);
    if (p.kind != PREPARED_DATA)
        read_ahead = false;
    if (read_ahead) {
        const read_outcome& outcome = compress_job_read(p.job);
        if (outcome.whole) {
            data_read_ahead = compress_job_data(p.job);
            read_ahead_outcome = &outcome;
            file->fd = -1;
        } else {
            // The worker met a failed or short read: the file is read
            // again from its start, so that what is reported is what one
            // thread reports.
            lseek(file->fd, 0, SEEK_SET);
        }
    } else if (p.job != nullptr && p.kind == PREPARED_DATA && compress_job_read(p.job).whole) {
        // The worker closed the coded file: what the checks after the data
        // take from it, and its bytes when it is stored as it is.
        const read_outcome& outcome = compress_job_read(p.job);
        read_ahead_outcome = &outcome;
        data_read_ahead = outcome.plain ? compress_job_data(p.job) : nullptr;
        file->fd = -1;
    }
    if (p.kind != PREPARED_REFUSED) {
        if (p.kind == PREPARED_DATA) {
            int chosen = 0;
            if (p.job != nullptr && !read_ahead)
                chosen = choose_coded_compression(file, compress_job_outcome(p.job), compress_job_kept(p.job));
            else if (p.candidate)
                chosen = choose_compression(file);
            if (chosen < 0)
                report_message(91, file->path);
            choose_data_in_header(file);
        }
        write_prepared(file, p.kind);
        count_file_written(p.regular);
    }
    data_read_ahead = nullptr;
    read_ahead_outcome = nullptr;
    if (p.job != nullptr)
        compress_pool_release(p.job);
    p.dir.reset();
    p.job = nullptr;
}

// Whether the oldest waiting object can be written without waiting.
static bool oldest_ready()
{
    if (window_count == 0)
        return false;
    const pending_object& p = window[window_head];
    return p.job == nullptr || compress_job_done(p.job);
}

// Write every waiting object, then the messages reported after the last
// one. Returns nothing.
static void write_all_waiting()
{
    while (window_count > 0 && !interrupted)
        write_oldest();
    if (interrupted)
        return;  // what still waits is left out (stop_if_interrupted)
    hold_messages(nullptr);
    std::vector<held_message> after;
    after.swap(messages_ahead);
    for (const held_message& m : after)
        deliver_held_message(m);
}

// The workers are stopped: the directories held for them are closed.
// Returns nothing.
static void release_held_dirs()
{
    for (pending_object& p : window)
        p.dir.reset();
    workers_dir.reset();
}

// Whether a worker may open the file the walk hands over, rather than the
// main thread as it prepares it: a regular file of one name (so the link
// table does not depend on the open), small enough to be read ahead, whose
// open is its read check, with no further check to make, reached through
// the walk's open directory on local storage (no time limit), and not in a
// run whose effective ids change for moments (a set-user-id installation)
// or that compresses. *at and *name receive where to open it. Returns
// true when it may.
static bool worker_may_open(const file_info* file, int* at, const char** name)
{
    if (!read_ahead_allowed || run_opts.compression_flags || !S_ISREG(file->stat.mode) ||
        file->stat.nlink != 1 || file->stat.size > READ_AHEAD_MAX || (file->flags & F_CATALOG) ||
        !walk_read_check_deferred(file) || !on_local_storage(file) || program_ids_waiting())
        return false;
    int level = gparams.READCHECKLEVEL;
    if (level >= 2 || (level == 1 && locking_mode(file->stat.mode)))
        return false;
    *at = walk_at(file, name);
    return *at != AT_FDCWD;
}

// The walk's directory at held for the workers: the one taken before
// while the walk is still in it, otherwise a new duplicate. Returns it, or
// nullptr when no descriptor below the remote range is to be had.
static std::shared_ptr<shared_walk_dir> dir_for_workers(int at)
{
    unsigned long generation = walk_dir_generation();
    if (workers_dir != nullptr && workers_dir_generation == generation)
        return workers_dir;
    int fd = fcntl(at, F_DUPFD_CLOEXEC, 3);
    if (fd >= REMOTE_FD_BASE) {
        close(fd);
        fd = -1;
    }
    if (fd < 0)
        return nullptr;
    workers_dir = std::make_shared<shared_walk_dir>();
    workers_dir->fd = fd;
    workers_dir_generation = generation;
    return workers_dir;
}

// Make room to hand over one more file: while there is none, write the
// oldest object when it is ready, otherwise wait for any job to be done
// (a file coded after the oldest may free what is needed, and the walk
// goes on while a large file holds the writer). room() tells whether
// there is room now. Returns nothing.
template <typename Room>
static void make_room(Room room)
{
    for (;;) {
        unsigned long seen = compress_pool_completions();
        if (room() || interrupted)
            return;
        if (oldest_ready())
            write_oldest();
        else
            compress_pool_wait_any(seen);
    }
}

// Hand an object ahead: prepare it now, in walk order, start its
// compression, and write what is ready. Returns nothing.
static void hand_ahead(file_info* file, bool regular)
{
    if (window_count == window.size())
        write_oldest();
    pending_object& p = window[(window_head + window_count) % window.size()];
    p.messages.clear();
    p.messages.swap(messages_ahead);
    if (window_count == 0) {
        // Nothing waits before it any more: what the walk reported about
        // it comes out now, and so does what its preparing reports.
        for (const held_message& m : p.messages)
            deliver_held_message(m);
        p.messages.clear();
    }
    hold_messages(window_count > 0 ? &p.messages : nullptr);
    int at = AT_FDCWD;
    const char* name = nullptr;
    p.dir.reset();
    if (worker_may_open(file, &at, &name))
        p.dir = dir_for_workers(at);
    if (p.dir != nullptr) {
        // Its names now (one name: nothing to report), its open later.
        drop_early_open();
        prepare_header_names(file);
        file->fd = -1;
        p.kind = PREPARED_DATA;
        p.candidate = false;
    } else {
        p.kind = prepare_object(file, &p.candidate);
    }
    hold_messages(nullptr);
    keep_record(&p, file);
    p.regular = regular;
    p.job = nullptr;
    ++window_count;
    int64_t size = file->stat.size;
    if (p.dir != nullptr) {
        // name lies in the walk's path, which writing the older objects
        // leaves alone.
        while (!compress_pool_has_room_for_read(size))
            write_oldest();
        p.job = compress_pool_submit_open(p.dir->fd, name, file->stat, size);
    } else if (p.kind == PREPARED_DATA && p.candidate && !(file->flags & F_CATALOG)) {
        make_room([size] { return compress_pool_has_room(size, window_descriptors); });
        if (!interrupted)
            p.job = compress_pool_submit(p.file.fd, size);
    } else if (p.kind == PREPARED_DATA && read_ahead_allowed && size > 0 && size <= READ_AHEAD_MAX &&
               !(file->flags & F_CATALOG)) {
        make_room([size] { return compress_pool_has_room_for_read(size, window_descriptors); });
        if (!interrupted)
            p.job = compress_pool_submit_read(p.file.fd, size);
    }
    if (p.job == nullptr && p.kind == PREPARED_DATA && p.file.fd >= 0) {
        p.holds_descriptor = true;
        ++window_descriptors;
    }
    while (oldest_ready() && !interrupted)
        write_oldest();
    hold_while_waiting();
}

// Nothing is handed ahead any more: the window is emptied (what waited in
// it is forgotten), the workers stop and the directories held for them
// close. Returns nothing.
static void end_ahead()
{
    window_count = 0;
    window_descriptors = 0;
    for (pending_object& p : window)
        p.holds_descriptor = false;
    messages_ahead.clear();
    ahead_active = false;
    set_before_names_wait(nullptr);
    compress_pool_stop();
    release_held_dirs();
}

// The end of the run while objects wait: the messages held for them were
// reported while the walk went ahead (the cause of the end among them) and
// come out in order; then the workers are stopped. Returns nothing.
static void stop_ahead()
{
    if (messages_held()) {
        hold_messages(nullptr);
        for (size_t i = 0; i < window_count; ++i)
            for (const held_message& m : window[(window_head + i) % window.size()].messages)
                deliver_held_message(m, false);
        for (const held_message& m : messages_ahead)
            deliver_held_message(m, false);
    }
    hold_messages(nullptr);
    end_ahead();
}

// Start handing objects ahead for this pass when there is more than one
// thread: compression, and the reading of files stored as they are, run
// ahead of the writer. Not with -w, whose questions come in walk order
// with the listing. With -a a file's times are put back through the
// descriptor the writer holds, so its files are not read ahead. Returns
// nothing.
static void start_ahead()
{
    ahead_active = false;
    bool coding = run_opts.compression_flags != 0;
    read_ahead_allowed = !run_opts.time_reset_level;
    if (session.confirm_each_file || (!coding && !read_ahead_allowed) ||
        compress_pool_bounds(coding).threads < 2)
        return;
    if ((coding && compress_role() != ZROLE_MEASURE) || compress_pool_start(coding, read_ahead_allowed) != 0)
        return;
    window.resize(static_cast<size_t>(compress_pool_in_force().window));
    window_head = window_count = 0;
    window_descriptors = 0;
    messages_ahead.clear();
    end_run_register(END_STOP_WORKERS, stop_ahead);
    // Before the walk waits for the next name of a list read from standard
    // input, what waits is written, so that it does not wait with the walk
    // for as long as the list's writer takes.
    set_before_names_wait(write_all_waiting);
    ahead_active = true;
}

// An interrupt came: the objects that wait were met by the walk but not
// begun, and are left out, as one thread would not have reached them yet
// (with a slow archive they could be many megabytes); the messages
// reported for them come out in order, and the workers stop. Returns
// nothing.
static void drop_waiting()
{
    if (!ahead_active)
        return;
    hold_messages(nullptr);
    // Taken out of the window first: a message that ends the run must find
    // nothing left to deliver a second time.
    std::vector<held_message> held;
    for (size_t i = 0; i < window_count; ++i)
        for (held_message& m : window[(window_head + i) % window.size()].messages)
            held.push_back(std::move(m));
    for (held_message& m : messages_ahead)
        held.push_back(std::move(m));
    end_ahead();
    end_run_register(END_STOP_WORKERS, nullptr);
    for (const held_message& m : held)
        deliver_held_message(m);
}

// The walk is done: everything waiting is written and the workers stop
// (after an interrupt, what still waits is left to drop_waiting).
// Returns nothing.
static void finish_ahead()
{
    if (!ahead_active)
        return;
    write_all_waiting();
    if (interrupted)
        return;
    end_ahead();
    end_run_register(END_STOP_WORKERS, nullptr);
}

// The archive is complete up to the current object: end it properly and
// leave the run when an interrupt has arrived. Returns only when none has.
static void stop_if_interrupted()
{
    poll_signals();
    if (!interrupted)
        return;
    drop_waiting();
    write_end_of_archive(&archive_record);
    ar_close();
    end_run();
}

// The walk's handler: pass over what creation never archives, ask for
// confirmation with -w, archive the object and count it. Returns nothing.
void archive_object(file_info* file)
{
    stop_if_interrupted();
    const char* path = file->path;
    if (path == nullptr || path[0] == '\0' || strcmp(path, ".") == 0 || strcmp(path, "..") == 0)
        return;
    if (catalog_active && (same_path(path, session.catalog_file.c_str(), gparams.MATCHLEVEL) ||
                           (file->stat.full_dev == catalog_dev && file->stat.full_ino == catalog_ino)))
        return;
    bool regular = S_ISREG(file->stat.mode);
    if (S_ISDIR(file->stat.mode) && !session.archive_directories)
        return;
    if (session.confirm_each_file && tty_confirm("c", file) == 0)
        return;
    if (ahead_active)
        hand_ahead(file, regular);
    else if (archive_file(file))
        count_file_written(regular);
}

// Archive the -G catalog file first, never compressed. Returns nothing.
static void archive_catalog()
{
    static char path[PATH_BUF];
    snprintf(path, sizeof path, "%s", session.catalog_file.c_str());
    file_info catalog;
    catalog.path = path;
    catalog.flags = F_CATALOG;
    if (!stat_walked(&catalog, true))
        return;
    catalog_dev = catalog.stat.full_dev;
    catalog_ino = catalog.stat.full_ino;
    archive_file(&catalog);
    count_file_written(true);
}

// Archive the raw devices requested but not met by the walk: only their
// contents, without the plain device header. Returns nothing.
static void archive_requested_devices()
{
    for (int i = 0; i < raw_request_count(); ++i) {
        raw_request_entry* request = raw_request_at(i);
        if (request->done)
            continue;
        raw_mark_done(request);
        char path[PATH_BUF];
        snprintf(path, sizeof path, "%s", request->entry->name.c_str());
        file_info device;
        device.path = path;
        if (file_access(path, R_OK, true) == 0 && stat_walked(&device, true))
            archive_object(&device);
    }
}

// Remember the archive when it is a regular file, so that the selection
// rules keep the walk from archiving the archive being written. Returns
// nothing.
static void note_archive_file()
{
    struct stat st;
    if (ar_dev.fd >= 0 && !is_remote_fd(ar_dev.fd) && fstat(ar_dev.fd, &st) == 0 &&
        S_ISREG(st.st_mode))
        note_archive_being_written(true, st.st_dev, st.st_ino);
    else
        note_archive_being_written(false, 0, 0);
}

// Run the creation pass: archive header, catalog, walk, raw devices, end of
// archive, link report and close. Returns nothing.
void create_archive()
{
    session.pass_letter = 'c';
    announce_pass("archive creation");
    ar_open();
    note_archive_file();
    saved_interrupts saved = save_interrupt_handlers();
    catch_interrupts();

    snprintf(archive_path, sizeof archive_path, "%s", session.archive_name.c_str());
    archive_record = file_info{};
    archive_record.path = archive_path;
    archive_record.longnames = archive_longnames;
    file_ordinal = 0;
    build_archive_header(&archive_record);

    // The open of each regular file is its read check, except where -w
    // asks about the file before it is opened.
    walk_defer_read_check(!session.confirm_each_file);
    catalog_active = run_opts.archive_catalog && !session.catalog_file.empty();
    catalog_dev = catalog_ino = 0;
    if (catalog_active)
        archive_catalog();
    start_ahead();
    if (session.flat_list)
        walk_in_order(archive_object);
    else
        walk_tree(archive_object);
    walk_defer_read_check(false);
    // The devices the walk met are written (and marked done) before the
    // requested ones it did not meet are looked for.
    finish_ahead();
    if (raw_request_count() > 0)
        archive_requested_devices();
    stop_if_interrupted();

    write_end_of_archive(&archive_record);
    restore_interrupt_handlers(saved);
    if (!run_opts.quiet_links)
        check_link_counts();
    free_link_table();
    ar_close();
}
