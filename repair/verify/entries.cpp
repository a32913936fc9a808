// New loader entries: their command line, and the file written beside the
// others without ever following a link.
#include "repair/verify/entries.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "log/post.h"
#include "loadmend.h"
#include "repair/efi/esp_write.h"
#include "repair/target/backup.h"
#include "repair/target/partition_info.h"

namespace {

constexpr const char BACKUP_SUFFIX[] = ".bak-loadmend";

// The byte after the prefix must be a slash, so "boot/efi2/linux" is not below "boot/efi": the
// prefix matches, but '2' follows it. The size test comes first so that this byte exists; dir
// itself is not below dir.
bool is_below(std::string_view path, std::string_view dir)
{
    return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// With make set, resolve_in_target may create what is missing. The kind and inside path are looked
// at only once it has succeeded, and a directory for which live_directory_of finds a match is
// refused.
bool target_dir(const char *relative, bool make, TargetPath *out)
{
    return resolve_in_target(MOUNT_ROOT, relative, make, out) && out->kind == PathKind::directory &&
           !live_directory_of(out->inside);
}

// The size is taken through the live path, the one the caller can then open. An empty file counts
// the same as an absent one.
bool nonempty_file(const char *relative, TargetPath *out)
{
    struct stat st;
    return resolve_in_target(MOUNT_ROOT, relative, false, out) && out->kind == PathKind::regular &&
           !live_directory_of(out->inside) && stat(out->live, &st) == 0 && st.st_size > 0;
}

} // namespace

bool entry_file(const EntryPlace &place, const char *path, TargetPath *at)
{
    char relative[TARGET_PATH_SIZE];
    // Leading slashes are dropped so that "/id/linux" in place "boot" joins to "boot/id/linux".
    format_text(relative, sizeof relative, "%s/%s", place.dir, path + std::strspn(path, "/"));
    TargetPath top;
    // Resolved paths are compared, not the text: with place "boot/efi", a path "/../vmlinuz" ends
    // up in "boot", outside the place, and fails.
    return nonempty_file(relative, at) && target_dir(place.dir, false, &top) &&
           is_below(at->inside, top.inside);
}

const EntryPlace *place_holding(const EntryPlace *places, int count, const char *path)
{
    // The first match in array order wins, so the order of places decides when two hold the same
    // path.
    for (int i = 0; i < count; ++i) {
        TargetPath at;
        if (entry_file(places[i], path, &at))
            return &places[i];
    }
    return nullptr;
}

void read_etc_cmdline(char *out, std::size_t size)
{
    // Emptied before anything can fail, because callers take an empty text as no cmdline file;
    // size must be at least 1.
    out[0] = '\0';
    TargetPath at;
    if (!nonempty_file("etc/kernel/cmdline", &at))
        return;
    std::FILE *fp = std::fopen(at.live, "re");
    if (!fp)
        return;
    std::size_t n = 0;
    char line[BLS_OPTIONS_SIZE];
    while (std::fgets(line, sizeof line, fp)) {
        line[std::strcspn(line, "\r\n")] = '\0';
        if (line[0] == '#' || line[0] == '\0')
            continue;
        // The blank goes only between lines: "quiet", "# note" and "rw" on three lines give "quiet
        // rw".
        n += format_text(out + n, size - n, "%s%s", n ? " " : "", line);
    }
    std::fclose(fp);
}

void choose_cmdline(const char *etc_cmdline, const char *old_options, const char *root_name,
                    const char *subvolume, char *out, std::size_t size)
{
    if (etc_cmdline[0]) {
        format_text(out, size, "%s", etc_cmdline);
    } else if (old_options[0]) {
        format_text(out, size, "%s", old_options);
    } else {
        // For root_name "UUID=12ab" and subvolume "@" this gives "root=UUID=12ab rw
        // rootflags=subvol=@".
        std::size_t n = format_text(out, size, "root=%s rw", root_name);
        if (subvolume[0])
            format_text(out + n, size - n, " rootflags=subvol=%s", subvolume);
    }
}

void new_entry_cmdline(const RepairRun *run, const char *old_options, char *out, std::size_t size)
{
    char etc_cmdline[BLS_OPTIONS_SIZE], root_name[FS_ID_SIZE + 16] = {};
    read_etc_cmdline(etc_cmdline, sizeof etc_cmdline);
    const char *root = run->request ? run->request->root : "";
    FsIdentity id{};
    // Without a root partition, or when it is not identified, the zeroed id is meant to leave uuid
    // empty, and the device name is used below.
    if (root[0])
        identify_file_system(root, &id);
    // A UUID is preferred because device names such as /dev/sda2 can change from one boot to the
    // next.
    if (id.uuid[0])
        format_text(root_name, sizeof root_name, "UUID=%s", id.uuid);
    else
        format_text(root_name, sizeof root_name, "%s", root);
    choose_cmdline(etc_cmdline, old_options, root_name, run->layout.root_subvolume, out, size);
    // These tests repeat the order in choose_cmdline; change both together or the log names the
    // wrong source.
    post_log("  Kernel command line: %s (%s)", out,
             etc_cmdline[0]   ? "from /etc/kernel/cmdline"
             : old_options[0] ? "from an old entry"
                              : "from the root partition");
}

void entry_title(char *out, std::size_t size)
{
    if (!read_os_release("PRETTY_NAME", out, size))
        format_text(out, size, "Linux");
}

void write_entry(const NewEntry &n)
{
    char relative[TARGET_PATH_SIZE];
    format_text(relative, sizeof relative, "%s/loader/entries", n.place->dir);
    TargetPath dir;
    if (!target_dir(relative, true, &dir)) {
        post_log("  [WARNING] Refusing target /%s: it is not a directory of the target's own.",
                 relative);
        return;
    }
    char file[TARGET_PATH_SIZE], shown[TARGET_PATH_SIZE];
    format_text(file, sizeof file, "%s/%s", dir.live, n.name);
    format_text(shown, sizeof shown, "%s/%s", dir.inside, n.name);
    // Whole beside its place first: the old entry moves only for a new one.
    if (!write_new_beside(dir.live, n.name, n.text, std::strlen(n.text))) {
        post_log("  [WARNING] %s could not be written: %s", shown, std::strerror(errno));
        return;
    }
    struct stat st;
    // Stays empty when there is no old entry or no free backup name; the steps below test it for
    // both.
    char backup[TARGET_PATH_SIZE] = {};
    if (lstat(file, &st) == 0) {
        // An earlier repair's backup stays: the first free name takes this one.
        for (int k = 1; k <= 9 && !backup[0]; ++k) {
            format_text(backup, sizeof backup, k == 1 ? "%s%s" : "%s%s.%d", file, BACKUP_SUFFIX, k);
            // Only ENOENT proves the name free. Any other outcome clears backup, so the loop tries
            // the next suffix, up to ".bak-loadmend.9".
            if (lstat(backup, &st) == 0 || errno != ENOENT)
                backup[0] = '\0';
        }
        // The loop reused st for the backup names, so the old entry is read again before its type
        // is judged.
        lstat(file, &st);
        TargetPath old{};
        format_text(old.live, sizeof old.live, "%s", file);
        format_text(old.inside, sizeof old.inside, "%s", shown);
        // lstat does not follow links, so a symbolic link is marked other here and refused below
        // instead of being moved.
        old.kind = S_ISREG(st.st_mode) ? PathKind::regular : PathKind::other;
        back_up(old);
        if (!S_ISREG(st.st_mode) || !backup[0] || rename(file, backup) != 0) {
            // The new file already lies beside its place and must not be left there when the old
            // entry stays.
            drop_beside(dir.live, n.name);
            post_log("  [WARNING] %s is in the way and could not be moved aside.", shown);
            return;
        }
        post_log("  The old %s is kept as %s.", shown, std::strrchr(backup, '/') + 1);
    }
    if (put_beside_in_place(dir.live, n.name)) {
        post_log("  Wrote %s: %s on the %s.", shown, n.linux_path, n.place->label);
        return;
    }
    // Saved now, since the rename and the log call below may change errno.
    int error = errno;
    // The old one back where the loader looks.
    if (backup[0] && rename(backup, file) == 0)
        post_log("  The old %s is back in its place.", shown);
    post_log("  [WARNING] %s could not be written: %s", shown, std::strerror(error));
}

void write_bls_entry(const EntryPlace *places, int count, const InstalledKernel &k, const char *id,
                     const char *title, const char *cmdline)
{
    NewEntry n{};
    format_text(n.linux_path, sizeof n.linux_path, "/%s/%s/linux", id, k.version);
    char initrd[BLS_FIELD_SIZE];
    format_text(initrd, sizeof initrd, "/%s/%s/initrd", id, k.version);
    n.place = place_holding(places, count, n.linux_path);
    TargetPath at;
    // The initrd must be on the same place as the kernel, because one entry names both by paths
    // from that partition's root.
    if (!n.place || !entry_file(*n.place, initrd, &at)) {
        post_log("  [WARNING] No entry written for %s: %s or %s is missing.", k.version,
                 n.linux_path, initrd);
        return;
    }
    format_text(n.name, sizeof n.name, "%s-%s.conf", id, k.version);
    format_text(n.text, sizeof n.text,
                "# Type #1 boot loader entry, written by Loadmend's repair\n"
                "title      %s\nversion    %s\nmachine-id %s\noptions    %s\nlinux      %s\n"
                "initrd     %s\n",
                title, k.version, id, cmdline, n.linux_path, initrd);
    write_entry(n);
}
