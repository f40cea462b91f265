// Estimate mode: walk what a creation run with the same names and options
// would archive and count the volumes, files, blocks and kilobytes, without
// touching any archive.
#pragma once

struct file_info;

// Run the pass (mode e; also the -G catalog child).
void estimate_archive();
// The per-object handler given to the walk.
void estimate_object(file_info* file);
