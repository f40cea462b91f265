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
// Whether the blocks data blocks after the file's header (current) may be
// handed whole to another thread: each is sound and lies in the loaded
// buffer or within about look_ahead bytes of the archive after it, with
// the next header there too (block_access::sound_ahead). *reading then
// tells where they lie, for the count of blocks to give back. Returns the
// verdict.
bool sound_to_hand(const file_info* file, int64_t blocks, int64_t look_ahead, stream_reading* reading);
// Take the data blocks sound_to_hand vouched for, copying bytes of their
// data to to. Returns nothing.
void take_sound_data(file_info* file, unsigned char* to, int64_t bytes);

// Forget the holes counted (only for tests that need a fresh run).
void decompress_reset_for_tests();
