// Opening a boot file of the target for reading, as the checks do.
#pragma once

#include <cstddef>

// Opens path when it is a regular file with something in it, never a FIFO
// or device put where a boot file belongs; the caller closes *fd. Why not
// follows the file's name: is missing, is not a regular file, cannot be
// read, is empty.
bool open_image_file(const char *path, int *fd, long long *size, char *why, std::size_t why_size);
