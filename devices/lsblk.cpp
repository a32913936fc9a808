/*
 * Turns lines of KEY="value" pairs into records of the partition table. read_lsblk_listing clears
 * the table and has parse_lsblk_line fill the next free record in place from each line. That
 * function fetches one key at a time with extract_field, which searches the whole line, so the
 * order of the keys does not matter. It then decides from TYPE, or without one from the name,
 * whether the row is a whole disk.
 */
#include "devices/lsblk.h"

#include <cstring>

namespace {

constexpr std::size_t LINE_SIZE = 1024;
constexpr std::size_t TYPE_SIZE = 32;
constexpr std::size_t PATTERN_SIZE = 64;
constexpr const char *LINUX_TYPES[] = {"ext4", "ext3",   "ext2", "btrfs",   "xfs",
                                       "f2fs", "nilfs2", "jfs",  "reiserfs"};

bool is_whole_disk_type(const char *type)
{
    return std::strcmp(type, "disk") == 0 || std::strcmp(type, "loop") == 0 ||
           std::strcmp(type, "rom") == 0;
}

// Without a TYPE the name decides: /dev/sda is a disk, /dev/sda2 is not.
bool is_whole_disk_name(const char *name)
{
    const char *slash = std::strrchr(name, '/');
    const char *base = slash ? slash + 1 : name;
    std::size_t n = std::strlen(base);
    return n == 0 || base[n - 1] < '0' || base[n - 1] > '9';
}

} // namespace

bool is_linux_fs(const char *fstype)
{
    for (const char *t : LINUX_TYPES)
        if (std::strcmp(fstype, t) == 0)
            return true;
    return false;
}

bool extract_field(const char *line, const char *key, char *dest, std::size_t width)
{
    if (width == 0)
        return false;
    // A cut pattern would match some other key.
    std::size_t key_len = std::strlen(key);
    if (key_len + 2 >= PATTERN_SIZE)
        return false;
    char pattern[PATTERN_SIZE];
    std::memcpy(pattern, key, key_len);
    std::memcpy(pattern + key_len, "=\"", 3);
    std::size_t pattern_len = key_len + 2;

    const char *at = std::strstr(line, pattern);
    // A match counts only at the start of the line or after a blank; otherwise TYPE would be found
    // inside FSTYPE="ext4".
    while (at && at != line && at[-1] != ' ')
        at = std::strstr(at + 1, pattern);
    if (!at)
        return false;

    const char *value = at + pattern_len;
    const char *end = std::strchr(value, '"');
    if (!end)
        return false;
    std::size_t n = static_cast<std::size_t>(end - value);
    if (n > width - 1)
        n = width - 1;
    std::memcpy(dest, value, n);
    dest[n] = '\0';
    return true;
}

bool parse_lsblk_line(const char *line, PartitionRecord *record)
{
    // extract_field leaves dest alone when a key is missing, so clearing the record is what makes
    // such a field an empty string.
    std::memset(record, 0, sizeof *record);
    char type[TYPE_SIZE] = {};
    extract_field(line, "NAME", record->name, sizeof record->name);
    extract_field(line, "SIZE", record->size, sizeof record->size);
    extract_field(line, "FSTYPE", record->fstype, sizeof record->fstype);
    extract_field(line, "LABEL", record->label, sizeof record->label);
    extract_field(line, "MOUNTPOINT", record->mountpoint, sizeof record->mountpoint);
    extract_field(line, "TYPE", type, sizeof type);
    if (record->name[0] == '\0')
        return false;
    // A type such as part or crypt counts as no whole disk; the name is asked only when TYPE is
    // missing or empty.
    if (type[0] == '\0')
        record->is_whole_disk = is_whole_disk_name(record->name) ? 1 : 0;
    else
        record->is_whole_disk = is_whole_disk_type(type) ? 1 : 0;
    return true;
}

int read_lsblk_listing(std::FILE *in, PartitionTable *table)
{
    std::memset(table, 0, sizeof *table);
    char line[LINE_SIZE];
    while (std::fgets(line, sizeof line, in)) {
        if (table->count >= MAX_PARTITIONS)
            break;
        // A line without a name leaves count alone, so the next line reuses the same record.
        if (parse_lsblk_line(line, &table->parts[table->count]))
            ++table->count;
    }
    return table->count;
}
