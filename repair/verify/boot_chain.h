// Read-only checks of what a repaired system boots through: GRUB's menu,
// the kernel command line, kernel and initramfs images, EFI programs, the
// BIOS boot code and fstab. Everything here reads files of a disk that is
// not trusted, so no length or offset read from one is believed unchecked.
// Nothing is logged or run; a failed check fills why with a short phrase
// that follows the file's name in a log line ("is empty").
#pragma once

#include <cstddef>
#include <cstdio>

#include "repair/target/fstab.h"
#include "repair/target/target_path.h"

inline constexpr std::size_t REASON_SIZE = 96; // enough for every why below

// --- GRUB's menu -----------------------------------------------------------

enum class MenuRoot { none, fs_uuid, label, file, device };

inline constexpr std::size_t MENU_TITLE_SIZE = 256;
inline constexpr std::size_t MENU_ROOT_SIZE = 256;
inline constexpr std::size_t MENU_PATH_SIZE = 256;
inline constexpr std::size_t MENU_ARGS_SIZE = 2048; // x86's COMMAND_LINE_SIZE
inline constexpr int MAX_MENU_INITRDS = 4;          // microcode (two vendors) first, then the image

struct MenuEntry {
    char title[MENU_TITLE_SIZE];
    int submenu_depth; // 0 at the top of the menu
    // The file system the entry boots from as it names it: the last search
    // or "set root" before its linux line, else what the menu set before it.
    MenuRoot root_by;
    char root[MENU_ROOT_SIZE]; // a UUID, label, file or GRUB device ("hd0,gpt2")
    bool has_linux;            // false for entries such as the firmware settings
    char linux_path[MENU_PATH_SIZE];
    // The arguments as GRUB hands them to the kernel: quotes of the menu
    // removed, an argument holding a blank wrapped in double quotes.
    char linux_args[MENU_ARGS_SIZE];
    char initrds[MAX_MENU_INITRDS][MENU_PATH_SIZE];
    int initrd_count;
    bool cut; // something of the entry did not fit and was cut or dropped
};

// Every menuentry of a grub.cfg, those inside submenus included, in the
// order of the file; at most max are stored. An entry whose block (or an
// enclosing submenu's) never closes is not counted: GRUB cannot parse it.
// Returns the number stored.
int parse_grub_menu(std::FILE *cfg, MenuEntry *entries, int max);

// --- the kernel command line -----------------------------------------------

inline constexpr std::size_t KERNEL_FLAGS_SIZE = 512;

struct KernelArgs {
    DeviceName root;                   // root=, kind absent when there is none
    char rootflags[KERNEL_FLAGS_SIZE]; // empty when there is none
    char subvol[DEVICE_NAME_SIZE];     // subvol= of rootflags, or empty
    char subvolid[32];                 // subvolid= of rootflags, or empty
    bool cut;
};

// Reads args (MenuEntry::linux_args) as the kernel splits them; the last
// root= and rootflags= count. True when there is a root=.
bool parse_kernel_args(const char *args, KernelArgs *out);

// --- boot files --------------------------------------------------------------

inline constexpr std::size_t KERNEL_VERSION_SIZE = 128;

// A bzImage with its boot header, long enough for the size the header
// claims, and its version's first word ("6.1.0-59-amd64") copied to version.
// Why not: is missing, is not a regular file, cannot be read, is empty, has
// no kernel boot header, is cut short, has no version string.
bool read_kernel_version(const char *path, char *version, std::size_t size, char *why,
                         std::size_t why_size);
// The same for the length bytes at offset of the open file fd, such as a
// section of a unified kernel image.
bool read_kernel_version_at(int fd, long long offset, long long length, char *version,
                            std::size_t size, char *why, std::size_t why_size);

// An initramfs the kernel can unpack: a cpio (newc) or one of the kernel's
// compressions. Microcode comes as a plain cpio before the compressed one.
// Why not: as above up to is empty, then starts with no known archive or
// compression magic.
bool check_initrd(const char *path, char *why, std::size_t why_size);

// An EFI program: DOS stub and PE signature where the stub points. Why
// not: as above up to is empty, then has no MZ header, has no PE header.
bool check_pe_image(const char *path, char *why, std::size_t why_size);

// --- BIOS boot code ----------------------------------------------------------

inline constexpr std::size_t BOOT_CODE_SIZE = 440; // before the disk signature and partitions

enum class BootCode { grub, zeros, other };

BootCode classify_boot_code(const unsigned char *first_440_bytes);
