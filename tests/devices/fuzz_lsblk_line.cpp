// libFuzzer target: one listing line, as the scan's 1024-byte read hands it
// over, through the line parser and the pair extractor; then the whole input
// as a listing, through the reader that fills the table.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/lsblk.h"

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

void require_record(const PartitionRecord &r)
{
    require_terminated(r.name);
    require_terminated(r.size);
    require_terminated(r.fstype);
    require_terminated(r.label);
    require_terminated(r.mountpoint);
    require(r.is_whole_disk == 0 || r.is_whole_disk == 1);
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
    require_record(r);
    require(named == (r.name[0] != '\0'));

    // Small widths, with guard bytes behind them that must stay untouched.
    std::size_t width = n > 0 ? static_cast<unsigned char>(line[0]) % 9 : 0;
    char dest[16];
    std::memset(dest, '#', sizeof dest);
    bool found = extract_field(line, "LABEL", dest, width);
    for (std::size_t i = width; i < sizeof dest; ++i)
        require(dest[i] == '#');
    if (found)
        require(std::memchr(dest, '\0', width) != nullptr);

    // Every kept row names a device; none is past the table.
    if (size == 0)
        return 0;
    std::FILE *in = fmemopen(const_cast<std::uint8_t *>(data), size, "r");
    require(in != nullptr);
    PartitionTable table;
    std::memset(&table, 0x55, sizeof table);
    int count = read_lsblk_listing(in, &table);
    std::fclose(in);
    require(count == table.count && count >= 0 && count <= MAX_PARTITIONS);
    for (int i = 0; i < count; ++i) {
        require_record(table.parts[i]);
        require(table.parts[i].name[0] != '\0');
    }
    return 0;
}
