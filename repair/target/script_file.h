// The stages' short-lived script files.
#pragma once

#include <cstdio>

// The stages' scripts on the live system, there only while their stage runs.
inline constexpr const char KERNEL_SCRIPT_FILE[] = "/tmp/lm_cpkernel.sh";
inline constexpr const char INITRAMFS_SCRIPT_FILE[] = "/tmp/lm_mkinit.sh";

// Opens path as a new file for writing, mode 0700 until the caller sets its
// own. Whatever was there (a file, or a link planted there) is removed
// first, and the file is created exclusively without following links, so
// nothing that was there before is written through. Close-on-exec: a command
// another thread starts meanwhile must not hold it open for writing, or
// running it fails with ETXTBSY. Returns the descriptor, or -1.
int create_fresh_file(const char *path);

// Writes a script to path through write, mode 0755. A failed write or close
// leaves no half script behind to be run. True when the file is whole.
bool write_script_file(const char *path, bool (*write)(std::FILE *fp));
