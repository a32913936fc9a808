// What the firmware and the ESP offer to boot: the firmware's boot entries
// as `efibootmgr -v` lists them, and the loader entries of the ESP (or of
// an XBOOTLDR partition). Parsing and listing: nothing is logged or run.
// Both read outside input, so every value is cut to its buffer and flagged.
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

// --- loader entries -----------------------------------------------------------

inline constexpr std::size_t BLS_FIELD_SIZE = 256;
inline constexpr std::size_t BLS_OPTIONS_SIZE = 2048; // x86's COMMAND_LINE_SIZE
inline constexpr int MAX_BLS_INITRDS = 4; // microcode (two vendors) first, then the image

// A type 1 entry as systemd-boot reads it: "key value" lines and "#"
// comments; a repeated key replaces the earlier value, except initrd, which
// adds one, and options, which are joined with a blank.
struct BlsEntry {
    char title[BLS_FIELD_SIZE];
    char version[BLS_FIELD_SIZE];
    char machine_id[BLS_FIELD_SIZE];
    char sort_key[BLS_FIELD_SIZE];
    char linux_path[BLS_FIELD_SIZE]; // empty when there is none
    char efi[BLS_FIELD_SIZE];        // an EFI program in place of a kernel
    char initrds[MAX_BLS_INITRDS][BLS_FIELD_SIZE];
    int initrd_count;
    char options[BLS_OPTIONS_SIZE];
    bool cut; // a line, a value or an initrd did not fit
};

void parse_bls_entry(std::FILE *in, BlsEntry *out);

inline constexpr int MAX_LOADER_ENTRIES = 64;

// The entry files of a loader/entries directory (a live path), as
// systemd-boot takes them: "*.conf" in any case, hidden ones passed over,
// sorted by name; at most MAX_LOADER_ENTRIES.
std::vector<std::string> loader_entry_names(const char *live_dir);
