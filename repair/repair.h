// The repair pipeline: one worker thread runs the ten stages on one request.
#pragma once

#include "loadmend.h"

struct RepairRequest {
    char root[DEVICE_PATH_SIZE];
    char boot[DEVICE_PATH_SIZE]; // empty unless has_boot
    char efi[DEVICE_PATH_SIZE];  // empty unless has_efi
    int has_boot;
    int has_efi;
};

// Thread body. Owns and frees the request (allocated with calloc).
void *repair_worker(void *request);

// Stage slots: they log their own lines and never abort the repair.
void restore_kernels();                           // stage 4
void rebuild_initramfs();                         // stage 6
void install_bootloader(const RepairRequest *rq); // stages 7 to 9
