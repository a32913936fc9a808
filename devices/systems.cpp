// What the files of a partition say about the system on it. They come from a
// disk nobody vouches for: every text is bounded and made fit to show.
#include "devices/systems.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "devices/lsblk.h"
#include "loadmend.h"
#include "repair/target/layout.h"

namespace {

using std::string_view;

constexpr std::size_t LINE_SIZE = 1024;

// blkid's export format puts a backslash before each byte it quotes.
void unescape_export(string_view value, char *out, std::size_t size)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < value.size() && n + 1 < size; ++i) {
        if (value[i] == '\\' && i + 1 < value.size())
            ++i;
        out[n++] = value[i];
    }
    if (size > 0)
        out[n] = '\0';
}

int row_of_device(const PartitionTable *table, const char *name)
{
    // The count is checked against MAX_PARTITIONS as well, since it may exceed the rows the table
    // can hold.
    for (int i = 0; i < table->count && i < MAX_PARTITIONS; ++i)
        if (std::strcmp(table->parts[i].name, name) == 0)
            return i;
    return -1;
}

// lsblk lists each disk before its partitions: a row's disk is the whole
// disk last listed before it.
int disk_row_of(const PartitionTable *table, int row)
{
    // The search begins at the row itself, so a whole disk is its own disk. With rows sda, sda1,
    // sda2, sdb, sdb1, row 4 gives 3 and row 2 gives 0. A table that opens with a partition gives
    // -1 for it.
    for (int i = row; i >= 0; --i)
        if (table->parts[i].is_whole_disk)
            return i;
    return -1;
}

// An os-release value: quoted as a shell word would be, or bare.
void os_release_value(string_view raw, char *out, std::size_t size)
{
    char value[LINE_SIZE];
    std::size_t n = 0;
    // A quoted value runs to its closing quote, or to the end if there is none; what follows the
    // quote is ignored. A backslash escapes only inside double quotes, as in a shell. A bare value
    // ends at the first blank.
    if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
        char quote = raw[0];
        for (std::size_t i = 1; i < raw.size() && raw[i] != quote && n + 1 < sizeof value; ++i) {
            if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size())
                ++i;
            value[n++] = raw[i];
        }
    } else {
        for (std::size_t i = 0;
             i < raw.size() && raw[i] != ' ' && raw[i] != '\t' && n + 1 < sizeof value; ++i)
            value[n++] = raw[i];
    }
    fit_for_display(value, n, out, size);
}

// Compares a name from fstab with one tag blkid reported. A tag that was not reported is an empty
// string and matches nothing, and kinds that are not tags are refused here.
bool has_tag(NameKind kind, const char *value, const PartitionIds &id)
{
    const char *have = nullptr;
    switch (kind) {
    case NameKind::uuid:
        have = id.uuid;
        break;
    case NameKind::partuuid:
        have = id.partuuid;
        break;
    case NameKind::label:
        have = id.label;
        break;
    case NameKind::partlabel:
        have = id.partlabel;
        break;
    default:
        return false;
    }
    // UUIDs are hexadecimal in any case; labels are what they are.
    if (have[0] == '\0')
        return false;
    return kind == NameKind::uuid || kind == NameKind::partuuid ? strcasecmp(have, value) == 0
                                                                : std::strcmp(have, value) == 0;
}

// udev's link directories, read as the tag they spell: a live system
// without udev has none of them.
constexpr struct {
    const char *prefix;
    NameKind kind;
} BY_LINKS[] = {{"/dev/disk/by-uuid/", NameKind::uuid},
                {"/dev/disk/by-partuuid/", NameKind::partuuid},
                {"/dev/disk/by-label/", NameKind::label},
                {"/dev/disk/by-partlabel/", NameKind::partlabel}};

// udev writes a blank or a slash in a link's name as \x20, \x2f.
void decode_link_name(const char *in, char *out, std::size_t size)
{
    std::size_t n = 0;
    for (const char *c = in; *c && n + 1 < size; ++c) {
        unsigned byte = 0;
        // "My\x20Disk" becomes "My Disk": the loop's own step plus c += 3 passes all four
        // characters. A zero byte would end the name early, so \x00 is copied as plain text.
        if (c[0] == '\\' && c[1] == 'x' && c[2] && c[3] && std::sscanf(c + 2, "%2x", &byte) == 1 &&
            byte != 0) {
            out[n++] = static_cast<char>(byte);
            c += 3;
        } else {
            out[n++] = *c;
        }
    }
    out[n] = '\0';
}

// Narrower than the boot list in populate_selectors, which also takes crypto_LUKS rows: an
// encrypted container is not preselected for /boot.
bool offered_for_boot(const PartitionRecord &r)
{
    return !r.is_whole_disk && (is_linux_fs(r.fstype) || std::strcmp(r.fstype, "vfat") == 0);
}

} // namespace

// Fills ids, which must have room for MAX_PARTITIONS elements and is indexed like table->parts.
// The export is a run of KEY=value lines in which DEVNAME tells whose tags follow, so row carries
// over from line to line.
void read_blkid_export(std::FILE *in, const PartitionTable *table, PartitionIds *ids)
{
    for (int i = 0; i < MAX_PARTITIONS; ++i)
        ids[i] = PartitionIds{};
    char line[LINE_SIZE];
    int row = -1;
    while (std::fgets(line, sizeof line, in)) {
        string_view text(line);
        // False for a line longer than the buffer, and also for a last line without a newline; the
        // tags of both are dropped rather than stored cut.
        bool whole = !text.empty() && text.back() == '\n';
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.remove_suffix(1);
        if (!whole) {
            // A cut line would lend its end to the next key: drop the rest.
            int c;
            while ((c = std::fgetc(in)) != EOF && c != '\n') {
            }
        }
        std::size_t eq = text.find('=');
        if (eq == string_view::npos)
            continue;
        string_view key = text.substr(0, eq), value = text.substr(eq + 1);
        char plain[LINE_SIZE];
        unescape_export(value, plain, sizeof plain);
        if (key == "DEVNAME") {
            // A device that is not in the table sets row to -1, so its tags are skipped instead of
            // landing on the device before it.
            row = row_of_device(table, plain);
            continue;
        }
        if (row < 0 || !whole)
            continue;
        PartitionIds &id = ids[row];
        if (key == "UUID")
            format_text(id.uuid, sizeof id.uuid, "%s", plain);
        else if (key == "PART_ENTRY_UUID")
            format_text(id.partuuid, sizeof id.partuuid, "%s", plain);
        else if (key == "LABEL")
            format_text(id.label, sizeof id.label, "%s", plain);
        else if (key == "PART_ENTRY_NAME")
            format_text(id.partlabel, sizeof id.partlabel, "%s", plain);
        else if (key == "VERSION")
            format_text(id.version, sizeof id.version, "%s", plain);
    }
}

// Copies at most len bytes, stopping at a zero byte, and leaves valid UTF-8 in out. Each byte that
// starts no valid character becomes a question mark, and ASCII control characters vanish. Text
// that does not fit is cut between characters.
void fit_for_display(const char *text, std::size_t len, char *out, std::size_t size)
{
    if (size == 0)
        return;
    std::size_t n = 0;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < len && text[i] != '\0';) {
        unsigned char c = byte(i);
        std::size_t width = c < 0x80             ? 1
                            : (c & 0xe0) == 0xc0 ? 2
                            : (c & 0xf0) == 0xe0 ? 3
                            : (c & 0xf8) == 0xf0 ? 4
                                                 : 0;
        // A sequence that runs past len is invalid, which also keeps the checks below from reading
        // beyond the text.
        bool valid = width > 0 && i + width <= len;
        for (std::size_t k = 1; valid && k < width; ++k)
            valid = (byte(i + k) & 0xc0) == 0x80;
        // Overlong forms and surrogates are not UTF-8 either.
        if (valid && width == 2)
            valid = c >= 0xc2;
        // After 0xe0 a second byte below 0xa0 would be overlong; after 0xed one from 0xa0 up would
        // be a surrogate, U+D800 to U+DFFF.
        if (valid && width == 3)
            valid = !(c == 0xe0 && byte(i + 1) < 0xa0) && !(c == 0xed && byte(i + 1) >= 0xa0);
        // The same for four bytes: 0xf0 needs a second byte of at least 0x90, and 0xf4 one below
        // 0x90, which ends the range at U+10FFFF.
        if (valid && width == 4)
            valid = !(c == 0xf0 && byte(i + 1) < 0x90) && c <= 0xf4 &&
                    !(c == 0xf4 && byte(i + 1) >= 0x90);
        if (!valid) {
            if (n + 1 >= size)
                break;
            out[n++] = '?';
            // Moves on by one byte only, so a valid character right after a broken lead byte is
            // still found.
            ++i;
            continue;
        }
        if (width == 1 && (c < 0x20 || c == 0x7f)) {
            ++i;
            continue;
        }
        // One byte stays free for the terminator: with size 4 and n at 1, a two-byte character
        // fits and a three-byte one ends the copy.
        if (n + width >= size)
            break;
        std::memcpy(out + n, text + i, width);
        n += width;
        i += width;
    }
    out[n] = '\0';
}

// Prefers PRETTY_NAME, then NAME, then ID, whatever their order in the text. A key whose value is
// empty once cleaned gives way to the next one. On false, out is an empty string.
bool os_release_name(const char *text, char *out, std::size_t size)
{
    const char *keys[] = {"PRETTY_NAME", "NAME", "ID"};
    string_view found[3];
    bool have[3] = {};
    string_view rest(text);
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        string_view line = rest.substr(0, end);
        rest = end == string_view::npos ? string_view() : rest.substr(end + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        for (int k = 0; k < 3; ++k) {
            string_view key(keys[k]);
            // The equals sign must follow the key directly, or ID would also match ID_LIKE=. When
            // a key is repeated, the last line wins, as it would in a shell.
            if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=') {
                found[k] = line.substr(key.size() + 1);
                have[k] = true;
            }
        }
    }
    for (int k = 0; k < 3; ++k) {
        if (!have[k])
            continue;
        os_release_value(found[k], out, size);
        if (out[0] != '\0')
            return true;
    }
    if (size > 0)
        out[0] = '\0';
    return false;
}

// Finds the table row an fstab source means, or -1. Cloned disks can share a UUID or label, so a
// match on the same disk as row near is preferred; without one, the first match in the table is
// taken.
int row_named(const DeviceName &name, const PartitionTable *table, const PartitionIds *ids,
              int near)
{
    // A source of no known kind that starts with a slash is treated as a device path.
    NameKind kind =
        name.kind == NameKind::other && name.value[0] == '/' ? NameKind::device : name.kind;
    char value[DEVICE_NAME_SIZE];
    format_text(value, sizeof value, "%s", name.value);
    if (kind == NameKind::device)
        for (const auto &link : BY_LINKS)
            if (std::strncmp(name.value, link.prefix, std::strlen(link.prefix)) == 0) {
                kind = link.kind;
                decode_link_name(name.value + std::strlen(link.prefix), value, sizeof value);
                break;
            }
    // Tested after the link is decoded, so a bare "/dev/disk/by-uuid/" with nothing behind it
    // names no row either.
    if (value[0] == '\0')
        return -1;
    int count = table->count < MAX_PARTITIONS ? table->count : MAX_PARTITIONS;
    int home = near >= 0 ? disk_row_of(table, near) : -1;
    int first = -1;
    for (int i = 0; i < count; ++i) {
        // A whole disk matches a device path only by its exact name; same_device is asked for
        // partitions alone.
        bool match = kind == NameKind::device ? std::strcmp(table->parts[i].name, value) == 0 ||
                                                    (!table->parts[i].is_whole_disk &&
                                                     same_device(table->parts[i].name, value))
                                              : has_tag(kind, value, ids[i]);
        if (!match)
            continue;
        if (home < 0 || disk_row_of(table, i) == home)
            return i;
        if (first < 0)
            first = i;
    }
    return first;
}

// Builds one FoundSystem from the text of its files; os_release and fstab may be null. part must
// be a valid row, since its record is read without a check. On false, out is already partly filled
// and describes no system.
bool system_of_files(const char *os_release, const char *fstab, std::size_t fstab_len, int part,
                     const char *subvolume, long subvolume_id, const PartitionTable *table,
                     const PartitionIds *ids, FoundSystem *out)
{
    *out = FoundSystem{};
    out->part = part;
    out->boot = out->esp = -1;
    out->installed = true;
    fit_for_display(subvolume, std::strlen(subvolume), out->subvolume, sizeof out->subvolume);
    bool named = os_release && os_release_name(os_release, out->name, sizeof out->name);

    auto entries = std::make_unique<FstabEntry[]>(MAX_FSTAB_ENTRIES);
    int count = 0;
    if (fstab && fstab_len > 0) {
        // Opened for reading only, so the const_cast leads to no write. Empty text is kept out
        // above because fmemopen may refuse a length of zero.
        std::FILE *in = fmemopen(const_cast<char *>(fstab), fstab_len, "r");
        if (in) {
            count = parse_fstab(in, entries.get(), MAX_FSTAB_ENTRIES);
            std::fclose(in);
        }
    }
    FstabMounts found;
    find_fstab_mounts(entries.get(), count, &found);
    // Either a name or a root entry in fstab is enough to count as a system; one with only the
    // entry is called Linux.
    if (!named && found.root < 0)
        return false;
    if (!named)
        format_text(out->name, sizeof out->name, "Linux");

    if (found.root >= 0 && std::strcmp(table->parts[part].fstype, "btrfs") == 0) {
        // A snapshot or a copy carries the fstab of the system it was taken
        // from, which mounts that system's subvolume as /; so does the top
        // level below a system in a subvolume.
        const FstabEntry &root = entries[found.root];
        Subvolume self{};
        self.id = subvolume_id;
        format_text(self.path, sizeof self.path, "%s", subvolume);
        char option[TARGET_PATH_SIZE];
        bool names_one = mount_option_value(root.options, "subvol", option, sizeof option) ||
                         mount_option_value(root.options, "subvolid", option, sizeof option);
        // A root entry that names no subvolume gives no evidence of a copy, so the system stays
        // installed. Otherwise the entry must mount the very subvolume these files were read from.
        out->installed = !names_one || entry_mounts_subvolume(root, self);
    }

    if (found.boot >= 0)
        out->boot = row_named(entries[found.boot].source, table, ids, part);
    // With no EFI entry of its own, a vfat /boot is taken to be the EFI partition too; boot and
    // esp then hold the same row.
    int esp_entry = found.efi >= 0        ? found.efi
                    : found.boot_efi >= 0 ? found.boot_efi
                    : found.boot >= 0 && std::strcmp(entries[found.boot].type, "vfat") == 0
                        ? found.boot
                        : -1;
    if (esp_entry >= 0)
        out->esp = row_named(entries[esp_entry].source, table, ids, part);
    return true;
}

// Picks rows only when exactly one system counts as installed; with none or several, all three
// fields are -1 and the choice is left to the user. Snapshots and copies that system_of_files
// marked as not installed do not stand in the way.
Preselection choose_preselection(const PartitionTable *table, const SystemScan *scan)
{
    Preselection none{-1, -1, -1};
    const FoundSystem *only = nullptr;
    for (int i = 0; i < scan->count; ++i) {
        if (!scan->systems[i].installed)
            continue;
        if (only)
            return none;
        only = &scan->systems[i];
    }
    if (!only)
        return none;
    Preselection out{only->part, -1, -1};
    int count = table->count < MAX_PARTITIONS ? table->count : MAX_PARTITIONS;
    // A /boot on the root partition itself, such as a btrfs subvolume, is left at -1: the
    // selector's first entry already says that root has /boot.
    if (only->boot >= 0 && only->boot < count && only->boot != only->part &&
        offered_for_boot(table->parts[only->boot]))
        out.boot = only->boot;
    if (only->esp >= 0 && only->esp < count && !table->parts[only->esp].is_whole_disk &&
        std::strcmp(table->parts[only->esp].fstype, "vfat") == 0)
        out.esp = only->esp;
    return out;
}

// Writes what is shown beside a partition: the encryption details of a LUKS container, or the
// systems found on it, joined by commas. An empty string means there is nothing to add, and
// show_installed_systems then leaves the row as it is.
void partition_note(const PartitionTable *table, const SystemScan *scan, int part, char *out,
                    std::size_t size)
{
    if (size == 0)
        return;
    out[0] = '\0';
    if (part < 0 || part >= table->count || part >= MAX_PARTITIONS)
        return;
    const PartitionRecord &r = table->parts[part];
    if (std::strcmp(r.fstype, "crypto_LUKS") == 0) {
        const PartitionIds &id = scan->ids[part];
        // A version of 2 from blkid gives "LUKS2"; without one, plain "LUKS" stays.
        char version[24] = "LUKS";
        if (id.version[0] != '\0')
            format_text(version, sizeof version, "LUKS%s", id.version);
        if (id.uuid[0] != '\0')
            format_text(out, size, "encrypted (%s, UUID=%s)", version, id.uuid);
        else
            format_text(out, size, "encrypted (%s)", version);
        return;
    }
    std::size_t n = 0;
    for (int i = 0; i < scan->count; ++i) {
        const FoundSystem &s = scan->systems[i];
        if (s.part != part)
            continue;
        const char *sep = n ? ", " : "";
        // Remembers where this system's text begins, separator included, so that a cut entry can
        // be taken back without leaving a trailing comma.
        std::size_t before = n;
        if (s.subvolume[0] != '\0')
            n += format_text(out + n, size - n, "%s%s (%s)", sep, s.name, s.subvolume);
        else
            n += format_text(out + n, size - n, "%s%s", sep, s.name);
        // Leaving the loop here also keeps size - n above zero for the next call. If the first
        // system already fails to fit, the note ends up empty.
        if (n + 1 >= size) {
            // Cut at the last whole system, never inside a character.
            out[before] = '\0';
            n = before;
            break;
        }
    }
}
