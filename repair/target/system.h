// Facts of the installed system that several stages read.
#pragma once

#include <cstddef>

// The machine-id of the target (32 lower-case hex digits), or false.
bool read_machine_id(char *out, std::size_t size);

// --- the installed kernels ---------------------------------------------------

inline constexpr int MAX_KERNELS = 16;
inline constexpr std::size_t MODULES_NAME_SIZE = 128;
inline constexpr std::size_t PKGBASE_SIZE = 64;

// One directory of /usr/lib/modules that holds a kernel: its vmlinuz, or
// the pkgbase file that names the package it came from.
struct InstalledKernel {
    char version[MODULES_NAME_SIZE]; // the directory's name
    char pkgbase[PKGBASE_SIZE];      // empty without a pkgbase file, or an odd one
    bool vmlinuz;                    // usr/lib/modules/<version>/vmlinuz is a file
};

// The target's installed kernels in name order; at most max. A name that is
// no plain file name (a blank, a "/", a leading dot) is passed over.
int list_installed_kernels(InstalledKernel *out, int max);

// The value of os-release's key (ID, PRETTY_NAME), quotes removed, or false.
bool read_os_release(const char *key, char *out, std::size_t size);
