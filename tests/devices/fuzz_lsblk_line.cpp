// libFuzzer target: one listing line, as the scan's 1024-byte read hands it
// over, through the line parser and the pair extractor.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "devices/devices.h"
#include "loadmend.h"

// The scan writes into app; the fuzzer links no window.
AppState app;

namespace {

void require(bool ok)
{
    if (!ok)
        std::abort();
}

template <std::size_t N> void require_terminated(const char (&field)[N])
{
    require(std::memchr(field, '\0', N) != nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    char line[1024];
    std::size_t n = size < sizeof line - 1 ? size : sizeof line - 1;
    std::memcpy(line, data, n);
    line[n] = '\0';

    PartitionRecord r;
    std::memset(&r, 0x55, sizeof r);
    bool named = parse_lsblk_line(line, &r);
    require_terminated(r.name);
    require_terminated(r.size);
    require_terminated(r.fstype);
    require_terminated(r.label);
    require_terminated(r.mountpoint);
    require(named == (r.name[0] != '\0'));
    require(r.is_whole_disk == 0 || r.is_whole_disk == 1);

    // Small widths, with guard bytes behind them that must stay untouched.
    std::size_t width = n > 0 ? static_cast<unsigned char>(line[0]) % 9 : 0;
    char dest[16];
    std::memset(dest, '#', sizeof dest);
    bool found = extract_field(line, "LABEL", dest, width);
    for (std::size_t i = width; i < sizeof dest; ++i)
        require(dest[i] == '#');
    if (found)
        require(std::memchr(dest, '\0', width) != nullptr);
    return 0;
}
