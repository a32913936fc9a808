// The firmware's boot entries as `efibootmgr -v` lists them. Parsing only:
// nothing is logged or run. The listing is outside input, so every value is
// cut to its buffer and flagged.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// --- the firmware's boot entries --------------------------------------------

inline constexpr std::size_t FIRMWARE_LABEL_SIZE = 128;
inline constexpr std::size_t FIRMWARE_PATH_SIZE = 256;
inline constexpr std::size_t FIRMWARE_ID_SIZE = 40; // a GPT partition's GUID
inline constexpr int MAX_FIRMWARE_ENTRIES = 32;
inline constexpr int MAX_BOOT_ORDER = 128;
inline constexpr std::size_t BOOT_NUMBER_SIZE = 5; // "0003"

struct FirmwareEntry {
    char number[5]; // "0003"
    bool active;    // "*" after the number
    char label[FIRMWARE_LABEL_SIZE];
    char partuuid[FIRMWARE_ID_SIZE]; // from HD(n,GPT,<guid>,...); empty for MBR or none
    char file[FIRMWARE_PATH_SIZE];   // "\EFI\Tessaline\grubx64.efi" as listed; empty for none
};

struct FirmwareEntries {
    FirmwareEntry entries[MAX_FIRMWARE_ENTRIES];
    int count;
    bool has_boot_order;
    char boot_order[FIRMWARE_LABEL_SIZE]; // as listed, cut to fit: for the log
    bool cut;                             // an entry did not fit and was dropped
    char boot_current[BOOT_NUMBER_SIZE];  // empty when not listed
    // BootOrder's numbers in its order. Unreadable when it held anything but
    // four hex digits between commas, more than fit, or its line was cut:
    // such an order cannot be written back whole.
    char order[MAX_BOOT_ORDER][BOOT_NUMBER_SIZE];
    int order_count;
    bool order_unreadable;
};

// Adds what one line of `efibootmgr -v` says (its line break may be left
// on). Both the File(\...) form of older versions and the bare \... form
// after the HD(...) node of newer ones are read.
void add_efibootmgr_line(const char *line, FirmwareEntries *out);

// Every line of in, into out (cleared first). A line longer than the
// parser reads is taken by its start; a BootOrder so cut is unreadable.
void parse_efibootmgr(std::FILE *in, FirmwareEntries *out);

// Whether entry starts loader ("\EFI\Tessaline\grubx64.efi"; FAT ignores
// case and either slash may be listed) on the partition partuuid. An empty
// partuuid, or an entry that names none, matches by file alone.
bool firmware_entry_starts(const FirmwareEntry &entry, const char *loader, const char *partuuid);

// --- reading them on the live system -------------------------------------------

enum class FirmwareEntryState { found, missing, no_variables, not_uefi };

// Lists the firmware's entries (`efibootmgr -v`, logged) and logs whether
// one starts loader ("\EFI\Tessaline\grubx64.efi") on the partition
// esp_device (matched by PARTUUID when it has one; may be empty).
FirmwareEntryState log_firmware_entry(const char *loader, const char *esp_device);

// The EFI program ("\EFI\GRUB\grubx64.efi") of the first active entry in
// BootOrder, read quietly; false when none is.
bool first_firmware_program(char *out, std::size_t size);
