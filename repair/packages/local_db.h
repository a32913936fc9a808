// The target's local package database, read from the live side below a
// root: each package's desc, its backup list and its mtree, the file list
// with sizes and digests that makepkg wrote. Every path is resolved inside
// the target, and nothing read is believed: a damaged entry is reported as
// damaged, never read as something else.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char LOCAL_DB_DIR[] = "/var/lib/pacman/local";
inline constexpr char PACKAGE_CACHE_DIR[] = "/var/cache/pacman/pkg";

inline constexpr std::size_t PACKAGE_NAME_SIZE = 128;
inline constexpr std::size_t PACKAGE_VERSION_SIZE = 128;
inline constexpr std::size_t PACKAGE_ARCH_SIZE = 32;
inline constexpr std::size_t ENTRY_NAME_SIZE = 256; // one directory name

// One directory of the local database.
struct PackageEntry {
    char entry[ENTRY_NAME_SIZE]; // "glibc-2.40-1"
    char name[PACKAGE_NAME_SIZE];
    char version[PACKAGE_VERSION_SIZE]; // [epoch:]pkgver-pkgrel
    char arch[PACKAGE_ARCH_SIZE];       // empty when desc names none
    bool desc_ok;                       // false: desc is missing or damaged, and name and version
                                        // come from the directory's name
};

// The names of the database's entry directories, sorted. False when the
// database itself cannot be read (missing, or not inside the target).
bool list_local_entries(const char *root, std::vector<std::string> *entries);

// Whether name could be a package's name as pacman allows it.
bool is_package_name(std::string_view name);

// Reads the entry's desc into out, and the backup list (paths without the
// leading "/") from desc or files, wherever the database keeps it. An entry
// whose desc cannot be read or does not match its directory still fills
// name and version from the directory's name, with desc_ok false. False
// when not even the directory's name gives a package.
bool read_package_entry(const char *root, const char *entry, PackageEntry *out,
                        std::vector<std::string> *backup);

// Splits a directory name "name-pkgver-pkgrel" as pacman forms it.
bool split_entry_name(std::string_view entry, PackageEntry *out);

enum class MtreeRead { ok, missing, damaged };

// The entry's mtree, decompressed. missing: the entry has none, as very old
// packages do; damaged: it is there but cut short, empty or not gzip.
MtreeRead read_package_mtree(const char *root, const char *entry, std::string *text);

// One regular file of an mtree, as the package installed it.
struct MtreeFile {
    std::string path; // "/usr/lib/libc.so.6", escapes decoded
    long long size;   // -1 when the line names none
    char sha256[65];  // empty when the line names none
};

// Walks the regular files of an mtree text line by line, with the /set and
// /unset defaults applied and the package's own metadata (.PKGINFO and the
// like) left out. Lines it cannot read are counted and passed over.
struct MtreeCursor {
    std::string_view rest;
    bool set_file;        // the /set default type is file
    long long set_size;   // -1 when none
    std::string set_hash; // empty when none
    int bad_lines;
};

void mtree_start(MtreeCursor *cursor, std::string_view text);
bool mtree_next_file(MtreeCursor *cursor, MtreeFile *file);

// The mtree's escapes (\ooo octal, \\, \s and the C letters) decoded into
// out, with a leading "/" in place of "./". False on a path that is not
// below "./" or escapes that do not decode.
bool decode_mtree_path(std::string_view word, std::string *out);

// What the target's pacman.conf says of files that are not the package's
// to check: NoExtract (never written) and NoUpgrade (kept as the user has
// them), as patterns in their order.
struct FileRules {
    std::vector<std::string> no_extract;
    std::vector<std::string> no_upgrade;
};

// The [options] of the target's /etc/pacman.conf; a missing file gives none.
void read_file_rules(const char *root, FileRules *rules);
// Reads the rules from a pacman.conf text.
void parse_file_rules(std::string_view conf, FileRules *rules);

// Whether path (without the leading "/") matches the patterns as pacman
// matches them: the last matching pattern decides, and "!" negates it.
bool matches_file_patterns(const std::vector<std::string> &patterns, const char *path);

// Reads a whole regular file of the target (resolved inside it, no link at
// its end) of at most limit bytes into out. False otherwise.
bool read_target_file(const char *root, const char *path, std::size_t limit, std::string *out);
