// The disk that holds a partition, its GPT, and the live system's firmware
// mode. The disk query is not logged; the reads are bounded by their buffers.
#include "repair/target/disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string_view>

#include "exec/exec.h"
#include "exec/pipe.h"

namespace {

constexpr std::size_t QUERY_SIZE = 256;
constexpr std::size_t QUERY_LINE_SIZE = 64;

constexpr std::string_view QUERY_TAIL = " 2>/dev/null | head -1";

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Asks lsblk for the partition's parent; the answer is not logged.
void query_parent(const char *root_path, char *disk)
{
    char word[SHELL_WORD_SIZE];
    if (!shell_word(root_path, word, sizeof word))
        return;
    char query[QUERY_SIZE];
    format_text(query, sizeof query, "lsblk -no PKNAME %s 2>/dev/null | head -1", word);
    // A cut line would ask about another device, or about none.
    if (!std::string_view(query).ends_with(QUERY_TAIL))
        return;

    CommandPipe pipe(query);
    if (!pipe.fp)
        return;
    char line[QUERY_LINE_SIZE] = {};
    if (!std::fgets(line, sizeof line, pipe.fp))
        return;
    line[std::strcspn(line, "\n")] = '\0';
    if (line[0] != '\0')
        format_text(disk, DEVICE_PATH_SIZE, "/dev/%s", line);
}

// /dev/sda2 -> /dev/sda, /dev/nvme0n1p2 -> /dev/nvme0n1. The first byte is
// never looked at, so the result is never empty.
void strip_partition_number(const char *root_path, char *disk)
{
    format_text(disk, DEVICE_PATH_SIZE, "%s", root_path);
    std::size_t end = std::strlen(disk);
    if (end < 2)
        return;
    while (end > 1 && is_digit(disk[end - 1]))
        --end;
    // The "p" separates a partition number only after a digit: /dev/sdp3 is
    // a partition of /dev/sdp.
    if (end > 2 && disk[end - 1] == 'p' && is_digit(disk[end - 2]))
        --end;
    disk[end] = '\0';
}


// The GUID of a BIOS boot partition as it is stored on disk.
constexpr unsigned char BIOS_BOOT_TYPE[16] = {0x48, 0x61, 0x68, 0x21, 0x49, 0x64, 0x6f, 0x6e,
                                              0x74, 0x4e, 0x65, 0x65, 0x64, 0x45, 0x46, 0x49};

std::uint64_t le64(const unsigned char *p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

std::uint32_t le32(const unsigned char *p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

} // namespace

void resolve_target_disk(const char *root_path, char *disk)
{
    std::memset(disk, 0, DEVICE_PATH_SIZE);
    query_parent(root_path, disk);
    if (disk[0] == '\0')
        strip_partition_number(root_path, disk);
}
bool read_device_at(const char *device, long long offset, unsigned char *buf, std::size_t size)
{
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = pread(fd, buf, size, offset);
    close(fd);
    return n == static_cast<ssize_t>(size);
}

bool live_system_is_uefi()
{
    return access("/sys/firmware/efi", F_OK) == 0;
}

namespace {

// Calls each(entry) for every GPT partition entry of disk until it returns
// true; false when the disk has no GPT that can be read.
template <typename Each> bool each_gpt_entry(const char *disk, Each each)
{
    unsigned char header[512];
    if (!read_device_at(disk, 512, header, sizeof header) ||
        std::memcmp(header, "EFI PART", 8) != 0)
        return false;
    std::uint64_t entries_lba = le64(header + 72);
    std::uint32_t count = le32(header + 80), size = le32(header + 84);
    if (size < 128 || size > 4096 || count > 1024 || entries_lba > (1ull << 40))
        return false;
    unsigned char entry[4096];
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!read_device_at(disk, static_cast<long long>(entries_lba * 512 + i * size), entry,
                            size))
            return false;
        if (each(entry))
            return true;
    }
    return true;
}

// A GUID as stored on disk, its first three fields little-endian, as text.
void guid_text(const unsigned char *g, char *out, std::size_t size)
{
    std::snprintf(out, size,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", g[3],
                  g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13],
                  g[14], g[15]);
}

} // namespace

long long bios_boot_partition_start(const char *disk)
{
    long long start = -1;
    each_gpt_entry(disk, [&](const unsigned char *entry) {
        if (std::memcmp(entry, BIOS_BOOT_TYPE, sizeof BIOS_BOOT_TYPE) != 0)
            return false;
        start = static_cast<long long>(le64(entry + 32));
        return true;
    });
    return start;
}

bool gpt_partition_type(const char *disk, const char *partuuid, char *type, std::size_t size)
{
    bool found = false;
    each_gpt_entry(disk, [&](const unsigned char *entry) {
        // An unused entry is all zeros, its GUIDs too.
        static constexpr unsigned char UNUSED[16] = {};
        if (std::memcmp(entry, UNUSED, sizeof UNUSED) == 0)
            return false;
        char unique[40];
        guid_text(entry + 16, unique, sizeof unique);
        if (strcasecmp(unique, partuuid) != 0)
            return false;
        guid_text(entry, type, size);
        found = true;
        return true;
    });
    return found;
}
