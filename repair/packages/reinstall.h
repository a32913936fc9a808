// Bringing the damaged packages back with the live system's pacman, run on
// the target through --sysroot: each at the version its database entry
// names, from the target's cache when the package file is there, else from
// the target's repositories; then, when the log shows an upgrade cut short
// and the repositories answer, the rest of that upgrade. Never a blanket
// --overwrite, and signature checks are off only for one file of the
// target's own cache, never for anything downloaded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "repair/packages/integrity.h"
#include "repair/packages/pacman_log.h"

struct ReinstallResult {
    int from_cache;        // packages pacman reinstalled from the cache
    int from_repository;   // ... from the repositories
    int without_signature; // cached files installed with LocalFileSigLevel = Never
    int overwritten;       // files of the interrupted transaction's packages overwritten
    bool upgrade_tried;    // the upgrade cut short was run again
    bool upgrade_finished; // and pacman finished it
    DamageReport after;    // the check again, over every package that was damaged
};

// Reinstalls what damage names and checks those packages again, hashing
// every file; logs each step, each package still damaged and a closing
// line. Root is the target's root as the live system mounts it.
void reinstall_damaged(const char *root, const LastTransaction &tx, const DamageReport &damage,
                       ReinstallResult *out);

// The temporary pacman.conf with LocalFileSigLevel = Never, for one cached
// file the target's keyring cannot check: the same name on the live side
// and inside the target, so that pacman finds it whether it chroots first
// (6) or not (7).
inline constexpr char TEMP_PACMAN_CONFIG[] = "/tmp/lm_pacman.conf";

// Writes it at both places from the target's /etc/pacman.conf; false when
// it could not be. remove_temporary_config takes both away again.
bool write_temporary_config(const char *root);
void remove_temporary_config(const char *root);

// Removes the target's stale pacman lock (nothing runs on a target that is
// not booted) and logs it, as the kernel script does: a link there goes by
// its own name, what it points to stays. True when there was one and it is
// gone.
bool remove_stale_lock(const char *root);

// --- the pieces, for the kernel stage and for tests ---------------------------

// Reinstalls one package from its file in the target's cache at exactly
// that version, as reinstall_damaged does: with signature checking off for
// that file alone when the target's keyring cannot check it, and the
// interrupted update's own files overwritten by name. False when there is
// no such file or pacman failed.
bool reinstall_from_cache(const char *root, const char *name, const char *version, const char *arch,
                          const LastTransaction &tx, ReinstallResult *result);

// The live pacman's major version (6 when it names none), or -1 without pacman.
int pacman_major_version();

// The package file of name at version in the target's cache
// (NAME-VERSION-ARCH.pkg.tar.*, arch any when empty): a regular file, no
// signature or partial download. live: as the live side reaches it;
// inside: as the target names it.
bool find_cached_package(const char *root, const char *name, const char *version, const char *arch,
                         std::string *live, std::string *inside);

// The target's pacman.conf with LocalFileSigLevel = Never in its [options]
// and every other LocalFileSigLevel there dropped; the rest unchanged.
std::string config_without_local_signatures(std::string_view conf);

// What pacman said that the repair acts on.
struct PacmanConflict {
    std::string package;
    std::string path;   // as the target names it
    bool owned = false; // "(owned by ...)": another package's file
};

struct PacmanOutput {
    bool signature_trouble = false; // the keyring could not check a signature
    bool unreachable = false;       // a download or a repository failed
    std::vector<PacmanConflict> conflicts;
};

// Reads one line of pacman's output into out.
void scan_pacman_line(std::string_view line, const char *root, PacmanOutput *out);

// The --overwrite pattern that matches exactly path and nothing else, or
// false when pacman cannot be given one (a comma splits its list).
bool exact_overwrite_pattern(const std::string &path, std::string *pattern);
