// What a Limine config says: its entries, in the syntax of limine.conf
// ("/Entry", "key: value") or of the older limine.cfg (":Entry",
// "KEY=value"), and the paths its entries name. Pure reads of a file that
// is not trusted: every value is cut to its buffer and the cut flagged.
#pragma once

#include <cstddef>
#include <cstdio>

inline constexpr std::size_t LIMINE_TITLE_SIZE = 128;
inline constexpr std::size_t LIMINE_PATH_SIZE = 256;
inline constexpr std::size_t LIMINE_CMDLINE_SIZE = 2048; // x86's COMMAND_LINE_SIZE
inline constexpr std::size_t LIMINE_PROTOCOL_SIZE = 32;
inline constexpr std::size_t LIMINE_LINE_SIZE = 4096;
inline constexpr int MAX_LIMINE_MODULES = 4; // microcode (two vendors) first, then the image
inline constexpr int MAX_LIMINE_ENTRIES = 64;
inline constexpr int MAX_LIMINE_MACROS = 32;
inline constexpr int MAX_LIMINE_DEPTH = 16;

enum class LimineSyntax {
    current, // limine.conf: "/Entry", "//Sub entry", "key: value"
    legacy,  // limine.cfg: ":Entry", "::Sub entry", "KEY=value"
};

enum class LimineProtocol { none, linux_kernel, efi, chainload, limine, multiboot, other };

struct LimineEntry {
    char title[LIMINE_TITLE_SIZE]; // without its slashes (colons) and "+"
    int depth;                     // 1 for "/Entry", 2 for "//Sub entry"
    bool expanded;                 // "/+Entry": a directory shown open
    bool directory;                // entries deeper than it follow: it boots nothing itself
    LimineProtocol protocol;
    char protocol_name[LIMINE_PROTOCOL_SIZE]; // as written, macros expanded
    // linux: path: or kernel_path:; efi and chainloads: path: or image_path:
    char path[LIMINE_PATH_SIZE];
    char modules[MAX_LIMINE_MODULES][LIMINE_PATH_SIZE]; // module_path:, in order
    int module_count;
    char cmdline[LIMINE_CMDLINE_SIZE]; // cmdline: or kernel_cmdline:
    int line;                          // of its title line, from 1
    bool cut;                          // a value or a module did not fit
};

struct LimineConfig {
    LimineSyntax syntax;
    LimineEntry entries[MAX_LIMINE_ENTRIES];
    int count;
    int dropped;          // entries past MAX_LIMINE_ENTRIES, not stored
    bool other_syntax;    // title lines of the other syntax stand in the file
    bool undefined_macro; // a ${NAME} nothing defined, taken as empty
    bool cut;             // a line was longer than LIMINE_LINE_SIZE, or a macro was dropped
};

// Reads a whole config in the given syntax into out (cleared first).
// Comments are lines starting with "#"; "${NAME}=value" lines define
// macros, which are expanded in every later value and title, as are the
// built-in ${ARCH} ("x86-64") and ${FW_TYPE} ("UEFI" or "BIOS", from uefi).
// Keys are taken in any case. A repeated key replaces the earlier value,
// except module_path, which adds one.
void parse_limine_config(std::FILE *in, LimineSyntax syntax, bool uefi, LimineConfig *out);

// "linux" -> linux_kernel; "efi", "efi_chainload" -> efi; "bios",
// "bios_chainload", "chainload" -> chainload; in any case.
LimineProtocol limine_protocol(const char *name);

// --- paths ---------------------------------------------------------------------

enum class LimineResource {
    boot,    // boot(): the partition the config was read from; boot(N): partition N of its disk
    hdd,     // hdd(d:p): partition p of the firmware's drive d
    odd,     // odd(d:p): an optical drive
    guid,    // guid(...) or uuid(...): a partition GUID or a file system's UUID
    fslabel, // fslabel(...)
    tftp,    // tftp(...): over the network
    bare,    // "/path" with no resource: boot()'s
};

inline constexpr std::size_t LIMINE_HASH_SIZE = 129; // BLAKE2B, 128 hex digits

struct LimineUri {
    LimineResource resource;
    char argument[LIMINE_PATH_SIZE]; // within the parentheses: "", "2", "1:2", a GUID, a label
    char path[LIMINE_PATH_SIZE];     // on the partition, from its root: "/vmlinuz-linux"
    char hash[LIMINE_HASH_SIZE];     // after a "#" ending the path, or empty
    bool compressed;                 // a leading "$" (older releases: gzip)
};

// Reads text as "resource(argument):/path" (releases 6 and later), as
// "resource://argument/path" (older ones) or as a bare "/path". A "#" and
// 128 hex digits at the end are the file's hash; any other "#" is part of
// the name. False, with why set ("names an unknown resource"), when text
// is none of these or does not fit.
bool parse_limine_uri(const char *text, LimineUri *out, char *why, std::size_t why_size);

// The path on its partition without "." and "..", each ".." taking off the
// component before it, into out ("/" for the root). False when a ".."
// would climb above the partition's root or out is too small.
bool normalize_limine_path(const char *path, char *out, std::size_t size);
