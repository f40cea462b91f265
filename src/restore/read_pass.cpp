// The read pass: every mode that reads an archive opens it, reads and checks
// its archive header, then finds file header after file header, stepping
// over damaged or foreign blocks, hands each selected file to the mode's
// handler and positions past whatever data the handler left unread, so a
// listing touches only the header blocks of a seekable archive.
#include "restore/read_pass.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "codec/compression.h"
#include "select/name_tree.h"
#include "device/blockio.h"
#include "device/dblbuf.h"
#include "config/devtab.h"
#include "device/raw.h"
#include "device/volume.h"
#include "format/block.h"
#include "base/end_run.h"
#include "base/messages.h"
#include "base/session.h"
#include "base/signals.h"
#include "base/operator.h"
#include "restore/diff.h"
#include "restore/extract.h"
#include "restore/file_writer.h"
#include "restore/listing.h"
#include "select/patterns.h"
#include "select/translate.h"
#include "sys/child.h"
#include "sys/timed.h"

bool first_header_pending = true;

static file_info archive_record;      // the archive's own record for the header reads
static int file_size_fd = -1;         // descriptor and volume the file size below belongs to
static int file_size_volume = -1;
static int64_t file_size_blocks = -1; // blocks of the archive file, -1 when it is no local regular file
static int64_t files_handed;          // files the last pass handed to its handler
static bool start_at_first_block;     // the first block read is a file header the pass must take
static int64_t first_block_number;    // its block number

// Highest block number the pass positions to: beyond it a byte offset on
// the medium would no longer fit a 64-bit file offset.
static constexpr int64_t MAX_BLOCK_NUMBER = INT64_MAX / ARCHIVE_BLOCK_SIZE / 2;

// Blocks (a partial last one counted) of the volume being read when it is
// a regular file on this host; -1 for a device, a pipe, standard input or
// a remote archive. Looked up once per descriptor and volume unless fresh
// is set. Returns the count.
static int64_t archive_file_blocks(bool fresh)
{
    if (fresh || ar_dev.fd != file_size_fd || *volume_cell != file_size_volume) {
        file_size_fd = ar_dev.fd;
        file_size_volume = *volume_cell;
        file_size_blocks = -1;
        struct stat st;
        if (ar_dev.fd >= 0 && !ar_dev.standard_stream && !is_remote_fd(ar_dev.fd) &&
            fstat(ar_dev.fd, &st) == 0 && S_ISREG(st.st_mode))
            file_size_blocks = (static_cast<int64_t>(st.st_size) + ARCHIVE_BLOCK_SIZE - 1) / ARCHIVE_BLOCK_SIZE;
    }
    return file_size_blocks;
}

// True when block n lies past the end of an archive held in a regular
// file: on the volume being read (a block the media size puts on a later
// volume is reached by a media change) and not within the file. Returns
// the verdict.
static bool past_end_of_archive_file(int64_t n)
{
    if (archive_file_blocks(false) < 0)
        return false;
    if (session.media_size_known && session.media_size > 0 && ar_pos.volume_arithmetic &&
        n >= ar_pos.volume_start + static_cast<int64_t>(session.media_size))
        return false;
    if (n - ar_pos.volume_start < file_size_blocks)
        return false;
    // The file may have grown since it was looked at.
    return n - ar_pos.volume_start >= archive_file_blocks(true);
}

// Whether the archive file, seekable and shorter than the data of the file
// whose header is at block start, ends inside that data: its last block is
// a sound data block of the file at its place. Reads that block. Returns
// the verdict.
static bool archive_file_ends_in_data(const file_info* file, int64_t start)
{
    int64_t last = ar_pos.volume_start + archive_file_blocks(false) - 1;
    if (last <= start)
        return false;
    const archive_block* block = lba_seek(last);
    if (!ar_pos.valid)
        fill_buffer();
    return ar_pos.valid && chksum_ok(block) && block_kind(block) == MAGIC_FILE_DATA &&
           fromhex(block->bytes + OFF_FILENUM, 8) == file->filenum &&
           static_cast<int64_t>(fromhex(block->bytes + OFF_FBLKNO, 8)) == last - start &&
           static_cast<int64_t>(fromhex(block->bytes + OFF_BLKNO, 8)) == last;
}

// Read the current block for the archive's own record with the sequence
// expectation reset, as every header read does. Returns the block.
static archive_block* check_header_block(archive_block* block)
{
    archive_record.fblkno = 0;
    ar_read(&archive_record);
    return block;
}

// Take the archive's buffer size and open the archive again with it; the
// archive header is read anew by that open. A device that cannot be
// rewound ends the run telling the size to use. Returns nothing.
void adopt_buffer_size(uint32_t bytes)
{
    if (current_device && (current_device->flags & DEV_NOREWIND)) {
        report_message(117);
        report_message(118, bytes / 1024);
        // Neither message counts, yet the pass did none of its work: the
        // run must not end as a success.
        end_run(END_FAILED);
    }
    session.buffer_size_fixed = true;
    session.buffer_size = bytes;
    fit_buffer_to_double_buffering(&session.buffer_size, &session.double_buffering, false);
    if (current_device && current_device->maxbufsize != 0 &&
        current_device->maxbufsize < session.buffer_size)
        report_message(8, static_cast<int>(session.buffer_size / 1024),
                       static_cast<int>(current_device->maxbufsize / 1024));
    // The medium stays loaded across the reopen.
    uint32_t saved_flags = current_device ? current_device->flags : 0;
    if (current_device)
        current_device->flags &= ~DEV_EJECT;
    ar_close();
    if (current_device)
        current_device->flags = saved_flags;
    release_io_buffer();
    // The byte order is found again on the first buffer read: an exchange
    // kept from this read would be applied to that buffer before the test
    // and make it look right as read.
    vol_state.swap_bytes = false;
    vol_state.swap_halves = false;
    ar_open(read_archive_header);
}

// A buffer size read from a header that the reader can use: a positive
// multiple of the block size within what a transfer may sensibly move.
static bool usable_buffer_size(uint32_t bytes)
{
    return bytes != 0 && bytes % ARCHIVE_BLOCK_SIZE == 0 && bytes <= BUFFER_SIZE_MAX;
}

// The first block is not an archive header: W047, then the operator decides
// to quit, go on from here, load another medium or run a shell. Returns
// when reading is to go on.
void bad_magic(archive_block* block)
{
    if (block == nullptr) {
        report_message(34, "bad_magic");
        return;
    }
    int volume = static_cast<int>(fromhex(block->bytes + OFF_VOLUME, 4)) + 1;
    for (;;) {
        report_message(47, volume);
        int answer = tty_ask("(Q)uit  (C)ontinue  (R)eload  (S)hell", 'Q', "CcQqRrSs");
        switch (answer | 0x20) {
        case 'q':
            report_message(201, "[bad_magic]");
            end_run();
        case 'r': {
            int v = *volume_cell < 0 ? 0 : *volume_cell;
            switch_media(v, "bad_magic");
            position_on_volume(0);
            read_archive_header();
            return;
        }
        case 's':
            run_shell();
            continue;
        default:
            return;
        }
    }
}

// Read and check the archive header: skip leading zero blocks, check the
// checksum (trying the byte orders of reordering drives), take the
// creation time, media and buffer sizes (reopening with the archive's
// buffer size), and question a first block that is no archive header.
// Returns nothing; a header that fails its checksum leaves the state as it was.
void read_archive_header()
{
    start_at_first_block = false;
    archive_record.path = nullptr;
    archive_record.linkname = nullptr;
    archive_block* block = check_header_block(lba_seek(0));
    while (is_file_header(block) == 0) {
        poll_signals();
        block = check_header_block(next_block());
    }

    if (!chksum_ok(block)) {
        // The volume check tried the byte orders on the first block of the
        // buffer, which may have been one of the zero blocks.
        if (!vol_state.swap_bytes && !vol_state.swap_halves) {
            ar_pos.byte_order_check_pending = true;
            if (check_byte_order(block))
                apply_byte_order();
        }
        if (!chksum_ok(block)) {
            report_message(39);
            report_message(69);
            return;
        }
    }

    const unsigned char* b = block->bytes;
    archive_artime = fromhex(b + OFF_ARTIME, 8);

    uint32_t archive_buffer = fromhex(b + OFF_BUFSIZE, 8);
    if (!run_opts.media_size_given) {
        uint32_t blocks = fromhex(b + OFF_MSIZE_BLKS, 8);
        if (blocks == 0)
            blocks = static_cast<uint32_t>((uint64_t(fromhex(b + OFF_MSIZE, 8)) + ARCHIVE_BLOCK_SIZE - 1) /
                                           ARCHIVE_BLOCK_SIZE);
        // No writer makes a volume smaller than one of its buffers; such a
        // value is damage, and a volume change at every block would follow.
        uint32_t buffer = usable_buffer_size(archive_buffer) ? archive_buffer : session.buffer_size;
        if (blocks != 0 && uint64_t(blocks) * ARCHIVE_BLOCK_SIZE < buffer)
            blocks = 0;
        session.media_size = blocks;
        session.media_size_known = blocks != 0;
    }
    if (!session.buffer_size_fixed) {
        uint32_t bytes = archive_buffer;
        // A regular archive file holds whole buffers of its writer. One
        // smaller than the buffer its header states is cut or damaged, and
        // the buffer in use, or one of the file's size, reads it whole: the
        // stated size would make every open allocate and clear as much
        // memory as the header chose (up to BUFFER_SIZE_MAX), whatever the
        // file holds.
        int64_t file_blocks = archive_file_blocks(true);
        uint64_t file_bytes = uint64_t(file_blocks) * ARCHIVE_BLOCK_SIZE;
        if (usable_buffer_size(bytes) && file_blocks > 0 && bytes > session.buffer_size &&
            bytes > file_bytes)
            bytes = static_cast<uint32_t>(std::max<uint64_t>(session.buffer_size, file_bytes));
        if (bytes != 0 && bytes != session.buffer_size && !is_standard_stream() &&
            usable_buffer_size(bytes)) {
            adopt_buffer_size(bytes);
            return;
        }
    }

    if (run_ctx.write_count_mode) {
        session.write_count = static_cast<int>(fromhex(b + OFF_WRITES, 4));
        session.write_count_read = true;
        return;
    }

    snprintf(archive_id_text, sizeof archive_id_text, "%s", archive_id(block));
    // From here on the run speaks of the archive it reads: the device line of
    // the log and the summary show this id (reading passes follow creation).
    snprintf(session.archive_id, sizeof session.archive_id, "%s", archive_id_text);

    if (block_kind(block) != MAGIC_ARCHIVE_HEADER) {
        // A volume read on its own may begin with a whole file: the pass
        // takes that header first instead of stepping over it.
        if (is_file_header(block) == 1) {
            start_at_first_block = true;
            first_block_number = current_block();
        }
        if (session.pass_letter == 'g')
            show_header_info(block);
        else if (!session.quiet_volume_warnings)
            bad_magic(block);
        return;
    }
    if ((session.pass_letter == 'g' && run_opts.header_info_level == 1) ||
        (session.pass_letter == 'i' && run_opts.verbosity >= 3))
        show_header_info(block);
}

// W033 when a data block of the file failed its checksum, then W010 when
// one was out of sequence. Returns nothing.
void report_block_errors(file_info* file)
{
    if (file->flags & F_CHKSUM_ERROR)
        report_message(33, file->path, static_cast<long>(file->checksum_errors));
    if (file->flags & F_SEQ_ERROR)
        report_message(10, file->path);
}

// I245 with the reason a file was passed over, at verbosity 5 and more,
// once per file. Returns nothing.
void report_skipped(file_info* file)
{
    if (!file->skip_reported && file->skip_reason != nullptr && run_opts.verbosity >= 5) {
        report_message(245, file->path, file->skip_reason);
        file->skip_reported = true;
    }
}

// W068 for a command-line name that no archive file matched. Returns nothing.
void report_not_found(const char* name)
{
    report_message(68, name);
}

// Every raw device requested for restore has been dealt with. Until the
// raw-device requests can be asked which are done, a run with requests
// never stops early. Returns true when nothing is pending.
static bool raw_requests_done()
{
    return raw_request_count() == 0;
}

// The next block of the loop, checked with the sequence expectation reset:
// the first block of the archive when it was a file header, else the block
// after the current one. Returns the block.
static archive_block* take_block(file_info* file)
{
    archive_block* block;
    if (start_at_first_block) {
        start_at_first_block = false;
        block = lba_seek(first_block_number);
    } else {
        block = next_block();
    }
    file->fblkno = 0;
    ar_read(file);
    return block;
}

// The handler stopped inside the file's data, which it found damaged, at a
// sound file header or end-of-archive block (a block went missing from the
// medium): the data ended there. Returns true when the loop is to go on
// from that block instead of positioning past the data the header gives.
static bool met_next_header_in_data(const file_info* file, int64_t start, int64_t end)
{
    int64_t here = current_block();
    if (here <= start || here > end || !ar_pos.valid || !(file->flags & (F_CHKSUM_ERROR | F_SEQ_ERROR)))
        return false;
    const archive_block* block = lba_seek(here);  // the block just read: no transfer
    return is_file_header(block) == 1 || (chksum_ok(block) && block_kind(block) == MAGIC_END_OF_ARCHIVE);
}

// The pass's record and its buffers, set up afresh for each pass.
static char pass_path[PATH_BUF];          // path of the file being read
static char pass_linkname[PATH_BUF];      // its link target
static unsigned char pass_longnames[LONGNAMES_SIZE];  // copy of its header's long-name area

// The file loop: find each file header (resynchronising over anything
// else with one W011 per damaged stretch), decode it, select, match and
// translate it, call the handler, report its block errors and skip reason,
// and position past the data left unread. Stops at the end of the archive,
// when nothing further can match, or after the first file in mode g; then
// reports the names never found. Returns nothing.
void read_pass(file_handler handler)
{
    file_info file;
    file.path = pass_path;
    file.linkname = pass_linkname;
    file.longnames = pass_longnames;
    file.fd = -1;
    pass_path[0] = '\0';
    pass_linkname[0] = '\0';
    char mode = session.pass_letter;
    files_handed = 0;

    for (;;) {
        poll_signals();
        archive_block* block = take_block(&file);
        if (eoablk(block))
            break;
        if (is_file_header(block) != 1) {
            if (!(session.quiet_volume_warnings && first_header_pending))
                report_message(11);
            do {
                poll_signals();
                block = take_block(&file);
            } while (!eoablk(block) && is_file_header(block) != 1);
            if (eoablk(block))
                break;
        }
        first_header_pending = false;

        int64_t start = current_block();
        archive_block* header = decode_file_header(block, &file);
        if (header == nullptr)
            continue;
        memcpy(pass_longnames, header->bytes + LONGNAMES_OFFSET, LONGNAMES_SIZE);
        bool has_link = file.has_header_linkname;
        file.skip_reason = nullptr;
        file.skip_reported = false;

        bool stopping = false;
        if (run_ctx.files_from_stdin || is_selected(&file) || mode == 'g') {
            file.flags &= ~(F_CHKSUM_ERROR | F_SEQ_ERROR);
            file.fblkno = 1;
            file.checksum_errors = 0;
            file.match = name_match(&file);
            if (file.match == 5 && raw_requests_done()) {
                stopping = true;
            } else if (!translation_on || translate_names(&file, true)) {
                ++files_handed;
                if (handler)
                    handler(header, &file);
                report_block_errors(&file);
            }
        } else if (handler == extract_file && S_ISLNK(file.stat.mode) &&
                   (!translation_on || translate_names(&file, false))) {
            // Left out by -u, -n, -o or -X: a link at its name is still
            // the archive's own and is never followed on the way.
            note_archived_link(&file);
        }
        report_skipped(&file);
        if (stopping)
            break;

        if (!has_link) {
            int64_t end = start + file_data_blocks(&file);
            if (end > MAX_BLOCK_NUMBER)
                end = MAX_BLOCK_NUMBER;
            if (met_next_header_in_data(&file, start, end)) {
                start_at_first_block = true;
                first_block_number = current_block();
            } else if (current_block() < end && ar_dev.random_access && past_end_of_archive_file(end) &&
                       !archive_file_ends_in_data(&file, start)) {
                // The stored size reaches past the end of the archive file,
                // which does not end in this file's data: the size is
                // false. The search for the next header goes on from this
                // one, so the files behind it are still found.
                lba_seek(start);
            } else if (current_block() < end) {
                // A cut archive ends inside this file's data: positioned
                // past it, the reader meets the end of the file as the end
                // of the volume. A sequential reader (-p) cannot look
                // ahead and positions in every case, as on a tape.
                lba_seek(end);
            }
        }
        if (mode == 'g')
            break;
    }

    file_writer_sync();  // what the last files met comes before the names never found
    if (mode != 'g')
        report_unmatched(report_not_found);
    clear_marks();
}

// Name of a reading pass in the operator's messages.
static const char* pass_name(char mode)
{
    switch (mode) {
    case 'x': return "extraction";
    case 't': return "table of contents";
    case 'd': return "differences";
    case 'i': return "archive inspection";
    default: return "giving header info";
    }
}

// Header information reads a single block at a time where the archive can
// be positioned block by block. Returns nothing.
static void prepare_header_info()
{
    if (session.buffer_size_fixed || run_opts.never_seek || session.double_buffering)
        return;
    struct stat st;
    bool regular = session.archive_name != "-" && stat(session.archive_name.c_str(), &st) == 0 &&
                   S_ISREG(st.st_mode);
    bool seeks = current_device && current_device->seek > 0 && current_device->seek <= ARCHIVE_BLOCK_SIZE;
    if (regular || seeks) {
        session.buffer_size = ARCHIVE_BLOCK_SIZE;
        session.buffer_size_fixed = true;
    }
}

// The pass frame of a reading mode: its preparation, the announcement,
// opening (which reads the archive header), the file loop with the mode's
// handler, and closing. Returns nothing.
void run_read_pass(char mode)
{
    session.pass_letter = mode;
    file_handler handler = nullptr;
    bool loop = true;
    switch (mode) {
    case 'x':
        load_smartrest();
        handler = extract_file;
        break;
    case 't':
        handler = toc_file;
        break;
    case 'd':
        if (run_opts.compression_flags != 0) {
            session.compression_mode = ZMODE_DIFF;
            compression_setup_for_pass();
        }
        handler = diff_file;
        break;
    case 'i':
        if (run_opts.create_mode && current_device && (current_device->flags & DEV_NOREWIND)) {
            report_message(223);
            end_run();
        }
        handler = inspect_file;
        break;
    case 'g':
        prepare_header_info();
        handler = show_catalog;
        loop = run_opts.header_info_level >= 2;
        break;
    default:
        report_message(34, "run_read_pass");
        return;
    }
    announce_pass(pass_name(mode));
    ar_open(read_archive_header);
    if (loop) {
        hold_information_lines(mode == 't');
        read_pass(handler);
        hold_information_lines(false);
        // An archive without a single file has no catalog either.
        if (mode == 'g' && files_handed == 0)
            report_message(237);
    }
    ar_close();
}
