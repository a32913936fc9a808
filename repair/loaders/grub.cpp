// Stages 7 to 9: GRUB from the live system onto the target, its menu
// regenerated inside the target, and a check that the menu boots something.
#include "repair/loaders/grub.h"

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
#include "repair/efi/firmware.h"
#include "repair/target/partition_info.h"
#include "repair/repair.h"
#include "repair/efi/boot_order.h"
#include "repair/efi/esp.h"
#include "repair/loaders/grub_id.h"
#include "repair/loaders/loader.h"
#include "repair/target/disk.h"
#include "repair/verify/boot_chain.h"
#include "repair/verify/checks.h"
#include "repair/target/backup.h"
#include "repair/target/target_path.h"

namespace {

// Installs GRUB for the firmware modes the target can use, rebuilds its menu in a chroot and
// judges the result. GRUB_DRIVER offers this to the common loader code: probe and judge weigh
// signs of an existing GRUB, rows supplies the three stages, and check inspects the finished boot
// chain. The stages share run->grub. install_grub has to run first, because it sets placed and
// dir, and the later steps leave the target's menu alone or report it unreadable while placed is
// false. Installation and check both take their modes from grub_modes, so they cover the same
// loaders.
constexpr std::size_t QUERY_SIZE = 256;
constexpr std::size_t QUERY_LINE_SIZE = 64;
constexpr std::size_t CFG_PATH_SIZE = 256;
constexpr std::size_t CFG_PIECE_SIZE = 512;

constexpr const char GRUB_DIR[] = "boot/grub";

constexpr std::string_view QUERY_TAIL = " 2>/dev/null | head -1";

// Closes the file on every way out of its scope. Copying is deleted because two owners would close
// the same stream twice. The "e" in the mode keeps the descriptor from being inherited by programs
// the process starts.
struct ReadFile {
    std::FILE *fp;
    explicit ReadFile(const char *path) : fp(std::fopen(path, "re")) {}
    ReadFile(const ReadFile &) = delete;
    ReadFile &operator=(const ReadFile &) = delete;
    ~ReadFile()
    {
        // fp is null when the open failed, and fclose must not be given a null stream.
        if (fp)
            std::fclose(fp);
    }
};

// Compares the whole first word after the indent, so "\tlinux /vmlinuz-linux root=..." counts
// while "linux_gfx_mode" does not. The strcspn stops at the newline too, which lets a bare "linux"
// at the end of a line match.
bool is_kernel_line(const char *piece)
{
    piece += std::strspn(piece, " \t");
    std::string_view word(piece, std::strcspn(piece, " \t\n"));
    return word == "linux" || word == "linux16" || word == "linuxefi";
}

} // namespace

// Reads the file in pieces of up to 511 characters and tallies what it meets. A file that cannot
// be opened gives opened false with zero entries, which tells it apart from a readable menu that
// is empty.
GrubCfgCount count_grub_cfg(const char *path)
{
    GrubCfgCount count{};
    ReadFile file(path);
    if (!file.fp)
        return count;
    count.opened = true;
    char piece[CFG_PIECE_SIZE];
    while (std::fgets(piece, sizeof piece, file.fp)) {
        // The space after the word keeps names such as menuentry_id_option from counting. The
        // match may lie anywhere in the piece, so indented entries inside a submenu are included.
        // The INT_MAX test stops the counter before a signed overflow.
        if (std::strstr(piece, "menuentry ") && count.entries < INT_MAX)
            ++count.entries;
        if (is_kernel_line(piece))
            count.has_kernel = true;
    }
    return count;
}

// Needs both an entry and a kernel line. An unreadable file has neither, so it takes the same
// warning path as an empty menu.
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

// Without an ESP, GRUB can only be installed for BIOS. With one, UEFI is chosen whatever mode the
// live system runs in.
GrubModes grub_modes(const TargetLayout &layout, const char *disk)
{
    if (layout.esp[0] == '\0')
        return {.uefi = false, .bios = true};
    // BIOS is added to UEFI only if the live system was itself started in BIOS mode and the disk
    // has a BIOS boot partition; a negative start means there is none. On a live system started
    // through UEFI the disk is not even queried.
    return {.uefi = true, .bios = !live_system_is_uefi() && bios_boot_partition_start(disk) >= 0};
}

// --- stage 7 ----------------------------------------------------------------------

namespace {

// Where GRUB's files go, resolved inside the target. grub-install writes
// them from the live side and follows every link it meets there, so a tree
// holding one is refused; so is any place the chroot shows of the live
// system, where grub-mkconfig would write.
struct GrubPlaces {
    // Each place is kept both as the live side reaches it and as the target names it. efi stays
    // empty when no ESP was passed in.
    TargetPath boot, grub, efi;
    bool usable;
};

// Searches the live side of an already resolved directory and logs the first link found. The
// message drops the MOUNT_ROOT prefix, so the user sees the path as the target names it.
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

// Every step runs only while usable still holds, so the first refusal is the one logged and the
// later checks are skipped. An empty esp leaves out the ESP checks and does not count against
// usable.
GrubPlaces grub_places(const char *esp)
{
    GrubPlaces at{};
    at.usable = mount_point_in_target(BOOT_DIR, nullptr, "  [WARNING] ", &at.boot) &&
                mount_point_in_target(GRUB_DIR, nullptr, "  [WARNING] ", &at.grub);
    if (at.usable) {
        // The installer reaches grub/ as boot/grub from the live side.
        char direct[TARGET_PATH_SIZE];
        // Compares the path grub-install will build with the one resolution gave. If they are
        // "/mnt/boot/grub" and "/mnt/data/grub", boot/grub itself is a link, which a search below
        // the resolved directory would not notice. A /boot that is a link does not trip this,
        // since its resolved path is used on both sides.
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
    // False also stands for a path that does not resolve or is not a regular file; the other
    // fields are then zero.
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

// A single difference is enough, because a file may be replaced, which changes the inode, or
// overwritten in place, which may change only the time. Nanoseconds catch a same-size rewrite
// within one second. A file absent afterwards is never rewritten.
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
    // Fills run->grub.efi_ids. The first id is used right below without a test, so at least one
    // must be there; it is the one that gets the firmware entry.
    int count = choose_grub_ids(run);
    char image[TARGET_PATH_SIZE];
    grub_efi_image(run->grub.efi_ids[0], image, sizeof image);
    // A copy of any of them at the fallback path is ours to replace.
    bool ours_before = false;
    // Has to happen before grub-install runs: once the images are rewritten, an older copy at the
    // fallback path would no longer match any of them and would look like another loader's file.
    for (int i = 0; i < count; ++i) {
        char other[TARGET_PATH_SIZE];
        grub_efi_image(run->grub.efi_ids[i], other, sizeof other);
        ours_before = ours_before || fallback_is_copy_of(esp, other);
    }
    FileStamp before = stamp_of(esp, image);
    int rc = 0, first_rc = 0;
    for (int i = 0; i < count; ++i) {
        char id[SHELL_WORD_SIZE];
        // Stays -1 when the id cannot be turned into a shell word, so a skipped installation
        // counts as a failure.
        int one = -1;
        // The other copies are refreshed in place; their entries stay as they are.
        if (shell_word(run->grub.efi_ids[i], id, sizeof id)) {
            // Paired with settle_grub_image below, which runs whatever code grub-install returned.
            set_grub_image_aside(esp, run->grub.efi_ids[i]);
            one = run_formatted("grub-install --target=x86_64-efi --efi-directory=%s "
                                "--boot-directory=%s --bootloader-id=%s%s --recheck 2>&1",
                                efi_dir.text, boot_dir.text, id, i > 0 ? " --no-nvram" : "");
            settle_grub_image(esp, run->grub.efi_ids[i]);
        }
        // Exit code 1 is forgiven for the first id alone, and only with proof that the image
        // changed since the stamp was taken. An old image left untouched keeps the failure.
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
        // Keeps the first failure: codes 0, 2 and 1 give 2. The loop still goes on to the
        // remaining ids.
        if (rc == 0)
            rc = one;
    }
    // With no new image for the first id there is nothing to register or copy. A failure of a
    // later id does not stop here; it is returned after the entry has been dealt with.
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
    // Reached when no firmware entry was found. The fallback's success is reported through
    // no_fallback and kept out of rc, so the caller can tell a failed grub-install from a GRUB
    // that nothing starts.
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
    // An empty string in BIOS mode keeps the ESP out of the checks.
    GrubPlaces at = grub_places(modes.uefi ? run->layout.esp : "");
    PathWord boot_dir(at.boot.live), grub_dir(at.grub.live), efi_dir(at.efi.live);
    // The later stages depend on this flag: it requires usable places and paths that could be
    // quoted, the ESP's only for UEFI.
    run->grub.placed = at.usable && boot_dir.ok && grub_dir.ok && (!modes.uefi || efi_dir.ok);
    format_text(run->grub.dir, sizeof run->grub.dir, "%s", at.grub.live);
    // Remains -1 when the places were refused, which leads to the warning at the end.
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
        if (modes.uefi) {
            rc = install_grub_uefi(run, efi_dir, boot_dir, &no_fallback);
            // The firmware tries its entries in BootOrder, skipping inactive
            // ones: the one for the installed GRUB goes first, active.
            char loader[TARGET_PATH_SIZE];
            grub_firmware_loader(run->grub.efi_ids[0], loader, sizeof loader);
            // The boot order is changed only if every id was installed without error.
            if (rc == 0)
                put_loader_first(loader, run->layout.esp_device);
        }
        // The disk name comes from lsblk or the chosen path: one word, never code.
        char word[SHELL_WORD_SIZE];
        if (modes.bios) {
            // Starts as a failure, in case the disk name cannot be quoted. This part runs even
            // after UEFI failed, and an earlier UEFI error is the one kept in rc.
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

// Depends on install_grub having set placed. Without it no command runs, rc stays -1 and the stage
// ends in its warning.
Outcome generate_grub_menu(RepairRun *run, const StageContext &)
{
    int rc = -1;
    if (run->grub.placed) {
        PathWord grub_dir(run->grub.dir);
        run_formatted("mkdir -p %s 2>&1", grub_dir.text);
        // Comes before grub-mkconfig, which overwrites the file.
        back_up_in_target("boot/grub/grub.cfg");
        // Runs the target's own grub-mkconfig, so the output path is the target's. The variable is
        // set in the environment of this one command, leaving /etc/default/grub unedited.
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
    // If GRUB was not placed, the path stays empty, cannot be opened and gives the warning below.
    if (run->grub.placed)
        format_text(cfg_path, sizeof cfg_path, "%s/grub.cfg", run->grub.dir);
    if (check_grub_cfg(cfg_path))
        return stage_ok();
    return stage_outcome(Verdict::warning, "grub.cfg has no boot entries.");
}

// --- the boot chain check -------------------------------------------------------

namespace {

constexpr int MAX_ENTRIES = 32;

// Finds the file system the entry reads from, then checks its kernel, its initrds and its root
// argument in turn. A source that matches neither root nor /boot ends the check early, since its
// paths could not be looked up on the target.
void check_entry(Findings *f, const Places &at, const MenuEntry &e)
{
    // Which of the target's file systems the entry reads its files from.
    // A GRUB device name or a file search cannot be told apart here: the
    // entry then reads from where grub.cfg itself lies.
    bool on_boot = at.has_boot;
    // The 16 extra bytes leave room for the "UUID=" or "LABEL=" prefix. The string stays empty
    // when the entry names its root in another way.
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
    // Explains a path that could not be placed. On btrfs GRUB reads from the top level, so with
    // the system in @ the path must be /@/boot/vmlinuz-linux; a plain /boot/vmlinuz-linux misses
    // the file.
    auto unplaced = [&](const char *path) {
        if (outside_subvolume(at, on_boot, path))
            found_problem(f,
                          "%s lacks the subvolume %s in front, so GRUB reads it from the btrfs "
                          "top level: this entry cannot boot",
                          path, at.subvolume);
        else
            found_problem(f, "%s does not resolve on the target: this entry cannot boot", path);
    };
    if (!place_file(at, on_boot, e.linux_path, live, sizeof live, shown, sizeof shown))
        unplaced(e.linux_path);
    else if (first_look(f, live))
        check_kernel(f, live, shown);
    // Counts initrds that are not microcode: intel-ucode.img with initramfs-linux.img gives 1,
    // intel-ucode.img alone gives 0 and a problem. An entry without any initrd is not reported
    // here.
    int images = 0;
    for (int i = 0; i < e.initrd_count; ++i)
        images += is_microcode_image(e.initrds[i]) ? 0 : 1;
    if (e.initrd_count > 0 && images == 0)
        found_problem(f,
                      "the entry \"%s\" loads only microcode (%s) and no initramfs: the kernel "
                      "will not find the system",
                      e.title, e.initrds[0]);
    for (int i = 0; i < e.initrd_count; ++i) {
        if (!place_file(at, on_boot, e.initrds[i], live, sizeof live, shown, sizeof shown)) {
            unplaced(e.initrds[i]);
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
    check_root_argument(f, at, e.title, e.linux_args);
}

// Parses the menu, checks the entries that load a kernel and reports a menu with none. A GRUB that
// was not placed is treated like an unreadable file.
void check_menu(Findings *f, const RepairRun *run, const Places &at)
{
    char cfg[TARGET_PATH_SIZE];
    format_text(cfg, sizeof cfg, "%s/grub.cfg", run->grub.dir);
    std::FILE *fp = run->grub.placed ? std::fopen(cfg, "re") : nullptr;
    if (!fp) {
        found_problem(f, "/boot/grub/grub.cfg cannot be read: GRUB has no menu to boot from");
        return;
    }
    // Static storage keeps the array off the stack, and each call reuses it, so two checks must
    // not run at the same time.
    static MenuEntry entries[MAX_ENTRIES]; // the worker is the only caller
    int count = parse_grub_menu(fp, entries, MAX_ENTRIES);
    std::fclose(fp);
    int kernels = 0;
    for (int i = 0; i < count; ++i) {
        // Entries such as the firmware settings load no kernel and have nothing to check.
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

// Follows the BIOS boot path: the boot code in the first sector, then the core image, whose place
// depends on the partition table. Empty or foreign boot code returns early, because the core image
// would not be reached anyway.
void check_bios_loader(Findings *f, const char *disk)
{
    unsigned char mbr[512], core[512];
    if (!read_device_at(disk, 0, mbr, sizeof mbr)) {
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
    unsigned char header[8];
    // Looks for the GPT signature at byte 512. If that read fails, the disk is handled as one with
    // an MBR.
    bool gpt =
        read_device_at(disk, 512, header, sizeof header) && std::memcmp(header, "EFI PART", 8) == 0;
    if (gpt) {
        // The start is counted in 512-byte sectors: 2048 becomes byte 1048576. A negative value
        // means the partition does not exist.
        long long start = bios_boot_partition_start(disk);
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
    // Without a GPT the core image begins in the sector right after the MBR. A failed read is
    // reported like an empty gap.
    if (!read_device_at(disk, 512, core, sizeof core) || all_zero(core, sizeof core))
        found_problem(f, "the gap after the MBR of %s is empty: GRUB's core image is missing",
                      disk);
    else
        found_ok("GRUB's core image is in the gap after the MBR of %s", disk);
}

void check_grub(Findings *f, const RepairRun *run, const Places &at)
{
    check_menu(f, run, at);
    char disk[DEVICE_PATH_SIZE] = {};
    resolve_target_disk(run->request->root, disk);
    GrubModes modes = grub_modes(run->layout, disk);
    if (modes.uefi) {
        static EfiLoader grub; // the worker is the only caller
        // Resets the static object on each call; otherwise the images of an earlier check would
        // stay and count would keep growing.
        grub = EfiLoader{.name = "GRUB", .images = {}, .count = 0};
        for (int i = 0; i < run->grub.efi_id_count && i < MAX_EFI_IMAGES; ++i)
            grub_efi_image(run->grub.efi_ids[i], grub.images[grub.count++], TARGET_PATH_SIZE);
        // If the run stored no ids, the image under the default id is checked instead.
        if (grub.count == 0)
            grub_efi_image(BOOTLOADER_ID, grub.images[grub.count++], TARGET_PATH_SIZE);
        check_uefi_loader(f, run->layout, grub);
    }
    if (modes.bios)
        check_bios_loader(f, disk);
}

// --- the driver ------------------------------------------------------------------

void probe_grub(const TargetLayout &, ToolEvidence *found)
{
    found->grub_cfg = target_has("boot/grub/grub.cfg", PathKind::regular);
    found->default_grub = target_has("etc/default/grub", PathKind::regular);
    // pacman keeps one directory per package, "<name>-<version>-<release>".
    found->grub_package = dir_holds("var/lib/pacman/local", [](std::string_view name) {
        // The digit separates the package from others with the same prefix: grub-2:2.12-1 matches,
        // grub-btrfs-4.13-1 does not. The length test comes first, so name[5] exists when it is
        // read.
        return name.size() > 5 && name.starts_with("grub-") && name[5] >= '0' && name[5] <= '9';
    });
}

// Ranks the evidence from strongest to weakest: grub.cfg alone gives configured, the settings file
// with the package gives installed, one of those two gives some. The text in why names what was
// found.
Claim judge_grub(const ToolEvidence &f)
{
    Said said{};
    said.add(f.grub_cfg, "/boot/grub/grub.cfg");
    said.add(f.default_grub, "/etc/default/grub");
    said.add(f.grub_package, "the grub package");
    Claim c{};
    c.usable = true;
    // The package with its settings is GRUB installed; either alone may be
    // left over from a loader the system no longer uses.
    c.standing = f.grub_cfg                         ? Standing::configured
                 : f.default_grub && f.grub_package ? Standing::installed
                 : f.default_grub || f.grub_package ? Standing::some
                                                    : Standing::none;
    format_text(c.why, sizeof c.why, "%s", said.text);
    return c;
}

// The order of the rows matters, as the second and third stages use the directory and the flag
// that install_grub stores.
constexpr Stage GRUB_STAGES[] = {
    {.heading = "Installing GRUB bootloader (live grub-install)...",
     .run = install_grub,
     .progress = 0.78},
    {.heading = "Generating GRUB boot menu (chroot grub-mkconfig)...",
     .run = generate_grub_menu,
     .progress = 0.90},
    {.heading = "Verifying GRUB config...", .run = check_grub_menu, .progress = 0},
};

int grub_rows(const Stage **rows)
{
    *rows = GRUB_STAGES;
    // Derived from the array, so an added row is counted without a change here.
    return static_cast<int>(sizeof GRUB_STAGES / sizeof GRUB_STAGES[0]);
}

} // namespace

const LoaderDriver GRUB_DRIVER = {
    .id = Loader::grub,
    .name = "GRUB",
    .efi_program = "grubx64.efi",
    .probe = probe_grub,
    .judge = judge_grub,
    .rows = grub_rows,
    .check = check_grub,
};

// Ignores the request and asks for the stages of a fixed pairing, GRUB with mkinitcpio. The return
// value is the number of rows that *rows points to.
int bootloader_stages(const RepairRequest *, const Stage **rows)
{
    return loader_stages(TargetTools{Loader::grub, Generator::mkinitcpio}, rows);
}
