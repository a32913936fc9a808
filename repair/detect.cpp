// The target's boot loader and initramfs generator, from its own files.
#include "repair/detect.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "log/post.h"
#include "repair/target_path.h"

namespace {

// Evidence to its log text, in the order a reader checks it.
struct Said {
    char text[TOOL_REASON_SIZE];
    std::size_t n;
    void add(bool found, const char *what)
    {
        if (found)
            n += format_text(text + n, sizeof text - n, "%s%s", n ? ", " : "", what);
    }
};

bool target_has(const char *relative, PathKind kind)
{
    TargetPath at;
    return resolve_in_target(MOUNT_ROOT, relative, false, &at) && at.kind == kind &&
           !live_directory_of(at.inside);
}

// Whether the target's directory relative holds an entry whose name passes
// match; the directory is resolved inside the target.
template <typename Match> bool dir_holds(const char *relative, Match match)
{
    TargetPath at;
    if (!resolve_in_target(MOUNT_ROOT, relative, false, &at) || at.kind != PathKind::directory ||
        live_directory_of(at.inside))
        return false;
    DIR *dir = opendir(at.live);
    if (!dir)
        return false;
    bool found = false;
    while (const dirent *e = readdir(dir)) {
        std::string_view name = e->d_name;
        if (name != "." && name != ".." && match(name)) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// The ESP's path as the target names it, with what follows.
void on_esp(const TargetLayout &layout, const char *rest, char *out, std::size_t size)
{
    format_text(out, size, "%s/%s", layout.esp, rest);
}

bool is_hex_id(std::string_view s)
{
    if (s.size() != 32)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace

bool read_machine_id(char *out, std::size_t size)
{
    TargetPath at;
    if (!resolve_in_target(MOUNT_ROOT, "etc/machine-id", false, &at) ||
        at.kind != PathKind::regular)
        return false;
    std::FILE *fp = std::fopen(at.live, "re");
    if (!fp)
        return false;
    char line[64] = {};
    bool read = std::fgets(line, sizeof line, fp) != nullptr;
    std::fclose(fp);
    line[std::strcspn(line, "\n")] = '\0';
    if (!read || !is_hex_id(line))
        return false;
    format_text(out, size, "%s", line);
    return true;
}

ToolChoice choose_tools(const ToolEvidence &f)
{
    ToolChoice c{};
    c.tools = TargetTools{Loader::grub, Generator::mkinitcpio};

    Said grub{}, sd{};
    grub.add(f.grub_cfg, "/boot/grub/grub.cfg");
    grub.add(f.default_grub, "/etc/default/grub");
    grub.add(f.grub_package, "the grub package");
    sd.add(f.esp && f.sd_boot_image, "EFI/systemd/systemd-bootx64.efi on the ESP");
    sd.add(f.esp && f.loader_conf, "loader/loader.conf on the ESP");
    sd.add(f.esp && f.loader_entries, "loader entries");
    const bool sd_files = f.esp && (f.sd_boot_image || f.loader_conf);
    const bool sd_usable = sd_files && f.bootctl;
    if (sd_usable)
        sd.add(true, "bootctl in the target");

    if (sd_usable && (!f.grub_cfg || !f.loader_entries)) {
        // A grub.cfg beside a bare loader.conf: GRUB's menu is the one in use.
        if (f.grub_cfg) {
            format_text(c.loader_why, sizeof c.loader_why, "%s", grub.text);
        } else {
            c.tools.loader = Loader::systemd_boot;
            format_text(c.loader_why, sizeof c.loader_why, "%s", sd.text);
        }
    } else if (sd_usable) {
        c.loader_fallback = true;
        format_text(c.loader_why, sizeof c.loader_why,
                    "both are set up: GRUB (%s) and systemd-boot (%s)", grub.text, sd.text);
    } else if (grub.n) {
        format_text(c.loader_why, sizeof c.loader_why, "%s", grub.text);
    } else if (sd_files) {
        c.loader_fallback = true;
        format_text(c.loader_why, sizeof c.loader_why,
                    "systemd-boot's files are on the ESP, but the target has no bootctl");
    } else {
        c.loader_fallback = true;
        format_text(c.loader_why, sizeof c.loader_why,
                    "no boot loader found in the target's files");
    }

    Said mk{}, dr{}, ki{};
    mk.add(f.presets, "/etc/mkinitcpio.d presets");
    mk.add(f.mkinitcpio, "/usr/bin/mkinitcpio");
    dr.add(f.dracut, "/usr/bin/dracut");
    dr.add(f.dracut_conf, "/etc/dracut.conf.d");
    ki.add(f.install_conf, "/etc/kernel/install.conf");
    ki.add(f.machine_id_dirs, "entries named by the machine-id");
    const bool ki_set_up = f.install_conf || f.machine_id_dirs;

    if (ki_set_up && f.kernel_install) {
        c.tools.generator = Generator::kernel_install;
        ki.add(true, "/usr/bin/kernel-install");
        format_text(c.generator_why, sizeof c.generator_why, "%s", ki.text);
    } else if (ki_set_up) {
        c.generator_fallback = true;
        format_text(c.generator_why, sizeof c.generator_why,
                    "kernel-install is set up (%s), but the target has no /usr/bin/kernel-install",
                    ki.text);
    } else if (f.dracut && f.presets) {
        c.generator_fallback = true;
        format_text(c.generator_why, sizeof c.generator_why,
                    "both are set up: mkinitcpio (%s) and "
                    "dracut (%s)",
                    mk.text, dr.text);
    } else if (f.dracut) {
        c.tools.generator = Generator::dracut;
        format_text(c.generator_why, sizeof c.generator_why, "%s", dr.text);
    } else if (mk.n) {
        format_text(c.generator_why, sizeof c.generator_why, "%s", mk.text);
    } else {
        c.generator_fallback = true;
        format_text(c.generator_why, sizeof c.generator_why,
                    "no initramfs generator found in the target's files");
    }
    return c;
}

ToolEvidence probe_target_tools(const TargetLayout &layout)
{
    ToolEvidence f{};
    f.esp = layout.esp[0] != '\0';
    f.grub_cfg = target_has("boot/grub/grub.cfg", PathKind::regular);
    f.default_grub = target_has("etc/default/grub", PathKind::regular);
    // pacman keeps one directory per package, "<name>-<version>-<release>".
    f.grub_package = dir_holds("var/lib/pacman/local", [](std::string_view name) {
        return name.size() > 5 && name.starts_with("grub-") && name[5] >= '0' && name[5] <= '9';
    });
    f.bootctl = target_has("usr/bin/bootctl", PathKind::regular);
    f.presets = dir_holds("etc/mkinitcpio.d", [](std::string_view n) {
        return n.size() > 7 && n.ends_with(".preset");
    });
    f.mkinitcpio = target_has("usr/bin/mkinitcpio", PathKind::regular);
    f.dracut = target_has("usr/bin/dracut", PathKind::regular);
    f.dracut_conf = target_has("etc/dracut.conf.d", PathKind::directory);
    f.install_conf = target_has("etc/kernel/install.conf", PathKind::regular);
    f.kernel_install = target_has("usr/bin/kernel-install", PathKind::regular);

    char machine_id[40] = {};
    bool have_id = read_machine_id(machine_id, sizeof machine_id);
    auto conf_entry = [](std::string_view n) { return n.size() > 5 && n.ends_with(".conf"); };
    auto id_entry = [&](std::string_view n) {
        return have_id && n.starts_with(machine_id) && n.ends_with(".conf");
    };
    // Entries sit on the ESP, or on /boot as an extended boot partition.
    const char *places[] = {f.esp ? layout.esp : nullptr, "boot"};
    for (const char *place : places) {
        if (!place)
            continue;
        char path[TARGET_PATH_SIZE];
        format_text(path, sizeof path, "%s/loader/entries", place);
        f.loader_entries = f.loader_entries || dir_holds(path, conf_entry);
        f.machine_id_dirs = f.machine_id_dirs || dir_holds(path, id_entry);
        if (have_id) {
            format_text(path, sizeof path, "%s/%s", place, machine_id);
            f.machine_id_dirs = f.machine_id_dirs || target_has(path, PathKind::directory);
        }
    }
    if (f.esp) {
        char path[TARGET_PATH_SIZE];
        on_esp(layout, "EFI/systemd/systemd-bootx64.efi", path, sizeof path);
        f.sd_boot_image = target_has(path, PathKind::regular);
        on_esp(layout, "loader/loader.conf", path, sizeof path);
        f.loader_conf = target_has(path, PathKind::regular);
    }
    return f;
}

void detect_target_tools(RepairRun *run)
{
    ToolChoice c = choose_tools(probe_target_tools(run->layout));
    run->tools = c.tools;
    if (c.loader_fallback)
        post_log("  Boot loader: GRUB, by default — %s.", c.loader_why);
    else
        post_log("  Boot loader: %s (%s)",
                 c.tools.loader == Loader::systemd_boot ? "systemd-boot" : "GRUB", c.loader_why);
    static constexpr const char *GENERATORS[] = {"mkinitcpio", "dracut", "kernel-install"};
    if (c.generator_fallback)
        post_log("  Initramfs generator: mkinitcpio, by default — %s.", c.generator_why);
    else
        post_log("  Initramfs generator: %s (%s)", GENERATORS[static_cast<int>(c.tools.generator)],
                 c.generator_why);
}

namespace {

// A name a command or a path can take as it is.
bool plain_name(std::string_view s, std::size_t max)
{
    if (s.empty() || s.size() >= max || s[0] == '.' || s[0] == '-')
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '_' || c == '-' || c == '+' || c == '~'))
            return false;
    return true;
}

} // namespace

int list_installed_kernels(InstalledKernel *out, int max)
{
    TargetPath at;
    if (!resolve_in_target(MOUNT_ROOT, "usr/lib/modules", false, &at) ||
        at.kind != PathKind::directory || live_directory_of(at.inside))
        return 0;
    DIR *dir = opendir(at.live);
    if (!dir)
        return 0;
    int count = 0;
    while (const dirent *e = readdir(dir)) {
        if (count >= max || !plain_name(e->d_name, MODULES_NAME_SIZE))
            continue;
        InstalledKernel k{};
        format_text(k.version, sizeof k.version, "%s", e->d_name);
        char path[TARGET_PATH_SIZE];
        format_text(path, sizeof path, "usr/lib/modules/%s/vmlinuz", k.version);
        k.vmlinuz = target_has(path, PathKind::regular);
        format_text(path, sizeof path, "usr/lib/modules/%s/pkgbase", k.version);
        TargetPath base;
        bool has_base = resolve_in_target(MOUNT_ROOT, path, false, &base) &&
                        base.kind == PathKind::regular && !live_directory_of(base.inside);
        if (has_base) {
            if (std::FILE *fp = std::fopen(base.live, "re")) {
                char line[PKGBASE_SIZE + 2] = {};
                if (std::fgets(line, sizeof line, fp)) {
                    line[std::strcspn(line, "\n")] = '\0';
                    if (plain_name(line, PKGBASE_SIZE))
                        format_text(k.pkgbase, sizeof k.pkgbase, "%s", line);
                }
                std::fclose(fp);
            }
        }
        if (!k.vmlinuz && !has_base)
            continue; // modules of a removed kernel
        // Insertion keeps the list in name order.
        int i = count++;
        while (i > 0 && std::strcmp(out[i - 1].version, k.version) > 0) {
            out[i] = out[i - 1];
            --i;
        }
        out[i] = k;
    }
    closedir(dir);
    return count;
}

bool read_os_release(const char *key, char *out, std::size_t size)
{
    const std::size_t key_len = std::strlen(key);
    for (const char *file : {"etc/os-release", "usr/lib/os-release"}) {
        TargetPath at;
        if (!resolve_in_target(MOUNT_ROOT, file, false, &at) || at.kind != PathKind::regular)
            continue;
        std::FILE *fp = std::fopen(at.live, "re");
        if (!fp)
            continue;
        char line[LOG_LINE_SIZE];
        bool found = false;
        while (!found && std::fgets(line, sizeof line, fp)) {
            if (std::strncmp(line, key, key_len) != 0 || line[key_len] != '=')
                continue;
            char *value = line + key_len + 1;
            value[std::strcspn(value, "\n")] = '\0';
            std::size_t n = std::strlen(value);
            if (n >= 2 && (value[0] == '"' || value[0] == '\'') && value[n - 1] == value[0]) {
                value[n - 1] = '\0';
                ++value;
            }
            found = value[0] != '\0';
            if (found)
                format_text(out, size, "%s", value);
        }
        std::fclose(fp);
        if (found)
            return true;
    }
    return false;
}
