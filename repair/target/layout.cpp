/*
 * Works out which file systems a repair has to mount, which block devices their names stand for,
 * and which btrfs subvolume holds the system. find_fstab_mounts boils the parsed entries down to
 * indexes, with -1 for none, and plan_mounts weighs these against the chosen partitions. Both
 * results refer to the same entries array, so it must stay in place and in order while they are
 * used. find_named_device turns a name into a device by way of blkid and then has that device
 * identified. The subvolume functions work only on text and lists they are given, and nothing here
 * mounts anything itself.
 */
#include "repair/target/layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "exec/exec.h"
#include "exec/pipe.h"

namespace {

using std::string_view;

// A mount point as fstab may spell it, without trailing slashes.
string_view point_of(const FstabEntry &e)
{
    string_view p(e.mount_point);
    // The size test keeps the root itself: "/boot//" becomes "/boot", but "/" stays "/".
    while (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    return p;
}

bool names_a_disk(const DeviceName &name)
{
    // Names such as "tmpfs" or "proc" are of kind other without a leading slash, so pseudo file
    // systems are turned down here.
    switch (name.kind) {
    case NameKind::uuid:
    case NameKind::partuuid:
    case NameKind::label:
    case NameKind::partlabel:
    case NameKind::device:
        return true;
    case NameKind::other:
        return name.value[0] == '/'; // a path outside /dev, which must be a block device
    default:
        return false;
    }
}

// The file systems a repair reaches below the root besides /boot and the
// ESP, in the order they are mounted: the package cache wherever fstab puts
// it, /usr, which holds what the chroot runs, and /var/log, where pacman.log
// tells what an update cut short and where the repair's record belongs.
constexpr string_view EXTRA_POINTS[] = {
    "/usr", "/var", "/var/cache", "/var/cache/pacman", "/var/cache/pacman/pkg", "/var/log"};

// Where fstab puts the ESP, without a leading slash, or "" when it names none. /efi goes before
// /boot/efi whatever their types, while /boot counts only as vfat, since it may as well be an
// ordinary boot partition.
const char *esp_point_of(const FstabEntry *entries, const FstabMounts &found)
{
    if (found.efi >= 0)
        return "efi";
    if (found.boot_efi >= 0)
        return "boot/efi";
    if (found.boot >= 0 && std::strcmp(entries[found.boot].type, "vfat") == 0)
        return "boot";
    return "";
}

// The way back from a point that esp_point_of or plan_mounts uses to its fstab index; the
// spellings must match theirs exactly.
int entry_at(const FstabMounts &found, const char *point)
{
    if (std::strcmp(point, "efi") == 0)
        return found.efi;
    if (std::strcmp(point, "boot/efi") == 0)
        return found.boot_efi;
    if (std::strcmp(point, "boot") == 0)
        return found.boot;
    return -1;
}

constexpr struct {
    const char *prefix; // a udev link directory
    NameKind kind;
} BY_LINKS[] = {{"/dev/disk/by-uuid/", NameKind::uuid},
                {"/dev/disk/by-partuuid/", NameKind::partuuid},
                {"/dev/disk/by-label/", NameKind::label},
                {"/dev/disk/by-partlabel/", NameKind::partlabel}};

// The tag blkid knows for a kind. Null means that the kind cannot be probed, and find_named_device
// then reports nothing found.
const char *tag_of(NameKind kind)
{
    switch (kind) {
    case NameKind::uuid:
        return "UUID";
    case NameKind::partuuid:
        return "PARTUUID";
    case NameKind::label:
        return "LABEL";
    case NameKind::partlabel:
        return "PARTLABEL";
    default:
        return nullptr;
    }
}

bool is_block_device(const char *path)
{
    struct stat st;
    // stat follows links, so a udev link to a block device passes too.
    return stat(path, &st) == 0 && S_ISBLK(st.st_mode);
}

// The kernel's name of the whole disk that holds device ("loop4" for
// /dev/loop4p2, "sda" for /dev/sda), from sysfs; empty when it has none.
void disk_of(const char *device, char *out, std::size_t size)
{
    out[0] = '\0';
    char node[PATH_MAX], dir[PATH_MAX], sys[PATH_MAX + 32];
    // Links are resolved first, because sysfs knows only the kernel's own name, not a
    // /dev/disk/by-uuid one.
    if (!realpath(device, node))
        return;
    const char *name = std::strrchr(node, '/');
    format_text(sys, sizeof sys, "/sys/class/block/%s", name ? name + 1 : node);
    if (!realpath(sys, dir))
        return;
    char partition[PATH_MAX + 16];
    format_text(partition, sizeof partition, "%s/partition", dir);
    // For /dev/sda2 the sysfs path ends in "sda/sda2" and has a partition file, so the last part
    // is dropped and "sda" is left. A whole disk has no such file and keeps its own name.
    if (access(partition, F_OK) == 0)
        *std::strrchr(dir, '/') = '\0'; // a partition's directory lies in its disk's
    const char *disk = std::strrchr(dir, '/');
    format_text(out, size, "%s", disk ? disk + 1 : dir);
}

// The device blkid finds for TAG=value, probing every block device the
// kernel lists rather than its cache or udev's links. Of several (a label
// on two disks), the one on near's disk, else the first.
bool probe_tag(const char *tag, const char *value, const char *near, char *device, std::size_t size)
{
    char token[2 * DEVICE_NAME_SIZE], word[SHELL_WORD_SIZE], query[COMMAND_SIZE];
    format_text(token, sizeof token, "%s=%s", tag, value);
    // The value comes from fstab, so it has to be quoted as one shell word before it goes into the
    // command; if that fails, nothing is run.
    if (!shell_word(token, word, sizeof word))
        return false;
    format_text(query, sizeof query, "blkid -c /dev/null -t %s -o device 2>/dev/null", word);
    CommandPipe pipe(query);
    char line[DEVICE_PATH_SIZE * 2], home[64] = {}, disk[64];
    if (near && *near)
        disk_of(near, home, sizeof home);
    bool found = false, at_home = false;
    while (pipe.fp && std::fgets(line, sizeof line, pipe.fp)) {
        line[std::strcspn(line, "\n")] = '\0';
        // Once a device on near's disk is held, the other lines are read but ignored. A path that
        // would not fit in device is skipped, not cut, as a cut path could name another device.
        if (at_home || line[0] != '/' || std::strlen(line) >= size || !is_block_device(line))
            continue;
        // With near on sda and the answers /dev/sdb1 and /dev/sda1, the first is stored and the
        // second replaces it. When near has no known disk, home is empty and the first answer
        // stays.
        if (home[0]) {
            disk_of(line, disk, sizeof disk);
            at_home = std::strcmp(disk, home) == 0;
        }
        if (!found || at_home)
            format_text(device, size, "%s", line);
        found = true;
    }
    return found;
}

} // namespace

void find_fstab_mounts(const FstabEntry *entries, int count, FstabMounts *out)
{
    *out = FstabMounts{-1, -1, -1, -1, {}, 0};
    // One slot for each of EXTRA_POINTS, so that the result follows that table and not the order
    // of the lines in fstab.
    int extra_at[sizeof EXTRA_POINTS / sizeof EXTRA_POINTS[0]];
    for (int &e : extra_at)
        e = -1;
    for (int i = 0; i < count; ++i) {
        const FstabEntry &e = entries[i];
        // Only entries that mount a disk's file system count. A bind mount names a directory, and
        // a cut entry may have lost part of its device, mount point or options.
        if (e.swap || e.no_mount_point || e.cut || !names_a_disk(e.source) ||
            std::strcmp(e.type, "none") == 0 || std::strcmp(e.type, "swap") == 0 ||
            has_mount_option(e.options, "bind") || has_mount_option(e.options, "rbind"))
            continue;
        string_view p = point_of(e);
        // A noauto entry for /boot or the ESP is still taken, since these are often mounted on
        // demand, but one for the root or an extra point is not. When a point occurs twice, the
        // later line replaces the earlier.
        bool noauto = has_mount_option(e.options, "noauto");
        if (p == "/" && !noauto)
            out->root = i;
        else if (p == "/boot")
            out->boot = i;
        else if (p == "/efi")
            out->efi = i;
        else if (p == "/boot/efi")
            out->boot_efi = i;
        else if (!noauto)
            for (std::size_t k = 0; k < sizeof EXTRA_POINTS / sizeof EXTRA_POINTS[0]; ++k)
                if (p == EXTRA_POINTS[k])
                    extra_at[k] = i;
    }
    // Parents stand before children in the table, so /var is mounted ahead of /var/cache and does
    // not hide it. Points beyond MAX_EXTRA_MOUNTS are dropped from the end.
    for (int e : extra_at)
        if (e >= 0 && out->extra_count < MAX_EXTRA_MOUNTS)
            out->extra[out->extra_count++] = e;
}

void plan_mounts(const FstabEntry *entries, const FstabMounts &found, const ChosenParts &chosen,
                 MountPlan *out)
{
    *out = MountPlan{BootFrom::none, found.boot, EspFrom::none, "", -1};
    const char *fstab_esp = esp_point_of(entries, found);

    // A chosen boot partition goes before everything in fstab. A chosen ESP also serves as /boot
    // when fstab's ESP is /boot itself, because the kernels are then expected on that same
    // partition.
    if (chosen.has_boot)
        out->boot = BootFrom::chosen;
    else if (chosen.has_efi && std::strcmp(fstab_esp, "boot") == 0)
        out->boot = BootFrom::chosen_efi;
    else if (found.boot >= 0)
        out->boot = BootFrom::fstab;

    const char *point = "";
    // The cases run from the most specific to the least, and the first that fits decides. Here the
    // chosen ESP is /boot as well: with a vfat /boot in fstab and no /efi or /boot/efi, a chosen
    // ESP gives chosen_efi above and at_boot here.
    if (chosen.has_efi && (chosen.efi_is_boot || out->boot == BootFrom::chosen_efi)) {
        out->esp = EspFrom::at_boot;
        point = "boot";
    } else if (chosen.has_boot && chosen.boot_vfat && !chosen.has_efi &&
               (fstab_esp[0] == '\0' || std::strcmp(fstab_esp, "boot") == 0)) {
        // A chosen FAT /boot with no ESP chosen is the ESP too, unless fstab has a separate one at
        // /efi or /boot/efi.
        out->esp = EspFrom::at_boot;
        point = "boot";
    } else if (chosen.has_efi) {
        // A separate ESP goes where fstab has one. If fstab names none, or names /boot, which is
        // not this partition here, it goes to boot/efi.
        out->esp = EspFrom::chosen;
        point =
            std::strcmp(fstab_esp, "boot") == 0 || fstab_esp[0] == '\0' ? "boot/efi" : fstab_esp;
    } else if (fstab_esp[0] != '\0' && std::strcmp(fstab_esp, "boot") != 0) {
        // No ESP was chosen, so fstab's own is used at its own point, even beside a chosen /boot.
        out->esp = EspFrom::fstab;
        point = fstab_esp;
    } else if (out->boot == BootFrom::fstab && std::strcmp(fstab_esp, "boot") == 0) {
        out->esp = EspFrom::at_boot;
        point = "boot";
    }
    format_text(out->esp_point, sizeof out->esp_point, "%s", point);
    // The entry is looked up by the final point, which may differ from fstab's ESP. It stays -1
    // when there is no ESP or fstab has no line for that point.
    out->esp_entry = point[0] ? entry_at(found, point) : -1;
    // A chosen FAT /boot is the ESP whatever fstab says is at /boot.
    if (out->esp == EspFrom::at_boot && out->boot == BootFrom::chosen && out->esp_entry >= 0 &&
        std::strcmp(entries[out->esp_entry].type, "vfat") != 0)
        out->esp_entry = -1;
}

// Keeps only the options that select a subvolume, as the others do not change which files are
// seen: "rw,noatime,subvol=@,compress=zstd" becomes "subvol=@". The result is empty when there are
// none.
void repair_mount_options(const char *options, char *out, std::size_t size)
{
    std::size_t n = 0;
    if (size > 0)
        out[0] = '\0';
    string_view rest(options);
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        string_view option = rest.substr(0, comma);
        rest = comma == string_view::npos ? string_view() : rest.substr(comma + 1);
        if (!option.starts_with("subvol=") && !option.starts_with("subvolid="))
            continue;
        // Cut at a whole option: half an option would name another subvolume.
        std::size_t need = option.size() + (n ? 1 : 0);
        // The need includes the separating comma, and the >= leaves a byte for the terminator.
        if (n + need >= size)
            break;
        n += format_text(out + n, size - n, "%s%.*s", n ? "," : "", int(option.size()),
                         option.data());
    }
}

// Whether a tag names the file system described by id. Labels must match to the letter, UUIDs in
// any case, and an identity without that field matches nothing. Names without a tag, such as
// device paths, give false.
bool tag_names(const DeviceName &name, const FsIdentity &id)
{
    const char *have = nullptr;
    switch (name.kind) {
    case NameKind::uuid:
        have = id.uuid;
        break;
    case NameKind::partuuid:
        have = id.partuuid;
        break;
    case NameKind::label:
        have = id.label;
        break;
    case NameKind::partlabel:
        have = id.partlabel;
        break;
    default:
        return false;
    }
    // blkid prints UUIDs in lower case; fstab may not.
    return have[0] != '\0' && (name.kind == NameKind::label || name.kind == NameKind::partlabel
                                   ? std::strcmp(have, name.value) == 0
                                   : strcasecmp(have, name.value) == 0);
}

bool find_named_device(const DeviceName &name, char *device, std::size_t size, FsIdentity *id,
                       const char *near)
{
    // Both outputs are emptied first, so a failed search leaves no device or identity of an
    // earlier one behind.
    if (size > 0)
        device[0] = '\0';
    *id = FsIdentity{};
    NameKind kind =
        name.kind == NameKind::other && name.value[0] == '/' ? NameKind::device : name.kind;
    const char *value = name.value;
    // A path in one of udev's link directories is turned back into its tag:
    // "/dev/disk/by-uuid/6f2c1d0e" is searched as UUID 6f2c1d0e, so the search works even when the
    // live system lacks that link.
    if (kind == NameKind::device)
        for (const auto &link : BY_LINKS)
            if (std::strncmp(value, link.prefix, std::strlen(link.prefix)) == 0) {
                kind = link.kind;
                value += std::strlen(link.prefix);
                break;
            }
    // udev writes a label's blanks and slashes in its link names as \x20, \x2f.
    char decoded[DEVICE_NAME_SIZE];
    // The kind differs from the name's own only if it came from a link path. A label written as
    // LABEL= is not decoded, since a \x20 in it is part of the label.
    if (kind != name.kind && (kind == NameKind::label || kind == NameKind::partlabel)) {
        std::size_t n = 0;
        for (const char *c = value; *c && n + 1 < sizeof decoded; ++c) {
            unsigned byte = 0;
            // sscanf alone would accept a single digit or a sign, so both characters are checked
            // as hex digits. "My\x20Disk" becomes "My Disk", and a \x00 is kept as written because
            // it would end the text.
            if (c[0] == '\\' && c[1] == 'x' && std::sscanf(c + 2, "%2x", &byte) == 1 &&
                std::isxdigit(static_cast<unsigned char>(c[2])) &&
                std::isxdigit(static_cast<unsigned char>(c[3])) && byte != 0) {
                decoded[n++] = static_cast<char>(byte);
                // Together with the loop's own step this passes the four characters of the escape.
                c += 3;
            } else {
                decoded[n++] = *c;
            }
        }
        decoded[n] = '\0';
        value = decoded;
    }
    bool found = false;
    if (kind == NameKind::device) {
        // A plain path is taken only if it fits and is a block device now; it is not searched for
        // elsewhere.
        found = std::strlen(value) < size && is_block_device(value);
        if (found)
            format_text(device, size, "%s", value);
    } else if (const char *tag = tag_of(kind)) {
        found = value[0] != '\0' && probe_tag(tag, value, near, device, size);
        // blkid matches a UUID as written; fstab may spell it in capitals.
        if (!found && (kind == NameKind::uuid || kind == NameKind::partuuid)) {
            char lower[DEVICE_NAME_SIZE];
            std::size_t i = 0;
            for (; value[i] && i + 1 < sizeof lower; ++i)
                lower[i] = static_cast<char>(
                    value[i] >= 'A' && value[i] <= 'Z' ? value[i] - 'A' + 'a' : value[i]);
            lower[i] = '\0';
            // A second probe runs only if lowering the letters changed something, or it would
            // repeat the first.
            found = std::strcmp(lower, value) != 0 && probe_tag(tag, lower, near, device, size);
        }
    }
    if (found)
        identify_file_system(device, id);
    return found;
}

// Whether two paths lead to the same device. Two block nodes are compared by device number, so a
// link or a second node of one partition matches; other files are compared by file system and
// inode. If either cannot be examined, only equal spelling counts.
bool same_device(const char *a, const char *b)
{
    struct stat sa, sb;
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0)
        return std::strcmp(a, b) == 0;
    if (S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode))
        return sa.st_rdev == sb.st_rdev;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Reads one line of a btrfs subvolume list: "ID 256 gen 10 top level 5 path @" gives 256 and "@".
// On failure id and path are left as they were.
bool parse_subvolume_line(const char *line, long *id, char *path, std::size_t size)
{
    string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    if (!text.starts_with("ID "))
        return false;
    char *end = nullptr;
    long value = std::strtol(line + 3, &end, 10);
    if (end == line + 3 || value <= 0)
        return false;
    // The first " path " is the field's own mark, so a path that contains the same word is kept
    // whole.
    std::size_t at = text.find(" path ");
    if (at == string_view::npos)
        return false;
    string_view rest = text.substr(at + 6);
    // "-a" writes paths below the top level as "<FS_TREE>/...".
    if (rest.starts_with("<FS_TREE>/"))
        rest.remove_prefix(10);
    // A path that does not fit is refused, since a cut one could name another subvolume.
    if (rest.empty() || rest.size() >= size)
        return false;
    *id = value;
    format_text(path, size, "%.*s", int(rest.size()), rest.data());
    return true;
}

// Compares whole path parts, so "@/.snapshots/1/snapshot" is a snapshot but "@snapshots-old" is
// not. Only the timeshift-btrfs name is matched by its beginning.
bool is_snapshot_path(const char *path)
{
    string_view rest(path);
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        string_view part = rest.substr(0, slash);
        rest = slash == string_view::npos ? string_view() : rest.substr(slash + 1);
        if (part == ".snapshots" || part == "@snapshots" || part.starts_with("timeshift-btrfs") ||
            part == "@timeshift")
            return true;
    }
    return false;
}

bool entry_mounts_subvolume(const FstabEntry &entry, const Subvolume &sv)
{
    char value[TARGET_PATH_SIZE];
    // A subvol= value that can be read decides alone, even if a subvolid= beside it says
    // otherwise.
    if (mount_option_value(entry.options, "subvol", value, sizeof value)) {
        string_view named(value);
        // fstab may write "/@" or "/@/" where the list has "@", so the slashes around the path are
        // removed before comparing.
        while (named.starts_with('/'))
            named.remove_prefix(1);
        while (named.size() > 1 && named.back() == '/')
            named.remove_suffix(1);
        return named == sv.path;
    }
    char id[32];
    if (mount_option_value(entry.options, "subvolid", id, sizeof id)) {
        char *end = nullptr;
        long n = std::strtol(id, &end, 10);
        // The whole value must be a number: "256" matches id 256, while "256x" and an empty value
        // match nothing.
        return end != id && *end == '\0' && n == sv.id;
    }
    return false;
}

// Tries three kinds of evidence, strongest first, and returns the index with its reason, or -1
// when none fits. The first pass tests only the path, so a subvolume with its snapshot flag set
// can still win there; the later passes turn such a one down.
SubvolumeChoice choose_system_subvolume(const Subvolume *list, int count, long default_id)
{
    for (int i = 0; i < count; ++i)
        if (list[i].names_itself_root && !is_snapshot_path(list[i].path))
            return {i, SubvolumeReason::fstab};
    auto usable = [](const Subvolume &sv) { return !sv.snapshot && !is_snapshot_path(sv.path); };
    // Id 5 is the btrfs top level, the default when none was set, so it says nothing about where
    // the system is.
    for (int i = 0; i < count; ++i)
        if (list[i].id == default_id && default_id != 5 && usable(list[i]))
            return {i, SubvolumeReason::default_subvolume};
    // The names are the outer loop, so "@" wins over "root" even when "root" comes earlier in the
    // list.
    for (const char *name : {"@", "@root", "root"})
        for (int i = 0; i < count; ++i)
            if (std::strcmp(list[i].path, name) == 0 && usable(list[i]))
                return {i, SubvolumeReason::usual_name};
    return {-1, SubvolumeReason::none};
}
