// Stages 7 to 9: GRUB from the live system onto the target, its menu
// regenerated inside the target, and a check that the menu boots something.
#include "repair/bootloader.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "log/post.h"
#include "exec/exec.h"
#include "exec/pipe.h"
#include "repair/efi/boot_order.h"
#include "repair/efi_entries.h"
#include "repair/loaders/grub_id.h"
#include "repair/partition_info.h"
#include "repair/repair.h"
#include "repair/systemd_boot.h"
#include "repair/target_path.h"

namespace {

constexpr std::size_t QUERY_SIZE = 256;
constexpr std::size_t QUERY_LINE_SIZE = 64;
constexpr std::size_t CFG_PATH_SIZE = 256;
constexpr std::size_t CFG_PIECE_SIZE = 512;

constexpr const char GRUB_DIR[] = "boot/grub";

constexpr std::string_view QUERY_TAIL = " 2>/dev/null | head -1";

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

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Asks lsblk for the partition's parent; the answer is not logged.
void query_parent(const char *root_path, char *disk)
{
    char word[SHELL_WORD_SIZE];
    if (!shell_word(root_path, word, sizeof word))
        return;
    char query[QUERY_SIZE];
    format_text(query, sizeof query, "lsblk -no PKNAME %s 2>/dev/null | head -1", word);
    // A cut line would ask about another device, or about none.
    if (!std::string_view(query).ends_with(QUERY_TAIL))
        return;

    CommandPipe pipe(query);
    if (!pipe.fp)
        return;
    char line[QUERY_LINE_SIZE] = {};
    if (!std::fgets(line, sizeof line, pipe.fp))
        return;
    line[std::strcspn(line, "\n")] = '\0';
    if (line[0] != '\0')
        format_text(disk, DEVICE_PATH_SIZE, "/dev/%s", line);
}

// /dev/sda2 -> /dev/sda, /dev/nvme0n1p2 -> /dev/nvme0n1. The first byte is
// never looked at, so the result is never empty.
void strip_partition_number(const char *root_path, char *disk)
{
    format_text(disk, DEVICE_PATH_SIZE, "%s", root_path);
    std::size_t end = std::strlen(disk);
    if (end < 2)
        return;
    while (end > 1 && is_digit(disk[end - 1]))
        --end;
    // The "p" separates a partition number only after a digit: /dev/sdp3 is
    // a partition of /dev/sdp.
    if (end > 2 && disk[end - 1] == 'p' && is_digit(disk[end - 2]))
        --end;
    disk[end] = '\0';
}

bool is_kernel_line(const char *piece)
{
    piece += std::strspn(piece, " \t");
    std::string_view word(piece, std::strcspn(piece, " \t\n"));
    return word == "linux" || word == "linux16" || word == "linuxefi";
}

} // namespace

void resolve_target_disk(const char *root_path, char *disk)
{
    std::memset(disk, 0, DEVICE_PATH_SIZE);
    query_parent(root_path, disk);
    if (disk[0] == '\0')
        strip_partition_number(root_path, disk);
}

GrubCfgCount count_grub_cfg(const char *path)
{
    GrubCfgCount count{};
    ReadFile file(path);
    if (!file.fp)
        return count;
    count.opened = true;
    char piece[CFG_PIECE_SIZE];
    while (std::fgets(piece, sizeof piece, file.fp)) {
        if (std::strstr(piece, "menuentry ") && count.entries < INT_MAX)
            ++count.entries;
        if (is_kernel_line(piece))
            count.has_kernel = true;
    }
    return count;
}

bool check_grub_cfg(const char *path)
{
    GrubCfgCount count = count_grub_cfg(path);
    // Every current grub.cfg holds the firmware-settings entry, so entries
    // alone do not make a menu that boots a system.
    if (count.entries > 0 && count.has_kernel) {
        post_log("  grub.cfg OK — %d boot entr%s found.", count.entries,
                 count.entries == 1 ? "y" : "ies");
        return true;
    }
    post_log("  [WARNING] grub.cfg has NO boot entries.");
    post_log("  Check that the correct root (and /boot) partition was selected.");
    return false;
}

// --- which firmware ------------------------------------------------------------

namespace {

// The GUID of a BIOS boot partition as it is stored on disk.
constexpr unsigned char BIOS_BOOT_TYPE[16] = {0x48, 0x61, 0x68, 0x21, 0x49, 0x64, 0x6f, 0x6e,
                                              0x74, 0x4e, 0x65, 0x65, 0x64, 0x45, 0x46, 0x49};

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

} // namespace

bool read_device_at(const char *device, long long offset, unsigned char *buf, std::size_t size)
{
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = pread(fd, buf, size, offset);
    close(fd);
    return n == static_cast<ssize_t>(size);
}

bool live_system_is_uefi()
{
    return access("/sys/firmware/efi", F_OK) == 0;
}

long long bios_boot_partition_start(const char *disk)
{
    unsigned char header[512];
    if (!read_device_at(disk, 512, header, sizeof header) ||
        std::memcmp(header, "EFI PART", 8) != 0)
        return -1;
    std::uint64_t entries_lba = le64(header + 72);
    std::uint32_t count = le32(header + 80), size = le32(header + 84);
    if (size < 128 || size > 4096 || count > 1024 || entries_lba > (1ull << 40))
        return -1;
    unsigned char entry[4096];
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!read_device_at(disk, static_cast<long long>(entries_lba * 512 + i * size), entry,
                            size))
            return -1;
        if (std::memcmp(entry, BIOS_BOOT_TYPE, sizeof BIOS_BOOT_TYPE) == 0)
            return static_cast<long long>(le64(entry + 32));
    }
    return -1;
}

GrubModes grub_modes(const TargetLayout &layout, const char *disk)
{
    if (layout.esp[0] == '\0')
        return {.uefi = false, .bios = true};
    return {.uefi = true, .bios = !live_system_is_uefi() && bios_boot_partition_start(disk) >= 0};
}

// --- the ESP ---------------------------------------------------------------------

namespace {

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

// A live path as one shell word; false when it does not fit.
struct PathWord {
    char text[4 * TARGET_PATH_SIZE + 3];
    bool ok;
    explicit PathWord(const char *path) : ok(shell_word(path, text, sizeof text)) {}
};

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

FirmwareEntryState log_firmware_entry(const char *loader, const char *esp_device)
{
    if (!live_system_is_uefi()) {
        post_log("  The live system was not started in UEFI mode: the firmware's boot entries "
                 "cannot be read or written from it.");
        return FirmwareEntryState::not_uefi;
    }
    static FirmwareEntries listed; // the worker is the only caller
    int rc = read_firmware_entries(&listed, true);
    if (rc == 127 || rc == -1) {
        post_log("  The firmware's boot entries cannot be read: efibootmgr could not be run on "
                 "the live system.");
        return FirmwareEntryState::no_variables;
    }
    if (rc != 0 && listed.count == 0) {
        post_log("  The firmware's boot entries cannot be read: the live system offers no EFI "
                 "variables.");
        return FirmwareEntryState::no_variables;
    }
    if (listed.count == 0) {
        post_log("  The firmware lists no boot entries.");
        return FirmwareEntryState::missing;
    }
    FsIdentity id{};
    if (esp_device[0])
        identify_file_system(esp_device, &id);
    int at = entry_starting(listed, loader, id.partuuid);
    if (at < 0) {
        post_log("  No firmware boot entry starts %s.", loader);
        return FirmwareEntryState::missing;
    }
    // The firmware passes over an entry that is inactive or not in its order.
    const FirmwareEntry &e = listed.entries[at];
    if (!e.active) {
        post_log("  Firmware boot entry Boot%s (%s) points at %s but is inactive: the firmware "
                 "skips it.",
                 e.number, e.label, loader);
        return FirmwareEntryState::missing;
    }
    if (!firmware_tries(listed, e)) {
        post_log("  Firmware boot entry Boot%s (%s) points at %s but is not in BootOrder: the "
                 "firmware does not try it.",
                 e.number, e.label, loader);
        return FirmwareEntryState::missing;
    }
    post_log("  Firmware boot entry Boot%s (%s) starts %s.", e.number, e.label, loader);
    return FirmwareEntryState::found;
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

// --- stage 7 ----------------------------------------------------------------------

namespace {

// Where GRUB's files go, resolved inside the target. grub-install writes
// them from the live side and follows every link it meets there, so a tree
// holding one is refused; so is any place the chroot shows of the live
// system, where grub-mkconfig would write.
struct GrubPlaces {
    TargetPath boot, grub, efi;
    bool usable;
};

bool free_of_links(const char *relative, const TargetPath &at)
{
    char link[TARGET_PATH_SIZE], target[TARGET_PATH_SIZE];
    if (!find_link_below(at.live, 6, link, sizeof link, target, sizeof target))
        return true;
    post_log("  [WARNING] Refusing target /%s: %s is a symbolic link to %s, which GRUB's "
             "installer would follow on the live system.",
             relative, link + std::strlen(MOUNT_ROOT), target);
    return false;
}

GrubPlaces grub_places(const char *esp)
{
    GrubPlaces at{};
    at.usable = mount_point_in_target(BOOT_DIR, nullptr, "  [WARNING] ", &at.boot) &&
                mount_point_in_target(GRUB_DIR, nullptr, "  [WARNING] ", &at.grub);
    if (at.usable) {
        // The installer reaches grub/ as boot/grub from the live side.
        char direct[TARGET_PATH_SIZE];
        format_text(direct, sizeof direct, "%s/grub", at.boot.live);
        if (std::strcmp(direct, at.grub.live) != 0) {
            post_log("  [WARNING] Refusing target /boot/grub: it is a symbolic link to %s, which "
                     "GRUB's installer would follow on the live system.",
                     at.grub.inside);
            at.usable = false;
        }
    }
    at.usable = at.usable && free_of_links(GRUB_DIR, at.grub);
    if (at.usable && esp[0])
        at.usable = mount_point_in_target(esp, nullptr, "  [WARNING] ", &at.efi) &&
                    free_of_links(esp, at.efi);
    return at;
}

// Enough of a file to tell that it was written anew.
struct FileStamp {
    bool exists;
    ino_t inode;
    off_t size;
    timespec modified;
};

FileStamp stamp_of(const char *esp, const char *relative)
{
    FileStamp s{};
    TargetPath p;
    struct stat st;
    if (esp_path(esp, relative, false, &p) && stat(p.live, &st) == 0 && S_ISREG(st.st_mode))
        s = {true, st.st_ino, st.st_size, st.st_mtim};
    return s;
}

bool rewritten(const FileStamp &before, const FileStamp &after)
{
    return after.exists &&
           (!before.exists || before.inode != after.inode || before.size != after.size ||
            before.modified.tv_sec != after.modified.tv_sec ||
            before.modified.tv_nsec != after.modified.tv_nsec);
}

// grub-install for UEFI under each id the target's GRUB lives under, then
// the firmware's entry or the fallback path for the first. Returns the
// first failing grub-install's code, 0 when only the entry failed;
// no_fallback says that neither an entry nor the fallback path starts GRUB.
int install_grub_uefi(RepairRun *run, const PathWord &efi_dir, const PathWord &boot_dir,
                      bool *no_fallback)
{
    const char *esp = run->layout.esp;
    int count = choose_grub_ids(run);
    char image[TARGET_PATH_SIZE];
    grub_efi_image(run->grub.efi_ids[0], image, sizeof image);
    // A copy of any of them at the fallback path is ours to replace.
    bool ours_before = false;
    for (int i = 0; i < count; ++i) {
        char other[TARGET_PATH_SIZE];
        grub_efi_image(run->grub.efi_ids[i], other, sizeof other);
        ours_before = ours_before || fallback_is_copy_of(esp, other);
    }
    FileStamp before = stamp_of(esp, image);
    int rc = 0, first_rc = 0;
    for (int i = 0; i < count; ++i) {
        char id[SHELL_WORD_SIZE];
        int one = -1;
        // The other copies are refreshed in place; their entries stay as they are.
        if (shell_word(run->grub.efi_ids[i], id, sizeof id)) {
            set_grub_image_aside(esp, run->grub.efi_ids[i]);
            one = run_formatted("grub-install --target=x86_64-efi --efi-directory=%s "
                                "--boot-directory=%s --bootloader-id=%s%s --recheck 2>&1",
                                efi_dir.text, boot_dir.text, id, i > 0 ? " --no-nvram" : "");
            settle_grub_image(esp, run->grub.efi_ids[i]);
        }
        if (i == 0) {
            // grub-install writes the EFI program before it asks efibootmgr
            // for the entry; some builds then exit 1 when that fails. The
            // fallback path below stands in for the entry.
            if (one == 1 && rewritten(before, stamp_of(esp, image))) {
                post_log("  grub-install wrote %s but could not register its firmware boot "
                         "entry.",
                         image);
                one = 0;
            }
            first_rc = one;
        }
        if (rc == 0)
            rc = one;
    }
    if (first_rc != 0)
        return first_rc;
    char loader[TARGET_PATH_SIZE];
    grub_firmware_loader(run->grub.efi_ids[0], loader, sizeof loader);
    if (log_firmware_entry(loader, run->layout.esp_device) == FirmwareEntryState::found) {
        // A copy of ours left there by an earlier repair stays in step.
        if (ours_before)
            write_fallback_loader(esp, image, true);
        return rc;
    }
    post_log("  The firmware boot entry could not be written: the fallback path %s is used.",
             FALLBACK_LOADER);
    *no_fallback = !write_fallback_loader(esp, image, ours_before);
    return rc;
}

} // namespace

Outcome install_grub(RepairRun *run, const StageContext &)
{
    const RepairRequest *rq = run->request;
    char disk[DEVICE_PATH_SIZE] = {};
    resolve_target_disk(rq->root, disk);
    post_log("  Target disk: %s", disk);
    GrubModes modes = grub_modes(run->layout, disk);
    GrubPlaces at = grub_places(modes.uefi ? run->layout.esp : "");
    PathWord boot_dir(at.boot.live), grub_dir(at.grub.live), efi_dir(at.efi.live);
    run->grub.placed = at.usable && boot_dir.ok && grub_dir.ok && (!modes.uefi || efi_dir.ok);
    format_text(run->grub.dir, sizeof run->grub.dir, "%s", at.grub.live);
    int rc = -1;
    bool no_fallback = false;
    if (!run->grub.placed) {
        // Said why above; nothing is written.
    } else {
        if (modes.uefi && modes.bios)
            post_log("  The live system was started in BIOS mode and %s has a BIOS boot "
                     "partition: GRUB is installed for both UEFI and BIOS.",
                     disk);
        rc = 0;
        if (modes.uefi)
            rc = install_grub_uefi(run, efi_dir, boot_dir, &no_fallback);
        // The disk name comes from lsblk or the chosen path: one word, never code.
        char word[SHELL_WORD_SIZE];
        if (modes.bios) {
            int bios = -1;
            if (shell_word(disk, word, sizeof word))
                bios = run_formatted(
                    "grub-install --target=i386-pc --boot-directory=%s --recheck %s 2>&1",
                    boot_dir.text, word);
            if (rc == 0)
                rc = bios;
        }
    }
    if (rc == 0 && no_fallback)
        return stage_outcome(Verdict::warning, "No firmware entry and no fallback copy of GRUB.");
    if (rc == 0)
        return stage_ok();
    post_log("[WARNING] grub-install had errors — see above. Continuing.");
    return stage_outcome(Verdict::warning, "grub-install had errors.");
}

Outcome generate_grub_menu(RepairRun *run, const StageContext &)
{
    int rc = -1;
    if (run->grub.placed) {
        PathWord grub_dir(run->grub.dir);
        run_formatted("mkdir -p %s 2>&1", grub_dir.text);
        rc = run_formatted("chroot %s sh -c 'GRUB_DISABLE_OS_PROBER=true grub-mkconfig -o "
                           "/boot/grub/grub.cfg' 2>&1",
                           MOUNT_ROOT);
    }
    if (rc == 0)
        return stage_ok();
    post_log("[WARNING] grub-mkconfig had errors — see above.");
    return stage_outcome(Verdict::warning, "grub-mkconfig had errors.");
}

Outcome check_grub_menu(RepairRun *run, const StageContext &)
{
    char cfg_path[CFG_PATH_SIZE] = {};
    if (run->grub.placed)
        format_text(cfg_path, sizeof cfg_path, "%s/grub.cfg", run->grub.dir);
    if (check_grub_cfg(cfg_path))
        return stage_ok();
    return stage_outcome(Verdict::warning, "grub.cfg has no boot entries.");
}

namespace {

constexpr Stage GRUB_STAGES[] = {
    {.heading = "Installing GRUB bootloader (live grub-install)...",
     .run = install_grub,
     .progress = 0.78},
    {.heading = "Generating GRUB boot menu (chroot grub-mkconfig)...",
     .run = generate_grub_menu,
     .progress = 0.90},
    {.heading = "Verifying GRUB config...", .run = check_grub_menu, .progress = 0},
    {.heading = "Verifying the boot chain (read only)...",
     .run = verify_boot_chain,
     .progress = 0.93},
};

constexpr int MAX_LOADER_ROWS = 8;

struct SystemdBootRows {
    Stage rows[MAX_LOADER_ROWS];
    int count;
};

} // namespace

int bootloader_stages(const RepairRequest *, const Stage **rows)
{
    *rows = GRUB_STAGES;
    return static_cast<int>(sizeof GRUB_STAGES / sizeof GRUB_STAGES[0]);
}

int loader_stages(const TargetTools &tools, const Stage **rows)
{
    if (tools.loader != Loader::systemd_boot)
        return bootloader_stages(nullptr, rows);
    static const SystemdBootRows table = [] {
        SystemdBootRows t{};
        const Stage *own = nullptr;
        int count = systemd_boot_stages(&own);
        for (int i = 0; i < count && i < MAX_LOADER_ROWS - 1; ++i)
            t.rows[t.count++] = own[i];
        t.rows[t.count++] = GRUB_STAGES[3]; // the boot chain check, for either loader
        return t;
    }();
    *rows = table.rows;
    return table.count;
}
