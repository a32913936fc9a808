// Images written beside their place and renamed into it only once whole,
// and the room a file system has for them: a full /boot or ESP must never
// cost the system the image it had. The mkinitcpio script does the same in
// the target's shell; the texts of its lines are these.
#pragma once

#include <cstddef>

#include "repair/repair.h"
#include "repair/target/target_path.h"

// The directory beside an image where its new file is written, the
// scratch directory of efi/esp_write.h, so the generator keeps its name.
inline constexpr char NEW_IMAGE_DIR[] = ".loadmend-new";

struct NewImage {
    char final_inside[TARGET_PATH_SIZE]; // where the image belongs, as the target names it
    char final_live[TARGET_PATH_SIZE];
    char parent_live[TARGET_PATH_SIZE]; // the directory it belongs in
    char name[TARGET_PATH_SIZE];        // its name there
    char inside[TARGET_PATH_SIZE];      // the new file, as the target names it
    char live[TARGET_PATH_SIZE];
    char dir_live[TARGET_PATH_SIZE]; // the directory the new file is written in
};

// Makes the directory for the new file of the image at final (resolved
// inside the target, its directory the target's own) afresh, as
// make_scratch_dir does. False when it cannot be made; nothing is then
// written.
bool prepare_new_image(const TargetPath &final, NewImage *out);

// After the generator exited rc: the new file synced and renamed over the
// image when rc is 0 and it is not empty, else removed; the directory goes
// either way. True when the new image is in place.
bool settle_new_image(const NewImage &image, int rc);

// Bytes free for root on the file system that holds the live path, and how
// the log names it: "/boot (/dev/sdb1)", its mount point as the target
// names it. False when it cannot be told.
bool room_on(const char *live, long long *free_bytes, char *name, std::size_t size);

// Whether need bytes fit beside what is there in free bytes: blocks and
// metadata take a little more.
bool fits_in(long long need, long long free_bytes);

// The size of the regular file at the live path, 0 when there is none.
long long size_of(const char *live);

// "640 KiB", "14.2 MiB"
void format_mib(long long bytes, char *out, std::size_t size);

// Less than this left after a failed build: it ran out of room.
inline constexpr long long FULL_BELOW = 1 << 20;
