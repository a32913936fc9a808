#include <cstring>

#include "devices/devices.h"
#include "devices/lsblk.h"
#include "exec/pipe.h"

namespace {

constexpr char LIST_COMMAND[] =
    "lsblk --pairs -o NAME,SIZE,FSTYPE,LABEL,MOUNTPOINT,TYPE -pn 2>/dev/null";

} // namespace

void scan_block_devices(PartitionTable *table)
{
    // Close-on-exec matters here: a refresh may run while the repair worker
    // starts commands, and one of them holding this read end would leave
    // lsblk blocked on a full pipe after the 64th device.
    CommandPipe pipe(LIST_COMMAND);
    if (!pipe.fp) {
        std::memset(table, 0, sizeof *table);
        return;
    }
    read_lsblk_listing(pipe.fp, table);
}
