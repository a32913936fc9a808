// dracut: one run through chroot for each image of each installed kernel,
// the images being those the system itself names; a kernel that nothing
// names gets its image where the target's loader reads it.
#include "repair/initramfs/generator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "log/post.h"
#include "repair/initramfs/beside.h"
#include "exec/exec.h"
#include "repair/target/evidence.h"
#include "repair/target/system.h"
#include "repair/target/target_path.h"
#include "repair/verify/bls.h"
#include "repair/target/backup.h"
#include "repair/verify/boot_chain.h"
#include "repair/verify/entries.h"
#include "repair/efi/esp_write.h"
#include "repair/verify/uki_files.h"

namespace {


// One image of a kernel, as the target names it.
struct Image {
    // Starts with "/"; build_dracut_image drops that one character to get the relative path
    // resolve_in_target is given here.
    std::string path;
    bool fallback; // built without host-only, as the hooks build fallbacks
    bool uki = false;
};

// The names in the target's directory relative that end in suffix, sorted.
std::vector<std::string> names_in(const char *relative, std::string_view suffix)
{
    // A directory that is missing, or that leads onto the live system, gives an empty list, so
    // callers treat it like one without files. A name that consists of the suffix alone is left
    // out.
    std::vector<std::string> names;
    TargetPath dir;
    if (!resolve_in_target(MOUNT_ROOT, relative, false, &dir) || dir.kind != PathKind::directory ||
        live_directory_of(dir.inside))
        return names;
    if (DIR *d = opendir(dir.live)) {
        while (const dirent *e = readdir(d)) {
            std::string_view name = e->d_name;
            if (name.size() > suffix.size() && name.ends_with(suffix))
                names.emplace_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// uefi=yes as dracut reads its configuration: dracut.conf, then the files
// of dracut.conf.d in name order, the last setting counting.
bool dracut_makes_ukis()
{
    // Stays empty when no file sets it, which counts as no. With uefi=yes in dracut.conf and
    // uefi=no in a file of dracut.conf.d, the later value replaces the first and the answer is
    // false; this is why the order of the two reads matters.
    std::string uefi;
    auto take = [&](std::string_view line) {
        std::string_view value;
        if (setting_of(line, "uefi", &value))
            uefi = value;
    };
    each_line("etc/dracut.conf", take);
    for (const std::string &name : names_in("etc/dracut.conf.d", ".conf"))
        each_line(("etc/dracut.conf.d/" + name).c_str(), take);
    return uefi == "yes";
}

// The unified kernel images of kernel k where systemd-boot finds them.
void ukis_of_kernel(const TargetLayout &layout, const InstalledKernel &k,
                    std::vector<Image> *images)
{
    // Both are relative to the target's root. The ESP is a null pointer when none is known, and
    // /boot is left out when it is the ESP itself, so that no image is listed twice.
    const char *places[] = {layout.esp[0] ? layout.esp : nullptr,
                            std::strcmp(layout.esp, "boot") != 0 ? "boot" : nullptr};
    static UkiFile ukis[MAX_UKIS]; // the worker is the only caller
    for (const char *place : places) {
        int n = place ? find_ukis(place, ukis, MAX_UKIS) : 0;
        for (int i = 0; i < n; ++i) {
            char version[KERNEL_VERSION_SIZE];
            // The version comes from the image, not from its file name, so a renamed image is
            // still matched to its kernel.
            if (uki_kernel_version(ukis[i].live, version, sizeof version) &&
                std::strcmp(version, k.version) == 0) {
                // Never marked as a fallback: unified images are all built in the first pass of
                // rebuild_with_dracut.
                Image image{ukis[i].inside, false, true};
                images->push_back(image);
            }
        }
    }
}

bool is_microcode(std::string_view path)
{
    // Matches names such as intel-ucode.img and amd-ucode.img. Loader entries list these as
    // initrds too, but dracut must not write a kernel's image over them.
    return path.find("ucode") != std::string_view::npos;
}

std::string_view base_name(std::string_view path)
{
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
    // A path that ends in a slash gives an empty name.
    return path.substr(path.rfind('/') + 1);
}

// The three searches for loose images often find the same file; comparing the whole path keeps it
// from being built twice. Spellings must therefore agree, which is why each search puts "/boot/"
// or the place in front in the same way. The first finder sets the order, and "-fallback" in the
// name decides how the image is built.
void add_image(std::vector<Image> *images, const std::string &path)
{
    for (const Image &i : *images)
        if (i.path == path)
            return;
    images->push_back({path, base_name(path).find("-fallback") != std::string_view::npos});
}

// The names the packages' hooks give a kernel's images in /boot.
bool usual_image_name(std::string_view name, const InstalledKernel &k)
{
    // For version 6.1.0 and pkgbase linux this accepts initramfs-6.1.0.img, initrd.img-6.1.0 and
    // initramfs-linux.img, and the -fallback forms of the two initramfs names. An empty pkgbase is
    // tested for below, as it would otherwise claim "initramfs-.img".
    std::string v = k.version, p = k.pkgbase;
    if (name == "initramfs-" + v + ".img" || name == "initramfs-" + v + "-fallback.img" ||
        name == "initrd.img-" + v)
        return true;
    return !p.empty() &&
           (name == "initramfs-" + p + ".img" || name == "initramfs-" + p + "-fallback.img");
}

// Images the loader entries of the ESP and /boot name for kernel k, as
// target paths: each is on the partition its entry is on.
void images_of_entries(const TargetLayout &layout, const InstalledKernel &k,
                       std::vector<Image> *images)
{
    const char *places[] = {layout.esp[0] ? layout.esp : nullptr,
                            std::strcmp(layout.esp, "boot") != 0 ? "boot" : nullptr};
    for (const char *place : places) {
        if (!place)
            continue;
        char relative[TARGET_PATH_SIZE];
        format_text(relative, sizeof relative, "%s/loader/entries", place);
        TargetPath dir;
        // Resolved without creating anything; a place without loader entries is simply passed
        // over.
        if (!resolve_in_target(MOUNT_ROOT, relative, false, &dir) ||
            dir.kind != PathKind::directory || live_directory_of(dir.inside))
            continue;
        for (const std::string &name : loader_entry_names(dir.live)) {
            char file_rel[TARGET_PATH_SIZE];
            format_text(file_rel, sizeof file_rel, "%s/%s", relative, name.c_str());
            TargetPath file;
            // Each file is resolved again, since an entry may itself be a link that leads out of
            // the directory just checked.
            if (!resolve_in_target(MOUNT_ROOT, file_rel, false, &file) ||
                file.kind != PathKind::regular || live_directory_of(file.inside))
                continue;
            std::FILE *fp = std::fopen(file.live, "re");
            if (!fp)
                continue;
            BlsEntry e;
            parse_bls_entry(fp, &e);
            std::fclose(fp);
            if (!entry_names_kernel(e, k.version, k.pkgbase))
                continue;
            // An entry's paths start at the root of its own partition. On an ESP at "efi",
            // "/initramfs-linux.img" becomes "/efi/initramfs-linux.img"; the leading slashes are
            // stripped first so that exactly one joins the two parts.
            for (int i = 0; i < e.initrd_count; ++i)
                if (!is_microcode(e.initrds[i]))
                    add_image(images, std::string("/") + place + "/" +
                                          (e.initrds[i] + std::strspn(e.initrds[i], "/")));
        }
    }
}

// Images GRUB's menu names for kernel k. GRUB names them as the partition
// it reads has them; the hooks keep them in /boot.
void images_of_grub_menu(const InstalledKernel &k, std::vector<Image> *images)
{
    TargetPath cfg;
    if (!resolve_in_target(MOUNT_ROOT, "boot/grub/grub.cfg", false, &cfg) ||
        cfg.kind != PathKind::regular || live_directory_of(cfg.inside))
        return;
    std::FILE *fp = std::fopen(cfg.live, "re");
    if (!fp)
        return;
    constexpr int MAX_MENU = 32;
    std::vector<MenuEntry> entries(MAX_MENU);
    int count = parse_grub_menu(fp, entries.data(), MAX_MENU);
    std::fclose(fp);
    for (int i = 0; i < count; ++i) {
        // Only the kernel path is filled in, so that entry_names_kernel can match a menu entry by
        // the same rules as a loader entry. The other fields stay empty.
        BlsEntry as_entry{};
        format_text(as_entry.linux_path, sizeof as_entry.linux_path, "%s", entries[i].linux_path);
        if (!entries[i].has_linux || !entry_names_kernel(as_entry, k.version, k.pkgbase))
            continue;
        for (int j = 0; j < entries[i].initrd_count; ++j) {
            // Only the last part is kept, because the directory depends on what GRUB's partition
            // holds: "/initramfs-linux.img" with a separate /boot and "/boot/initramfs-linux.img"
            // without one both end as /boot/initramfs-linux.img.
            std::string_view name = base_name(entries[i].initrds[j]);
            if (!name.empty() && !is_microcode(name))
                add_image(images, "/boot/" + std::string(name));
        }
    }
}

void images_in_boot(const InstalledKernel &k, std::vector<Image> *images)
{
    // Finds images by name alone, for kernels whose images no entry or menu mentions. Whether a
    // match is a regular file is left to build_dracut_image, which skips it otherwise.
    TargetPath boot;
    if (!resolve_in_target(MOUNT_ROOT, "boot", false, &boot) || boot.kind != PathKind::directory ||
        live_directory_of(boot.inside))
        return;
    DIR *d = opendir(boot.live);
    if (!d)
        return;
    std::vector<std::string> names;
    while (const dirent *e = readdir(d))
        if (usual_image_name(e->d_name, k))
            names.emplace_back(e->d_name);
    closedir(d);
    // readdir returns names in no fixed order; sorting makes the builds and the log come out the
    // same on each run.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names)
        add_image(images, "/boot/" + name);
}

bool is_below(std::string_view path, std::string_view dir)
{
    // The slash test keeps /bootx/a from counting as below /boot. The directory itself does not
    // count either.
    return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// Whether the target path inside lies on /boot or the ESP, where a loader
// reads images.
bool on_boot_partitions(const TargetLayout &layout, const char *inside)
{
    // Both sides are resolved paths, so an image reached through a link is judged by where it
    // really lies. A directory that does not resolve, or leads onto the live system, vouches for
    // nothing.
    for (const char *dir : {"boot", layout.esp[0] ? layout.esp : nullptr}) {
        TargetPath at;
        if (dir && resolve_in_target(MOUNT_ROOT, dir, false, &at) &&
            at.kind == PathKind::directory && !live_directory_of(at.inside) &&
            is_below(inside, at.inside))
            return true;
    }
    return false;
}

// The directory part of a live path.
std::string parent_of(const char *live)
{
    std::string_view p = live;
    std::size_t slash = p.rfind('/');
    return std::string(slash == std::string_view::npos || slash == 0 ? "/" : p.substr(0, slash));
}

// Builds one image beside its place and renames it in once whole; a
// fallback only where it fits, needing at least what main_size (its
// kernel's main image) took. Returns the size of the image put in place.
long long build_dracut_image(RepairRun *run, const InstalledKernel &k, const Image &image,
                             long long main_size, bool uefi, Counts *counts)
{
    // The checks run from the path to the room to the scratch directory, and each one that fails
    // returns 0 before dracut is started. A missing file is accepted, since the image may be a new
    // one; anything else that is no regular file is refused.
    TargetPath at;
    const char *why = nullptr;
    if (!resolve_in_target(MOUNT_ROOT, image.path.c_str() + 1, false, &at))
        why = "does not resolve inside the target";
    else if (live_directory_of(at.inside))
        why = "leads onto the live system";
    else if (at.kind != PathKind::regular && at.kind != PathKind::missing)
        why = "is no file";
    else if (!on_boot_partitions(run->layout, at.inside))
        why = "is neither on /boot nor on the ESP";
    if (why) {
        post_log("    SKIP: image %s %s — not building it", image.path.c_str(), why);
        ++counts->skipped;
        return 0;
    }
    char kver[4 * MODULES_NAME_SIZE + 3];
    // The version goes into a shell command below, so one that cannot be quoted ends the build
    // here.
    if (!shell_word(k.version, kver, sizeof kver)) {
        ++counts->skipped;
        return 0;
    }
    // The old size is the best guess at the new one, and 0 when there is no old image. The whole
    // guess must be free, because the old file keeps its blocks until the rename.
    long long old = size_of(at.live), free_bytes = 0;
    char fs[TARGET_PATH_SIZE + DEVICE_PATH_SIZE + 4], have[32], need[32];
    bool known = room_on(parent_of(at.live).c_str(), &free_bytes, fs, sizeof fs);
    if (image.fallback) {
        // With an old fallback of 40 MiB and a main image of 60 MiB, 60 MiB are asked for: a
        // fallback is built without host-only and is not expected to be smaller than the main
        // image. When the room is not known the build is tried.
        long long needed = std::max(old, main_size);
        if (known && !fits_in(needed, free_bytes)) {
            format_mib(free_bytes, have, sizeof have);
            format_mib(needed, need, sizeof need);
            post_log("    [WARNING] Not building the fallback image %s: %s has %s free and it needs "
                     "about %s.",
                     at.inside, fs, have, need);
            ++counts->skipped;
            return 0;
        }
    } else if (old > 0 && known && !fits_in(old, free_bytes)) {
        // Unlike a fallback, a main image is tried even when it seems too big: the old size is
        // only an estimate, and a failed build leaves the old image in place.
        format_mib(free_bytes, have, sizeof have);
        format_mib(old, need, sizeof need);
        post_log("    [WARNING] %s has %s free and %s needs about %s: it may not fit; the image "
                 "that is there stays if it does not.",
                 fs, have, at.inside, need);
    }
    back_up(at);
    NewImage made;
    if (!prepare_new_image(at, &made)) {
        post_log("    [WARNING] No directory for the new image could be made beside %s — not "
                 "building it",
                 at.inside);
        counts->add(1);
        return 0;
    }
    // The inside path, since dracut resolves it after the chroot; the live path would not exist
    // there.
    PathWord path(made.inside);
    // Set to make unified kernel images, dracut would make one at a loose
    // image's path too.
    const char *kind = image.uki ? " --uefi" : uefi ? " --no-uefi" : "";
    // A fallback of kernel 6.1.0 on a system set to uefi=yes runs as "dracut --force --no-hostonly
    // --no-uefi --kver 6.1.0" followed by the scratch path. A path that could not be quoted gives
    // -1 without running anything, and is then handled like a failed build.
    int rc = path.ok ? run_formatted("chroot %s dracut --force%s%s --kver %s %s 2>&1", MOUNT_ROOT,
                                     image.fallback ? " --no-hostonly" : "", kind, kver, path.text)
                     : -1;
    // Measured here because settle_new_image moves or removes the file.
    long long size = size_of(made.live);
    // An exit code of 0 is not enough: a missing or empty file counts as a failed build, so it
    // never replaces the old image.
    bool whole = rc == 0 && size > 0;
    if (!whole) {
        long long left = 0;
        // Has to come before settle_new_image: the partial file still takes up its room, and once
        // it is removed the file system would no longer look full. Less than 1 MiB left is taken
        // as the cause of the failure.
        if (room_on(made.dir_live, &left, fs, sizeof fs) && left < FULL_BELOW) {
            char what[TARGET_PATH_SIZE + 32];
            format_text(what, sizeof what, "%s%s", image.fallback ? "the fallback image " : "",
                        at.inside);
            post_log("    [WARNING] %s is full: %s could not be rebuilt; nothing was written over "
                     "it.",
                     fs, what);
            // Keeps the first main image that ran out of room; later ones do not replace it, and a
            // fallback does not set it.
            if (!image.fallback && !run->space.full[0])
                format_text(run->space.full, sizeof run->space.full,
                            "%s is full: %s could not be rebuilt", fs, at.inside);
        } else if (rc == 0) {
            post_log("    [WARNING] dracut wrote no image for %s: nothing was written over it.",
                     at.inside);
        }
    }
    // Called for a failed build as well, as it clears the scratch directory.
    bool placed = settle_new_image(made, whole ? 0 : 1);
    // dracut's own code is passed on when it failed; 1 stands for a run that exited 0 but whose
    // image was not put in place.
    counts->add(placed ? 0 : (rc != 0 ? rc : 1));
    // 0 for an image not put in place, so a failed build does not raise the size its fallback is
    // measured against.
    return placed ? size : 0;
}

// The command line of the entries laid out, chosen and logged once.
struct EntryLine {
    // One EntryLine serves all kernels of a run: the first one laid out sets it and the later ones
    // reuse its text.
    bool chosen;
    char text[BLS_OPTIONS_SIZE];
};

// The kernel and a dracut-made initrd under ESP/<machine-id>/<version>/
// with its entry, as kernel-install lays them out for systemd-boot. Every
// file is made beside its place and renamed over it.
void lay_out_as_kernel_install(RepairRun *run, const InstalledKernel &k, EntryLine *line,
                               Counts *counts)
{
    const char *esp = run->layout.esp;
    // An empty why means that all is well so far. Each block below runs only while it is empty, so
    // the first obstacle is the one logged, and later blocks can rely on what earlier ones filled
    // in.
    char id[40] = {}, why[TARGET_PATH_SIZE] = {};
    TargetPath top, dir, kernel;
    char relative[TARGET_PATH_SIZE];
    if (!esp[0])
        format_text(why, sizeof why, "no ESP is mounted for systemd-boot to read it from");
    else if (!read_machine_id(id, sizeof id))
        format_text(why, sizeof why, "the target has no machine-id to name its entry by");
    if (!why[0]) {
        format_text(relative, sizeof relative, "usr/lib/modules/%s/vmlinuz", k.version);
        if (!resolve_in_target(MOUNT_ROOT, relative, false, &kernel) ||
            kernel.kind != PathKind::regular || live_directory_of(kernel.inside))
            format_text(why, sizeof why, "/%s is missing", relative);
    }
    if (!why[0]) {
        // Made where missing, and only below the ESP itself.
        format_text(relative, sizeof relative, "%s/%s/%s", esp, id, k.version);
        // Captures by reference, so each call judges the latest result in dir. Its first call must
        // come after top has been resolved.
        auto on_esp = [&] {
            return !live_directory_of(dir.inside) && is_below(dir.inside, top.inside);
        };
        // The path is resolved twice. The first time nothing is created, and the result must lie
        // below the ESP; only then are missing directories made, and the new result is checked
        // again. Creating at once could make directories elsewhere when a link in the path leads
        // off the ESP.
        if (!resolve_in_target(MOUNT_ROOT, esp, false, &top) || top.kind != PathKind::directory ||
            live_directory_of(top.inside) || !resolve_in_target(MOUNT_ROOT, relative, false, &dir) ||
            !on_esp() || !resolve_in_target(MOUNT_ROOT, relative, true, &dir) ||
            dir.kind != PathKind::directory || !on_esp())
            format_text(why, sizeof why, "/%s does not resolve to a directory on the ESP",
                        relative);
    }
    if (why[0]) {
        post_log("    SKIP: nothing names an initramfs of %s, and %s — not building", k.version,
                 why);
        // Nothing has been written up to here, so this counts as skipped; the errors further down
        // count as failed.
        ++counts->skipped;
        return;
    }
    post_log("    No loader entry and no file names an initramfs of %s — laying it out on the "
             "ESP as kernel-install would, for systemd-boot.",
             k.version);
    // The kernel goes first: without it the image and the entry would be of no use, so a failed
    // copy ends the work before dracut runs.
    if (!copy_beside(dir.live, "linux", kernel.live)) {
        post_log("    [WARNING] %s/linux could not be written: %s", dir.inside,
                 std::strerror(errno));
        ++counts->failed;
        return;
    }
    post_log("    Copied %s to %s/linux", kernel.inside, dir.inside);

    // scratch is the live path for the host's calls, inside the same directory as the chroot sees
    // it. The directory name is spelled out below and must match the one make_scratch_dir uses, or
    // dracut would write where put_in_place does not look.
    char scratch[TARGET_PATH_SIZE + 64], inside[TARGET_PATH_SIZE + 64];
    char kver[4 * MODULES_NAME_SIZE + 3], path[4 * (TARGET_PATH_SIZE + 64) + 3];
    format_text(inside, sizeof inside, "%s/.loadmend-new/initrd", dir.inside);
    if (!make_scratch_dir(dir.live, scratch, sizeof scratch) ||
        !shell_word(k.version, kver, sizeof kver) || !shell_word(inside, path, sizeof path)) {
        post_log("    [WARNING] No place beside %s/initrd to build it in.", dir.inside);
        remove_scratch_dir(scratch);
        ++counts->failed;
        return;
    }
    // Needs no --no-uefi: rebuild_with_dracut comes this way only when the configuration does not
    // ask for unified images.
    int rc = run_formatted("chroot %s dracut --force --kver %s %s 2>&1", MOUNT_ROOT, kver, path);
    bool placed = rc == 0 && put_in_place(scratch, dir.live, "initrd");
    remove_scratch_dir(scratch);
    counts->add(placed ? 0 : 1);
    // Returns before the entry is written, so no new entry points at an initrd that is not there.
    // The copied kernel stays.
    if (!placed) {
        if (rc == 0)
            post_log("    [WARNING] dracut left no image to put at %s/initrd.", dir.inside);
        return;
    }
    post_log("    Built %s/initrd", dir.inside);

    // Chosen only now, so a run in which no layout succeeds never asks for a command line.
    if (!line->chosen) {
        new_entry_cmdline(run, "", line->text, sizeof line->text);
        line->chosen = true;
    }
    EntryPlace place{};
    format_text(place.dir, sizeof place.dir, "%s", esp);
    place.label = "ESP";
    char title[BLS_FIELD_SIZE];
    entry_title(title, sizeof title);
    // Last of all, when the kernel and the initrd it names are both in place.
    write_bls_entry(&place, 1, k, id, title, line->text);
}

// With nothing named, the image goes where the target's loader reads it,
// as the system's own tools would put it: for GRUB the hooks' name beside
// the kernel in /boot, which its menu pairs with it.
void build_unnamed(RepairRun *run, const InstalledKernel &k, EntryLine *line, Counts *counts)
{
    // Reached only with uefi=yes unset and no image found for the kernel by any search.
    if (run->tools.loader == Loader::systemd_boot) {
        lay_out_as_kernel_install(run, k, line, counts);
        return;
    }
    // The package name is tried before the version. With pkgbase linux and /boot/vmlinuz-linux
    // present, the image becomes /boot/initramfs-linux.img and the version is not looked at. An
    // empty pkgbase is passed over.
    for (const char *name : {k.pkgbase, static_cast<const char *>(k.version)}) {
        char kernel[TARGET_PATH_SIZE];
        format_text(kernel, sizeof kernel, "boot/vmlinuz-%s", name);
        if (!name[0] || !target_has(kernel, PathKind::regular))
            continue;
        Image image{"/boot/initramfs-" + std::string(name) + ".img", false};
        post_log("    No loader entry and no file names an initramfs of %s — building %s beside "
                 "/%s, where GRUB's menu finds it.",
                 k.version, image.path.c_str(), kernel);
        // No main size is needed, as this image is itself the main one, and no fallback is made
        // for a kernel without named images.
        build_dracut_image(run, k, image, 0, false, counts);
        return;
    }
    post_log("    SKIP: no loader entry and no file in /boot names an initramfs of %s — "
             "not building",
             k.version);
    ++counts->skipped;
}

// Works in two passes over the kernels. The first collects each kernel's images and builds the
// main ones, noting their size; the second builds the fallbacks from the same lists. Without any
// kernel both passes do nothing and the stage ends in a warning.
Outcome rebuild_with_dracut(RepairRun *run)
{
    post_log("  Initramfs generator: dracut — the images of every installed kernel.");
    const bool uefi = dracut_makes_ukis();
    if (uefi)
        post_log("  dracut is set to make unified kernel images (uefi=yes).");
    InstalledKernel kernels[MAX_KERNELS];
    int count = list_installed_kernels(kernels, MAX_KERNELS);
    if (count == 0)
        post_log("  No installed kernel in /usr/lib/modules.");
    Counts counts{};
    EntryLine line{};
    // Kept per kernel, at the index it has in kernels, because the second pass needs both the list
    // and the size again.
    std::vector<std::vector<Image>> images(static_cast<std::size_t>(count));
    std::vector<long long> main_size(static_cast<std::size_t>(count), 0);
    // Every kernel's main images before any fallback: a fallback that does
    // not fit must not take the room of a main image.
    for (int i = 0; i < count; ++i) {
        const InstalledKernel &k = kernels[i];
        if (k.pkgbase[0])
            post_log("  >>> Kernel %s (%s)", k.version, k.pkgbase);
        else
            post_log("  >>> Kernel %s", k.version);
        // Only paths the system itself uses: never one that nothing boots.
        std::vector<Image> &own = images[static_cast<std::size_t>(i)];
        images_of_entries(run->layout, k, &own);
        images_of_grub_menu(k, &own);
        images_in_boot(k, &own);
        if (uefi) {
            // Remembers how many loose images there were, so that an unchanged count after the
            // search means that no unified image of this kernel exists.
            std::size_t loose = own.size();
            ukis_of_kernel(run->layout, k, &own);
            if (own.size() == loose) {
                // None to rebuild: dracut names the image where it keeps them.
                char kver[4 * MODULES_NAME_SIZE + 3];
                if (!shell_word(k.version, kver, sizeof kver)) {
                    ++counts.skipped;
                } else {
                    post_log("    No unified kernel image of %s on the ESP — dracut makes one.",
                             k.version);
                    // No output path is given, so dracut picks the file itself and the scratch
                    // directory plays no part in this build.
                    counts.add(run_formatted("chroot %s dracut --force --uefi --kver %s 2>&1",
                                             MOUNT_ROOT, kver));
                }
            }
        }
        // The run above has already dealt with this kernel; build_unnamed would add a loose image
        // to a system set to unified ones.
        if (own.empty() && uefi)
            continue;
        if (own.empty()) {
            build_unnamed(run, k, &line, &counts);
            continue;
        }
        // The largest main image counts. With two of 30 and 45 MiB put in place, a fallback must
        // find room for at least 45 MiB; if none was, 0 remains and only the old fallback's size
        // is used.
        for (const Image &image : own)
            if (!image.fallback)
                main_size[static_cast<std::size_t>(i)] =
                    std::max(main_size[static_cast<std::size_t>(i)],
                             build_dracut_image(run, k, image, 0, uefi, &counts));
    }
    for (int i = 0; i < count; ++i) {
        const InstalledKernel &k = kernels[i];
        // The heading is printed at the first fallback, so kernels without one leave no empty
        // heading in the log.
        bool header = false;
        for (const Image &image : images[static_cast<std::size_t>(i)]) {
            if (!image.fallback)
                continue;
            if (!header)
                post_log("  >>> Kernel %s, fallback image", k.version);
            header = true;
            build_dracut_image(run, k, image, main_size[static_cast<std::size_t>(i)], uefi,
                               &counts);
        }
    }
    post_log("  === dracut done: %d built, %d failed, %d skipped ===", counts.built, counts.failed,
             counts.skipped);
    // One image built is enough for this result; failures and skips beside it show in the counts
    // line above.
    if (counts.built > 0)
        return stage_ok();
    post_log("[WARNING] dracut had errors or no images built — check log above.");
    return stage_outcome(Verdict::warning, "dracut had errors or built no images.");
}

void probe_dracut(const TargetLayout &, ToolEvidence *found)
{
    // Looks only at files in the target and starts nothing, so it can run before any generator has
    // been chosen.
    found->dracut = target_has("usr/bin/dracut", PathKind::regular);
    found->dracut_conf = target_has("etc/dracut.conf.d", PathKind::directory);
    found->dracut_uefi = dracut_makes_ukis();
}

Claim judge_dracut(const ToolEvidence &f)
{
    // Only the program itself makes dracut count as installed. With just /etc/dracut.conf.d
    // present the standing is none, yet the directory is still offered as evidence for the text in
    // why.
    Said said{};
    said.add(f.dracut, "/usr/bin/dracut");
    said.add(f.dracut_conf, "/etc/dracut.conf.d");
    Claim c{};
    c.usable = true;
    c.standing = f.dracut ? Standing::installed : Standing::none;
    format_text(c.why, sizeof c.why, "%s", said.text);
    return c;
}

} // namespace

// The way into this code: the functions above are local to it and are reached through these
// pointers.
const GeneratorDriver DRACUT_DRIVER = {
    .id = Generator::dracut,
    .name = "dracut",
    .heading = "Rebuilding initramfs with dracut (per installed kernel)...",
    .probe = probe_dracut,
    .judge = judge_dracut,
    .rebuild = rebuild_with_dracut,
};
