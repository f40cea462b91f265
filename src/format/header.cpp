// Header names, file header encoding and decoding, block stamping, the
// archive header and the end-of-archive block, and the volume label text.
// Blocks are reached only through block_io, never by device I/O of our own.
#include "format/header.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "format/block.h"
#include "base/messages.h"
#include "base/version.h"
#include "base/session.h"
#include "base/signals.h"

// Long-name area for records that bring none of their own (the archive's record).
static unsigned char own_longnames[LONGNAMES_SIZE];

static const char BANNER[] =
    "*** QEB BACKUP DATA ***  Info: this medium holds a qeb archive; read it back with qeb.";

// Fixed texts of test mode, which makes archives reproducible.
static const char TEST_FILENAME[] = "Qeb Test FileName";
static const char TEST_DEVICE[] = "Qeb Test Device-Name";
static const char TEST_IDENT[] = "Qeb Test Id";
static const char TEST_COMMAND_LINE[] = "Qeb Test Command-Line";
static const char TEST_SERIAL[] = "Qeb Test Ser Num";

// Copy at most max characters of text into a field, NUL-terminated; the
// rest of the field is left as it is. Returns the characters copied.
static size_t put_text(unsigned char* field, const char* text, size_t max)
{
    size_t n = strnlen(text, max);
    memcpy(field, text, n);
    field[n] = 0;
    return n;
}

// Short form of a name of length characters that does not fit a 128-byte
// field: "qebtmp/" and the tail after a "/" found from index length - 121
// on, or, without such a "/", the last 127 characters.
static void short_form(const char* text, size_t length, char out[NAME_FIELD_SIZE])
{
    size_t start = length + 1 - 122;
    const char* slash = static_cast<const char*>(memchr(text + start, '/', length - start));
    if (slash != nullptr) {
        int tail = static_cast<int>(text + length - (slash + 1));
        snprintf(out, NAME_FIELD_SIZE, "qebtmp/%.*s", tail, slash + 1);
    } else {
        memcpy(out, text + length - 127, 127);
        out[127] = 0;
    }
}

// Length of a name to be stored; a name beyond the path limit gets E014 and
// is taken cut to that limit. Returns the length used.
static size_t stored_length(const char* name)
{
    size_t length = strlen(name);
    if (length > MAX_PATH_LEN) {
        std::string cut(name, MAX_PATH_LEN);
        report_message(14, cut.c_str(), MAX_PATH_LEN);
        length = MAX_PATH_LEN;
    }
    return length;
}

// Fill the short header name and link name of the record, its long-name
// area, the long-name room and flags 0x020 and 0x040. A link target that
// cannot be stored beside a long name is dropped with W136. Returns false
// only when that target belonged to a symbolic link (it cannot be archived).
bool make_header_names(file_info* file)
{
    if (file == nullptr || file->path == nullptr) {
        report_message(34, "make_header_names");
        return false;
    }
    if (file->longnames == nullptr)
        file->longnames = own_longnames;
    unsigned char* area = file->longnames;
    memset(area, 0, LONGNAMES_SIZE);
    memset(file->header_name, 0, sizeof file->header_name);
    memset(file->header_linkname, 0, sizeof file->header_linkname);
    file->has_header_linkname = false;
    file->flags &= ~(F_LONGNAME | F_LONGLINK);
    file->longname_room = LONGNAMES_SIZE;

    const char* path = file->path;
    size_t path_length = stored_length(path);
    size_t used = 0;  // bytes of the area taken by the long name
    if (path_length + 1 <= NAME_FIELD_SIZE) {
        memcpy(file->header_name, path, path_length);
    } else {
        memcpy(area, path, path_length);
        used = path_length + 1;
        file->flags |= F_LONGNAME;
        file->longname_room = LONGNAMES_SIZE - static_cast<int>(used);
        short_form(path, path_length, file->header_name);
    }

    if (file->linkname == nullptr)
        return true;
    const char* target = file->linkname;
    size_t target_length = stored_length(target);
    if (target_length + 1 <= NAME_FIELD_SIZE) {
        memcpy(file->header_linkname, target, target_length);
        file->has_header_linkname = true;
        return true;
    }
    if (target_length + 1 + used > LONGNAMES_SIZE) {
        report_message(136, path, target);
        file->linkname = nullptr;
        return (file->stat.mode & S_IFMT) != S_IFLNK;
    }
    memcpy(area + used, target, target_length);
    file->flags |= F_LONGLINK;
    file->longname_room -= static_cast<int>(target_length + 1);
    short_form(target, target_length, file->header_linkname);
    file->has_header_linkname = true;
    return true;
}

// Store a 64-bit size as its low half in one field and, from 2 GiB on, its
// high half in the reserved field beside it, so a large size never wraps.
// Smaller sizes leave the high field all NUL, as every archive had it.
static void put_size(unsigned char* block, int low_offset, int high_offset, int64_t size)
{
    uint64_t value = size < 0 ? 0 : static_cast<uint64_t>(size);
    tohex(block + low_offset, static_cast<uint32_t>(value), 8);
    if (value > static_cast<uint64_t>(INT32_MAX))
        tohex(block + high_offset, static_cast<uint32_t>(value >> 32), 8);
}

// Fill the file-specific fields of a file header block that has been
// cleared to zero; the common header follows with stamp_block.
void encode_file_header(archive_block* block, file_info* file)
{
    if (block == nullptr || file == nullptr) {
        report_message(34, "encode_file_header");
        return;
    }
    unsigned char* b = block->bytes;
    const file_stat& st = file->stat;
    if (file->has_header_linkname)
        put_text(b + OFF_FH_LINKNAME, file->header_linkname, NAME_FIELD_SIZE - 1);
    if ((file->flags & (F_LONGNAME | F_LONGLINK)) && file->longnames != nullptr)
        memcpy(b + LONGNAMES_OFFSET, file->longnames, LONGNAMES_SIZE);
    tohex(b + OFF_MAGIC, MAGIC_FILE_HEADER, 4);
    tohex(b + OFF_FH_MODE, st.mode, 8);
    tohex(b + OFF_FH_INO, st.ino, 8);
    tohex(b + OFF_FH_DEV, st.dev, 8);
    tohex(b + OFF_FH_RDEV, st.rdev, 8);
    tohex(b + OFF_FH_NLINK, static_cast<uint32_t>(st.nlink), 8);
    tohex(b + OFF_FH_UID, st.uid, 8);
    tohex(b + OFF_FH_GID, st.gid, 8);
    tohex(b + OFF_FH_FSFLAGS, st.fsflags, 8);
    if ((st.mode & S_IFMT) == S_IFREG || (file->flags & F_RAWDEV)) {
        if (file->flags & F_COMPRESSED) {
            put_size(b, OFF_FH_SIZE, OFF_FH_SIZE_OVF, file->compressed_size);
            put_size(b, OFF_FH_USIZE, OFF_FH_USIZE_OVF, st.size);
            tohex(b + OFF_FH_BITS, static_cast<uint32_t>(file->lzw_bits), 4);
        } else {
            put_size(b, OFF_FH_SIZE, OFF_FH_SIZE_OVF, st.size);
        }
    } else {
        tohex(b + OFF_FH_SIZE, 0, 8);
    }
    tohex(b + OFF_FH_ATIME, run_opts.QT ? st.mtime : st.atime, 8);
    tohex(b + OFF_FH_MTIME, st.mtime, 8);
    tohex(b + OFF_FH_CTIME, st.ctime, 8);
    tohex(b + OFF_FH_FLAGS, file->flags, 8);
    tohex(b + OFF_FH_SPARE, file->spare, 8);
    put_text(b + OFF_FH_NOTE, file->note, NOTE_FIELD_SIZE - 1);
    if (file->flags & F_RAWDEV) {
        tohex(b + OFF_FH_RAW_BSIZE, file->raw_bsize, 8);
        tohex(b + OFF_FH_RAW_OFFSET, file->raw_offset, 8);
    }
}

// True when an 8-byte field holds a number as tohex writes it: optional
// leading blanks, then hexadecimal digits up to its end.
static bool is_hex_field(const unsigned char* field)
{
    int i = 0;
    while (i < 8 && field[i] == ' ')
        ++i;
    if (i == 8)
        return false;
    for (; i < 8; ++i) {
        unsigned char c = field[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// Read a size from its low field and the reserved high field beside it. A
// high field that is all NUL leaves a 32-bit signed size; one holding a
// number makes it 64-bit. A negative result or a high field holding
// anything else is untrustworthy: it sets *overflow and gives OVERFLOW_SIZE.
static int64_t get_size(const unsigned char* block, int low_offset, int high_offset, bool* overflow)
{
    uint32_t low = fromhex(block + low_offset, 8);
    const unsigned char* high = block + high_offset;
    int64_t size;
    if (high[0] == 0) {
        size = static_cast<int32_t>(low);
    } else if (is_hex_field(high)) {
        size = static_cast<int64_t>(uint64_t(fromhex(high, 8)) << 32 | low);
    } else {
        size = -1;
    }
    if (size < 0) {
        *overflow = true;
        return OVERFLOW_SIZE;
    }
    return size;
}

// Copy a stored name of at most width bytes (up to its NUL) into a path
// buffer; a name beyond the path limit gets E014 and is cut. Returns the
// bytes the name takes in the field, its NUL included when there is one.
static size_t get_name(char* to, const unsigned char* field, size_t width)
{
    size_t n = strnlen(reinterpret_cast<const char*>(field), width);
    size_t taken = n < width ? n + 1 : n;
    bool too_long = n > MAX_PATH_LEN;
    if (too_long)
        n = MAX_PATH_LEN;
    memcpy(to, field, n);
    to[n] = 0;
    if (too_long)
        report_message(14, to, MAX_PATH_LEN);
    return taken;
}

// Copy a name field of the common header (128 bytes, up to its NUL).
static void get_short_name(char* to, const unsigned char field[NAME_FIELD_SIZE])
{
    size_t n = strnlen(reinterpret_cast<const char*>(field), NAME_FIELD_SIZE);
    memcpy(to, field, n);
    to[n] = 0;
}

// Drop a trailing ".Z" from a name.
static void strip_z_suffix(char* name)
{
    size_t n = strlen(name);
    if (n >= 2 && name[n - 2] == '.' && name[n - 1] == 'Z')
        name[n - 2] = 0;
}

// Decode a file header block into the record: status, flags, sizes (with the
// overflow mark), compression and raw-device parameters, names and the room
// the long names leave. Every field is read within the limits of the format.
// Returns the header block (moved when the name came from the next block),
// nullptr on misuse or when the header block cannot be had again.
archive_block* decode_file_header(archive_block* block, file_info* file)
{
    if (block == nullptr || file == nullptr || file->path == nullptr || file->linkname == nullptr) {
        report_message(34, "decode_file_header");
        return nullptr;
    }
    unsigned char name_area[NAME_FIELD_SIZE];
    memcpy(name_area, block->bytes, NAME_FIELD_SIZE);
    if (name_area[0] == 0 && block_io.next != nullptr && block_io.seek != nullptr &&
        block_io.current != nullptr && block_io.read != nullptr) {
        // The name is repeated in every data block: borrow it from the next one.
        int64_t header_number = block_io.current();
        archive_block* next = block_io.next();
        if (next != nullptr) {
            block_io.read(file);
            memcpy(name_area, next->bytes, NAME_FIELD_SIZE);
        }
        block = block_io.seek(header_number);
        if (block == nullptr)
            return nullptr;
        block_io.read(file);
    }

    const unsigned char* b = block->bytes;
    file_stat& st = file->stat;
    st.mode = fromhex(b + OFF_FH_MODE, 8) & 0xffff;
    st.ino = fromhex(b + OFF_FH_INO, 8);
    st.dev = fromhex(b + OFF_FH_DEV, 8);
    st.rdev = fromhex(b + OFF_FH_RDEV, 8);
    st.nlink = static_cast<int16_t>(fromhex(b + OFF_FH_NLINK, 8) & 0xffff);
    st.uid = fromhex(b + OFF_FH_UID, 8);
    st.gid = fromhex(b + OFF_FH_GID, 8);
    st.atime = fromhex(b + OFF_FH_ATIME, 8);
    st.mtime = fromhex(b + OFF_FH_MTIME, 8);
    st.ctime = fromhex(b + OFF_FH_CTIME, 8);
    st.fsflags = fromhex(b + OFF_FH_FSFLAGS, 8) & 0xffff;
    st.full_dev = st.dev;
    st.full_ino = st.ino;
    file->flags = fromhex(b + OFF_FH_FLAGS, 8);
    file->spare = fromhex(b + OFF_FH_SPARE, 8);
    file->filenum = fromhex(b + OFF_FILENUM, 8);
    size_t note_length = strnlen(reinterpret_cast<const char*>(b + OFF_FH_NOTE), NOTE_FIELD_SIZE - 1);
    memcpy(file->note, b + OFF_FH_NOTE, note_length);
    file->note[note_length] = 0;
    size_t name_length = strnlen(reinterpret_cast<const char*>(name_area), NAME_FIELD_SIZE - 1);
    memcpy(file->header_name, name_area, name_length);
    file->header_name[name_length] = 0;

    file->size_overflow = false;
    if (file->flags & F_COMPRESSED) {
        st.size = get_size(b, OFF_FH_USIZE, OFF_FH_USIZE_OVF, &file->size_overflow);
        file->compressed_size = get_size(b, OFF_FH_SIZE, OFF_FH_SIZE_OVF, &file->size_overflow);
        file->lzw_bits = static_cast<int>(fromhex(b + OFF_FH_BITS, 4));
    } else {
        st.size = get_size(b, OFF_FH_SIZE, OFF_FH_SIZE_OVF, &file->size_overflow);
        file->compressed_size = 0;
        file->lzw_bits = 0;
    }
    if (file->size_overflow)
        st.size = OVERFLOW_SIZE;
    // The reader's record serves file after file: never keep the raw
    // parameters of an earlier header.
    bool raw = (file->flags & F_RAWDEV) != 0;
    file->raw_offset = raw ? fromhex(b + OFF_FH_RAW_OFFSET, 8) : 0;
    file->raw_bsize = raw ? fromhex(b + OFF_FH_RAW_BSIZE, 8) : 0;

    // Names: the long forms when flagged, each bounded by the end of the area.
    const unsigned char* area = b + LONGNAMES_OFFSET;
    size_t used = 0;
    if (file->flags & F_LONGNAME)
        used = get_name(file->path, area, LONGNAMES_SIZE);
    else
        get_short_name(file->path, name_area);
    if (file->flags & F_LONGLINK)
        used += get_name(file->linkname, area + used, LONGNAMES_SIZE - used);
    else
        get_short_name(file->linkname, b + OFF_FH_LINKNAME);
    file->longname_room = LONGNAMES_SIZE - static_cast<int>(used);
    file->has_header_linkname = file->linkname[0] != 0;
    if (file->flags & (F_COMPRESSED | F_ZSTREAM)) {
        strip_z_suffix(file->path);
        strip_z_suffix(file->linkname);
    }
    return block;
}

// Offset in the file header block where small-file data starts: right
// after the long name and long link name with their NULs.
int header_data_offset(const file_info* file)
{
    int room = file->longname_room;
    if (room < 0)
        room = 0;
    if (room > LONGNAMES_SIZE)
        room = LONGNAMES_SIZE;
    return LONGNAMES_OFFSET + LONGNAMES_SIZE - room;
}

// True when the stored size of the record's data fits the room the long
// names leave in the header block (checked before in-header data is used).
bool header_data_fits(const file_info* file)
{
    int64_t stored = (file->flags & F_COMPRESSED) ? file->compressed_size : file->stat.size;
    return stored >= 0 && stored <= LONGNAMES_OFFSET + LONGNAMES_SIZE - header_data_offset(file);
}

// Ceiling of bytes / 1792 without overflow; 0 for 0 or less.
static int64_t blocks_for(int64_t bytes)
{
    if (bytes <= 0)
        return 0;
    return bytes / BLOCK_DATA_SIZE + (bytes % BLOCK_DATA_SIZE != 0);
}

// Data blocks that follow the record's file header, counted as the writer
// lays them out: none for a link or data held in the header; for a raw
// device archive the bytes from its start offset to its end; for a regular
// file its stored size (the compressed size when compressed); none for
// other types, which the writer stores with size 0.
int64_t file_data_blocks(const file_info* file)
{
    if (file == nullptr)
        return 0;
    if (file->has_header_linkname || (file->linkname != nullptr && file->linkname[0] != 0) ||
        (file->flags & F_INHEADER))
        return 0;
    uint32_t type = file->stat.mode & S_IFMT;
    if (file->flags & F_RAWDEV) {
        if (type != S_IFCHR && type != S_IFBLK)
            return 0;
        return blocks_for(file->stat.size - static_cast<int64_t>(file->raw_offset));
    }
    if (type != S_IFREG)
        return 0;
    return blocks_for((file->flags & F_COMPRESSED) ? file->compressed_size : file->stat.size);
}

// The -L label: the argument itself with -QL, when it holds a blank, or when
// no readable file of that name exists; otherwise the printable characters
// among the first 63 bytes of that file (W231 and no label when it cannot
// be read or gives nothing). Returns true with the text when there is a label.
bool label_text(std::string* label)
{
    if (!run_opts.L_given)
        return false;
    const std::string& arg = run_opts.L_arg;
    if (run_opts.QL || arg.find_first_of(" \t") != std::string::npos ||
        access(arg.c_str(), R_OK) != 0) {
        *label = arg;
        return true;
    }
    int fd = open(arg.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        report_message(231, arg.c_str());
        return false;
    }
    char bytes[MAX_LABEL_LEN];
    ssize_t got = 0;
    bool failed = false;
    while (got < MAX_LABEL_LEN) {
        ssize_t n = read(fd, bytes + got, MAX_LABEL_LEN - got);
        if (n < 0 && errno == EINTR) {
            poll_signals();
            continue;
        }
        if (n < 0)
            failed = true;
        if (n <= 0)
            break;
        got += n;
    }
    close(fd);
    std::string text;
    for (ssize_t i = 0; i < got; ++i)
        if (bytes[i] >= 0x20 && bytes[i] < 0x7f)
            text += bytes[i];
    if (failed || text.empty()) {
        report_message(231, arg.c_str());
        return false;
    }
    *label = text;
    return true;
}

// The block made current by the last seek or next of the I/O buffer.
static archive_block* current_output_block()
{
    if (block_io.current_block != nullptr)
        return block_io.current_block();
    if (block_io.seek != nullptr && block_io.current != nullptr)
        return block_io.seek(block_io.current());
    return nullptr;
}

// The fields of the common header that are the same in every block of a
// run (creation time, sizes, release, writes count, process id), kept as
// text: a block is stamped for every 1792 bytes archived.
struct run_fields_text {
    bool made = false;
    bool test = false;
    uint32_t artime = 0, buffer_size = 0, media_size = 0, writes = 0, pid = 0;
    unsigned char text[BLOCK_HEADER_SIZE];  // the fields at their offsets
};
static run_fields_text run_fields;  // the text for the values last stamped

// Copy the run-wide fields into the common header at b, made afresh when a
// value changed. The volume field between them is left alone. Returns
// nothing.
static void put_run_fields(unsigned char* b)
{
    bool test = run_opts.QT;
    uint32_t artime = test ? 0 : static_cast<uint32_t>(run_ctx.start_time);
    uint32_t pid = test ? 0 : static_cast<uint32_t>(run_ctx.pid);
    uint32_t writes = static_cast<uint32_t>(volume_writes);
    run_fields_text& r = run_fields;
    if (!r.made || r.test != test || r.artime != artime || r.buffer_size != run_opts.buffer_size ||
        r.media_size != run_opts.media_size || r.writes != writes || r.pid != pid) {
        r.made = true;
        r.test = test;
        r.artime = artime;
        r.buffer_size = run_opts.buffer_size;
        r.media_size = run_opts.media_size;
        r.writes = writes;
        r.pid = pid;
        uint64_t media_bytes = uint64_t(r.media_size) * ARCHIVE_BLOCK_SIZE;
        unsigned char* t = r.text;
        tohex(t + OFF_ARTIME, artime, 8);
        tohex(t + OFF_BUFSIZE, r.buffer_size, 8);
        tohex(t + OFF_MSIZE, static_cast<uint32_t>(media_bytes), 8);
        tohex(t + OFF_RELEASE, QEB_RELEASE, 4);
        tohex(t + OFF_LEVEL, QEB_LEVEL, 4);
        tohex(t + OFF_VARIANT, QEB_VARIANT, 4);
        tohex(t + OFF_MSIZE_BLKS, r.media_size, 8);
        tohex(t + OFF_WRITES, writes, 4);
        tohex(t + OFF_ARPID, pid, 4);
    }
    // Three runs of fields: creation time to media size, release to
    // variant, media size in blocks to process id.
    static_assert(OFF_BUFSIZE == OFF_ARTIME + 8 && OFF_MSIZE == OFF_BUFSIZE + 8 &&
                  OFF_MAGIC == OFF_MSIZE + 8);
    static_assert(OFF_LEVEL == OFF_RELEASE + 4 && OFF_VARIANT == OFF_LEVEL + 4 &&
                  OFF_FILENUM == OFF_VARIANT + 4);
    static_assert(OFF_WRITES == OFF_MSIZE_BLKS + 8 && OFF_ARPID == OFF_WRITES + 4 &&
                  OFF_RESERVED == OFF_ARPID + 4);
    memcpy(b + OFF_ARTIME, r.text + OFF_ARTIME, OFF_MAGIC - OFF_ARTIME);
    memcpy(b + OFF_RELEASE, r.text + OFF_RELEASE, OFF_FILENUM - OFF_RELEASE);
    memcpy(b + OFF_MSIZE_BLKS, r.text + OFF_MSIZE_BLKS, OFF_RESERVED - OFF_MSIZE_BLKS);
}

static bool kind_and_file_made = false;      // the two texts below are valid
static uint32_t last_kind, last_filenum;      // the values they hold
static unsigned char kind_text[4];            // last_kind as text
static unsigned char filenum_text[8];         // last_filenum as text

// The kind and file ordinal fields of the block at b: all data blocks of a
// file carry the same, so their text is kept from the last block. Returns
// nothing.
static void put_kind_and_file(unsigned char* b, uint32_t kind, uint32_t filenum)
{
    bool made = kind_and_file_made;
    if (!made || kind != last_kind) {
        tohex(kind_text, kind, 4);
        last_kind = kind;
    }
    if (!made || filenum != last_filenum) {
        tohex(filenum_text, filenum, 8);
        last_filenum = filenum;
    }
    kind_and_file_made = true;
    memcpy(b + OFF_MAGIC, kind_text, sizeof kind_text);
    memcpy(b + OFF_FILENUM, filenum_text, sizeof filenum_text);
}

// The -L label into the label field of the block (W053 when it is cut to
// fit). Returns nothing.
static void put_volume_label(archive_block* block)
{
    std::string label;
    unsigned char* field = label_field(block);
    if (field != nullptr && label_text(&label)) {
        if (label.size() > MAX_LABEL_LEN)
            report_message(53, label.c_str());
        memset(field, 0, LABEL_FIELD_SIZE);
        put_text(field, label.c_str(), MAX_LABEL_LEN);
    }
}

// Fill the common header of the current output block from the record and
// the run, put the volume label into the first block of a volume, and mark
// the buffer as holding data. Volume and checksum wait for seal_buffer.
void stamp_block(file_info* file, uint32_t kind)
{
    archive_block* block = file != nullptr ? current_output_block() : nullptr;
    if (block == nullptr) {
        report_message(34, "stamp_block");
        return;
    }
    unsigned char* b = block->bytes;
    memset(b, 0, NAME_FIELD_SIZE);
    if (kind == MAGIC_ARCHIVE_HEADER && run_opts.QT)
        put_text(b, TEST_FILENAME, NAME_FIELD_SIZE - 1);
    else
        put_text(b, file->header_name, NAME_FIELD_SIZE - 1);
    tohex(b + OFF_BLKNO, static_cast<uint32_t>(block_io.current()), 8);
    tohex(b + OFF_FBLKNO, file->fblkno, 8);
    put_kind_and_file(b, kind, file->filenum);
    put_run_fields(b);
    // Data blocks are not cleared before they are filled; clearing the
    // reserved bytes keeps archives of equal input byte-identical.
    memset(b + OFF_RESERVED, 0, BLOCK_HEADER_SIZE - OFF_RESERVED);

    if (kind != MAGIC_END_OF_ARCHIVE && run_opts.L_given && block_io.first_of_volume != nullptr &&
        block_io.first_of_volume()) {
        put_volume_label(block);
    }
    if (block_io.mark_dirty != nullptr)
        block_io.mark_dirty();
}

// Stamp afresh the run-wide fields of a block stamped earlier, and the
// volume label when it is now the first block of a volume, as stamp_block
// would stamp them now (a change of medium may have changed the media size,
// the writes count or the volume the block begins). Returns nothing.
void restamp_run_fields(archive_block* block, bool first_of_volume)
{
    unsigned char* b = block->bytes;
    put_run_fields(b);
    if (first_of_volume && run_opts.L_given && fromhex(b + OFF_MAGIC, 4) != MAGIC_END_OF_ARCHIVE) {
        put_volume_label(block);
    }
}

// Build block 0: identification of the writer, the device, the system and
// the command line, then its common header. A failing uname leaves the
// system, banner and command-line fields empty (W052).
void build_archive_header(file_info* archive)
{
    if (archive == nullptr || archive->path == nullptr || block_io.seek == nullptr) {
        report_message(34, "build_archive_header");
        return;
    }
    archive_block* block = block_io.seek(0);
    if (block == nullptr)
        return;
    memset(block->bytes, 0, ARCHIVE_BLOCK_SIZE);
    archive->linkname = nullptr;
    make_header_names(archive);
    unsigned char* b = block->bytes;
    bool test = run_opts.QT;
    tohex(b + OFF_AH_USER, test ? 0 : static_cast<uint32_t>(run_ctx.real_uid), 8);
    tohex(b + OFF_AH_GROUP, test ? 0 : static_cast<uint32_t>(run_ctx.real_gid), 8);
    put_text(b + OFF_AH_DEVICE, test ? TEST_DEVICE : archive->path, 127);
    put_text(b + OFF_AH_QEB, test ? TEST_IDENT : qeb_id_text, 63);
    char serial[17];
    snprintf(serial, sizeof serial, "%08x%08x", static_cast<unsigned>(run_ctx.start_time),
             static_cast<unsigned>(run_ctx.pid));
    put_text(b + OFF_AH_SERIAL, test ? TEST_SERIAL : serial, 16);

    struct utsname names;
    if (uname(&names) != 0) {
        report_message(52);
    } else {
        if (!test) {
            const char* parts[5] = {names.sysname, names.nodename, names.release, names.version,
                                    names.machine};
            for (int i = 0; i < 5; ++i)
                put_text(b + OFF_AH_SYSTEM + 9 * i, parts[i], 8);
        }
        put_text(b + OFF_AH_BANNER, BANNER, 99);
        put_text(b + OFF_AH_COMMAND_LINE, test ? TEST_COMMAND_LINE : run_ctx.command_line.c_str(), 99);
    }
    stamp_block(archive, MAGIC_ARCHIVE_HEADER);
}

// Write the end-of-archive block as the next block and remember where the
// archive ends, for the verification that reads it back and the volume layer.
void write_end_of_archive(file_info* archive)
{
    if (archive == nullptr || block_io.next == nullptr) {
        report_message(34, "write_end_of_archive");
        return;
    }
    archive_block* block = block_io.next();
    if (block == nullptr)
        return;
    memset(block->bytes, 0, ARCHIVE_BLOCK_SIZE);
    stamp_block(archive, MAGIC_END_OF_ARCHIVE);
    last_archive_block = block_io.current();
    end_written = true;
}
