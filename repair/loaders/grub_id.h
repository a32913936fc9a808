// The id GRUB lives under on the ESP (EFI/<id>/grubx64.efi) and in the
// firmware's entry. The system's own tools keep updating the copy under its
// own id, so a repair that installed under another would leave the firmware
// starting a core that no longer matches the modules in /boot/grub after
// the next GRUB update. The target's id is found from its ESP, its firmware
// entries and its /etc/default/grub; the repair's own only when it has none.
#pragma once

#include <cstddef>
#include <cstdio>

#include "repair/target/partition_info.h"
#include "repair/repair.h"

// Whether id, read from the target, can stand as one directory of the ESP's
// EFI/ and in grub-install's command line: printable ASCII without / \ : * ?
// " < > |, not "." or "..", no leading or trailing dot or blank, and shorter
// than GRUB_ID_SIZE.
bool safe_grub_id(const char *id);

// What grub-install makes of GRUB_DISTRIBUTOR when it is given no id: the
// value up to its first blank, A to Z in lower case. False when that is
// empty or not a safe id.
bool grub_id_from_distributor(const char *value, char *id, std::size_t size);

enum class DistributorKind { unset, literal, unusable };

inline constexpr std::size_t DISTRIBUTOR_SIZE = 256;

// GRUB_DISTRIBUTOR as the shell would leave it after sourcing the files.
struct GrubDistributor {
    DistributorKind kind;
    char value[DISTRIBUTOR_SIZE]; // literal: the value as the shell reads it
    char file[TARGET_PATH_SIZE];  // where it was set last, as the target names it
    const char *why;              // unusable: why, for the log
};

// Takes the assignments of GRUB_DISTRIBUTOR in one file of shell text (file
// names it for the log); the last one wins. A value the shell would have to
// compute (a $, a backquote, a backslash, an unclosed quote, more words) is
// never run: it is unusable.
void read_distributor_assignments(std::FILE *in, const char *file, GrubDistributor *out);

// The target's value: /etc/default/grub, then /etc/default/grub.d/*.cfg in
// name order, which grub-install sources in that order. Each resolved
// inside the target; a file that is not a regular one is passed over.
GrubDistributor target_grub_distributor();

// Where an ESP's GRUB reads its files, as its image (or the grub.cfg beside
// it) names them, against the target's own GRUB file system.
struct GrubHome {
    char uuid[FS_ID_SIZE]; // the file system holding /boot/grub; empty when unknown
    int partition;         // its partition number on the ESP's disk; -1 when elsewhere
};

enum class GrubOwner { unknown, target, other };

// Reads in (a binary image or a grub.cfg) for "search.fs_uuid UUID",
// "--fs-uuid UUID" and a prefix "(,gptN)" or "(,msdosN)", which grub-install
// embeds when GRUB's files are on the ESP's own disk. Target when one of
// them is home's, other when some name another place and none home's.
GrubOwner grub_owner(std::FILE *in, const GrubHome &home);

// EFI/<id>/grubx64.efi, and the firmware's \EFI\<id>\grubx64.efi.
void grub_efi_image(const char *id, char *out, std::size_t size);
void grub_firmware_loader(const char *id, char *out, std::size_t size);

// grub-install copies its core over the old EFI program in place, which a
// FAT mounted through FUSE refuses and which, cut short, leaves half a loader
// where the firmware looks. The old one is moved beside it first
// ("grubx64.efi.loadmend-old"; one left by a repair that was killed is put
// back first when the program itself is missing), and afterwards removed
// once a new one is there, else put back. One that cannot be moved stays.
void set_grub_image_aside(const char *esp, const char *id);
void settle_grub_image(const char *esp, const char *id);

// Finds the ids the target's GRUB lives under on the ESP mounted at the
// run's layout.esp, logs each with why it was chosen, and stores them in
// run->grub.efi_ids: the one the firmware should start first, then the
// other copies to refresh. BOOTLOADER_ID when the target has none. Returns
// the count, at least 1.
int choose_grub_ids(RepairRun *run);

