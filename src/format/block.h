// The archive block: a 2048-byte unit whose first 256 bytes are a header of
// hexadecimal text fields; its field offsets and the routines that fill,
// check and stamp blocks (the file record itself is base/file_record.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/file_record.h"

constexpr int ARCHIVE_BLOCK_SIZE = 2048;
constexpr int BLOCK_HEADER_SIZE = 256;
constexpr int BLOCK_DATA_SIZE = 1792;   // payload of a data block
constexpr int LONGNAMES_OFFSET = 1024;  // long names and small-file data in a file header

struct archive_block {
    unsigned char bytes[ARCHIVE_BLOCK_SIZE];
};

// Block kinds (magic).
constexpr uint32_t MAGIC_ARCHIVE_HEADER = 0x1234;
constexpr uint32_t MAGIC_FILE_HEADER = 0x2345;
constexpr uint32_t MAGIC_FILE_DATA = 0x3456;
constexpr uint32_t MAGIC_END_OF_ARCHIVE = 0x7890;

// Field offsets of the common block header.
constexpr int OFF_NAME = 0;
constexpr int OFF_CHKSUM = 128;
constexpr int OFF_BLKNO = 136;
constexpr int OFF_FBLKNO = 144;
constexpr int OFF_ARTIME = 152;
constexpr int OFF_BUFSIZE = 160;
constexpr int OFF_MSIZE = 168;
constexpr int OFF_MAGIC = 176;
constexpr int OFF_VOLUME = 180;
constexpr int OFF_RELEASE = 184;
constexpr int OFF_LEVEL = 188;
constexpr int OFF_VARIANT = 192;
constexpr int OFF_FILENUM = 196;
constexpr int OFF_MSIZE_BLKS = 204;
constexpr int OFF_WRITES = 212;
constexpr int OFF_ARPID = 216;

constexpr int OFF_RESERVED = 220;        // 36 bytes up to the end of the common header

// Field offsets of the archive header block.
constexpr int OFF_AH_USER = 256;
constexpr int OFF_AH_GROUP = 264;
constexpr int OFF_AH_DEVICE = 272;       // text(128)
constexpr int OFF_AH_QEB = 400;          // text(64)
constexpr int OFF_AH_LABEL = 464;        // text(64)
constexpr int OFF_AH_SYSTEM = 528;       // 5 x text(9): sysname, nodename, release, version, machine
constexpr int OFF_AH_BANNER = 573;       // text(100)
constexpr int OFF_AH_COMMAND_LINE = 673; // text(100)
constexpr int OFF_AH_SERIAL = 773;       // text(17), byte 789 always NUL

// Field offsets of the file header block.
constexpr int OFF_FH_LINKNAME = 256;     // text(128)
constexpr int OFF_FH_MODE = 384;
constexpr int OFF_FH_INO = 392;
constexpr int OFF_FH_DEV = 400;
constexpr int OFF_FH_RDEV = 408;
constexpr int OFF_FH_NLINK = 416;
constexpr int OFF_FH_UID = 424;
constexpr int OFF_FH_GID = 432;
constexpr int OFF_FH_SIZE = 440;
constexpr int OFF_FH_ATIME = 448;
constexpr int OFF_FH_MTIME = 456;
constexpr int OFF_FH_CTIME = 464;
constexpr int OFF_FH_FLAGS = 472;
constexpr int OFF_FH_SPARE = 480;
constexpr int OFF_FH_NOTE = 488;         // text(52)
constexpr int OFF_FH_LABEL = 540;        // text(64)
constexpr int OFF_FH_USIZE = 604;
constexpr int OFF_FH_BITS = 612;         // hex4
constexpr int OFF_FH_RAW_OFFSET = 616;
constexpr int OFF_FH_RAW_BSIZE = 624;
constexpr int OFF_FH_SIZE_OVF = 632;     // high half of size, hex8; all NUL below 2 GiB
constexpr int OFF_FH_USIZE_OVF = 640;    // high half of usize, hex8; all NUL below 2 GiB
constexpr int OFF_FH_FSFLAGS = 648;

// Label field of a data block (the tail of its name area).
constexpr int OFF_DB_LABEL = 64;

constexpr int NAME_FIELD_SIZE = 128;
constexpr int NOTE_FIELD_SIZE = 52;
constexpr int LABEL_FIELD_SIZE = 64;
constexpr int MAX_LABEL_LEN = 63;

// Release level (release * 1000 + level) from which file headers and data
// blocks carry the volume label.
constexpr int LABELED_RELEASE_LEVEL = 14 * 1000 + 2;

// The size a reader takes for a file whose size field it cannot trust.
constexpr int64_t OVERFLOW_SIZE = 2147483647;

// Numeric fields: right-aligned lowercase hexadecimal text, leading zeros as blanks.
// tohex writes the low 4*width bits (width 1, 2, 4 or 8).
void tohex(unsigned char* field, uint32_t value, int width);
// fromhex reads width (1 to 8) characters; 0 for a field of blanks or NULs.
uint32_t fromhex(const unsigned char* field, int width);
// The field of width 4 or 8 reads as value: true exactly when fromhex would
// give value (the text tohex writes is recognised without reading it).
bool hex_field_is(const unsigned char* field, uint32_t value, int width);

// Sum of the block's bytes (signed or unsigned), its checksum field counted as "       0".
int32_t block_sum(const archive_block* block, bool signed_bytes);
// The block's checksum equals its signed or its unsigned sum (always true with -F).
bool chksum_ok(const archive_block* block);
// The block's kind is one of the four of this format.
bool magic_ok(const archive_block* block);
// The block is the end of the archive (also true for a null block).
bool eoablk(const archive_block* block);
// The block belongs to the archive created at artime (every block does when artime is 0).
bool archive_id_matches(const archive_block* block, uint32_t artime);
bool is_zero_block(const void* buffer, size_t length);
// Where the block keeps its 64-byte volume label, or nullptr when it has none.
unsigned char* label_field(archive_block* block);
// Set volume and checksum of count blocks just before they are written.
void seal_buffer(archive_block* first, int count, int volume);

// Run-wide state of the archive being written.
extern int volume_writes;            // writes count of the medium (the volume layer sets it), 0 unknown
extern int64_t last_archive_block;   // number of the end-of-archive block, -1 before it is written
extern bool end_written;             // the end-of-archive block has been written

// The block I/O the routines above work through: the archive's one I/O
// buffer provides it; tests install blocks in memory.
struct block_access {
    archive_block* (*seek)(int64_t block_number);  // make a block current (lba_seek)
    archive_block* (*next)();                      // the block after the current one
    int64_t (*current)();                          // number of the current block
    int (*read)(file_info* file);                  // check the current block for a reader (ar_read)
    bool (*first_of_volume)();                     // current block is the first written on its volume
    void (*mark_dirty)();                          // the buffer holds blocks to write
    // The current block itself, without positioning; when left null,
    // seek(current()) stands in for it.
    archive_block* (*current_block)() = nullptr;
    // Whether the count blocks after the current one would each pass read's
    // check with no error for the file and can be had without a read one
    // thread would not make: in the buffer already read, or in the next
    // reach buffers with the file's next header there too (null: nothing
    // is known ahead).
    bool (*sound_ahead)(const file_info* file, int64_t count, int reach) = nullptr;
    // Take the count blocks sound_ahead vouched for at once, as read would
    // take them one by one without checking them again: their payloads
    // (bytes in all) copied to to, the last of them current (null: nothing
    // can be taken so).
    void (*take_sound_run)(file_info* file, int64_t count, unsigned char* to, int64_t bytes) = nullptr;
    // Blocks read that one thread would have passed over (a decoder that
    // stopped early, its file's blocks taken whole for another thread):
    // taken off the count of blocks read (null: nothing to give back).
    void (*give_back)(int64_t blocks) = nullptr;
    // Blocks of a buffer (null: not known).
    int (*per_buffer)() = nullptr;
};
extern block_access block_io;

// The format floor as a fresh process has it (tests, fuzz targets).
void reset_format_for_tests();
