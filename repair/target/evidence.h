// What the target's files say of the tools it boots with. Each boot loader
// and initramfs generator looks for its own evidence and judges it; the
// choice is a walk over their tables. The decision is a pure function of
// what was found, so that a table can try it; the probes only look at files.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <string_view>

#include "loadmend.h"
#include "repair/repair.h"
#include "repair/target/target_path.h"

// What the target's files say, each a file or directory that was found.
struct ToolEvidence {
    bool esp = false;             // an ESP is mounted (the layout names one)
    bool grub_cfg = false;        // boot/grub/grub.cfg
    bool default_grub = false;    // etc/default/grub
    bool grub_package = false;    // grub in the pacman database
    bool sd_boot_image = false;   // EFI/systemd/systemd-bootx64.efi on the ESP
    bool loader_conf = false;     // loader/loader.conf on the ESP
    bool loader_entries = false;  // loader/entries/*.conf on the ESP or /boot
    bool bootctl = false;         // usr/bin/bootctl
    bool presets = false;         // etc/mkinitcpio.d/*.preset
    bool mkinitcpio = false;      // usr/bin/mkinitcpio
    bool dracut = false;          // usr/bin/dracut
    bool dracut_conf = false;     // etc/dracut.conf.d
    bool install_conf = false;    // etc/kernel/install.conf
    bool machine_id_dirs = false; // the ESP (or /boot) holds entries named by the machine-id
    bool kernel_install = false;  // usr/bin/kernel-install

    // What else says kernel-install makes the images (each empty or false
    // when not found).
    char install_layout[16] = {};     // layout= of etc/kernel/install.conf
    bool etc_install_plugins = false; // etc/kernel/install.d/*.install
    char dracut_plugin[64] = {};      // a dracut plug-in of kernel-install, not masked in /etc
    bool kernel_cmdline = false;      // etc/kernel/cmdline
    bool machine_id = false;          // etc/machine-id holds an id
    char install_package[64] = {};    // a kernel-install-* package in the pacman database

    bool limine_config = false;   // limine.conf or limine.cfg where Limine looks for it
    bool limine_package = false;  // limine in the pacman database
    bool limine_share = false;    // usr/share/limine
    bool limine_images = false;   // its BOOTX64.EFI or limine-bios.sys there
    // Where the configs are, for the log: "limine.conf on the ESP".
    char limine_configs[128] = {};
    // The EFI program of the first active firmware entry in BootOrder
    // ("\EFI\GRUB\grubx64.efi"); empty when none was read.
    char firmware_first[128] = {};
};

inline constexpr std::size_t TOOL_REASON_SIZE = 256;

// How far a tool's evidence goes: some of its files, its files and the
// program that keeps them (installed), or its menu or entries as well
// (configured). Unusable: what is there cannot be used, for the reason why.
enum class Standing { none, some, installed, configured };

struct Claim {
    Standing standing;
    bool usable;
    char why[TOOL_REASON_SIZE]; // the evidence, or why it cannot be used
};

// What a walk over a table's claims finds: the usable claims that go
// furthest (the first two of them), and an unusable one that goes further
// than any usable one, which then stands in the way of them all.
struct Walked {
    Standing best;  // of the usable claims
    int tops[2];    // indexes of the first two usable claims at best
    int top_count;  // how many usable claims are at best
    int blocker;    // an unusable claim beyond best, or -1
};

Walked walk_claims(const Claim *claims, int count);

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

bool target_has(const char *relative, PathKind kind);

// The ESP's path as the target names it, with what follows.
void on_esp(const TargetLayout &layout, const char *rest, char *out, std::size_t size);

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
