// What every UEFI loader needs of the ESP: its paths found in any case, as
// FAT ignores case, and the fallback loader with its backups.
#include "repair/efi/esp.h"

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "loadmend.h"
#include "log/post.h"
#include "exec/exec.h"
#include "repair/target/backup.h"

namespace {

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
        if (n != m || std::memcmp(x, y, n) != 0)
            return false;
        if (n < sizeof x)
            return std::ferror(fa.fp) == 0 && std::ferror(fb.fp) == 0;
    }
}

} // namespace

bool esp_path(const char *esp, const char *relative, bool make_dirs, TargetPath *out)
{
    char spelled[TARGET_PATH_SIZE];
    format_text(spelled, sizeof spelled, "/%s", esp);
    std::string_view rest = relative;
    while (!rest.empty()) {
        std::string_view name = rest.substr(0, rest.find('/'));
        rest.remove_prefix(name.size() < rest.size() ? name.size() + 1 : rest.size());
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

// Moves the other loader at fallback aside under the first backup name that
// is free (or already holds the same bytes). False when it stayed.
bool keep_other_loader(const char *esp, const TargetPath &fallback)
{
    TargetPath backup;
    PathWord from(fallback.live);
    if (fallback_backup(esp, fallback, &backup)) {
        PathWord to(backup.live);
        if (from.ok && to.ok && run_formatted("mv -f %s %s 2>&1", from.text, to.text) == 0) {
            post_log("  Kept the other loader that was at %s as %s.", fallback.inside,
                     backup.inside);
            return true;
        }
    }
    post_log("  [WARNING] The other loader at %s could not be kept aside, so it stays and no "
             "fallback loader was written.",
             fallback.inside);
    return false;
}

} // namespace

bool write_fallback_loader(const char *esp, const char *loader_relative, bool ours_before)
{
    TargetPath loader, dir, fallback;
    if (!esp_path(esp, loader_relative, false, &loader) || loader.kind != PathKind::regular) {
        post_log("  [WARNING] %s is missing on the EFI partition: no fallback loader was written.",
                 loader_relative);
        return false;
    }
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
    if (fallback.kind == PathKind::regular && !ours_before &&
        !same_bytes(fallback.live, loader.live) && !keep_other_loader(esp, fallback))
        return false;
    // Beside it first: a repair cut short never leaves half a loader where
    // the firmware looks, and a FUSE-mounted FAT refuses to overwrite in place.
    char fresh[TARGET_PATH_SIZE];
    format_text(fresh, sizeof fresh, "%s.loadmend-new", fallback.live);
    PathWord from(loader.live), tmp(fresh), to(fallback.live);
    if (!from.ok || !tmp.ok || !to.ok ||
        run_formatted("cp %s %s 2>&1 && mv -f %s %s 2>&1", from.text, tmp.text, tmp.text,
                      to.text) != 0) {
        unlink(fresh);
        post_log("  [WARNING] The fallback loader %s could not be written.", fallback.inside);
        return false;
    }
    return true;
}
