/*
 * Identifies what a block device holds and how large it is. The identity comes from blkid, run
 * through a pipe, whose KEY=value lines are sorted into an FsIdentity; the size comes from an
 * image file's length or from sysfs. The two lookups share no state, and a failed one shows as
 * empty fields or as "size unknown".
 */
#include "repair/target/partition_info.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exec/exec.h"
#include "exec/pipe.h"

namespace {

constexpr std::size_t LINE_SIZE = 512;

// The '=' must follow the key at once, so "UUID" does not take a "UUID_SUB=" line. Without a
// match, out stays untouched.
bool take_value(const char *line, const char *key, char *out, std::size_t size)
{
    std::size_t n = std::strlen(key);
    if (std::strncmp(line, key, n) != 0 || line[n] != '=')
        return false;
    format_text(out, size, "%s", line + n + 1);
    out[std::strcspn(out, "\n")] = '\0';
    return true;
}

// Bytes of a block device from sysfs, or of an image file.
long double device_bytes(const char *device)
{
    char real[DEVICE_PATH_SIZE * 4];
    if (!realpath(device, real))
        return -1;
    struct stat st;
    if (stat(real, &st) == 0 && S_ISREG(st.st_mode))
        return static_cast<long double>(st.st_size);
    // realpath has followed the links, so a /dev/mapper name has become its dm-N node, the name
    // sysfs lists.
    const char *name = std::strrchr(real, '/');
    char sys[DEVICE_PATH_SIZE * 4 + 32];
    format_text(sys, sizeof sys, "/sys/class/block/%s/size", name ? name + 1 : real);
    std::FILE *fp = std::fopen(sys, "re");
    if (!fp)
        return -1;
    unsigned long long sectors = 0;
    bool read = std::fscanf(fp, "%llu", &sectors) == 1;
    std::fclose(fp);
    // sysfs counts in 512-byte units, whatever the device's own sector size.
    return read ? static_cast<long double>(sectors) * 512 : -1;
}

} // namespace

void identify_file_system(const char *device, FsIdentity *id)
{
    std::memset(id, 0, sizeof *id);
    format_text(id->device, sizeof id->device, "%s", device);
    char word[SHELL_WORD_SIZE], query[COMMAND_SIZE];
    if (!shell_word(device, word, sizeof word))
        return;
    format_text(query, sizeof query, "blkid -c /dev/null -o export %s 2>/dev/null", word);
    CommandPipe pipe(query);
    char line[LINE_SIZE];
    while (pipe.fp && std::fgets(line, sizeof line, pipe.fp)) {
        take_value(line, "UUID", id->uuid, sizeof id->uuid) ||
            take_value(line, "PARTUUID", id->partuuid, sizeof id->partuuid) ||
            take_value(line, "LABEL", id->label, sizeof id->label) ||
            take_value(line, "PARTLABEL", id->partlabel, sizeof id->partlabel) ||
            take_value(line, "TYPE", id->type, sizeof id->type);
    }
}

void device_size_text(const char *device, char *out, std::size_t size)
{
    long double bytes = device_bytes(device);
    if (bytes < 0) {
        format_text(out, size, "size unknown");
        return;
    }
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // 1536 bytes become "1.5 KiB"; the last unit takes all the rest, so 2048 TiB stays "2048.0
    // TiB".
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    format_text(out, size, "%.1Lf %s", bytes, units[unit]);
}
