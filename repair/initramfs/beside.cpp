#include "repair/initramfs/beside.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "loadmend.h"

namespace {

// Removes what a killed run may have left in the directory, one level
// deep; the directory is the repair's own.
void empty_dir(int dfd)
{
    int copy = dup(dfd);
    DIR *d = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!d) {
        if (copy >= 0)
            close(copy);
        return;
    }
    while (const dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            unlinkat(dfd, e->d_name, 0);
    closedir(d);
}

} // namespace

bool prepare_new_image(const TargetPath &final, NewImage *out)
{
    std::memset(out, 0, sizeof *out);
    const char *slash = std::strrchr(final.inside, '/');
    const char *lslash = std::strrchr(final.live, '/');
    if (!slash || !lslash || !slash[1])
        return false;
    format_text(out->final_inside, sizeof out->final_inside, "%s", final.inside);
    format_text(out->final_live, sizeof out->final_live, "%s", final.live);
    auto dir_inside =
        std::string_view(final.inside, static_cast<std::size_t>(slash - final.inside));
    auto dir_live = std::string_view(final.live, static_cast<std::size_t>(lslash - final.live));
    std::size_t n = format_text(out->dir_live, sizeof out->dir_live, "%.*s/%s",
                                static_cast<int>(dir_live.size()), dir_live.data(), NEW_IMAGE_DIR);
    if (n >= sizeof out->dir_live - 1)
        return false;
    n = format_text(out->inside, sizeof out->inside, "%.*s/%s/%s",
                    static_cast<int>(dir_inside.size()), dir_inside.data(), NEW_IMAGE_DIR,
                    slash + 1);
    if (n >= sizeof out->inside - 1)
        return false;
    n = format_text(out->live, sizeof out->live, "%s/%s", out->dir_live, slash + 1);
    if (n >= sizeof out->live - 1)
        return false;
    // Whatever is at the name goes: a link there must lead nowhere.
    struct stat st;
    if (lstat(out->dir_live, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            int dfd = open(out->dir_live, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (dfd >= 0) {
                empty_dir(dfd);
                close(dfd);
            }
            rmdir(out->dir_live);
        } else {
            unlink(out->dir_live);
        }
    }
    return mkdir(out->dir_live, 0700) == 0;
}

bool settle_new_image(const NewImage &image, int rc)
{
    bool placed = false;
    int fd = open(image.live, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd >= 0 && rc == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        fsync(fd) == 0)
        placed = rename(image.live, image.final_live) == 0;
    if (fd >= 0)
        close(fd);
    if (!placed)
        unlink(image.live);
    rmdir(image.dir_live);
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
            const char *tail = std::strstr(line, " - ");
            if (std::sscanf(line, "%*s %*s %*s %*s %1023s", at) != 1 || !tail ||
                std::sscanf(tail, " - %*s %127s", from) != 1)
                continue;
            std::size_t len = std::strlen(at);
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
    return free_bytes >= need + need / 32 + (64 << 10);
}

long long size_of(const char *live)
{
    struct stat st;
    return lstat(live, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : 0;
}

void format_mib(long long bytes, char *out, std::size_t size)
{
    long long kib = (bytes + 1023) / 1024;
    if (kib < 1024)
        format_text(out, size, "%lld KiB", kib);
    else
        format_text(out, size, "%lld.%lld MiB", kib / 1024, kib % 1024 * 10 / 1024);
}
