// A type 1 loader entry as systemd-boot reads it, and the listing of a
// loader/entries directory. Parsing and listing only: nothing is logged or run.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>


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

// Whether the entry's kernel is the installed kernel version (from pkgbase,
// may be empty): its version line, a path component (kernel-install's
// /<machine-id>/<version>/linux) or the image's name (vmlinuz-<pkgbase>).
bool entry_names_kernel(const BlsEntry &entry, const char *version, const char *pkgbase);
