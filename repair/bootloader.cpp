#include "repair/repair.h"

void install_bootloader(const RepairRequest *) {}
