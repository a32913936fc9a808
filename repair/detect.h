// Which boot loader and which initramfs generator the installed system
// uses, decided from its own files. The decision is a pure function of what
// was found, so that a table can try it; the probe only looks at files.
#pragma once

#include <cstddef>

#include "repair/repair.h"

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
};

inline constexpr std::size_t TOOL_REASON_SIZE = 256;

struct ToolChoice {
    TargetTools tools;
    bool loader_fallback;    // nothing, or disagreeing evidence: GRUB by default
    bool generator_fallback; // likewise mkinitcpio
    char loader_why[TOOL_REASON_SIZE];
    char generator_why[TOOL_REASON_SIZE];
};

// The decision. systemd-boot needs its files on an ESP and the target's
// bootctl. When GRUB has a menu too, the one with a configuration wins: a
// grub.cfg beside systemd-boot's loader entries is a disagreement (GRUB, by
// default); a grub.cfg beside a bare loader.conf is GRUB's. kernel-install
// wins over dracut, which its plugins call, when its configuration or its
// entries are there; mkinitcpio presets beside dracut are a disagreement.
ToolChoice choose_tools(const ToolEvidence &found);

// Looks at the target under MOUNT_ROOT, every path resolved inside it, with
// the ESP where layout says.
ToolEvidence probe_target_tools(const TargetLayout &layout);

// Fills run->tools from the target's files and logs what was found and why.
void detect_target_tools(RepairRun *run);

// The machine-id of the target (32 lower-case hex digits), or false.
bool read_machine_id(char *out, std::size_t size);

// --- the installed kernels ---------------------------------------------------

inline constexpr int MAX_KERNELS = 16;
inline constexpr std::size_t MODULES_NAME_SIZE = 128;
inline constexpr std::size_t PKGBASE_SIZE = 64;

// One directory of /usr/lib/modules that holds a kernel: its vmlinuz, or
// the pkgbase file that names the package it came from.
struct InstalledKernel {
    char version[MODULES_NAME_SIZE]; // the directory's name
    char pkgbase[PKGBASE_SIZE];      // empty without a pkgbase file, or an odd one
    bool vmlinuz;                    // usr/lib/modules/<version>/vmlinuz is a file
};

// The target's installed kernels in name order; at most max. A name that is
// no plain file name (a blank, a "/", a leading dot) is passed over.
int list_installed_kernels(InstalledKernel *out, int max);

// The value of os-release's key (ID, PRETTY_NAME), quotes removed, or false.
bool read_os_release(const char *key, char *out, std::size_t size);
