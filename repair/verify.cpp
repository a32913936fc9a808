// The last look before the closing banner: does the boot chain that the
// repair left behind hold together? Read only. Every check logs one line,
// "[OK]" or "[PROBLEM]", naming the file and the fact; a problem also says
// what it means for booting.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "log/post.h"
#include "exec/exec.h"
#include "exec/pipe.h"
#include "repair/boot_chain.h"
#include "repair/bootloader.h"
#include "repair/efi/boot_order.h"
#include "repair/efi_entries.h"
#include "repair/loaders/grub_id.h"
#include "repair/partition_info.h"
#include "repair/repair.h"
#include "repair/target_path.h"

namespace {

constexpr std::size_t LINE_SIZE = 512;
constexpr int MAX_ENTRIES = 32;
constexpr int MAX_SEEN = 64;
constexpr int MAX_FSTAB = 64;

// What the checks share: each is handed the same Findings, adds its problems and consults seen.
// verify_boot_chain clears it at the start and builds the stage's outcome from it at the end.
struct Findings {
    int problems;
    // The text of the first problem, which becomes the message of the stage's warning.
    char first[VERDICT_SIZE];
    // Files already reported, so that an entry's kernel is named once.
    char seen[MAX_SEEN][TARGET_PATH_SIZE];
    int seen_count;
};

// The attribute has the compiler check the arguments against the format, as it does for printf.
__attribute__((format(printf, 1, 2))) void found_ok(const char *format, ...)
{
    char text[LOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    vformat_text(text, sizeof text, format, args);
    va_end(args);
    post_log("  [OK] %s", text);
}

__attribute__((format(printf, 2, 3))) void found_problem(Findings *f, const char *format, ...)
{
    char text[LOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    vformat_text(text, sizeof text, format, args);
    va_end(args);
    post_log("  [PROBLEM] %s", text);
    // Later problems are counted and logged, but do not replace the first text.
    if (f->problems++ == 0)
        format_text(f->first, sizeof f->first, "%s", text);
}

// True the first time path is named.
bool first_look(Findings *f, const char *path)
{
    // Callers pass the live path, so a kernel shared by a normal and a fallback entry is
    // recognised however the entries spell it.
    for (int i = 0; i < f->seen_count; ++i)
        if (std::strcmp(f->seen[i], path) == 0)
            return false;
    // With the table full, a new path is not remembered and would be reported again if named
    // again; nothing goes unchecked.
    if (f->seen_count < MAX_SEEN)
        format_text(f->seen[f->seen_count++], TARGET_PATH_SIZE, "%s", path);
    return true;
}

// --- file systems ---------------------------------------------------------

// Whether source (UUID=, LABEL=, PARTUUID=, PARTLABEL= or a path) names the
// file system id.
bool names(const char *source, const FsIdentity &id)
{
    std::string_view s = source;
    auto value_is = [&](std::string_view key, const char *value) {
        // The prefix test comes first, which keeps substr within the string. For "UUID=12ab" the
        // key takes 5 characters and "12ab" is compared. The test for an empty value stops a bare
        // "LABEL=" from matching a file system that has no label.
        return s.starts_with(key) && *value && s.substr(key.size()) == value;
    };
    if (value_is("UUID=", id.uuid) || value_is("PARTUUID=", id.partuuid) ||
        value_is("LABEL=", id.label) || value_is("PARTLABEL=", id.partlabel))
        return true;
    if (s.starts_with("/")) {
        char a[TARGET_PATH_SIZE], b[TARGET_PATH_SIZE];
        return realpath(source, a) && realpath(id.device, b) && std::strcmp(a, b) == 0;
    }
    return false;
}

// The device that holds the file system source names, found by probing every
// disk: a live system may lack udev's /dev/disk links. Empty when none.
void find_file_system(const char *source, char *device, std::size_t size)
{
    device[0] = '\0';
    if (source[0] == '/') {
        struct stat st;
        // A path has to exist on the live system as a block device; otherwise device stays empty.
        if (stat(source, &st) == 0 && S_ISBLK(st.st_mode))
            format_text(device, size, "%s", source);
        return;
    }
    // A word such as "tmpfs" has no tag to search for.
    if (!std::strchr(source, '='))
        return;
    char word[SHELL_WORD_SIZE], query[COMMAND_SIZE];
    if (!shell_word(source, word, sizeof word))
        return;
    // The cache file is set to /dev/null so that blkid probes the disks instead of repeating what
    // it once stored.
    format_text(query, sizeof query, "blkid -c /dev/null -o device -t %s 2>/dev/null", word);
    CommandPipe pipe(query);
    // One line is read, so when several devices carry the same tag the first one printed is taken.
    // No output leaves device empty.
    if (pipe.fp && std::fgets(device, static_cast<int>(size), pipe.fp))
        device[std::strcspn(device, "\n")] = '\0';
}

// --- the menu ---------------------------------------------------------------

// The subvolume mounted as the target's root, from mountinfo's root field:
// "/" for the top level.
void mounted_subvolume(char *out, std::size_t size)
{
    // The answer when mountinfo cannot be read or does not list MOUNT_ROOT.
    format_text(out, size, "/");
    std::FILE *fp = std::fopen("/proc/self/mountinfo", "re");
    if (!fp)
        return;
    char line[2 * TARGET_PATH_SIZE];
    while (std::fgets(line, sizeof line, fp)) {
        char root[TARGET_PATH_SIZE], point[TARGET_PATH_SIZE];
        // The fourth field is the root within the file system and the fifth the mount point. A
        // line starting "36 25 0:30 /@" followed by MOUNT_ROOT gives "/@". The loop does not stop
        // at a match, so with mounts stacked on one point the last listed counts.
        if (std::sscanf(line, "%*s %*s %*s %1023s %1023s", root, point) == 2 &&
            std::strcmp(point, MOUNT_ROOT) == 0)
            format_text(out, size, "%s", root);
    }
    std::fclose(fp);
}

// The source mount names for the file system mounted on the live path
// point, from mountinfo; empty when nothing is.
void mounted_source(const char *point, char *out, std::size_t size)
{
    out[0] = '\0';
    std::FILE *fp = std::fopen("/proc/self/mountinfo", "re");
    if (!fp)
        return;
    char line[3 * TARGET_PATH_SIZE];
    while (std::fgets(line, sizeof line, fp)) {
        char at[TARGET_PATH_SIZE], source[DEVICE_PATH_SIZE];
        // The number of optional fields before the lone dash varies, so the source cannot be found
        // by counting from the left. After the dash come the type and the source: " - ext4
        // /dev/sda1 rw" gives "/dev/sda1".
        const char *tail = std::strstr(line, " - ");
        if (std::sscanf(line, "%*s %*s %*s %*s %1023s", at) == 1 && tail &&
            std::strcmp(at, point) == 0 && std::sscanf(tail, " - %*s %127s", source) == 1)
            format_text(out, size, "%s", source);
    }
    std::fclose(fp);
}

// Where the target's file systems are, filled once by verify_boot_chain and read by the checks.
// boot and boot_live are used only when has_boot is set.
struct Places {
    FsIdentity root, boot;
    bool has_boot;
    char boot_live[TARGET_PATH_SIZE]; // where the /boot partition is mounted
    // Starts with a slash: "/" for the top level, "/@" for a subvolume "@". place_file and
    // check_root_argument rely on this form.
    char subvolume[TARGET_PATH_SIZE];
};

// Checks one file of an entry, named as the entry's file system sees it.
// Returns false when it could not be placed on the target.
bool place_file(const Places &at, bool on_boot, const char *path, char *live, std::size_t size,
                char *shown, std::size_t shown_size)
{
    // GRUB reads a btrfs from its top level, so grub-mkconfig names the
    // root's files with the subvolume in front ("/@/boot/vmlinuz-linux").
    std::string_view sub = at.subvolume;
    std::string_view named = path;
    // The slash after the prefix is required, so that "/@" is cut from "/@/boot/vmlinuz-linux" but
    // not from "/@home/file". A subvolume of "/" has length 1 and nothing is cut.
    if (!on_boot && sub.size() > 1 && named.starts_with(sub) && named.size() > sub.size() &&
        named[sub.size()] == '/')
        path += sub.size();
    TargetPath p;
    if (!resolve_in_target(on_boot ? at.boot_live : MOUNT_ROOT, path, false, &p))
        return false;
    format_text(live, size, "%s", p.live);
    // Paths on a separate /boot start at that partition's top, so "/vmlinuz-linux" is shown as
    // "/boot/vmlinuz-linux", where the user would look for it.
    format_text(shown, shown_size, "%s%s", on_boot ? "/boot" : "", p.inside);
    return true;
}

// The version read from the image itself, not from its file name, leads to the module directory.
// An image that cannot be read ends the check, as there is then no version to look for.
void check_kernel(Findings *f, const char *live, const char *shown)
{
    char version[KERNEL_VERSION_SIZE], why[REASON_SIZE];
    if (!read_kernel_version(live, version, sizeof version, why, sizeof why)) {
        found_problem(f, "%s %s: this entry cannot boot", shown, why);
        return;
    }
    found_ok("%s is a kernel image, version %s", shown, version);
    char modules[TARGET_PATH_SIZE];
    format_text(modules, sizeof modules, "/usr/lib/modules/%s/modules.dep", version);
    TargetPath p;
    // modules.dep is the index modprobe works from, so its presence stands for a usable module
    // directory.
    if (resolve_in_target(MOUNT_ROOT, modules, false, &p) && p.kind == PathKind::regular)
        found_ok("/usr/lib/modules/%s has modules.dep", version);
    else
        found_problem(f,
                      "%s is %s but the target has no modules for it: the system will not "
                      "find its drivers",
                      shown, version);
}

void check_root_argument(Findings *f, const Places &at, const char *title, const char *arguments)
{
    static KernelArgs args; // the worker is the only caller
    // Being static, args still holds the previous entry's values and has to be cleared.
    std::memset(&args, 0, sizeof args);
    if (!parse_kernel_args(arguments, &args)) {
        found_problem(f, "the entry \"%s\" names no root=: the kernel will not find the system",
                      title);
        return;
    }
    // The comparison goes through names, so root= may use any of the tags or a device path, not
    // just the UUID.
    if (!names(args.root.text, at.root)) {
        found_problem(f,
                      "the entry \"%s\" has root=%s, which is not the chosen root partition %s: "
                      "the system will not find its root",
                      title, args.root.text, at.root.device);
        return;
    }
    // Leading slashes are taken off both sides, as "subvol=@" and "subvol=/@" mean the same. A
    // root mounted from the top level leaves wanted empty, and subvol is then not compared.
    std::string_view wanted = at.subvolume;
    while (wanted.starts_with("/"))
        wanted.remove_prefix(1);
    if (!wanted.empty()) {
        std::string_view given = args.subvol;
        while (given.starts_with("/"))
            given.remove_prefix(1);
        if (given != wanted) {
            found_problem(f,
                          "the entry \"%s\" lacks rootflags=subvol=%.*s: the kernel would mount "
                          "the btrfs top level, not the system",
                          title, static_cast<int>(wanted.size()), wanted.data());
            return;
        }
    }
    found_ok("the entry \"%s\" mounts root=%s, the chosen root", title, args.root.text);
}

// Settles which file system the entry reads from, then checks the kernel, the initrds and the
// kernel's arguments. An unknown file system ends the check early, since the paths could not be
// placed.
void check_entry(Findings *f, const Places &at, const MenuEntry &e)
{
    // Which of the target's file systems the entry reads its files from.
    // A GRUB device name or a file search cannot be told apart here: the
    // entry then reads from where grub.cfg itself lies.
    bool on_boot = at.has_boot;
    // The 16 extra bytes leave room for the tag put in front of the name.
    char source[MENU_ROOT_SIZE + 16] = {};
    if (e.root_by == MenuRoot::fs_uuid)
        format_text(source, sizeof source, "UUID=%s", e.root);
    else if (e.root_by == MenuRoot::label)
        format_text(source, sizeof source, "LABEL=%s", e.root);
    // An empty source means the entry gave neither a UUID nor a label, and the default above
    // stands.
    if (source[0] != '\0') {
        if (names(source, at.root)) {
            on_boot = false;
        } else if (at.has_boot && names(source, at.boot)) {
            on_boot = true;
        } else {
            found_problem(f,
                          "the entry \"%s\" loads its files from %s, which is neither the chosen "
                          "root nor /boot: this entry cannot boot",
                          e.title, source);
            return;
        }
    }
    char live[TARGET_PATH_SIZE], shown[TARGET_PATH_SIZE];
    // The place is worked out before first_look, so a path that does not resolve is reported for
    // every entry naming it, while a file that was found is examined once.
    if (!place_file(at, on_boot, e.linux_path, live, sizeof live, shown, sizeof shown))
        found_problem(f, "%s does not resolve on the target: this entry cannot boot", e.linux_path);
    else if (first_look(f, live))
        check_kernel(f, live, shown);
    for (int i = 0; i < e.initrd_count; ++i) {
        if (!place_file(at, on_boot, e.initrds[i], live, sizeof live, shown, sizeof shown)) {
            found_problem(f, "%s does not resolve on the target: this entry cannot boot",
                          e.initrds[i]);
            // The remaining initrds are still checked; an entry may load several, such as
            // microcode before the main image.
            continue;
        }
        if (!first_look(f, live))
            continue;
        char why[REASON_SIZE];
        if (check_initrd(live, why, sizeof why))
            found_ok("%s is an initramfs image", shown);
        else
            found_problem(f, "%s %s: this entry cannot boot", shown, why);
    }
    // Done even when the kernel was seen before, because the arguments belong to the entry and not
    // to the file.
    check_root_argument(f, at, e.title, e.linux_args);
}

void check_menu(Findings *f, const RepairRun *run, const Places &at)
{
    char cfg[TARGET_PATH_SIZE];
    format_text(cfg, sizeof cfg, "%s/grub.cfg", run->grub.dir);
    // Unless GRUB's directory was placed, cfg is not opened, and the outcome is the same as for an
    // unreadable file.
    std::FILE *fp = run->grub.placed ? std::fopen(cfg, "re") : nullptr;
    if (!fp) {
        found_problem(f, "/boot/grub/grub.cfg cannot be read: GRUB has no menu to boot from");
        return;
    }
    static MenuEntry entries[MAX_ENTRIES]; // the worker is the only caller
    int count = parse_grub_menu(fp, entries, MAX_ENTRIES);
    std::fclose(fp);
    int kernels = 0;
    for (int i = 0; i < count; ++i) {
        // Entries that load no kernel, such as one that opens the firmware's settings, are no
        // problem in themselves and do not count.
        if (!entries[i].has_linux)
            continue;
        ++kernels;
        check_entry(f, at, entries[i]);
    }
    if (kernels == 0)
        found_problem(f, "/boot/grub/grub.cfg offers no entry that loads a kernel: GRUB will "
                         "stop at its prompt");
}

// --- the loader -------------------------------------------------------------

bool all_zero(const unsigned char *buf, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        if (buf[i])
            return false;
    return true;
}

// Follows the BIOS path on the disk: the boot code in the MBR first, then the core image it loads.
// Where the core image lies depends on the partition table: in the BIOS boot partition with a GPT,
// else straight after the MBR.
void check_bios_loader(Findings *f, const char *disk)
{
    unsigned char mbr[512], core[512];
    if (!read_device_at(disk, 0, mbr, sizeof mbr)) {
        found_problem(f, "%s cannot be read: its boot code is unknown", disk);
        return;
    }
    // The first 440 bytes are code; the disk signature and the partition table follow them in the
    // same sector.
    switch (classify_boot_code(mbr)) {
    case BootCode::grub:
        found_ok("the first 440 bytes of %s hold GRUB's boot code", disk);
        break;
    case BootCode::zeros:
        found_problem(f, "the first 440 bytes of %s are empty: the BIOS will find nothing to boot",
                      disk);
        // No look at the core image, since nothing on the disk would load it.
        return;
    case BootCode::other:
        found_problem(f,
                      "the first 440 bytes of %s hold another loader's boot code: the BIOS will "
                      "not start GRUB",
                      disk);
        return;
    }
    unsigned char header[8];
    // With 512-byte sectors the GPT header is the second sector and begins with this signature. A
    // failed read counts as no GPT.
    bool gpt =
        read_device_at(disk, 512, header, sizeof header) && std::memcmp(header, "EFI PART", 8) == 0;
    if (gpt) {
        long long start = bios_boot_partition_start(disk);
        // A negative start means that the disk has no such partition.
        if (start < 0) {
            found_problem(f,
                          "%s has a GPT but no BIOS boot partition: GRUB's core image has no "
                          "place, so the BIOS cannot boot it",
                          disk);
        } else if (!read_device_at(disk, start * 512, core, sizeof core) ||
                   all_zero(core, sizeof core)) {
            found_problem(f, "the BIOS boot partition of %s is empty: GRUB's core image is missing",
                          disk);
        } else {
            found_ok("GRUB's core image is in the BIOS boot partition of %s", disk);
        }
        return;
    }
    // Without a GPT the core image starts in the sector right after the MBR, at byte 512.
    if (!read_device_at(disk, 512, core, sizeof core) || all_zero(core, sizeof core))
        found_problem(f, "the gap after the MBR of %s is empty: GRUB's core image is missing",
                      disk);
    else
        found_ok("GRUB's core image is in the gap after the MBR of %s", disk);
}

// tried ends the search in check_uefi_loader; inactive and unordered explain why an entry that
// exists does not help. none also covers entries that could not be listed.
enum class EntryFound { tried, inactive, unordered, none };

// Whether a firmware entry starts loader on the ESP and the firmware tries
// it; never logged, as the check only reads. number gets the entry's.
EntryFound firmware_entry_for(const char *loader, const char *esp_device, char *number)
{
    // The directory is missing when the live system was started by a BIOS, and the entries cannot
    // be read then.
    if (access("/sys/firmware/efi/efivars", F_OK) != 0)
        return EntryFound::none;
    static FirmwareEntries listed; // the worker is the only caller
    // The list is static and would otherwise keep the entries of the previous call.
    listed = FirmwareEntries{};
    {
        CommandPipe pipe("efibootmgr -v 2>/dev/null");
        if (!pipe.fp)
            return EntryFound::none;
        parse_efibootmgr(pipe.fp, &listed);
    }
    // Stays empty when the ESP's device is unknown, and entry_starting then gets an empty
    // PARTUUID.
    FsIdentity id{};
    if (esp_device[0])
        identify_file_system(esp_device, &id);
    int at = entry_starting(listed, loader, id.partuuid);
    if (at < 0)
        return EntryFound::none;
    format_text(number, BOOT_NUMBER_SIZE, "%s", listed.entries[at].number);
    if (firmware_tries(listed, listed.entries[at]))
        return EntryFound::tried;
    // The entry is not tried; when its active flag is set, the order is what leaves it out.
    return listed.entries[at].active ? EntryFound::unordered : EntryFound::inactive;
}

// A UEFI loader on the ESP mounted at the target's esp: its EFI programs
// (images, as the ESP names them; the first is the one the firmware should
// start) and a firmware entry the firmware tries for one of them, or the
// fallback path holding a copy of one.
inline constexpr int MAX_EFI_IMAGES = MAX_GRUB_IDS;

// Image paths use forward slashes and have no leading one. count may not exceed MAX_EFI_IMAGES and
// is at least 1 for check_uefi_loader, which falls back to images[0] in its messages.
struct EfiLoader {
    const char *name;                              // "GRUB"
    char images[MAX_EFI_IMAGES][TARGET_PATH_SIZE]; // "EFI/manjaro/grubx64.efi"
    int count;
};

// Works in three steps: the images themselves, a firmware entry for one of them, and last the
// fallback path. A later step runs only when the earlier ones have not settled the answer.
void check_uefi_loader(Findings *f, const TargetLayout &layout, const EfiLoader &l)
{
    TargetPath efi;
    if (!resolve_in_target(MOUNT_ROOT, layout.esp, false, &efi) ||
        efi.kind != PathKind::directory) {
        found_problem(f, "the EFI partition is not mounted at /%s: its loader is unknown",
                      layout.esp);
        return;
    }
    bool first_good = true;
    for (int i = 0; i < l.count; ++i) {
        TargetPath image;
        // Preset for the case that esp_path fails: check_pe_image, which would give the reason, is
        // then not called.
        char why[REASON_SIZE] = "does not resolve on the target";
        if (!esp_path(layout.esp, l.images[i], false, &image) ||
            !check_pe_image(image.live, why, sizeof why)) {
            found_problem(f, "%s on the EFI partition %s: the firmware cannot start %s",
                          l.images[i], why, l.name);
            // Just image 0 can clear the flag: a bad one at i = 0 gives false, a bad one at i = 1
            // leaves it as it was.
            first_good = first_good && i > 0;
        } else {
            found_ok("%s on the EFI partition is an EFI program", l.images[i]);
        }
    }
    if (!first_good)
        return;
    // not_started keeps the first reason found. With the first image's entry inactive and the
    // second's missing from the order, the message speaks of the first; an entry that is tried,
    // for whichever image, still wins.
    char loader[TARGET_PATH_SIZE], not_started[LOG_LINE_SIZE] = {};
    for (int i = 0; i < l.count; ++i) {
        format_text(loader, sizeof loader, "\\%s", l.images[i]);
        // Firmware entries write paths with backslashes, so "EFI/manjaro/grubx64.efi" is searched
        // for as "\EFI\manjaro\grubx64.efi".
        for (char *c = loader; *c; ++c)
            if (*c == '/')
                *c = '\\';
        char number[BOOT_NUMBER_SIZE] = {};
        switch (firmware_entry_for(loader, layout.esp_device, number)) {
        case EntryFound::tried:
            found_ok("a firmware boot entry points at %s", loader);
            return;
        case EntryFound::inactive:
            if (!not_started[0])
                format_text(not_started, sizeof not_started,
                            "the firmware boot entry Boot%s for %s is inactive", number, loader);
            break;
        case EntryFound::unordered:
            if (!not_started[0])
                format_text(not_started, sizeof not_started,
                            "the firmware boot entry Boot%s for %s is not in BootOrder", number,
                            loader);
            break;
        case EntryFound::none:
            break;
        }
    }
    // The loop left loader at the last image; the message is to name the main one.
    format_text(loader, sizeof loader, "\\%s", l.images[0]);
    for (char *c = loader; *c; ++c)
        if (*c == '/')
            *c = '\\';
    if (!not_started[0])
        format_text(not_started, sizeof not_started, "no firmware boot entry points at %s", loader);
    // A copy of one of the images is enough, as the fallback path then starts the same loader.
    bool copy = false;
    for (int i = 0; i < l.count && !copy; ++i)
        copy = fallback_is_copy_of(layout.esp, l.images[i]);
    TargetPath fallback;
    char why[REASON_SIZE];
    // Three outcomes: no usable program at the fallback path, a program that is a different
    // loader, or a copy of this one, which makes up for the absent entry.
    if (!esp_path(layout.esp, FALLBACK_LOADER, false, &fallback) ||
        !check_pe_image(fallback.live, why, sizeof why))
        found_problem(f, "%s and there is no fallback loader %s: the firmware will not find %s",
                      not_started, FALLBACK_LOADER, l.name);
    else if (!copy)
        found_problem(f,
                      "%s and the fallback loader %s is another loader: the firmware will start "
                      "that one, not %s",
                      not_started, FALLBACK_LOADER, l.name);
    else
        found_ok("no firmware boot entry was read, but the fallback loader %s is present",
                 FALLBACK_LOADER);
}

// --- systemd-boot ---------------------------------------------------------------

// Checks the entries of the partition mounted at the target's part; returns
// how many name something to boot.
int check_loader_entries(Findings *f, const Places &at, const char *part)
{
    TargetPath dir;
    // A missing directory is not reported here. The caller adds up both partitions and complains
    // only when neither has a usable entry.
    if (!esp_path(part, "loader/entries", false, &dir) || dir.kind != PathKind::directory)
        return 0;
    int bootable = 0;
    for (const std::string &name : loader_entry_names(dir.live)) {
        char shown[TARGET_PATH_SIZE];
        format_text(shown, sizeof shown, "%s/%s", dir.inside, name.c_str());
        TargetPath file;
        static BlsEntry e; // the worker is the only caller
        std::FILE *fp = nullptr;
        // Skips the leading slash and the name of part, since esp_path wants a path as the
        // partition sees it: with part "efi", "/efi/loader/entries/a.conf" becomes
        // "/loader/entries/a.conf".
        if (esp_path(part, shown + std::strlen(part) + 1, false, &file) &&
            file.kind == PathKind::regular)
            fp = std::fopen(file.live, "re");
        if (!fp) {
            found_problem(f, "%s cannot be read: systemd-boot will not show it", shown);
            continue;
        }
        parse_bls_entry(fp, &e);
        std::fclose(fp);
        // An entry without a title is named by its file in the messages.
        const char *title = e.title[0] ? e.title : name.c_str();
        if (!e.linux_path[0] && !e.efi[0]) {
            found_problem(f, "%s names no linux file: this entry cannot boot", shown);
            continue;
        }
        // Counts an entry that names something to start even if that file turns out bad below: the
        // file gets its own problem, and the caller's "nothing to start" is kept for having no
        // such entry.
        ++bootable;
        TargetPath p;
        char why[REASON_SIZE];
        // An entry with just an efi line starts a program, not a kernel with arguments, so the
        // root= check is left out. When both lines are present, linux is the one checked.
        if (!e.linux_path[0]) {
            if (!esp_path(part, e.efi, false, &p))
                found_problem(f, "%s does not resolve on the target: this entry cannot boot",
                              e.efi);
            else if (!check_pe_image(p.live, why, sizeof why))
                found_problem(f, "%s %s: this entry cannot boot", p.inside, why);
            else
                found_ok("%s is an EFI program", p.inside);
            continue;
        }
        if (!esp_path(part, e.linux_path, false, &p))
            found_problem(f, "%s does not resolve on the target: this entry cannot boot",
                          e.linux_path);
        else if (first_look(f, p.live))
            check_kernel(f, p.live, p.inside);
        for (int k = 0; k < e.initrd_count; ++k) {
            if (!esp_path(part, e.initrds[k], false, &p)) {
                found_problem(f, "%s does not resolve on the target: this entry cannot boot",
                              e.initrds[k]);
                // Moves on to the next initrd; the options are still checked after the loop.
                continue;
            }
            if (!first_look(f, p.live))
                continue;
            if (check_initrd(p.live, why, sizeof why))
                found_ok("%s is an initramfs image", p.inside);
            else
                found_problem(f, "%s %s: this entry cannot boot", p.inside, why);
        }
        check_root_argument(f, at, title, e.options);
    }
    return bootable;
}

void check_systemd_boot(Findings *f, const TargetLayout &layout, const Places &at)
{
    if (!layout.esp[0]) {
        found_problem(f, "no EFI partition is mounted: systemd-boot's loader and entries are "
                         "unknown");
        return;
    }
    // Entries are checked before the loader, so in a chain with both faults the entry's problem
    // becomes the stage's message.
    int bootable = check_loader_entries(f, at, layout.esp);
    // With the ESP at /efi, a /boot of its own is the XBOOTLDR partition,
    // whose entries systemd-boot reads too.
    if (std::strcmp(layout.esp, "efi") == 0 && layout.boot_separate)
        bootable += check_loader_entries(f, at, BOOT_DIR);
    if (bootable == 0)
        found_problem(f, "no loader entry in loader/entries boots a kernel: systemd-boot has "
                         "nothing to start");
    static EfiLoader sd; // the worker is the only caller
    // Assigned on each call because sd is static; the empty initialiser also clears the old image
    // path.
    sd = EfiLoader{.name = "systemd-boot", .images = {}, .count = 1};
    format_text(sd.images[0], TARGET_PATH_SIZE, "%s", SYSTEMD_BOOT_IMAGE);
    check_uefi_loader(f, layout, sd);
}

// --- fstab ------------------------------------------------------------------

bool matters_for_boot(const char *point)
{
    // The mount points that hold the system, the kernels or the loader. A missing /home, for
    // instance, is not reported by this check.
    for (const char *p : {"/", "/boot", "/efi", "/boot/efi"})
        if (std::strcmp(point, p) == 0)
            return true;
    return false;
}

void check_fstab(Findings *f, const Places &at)
{
    TargetPath fstab;
    std::FILE *fp = nullptr;
    if (resolve_in_target(MOUNT_ROOT, "/etc/fstab", false, &fstab) &&
        fstab.kind == PathKind::regular)
        fp = std::fopen(fstab.live, "re");
    if (!fp) {
        found_problem(f, "/etc/fstab cannot be read: the system may not mount its file systems");
        return;
    }
    static FstabEntry entries[MAX_FSTAB]; // the worker is the only caller
    int count = parse_fstab(fp, entries, MAX_FSTAB);
    std::fclose(fp);
    for (int i = 0; i < count; ++i) {
        const FstabEntry &e = entries[i];
        // A noauto entry is not mounted at boot, so a missing device does not hold the system up.
        if (!matters_for_boot(e.mount_point) || has_mount_option(e.options, "noauto"))
            continue;
        switch (e.source.kind) {
        case NameKind::uuid:
        case NameKind::partuuid:
        case NameKind::label:
        case NameKind::partlabel:
        case NameKind::device:
            break;
        default:
            continue; // nothing a disk holds, such as a tmpfs
        }
        // The chosen partitions are known; any other is searched for.
        char device[DEVICE_PATH_SIZE];
        // Comparing with the identities already read spares a probe of the disks; in practice that
        // remains for entries such as a separate ESP.
        if (names(e.source.text, at.root))
            format_text(device, sizeof device, "%s", at.root.device);
        else if (at.has_boot && names(e.source.text, at.boot))
            format_text(device, sizeof device, "%s", at.boot.device);
        else
            find_file_system(e.source.text, device, sizeof device);
        // An empty device means the search found nothing.
        if (device[0])
            found_ok("/etc/fstab mounts %s from %s (%s)", e.mount_point, e.source.text, device);
        else
            found_problem(f,
                          "/etc/fstab mounts %s from %s, which no disk holds: the system will "
                          "stop at boot waiting for it",
                          e.mount_point, e.source.text);
    }
}

} // namespace

// Gathers the facts about the target into Places first, then runs the checks for the installed
// loader and last the one for fstab, which applies to both. The order matters for the result, as
// the first problem found becomes the message.
Outcome verify_boot_chain(RepairRun *run, const StageContext &)
{
    const RepairRequest *rq = run->request;
    static Findings f; // the worker is the only caller
    std::memset(&f, 0, sizeof f);
    static Places at;
    std::memset(&at, 0, sizeof at);
    identify_file_system(rq->root, &at.root);
    // /boot may come from fstab rather than the window: what is mounted
    // there is the file system the entries read.
    char boot_device[DEVICE_PATH_SIZE] = {};
    TargetPath boot;
    if (resolve_in_target(MOUNT_ROOT, BOOT_DIR, false, &boot)) {
        format_text(at.boot_live, sizeof at.boot_live, "%s", boot.live);
        // The user's choice comes first. mountinfo is asked only when the layout has a separate
        // /boot that the request does not name.
        if (rq->has_boot)
            format_text(boot_device, sizeof boot_device, "%s", rq->boot);
        else if (run->layout.boot_separate)
            mounted_source(boot.live, boot_device, sizeof boot_device);
    }
    // Set only if the path above resolved, so has_boot implies that boot_live is filled.
    at.has_boot = boot_device[0] != '\0';
    if (at.has_boot)
        identify_file_system(boot_device, &at.boot);
    // The mount stages say which subvolume they mounted; mountinfo knows it
    // when they were not asked.
    const char *sub = run->layout.root_subvolume;
    // Brings the layout's spelling to one leading slash: "@" and "/@" both end up as "/@".
    while (*sub == '/')
        ++sub;
    if (*sub)
        format_text(at.subvolume, sizeof at.subvolume, "/%s", sub);
    else
        mounted_subvolume(at.subvolume, sizeof at.subvolume);

    if (run->tools.loader == Loader::systemd_boot) {
        check_systemd_boot(&f, run->layout, at);
    } else {
        check_menu(&f, run, at);
        char disk[DEVICE_PATH_SIZE] = {};
        resolve_target_disk(rq->root, disk);
        GrubModes modes = grub_modes(run->layout, disk);
        // Both modes may be set, for a disk prepared for either firmware, and then both loaders
        // are checked.
        if (modes.uefi) {
            static EfiLoader grub; // the worker is the only caller
            grub = EfiLoader{.name = "GRUB", .images = {}, .count = 0};
            for (int i = 0; i < run->grub.efi_id_count && i < MAX_EFI_IMAGES; ++i)
                grub_efi_image(run->grub.efi_ids[i], grub.images[grub.count++], TARGET_PATH_SIZE);
            // With no id known from the GRUB stage, the image under the repair's own id is looked
            // for, so that count is at least 1.
            if (grub.count == 0)
                grub_efi_image(BOOTLOADER_ID, grub.images[grub.count++], TARGET_PATH_SIZE);
            check_uefi_loader(&f, run->layout, grub);
        }
        if (modes.bios)
            check_bios_loader(&f, disk);
    }
    check_fstab(&f, at);

    run->boot.checked = true;
    run->boot.problems = f.problems;
    format_text(run->boot.first, sizeof run->boot.first, "%s", f.first);
    if (f.problems == 0)
        return stage_ok();
    // Problems give a warning and not a fatal outcome: this stage has changed nothing that would
    // need undoing, and the count in run->boot.problems tells how many there were.
    return stage_outcome(Verdict::warning, "%s", f.first);
}
