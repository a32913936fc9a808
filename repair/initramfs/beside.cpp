/*
 * Has an image built in a scratch directory next to the old one, so the old file stays until a
 * finished one is renamed over it. prepare_new_image fills a NewImage with live paths for the
 * host's own calls and inside paths for a command run through chroot. The caller runs its
 * generator on the inside path, then hands the same NewImage to settle_new_image whatever the exit
 * code, because that call also removes the directory. The other functions tell how much room a
 * file system has and whether an image fits.
 */
#include "repair/initramfs/beside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "loadmend.h"
#include "repair/efi/esp_write.h"

namespace {

// The directory part of a live path, "/" for a name at the top.
std::string_view dir_of(const char *path)
{
    std::string_view p = path;
    std::size_t slash = p.rfind('/');
    return slash == std::string_view::npos || slash == 0 ? std::string_view("/")
                                                         : p.substr(0, slash);
}

} // namespace

bool prepare_new_image(const TargetPath &final, NewImage *out)
{
    std::memset(out, 0, sizeof *out);
    const char *name = std::strrchr(final.inside, '/');
    if (!name || !name[1] || !std::strrchr(final.live, '/'))
        return false;
    ++name;
    std::string_view dir_live = dir_of(final.live), dir_inside = dir_of(final.inside);
    char parent[TARGET_PATH_SIZE];
    std::size_t n = format_text(parent, sizeof parent, "%.*s", static_cast<int>(dir_live.size()),
                                dir_live.data());
    if (n >= sizeof parent - 1 || !make_scratch_dir(parent, out->dir_live, sizeof out->dir_live))
        return false;
    format_text(out->final_inside, sizeof out->final_inside, "%s", final.inside);
    format_text(out->final_live, sizeof out->final_live, "%s", final.live);
    format_text(out->name, sizeof out->name, "%s", name);
    format_text(out->parent_live, sizeof out->parent_live, "%s", parent);
    // A directory of "/" is printed with length 0, so the path does not start with two slashes.
    // /boot/initramfs-linux.img gives /boot/.loadmend-new/initramfs-linux.img, which has to be the
    // same file that live names.
    n = format_text(out->inside, sizeof out->inside, "%.*s/%s/%s",
                    static_cast<int>(dir_inside.size() == 1 ? 0 : dir_inside.size()),
                    dir_inside.data(), NEW_IMAGE_DIR, name);
    std::size_t m = format_text(out->live, sizeof out->live, "%s/%s", out->dir_live, name);
    if (n >= sizeof out->inside - 1 || m >= sizeof out->live - 1) {
        remove_scratch_dir(out->dir_live);
        return false;
    }
    return true;
}

bool settle_new_image(const NewImage &image, int rc)
{
    bool placed = false;
    if (rc == 0) {
        // On disk before it takes the old image's name: a power cut then
        // leaves one or the other, never half of the new one.
        int fd = open(image.live, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        bool synced = fd >= 0 && fsync(fd) == 0;
        if (fd >= 0)
            close(fd);
        placed = synced && put_in_place(image.dir_live, image.parent_live, image.name);
    }
    // Only after put_in_place, which takes the new file from this directory.
    remove_scratch_dir(image.dir_live);
    return placed;
}

bool room_on(const char *live, long long *free_bytes, char *name, std::size_t size)
{
    struct statvfs vfs;
    if (statvfs(live, &vfs) != 0)
        return false;
    *free_bytes = static_cast<long long>(vfs.f_bavail) * static_cast<long long>(vfs.f_frsize);
    // The mount that holds it: the longest mount point in front of it.
    char point[TARGET_PATH_SIZE] = "", source[DEVICE_PATH_SIZE] = "";
    std::size_t best = 0;
    if (std::FILE *fp = std::fopen("/proc/self/mountinfo", "re")) {
        char line[3 * TARGET_PATH_SIZE];
        while (std::fgets(line, sizeof line, fp)) {
            char at[TARGET_PATH_SIZE], from[DEVICE_PATH_SIZE];
            // The number of optional fields before " - " varies, so the source is read from behind
            // the separator, while the mount point is the fifth field. The widths 1023 and 127
            // must stay below the sizes of the two buffers.
            const char *tail = std::strstr(line, " - ");
            if (std::sscanf(line, "%*s %*s %*s %*s %1023s", at) != 1 || !tail ||
                std::sscanf(tail, " - %*s %127s", from) != 1)
                continue;
            std::size_t len = std::strlen(at);
            // /boot covers /boot/efi but not /bootx: the name has to end where the match does. Of
            // two mounts on one point the later line wins through >=, being the one on top.
            bool covers = std::strcmp(at, "/") == 0 ||
                          (std::strncmp(live, at, len) == 0 && (live[len] == '/' || !live[len]));
            if (covers && len >= best) {
                best = len;
                format_text(point, sizeof point, "%s", at);
                format_text(source, sizeof source, "%s", from);
            }
        }
        std::fclose(fp);
    }
    const std::size_t root = std::strlen(MOUNT_ROOT);
    const char *shown = point;
    if (std::strncmp(point, MOUNT_ROOT, root) == 0 && (point[root] == '/' || !point[root]))
        shown = point[root] ? point + root : "/";
    format_text(name, size, "%s (%s)", shown[0] ? shown : "?", source[0] ? source : "?");
    return true;
}

bool fits_in(long long need, long long free_bytes)
{
    // 32 MiB needs 33 MiB and 64 KiB free.
    return free_bytes >= need + need / 32 + (64 << 10);
}

long long size_of(const char *live)
{
    // A link is not followed and counts as 0.
    struct stat st;
    return lstat(live, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : 0;
}

void format_mib(long long bytes, char *out, std::size_t size)
{
    // Rounded up to whole KiB, then cut to tenths: 14900000 bytes are 14551 KiB, shown as 14.2
    // MiB.
    long long kib = (bytes + 1023) / 1024;
    if (kib < 1024)
        format_text(out, size, "%lld KiB", kib);
    else
        format_text(out, size, "%lld.%lld MiB", kib / 1024, kib % 1024 * 10 / 1024);
}
