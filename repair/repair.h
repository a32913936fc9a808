// The repair pipeline: one worker thread runs a table of stages on one
// request, keeps a record of what it set up on the live system, and unwinds
// that record at the end.
#pragma once

#include <cstddef>

#include "loadmend.h"
#include "repair/target/target_path.h"

// Asks for the passphrase of an encrypted device into out, on the worker
// thread; attempt counts from 1 (above 1, the last one was wrong). False:
// the user cancelled. It may not keep the passphrase.
using PassphraseAsk = bool (*)(const char *device, int attempt, char *out, std::size_t size);

struct RepairRequest {
    char root[DEVICE_PATH_SIZE];
    char boot[DEVICE_PATH_SIZE]; // empty unless has_boot
    char efi[DEVICE_PATH_SIZE];  // empty unless has_efi
    int has_boot;
    int has_efi;
    PassphraseAsk ask_passphrase; // nullptr: an encrypted part cannot be opened
};

// Where the target's paths are mounted, below MOUNT_ROOT.
inline constexpr const char BOOT_DIR[] = "boot";
inline constexpr const char EFI_DIR[] = "boot/efi";

// Thread body. Owns and frees the request (allocated with calloc).
void *repair_worker(void *request);

// The log's first lines: the program's version, the live system, each
// chosen partition.
void log_header(const RepairRequest *request);

// --- what a stage says of itself -----------------------------------------

enum class Verdict { ok, warning, fatal };

inline constexpr std::size_t VERDICT_SIZE = 160;

struct Outcome {
    Verdict verdict;
    char summary[VERDICT_SIZE]; // short, for the end of the run; may be empty
};

Outcome stage_ok();
__attribute__((format(printf, 2, 3))) Outcome stage_outcome(Verdict verdict, const char *format,
                                                            ...);

// --- what the repair set up ----------------------------------------------

inline constexpr int MAX_RECORDED = 32;
inline constexpr std::size_t MOUNT_OPTIONS_SIZE = 128;

// mapping: a LUKS device opened, device its name below /dev/mapper;
// volume_group: one activated, device its name.
enum class SetUp { mount, mapping, volume_group };

struct RecordEntry {
    SetUp kind;
    char device[DEVICE_PATH_SIZE];    // as mount was given it
    char point[TARGET_PATH_SIZE];     // the live path mounted on; empty unless a mount
    char options[MOUNT_OPTIONS_SIZE]; // "-o" of mount, or empty
};

// In the order set up; teardown unwinds it from the end.
struct TargetRecord {
    RecordEntry entries[MAX_RECORDED];
    int count;
};

// Where the target's parts are mounted, as the mount stages found them (from
// the chosen partitions and the target's own fstab). Paths are relative to
// the target's root, as BOOT_DIR is.
struct TargetLayout {
    char esp[TARGET_PATH_SIZE];            // "boot", "efi" or "boot/efi"; empty: no ESP mounted
    char esp_device[DEVICE_PATH_SIZE];     // the ESP's device, as mounted
    bool boot_separate;                    // a /boot file system of its own is mounted
    char root_subvolume[TARGET_PATH_SIZE]; // btrfs: the subvolume mounted as /; empty otherwise
};

// An encrypted part of the target as the repair found and opened it.
inline constexpr std::size_t VOLUME_GROUP_SIZE = 128;
struct OpenedPart {
    bool encrypted;
    char luks[DEVICE_PATH_SIZE];          // the LUKS partition chosen
    char mapped[DEVICE_PATH_SIZE];        // its open device, /dev/mapper/…
    char uuid[40];                        // the LUKS header's
    int version;                          // 1 or 2
    bool grub_can_open;                   // LUKS1, or LUKS2 with PBKDF2 slots only
    bool was_open;                        // opened before the repair; left open
    char volume_group[VOLUME_GROUP_SIZE]; // LVM inside; empty: none
};

// What the target boots with, decided from its own files.
enum class Loader { grub, systemd_boot, limine };
enum class Generator { mkinitcpio, dracut, kernel_install };

struct TargetTools {
    Loader loader;
    Generator generator;
    // The system boots unified kernel images its generator makes, and no
    // loader entries.
    bool uki = false;
};

// One repair as it runs: the request, the record and each stage's outcome.
inline constexpr int MAX_STAGES = 16;
inline constexpr int MAX_GRUB_IDS = 4;
inline constexpr std::size_t GRUB_ID_SIZE = 64; // "manjaro", as EFI/<id> names it

struct RepairRun {
    const RepairRequest *request;
    bool read_only; // a check: mounts read-only, and nothing is written to the target
    TargetRecord record;
    TargetLayout layout;
    TargetTools tools; // GRUB and mkinitcpio until found otherwise
    Outcome outcomes[MAX_STAGES];
    int stages_run;
    struct {
        bool placed; // stage 7 found a place for GRUB's files
        char dir[TARGET_PATH_SIZE];
        // UEFI: the ids GRUB was installed under, the firmware's first first.
        char efi_ids[MAX_GRUB_IDS][GRUB_ID_SIZE];
        int efi_id_count;
    } grub;
    // The encrypted root and /boot, opened before the mount stages.
    struct {
        OpenedPart root, boot;
    } opened;
    // What the boot chain check found; no check, no verdict.
    struct {
        bool checked;
        int problems;
        char first[VERDICT_SIZE];
    } boot;
    // The installed packages as the kernel stage left them: the boot chain
    // check names any it could not make whole.
    struct {
        bool checked;                  // the local database was read
        int damaged;                   // packages found damaged before the reinstall
        int still;                     // packages still damaged after it
        char names[VERDICT_SIZE];      // the damaged ones, "linux, libdemo, demo", cut to fit
        char still_text[VERDICT_SIZE]; // "glibc is still damaged (37 files)"; empty when none is
    } packages;
    // A file system that had no room for a boot image the system needs:
    // "/boot (/dev/sdb1) is full: ...", for the verdict; empty when none.
    struct {
        char full[VERDICT_SIZE];
    } space;
};

// Mounts device on the target's relative path (MOUNT_ROOT itself when it is
// empty), resolved inside the target, with mount's options (may be empty),
// and records it. True when mount exited 0; a refused mount point has
// logged its line.
bool mount_on_target(RepairRun *run, const char *device, const char *relative, const char *options);

// Unmounts what the record holds, last first, and forgets it. Mounts below
// MOUNT_ROOT go together, with a lazy fallback for what is still busy.
void tear_down_target(RepairRun *run);

// --- the stages -------------------------------------------------------------

// A row of the stage table. The runner logs "\n[i/N] " and the heading when
// there is one (a stage whose heading depends on the request logs its own
// through stage_heading), runs the stage, and posts progress once it is done
// unless it was fatal.
struct StageContext {
    int number;
    int total;
};

using StageFunction = Outcome (*)(RepairRun *run, const StageContext &at);

struct Stage {
    const char *heading; // nullptr: the stage logs its own
    StageFunction run;
    double progress; // posted once the stage is done; 0 posts nothing
};

// The heading line of the stage at, as the runner writes it.
__attribute__((format(printf, 2, 3))) void stage_heading(const StageContext &at, const char *format,
                                                         ...);

// Runs rows as stages first..first+count-1 of total on run, stopping after a
// fatal one. Returns the number of the first stage not run.
int run_stage_rows(RepairRun *run, const Stage *rows, int count, int first, int total);

// The layout a request alone implies, before any fstab is read: the ESP at
// EFI_DIR when one was chosen, /boot separate when one was chosen.
void layout_from_request(const RepairRequest *request, TargetLayout *layout);

// Tests: stages first to last of the whole table alone, numbered and headed
// as in a full repair, on a run of their own (its layout from the request).
void run_stages_alone(const RepairRequest *request, int first, int last);
// Tests: the boot loader's stages alone.
void install_bootloader(const RepairRequest *request);
// Tests: the mount stages (1 to 3) alone, numbered as in a full repair;
// layout is what they leave for the later stages. Unwinds what they mounted.
// False when one was fatal.
bool mount_target_alone(const RepairRequest *request, TargetLayout *layout);
