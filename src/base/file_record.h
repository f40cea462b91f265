// The record of one file as the program handles it (written into an
// archive, read from one, compared, restored) and its flags; path limits.
#pragma once

#include <cstdint>

// Longest path the program handles, and the size of its path buffers.
constexpr int MAX_PATH_LEN = 1023;
constexpr int PATH_BUF = 1024;

// Size of a file header's long-name area.
constexpr int LONGNAMES_SIZE = 1024;

// File flags word (header field flags; also file_info::flags).
constexpr uint32_t F_CHKSUM_ERROR = 0x001;  // reader only: a data block failed its checksum
constexpr uint32_t F_SEQ_ERROR = 0x002;     // reader only: a data block was out of sequence
constexpr uint32_t F_NOTE = 0x004;
constexpr uint32_t F_COMPRESSED = 0x008;
constexpr uint32_t F_ZREQUESTED = 0x010;
constexpr uint32_t F_LONGNAME = 0x020;
constexpr uint32_t F_LONGLINK = 0x040;
constexpr uint32_t F_RAWDEV = 0x080;
constexpr uint32_t F_ZSTREAM = 0x100;
constexpr uint32_t F_INHEADER = 0x200;
constexpr uint32_t F_CATALOG = 0x400;

// File-system flags (fsflags).
constexpr uint32_t FS_SPECIAL = 0x01;
constexpr uint32_t FS_REMOTE = 0x02;
constexpr uint32_t FS_NOBLOCKS = 0x10;
constexpr uint32_t FS_REFDEV = 0x20;
constexpr uint32_t FS_SPARSE = 0x40;

// The program's own status record. The header stores 32-bit fields; in
// memory the size is 64-bit (its high half goes to size_ovf), uid and gid are
// kept in full, times are unsigned so dates after 2038 survive, and the full
// device and inode numbers are kept for hard-link detection.
struct file_stat {
    uint32_t mode = 0;     // type and permission bits (low 16 bits used)
    uint32_t ino = 0;
    uint32_t dev = 0;
    uint32_t rdev = 0;
    int32_t nlink = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    int64_t size = 0;
    uint32_t atime = 0;
    uint32_t mtime = 0;
    uint32_t ctime = 0;
    uint32_t fsflags = 0;
    uint64_t full_dev = 0;  // st_dev as the system gives it
    uint64_t full_ino = 0;  // st_ino as the system gives it
};

struct compression_state;  // per-file compression state (codec/compression.h)

// The file being written or read. It owns none of the buffers it points to.
struct file_info {
    file_stat stat;
    char* path = nullptr;               // full name, up to 1023 characters
    char* linkname = nullptr;           // link target, or nullptr
    char header_name[128] = "";         // short name written into `name`
    char header_linkname[128] = "";     // short link target, or empty
    bool has_header_linkname = false;
    unsigned char* longnames = nullptr; // 1024-byte long-name area, or nullptr
    int fd = -1;
    unsigned char* compressed = nullptr;  // in-memory compressed copy, or nullptr
    int64_t compressed_capacity = 0;
    uint32_t fblkno = 0;                // block sequence number written or expected next
    int32_t checksum_errors = 0;        // reader
    uint32_t flags = 0;
    int match = 0;                      // reader: name-match result 1..5
    uint32_t spare = 0;
    char note[52] = "";
    int64_t compressed_size = 0;
    bool size_overflow = false;         // reader
    uint32_t filenum = 0;
    compression_state* zstate = nullptr;
    int longname_room = LONGNAMES_SIZE;
    const char* skip_reason = nullptr;
    bool skip_reported = false;
    int lzw_bits = 0;                   // code width recorded for a compressed file
    uint32_t raw_offset = 0;            // raw-device parameters of this header
    uint32_t raw_bsize = 0;
};
