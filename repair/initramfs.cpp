#include "repair/repair.h"

void rebuild_initramfs() {}
