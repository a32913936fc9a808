/*
 * Opens a boot file only if it is a regular file with content, testing the path before the open
 * and the descriptor after it. On failure *fd stays -1 and why gets the reason.
 */
#include "repair/verify/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "loadmend.h"

bool open_image_file(const char *path, int *fd, long long *size, char *why, std::size_t why_size)
{
    *fd = -1;
    *size = 0;
    struct stat st;
    if (stat(path, &st) != 0) {
        format_text(why, why_size, "%s",
                    errno == ENOENT || errno == ENOTDIR ? "is missing" : "cannot be read");
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        format_text(why, why_size, "is not a regular file");
        return false;
    }
    // O_NONBLOCK: a FIFO swapped in after the stat must not block the check.
    int f = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (f < 0) {
        // The initramfs checks compare this exact text to tell an unknown result from a bad image,
        // so keep the wording.
        format_text(why, why_size, "cannot be read");
        return false;
    }
    // The path may name another file by now, so the type and size are taken from what was opened.
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(f);
        format_text(why, why_size, "is not a regular file");
        return false;
    }
    if (st.st_size == 0) {
        close(f);
        format_text(why, why_size, "is empty");
        return false;
    }
    *fd = f;
    *size = st.st_size;
    return true;
}
