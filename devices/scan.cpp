#include "devices/devices.h"
#include "loadmend.h"

void scan_block_devices() {}

bool extract_field(const char *, const char *, char *, std::size_t)
{
    return false;
}
