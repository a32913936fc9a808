// What an encrypted root needs at boot, checked read-only: the generator's
// config brings the hooks or modules that open it, the images built hold
// them, the command line names the LUKS device, a keyfile named is inside
// the image, and with GRUB and an encrypted /boot, GRUB can open it. Each
// missing piece is one [PROBLEM] line that says what to add; the user's
// config is never changed for it.
#pragma once

#include <cstddef>

#include "repair/verify/checks.h"

inline constexpr std::size_t HOOK_NAME_SIZE = 48;
inline constexpr int MAX_HOOKS = 48;

struct Hooks {
    char names[MAX_HOOKS][HOOK_NAME_SIZE];
    int count;
    bool found; // a HOOKS= was read
};

// The HOOKS of a mkinitcpio config text, as an array or a string: the last
// assignment counts, a later file's over an earlier one's, so call it on each
// in turn with the same hooks.
void read_mkinitcpio_hooks(const char *text, Hooks *hooks);

// What the hooks lack to open an encrypted root (LVM inside when lvm), in
// sentences that say what to add; at most max. Returns how many.
int hooks_problems(const Hooks &hooks, bool lvm, char out[][VERDICT_SIZE], int max);

// Who opens the root at boot: mkinitcpio's encrypt (cryptdevice=), or
// systemd's (sd-encrypt, dracut: rd.luks.uuid=, rd.luks.name=).
enum class Unlocker { encrypt, systemd };

// Whether the kernel command line args names the LUKS device with uuid as
// unlocker reads it.
bool cmdline_names_luks(const char *args, const char *uuid, Unlocker unlocker);

// The value of the last name= argument of args, quotes removed; false when
// there is none.
bool kernel_arg(const char *args, const char *name, char *out, std::size_t size);

// Whether a crypttab text has a line for the LUKS device with uuid; its key
// file ("" for none) goes to key.
bool crypttab_names(const char *text, const char *uuid, char *key, std::size_t key_size);

// The part of the boot chain check for an encrypted root or /boot; nothing
// when neither is encrypted.
void check_encryption(Findings *f, const RepairRun *run, const Places &at);
