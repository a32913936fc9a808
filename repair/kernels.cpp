#include "repair/repair.h"

void restore_kernels() {}
