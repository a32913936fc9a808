// systemd-boot on the target's ESP: installed or refreshed by the target's
// own bootctl inside the chroot, reachable through the firmware's entry or
// the fallback path, and given loader entries that boot an installed kernel.
#include "repair/loaders/systemd_boot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "log/post.h"
#include "repair/efi/boot_order.h"
#include "repair/efi/esp.h"
#include "repair/efi/firmware.h"
#include "exec/exec.h"
#include "repair/target/backup.h"
#include "repair/target/disk.h"
#include "repair/target/evidence.h"
#include "repair/target/system.h"
#include "repair/verify/boot_chain.h"
#include "repair/verify/checks.h"
#include "repair/verify/entries.h"
#include "repair/target/partition_info.h"
#include "repair/target/target_path.h"

namespace {

// The partition type systemd-boot reads as an extended boot loader partition.
constexpr const char XBOOTLDR_TYPE[] = "bc13c2ff-59e6-4262-a352-b275fd6f7172";

// What every systemd-boot image carries in its .sdmagic section.
constexpr std::string_view SD_MARKER = "#### LoaderInfo: systemd-boot";
// This is 64 MiB (67108864 bytes), the most read_all takes from one image for classify_efi. A
// marker lying beyond that point goes unseen, so such a file would be classed as other.
constexpr std::size_t MAX_LOADER_BYTES = 64u << 20;

// target_dir, nonempty_file and scan_entries all turn down a path for which this holds, even when
// it resolved to the right kind of file.
bool is_live(const TargetPath &at)
{
    return live_directory_of(at.inside) != nullptr;
}

// relative (below MOUNT_ROOT) as a directory of the target's own.
bool target_dir(const char *relative, bool make, TargetPath *out)
{
    // The tests run left to right: kind and inside are looked at only after the path has resolved.
    // Callers may use out only when this returns true.
    return resolve_in_target(MOUNT_ROOT, relative, make, out) && out->kind == PathKind::directory &&
           !is_live(*out);
}

// An image of zero bytes counts as missing here, so a file left empty by a broken write leads to a
// fresh install and not to an update.
bool nonempty_file(const char *relative, TargetPath *out)
{
    struct stat st;
    return resolve_in_target(MOUNT_ROOT, relative, false, out) && out->kind == PathKind::regular &&
           !is_live(*out) && stat(out->live, &st) == 0 && st.st_size > 0;
}

// An empty result stands for a file that cannot be opened, one whose last component is a symbolic
// link (O_NOFOLLOW) and one that holds nothing. A read error part way gives back the bytes read
// until then.
std::string read_all(const char *live, std::size_t limit)
{
    std::string data;
    int fd = open(live, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return data;
    char buf[65536];
    ssize_t n;
    // The limit is tested before each read and not within it, so the result can run past it by up
    // to one buffer less a byte.
    while (data.size() < limit && (n = read(fd, buf, sizeof buf)) > 0)
        data.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return data;
}

enum class EfiKind { absent, systemd_boot, other };

// Tells whose program an EFI file is by its contents, since the fallback path has the same name
// whichever loader sits there. It needs both the "MZ" at the start and systemd-boot's marker
// anywhere in the bytes read.
EfiKind classify_efi(const char *live)
{
    std::string data = read_all(live, MAX_LOADER_BYTES);
    if (data.empty())
        return EfiKind::absent;
    // The size test comes first, so that the two index reads stay within the data. A file of one
    // or two bytes is other, not absent.
    if (data.size() > 2 && data[0] == 'M' && data[1] == 'Z' &&
        data.find(SD_MARKER) != std::string::npos)
        return EfiKind::systemd_boot;
    return EfiKind::other;
}

// The ESP as the layout names it, resolved inside the target.
bool esp_dir(const RepairRun *run, TargetPath *esp)
{
    if (run->layout.esp[0] == '\0') {
        post_log("  [WARNING] No EFI partition is mounted — systemd-boot cannot be installed.");
        return false;
    }
    // The directory is not created when it is missing (make is false): the loader must land on the
    // ESP that is mounted, not in a new directory on the root file system.
    if (!target_dir(run->layout.esp, false, esp)) {
        post_log("  [WARNING] Refusing target /%s: it is not a directory of the target's own.",
                 run->layout.esp);
        return false;
    }
    return true;
}

// Something at the fallback path that is not a regular file counts as absent, and so does an empty
// file. keep_foreign_fallback then has nothing to copy.
EfiKind fallback_kind(const char *esp)
{
    TargetPath fallback;
    if (!esp_path(esp, FALLBACK_LOADER, false, &fallback) || fallback.kind != PathKind::regular)
        return EfiKind::absent;
    return classify_efi(fallback.live);
}

// bootctl install overwrites EFI/BOOT/BOOTX64.EFI whoever it belongs to,
// so another loader there (Windows', a vendor's, GRUB's) is copied aside
// first, under the first of the names the fallback copy keeps such a
// loader by that is free or holds the same bytes already.
void keep_foreign_fallback(const char *esp)
{
    TargetPath fallback;
    // The path is resolved a second time because fallback_kind returns only the kind. Absent and
    // systemd-boot both end here: neither holds another loader's bytes.
    if (fallback_kind(esp) != EfiKind::other || !esp_path(esp, FALLBACK_LOADER, false, &fallback))
        return;
    TargetPath backup;
    if (fallback_backup(esp, fallback, &backup) && copy_to_new_file(fallback.live, backup.live)) {
        post_log("  Kept the other loader that was at %s as %s.", fallback.inside, backup.inside);
        return;
    }
    // Failing to keep the copy does not stop the repair. The function returns nothing, and its
    // callers run bootctl install next either way.
    post_log("  [WARNING] The other loader at %s could not be kept aside: bootctl will replace it.",
             fallback.inside);
}

// Runs the target's bootctl inside the chroot, so esp and boot are paths as the target sees them.
// With esp "/efi", boot "/boot" and uefi false, the options come to --esp-path=/efi
// --boot-path=/boot --no-variables, since a system started without UEFI has no firmware variables
// to write. An empty boot leaves its option out. When a path cannot be made into a word for the
// command, nothing runs and -1 comes back, which the caller handles like any failed run.
int run_bootctl(const char *verb, const char *esp, const char *boot, bool uefi)
{
    PathWord esp_word(esp), boot_word(boot);
    if (!esp_word.ok || !boot_word.ok)
        return -1;
    return run_formatted("%s chroot %s bootctl %s --esp-path=%s%s%s%s 2>&1", RELAXED_CHECKS,
                         MOUNT_ROOT, verb, esp_word.text, *boot ? " --boot-path=" : "",
                         *boot ? boot_word.text : "", uefi ? "" : " --no-variables");
}

// --- entries ----------------------------------------------------------------

using Place = EntryPlace;

// The ESP, and /boot as an extended boot loader partition when the ESP is
// elsewhere and /boot is a file system of its own or holds entries.
int entry_places(const RepairRun *run, Place *out)
{
    // out needs room for two places. With the ESP at "efi" and a separate /boot the result is
    // both, the ESP first; with the ESP at "boot" it is the ESP alone. With no ESP mounted, /boot
    // can still be listed.
    int n = 0;
    if (run->layout.esp[0]) {
        format_text(out[n].dir, sizeof out[n].dir, "%s", run->layout.esp);
        out[n++].label = "ESP";
    }
    TargetPath at;
    // An ESP mounted at /boot is listed already. Without this comparison its entries would be
    // scanned and counted twice.
    if (std::strcmp(run->layout.esp, "boot") != 0 &&
        (run->layout.boot_separate || target_dir("boot/loader/entries", false, &at))) {
        format_text(out[n].dir, sizeof out[n].dir, "boot");
        out[n++].label = "/boot";
    }
    return n;
}

struct Kernels {
    InstalledKernel list[MAX_KERNELS];
    int count;
};

// Why the entry cannot boot an installed kernel, or nullptr when it can.
const char *entry_problem(const Place &place, const BlsEntry &e, const Kernels &k, char *why,
                          std::size_t size)
{
    // Goes from the cheapest test to the last: a linux line, the kernel file, each initrd, then
    // the match with an installed kernel. The text returned is either a literal or the caller's
    // own why buffer, so it lasts only as long as that buffer.
    TargetPath at;
    // An entry with only an efi line stops here as well and does not count as working in a scan.
    // check_loader_entries, by contrast, takes such an entry as bootable.
    if (!e.linux_path[0])
        return "it names no kernel (no linux line)";
    if (!entry_file(place, e.linux_path, &at)) {
        format_text(why, size, "its kernel %s is not on the %s", e.linux_path, place.label);
        return why;
    }
    for (int i = 0; i < e.initrd_count; ++i)
        if (!entry_file(place, e.initrds[i], &at)) {
            format_text(why, size, "its initrd %s is not on the %s", e.initrds[i], place.label);
            return why;
        }
    // With no kernels listed there is nothing to compare against, so an entry whose files are all
    // present passes.
    if (k.count == 0)
        return nullptr;
    // One match among the installed kernels is enough, by version or by package base.
    for (int i = 0; i < k.count; ++i)
        if (entry_names_kernel(e, k.list[i].version, k.list[i].pkgbase))
            return nullptr;
    format_text(why, size, "its kernel %s is none of the installed ones in /usr/lib/modules",
                e.linux_path);
    return why;
}

// entries counts the files that could be opened and parsed, so working is never greater than it.
struct EntryScan {
    int entries;
    int working;
    char old_options[BLS_OPTIONS_SIZE]; // of the first entry naming a root
};

// Walks the entry files of each place and judges them with entry_problem. quiet silences the log
// lines only; the counts and old_options come out the same. repair_loader_entries scans aloud
// first, then quietly to see whether its own writing helped.
EntryScan scan_entries(const RepairRun *run, const Kernels &k, bool quiet)
{
    EntryScan scan{};
    Place places[2];
    int count = entry_places(run, places);
    for (int p = 0; p < count; ++p) {
        char relative[TARGET_PATH_SIZE];
        format_text(relative, sizeof relative, "%s/loader/entries", places[p].dir);
        TargetPath dir;
        if (!target_dir(relative, false, &dir))
            continue;
        for (const std::string &name : loader_entry_names(dir.live)) {
            char file_rel[TARGET_PATH_SIZE];
            format_text(file_rel, sizeof file_rel, "%s/%s", relative, name.c_str());
            TargetPath file;
            if (!resolve_in_target(MOUNT_ROOT, file_rel, false, &file) ||
                file.kind != PathKind::regular || is_live(file))
                continue;
            // The "e" closes the file on exec, so that commands started by the repair do not
            // inherit it.
            std::FILE *fp = std::fopen(file.live, "re");
            if (!fp)
                continue;
            BlsEntry e;
            parse_bls_entry(fp, &e);
            std::fclose(fp);
            ++scan.entries;
            char why[TARGET_PATH_SIZE];
            const char *problem = entry_problem(places[p], e, k, why, sizeof why);
            if (!problem)
                ++scan.working;
            // Taken even from an entry that does not work: its kernel may be gone while its
            // options still name the right root. The first one found stays, and later entries do
            // not replace it.
            if (!scan.old_options[0] && std::strstr(e.options, "root="))
                format_text(scan.old_options, sizeof scan.old_options, "%s", e.options);
            if (quiet)
                continue;
            if (problem)
                post_log("  [WARNING] %s: %s.", file.inside, problem);
            else
                post_log("  %s boots %s.", file.inside, e.linux_path);
        }
    }
    return scan;
}

// The file name prefix the target's own tool gave the entry for pkgbase
// (archinstall: "<date>_linux.conf"), else "<os id>-".
void entry_prefix(const Place *places, int count, const char *pkgbase, char *out, std::size_t size)
{
    // For pkgbase "linux" the tail is "linux.conf", 10 characters. A file "arch-linux.conf" has
    // 15, so its first 5, "arch-", become the prefix. A file named just "linux.conf" fails the
    // size test and gives no prefix.
    std::string tail = std::string(pkgbase) + ".conf";
    for (int i = 0; i < count; ++i) {
        char relative[TARGET_PATH_SIZE];
        format_text(relative, sizeof relative, "%s/loader/entries", places[i].dir);
        TargetPath dir;
        if (!target_dir(relative, false, &dir))
            continue;
        for (const std::string &name : loader_entry_names(dir.live))
            if (name.size() > tail.size() && name.ends_with(tail)) {
                format_text(out, size, "%.*s", static_cast<int>(name.size() - tail.size()),
                            name.c_str());
                return;
            }
    }
    // Reached when no existing entry ends in the tail. An os-release without an ID gives the
    // prefix "loadmend-".
    char id[64];
    if (!read_os_release("ID", id, sizeof id))
        format_text(id, sizeof id, "loadmend");
    format_text(out, size, "%s-", id);
}

// Entries as archinstall and mkinitcpio's images have them: /vmlinuz-<pkgbase>
// with microcode and /initramfs-<pkgbase>.img, and the fallback image's.
void write_image_entries(const Place *places, int count, const InstalledKernel &k,
                         const char *title, const char *cmdline)
{
    // The kernel's, the initramfs's and the entry's file names are all built from pkgbase, so
    // without it there is nothing to look for.
    if (!k.pkgbase[0]) {
        post_log("  [WARNING] No entry written for %s: it names no package (no pkgbase file).",
                 k.version);
        return;
    }
    char linux_path[BLS_FIELD_SIZE];
    format_text(linux_path, sizeof linux_path, "/vmlinuz-%s", k.pkgbase);
    // Paths in an entry are read from the root of the partition that holds the entry. The kernel
    // decides the partition, and the microcode, the initramfs and the entry must then be on that
    // same one.
    const Place *place = place_holding(places, count, linux_path);
    if (!place) {
        post_log("  [WARNING] No entry written for %s: %s is on no partition systemd-boot "
                 "reads.",
                 k.pkgbase, linux_path);
        return;
    }
    char prefix[BLS_FIELD_SIZE];
    entry_prefix(places, count, k.pkgbase, prefix, sizeof prefix);
    // Collects one initrd line for each microcode image present, and stays empty when there is
    // none. The text goes ahead of the initramfs line below, because the kernel looks for early
    // microcode at the front of what it is handed.
    char microcode[BLS_FIELD_SIZE * 2] = {};
    std::size_t m = 0;
    for (const char *ucode : {"/intel-ucode.img", "/amd-ucode.img"}) {
        TargetPath at;
        if (entry_file(*place, ucode, &at))
            m += format_text(microcode + m, sizeof microcode - m, "initrd  %s\n", ucode);
    }
    // For pkgbase "linux" the first round looks for /initramfs-linux.img and the second for
    // /initramfs-linux-fallback.img. The same suffix goes into the entry's file name, so the two
    // entries do not overwrite each other.
    for (const char *kind : {"", "-fallback"}) {
        NewEntry n{};
        n.place = place;
        format_text(n.linux_path, sizeof n.linux_path, "%s", linux_path);
        char image[BLS_FIELD_SIZE];
        format_text(image, sizeof image, "/initramfs-%s%s.img", k.pkgbase, kind);
        TargetPath at;
        // No entry is written that would name a missing image. Only the main image's absence is
        // logged, as a target need not build a fallback image.
        if (!entry_file(*place, image, &at)) {
            if (!*kind)
                post_log("  [WARNING] No entry written for %s: %s is missing on the %s.", k.pkgbase,
                         image, place->label);
            continue;
        }
        format_text(n.name, sizeof n.name, "%s%s%s.conf", prefix, k.pkgbase, kind);
        format_text(n.text, sizeof n.text,
                    "# Written by Loadmend's repair\ntitle   %s (%s%s)\nlinux   %s\n%sinitrd  %s\n"
                    "options %s\n",
                    title, k.pkgbase, *kind ? ", fallback initramfs" : "", linux_path, microcode,
                    image, cmdline);
        // The result of the write is not looked at here: repair_loader_entries scans the entries
        // again afterwards and goes by that.
        write_entry(n);
    }
}

} // namespace

// The order matters: back up the old files, note what was there, run bootctl, look at the image
// again, and only then deal with the firmware's entry and boot order. The stage is ok only when
// bootctl succeeded and the image on the ESP is systemd-boot.
Outcome install_systemd_boot(RepairRun *run, const StageContext &)
{
    TargetPath esp;
    if (!esp_dir(run, &esp))
        return stage_outcome(Verdict::warning, "systemd-boot was not installed.");
    const char *esp_rel = run->layout.esp;
    // bootctl replaces both in place.
    for (const char *file : {SYSTEMD_BOOT_IMAGE, FALLBACK_LOADER}) {
        TargetPath old;
        if (esp_path(esp_rel, file, false, &old))
            back_up(old);
    }
    char image_rel[TARGET_PATH_SIZE];
    format_text(image_rel, sizeof image_rel, "%s/%s", esp_rel, SYSTEMD_BOOT_IMAGE);
    TargetPath image;
    // Decides between update and install: a file that is missing, empty or without the marker
    // cannot be refreshed.
    bool intact =
        nonempty_file(image_rel, &image) && classify_efi(image.live) == EfiKind::systemd_boot;
    // Both facts are noted before bootctl runs. After an install the fallback path would hold
    // systemd-boot in any case, and ours_before could no longer tell whose file had been there.
    const bool uefi = live_system_is_uefi();
    // Any systemd-boot at the fallback path is ours to refresh.
    const bool ours_before = fallback_kind(esp_rel) == EfiKind::systemd_boot;

    // bootctl finds the extended boot loader partition itself only through
    // its partition type; a /boot of its own holding entries is one. It
    // refuses a --boot-path that is no file system's root.
    char boot[TARGET_PATH_SIZE] = {};
    // Both target_dir calls below fill this one variable. /boot has to come last, so that
    // entries.inside names /boot itself and not its loader/entries directory. boot stays empty
    // when a condition fails, and run_bootctl then leaves --boot-path out.
    TargetPath entries;
    if (std::strcmp(esp_rel, "boot") != 0 && run->layout.boot_separate &&
        target_dir("boot/loader/entries", false, &entries) && target_dir("boot", false, &entries))
        format_text(boot, sizeof boot, "%s", entries.inside);

    int rc;
    if (intact) {
        post_log("  systemd-boot is on the ESP — refreshing it with the target's bootctl.");
        rc = run_bootctl("update", esp.inside, boot, uefi);
        if (rc != 0) {
            // update also fails when the same version is in place, or
            // another loader holds the fallback path.
            post_log("  bootctl update did not finish — installing systemd-boot afresh.");
            keep_foreign_fallback(esp_rel);
            rc = run_bootctl("install", esp.inside, boot, uefi);
        }
    } else {
        post_log("  systemd-boot is missing or damaged on the ESP — installing it with the "
                 "target's bootctl.");
        keep_foreign_fallback(esp_rel);
        rc = run_bootctl("install", esp.inside, boot, uefi);
    }

    // Looked at afresh, apart from rc: bootctl can report an error although the image is in place.
    // The firmware entry and the boot order are then still set, and the stage ends in a warning.
    bool placed =
        nonempty_file(image_rel, &image) && classify_efi(image.live) == EfiKind::systemd_boot;
    if (placed) {
        // With a firmware entry found, the fallback path is touched only if it held systemd-boot
        // before, so another loader's file there is left as it is. In every other state the
        // fallback path has to carry the boot and is filled.
        if (log_firmware_entry("\\EFI\\systemd\\systemd-bootx64.efi", run->layout.esp_device) ==
            FirmwareEntryState::found) {
            // A copy of ours at the fallback path stays in step.
            if (ours_before && !fallback_is_copy_of(esp_rel, SYSTEMD_BOOT_IMAGE))
                write_fallback_loader(esp_rel, SYSTEMD_BOOT_IMAGE, true);
        } else {
            // A failed write of the fallback file returns from the stage at once: without an entry
            // or a fallback there is nothing to put first in the boot order.
            post_log("  The firmware boot entry could not be written: the fallback path %s is "
                     "used.",
                     FALLBACK_LOADER);
            // bootctl install writes the fallback path itself; a copy that
            // is there already is not written again.
            if (fallback_is_copy_of(esp_rel, SYSTEMD_BOOT_IMAGE))
                post_log("  %s is a copy of %s already.", FALLBACK_LOADER, SYSTEMD_BOOT_IMAGE);
            else if (!write_fallback_loader(esp_rel, SYSTEMD_BOOT_IMAGE, ours_before))
                return stage_outcome(Verdict::warning, "The fallback path holds no systemd-boot.");
        }
        // An entry the firmware skips or tries last does not boot the system.
        put_loader_first("\\EFI\\systemd\\systemd-bootx64.efi", run->layout.esp_device);
    }
    if (rc == 0 && placed)
        return stage_ok();
    post_log("[WARNING] bootctl had errors — see above. Continuing.");
    return stage_outcome(Verdict::warning, "bootctl had errors.");
}

// One working entry is enough to leave the target's entries alone. New ones are written only when
// none works, for each installed kernel, and a second scan decides the outcome.
Outcome repair_loader_entries(RepairRun *run, const StageContext &)
{
    Kernels k{};
    k.count = list_installed_kernels(k.list, MAX_KERNELS);
    EntryScan scan = scan_entries(run, k, false);
    if (scan.working > 0)
        return stage_ok();
    post_log("  No loader entry boots an installed kernel — writing one for each.");

    // scan.old_options is empty when no entry had a "root=" in its options.
    char cmdline[BLS_OPTIONS_SIZE];
    new_entry_cmdline(run, scan.old_options, cmdline, sizeof cmdline);

    char title[BLS_FIELD_SIZE];
    entry_title(title, sizeof title);
    // A machine ID is 32 hexadecimal digits, so 40 bytes hold it with its terminator.
    char machine_id[40] = {};
    bool have_id = read_machine_id(machine_id, sizeof machine_id);
    Place places[2];
    int count = entry_places(run, places);
    // Chooses the layout for all the new entries. A directory named after the machine ID on either
    // place, or kernel-install as the target's generator, selects write_bls_entry. Without a
    // machine ID that layout is ruled out, whatever the generator is, and the entries name
    // /vmlinuz-<pkgbase> instead.
    bool bls = false;
    if (have_id) {
        for (int i = 0; i < count; ++i) {
            char relative[TARGET_PATH_SIZE];
            format_text(relative, sizeof relative, "%s/%s", places[i].dir, machine_id);
            TargetPath at;
            bls = bls || target_dir(relative, false, &at);
        }
        bls = bls || run->tools.generator == Generator::kernel_install;
    }
    // The loop below then does nothing, and the second scan ends the stage with its warning.
    if (k.count == 0)
        post_log("  [WARNING] No installed kernel in /usr/lib/modules — no entry can be written.");
    for (int i = 0; i < k.count; ++i) {
        if (bls)
            write_bls_entry(places, count, k.list[i], machine_id, title, cmdline);
        else
            write_image_entries(places, count, k.list[i], title, cmdline);
    }
    // Success is measured by what can be read back from the entry directories, not by whether the
    // writes reported success.
    if (scan_entries(run, k, true).working > 0)
        return stage_ok();
    return stage_outcome(Verdict::warning, "No loader entry boots an installed kernel.");
}

// Changes nothing: it repeats the scan after the repair and puts the count in the log. One working
// entry of three reads "1 of 3 boots", two read "2 of 3 boot".
Outcome count_loader_entries(RepairRun *run, const StageContext &)
{
    Kernels k{};
    k.count = list_installed_kernels(k.list, MAX_KERNELS);
    EntryScan scan = scan_entries(run, k, true);
    if (scan.working > 0) {
        post_log("  Loader entries OK — %d of %d boot%s an installed kernel.", scan.working,
                 scan.entries, scan.working == 1 ? "s" : "");
        return stage_ok();
    }
    post_log("  [WARNING] No loader entry boots an installed kernel.");
    post_log("  Check that the correct root (and /boot) partition was selected.");
    return stage_outcome(Verdict::warning, "No loader entry boots an installed kernel.");
}

namespace {

// The loader is put in place before its entries are repaired, and the count comes last to see the
// result. rows_of appends the shared boot chain check to these three, which makes the LOADER_ROWS
// of 4.
constexpr Stage SYSTEMD_BOOT_STAGES[] = {
    {.heading = "Installing systemd-boot (the target's bootctl, in the chroot)...",
     .run = install_systemd_boot,
     .progress = 0.78},
    {.heading = "Checking systemd-boot loader entries...",
     .run = repair_loader_entries,
     .progress = 0.90},
    {.heading = "Verifying systemd-boot entries...", .run = count_loader_entries, .progress = 0},
};

} // namespace

// The rows are static, so the pointer stays valid and the caller does not free it.
int systemd_boot_stages(const Stage **rows)
{
    *rows = SYSTEMD_BOOT_STAGES;
    return static_cast<int>(sizeof SYSTEMD_BOOT_STAGES / sizeof SYSTEMD_BOOT_STAGES[0]);
}

// --- the boot chain check and the driver ---------------------------------------

namespace {

// --- systemd-boot ---------------------------------------------------------------

// Checks the entries of the partition mounted at the target's part; returns
// how many name something to boot.
int check_loader_entries(Findings *f, const Places &at, const char *part)
{
    // part is relative to the target's root, such as "efi" or "boot". A missing entries directory
    // is not reported here; it only adds 0 to the caller's total, which is judged once all the
    // places are done.
    TargetPath dir;
    if (!esp_path(part, "loader/entries", false, &dir) || dir.kind != PathKind::directory)
        return 0;
    int bootable = 0;
    for (const std::string &name : loader_entry_names(dir.live)) {
        char shown[TARGET_PATH_SIZE];
        format_text(shown, sizeof shown, "%s/%s", dir.inside, name.c_str());
        TargetPath file;
        static BlsEntry e; // the worker is the only caller
        std::FILE *fp = nullptr;
        if (esp_path(part, shown + std::strlen(part) + 1, false, &file) &&
            file.kind == PathKind::regular)
            fp = std::fopen(file.live, "re");
        // A null fp covers three cases: a name that does not resolve, one that is not a regular
        // file, and a file that cannot be opened.
        if (!fp) {
            found_problem(f, "%s cannot be read: systemd-boot will not show it", shown);
            continue;
        }
        parse_bls_entry(fp, &e);
        std::fclose(fp);
        // Entries without a title go by their file name when the root argument is checked below.
        const char *title = e.title[0] ? e.title : name.c_str();
        if (!e.linux_path[0] && !e.efi[0]) {
            found_problem(f, "%s names no linux file: this entry cannot boot", shown);
            continue;
        }
        // Finds the first path that climbs out, trying the linux line, then efi, then the initrds
        // in order. The loop ends as soon as one is found, so an entry gets a single report for
        // this.
        const char *climbing = climbs_out(e.linux_path) ? e.linux_path
                               : climbs_out(e.efi)      ? e.efi
                                                        : nullptr;
        for (int k = 0; k < e.initrd_count && !climbing; ++k)
            if (climbs_out(e.initrds[k]))
                climbing = e.initrds[k];
        if (climbing) {
            found_problem(f, "%s names %s, which climbs out of its partition: systemd-boot "
                             "refuses it",
                          shown, climbing);
            continue;
        }
        // Counts the initrds that are more than microcode. An entry with only /intel-ucode.img
        // gives 0 and is reported; with /initramfs-linux.img beside it the count is 1. An entry
        // with no initrd line at all passes, since a kernel can be built to boot without one.
        int images = 0;
        for (int k = 0; k < e.initrd_count; ++k)
            images += is_microcode_image(e.initrds[k]) ? 0 : 1;
        if (e.linux_path[0] && e.initrd_count > 0 && images == 0) {
            found_problem(f,
                          "%s loads only microcode (%s) and no initramfs: the kernel will not "
                          "find the system",
                          shown, e.initrds[0]);
            continue;
        }
        // Counted before the files themselves are checked. An entry whose kernel is missing or
        // damaged gets its own problem below, without adding the one that says there is nothing to
        // start.
        ++bootable;
        TargetPath p;
        char why[REASON_SIZE];
        // An efi entry has its program checked as a PE image and stops there: the initrd and root
        // checks belong to a linux line. An entry with both lines is treated as a linux one.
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
        // A bad initrd does not end the loop, so each one that is missing or damaged gets its own
        // report.
        for (int k = 0; k < e.initrd_count; ++k) {
            if (!esp_path(part, e.initrds[k], false, &p)) {
                found_problem(f, "%s does not resolve on the target: this entry cannot boot",
                              e.initrds[k]);
                continue;
            }
            if (!first_look(f, p.live))
                continue;
            if (check_initrd(p.live, why, sizeof why))
                found_ok("%s is an initramfs image", p.inside);
            else
                found_problem(f, "%s %s: this entry cannot boot", p.inside, why);
        }
        // Reached even when the kernel or an initrd had problems, so a wrong root shows up in the
        // same run.
        check_root_argument(f, at, title, e.options);
    }
    return bootable;
}

// Checks the entries first and the loader's own file last. Without an ESP neither can be found, so
// one problem is reported and the rest skipped.
void check_systemd_boot(Findings *f, const TargetLayout &layout, const Places &at)
{
    if (!layout.esp[0]) {
        found_problem(f, "no EFI partition is mounted: systemd-boot's loader and entries are "
                         "unknown");
        return;
    }
    int bootable = check_loader_entries(f, at, layout.esp);
    // With the ESP at /efi, a /boot of its own is the XBOOTLDR partition,
    // whose entries systemd-boot reads too; but only from a partition of
    // that type, and one the firmware can read.
    if (std::strcmp(layout.esp, "efi") == 0 && layout.boot_separate) {
        // disk stays empty when /boot has no mounted partition. The && chain below tests
        // at.has_boot first, so the partition type is not looked up in that case.
        char disk[DEVICE_PATH_SIZE] = {}, type[40] = {};
        if (at.has_boot)
            resolve_target_disk(at.boot.device, disk);
        const bool xbootldr = at.has_boot && at.boot.partuuid[0] &&
                              gpt_partition_type(disk, at.boot.partuuid, type, sizeof type) &&
                              std::strcmp(type, XBOOTLDR_TYPE) == 0;
        const bool fat = std::strcmp(at.boot.type, "vfat") == 0;
        TargetPath dir;
        const bool has_entries = esp_path(BOOT_DIR, "loader/entries", false, &dir) &&
                                 dir.kind == PathKind::directory;
        // Entries on /boot count only when the partition has the right type and is FAT. Otherwise
        // a /boot that holds entries gets a log line naming the first of the two conditions that
        // fails; it does not add to the problems by itself. A /boot without entries is passed over
        // in silence.
        if (xbootldr && fat)
            bootable += check_loader_entries(f, at, BOOT_DIR);
        else if (has_entries)
            post_log("  [WARNING] /boot holds loader entries, but systemd-boot reads none there: "
                     "it is %s",
                     !xbootldr ? "not of the extended boot loader partition type"
                               : "not a FAT file system the firmware can read");
    }
    // The total covers the ESP and, where it was read, /boot. Entries that were turned down have
    // had their own report already.
    if (bootable == 0)
        found_problem(f, "no loader entry in loader/entries boots a kernel: systemd-boot has "
                         "nothing to start");
    static EfiLoader sd; // the worker is the only caller
    sd = EfiLoader{.name = "systemd-boot", .images = {}, .count = 1};
    format_text(sd.images[0], TARGET_PATH_SIZE, "%s", SYSTEMD_BOOT_IMAGE);
    check_uefi_loader(f, layout, sd);
}

void check_systemd_boot_chain(Findings *f, const RepairRun *run, const Places &at)
{
    check_systemd_boot(f, run->layout, at);
}

// Only gathers evidence; judge_systemd_boot weighs it. The two files on the ESP are looked for
// only when one is mounted, and otherwise their fields keep the values the caller gave them.
void probe_systemd_boot(const TargetLayout &layout, ToolEvidence *found)
{
    found->esp = layout.esp[0] != '\0';
    found->bootctl = target_has("usr/bin/bootctl", PathKind::regular);
    // The size test leaves out a file called just ".conf", which is exactly 5 characters long.
    auto conf_entry = [](std::string_view n) { return n.size() > 5 && n.ends_with(".conf"); };
    // Entries sit on the ESP, or on /boot as an extended boot partition.
    const char *places[] = {found->esp ? layout.esp : nullptr, "boot"};
    // The result is kept with ||, so a /boot without entries does not undo what the ESP showed. An
    // ESP mounted at /boot is looked at twice, which changes nothing.
    for (const char *place : places) {
        if (!place)
            continue;
        char path[TARGET_PATH_SIZE];
        format_text(path, sizeof path, "%s/loader/entries", place);
        found->loader_entries = found->loader_entries || dir_holds(path, conf_entry);
    }
    if (found->esp) {
        char path[TARGET_PATH_SIZE];
        on_esp(layout, "EFI/systemd/systemd-bootx64.efi", path, sizeof path);
        found->sd_boot_image = target_has(path, PathKind::regular);
        on_esp(layout, "loader/loader.conf", path, sizeof path);
        found->loader_conf = target_has(path, PathKind::regular);
    }
}

Claim judge_systemd_boot(const ToolEvidence &f)
{
    Said said{};
    said.add(f.esp && f.sd_boot_image, "EFI/systemd/systemd-bootx64.efi on the ESP");
    said.add(f.esp && f.loader_conf, "loader/loader.conf on the ESP");
    said.add(f.esp && f.loader_entries, "loader entries");
    Claim c{};
    const bool files = f.esp && (f.sd_boot_image || f.loader_conf);
    // Loader entries alone make no claim, because other boot loaders can read entries of this kind
    // too. It takes the image or loader.conf on the ESP.
    if (!files)
        return c;
    // Without bootctl the repair has no means to install, so usable is not set on this path, and
    // the reason says what is lacking.
    if (!f.bootctl) {
        c.standing = Standing::some;
        format_text(c.why, sizeof c.why,
                    "systemd-boot's files are on the ESP, but the target has no bootctl");
        return c;
    }
    // From here on the entries decide. The image with entries is configured, loader.conf without
    // entries is installed, and the image by itself is only some.
    said.add(true, "bootctl in the target");
    c.usable = true;
    // loader.conf is what bootctl install leaves; the image alone may be a
    // stale copy beside another loader.
    c.standing = f.loader_entries ? Standing::configured
                 : f.loader_conf  ? Standing::installed
                                  : Standing::some;
    format_text(c.why, sizeof c.why, "%s", said.text);
    return c;
}

} // namespace

// efi_program is a bare file name, so firmware_starts compares it with the last name of the
// firmware's path only. "\EFI\systemd\systemd-bootx64.efi" matches, in whatever case it is
// written.
const LoaderDriver SYSTEMD_BOOT_DRIVER = {
    .id = Loader::systemd_boot,
    .name = "systemd-boot",
    .efi_program = "systemd-bootx64.efi",
    .probe = probe_systemd_boot,
    .judge = judge_systemd_boot,
    .rows = systemd_boot_stages,
    .check = check_systemd_boot_chain,
};
