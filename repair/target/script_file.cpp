/*
 * Puts a freshly created script in place of whatever a path held, its text supplied by a callback,
 * and unlinks it again if writing or closing fails.
 */
#include "repair/target/script_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int create_fresh_file(const char *path)
{
    unlink(path);
    return open(path, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0700);
}

bool write_script_file(const char *path, bool (*write)(std::FILE *fp))
{
    int fd = create_fresh_file(path);
    if (fd < 0)
        return false;
    std::FILE *fp = fdopen(fd, "w");
    if (!fp) {
        close(fd);
        unlink(path);
        return false;
    }
    bool written = write(fp) && std::fflush(fp) == 0;
    // By descriptor, so no path lookup can be redirected between open and here.
    fchmod(fd, 0755);
    // Runs even after a failed write, since it also releases fd.
    bool closed = std::fclose(fp) == 0;
    if (!written || !closed) {
        unlink(path);
        return false;
    }
    return true;
}
