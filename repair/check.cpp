/*
 * Rehearses the boot repair on the mounted target with run->read_only set, then reports what a
 * repair would change and whether the system looks bootable. check_worker is the entry point: it
 * moves into private mounts and runs CHECK_STAGES in order, so mounting and tool detection come
 * before the stages that depend on them. Those stages log what they find and append sentences to
 * the shared plan through plan_change. Once the last row has run, the plan is logged and the
 * target torn down; log_check_verdict then turns the stage outcomes and run->boot into the final
 * answer. The version helpers serve the search for a cached package.
 */
#include "repair/check.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/post.h"
#include "repair/detect.h"
#include "repair/efi/esp.h"
#include "repair/efi/firmware.h"
#include "repair/initramfs/generator.h"
#include "repair/initramfs/presets.h"
#include "repair/loaders/grub.h"
#include "repair/loaders/grub_id.h"
#include "repair/loaders/loader.h"
#include "repair/loaders/systemd_boot.h"
#include "repair/packages/integrity.h"
#include "repair/packages/local_db.h"
#include "repair/packages/pacman_log.h"
#include "repair/packages/reinstall.h"
#include "repair/packages_stage.h"
#include "repair/repair.h"
#include "repair/target/disk.h"
#include "repair/target/evidence.h"
#include "repair/target/mount.h"
#include "repair/target/read_only.h"
#include "repair/target/record.h"
#include "repair/target/system.h"
#include "repair/target/target_path.h"
#include "repair/verify/boot_chain.h"

namespace {

constexpr const char RULE[] = "══════════════════════════════════════";

CheckPlan plan; // the check's thread only; one check at a time

// --- pacman's version order ---------------------------------------------------

bool alnum(char c)
{
    // The cast matters because the ctype functions are undefined for negative values, which a
    // plain char holds for bytes above 127 where char is signed. digit and alpha do the same.
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}
bool digit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}
bool alpha(char c)
{
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
}

// Segment by segment, as pacman compares one part of a version.
int compare_part(std::string_view a, std::string_view b)
{
    // Identical text needs no walk. Past this point i and j mark the start of the current
    // segments, end_a and end_b the end of the previous ones.
    if (a == b)
        return 0;
    std::size_t i = 0, j = 0, end_a = 0, end_b = 0;
    while (i < a.size() && j < b.size()) {
        while (i < a.size() && !alnum(a[i]))
            ++i;
        while (j < b.size() && !alnum(b[j]))
            ++j;
        // One side has no further segment, so there is no pair left to compare and the code after
        // the loop decides.
        if (i >= a.size() || j >= b.size())
            break;
        // i - end_a is the length of the separator run just skipped. Runs of different length
        // settle the order before the segments are read: in "1..2" against "1.3" the two dots beat
        // the one, although 2 is less than 3.
        if (i - end_a != j - end_b)
            return i - end_a < j - end_b ? -1 : 1;
        end_a = i;
        end_b = j;
        // The first character of a's segment fixes the kind for both sides, so "7rc1" is cut into
        // "7", "rc" and "1" even without separators.
        bool number = digit(a[i]);
        auto same_kind = [number](char c) { return number ? digit(c) : alpha(c); };
        while (end_a < a.size() && same_kind(a[end_a]))
            ++end_a;
        while (end_b < b.size() && same_kind(b[end_b]))
            ++end_b;
        // b's segment is empty only when it starts with the other kind, since b[j] is known to be
        // a letter or a digit here.
        if (end_b == j)
            return number ? 1 : -1; // a number is newer than letters
        std::string_view x = a.substr(i, end_a - i), y = b.substr(j, end_b - j);
        if (number) {
            // Leading zeros go, but one digit stays so that "000" becomes "0" and not an empty
            // view.
            while (x.size() > 1 && x.front() == '0')
                x.remove_prefix(1);
            while (y.size() > 1 && y.front() == '0')
                y.remove_prefix(1);
            // Without leading zeros the longer number is the larger, so "10" beats "9" on length
            // alone. The digits are never converted, so a long number such as a date or a commit
            // count cannot overflow.
            if (x.size() != y.size())
                return x.size() < y.size() ? -1 : 1;
        }
        // Numbers reaching this line have equal length, so text order is also numeric order.
        // Letters are compared as plain text whatever their length.
        if (int c = x.compare(y))
            return c < 0 ? -1 : 1;
        i = end_a;
        j = end_b;
    }
    if (i >= a.size() && j >= b.size())
        return 0;
    if ((i >= a.size() && j < b.size() && alpha(b[j])) || (i < a.size() && alpha(a[i])))
        return -1;
    return 1;
}

// Views into the string given to split_evr; they are valid only as long as that string is.
struct Evr {
    std::string_view epoch, version, release;
};

Evr split_evr(std::string_view v)
{
    // "1:6.9.7-2" splits into epoch 1, version 6.9.7 and release 2. Without an epoch it counts as
    // "0", so "6.9.7-2" and "0:6.9.7-2" compare equal.
    Evr e{"0", v, {}};
    std::size_t colon = v.find(':');
    // Only a colon with nothing but digits before it, and at least one, ends an epoch. Otherwise
    // the colon stays part of the version.
    if (colon != std::string_view::npos && colon > 0 &&
        v.substr(0, colon).find_first_not_of("0123456789") == std::string_view::npos) {
        e.epoch = v.substr(0, colon);
        v.remove_prefix(colon + 1);
    }
    // The last dash is the one that starts the release. Without a dash the release stays empty,
    // which compare_versions takes as "not given".
    std::size_t dash = v.rfind('-');
    e.version = dash == std::string_view::npos ? v : v.substr(0, dash);
    if (dash != std::string_view::npos)
        e.release = v.substr(dash + 1);
    return e;
}

// --- the target's facts -----------------------------------------------------------

bool target_file(const char *relative, TargetPath *at)
{
    // relative carries no leading slash. True asks for more than existence: the path must resolve
    // inside the target, be a regular file, and not lie in a directory that live_directory_of
    // reports.
    return resolve_in_target(MOUNT_ROOT, relative, false, at) && at->kind == PathKind::regular &&
           !live_directory_of(at->inside);
}

// The installed package of that name in the local database.
bool installed_package(const std::vector<std::string> &entries, const char *name, PackageEntry *out)
{
    for (const std::string &e : entries) {
        PackageEntry p{};
        if (split_entry_name(e, &p) && std::strcmp(p.name, name) == 0) {
            std::vector<std::string> backup;
            // When the entry's own files cannot be read, the fields split from its directory name
            // stand in, so the package still counts as installed.
            if (!read_package_entry(MOUNT_ROOT, e.c_str(), out, &backup))
                *out = p;
            return true;
        }
    }
    return false;
}

// Where the repair would bring the package from, as one plan line; false
// when it has nothing to bring it from.
bool plan_package(const char *name, const char *version, const char *arch, bool have_pacman,
                  bool in_database)
{
    // The sources are tried in order of preference: the very version the database lists, from the
    // cache; the repositories, with a cached package as second choice; then whatever the cache
    // holds. Reinstalling needs both a database entry and pacman, while a cached package can still
    // be extracted without pacman.
    std::string live, inside;
    if (in_database && have_pacman &&
        find_cached_package(MOUNT_ROOT, name, version, arch, &live, &inside)) {
        plan_change(&plan, "Would reinstall %s %s from the package cache", name, version);
        return true;
    }
    // file and newest are filled only when cached is true, so each use of them below depends on
    // it.
    char file[TARGET_PATH_SIZE], newest[PACKAGE_VERSION_SIZE];
    bool cached = newest_cached_package(name, file, sizeof file, newest, sizeof newest);
    if (in_database && have_pacman)
        plan_change(&plan, "Would reinstall %s %s from the target's repositories%s%s", name,
                    version, cached ? ", else install the cached " : "", cached ? file : "");
    else if (cached && have_pacman)
        plan_change(&plan, "Would install %s %s from the package cache (%s)", name, newest, file);
    else if (cached)
        plan_change(&plan, "Would extract the kernel of %s %s from the package cache (%s)", name,
                    newest, file);
    else
        post_log("  [PROBLEM] Nothing to restore %s from: no package of it in the cache%s.", name,
                 have_pacman ? "" : " and no pacman on the live system");
    // Callers add this to a counter, so it must be true exactly when one of the plan lines above
    // was written rather than the [PROBLEM] line.
    return cached || (in_database && have_pacman);
}

// What the kernel stage would find: each preset's kernel image with its
// modules, and each kernel without a preset whose image is missing.
Outcome look_at_kernels(RepairRun *run, const StageContext &)
{
    TargetPath lock;
    if (target_file("var/lib/pacman/db.lck", &lock)) {
        post_log("  A pacman lock is there: %s", lock.inside);
        plan_change(&plan, "Would remove the stale pacman lock %s", lock.inside);
    }
    const bool have_pacman = pacman_major_version() >= 0;
    std::vector<std::string> entries;
    bool database = list_local_entries(MOUNT_ROOT, &entries);
    // broken sets the stage's verdict; present and restorable only decide whether copying the live
    // system's kernels is planned as a last resort.
    int broken = 0, present = 0, restorable = 0;
    for (const PresetFile &p : read_presets()) {
        // A preset that names no kernel gets the conventional path: preset "linux" gives
        // /boot/vmlinuz-linux. The + 1 below drops the leading slash, as resolve_in_target is
        // given paths relative to the target's root.
        std::string kernel = p.kernel.empty() ? "/boot/vmlinuz-" + p.name : p.kernel;
        TargetPath at;
        char version[KERNEL_VERSION_SIZE] = {}, why[160] = {};
        bool ok = false;
        if (!resolve_in_target(MOUNT_ROOT, kernel.c_str() + 1, false, &at))
            format_text(why, sizeof why, "does not resolve inside the target");
        else if (read_kernel_version(at.live, version, sizeof version, why, sizeof why)) {
            // The version comes from the image itself, not from the package database, so an image
            // left over from another kernel release is noticed: its modules.dep is not there.
            char modules[TARGET_PATH_SIZE];
            format_text(modules, sizeof modules, "usr/lib/modules/%s/modules.dep", version);
            TargetPath dep;
            ok = target_file(modules, &dep);
            if (!ok)
                format_text(why, sizeof why, "is %s, without modules for it", version);
        }
        if (ok) {
            ++present;
            post_log("  %s: %s is a kernel image, version %s, with its modules", p.name.c_str(),
                     kernel.c_str(), version);
            continue;
        }
        ++broken;
        post_log("  %s: %s %s", p.name.c_str(), kernel.c_str(), why);
        PackageEntry pkg{};
        // Preset and package are taken to share a name. When the database does not list it, empty
        // strings go to plan_package, which then skips the exact version lookup and turns to the
        // cache.
        bool listed = database && installed_package(entries, p.name.c_str(), &pkg);
        restorable += plan_package(p.name.c_str(), listed ? pkg.version : "",
                                   listed ? pkg.arch : "", have_pacman, listed);
    }
    // The second pass finds kernels the presets do not cover, starting from the module
    // directories.
    InstalledKernel kernels[MAX_KERNELS];
    int count = list_installed_kernels(kernels, MAX_KERNELS);
    for (int i = 0; i < count; ++i) {
        const InstalledKernel &k = kernels[i];
        // Without a pkgbase there is no package name to look for a preset or a replacement by.
        if (!k.pkgbase[0])
            continue;
        char preset[TARGET_PATH_SIZE];
        format_text(preset, sizeof preset, "etc/mkinitcpio.d/%s.preset", k.pkgbase);
        TargetPath at;
        bool has_preset = target_file(preset, &at);
        // A kernel with a preset was judged in the loop above and would be counted twice here; one
        // with its vmlinuz beside the modules has its image.
        if (has_preset || k.vmlinuz)
            continue;
        ++broken;
        post_log("  %s: /usr/lib/modules/%s has no vmlinuz", k.pkgbase, k.version);
        PackageEntry pkg{};
        bool listed = database && installed_package(entries, k.pkgbase, &pkg);
        restorable += plan_package(k.pkgbase, listed ? pkg.version : "", listed ? pkg.arch : "",
                                   have_pacman, listed);
    }
    // The live system's kernels are planned only when all else fails: something is broken, no
    // preset's kernel is intact, no package can be brought back, and /boot holds no vmlinuz- file
    // at all.
    if (broken > 0 && present == 0 && restorable == 0 &&
        !dir_holds("boot", [](std::string_view n) { return n.starts_with("vmlinuz-"); }))
        plan_change(&plan, "Would copy the live system's kernel images to /boot if no package "
                           "brings one back");

    // The packages' own files, read only.
    auto tx = std::make_unique<LastTransaction>();
    read_last_transaction(MOUNT_ROOT, tx.get());
    log_transaction(*tx);
    auto report = std::make_unique<DamageReport>();
    CheckScope scope{};
    scope.transaction = tx.get();
    check_packages(MOUNT_ROOT, scope, report.get());
    if (!report->database_read) {
        post_log("  No local package database: the installed packages' files were not checked.");
    } else {
        log_damage(*report);
        // The result of plan_package is not needed here, as the decision on the live kernels has
        // already been made from restorable.
        for (int i = 0; i < report->count; ++i) {
            const DamagedPackage &d = report->damaged[i];
            plan_package(d.name, d.version, d.arch, have_pacman, true);
        }
        if (tx->interrupted && tx->upgrade)
            plan_change(&plan, "Would run the upgrade that was cut short again, when the "
                               "target's repositories answer");
    }
    // As things stand, every damaged package is still damaged.
    record_packages(run, *report, *report);
    // Only missing or damaged kernels make this a warning. Damaged packages reach the log, the
    // plan and record_packages but leave the verdict alone.
    if (broken > 0)
        return stage_outcome(Verdict::warning, "%d kernel%s missing or damaged", broken,
                             broken == 1 ? " is" : "s are");
    return stage_ok();
}

// What the rebuild stage would build, with the target's own generator.
Outcome look_at_images(RepairRun *run, const StageContext &)
{
    const char *name = generator_driver(run->tools.generator).name;
    // mkinitcpio is the one generator whose presets name the image files, so its images can be
    // examined one by one. For the others the installed kernels are counted instead.
    if (run->tools.generator == Generator::mkinitcpio) {
        int images = 0, missing = 0;
        for (const PresetFile &p : read_presets())
            for (const std::string &image : p.images) {
                ++images;
                TargetPath at;
                char why[160];
                bool there = resolve_in_target(MOUNT_ROOT, image.c_str() + 1, false, &at) &&
                             check_initrd(at.live, why, sizeof why);
                if (!there) {
                    ++missing;
                    if (at.kind == PathKind::missing)
                        format_text(why, sizeof why, "is missing");
                }
                post_log("  %s (preset %s): %s", image.c_str(), p.name.c_str(),
                         there ? "an initramfs image" : why);
            }
        if (images == 0)
            post_log("  No preset names an image.");
        else
            plan_change(&plan,
                        "Would rebuild %d image%s with mkinitcpio (%d missing or damaged "
                        "now)",
                        images, images == 1 ? "" : "s", missing);
        return stage_ok();
    }
    // With these generators the images themselves are not opened in this stage; the plan covers
    // every kernel listed, whatever state its image is in.
    InstalledKernel kernels[MAX_KERNELS];
    int count = list_installed_kernels(kernels, MAX_KERNELS);
    for (int i = 0; i < count; ++i)
        post_log("  Installed kernel: %s%s%s", kernels[i].version, kernels[i].pkgbase[0] ? " " : "",
                 kernels[i].pkgbase);
    if (count == 0)
        post_log("  No installed kernel in /usr/lib/modules.");
    else if (run->tools.generator == Generator::dracut)
        plan_change(&plan, "Would rebuild the images of %d kernel%s with dracut", count,
                    count == 1 ? "" : "s");
    else
        plan_change(&plan, "Would add %d kernel%s again with %s", count, count == 1 ? "" : "s",
                    name);
    return stage_ok();
}

// Whether the fallback path holds another loader than the one to copy there.
void plan_fallback(const char *esp, const char *loader_relative, const char *name)
{
    // make_dirs is false because the check must not create directories on the ESP. The backup is
    // mentioned only when a regular file is there and its bytes differ; a missing fallback or an
    // identical copy leaves nothing to keep.
    TargetPath fallback;
    bool other = esp_path(esp, FALLBACK_LOADER, false, &fallback) &&
                 fallback.kind == PathKind::regular && !fallback_is_copy_of(esp, loader_relative);
    plan_change(&plan, "Would copy %s to the fallback path %s%s", name, FALLBACK_LOADER,
                other ? ", keeping the loader there as BOOTX64.EFI.bak-loadmend" : "");
}

void look_at_grub(RepairRun *run)
{
    char disk[DEVICE_PATH_SIZE] = {};
    resolve_target_disk(run->request->root, disk);
    post_log("  Target disk: %s", disk);
    // Both modes can be set at once, so the UEFI and BIOS parts below are separate tests and may
    // both add to the plan.
    GrubModes modes = grub_modes(run->layout, disk);
    if (modes.uefi) {
        // This fills run->grub.efi_ids, which the lines below read. The first id is the one to be
        // reinstalled; further ids are refreshed copies.
        int count = choose_grub_ids(run);
        plan_change(&plan, "Would reinstall GRUB for UEFI under the id %s", run->grub.efi_ids[0]);
        for (int i = 1; i < count; ++i)
            plan_change(&plan, "Would refresh GRUB's copy under the id %s", run->grub.efi_ids[i]);
        char loader[TARGET_PATH_SIZE], image[TARGET_PATH_SIZE];
        // The same loader in two spellings: loader is what log_firmware_entry searches the
        // firmware's entries for, image is the path relative to the ESP used for the fallback
        // copy.
        grub_firmware_loader(run->grub.efi_ids[0], loader, sizeof loader);
        grub_efi_image(run->grub.efi_ids[0], image, sizeof image);
        // Any state but found leads to the fallback, including unreadable firmware variables and a
        // live system not started in UEFI mode, as no entry is then known to start GRUB.
        if (log_firmware_entry(loader, run->layout.esp_device) != FirmwareEntryState::found)
            plan_fallback(run->layout.esp, image, "GRUB");
    }
    if (modes.bios)
        plan_change(&plan, "Would reinstall GRUB for BIOS on %s", disk);
    TargetPath cfg;
    plan_change(&plan, "Would %s /boot/grub/grub.cfg with grub-mkconfig",
                target_file("boot/grub/grub.cfg", &cfg) ? "replace" : "write");
}

void look_at_systemd_boot(RepairRun *run)
{
    char image_rel[TARGET_PATH_SIZE];
    format_text(image_rel, sizeof image_rel, "%s/%s", run->layout.esp, SYSTEMD_BOOT_IMAGE);
    TargetPath image;
    struct stat st;
    // An empty file counts as missing, so the plan then says install and not update.
    bool there = target_file(image_rel, &image) && stat(image.live, &st) == 0 && st.st_size > 0;
    post_log("  /%s %s", image_rel, there ? "is there" : "is missing");
    plan_change(&plan, "Would %s systemd-boot with the target's bootctl (bootctl %s)",
                there ? "refresh" : "install", there ? "update" : "install");
    if (log_firmware_entry("\\EFI\\systemd\\systemd-bootx64.efi", run->layout.esp_device) !=
        FirmwareEntryState::found)
        plan_fallback(run->layout.esp, SYSTEMD_BOOT_IMAGE, "systemd-boot");
    plan_change(&plan, "Would write a loader entry for each installed kernel if none boots one");
}

Outcome look_at_loader(RepairRun *run, const StageContext &)
{
    // Any loader other than systemd-boot is treated as GRUB.
    if (run->tools.loader == Loader::systemd_boot)
        look_at_systemd_boot(run);
    else
        look_at_grub(run);
    // The loader's findings go into the log and the plan only; whether the system can boot is left
    // to the boot chain stage that follows.
    return stage_ok();
}

Outcome mount_efi_and_detect(RepairRun *run, const StageContext &at)
{
    // Detection fills run->tools, which the image and loader stages read, so it has to follow the
    // mounts and precede them. After a fatal mount there is nothing to detect on.
    Outcome out = mount_efi(run, at);
    if (out.verdict != Verdict::fatal)
        detect_target_tools(run);
    return out;
}

// The order is a dependency: root, then boot, then the ESP with the tool detection, then the
// stages that look. progress must keep rising between the 0.02 and 1.0 that check_worker posts
// itself.
constexpr Stage CHECK_STAGES[] = {
    {.heading = nullptr, .run = mount_root, .progress = 0.10},
    {.heading = nullptr, .run = mount_boot, .progress = 0.15},
    {.heading = nullptr, .run = mount_efi_and_detect, .progress = 0.20},
    {.heading = "Looking at the kernels and packages (read only)...",
     .run = look_at_kernels,
     .progress = 0.55},
    {.heading = "Looking at the initramfs images (read only)...",
     .run = look_at_images,
     .progress = 0.65},
    {.heading = "Looking at the boot loader (read only)...",
     .run = look_at_loader,
     .progress = 0.75},
    {.heading = "Verifying the boot chain (read only)...",
     .run = verify_boot_chain,
     .progress = 0.95},
};
constexpr int CHECK_COUNT = static_cast<int>(sizeof CHECK_STAGES / sizeof CHECK_STAGES[0]);

void log_plan()
{
    post_log("\nPlan — what Fix Boot would change:");
    for (int i = 0; i < plan.count; ++i)
        post_log("  %s", plan.lines[i]);
    post_log("  Would keep a copy of each file it replaces in /var/log/loadmend/backup-<date>/, "
             "and its log in /var/log/loadmend/");
}

bool log_check_verdict(const RepairRun *run)
{
    // A fatal stage is reported first, as the boot chain result means nothing when an earlier
    // stage could not do its work.
    for (int i = 0; i < run->stages_run; ++i)
        if (run->outcomes[i].verdict == Verdict::fatal) {
            post_log("\nThe installed system could not be checked: %s. See the [FATAL] line "
                     "above.",
                     run->outcomes[i].summary);
            return false;
        }
    // A boot chain that was not checked also has zero problems, so this test must come before the
    // one below or it would pass as bootable.
    if (!run->boot.checked) {
        post_log("\nThe installed system will probably NOT boot now: its boot chain could not be "
                 "checked.");
        return false;
    }
    if (run->boot.problems == 0) {
        post_log("\nThe installed system should boot as it is now.");
        return true;
    }
    post_log("\nThe installed system will probably NOT boot now: %s. See the [PROBLEM] lines "
             "above.",
             run->boot.first);
    return false;
}

} // namespace

void plan_change(CheckPlan *p, const char *format, ...)
{
    // A full plan drops further lines silently; the array is never overrun.
    if (p->count >= MAX_PLAN_LINES)
        return;
    va_list args;
    va_start(args, format);
    vformat_text(p->lines[p->count++], LOG_LINE_SIZE, format, args);
    va_end(args);
}

int compare_versions(const char *a, const char *b)
{
    // The epoch outranks everything: "1:1.0-1" is newer than "2.0-1", because 1 beats the implied
    // 0 before the versions are looked at.
    Evr x = split_evr(a), y = split_evr(b);
    if (int c = compare_part(x.epoch, y.epoch))
        return c;
    if (int c = compare_part(x.version, y.version))
        return c;
    // A release missing on either side is ignored, so "1.0" and "1.0-3" count as equal.
    if (x.release.empty() || y.release.empty())
        return 0;
    return compare_part(x.release, y.release);
}

bool newest_cached_package(const char *name, char *file, std::size_t file_size, char *version,
                           std::size_t version_size)
{
    // file and version are written only on success; on false the caller's buffers keep what they
    // held.
    TargetPath dir;
    if (!resolve_in_target(MOUNT_ROOT, PACKAGE_CACHE_DIR + 1, false, &dir) ||
        dir.kind != PathKind::directory || live_directory_of(dir.inside))
        return false;
    DIR *d = opendir(dir.live);
    if (!d)
        return false;
    std::string best_file, best_version;
    while (const dirent *e = readdir(d)) {
        std::string_view n = e->d_name;
        std::size_t ext = n.find(".pkg.tar");
        // Signatures and partial downloads carry the package's name as well but cannot be
        // installed.
        if (ext == std::string_view::npos || n.ends_with(".sig") || n.ends_with(".part"))
            continue;
        // NAME-PKGVER-PKGREL-ARCH: the last three dashes split it.
        std::string_view stem = n.substr(0, ext);
        // For "linux-6.9.7.arch1-1-x86_64" a is the dash before x86_64, r the one before the
        // release and v the one before 6.9.7, leaving name "linux" and version "6.9.7.arch1-1".
        // Counting from the end keeps dashes in names intact, so "linux-headers" is not taken for
        // "linux".
        std::size_t a = stem.rfind('-');
        // A dash at 0 or none at all is passed on unchanged: subtracting 1 from 0 would wrap
        // around and make rfind search the whole stem again.
        std::size_t r = a == std::string_view::npos || a == 0 ? a : stem.rfind('-', a - 1);
        std::size_t v = r == std::string_view::npos || r == 0 ? r : stem.rfind('-', r - 1);
        if (v == std::string_view::npos || stem.substr(0, v) != name)
            continue;
        std::string ver(stem.substr(v + 1, a - v - 1));
        // Only a strictly greater version replaces the best so far; among equals the first one the
        // directory lists stays.
        if (best_file.empty() || compare_versions(ver.c_str(), best_version.c_str()) > 0) {
            // The name is copied because n points into the dirent, which the next readdir may
            // overwrite.
            best_file = n;
            best_version = ver;
        }
    }
    closedir(d);
    if (best_file.empty())
        return false;
    format_text(file, file_size, "%s", best_file.c_str());
    format_text(version, version_size, "%s", best_version.c_str());
    return true;
}

void *check_worker(void *request)
{
    // The worker owns the request, which must come from malloc or calloc, as it is released with
    // free at the end.
    auto *rq = static_cast<RepairRequest *>(request);
    // Zeroed memory takes the place of a constructor, so RepairRun has to remain a plain struct
    // for which all zero bytes is a valid start.
    auto *run = static_cast<RepairRun *>(std::calloc(1, sizeof(RepairRun)));
    // plan outlives a check, so the previous check's lines must be cleared before the first stage
    // adds its own.
    plan = CheckPlan{};

    post_log("%s", RULE);
    post_log(" Loadmend — checking, read only: nothing is written");
    post_log("%s", RULE);
    log_header(rq);
    post_progress(0.02);

    bool looked = false;
    if (!run) {
        post_log("[FATAL] Out of memory.");
    } else if (!enter_private_mounts()) {
        post_log("[FATAL] The check could not have mounts of its own, apart from the live "
                 "system's: nothing was mounted.");
    } else {
        run->request = rq;
        // Set before any stage runs, since the mount stages and helpers called from here receive
        // the same run.
        run->read_only = true;
        layout_from_request(rq, &run->layout);
        int next = run_stage_rows(run, CHECK_STAGES, CHECK_COUNT, 1, CHECK_COUNT);
        looked = true;
        // Rows are numbered from 1, so after all 7 the next number is 8. A run that ended early
        // gets no plan, as it would list only part of the changes.
        if (next == CHECK_COUNT + 1) {
            log_plan();
            post_log("\n Cleaning up mounts...");
            tear_down_target(run);
        }
    }

    post_progress(1.0);
    // looked stays false when run could not be allocated or the private mounts failed, and the &&
    // then keeps log_check_verdict from touching a null or unused run.
    post_verdict(looked && log_check_verdict(run));
    post_log("\n%s", RULE);
    post_log(" Check complete. Nothing was written to the installed system.");
    post_log(" \"Fix Boot\" makes the changes of the plan above.");
    post_log("%s\n", RULE);
    post_idle();

    // run points to rq, so both are kept until the verdict is out. Freeing a null run is harmless.
    std::free(run);
    std::free(rq);
    return nullptr;
}
