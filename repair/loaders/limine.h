// Limine on the target: what its files say (its config, its package, the
// images the package ships), where its entries' paths lead among the
// target's partitions, the entries checked as loader entries are, and the
// loader put back from the target's own files, never the live system's.
#pragma once

#include <cstddef>
#include <functional>

#include "repair/verify/boot_chain.h"
#include "repair/verify/checks.h"
#include "repair/efi/firmware.h"
#include "repair/loaders/limine_config.h"
#include "repair/target/partition_info.h"
#include "repair/repair.h"
#include "repair/target/target_path.h"

// Where the repair keeps Limine on the ESP when no firmware entry says.
inline constexpr const char LIMINE_EFI_IMAGE[] = "EFI/limine/BOOTX64.EFI";
// What the limine package ships, in the target.
inline constexpr const char LIMINE_SHARE_EFI[] = "usr/share/limine/BOOTX64.EFI";
inline constexpr const char LIMINE_SHARE_BIOS[] = "usr/share/limine/limine-bios.sys";

// --- the target's partitions ------------------------------------------------------

inline constexpr int MAX_LIMINE_PARTITIONS = 8;

struct LiminePartition {
    FsIdentity id;                // device, UUID, PARTUUID, label, type; empty when unknown
    char mount[TARGET_PATH_SIZE]; // below MOUNT_ROOT: "" for the root, "boot", "efi"
    char disk[DEVICE_PATH_SIZE];  // the whole disk holding it; empty when unknown
    int number;                   // its partition number on that disk; 0 when unknown
    int drive;                    // the firmware's drive number, for hdd(); 0 when unknown
    bool esp;
};

struct LiminePartitions {
    LiminePartition list[MAX_LIMINE_PARTITIONS];
    int count;
    int root; // the chosen root's row; -1 when none
};

// The partition's number from its device name ("/dev/sda2", "/dev/nvme0n1p2"
// -> 2); 0 for a whole disk ("/dev/nvme0n1", "/dev/loop0") or another name.
int partition_number_of(const char *device);

// The partitions of layout, each as blkid probes its device (an empty
// device leaves its identity empty): the ESP, a /boot of its own that is
// not the ESP, and the root.
void limine_partitions(const TargetLayout &layout, const char *root_device, const char *boot_device,
                       LiminePartitions *out);

// --- what the target's files say ----------------------------------------------------

inline constexpr int MAX_LIMINE_CONFIGS = 12;
inline constexpr std::size_t LIMINE_VERSION_SIZE = 64;
inline constexpr std::size_t LIMINE_TOOL_SIZE = 32;

struct LimineConfigFile {
    int partition;               // its row
    char path[LIMINE_PATH_SIZE]; // on the partition, spelled as found: "/EFI/limine/limine.conf"
    TargetPath at;
    LimineSyntax syntax; // limine.conf current, limine.cfg legacy
};

struct LimineEvidence {
    LimineConfigFile configs[MAX_LIMINE_CONFIGS]; // partition by partition, in Limine's order
    int config_count;
    bool package;                              // limine-<version> in the pacman database
    char package_version[LIMINE_VERSION_SIZE]; // "8.6.0-1"
    bool share_dir;                            // /usr/share/limine
    bool efi_image;                            // /usr/share/limine/BOOTX64.EFI
    bool bios_sys;                             // /usr/share/limine/limine-bios.sys
    bool program;                              // /usr/bin/limine
    char entry_tool[LIMINE_TOOL_SIZE]; // the program in /usr/bin that writes the entries, or empty
    bool entry_hook; // a limine post hook of mkinitcpio: each image built writes its entries
};

// Looks on each partition's mount for limine.conf and limine.cfg at its
// root and in limine/, boot/, boot/limine/, EFI/limine/ and EFI/BOOT/, in
// any case on a FAT; a file below another row's mount is that row's. Then
// the package, /usr/share/limine and the entry tooling of the target. Every
// path is resolved inside the target.
void probe_limine(const LiminePartitions &parts, LimineEvidence *out);

// What was found, for the log line of the detection: "limine.conf on the
// ESP, the limine package, /usr/share/limine". Empty when nothing was.
void describe_limine(const LimineEvidence &found, const LiminePartitions &parts, char *out,
                     std::size_t size);

// The configs alone: "limine.conf on the ESP, limine.cfg on /boot".
void describe_limine_configs(const LimineEvidence &found, const LiminePartitions &parts, char *out,
                             std::size_t size);

// A config of Limine, and the package or the images it ships to put the
// loader back from.
bool limine_set_up(const LimineEvidence &found);

// "8.6.0-1" -> 8, "1:9.0-1" -> 9; 0 when it starts with no number.
int limine_major_version(const char *version);

// The config Limine reads: on UEFI one on the ESP, in loader_dir (the
// directory of the EFI program that runs, "EFI/limine"; may be empty)
// first; on BIOS the first of the partitions in the order of their
// numbers. limine.conf before limine.cfg. -1 when there is none.
int limine_config_in_use(const LimineEvidence &found, const LiminePartitions &parts, bool uefi,
                         const char *loader_dir);

// --- where an entry's path leads ------------------------------------------------------

enum class LimineLookup {
    found,       // at names the file, whether it exists or not
    refused,     // why says what stops Limine, or the check, from reaching it
    not_checked, // on something no check can look at from here (the network, a CD)
};

inline constexpr std::size_t LIMINE_WHY_SIZE = 160;

struct LimineFile {
    LimineLookup result;
    int partition; // its row; -1 when none
    TargetPath at;
    char why[LIMINE_WHY_SIZE]; // follows the path in a log line: "names no partition of the target"
};

// Resolves uri from a config read on row boot_partition: the partition it
// names (boot() that one; boot(N) partition N of its disk; guid() and
// uuid() a PARTUUID or a file system UUID; fslabel() a label; hdd(d:p) by
// the rows' drive numbers), then the path below that partition's mount,
// "." and ".." taken as names and never above its root, each component in
// any case on a FAT. A symbolic link is never followed on a FAT, and never
// off its partition elsewhere.
void locate_limine_file(const char *uri, const LiminePartitions &parts, int boot_partition,
                        LimineFile *out);

// --- the checks ------------------------------------------------------------------------------

struct PeFacts {
    bool pe;            // a DOS stub pointing at "PE\0\0"
    bool signature;     // its certificate table is not empty: signed for Secure Boot
    bool linux_section; // a ".linux" section: a unified kernel image
};

// Reads at most the headers and the section table, each length checked.
PeFacts read_pe_facts(const char *live);

struct LimineCheckTarget {
    const LiminePartitions *parts;
    int boot_partition;               // the config's row
    bool uefi;                        // ${FW_TYPE}
    char subvolume[TARGET_PATH_SIZE]; // the btrfs subvolume mounted as the root ("/@"), or empty
};

// Where the checks say what they found: each line as the boot chain check
// words it ("/boot/vmlinuz-linux is a kernel image, version ..."), without
// "[OK]" or "[PROBLEM]".
struct LimineReport {
    std::function<void(const char *text)> ok;
    std::function<void(const char *text)> problem;
    // A protocol: efi entry whose file is an EFI program; uki when it has a
    // .linux section. The check of a unified kernel image is called here.
    std::function<void(const LimineEntry &entry, const TargetPath &image, bool uki)> chainload;
};

// Checks each entry of config (shown: its name in the lines) as loader
// entries are: a linux entry's kernel (its boot header and the modules of
// its version), each module as an initramfs, and root= and rootflags=
// against the chosen root; an efi entry's file as an EFI program. Returns
// how many entries name a kernel or an EFI program to start.
int check_limine_entries(const LimineConfig &config, const char *shown,
                         const LimineCheckTarget &target, const LimineReport &report);

// Reads the config at index of found, says when Limine will not read it
// (the old limine.cfg under Limine 8 or later, or a file in the other
// syntax), and checks its entries.
int check_limine_config(const LimineEvidence &found, int index, const LimineCheckTarget &target,
                        const LimineReport &report);

// --- putting the loader back -----------------------------------------------------------

// A firmware entry that starts Limine from the ESP mounted at esp
// (partuuid may be empty): its label or its file names Limine, in any
// case, or its file is, byte for byte, the target's BOOTX64.EFI.
bool find_limine_firmware_entry(const FirmwareEntries &listed, const char *esp,
                                const char *partuuid, FirmwareEntry *out);

// The firmware's "\EFI\Limine\x.efi" as a path on the ESP ("EFI/Limine/x.efi");
// false for no plain path (empty, "..", ".").
bool esp_relative_loader(const char *file, char *out, std::size_t size);

// Copies the target's /usr/share/limine/BOOTX64.EFI to loader on the ESP
// mounted at esp (LIMINE_EFI_IMAGE when empty, or when it is the fallback
// path itself), through a file written beside it. A link or a directory at
// the name, or a path through a link, is refused; a signed loader is never
// replaced by an unsigned one. The fallback path gets a copy, with its
// backup rules, when no firmware entry starts the loader (entry_starts_it
// false, or the entry is for the fallback path), or when it held a copy of
// the loader already. Logs each step; true when the loader was written and
// the firmware can reach it.
bool install_limine_uefi(const char *esp, const char *loader, bool entry_starts_it);

// Copies the target's limine-bios.sys beside the config at index of found.
bool place_limine_bios_sys(const LimineEvidence &found, const LiminePartitions &parts, int index);

// "chroot <root> /usr/bin/limine bios-install <disk> [<partition>] 2>&1",
// disk quoted; partition is the GPT partition that takes stage 2, 0 for
// none. False when it does not fit.
bool limine_bios_install_command(const char *disk, int partition, char *out, std::size_t size);

// The target's own limine writes its BIOS boot code to disk, in the
// chroot. -1, logged, when the target has no /usr/bin/limine.
int run_limine_bios_install(const char *disk, int partition);

// A firmware entry "Limine" for loader (ESP-relative) on partition number
// of disk, through the live system's efibootmgr.
int register_limine_firmware_entry(const char *disk, int partition, const char *loader);

enum class ToolRun { absent, ok, failed };

// Runs the target's own entry tool in the chroot, when it has one and no
// mkinitcpio hook has written the entries with the images. Logs why not.
ToolRun keep_limine_entries(const LimineEvidence &found);

// --- the stages and the driver --------------------------------------------------------

// UEFI whenever an ESP is mounted, BIOS without one; both when the live
// system was started in BIOS mode and the target keeps limine-bios.sys
// where Limine's BIOS stage looks for it.
struct LimineModes {
    bool uefi;
    bool bios;
};

LimineModes limine_modes(const TargetLayout &layout, const LimineEvidence &found,
                         const LiminePartitions &parts);

// Where Limine's EFI program is on the ESP: the file of the firmware entry
// that starts it (read quietly, on a UEFI live system), else
// LIMINE_EFI_IMAGE, which is also where an entry for the fallback path
// has the loader copied from.
void limine_loader_place(const TargetLayout &layout, char *out, std::size_t size);

// The three rows; the boot chain check follows them.
int limine_stages(const Stage **rows);

Outcome install_limine(RepairRun *run, const StageContext &at);
Outcome update_limine_entries(RepairRun *run, const StageContext &at);
Outcome count_limine_entries(RepairRun *run, const StageContext &at);
