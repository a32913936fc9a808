// What every UEFI loader needs of the ESP: its paths found in any case, as
// FAT ignores case, and the fallback loader with its backups.
#include "repair/efi/esp.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "loadmend.h"
#include "log/post.h"
#include "exec/exec.h"
#include "repair/target/backup.h"

namespace {

// Finds paths on the ESP whatever their case and installs a copy of a loader under the fallback
// name. write_fallback_loader resolves its paths with esp_path, has keep_other_loader move a
// foreign loader to a name from fallback_backup, then copies the new one beside the target with
// copy_to_new_file and renames it into place. same_bytes tells a foreign loader from an identical
// one. copy_to_new_file leaves its first error in errno, which the caller logs.
struct ReadFile {
    std::FILE *fp;
    explicit ReadFile(const char *path) : fp(std::fopen(path, "re")) {}
    ReadFile(const ReadFile &) = delete;
    ReadFile &operator=(const ReadFile &) = delete;
    ~ReadFile()
    {
        if (fp)
            std::fclose(fp);
    }
};

// The entry of the directory live named name in any case, into out.
bool find_any_case(const char *live, std::string_view name, char *out, std::size_t size)
{
    DIR *dir = opendir(live);
    if (!dir)
        return false;
    bool found = false;
    while (dirent *d = readdir(dir)) {
        // Lengths must match first: strncasecmp over name.size() characters alone would take
        // "EFI2" for "EFI". The view is not null-terminated, so its size bounds the comparison.
        if (std::strlen(d->d_name) == name.size() &&
            strncasecmp(d->d_name, name.data(), name.size()) == 0) {
            format_text(out, size, "%s", d->d_name);
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Byte for byte; false when either cannot be read.
bool same_bytes(const char *a, const char *b)
{
    ReadFile fa(a), fb(b);
    if (!fa.fp || !fb.fp)
        return false;
    char x[8192], y[8192];
    for (;;) {
        std::size_t n = std::fread(x, 1, sizeof x, fa.fp);
        std::size_t m = std::fread(y, 1, sizeof y, fb.fp);
        // Files of different length show up as n != m. Two equal files of exactly 8192 bytes need
        // a second round, which reads 0 from both and ends below.
        if (n != m || std::memcmp(x, y, n) != 0)
            return false;
        // A short read is either the end of the file or an error, and only the end counts as
        // equal.
        if (n < sizeof x)
            return std::ferror(fa.fp) == 0 && std::ferror(fb.fp) == 0;
    }
}

} // namespace

// Builds the path one component at a time, using the spelling on disk where a match exists and the
// requested one otherwise. With esp "boot/efi", relative "EFI/BOOT" and an existing "efi" holding
// nothing, the result is "/boot/efi/efi/BOOT". Once a component is missing, the later ones keep
// the requested spelling, which is also what make_dirs works from.
bool esp_path(const char *esp, const char *relative, bool make_dirs, TargetPath *out)
{
    char spelled[TARGET_PATH_SIZE];
    format_text(spelled, sizeof spelled, "/%s", esp);
    std::string_view rest = relative;
    while (!rest.empty()) {
        std::string_view name = rest.substr(0, rest.find('/'));
        // Takes the slash along with the name when one follows; for the last component it empties
        // rest, which ends the loop.
        rest.remove_prefix(name.size() < rest.size() ? name.size() + 1 : rest.size());
        // Leading or doubled slashes give empty names, which add nothing to the path.
        if (name.empty())
            continue;
        TargetPath here;
        char found[TARGET_PATH_SIZE];
        std::size_t used = std::strlen(spelled);
        if (resolve_in_target(MOUNT_ROOT, spelled, false, &here) &&
            here.kind == PathKind::directory && find_any_case(here.live, name, found, sizeof found))
            format_text(spelled + used, sizeof spelled - used, "/%s", found);
        else
            format_text(spelled + used, sizeof spelled - used, "/%.*s",
                        static_cast<int>(name.size()), name.data());
    }
    return resolve_in_target(MOUNT_ROOT, spelled, make_dirs, out) && !out->linked;
}

bool fallback_is_copy_of(const char *esp, const char *loader_relative)
{
    TargetPath loader, fallback;
    return esp_path(esp, loader_relative, false, &loader) && loader.kind == PathKind::regular &&
           esp_path(esp, FALLBACK_LOADER, false, &fallback) && fallback.kind == PathKind::regular &&
           same_bytes(loader.live, fallback.live);
}

// Tries the plain suffix first, then .2 to .9. A backup that already holds the same bytes is
// reused, so repeated repairs do not use up the names; when all nine hold something else the
// answer is false.
bool fallback_backup(const char *esp, const TargetPath &fallback, TargetPath *backup)
{
    for (int n = 1; n <= 9; ++n) {
        char relative[TARGET_PATH_SIZE];
        format_text(relative, sizeof relative, n == 1 ? "%s.bak-loadmend" : "%s.bak-loadmend.%d",
                    FALLBACK_LOADER, n);
        if (esp_path(esp, relative, false, backup) &&
            (backup->kind == PathKind::missing ||
             (backup->kind == PathKind::regular && same_bytes(backup->live, fallback.live))))
            return true;
    }
    return false;
}

namespace {

bool write_all(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // write may take only part of the data, so the loop goes on with the rest; a result of 0
        // counts as failure, as retrying it could loop forever.
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool copy_bytes(int in, int out)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 is the end of the input and means success; a negative value is a read error.
        if (n <= 0)
            return n == 0;
        if (!write_all(out, buf, static_cast<std::size_t>(n)))
            return false;
    }
}

} // namespace

bool copy_to_new_file(const char *from, const char *to)
{
    int in = open(from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st;
    // Clears a leftover file or link, since O_EXCL below refuses an existing name. unlink removes
    // a link itself, not its target; a directory is left alone and makes the open fail.
    if (lstat(to, &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && unlink(to) != 0) {
        // Saved because close may change errno, which the caller reports.
        int error = errno;
        close(in);
        errno = error;
        return false;
    }
    int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        int error = errno;
        close(in);
        errno = error;
        return false;
    }
    bool ok = copy_bytes(in, out);
    // Some FUSE file systems have no fsync; only a failed one counts.
    if (ok && fsync(out) != 0 && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        ok = false;
    // Holds the copy or fsync error; a close error replaces it only if all went well until then,
    // so the first failure is reported.
    int error = errno;
    if (close(out) != 0 && ok) {
        ok = false;
        error = errno;
    }
    close(in);
    if (!ok) {
        // A partial copy is removed, and errno is set afterwards because unlink may change it.
        unlink(to);
        errno = error;
    }
    return ok;
}

namespace {

// Moves the other loader at fallback aside under the first backup name that
// is free (or already holds the same bytes); rename replaces a name, never
// what it points to. False when it stayed.
bool keep_other_loader(const char *esp, const TargetPath &fallback)
{
    TargetPath backup;
    // The backup name is free or holds identical bytes, so the rename loses no other content.
    if (fallback_backup(esp, fallback, &backup) && rename(fallback.live, backup.live) == 0) {
        post_log("  Kept the other loader that was at %s as %s.", fallback.inside, backup.inside);
        return true;
    }
    post_log("  [WARNING] The other loader at %s could not be kept aside, so it stays and no "
             "fallback loader was written.",
             fallback.inside);
    return false;
}

} // namespace

// Pass ours_before as true when the fallback in place was already a copy of our loader: it is then
// replaced without being moved aside, even if its bytes differ from the new ones. Returns true
// only once the new copy has its final name.
bool write_fallback_loader(const char *esp, const char *loader_relative, bool ours_before)
{
    TargetPath loader, dir, fallback;
    if (!esp_path(esp, loader_relative, false, &loader) || loader.kind != PathKind::regular) {
        post_log("  [WARNING] %s is missing on the EFI partition: no fallback loader was written.",
                 loader_relative);
        return false;
    }
    // EFI/BOOT is created before the fallback path is resolved, so a missing file there is fine,
    // while anything other than a regular file stops the write.
    if (!esp_path(esp, "EFI/BOOT", true, &dir) || dir.kind != PathKind::directory ||
        !esp_path(esp, FALLBACK_LOADER, false, &fallback) ||
        (fallback.kind != PathKind::missing && fallback.kind != PathKind::regular)) {
        post_log("  [WARNING] %s cannot be written on the EFI partition: no fallback loader was "
                 "written.",
                 FALLBACK_LOADER);
        return false;
    }
    if (fallback.kind == PathKind::regular)
        back_up(fallback);
    // Must come before the rename below, which would replace the other loader; if it cannot be
    // kept aside, nothing is written.
    if (fallback.kind == PathKind::regular && !ours_before &&
        !same_bytes(fallback.live, loader.live) && !keep_other_loader(esp, fallback))
        return false;
    // Beside it first: a repair cut short never leaves half a loader where
    // the firmware looks, and a FUSE-mounted FAT refuses to overwrite in place.
    char fresh[TARGET_PATH_SIZE];
    // A result that fills the buffer is treated as cut short, since a truncated name could be that
    // of another file.
    if (format_text(fresh, sizeof fresh, "%s.loadmend-new", fallback.live) >= sizeof fresh - 1) {
        post_log("  [WARNING] The fallback loader %s could not be written.", fallback.inside);
        return false;
    }
    // Both names are in the same directory, so the rename stays within one file system and swaps
    // in the finished copy.
    if (!copy_to_new_file(loader.live, fresh) || rename(fresh, fallback.live) != 0) {
        post_log("  Copying %s to %s failed: %s", loader.inside, fallback.inside,
                 std::strerror(errno));
        unlink(fresh);
        post_log("  [WARNING] The fallback loader %s could not be written.", fallback.inside);
        return false;
    }
    post_log("  Copied %s to %s.", loader.inside, fallback.inside);
    return true;
}
