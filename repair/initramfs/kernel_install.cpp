// kernel-install: every installed kernel added again, which copies the
// kernel, makes its initrd with the target's plug-ins and writes its entry.
#include "repair/initramfs/generator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "log/post.h"
#include "exec/exec.h"
#include "repair/efi/esp.h"
#include "repair/target/backup.h"
#include "repair/target/evidence.h"
#include "repair/target/system.h"
#include "repair/target/target_path.h"

namespace {

// The value of layout= in install.conf, as kernel-install's shell reads it:
// the last assignment, quotes removed. Empty when unset or odd.
void read_install_layout(char *out, std::size_t size)
{
    out[0] = '\0';
    TargetPath at;
    if (!resolve_in_target(MOUNT_ROOT, "etc/kernel/install.conf", false, &at) ||
        at.kind != PathKind::regular || live_directory_of(at.inside))
        return;
    std::FILE *fp = std::fopen(at.live, "re");
    if (!fp)
        return;
    char line[256];
    while (std::fgets(line, sizeof line, fp)) {
        std::string_view v = line;
        v.remove_prefix(std::min(v.find_first_not_of(" \t"), v.size()));
        if (!v.starts_with("layout="))
            continue;
        v.remove_prefix(7);
        v = v.substr(0, v.find_first_of(" \t\r\n#"));
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        bool plain = !v.empty() && v.size() < size;
        for (char c : v)
            plain =
                plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
        if (plain)
            format_text(out, size, "%.*s", static_cast<int>(v.size()), v.data());
        else
            out[0] = '\0';
    }
    std::fclose(fp);
}

std::vector<std::string> names_in(const char *relative)
{
    std::vector<std::string> names;
    dir_holds(relative, [&](std::string_view n) {
        names.emplace_back(n);
        return false;
    });
    std::sort(names.begin(), names.end());
    return names;
}

bool is_plugin(std::string_view n)
{
    return n.size() > 8 && n.ends_with(".install");
}

// A plug-in that calls dracut, and is not masked in /etc (a link to
// /dev/null, or anything else that is no file there, hides /usr's).
void find_dracut_plugin(char *out, std::size_t size)
{
    const char *const dirs[] = {"etc/kernel/install.d", "usr/lib/kernel/install.d"};
    const std::vector<std::string> in_etc = names_in(dirs[0]);
    for (const char *dir : dirs)
        for (const std::string &n : names_in(dir)) {
            if (!is_plugin(n) || n.find("dracut") == std::string::npos)
                continue;
            char path[TARGET_PATH_SIZE];
            format_text(path, sizeof path, "%s/%s", dir, n.c_str());
            const bool shadowed =
                dir != dirs[0] && std::find(in_etc.begin(), in_etc.end(), n) != in_etc.end();
            if (!shadowed && target_has(path, PathKind::regular)) {
                format_text(out, size, "%s", n.c_str());
                return;
            }
        }
}

// The distribution's package that runs kernel-install on every kernel
// update ("kernel-install-for-dracut"); pacman keeps one directory per
// package, "<name>-<version>-<release>".
void find_install_package(char *out, std::size_t size)
{
    dir_holds("var/lib/pacman/local", [&](std::string_view n) {
        std::size_t release = n.rfind('-');
        std::size_t version = release == std::string_view::npos || release == 0
                                  ? std::string_view::npos
                                  : n.rfind('-', release - 1);
        if (version == std::string_view::npos)
            return false;
        std::string_view name = n.substr(0, version);
        if (name.size() <= 15 || !name.starts_with("kernel-install-") || name.size() >= size)
            return false;
        format_text(out, size, "%.*s", static_cast<int>(name.size()), name.data());
        return true;
    });
}

// kernel-install lays out a type 1 entry only where the entry token's
// directory, $BOOT/<machine-id>/, is; an emptied ESP has none, and it would
// then add the kernel nowhere a loader reads. With systemd-boot the repair
// makes it on the ESP, unless install.conf asks for another layout or an
// entry token of its own.
void make_entry_dir(const RepairRun *run)
{
    if (run->tools.loader != Loader::systemd_boot || !run->layout.esp[0] ||
        target_has("etc/kernel/entry-token", PathKind::regular))
        return;
    char layout[16];
    read_install_layout(layout, sizeof layout);
    char machine_id[40] = {};
    if ((layout[0] && std::strcmp(layout, "bls") != 0) ||
        !read_machine_id(machine_id, sizeof machine_id))
        return;
    char relative[TARGET_PATH_SIZE];
    for (const char *place : {run->layout.esp, "boot"}) {
        format_text(relative, sizeof relative, "%s/%s", place, machine_id);
        if (target_has(relative, PathKind::directory))
            return;
    }
    format_text(relative, sizeof relative, "%s/%s", run->layout.esp, machine_id);
    TargetPath at;
    if (!resolve_in_target(MOUNT_ROOT, relative, true, &at) || at.kind != PathKind::directory ||
        live_directory_of(at.inside)) {
        post_log("  [WARNING] Refusing target /%s: it is not a directory of the target's own.",
                 relative);
        return;
    }
    post_log("  Made %s, where kernel-install lays out each kernel, its initrd and its entry.",
             at.inside);
}

// What kernel-install add replaces for version in its layout: the entry
// and the initrd, on the ESP or on /boot.
void back_up_added(const TargetLayout &layout, const char *version)
{
    char machine_id[40] = {};
    if (!read_machine_id(machine_id, sizeof machine_id))
        return;
    for (const char *place : {layout.esp, "boot"}) {
        if (!place[0])
            continue;
        char path[TARGET_PATH_SIZE];
        format_text(path, sizeof path, "%s/loader/entries/%s-%s.conf", place, machine_id, version);
        back_up_in_target(path);
        format_text(path, sizeof path, "%s/%s/%s/initrd", place, machine_id, version);
        back_up_in_target(path);
    }
}

// kernel-install finds the ESP with the same checks as bootctl, relaxed
// for the same reason.
Outcome rebuild_with_kernel_install(const RepairRun *run)
{
    post_log("  Initramfs generator: kernel-install — every installed kernel added again.");
    make_entry_dir(run);
    InstalledKernel kernels[MAX_KERNELS];
    int count = list_installed_kernels(kernels, MAX_KERNELS);
    if (count == 0)
        post_log("  No installed kernel in /usr/lib/modules.");
    Counts counts{};
    for (int i = 0; i < count; ++i) {
        const InstalledKernel &k = kernels[i];
        post_log("  >>> Kernel %s", k.version);
        char kver[4 * MODULES_NAME_SIZE + 3];
        if (!k.vmlinuz || !shell_word(k.version, kver, sizeof kver)) {
            post_log("    SKIP: /usr/lib/modules/%s/vmlinuz is missing — not adding %s", k.version,
                     k.version);
            ++counts.skipped;
            continue;
        }
        back_up_added(run->layout, k.version);
        counts.add(run_formatted("%s chroot %s kernel-install add %s /usr/lib/modules/%s/vmlinuz "
                                 "2>&1",
                                 RELAXED_CHECKS, MOUNT_ROOT, kver, kver));
    }
    post_log("  === kernel-install done: %d built, %d failed, %d skipped ===", counts.built,
             counts.failed, counts.skipped);
    if (counts.built > 0)
        return stage_ok();
    post_log("[WARNING] kernel-install had errors or added no kernel — check log above.");
    return stage_outcome(Verdict::warning, "kernel-install had errors or added no kernel.");
}

void probe_kernel_install(const TargetLayout &layout, ToolEvidence *found)
{
    found->install_conf = target_has("etc/kernel/install.conf", PathKind::regular);
    if (found->install_conf)
        read_install_layout(found->install_layout, sizeof found->install_layout);
    found->kernel_install = target_has("usr/bin/kernel-install", PathKind::regular);
    found->etc_install_plugins =
        dir_holds("etc/kernel/install.d", [](std::string_view n) { return is_plugin(n); });
    find_dracut_plugin(found->dracut_plugin, sizeof found->dracut_plugin);
    found->kernel_cmdline = target_has("etc/kernel/cmdline", PathKind::regular);
    find_install_package(found->install_package, sizeof found->install_package);
    char machine_id[40] = {};
    found->machine_id = read_machine_id(machine_id, sizeof machine_id);
    if (!found->machine_id)
        return;
    auto id_entry = [&](std::string_view n) {
        return n.starts_with(machine_id) && n.ends_with(".conf");
    };
    // Entries sit on the ESP, or on /boot as an extended boot partition.
    const char *places[] = {layout.esp[0] ? layout.esp : nullptr, "boot"};
    for (const char *place : places) {
        if (!place)
            continue;
        char path[TARGET_PATH_SIZE];
        format_text(path, sizeof path, "%s/loader/entries", place);
        found->machine_id_dirs = found->machine_id_dirs || dir_holds(path, id_entry);
        format_text(path, sizeof path, "%s/%s", place, machine_id);
        found->machine_id_dirs = found->machine_id_dirs || target_has(path, PathKind::directory);
    }
}

Claim judge_kernel_install(const ToolEvidence &f)
{
    const bool sd_esp = f.esp && (f.sd_boot_image || f.loader_conf);
    char conf[64], package[96], plugin[96];
    if (f.install_layout[0])
        format_text(conf, sizeof conf, "/etc/kernel/install.conf (layout=%s)", f.install_layout);
    else
        format_text(conf, sizeof conf, "/etc/kernel/install.conf");
    format_text(package, sizeof package, "the %s package", f.install_package);
    format_text(plugin, sizeof plugin, "the dracut plug-in %s", f.dracut_plugin);
    Said said{};
    said.add(f.install_conf, conf);
    said.add(f.machine_id_dirs, "entries named by the machine-id");
    said.add(f.install_package[0], package);
    said.add(f.etc_install_plugins, "plug-ins in /etc/kernel/install.d");
    said.add(f.dracut_plugin[0], plugin);
    said.add(f.kernel_cmdline, "/etc/kernel/cmdline");
    said.add(f.machine_id && sd_esp, "/etc/machine-id with a systemd-boot ESP");
    // Its configuration, its entries, or what runs it on every update.
    const bool set_up =
        f.install_conf || f.machine_id_dirs || f.install_package[0] || f.etc_install_plugins;
    // dracut wired to it beside systemd-boot: nothing else puts dracut's
    // images where systemd-boot reads them, unless presets say that
    // mkinitcpio makes the images.
    const bool wired = f.dracut_plugin[0] && f.machine_id && sd_esp && !f.presets;
    // What every such system has, but others too.
    const bool hints = f.dracut_plugin[0] || f.kernel_cmdline || (f.machine_id && sd_esp);
    Claim c{};
    if (!set_up && !wired && !hints)
        return c;
    c.standing = set_up || wired ? Standing::configured : Standing::some;
    if (!f.kernel_install) {
        if (c.standing != Standing::configured)
            return Claim{};
        // dracut there, with systemd-boot: it lays the images out as
        // kernel-install would, so this is no reason to make none.
        if (f.dracut && sd_esp)
            c.standing = Standing::some;
        format_text(c.why, sizeof c.why,
                    "kernel-install is set up (%s), but the target has no /usr/bin/kernel-install",
                    said.text);
        return c;
    }
    said.add(true, "/usr/bin/kernel-install");
    c.usable = true;
    format_text(c.why, sizeof c.why, "%s", said.text);
    return c;
}

Outcome rebuild_kernel_install(RepairRun *run)
{
    return rebuild_with_kernel_install(run);
}

} // namespace

const GeneratorDriver KERNEL_INSTALL_DRIVER = {
    .id = Generator::kernel_install,
    .name = "kernel-install",
    .heading = "Rebuilding initramfs and boot entries with kernel-install (per installed "
               "kernel)...",
    .probe = probe_kernel_install,
    .judge = judge_kernel_install,
    .rebuild = rebuild_kernel_install,
};
