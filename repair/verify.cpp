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
#include <string_view>

#include "log/post.h"
#include "exec/exec.h"
#include "exec/pipe.h"
#include "repair/boot_chain.h"
#include "repair/bootloader.h"
#include "repair/partition_info.h"
#include "repair/repair.h"
#include "repair/target_path.h"

namespace {

constexpr std::size_t LINE_SIZE = 512;
constexpr int MAX_ENTRIES = 32;
constexpr int MAX_SEEN = 64;
constexpr int MAX_FSTAB = 64;

// The GUID of a BIOS boot partition as it is stored on disk.
constexpr unsigned char BIOS_BOOT_TYPE[16] = {0x48, 0x61, 0x68, 0x21, 0x49, 0x64, 0x6f, 0x6e,
                                              0x74, 0x4e, 0x65, 0x65, 0x64, 0x45, 0x46, 0x49};

struct Findings {
    int problems;
    char first[VERDICT_SIZE];
    // Files already reported, so that an entry's kernel is named once.
    char seen[MAX_SEEN][TARGET_PATH_SIZE];
    int seen_count;
};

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
    std::FILE *fp = std::fopen("/proc/self/mountinfo", "re");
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

struct Places {
    FsIdentity root, boot;
    bool has_boot;
    char boot_live[TARGET_PATH_SIZE]; // where the /boot partition is mounted
    char subvolume[TARGET_PATH_SIZE];
};

// Checks one file of an entry, named as the entry's file system sees it.
// Returns false when it could not be placed on the target.
bool place_file(const Places &at, bool on_boot, const char *path, char *live, std::size_t size,
                char *shown, std::size_t shown_size)
{
    TargetPath p;
    if (!resolve_in_target(on_boot ? at.boot_live : MOUNT_ROOT, path, false, &p))
        return false;
    format_text(live, size, "%s", p.live);
    format_text(shown, shown_size, "%s%s", on_boot ? "/boot" : "", p.inside);
    return true;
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

void check_root_argument(Findings *f, const Places &at, const MenuEntry &e)
{
    static KernelArgs args; // the worker is the only caller
    std::memset(&args, 0, sizeof args);
    if (!parse_kernel_args(e.linux_args, &args)) {
        found_problem(f, "the entry \"%s\" names no root=: the kernel will not find the system",
                      e.title);
        return;
    }
    if (!names(args.root.text, at.root)) {
        found_problem(f,
                      "the entry \"%s\" has root=%s, which is not the chosen root partition %s: "
                      "the system will not find its root",
                      e.title, args.root.text, at.root.device);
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
                          e.title, static_cast<int>(wanted.size()), wanted.data());
            return;
        }
    }
    found_ok("the entry \"%s\" mounts root=%s, the chosen root", e.title, args.root.text);
}

void check_entry(Findings *f, const Places &at, const MenuEntry &e)
{
    // Which of the target's file systems the entry reads its files from.
    // A GRUB device name or a file search cannot be told apart here: the
    // entry then reads from where grub.cfg itself lies.
    bool on_boot = at.has_boot;
    char source[MENU_ROOT_SIZE + 16] = {};
    if (e.root_by == MenuRoot::fs_uuid)
        format_text(source, sizeof source, "UUID=%s", e.root);
    else if (e.root_by == MenuRoot::label)
        format_text(source, sizeof source, "LABEL=%s", e.root);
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
    if (!place_file(at, on_boot, e.linux_path, live, sizeof live, shown, sizeof shown))
        found_problem(f, "%s does not resolve on the target: this entry cannot boot", e.linux_path);
    else if (first_look(f, live))
        check_kernel(f, live, shown);
    for (int i = 0; i < e.initrd_count; ++i) {
        if (!place_file(at, on_boot, e.initrds[i], live, sizeof live, shown, sizeof shown)) {
            found_problem(f, "%s does not resolve on the target: this entry cannot boot",
                          e.initrds[i]);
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
    check_root_argument(f, at, e);
}

void check_menu(Findings *f, const RepairRun *run, const Places &at)
{
    char cfg[TARGET_PATH_SIZE];
    format_text(cfg, sizeof cfg, "%s/grub.cfg", run->grub.dir);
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

bool read_at(const char *device, long long offset, unsigned char *buf, std::size_t size)
{
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = pread(fd, buf, size, offset);
    close(fd);
    return n == static_cast<ssize_t>(size);
}

bool all_zero(const unsigned char *buf, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        if (buf[i])
            return false;
    return true;
}

std::uint64_t le64(const unsigned char *p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

std::uint32_t le32(const unsigned char *p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// GPT: the BIOS boot partition's first sector, where grub-install puts the
// core image, or -1 when the table has none.
long long bios_boot_partition(const char *disk, const unsigned char *header)
{
    std::uint64_t entries_lba = le64(header + 72);
    std::uint32_t count = le32(header + 80), size = le32(header + 84);
    if (size < 128 || size > 4096 || count > 1024)
        return -1;
    unsigned char entry[4096];
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!read_at(disk, static_cast<long long>(entries_lba * 512 + i * size), entry, size))
            return -1;
        if (std::memcmp(entry, BIOS_BOOT_TYPE, sizeof BIOS_BOOT_TYPE) == 0)
            return static_cast<long long>(le64(entry + 32));
    }
    return -1;
}

void check_bios_loader(Findings *f, const RepairRequest *rq)
{
    char disk[DEVICE_PATH_SIZE] = {};
    resolve_target_disk(rq->root, disk);
    unsigned char mbr[512], header[512], core[512];
    if (!read_at(disk, 0, mbr, sizeof mbr)) {
        found_problem(f, "%s cannot be read: its boot code is unknown", disk);
        return;
    }
    switch (classify_boot_code(mbr)) {
    case BootCode::grub:
        found_ok("the first 440 bytes of %s hold GRUB's boot code", disk);
        break;
    case BootCode::zeros:
        found_problem(f, "the first 440 bytes of %s are empty: the BIOS will find nothing to boot",
                      disk);
        return;
    case BootCode::other:
        found_problem(f,
                      "the first 440 bytes of %s hold another loader's boot code: the BIOS will "
                      "not start GRUB",
                      disk);
        return;
    }
    bool gpt = read_at(disk, 512, header, sizeof header) && std::memcmp(header, "EFI PART", 8) == 0;
    if (gpt) {
        long long start = bios_boot_partition(disk, header);
        if (start < 0) {
            found_problem(f,
                          "%s has a GPT but no BIOS boot partition: GRUB's core image has no "
                          "place, so the BIOS cannot boot it",
                          disk);
        } else if (!read_at(disk, start * 512, core, sizeof core) || all_zero(core, sizeof core)) {
            found_problem(f, "the BIOS boot partition of %s is empty: GRUB's core image is missing",
                          disk);
        } else {
            found_ok("GRUB's core image is in the BIOS boot partition of %s", disk);
        }
        return;
    }
    if (!read_at(disk, 512, core, sizeof core) || all_zero(core, sizeof core))
        found_problem(f, "the gap after the MBR of %s is empty: GRUB's core image is missing",
                      disk);
    else
        found_ok("GRUB's core image is in the gap after the MBR of %s", disk);
}

bool firmware_entry_for(const char *loader)
{
    if (access("/sys/firmware/efi/efivars", F_OK) != 0)
        return false;
    CommandPipe pipe("efibootmgr -v 2>/dev/null");
    char line[2 * LINE_SIZE];
    while (pipe.fp && std::fgets(line, sizeof line, pipe.fp))
        if (strcasestr(line, loader))
            return true;
    return false;
}

void check_uefi_loader(Findings *f)
{
    TargetPath efi;
    if (!resolve_in_target(MOUNT_ROOT, EFI_DIR, false, &efi) || efi.kind != PathKind::directory) {
        found_problem(f, "the EFI partition is not mounted at /boot/efi: its loader is unknown");
        return;
    }
    char path[TARGET_PATH_SIZE], why[REASON_SIZE];
    format_text(path, sizeof path, "%s/EFI/%s/grubx64.efi", efi.live, BOOTLOADER_ID);
    if (!check_pe_image(path, why, sizeof why)) {
        found_problem(f,
                      "EFI/%s/grubx64.efi on the EFI partition %s: the firmware cannot start "
                      "GRUB",
                      BOOTLOADER_ID, why);
        return;
    }
    found_ok("EFI/%s/grubx64.efi on the EFI partition is an EFI program", BOOTLOADER_ID);
    char loader[TARGET_PATH_SIZE];
    format_text(loader, sizeof loader, "\\EFI\\%s\\grubx64.efi", BOOTLOADER_ID);
    if (firmware_entry_for(loader)) {
        found_ok("a firmware boot entry points at %s", loader);
        return;
    }
    format_text(path, sizeof path, "%s/EFI/BOOT/BOOTX64.EFI", efi.live);
    if (check_pe_image(path, why, sizeof why))
        found_ok("no firmware boot entry was read, but the fallback loader EFI/BOOT/BOOTX64.EFI "
                 "is present");
    else
        found_problem(f,
                      "no firmware boot entry points at %s and there is no fallback loader "
                      "EFI/BOOT/BOOTX64.EFI: the firmware will not find GRUB",
                      loader);
}

// --- fstab ------------------------------------------------------------------

bool matters_for_boot(const char *point)
{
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

} // namespace

Outcome verify_boot_chain(RepairRun *run, const StageContext &)
{
    const RepairRequest *rq = run->request;
    static Findings f; // the worker is the only caller
    std::memset(&f, 0, sizeof f);
    static Places at;
    std::memset(&at, 0, sizeof at);
    identify_file_system(rq->root, &at.root);
    at.has_boot = rq->has_boot != 0;
    if (at.has_boot) {
        identify_file_system(rq->boot, &at.boot);
        TargetPath boot;
        if (resolve_in_target(MOUNT_ROOT, BOOT_DIR, false, &boot))
            format_text(at.boot_live, sizeof at.boot_live, "%s", boot.live);
    }
    mounted_subvolume(at.subvolume, sizeof at.subvolume);

    check_menu(&f, run, at);
    if (rq->has_efi)
        check_uefi_loader(&f);
    else
        check_bios_loader(&f, rq);
    check_fstab(&f, at);

    run->boot.checked = true;
    run->boot.problems = f.problems;
    format_text(run->boot.first, sizeof run->boot.first, "%s", f.first);
    if (f.problems == 0)
        return stage_ok();
    return stage_outcome(Verdict::warning, "%s", f.first);
}
