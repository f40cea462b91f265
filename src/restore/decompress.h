// Decompression out of the archive: a file's stored data decompressed into
// the restored file, with holes for sparse files, or compared with the file
// on disk. The roles, buffers and per-file state are the compression
// module's (codec/compression.h).
#pragma once

#include <cstdint>

#include "restore/file_writer.h"

struct file_info;

// Decompress the file's stored data from the archive into file->fd, with
// holes for sparse files. Returns the bytes of the file restored.
int64_t decompress_to_file(file_info* file);
// The same with the restored file handed to the writer thread
// (restore/file_writer.h): each decoded unit is handed as it comes, and
// the writer reports what writing them meets. Returns why the decoding
// failed (E088 is the writer's to give, after what it met), or nullptr;
// E088 is given here when no decoding can start.
const char* decompress_to_writer(file_info* file);
// Decompress the file's stored data and compare it with the disk file open
// on disk_fd. Returns true when they differ.
bool decompress_and_compare(file_info* file, int disk_fd);
// Holes made when restoring sparse files during the run.
int64_t compression_holes();

// Read exactly count bytes of the file open on fd into buffer (fewer at its
// end), going on after interruptions. Returns the count read, or -1 on a
// read error (errno set; the caller reports it).
long read_disk(int fd, unsigned char* buffer, long count);
// Take the data blocks after the current one that block_access::sound_ahead
// found sound, copying bytes of their data to to. Returns nothing.
void take_sound_data(file_info* file, unsigned char* to, int64_t bytes);
// The buffers after the loaded one that may be looked at ahead for a file
// handed whole, with buffers of per_buffer blocks: about bytes of them.
// Returns the count, at least 1.
int look_ahead_reach(int per_buffer, int64_t bytes);
// Where the stored data of the file, its header current, lies for the
// count of blocks to give back (stream_reading). Returns it.
stream_reading handed_reading(const file_info* file, int per_buffer);

// Forget the holes counted (only for tests that need a fresh run).
void decompress_reset_for_tests();
