// Archives for the fuzz targets: a fuzz input laid out as the volumes of an
// archive on files, and a one-file archive wrapped around bytes that the
// fuzzer shapes (a compressed stream), built with the format's own encoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Write the image as archive volumes in the scratch directory and return
// their paths, in order. The image is cut into volumes of the media size
// its first block declares (at most 8 volumes; one when it declares none or
// the image is no larger), so that the reader changes volumes as on real
// media and a -f list of these files takes it from one to the next.
std::vector<std::string> fuzz_write_volumes(const uint8_t* image, size_t size);

// The -f arguments for a list of volume paths.
std::vector<std::string> fuzz_device_args(const std::vector<std::string>& volumes);

// One regular file "packed" whose stored data is `stored`: compressed with
// usize bytes when compressed is set, kept inside its header when it fits
// and in_header is set. The image holds the archive header, the file and
// the end of the archive, padded to a whole 20 Kb buffer.
std::string fuzz_one_file_archive(const std::string& stored, bool compressed, int64_t usize,
                                  int bits, bool in_header, uint32_t fsflags);
