// Volumes and media changes: opening and closing the archive device, moving
// from one volume to the next, mount and unmount commands, overwrite
// protection and the checks of each new volume read.
#pragma once

#include <cstdint>
#include <ctime>

#include "format/block.h"
#include "format/header.h"
#include "format/identity.h"
#include "format/link_text.h"
#include "format/entry_line.h"

struct volume_state {
    bool end_inferred = false;     // the last volume ended before its declared size
    bool device_changed = false;   // the last media change named a new device
    bool volume_finished = false;  // a volume was completed or abandoned: reset command at close
    time_t open_time = 0;          // when the archive was last opened (throughput)
    bool swap_bytes = false;       // exchange the bytes of every 16-bit pair
    bool swap_halves = false;      // exchange the 16-bit halves of every 32-bit word
    bool first_label_check = true; // no label comparison made yet in this run
    bool label_check_off = false;  // label checking switched off after a mismatch
    bool devices_used_up = false;  // the -f list ran out and started over: its first
                                   // device no longer holds volume 1
};
extern volume_state vol_state;

// Open the archive for volume v; false after W002.
bool open_archive(int v);
// Close the device: reset command, end nulls, close.
void close_archive();
// End the current volume and make volume v current, asking the operator as
// needed; routine names the caller in dialogue and messages.
void switch_media(int v, const char* routine);
// Ask for the medium of volume v; true when a new device name was given.
bool request_volume(int v);
// Before a pass touches the medium: ask for the first volume when needed.
void announce_pass(const char* pass_name);
// Checks of the first buffer read from a volume.
void check_volume();
// Try the byte-order exchanges on one block; true when one is in force.
bool check_byte_order(archive_block* block);
// Apply the exchange in force to every block of the buffer.
void apply_byte_order();
// The wrong-volume question; preset is an answer given in advance or
// nullptr. Returns 1 when another medium was loaded and read (and checked).
int bad_vol(int found, const char* preset);
// Protect a medium holding a recent archive; 1 a block was recognised,
// -1 the medium could not be opened or read, 0 not checked.
int overwrite_check();
// First-volume confirmation before writing.
void qfwrite();
// The medium is accepted for writing: an existing archive file opened for
// creation is emptied now (open_archive leaves it as it is until then).
void truncate_accepted_archive();
// Eject the medium when the device asks for it.
void eject_medium();
// Run MOUNTCMD for device before an open; returns the command's status (0 ok).
int mount_volume(const char* device);
// Run UNMOUNTCMD after a pass (location 1) or at a media change (3).
void unmount_volume(int location);
// The mount now belongs to the double-buffering process, which runs the
// unmount at the end of the pass: the main process forgets it.
void forget_mounted_volume();
// Start-up: the mount commands must be executable (E225 ends the run).
void check_mount_commands();
// Format the medium with the entry's fmtcmd; true when it exited with 0.
bool format_medium();

// The -f device list and its cursor. first_device puts the cursor on the
// first name and returns it; next_device moves it on and returns the name,
// or nullptr after the last (the list is then used up). Both nullptr for an
// empty list.
const char* first_device();
const char* next_device();
// Several -f devices are taken in turn at media changes (until a device
// typed at the media prompt ends the cycling).
bool device_cycling();
// Where the cursor of the -f list stands, and putting it there: the media
// changes of the double-buffering process are handed back to the main
// process with it.
int device_list_cursor();
void set_device_list_cursor(int cursor);
// The device for the next volume (from 1) at a media change: the next -f
// device while they cycle, otherwise the operator's answer at the media
// prompt (without a mount command). new_device receives it, or stays empty
// to keep current_device (I203 when a typed device ends the cycling).
void medium_for_volume(int volume, const char* current_device, char* new_device, int size);
