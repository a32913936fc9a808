// The checks every boot loader's part of the boot chain check shares: kernel
// images and their modules, initramfs images, root= and rootflags=, a UEFI
// loader on the ESP, and fstab. Read only; each check logs one line, "[OK]"
// or "[PROBLEM]", naming the file and the fact.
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

#include "repair/verify/checks.h"

#include "log/post.h"
#include "exec/exec.h"
#include "exec/pipe.h"
#include "repair/efi/boot_order.h"
#include "repair/efi/esp.h"
#include "repair/efi/firmware.h"
#include "repair/verify/boot_chain.h"
#include "repair/target/partition_info.h"
#include "repair/target/record.h"
#include "repair/target/target_path.h"

namespace {

constexpr int MAX_FSTAB = 64;

// The device that holds the file system source names, found by probing every
// disk: a live system may lack udev's /dev/disk links. Empty when none.
void find_file_system(const char *source, char *device, std::size_t size)
{
    device[0] = '\0';
    if (source[0] == '/') {
        struct stat st;
        if (stat(source, &st) == 0 && S_ISBLK(st.st_mode))
            format_text(device, size, "%s", source);
        return;
    }
    if (!std::strchr(source, '='))
        return;
    char word[SHELL_WORD_SIZE], query[COMMAND_SIZE];
    if (!shell_word(source, word, sizeof word))
        return;
    format_text(query, sizeof query, "blkid -c /dev/null -o device -t %s 2>/dev/null", word);
    CommandPipe pipe(query);
    if (pipe.fp && std::fgets(device, static_cast<int>(size), pipe.fp))
        device[std::strcspn(device, "\n")] = '\0';
}

// --- the menu ---------------------------------------------------------------

// The subvolume mounted as the target's root, from mountinfo's root field:
// "/" for the top level.
void mounted_subvolume(char *out, std::size_t size)
{
    format_text(out, size, "/");
    std::FILE *fp = std::fopen("/proc/thread-self/mountinfo", "re");
    if (!fp)
        return;
    char line[2 * TARGET_PATH_SIZE];
    while (std::fgets(line, sizeof line, fp)) {
        char root[TARGET_PATH_SIZE], point[TARGET_PATH_SIZE];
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
    std::FILE *fp = std::fopen("/proc/thread-self/mountinfo", "re");
    if (!fp)
        return;
    char line[3 * TARGET_PATH_SIZE];
    while (std::fgets(line, sizeof line, fp)) {
        char at[TARGET_PATH_SIZE], source[DEVICE_PATH_SIZE];
        const char *tail = std::strstr(line, " - ");
        if (std::sscanf(line, "%*s %*s %*s %*s %1023s", at) == 1 && tail &&
            std::strcmp(at, point) == 0 && std::sscanf(tail, " - %*s %127s", source) == 1)
            format_text(out, size, "%s", source);
    }
    std::fclose(fp);
}


enum class EntryFound { tried, inactive, unordered, none };

// Whether a firmware entry starts loader on the ESP and the firmware tries
// it; never logged, as the check only reads. number gets the entry's.
EntryFound firmware_entry_for(const char *loader, const char *esp_device, char *number)
{
    if (access("/sys/firmware/efi/efivars", F_OK) != 0)
        return EntryFound::none;
    static FirmwareEntries listed; // the worker is the only caller
    listed = FirmwareEntries{};
    {
        CommandPipe pipe("efibootmgr -v 2>/dev/null");
        if (!pipe.fp)
            return EntryFound::none;
        parse_efibootmgr(pipe.fp, &listed);
    }
    FsIdentity id{};
    if (esp_device[0])
        identify_file_system(esp_device, &id);
    int at = entry_starting(listed, loader, id.partuuid);
    if (at < 0)
        return EntryFound::none;
    format_text(number, BOOT_NUMBER_SIZE, "%s", listed.entries[at].number);
    if (firmware_tries(listed, listed.entries[at]))
        return EntryFound::tried;
    return listed.entries[at].active ? EntryFound::unordered : EntryFound::inactive;
}

bool matters_for_boot(const char *point)
{
    for (const char *p : {"/", "/boot", "/efi", "/boot/efi"})
        if (std::strcmp(point, p) == 0)
            return true;
    return false;
}


// /dev/sda2, /dev/nvme0n1p2, /dev/vda2, /dev/mmcblk0p2: names the kernel
// gives in the order it finds the disks.
bool is_kernel_device_name(const char *name)
{
    std::string_view s = name;
    for (std::string_view prefix : {"/dev/sd", "/dev/hd", "/dev/vd", "/dev/xvd", "/dev/nvme",
                                    "/dev/mmcblk"})
        if (s.starts_with(prefix))
            return true;
    return false;
}

// Whether the target's own fstab mounts its root from exactly name.
bool fstab_root_is(const char *name)
{
    TargetPath fstab;
    std::FILE *fp = nullptr;
    if (resolve_in_target(MOUNT_ROOT, "/etc/fstab", false, &fstab) &&
        fstab.kind == PathKind::regular)
        fp = std::fopen(fstab.live, "re");
    if (!fp)
        return false;
    static FstabEntry entries[MAX_FSTAB]; // the worker is the only caller
    int count = parse_fstab(fp, entries, MAX_FSTAB);
    std::fclose(fp);
    for (int i = 0; i < count; ++i)
        if (std::strcmp(entries[i].mount_point, "/") == 0)
            return std::strcmp(entries[i].source.text, name) == 0;
    return false;
}

} // namespace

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
    if (f->problems++ == 0)
        format_text(f->first, sizeof f->first, "%s", text);
}

// True the first time path is named.
bool first_look(Findings *f, const char *path)
{
    for (int i = 0; i < f->seen_count; ++i)
        if (std::strcmp(f->seen[i], path) == 0)
            return false;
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

// Checks one file of an entry, named as the entry's file system sees it.
// Returns false when it could not be placed on the target; why says so.
bool place_file(const Places &at, bool on_boot, const char *path, char *live, std::size_t size,
                char *shown, std::size_t shown_size)
{
    // GRUB reads a btrfs from its top level, so grub-mkconfig names the
    // root's files with the subvolume in front ("/@/boot/vmlinuz-linux"). A
    // path without it is read from the top level, which holds no system.
    std::string_view sub = at.subvolume;
    std::string_view named = path;
    if (!on_boot && sub.size() > 1) {
        if (!named.starts_with(sub) || named.size() <= sub.size() || named[sub.size()] != '/')
            return false;
        path += sub.size();
    }
    // The root's own /boot, under the separate /boot mounted over it, is
    // what GRUB reads when an entry searches the root's file system.
    const bool hidden = !on_boot && at.has_boot && at.root_view[0];
    TargetPath p;
    if (!resolve_in_target(on_boot ? at.boot_live : hidden ? at.root_view : MOUNT_ROOT, path,
                           false, &p))
        return false;
    format_text(live, size, "%s", p.live);
    format_text(shown, shown_size, "%s%s%s", on_boot ? "/boot" : "", p.inside,
                hidden ? " on the root file system" : "");
    return true;
}

bool outside_subvolume(const Places &at, bool on_boot, const char *path)
{
    std::string_view sub = at.subvolume, named = path;
    return !on_boot && sub.size() > 1 &&
           (!named.starts_with(sub) || named.size() <= sub.size() || named[sub.size()] != '/');
}

bool is_microcode_image(const char *path)
{
    return std::strstr(path, "ucode") != nullptr;
}

bool climbs_out(const char *path)
{
    std::string_view rest = path;
    while (!rest.empty()) {
        std::size_t slash = rest.find_first_of("/\\");
        if (rest.substr(0, slash) == "..")
            return true;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return false;
}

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
    std::memset(&args, 0, sizeof args);
    if (!parse_kernel_args(arguments, &args)) {
        found_problem(f, "the entry \"%s\" names no root=: the kernel will not find the system",
                      title);
        return;
    }
    // A kernel name such as /dev/sda2 depends on the order the disks are
    // found in at each boot: the live system's /dev/sda2 may be another disk.
    if (is_kernel_device_name(args.root.text)) {
        if (fstab_root_is(args.root.text))
            found_ok("the entry \"%s\" mounts root=%s, which the target's fstab mounts as /",
                     title, args.root.text);
        else
            post_log("  [WARNING] the entry \"%s\" has root=%s, a device name that depends on "
                     "the order of the disks at boot: it cannot be confirmed from the live "
                     "system",
                     title, args.root.text);
        return;
    }
    if (!names(args.root.text, at.root)) {
        found_problem(f,
                      "the entry \"%s\" has root=%s, which is not the chosen root partition %s: "
                      "the system will not find its root",
                      title, args.root.text, at.root.device);
        return;
    }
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
        char why[REASON_SIZE] = "does not resolve on the target";
        if (!esp_path(layout.esp, l.images[i], false, &image) ||
            !check_pe_image(image.live, why, sizeof why)) {
            found_problem(f, "%s on the EFI partition %s: the firmware cannot start %s",
                          l.images[i], why, l.name);
            first_good = first_good && i > 0;
        } else {
            found_ok("%s on the EFI partition is an EFI program", l.images[i]);
        }
    }
    if (!first_good)
        return;
    char loader[TARGET_PATH_SIZE], not_started[LOG_LINE_SIZE] = {};
    for (int i = 0; i < l.count; ++i) {
        format_text(loader, sizeof loader, "\\%s", l.images[i]);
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
    format_text(loader, sizeof loader, "\\%s", l.images[0]);
    for (char *c = loader; *c; ++c)
        if (*c == '/')
            *c = '\\';
    if (!not_started[0])
        format_text(not_started, sizeof not_started, "no firmware boot entry points at %s", loader);
    bool copy = false;
    for (int i = 0; i < l.count && !copy; ++i)
        copy = fallback_is_copy_of(layout.esp, l.images[i]);
    TargetPath fallback;
    char why[REASON_SIZE];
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
        if (e.source.kind == NameKind::device && is_kernel_device_name(e.source.text)) {
            post_log("  [WARNING] /etc/fstab mounts %s from %s, a device name that depends on "
                     "the order of the disks at boot: it cannot be confirmed from the live system",
                     e.mount_point, e.source.text);
            continue;
        }
        // The chosen partitions are known; any other is searched for.
        char device[DEVICE_PATH_SIZE];
        if (names(e.source.text, at.root))
            format_text(device, sizeof device, "%s", at.root.device);
        else if (at.has_boot && names(e.source.text, at.boot))
            format_text(device, sizeof device, "%s", at.boot.device);
        else
            find_file_system(e.source.text, device, sizeof device);
        if (device[0])
            found_ok("/etc/fstab mounts %s from %s (%s)", e.mount_point, e.source.text, device);
        else
            found_problem(f,
                          "/etc/fstab mounts %s from %s, which no disk holds: the system will "
                          "stop at boot waiting for it",
                          e.mount_point, e.source.text);
    }
}

void find_places(const RepairRun *run, Places *at)
{
    *at = Places{};
    const RepairRequest *rq = run->request;
    identify_file_system(rq->root, &at->root);
    // /boot may come from fstab rather than the window: what is mounted
    // there is the file system the entries read.
    char boot_device[DEVICE_PATH_SIZE] = {};
    TargetPath boot;
    if (resolve_in_target(MOUNT_ROOT, BOOT_DIR, false, &boot)) {
        format_text(at->boot_live, sizeof at->boot_live, "%s", boot.live);
        if (rq->has_boot)
            format_text(boot_device, sizeof boot_device, "%s", rq->boot);
        else if (run->layout.boot_separate)
            mounted_source(boot.live, boot_device, sizeof boot_device);
    }
    at->has_boot = boot_device[0] != '\0';
    if (at->has_boot)
        identify_file_system(boot_device, &at->boot);
    // The mount stages say which subvolume they mounted; mountinfo knows it
    // when they were not asked.
    const char *sub = run->layout.root_subvolume;
    while (*sub == '/')
        ++sub;
    if (*sub)
        format_text(at->subvolume, sizeof at->subvolume, "/%s", sub);
    else
        mounted_subvolume(at->subvolume, sizeof at->subvolume);

}

bool open_root_view(RepairRun *run, Places *at)
{
    at->root_view[0] = '\0';
    if (!at->has_boot)
        return true;
    char dir[] = "/tmp/loadmend-root-XXXXXX";
    if (!mkdtemp(dir))
        return false;
    // A bind of the root alone brings none of the mounts below it; read only,
    // as the check only reads.
    ShellWord point(dir);
    if (mount_recorded(run, MOUNT_ROOT, dir, "bind") != 0 ||
        run_formatted("mount -o remount,bind,ro %s 2>&1", point.text) != 0) {
        if (run->record.count > 0 && std::strcmp(run->record.entries[run->record.count - 1].point,
                                                  dir) == 0)
            unmount_last(run);
        rmdir(dir);
        return false;
    }
    format_text(at->root_view, sizeof at->root_view, "%s", dir);
    return true;
}

void close_root_view(RepairRun *run, Places *at)
{
    if (!at->root_view[0])
        return;
    if (run->record.count > 0 &&
        std::strcmp(run->record.entries[run->record.count - 1].point, at->root_view) == 0 &&
        unmount_last(run))
        rmdir(at->root_view);
    at->root_view[0] = '\0';
}
