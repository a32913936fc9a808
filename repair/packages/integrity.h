// Whether every installed package's files are as it installed them: each
// regular file of its mtree must be there with its size, and for the
// packages of a transaction cut short (whose files were written but maybe
// never flushed), and any file changed since it started, also with its
// sha256. Files the user keeps as their own
// (the backup list, NoUpgrade) and files never written (NoExtract) never
// count. Reads only; nothing is logged but by log_damage.
#pragma once

#include <cstddef>

#include "repair/packages/local_db.h"
#include "repair/packages/pacman_log.h"

inline constexpr int MAX_DAMAGED = 256;
inline constexpr int SHOWN_PATHS = 3;
inline constexpr std::size_t SHOWN_PATH_SIZE = 256;

enum class EntryState {
    files,         // the files were checked
    desc_damaged,  // desc is missing or names another package; files checked if the mtree was read
    mtree_damaged, // the mtree is cut short or not gzip: no file could be checked
};

struct DamagedPackage {
    char name[PACKAGE_NAME_SIZE];
    char version[PACKAGE_VERSION_SIZE];
    char arch[PACKAGE_ARCH_SIZE]; // empty when its desc names none
    EntryState state;
    bool hashed;                              // its files' sha256 were compared too
    int files;                                // damaged files: missing + cut + changed
    int missing;                              // not there, or not a regular file
    int cut;                                  // empty or shorter than the package made it
    int changed;                              // longer, or another sha256
    char paths[SHOWN_PATHS][SHOWN_PATH_SIZE]; // the first ones, as the target names them
    int shown;
};

struct DamageReport {
    bool database_read; // false: the local database is missing or unreadable
    int packages;       // entries checked
    long long files;    // regular files checked
    long long hashed_bytes;
    int unchecked;                       // entries without any mtree (very old packages)
    DamagedPackage damaged[MAX_DAMAGED]; // in the database's order
    int count;
    int more; // damaged packages beyond the table
};

// How much to check: all packages or only some, and which to hash.
struct CheckScope {
    const LastTransaction *transaction; // its packages, and files changed since it
                                        // started, are hashed; may be nullptr
    const char *const *only;            // names to check, nullptr for every package
    int only_count;
    bool hash_all; // hash every package checked (after a reinstall)
};

// Checks the packages of the target's local database below root.
void check_packages(const char *root, const CheckScope &scope, DamageReport *out);

// "[DAMAGED] glibc 2.40-1: 37 files empty or cut short (/usr/lib/libc.so.6, …)"
void format_damage_line(const DamagedPackage &p, char *out, std::size_t size);
// The closing line of a check: how many were checked and how many are damaged.
void format_damage_count(const DamageReport &report, char *out, std::size_t size);
// For the verdict: "glibc is still damaged (37 files)", "glibc and 2 more
// packages are still damaged"; empty when nothing is.
void format_damage_verdict(const DamageReport &report, char *out, std::size_t size);
// Posts one line per damaged package and the count line.
void log_damage(const DamageReport &report);

// The damaged package of that name in the report, or nullptr.
const DamagedPackage *find_damaged(const DamageReport &report, const char *name);
