// Files made beside their place and renamed over it, never through a link.
#include "repair/efi/esp_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "loadmend.h"
#include "repair/target/target_path.h"

namespace {

// Spelled like BESIDE_SUFFIX but used as a whole name: the scratch directory is dir/.loadmend-new,
// while a new a.efi waits as a.efi.loadmend-new.
constexpr const char SCRATCH_NAME[] = ".loadmend-new";
constexpr std::size_t PATH_ROOM = TARGET_PATH_SIZE + 64;

// format_text cuts what does not fit; a path that filled the buffer may be cut.
bool fits(std::size_t n, std::size_t size)
{
    // With a size of 10, a length of 8 passes and 9 fails. A text of 9 may be whole, but its
    // length cannot tell it from a cut one.
    return n + 1 < size;
}

struct Paths {
    char beside[PATH_ROOM];
    char place[PATH_ROOM];
    bool ok;
};

// Both paths share dir, so the later rename stays within one directory. A name holding a slash
// clears ok just as an overlong path does, and callers must check ok before using either path.
Paths paths_of(const char *dir, const char *name)
{
    Paths p{};
    std::size_t a = format_text(p.beside, sizeof p.beside, "%s/%s%s", dir, name, BESIDE_SUFFIX);
    std::size_t b = format_text(p.place, sizeof p.place, "%s/%s", dir, name);
    p.ok = fits(a, sizeof p.beside) && fits(b, sizeof p.place) && std::strchr(name, '/') == nullptr;
    return p;
}

// Whatever is at path goes, a link itself and not what it names.
bool clear(const char *path)
{
    struct stat st;
    // A name that is already free counts as success; any other lstat error does not.
    if (lstat(path, &st) != 0)
        return errno == ENOENT;
    // A directory is refused rather than emptied, which makes create_new fail before it opens
    // anything.
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    return unlink(path) == 0;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped. A len of 0
// succeeds and leaves an empty file.
bool write_all(int fd, const char *data, std::size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Creates path anew and fills it through fill(fd); removed again on failure.
template <typename Fill> bool create_new(const char *path, Fill fill)
{
    if (!clear(path))
        return false;
    // O_EXCL makes the open fail if something takes the name again after clear, instead of writing
    // into it.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // The bytes are synced before a caller can rename the file over the old one. The first error
    // is kept in error, because close and unlink may overwrite errno.
    bool ok = fill(fd) && fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlink(path);
        errno = error;
    }
    return ok;
}

bool copy_into(int to, const char *from)
{
    // O_NOFOLLOW concerns the last component of from only; links in the directories above it are
    // still followed.
    int in = open(from, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return false;
    struct stat st;
    // A directory or device ends here with EINVAL, before a byte is copied.
    bool ok = fstat(in, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok)
        errno = EINVAL;
    char buf[65536];
    while (ok) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            break;
        // A read error gives n = -1, which ends the loop with ok false and read's errno still in
        // place.
        ok = n > 0 && write_all(to, buf, static_cast<std::size_t>(n));
    }
    int error = errno;
    close(in);
    errno = error;
    return ok;
}

// Rename swaps the name in one step, so a failure leaves the old file at place and only the new
// one is removed.
bool put(const Paths &p)
{
    if (rename(p.beside, p.place) == 0)
        return true;
    int error = errno;
    unlink(p.beside);
    errno = error;
    return false;
}

} // namespace

bool write_new_beside(const char *dir, const char *name, const char *data, std::size_t len)
{
    Paths p = paths_of(dir, name);
    if (!p.ok) {
        errno = ENAMETOOLONG;
        return false;
    }
    return create_new(p.beside, [&](int fd) { return write_all(fd, data, len); });
}

// Second half of write_new_beside; it needs the same dir and name to find the file that one left.
bool put_beside_in_place(const char *dir, const char *name)
{
    Paths p = paths_of(dir, name);
    return p.ok && put(p);
}

void drop_beside(const char *dir, const char *name)
{
    Paths p = paths_of(dir, name);
    if (p.ok)
        clear(p.beside);
}

bool write_beside(const char *dir, const char *name, const char *data, std::size_t len)
{
    return write_new_beside(dir, name, data, len) && put_beside_in_place(dir, name);
}

bool copy_beside(const char *dir, const char *name, const char *from)
{
    Paths p = paths_of(dir, name);
    if (!p.ok) {
        errno = ENAMETOOLONG;
        return false;
    }
    return create_new(p.beside, [&](int fd) { return copy_into(fd, from); }) && put(p);
}

// Also run before a scratch directory is made, so it has to cope with leftovers: nothing there, a
// file or link of that name, or a directory with files in it.
void remove_scratch_dir(const char *scratch)
{
    struct stat st;
    if (lstat(scratch, &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(scratch);
        return;
    }
    // Only files are ever made in it; a directory someone put there stays.
    if (DIR *d = opendir(scratch)) {
        while (const dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                continue;
            char path[PATH_ROOM];
            if (fits(format_text(path, sizeof path, "%s/%s", scratch, e->d_name), sizeof path) &&
                lstat(path, &st) == 0 && !S_ISDIR(st.st_mode))
                unlink(path);
        }
        closedir(d);
    }
    // Fails when a subdirectory or an overlong name was left inside; make_scratch_dir then fails
    // at its mkdir.
    rmdir(scratch);
}

bool make_scratch_dir(const char *dir, char *out, std::size_t size)
{
    if (!fits(format_text(out, size, "%s/%s", dir, SCRATCH_NAME), size))
        return false;
    remove_scratch_dir(out);
    return mkdir(out, 0755) == 0;
}

// The scratch directory lies inside dir, so this rename normally stays on one file system. On
// failure the file remains in scratch until remove_scratch_dir.
bool put_in_place(const char *scratch, const char *dir, const char *name)
{
    char from[PATH_ROOM], to[PATH_ROOM];
    if (!fits(format_text(from, sizeof from, "%s/%s", scratch, name), sizeof from) ||
        !fits(format_text(to, sizeof to, "%s/%s", dir, name), sizeof to) || std::strchr(name, '/'))
        return false;
    struct stat st;
    // An empty file is taken as a failed write by the other program and never replaces the one in
    // place.
    if (lstat(from, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return false;
    return rename(from, to) == 0;
}
