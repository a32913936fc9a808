/*
 * Replaces the name at a path with a new, empty file.
 */
#include "repair/script_file.h"

#include <fcntl.h>
#include <unistd.h>

int create_fresh_file(const char *path)
{
    unlink(path);
    return open(path, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0700);
}
