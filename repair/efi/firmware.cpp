// Parsers of the firmware's boot entries and of the ESP's loader entries,
// and the listing of those.
#include "repair/efi/firmware.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "loadmend.h"
#include "repair/target/text.h"
#include "log/post.h"
#include "exec/pipe.h"
#include "repair/target/disk.h"
#include "repair/efi/boot_order.h"
#include "repair/target/partition_info.h"

namespace {

constexpr std::size_t LINE_SIZE = 4096;

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The file of a device path: File(\...) of older lists, or the \... that
// follows a node ("HD(...)/\EFI\...") in newer ones, where the entry's
// optional data may follow it without a separator.
std::string_view device_path_file(std::string_view path)
{
    // The older form is tried first since its closing parenthesis marks the end exactly; the newer
    // form has to be measured by its characters.
    std::size_t at = path.find("File(");
    if (at != std::string_view::npos) {
        std::string_view file = path.substr(at + 5);
        return file.substr(0, file.find(')'));
    }
    at = path.find(")/\\");
    if (at == std::string_view::npos)
        return {};
    // Skipping two characters drops the parenthesis and the slash but keeps the backslash, so the
    // result starts like "\EFI\...".
    std::string_view file = path.substr(at + 2);
    std::size_t end = 0;
    while (end < file.size() && !is_space_char(file[end]) && file[end] != ')')
        ++end;
    file = file.substr(0, end);
    // The file ends with its last ".efi" when data follows it.
    for (std::size_t i = file.size(); i >= 4; --i)
        if (strncasecmp(file.data() + i - 4, ".efi", 4) == 0)
            return file.substr(0, i);
    return file;
}

// The GUID of HD(n,GPT,<guid>,start,size); empty for an MBR partition.
std::string_view device_path_partuuid(std::string_view path)
{
    std::size_t at = path.find("HD(");
    if (at == std::string_view::npos)
        return {};
    // For "HD(1,GPT,<guid>,0x800,0x1000)" the node is first cut to what the parentheses hold, then
    // "1," and "GPT," are dropped, and the text up to the next comma is the GUID. Any other
    // partition scheme returns empty.
    std::string_view node = path.substr(at + 3);
    node = node.substr(0, node.find(')'));
    std::size_t first = node.find(',');
    if (first == std::string_view::npos)
        return {};
    node.remove_prefix(first + 1);
    if (!node.starts_with("GPT,"))
        return {};
    node.remove_prefix(4);
    return node.substr(0, node.find(','));
}

// Case and slash direction aside, whether a and b name the same file; a
// leading slash is optional.
bool same_esp_path(std::string_view a, std::string_view b)
{
    auto strip = [](std::string_view &s) {
        while (!s.empty() && (s.front() == '\\' || s.front() == '/'))
            s.remove_prefix(1);
    };
    strip(a);
    strip(b);
    // Two empty paths do not match, so an entry that lists no file is not taken for a loader.
    if (a.size() != b.size() || a.empty())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] == '/' ? '\\' : a[i], y = b[i] == '/' ? '\\' : b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

bool is_boot_number(std::string_view s)
{
    return s.size() == 4 && is_hex(s[0]) && is_hex(s[1]) && is_hex(s[2]) && is_hex(s[3]);
}

// "0003,0001,0000"; a repeated BootOrder line replaces the earlier one.
void read_boot_order(std::string_view list, FirmwareEntries *out)
{
    // Both fields start over so that nothing of an earlier line survives. An empty list ends with
    // a count of 0 and is still readable.
    out->order_count = 0;
    out->order_unreadable = false;
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view n = list.substr(0, comma);
        // Numbers read before the bad one stay in order, so order_count alone does not show that
        // the list is whole; order_unreadable must be checked too.
        if (!is_boot_number(n) || out->order_count >= MAX_BOOT_ORDER) {
            out->order_unreadable = true;
            return;
        }
        copy_view(n, out->order[out->order_count++], BOOT_NUMBER_SIZE);
        if (comma == std::string_view::npos)
            return;
        list.remove_prefix(comma + 1);
        if (list.empty())
            out->order_unreadable = true; // a trailing comma
    }
}

} // namespace

// Sorts a line by its prefix: the order, the current entry, or an entry such as "Boot0003* Label",
// then a tab and the device path. Everything else, "BootNext:" included, is ignored, as four hex
// digits must follow "Boot".
void add_efibootmgr_line(const char *line, FirmwareEntries *out)
{
    std::string_view s = line;
    if (s.starts_with("BootOrder:")) {
        out->has_boot_order = true;
        copy_view(trimmed(s.substr(10)), out->boot_order, sizeof out->boot_order);
        read_boot_order(trimmed(s.substr(10)), out);
        return;
    }
    if (s.starts_with("BootCurrent:")) {
        std::string_view n = trimmed(s.substr(12));
        if (is_boot_number(n))
            copy_view(n, out->boot_current, sizeof out->boot_current);
        return;
    }
    if (s.size() < 9 || !s.starts_with("Boot") || !is_hex(s[4]) || !is_hex(s[5]) || !is_hex(s[6]) ||
        !is_hex(s[7]) || (s[8] != '*' && s[8] != ' '))
        return;
    // Entries past the limit are dropped and cut records it, so a search that finds nothing in a
    // cut list proves nothing.
    if (out->count >= MAX_FIRMWARE_ENTRIES) {
        out->cut = true;
        return;
    }
    FirmwareEntry &e = out->entries[out->count++];
    e = FirmwareEntry{};
    copy_view(s.substr(4, 4), e.number, sizeof e.number);
    e.active = s[8] == '*';
    std::string_view rest = s.substr(9);
    if (rest.starts_with(" "))
        rest.remove_prefix(1);
    // The tab separates label from device path, which lets a label contain spaces. Without a tab
    // the rest is all label, and partuuid and file stay empty.
    std::size_t tab = rest.find('\t');
    std::string_view path = tab == std::string_view::npos ? std::string_view{} : rest.substr(tab);
    copy_view(trimmed(rest.substr(0, tab)), e.label, sizeof e.label);
    copy_view(device_path_partuuid(path), e.partuuid, sizeof e.partuuid);
    copy_view(device_path_file(path), e.file, sizeof e.file);
}

void parse_efibootmgr(std::FILE *in, FirmwareEntries *out)
{
    *out = FirmwareEntries{};
    char line[LINE_SIZE];
    for (;;) {
        bool cut = false;
        if (!read_line(in, line, sizeof line, &cut))
            return;
        add_efibootmgr_line(line, out);
        // Must follow add_efibootmgr_line, because read_boot_order resets the flag. A cut at a
        // comma boundary could otherwise pass for a complete order.
        if (cut && std::string_view(line).starts_with("BootOrder:"))
            out->order_unreadable = true;
    }
}

bool firmware_entry_starts(const FirmwareEntry &entry, const char *loader, const char *partuuid)
{
    if (!same_esp_path(entry.file, loader))
        return false;
    // The partition can only rule an entry out when both sides name one; GUIDs are compared
    // without regard to case.
    return !*partuuid || !*entry.partuuid || strcasecmp(partuuid, entry.partuuid) == 0;
}

// Works from the general to the particular: UEFI mode, a readable list, an entry for the loader,
// then whether the firmware would use that entry. An entry that is inactive or outside BootOrder
// is reported as missing, so callers see found only for one that can start.
FirmwareEntryState log_firmware_entry(const char *loader, const char *esp_device)
{
    if (!live_system_is_uefi()) {
        post_log("  The live system was not started in UEFI mode: the firmware's boot entries "
                 "cannot be read or written from it.");
        return FirmwareEntryState::not_uefi;
    }
    static FirmwareEntries listed; // the worker is the only caller
    int rc = read_firmware_entries(&listed, true);
    // 127 is the shell's exit status for a command it did not find. Other failures are judged
    // below by whether any entries were read.
    if (rc == 127 || rc == -1) {
        post_log("  The firmware's boot entries cannot be read: efibootmgr could not be run on "
                 "the live system.");
        return FirmwareEntryState::no_variables;
    }
    // A failing run that still listed entries is used. With none listed, a nonzero status means no
    // variables, while zero means an empty list.
    if (rc != 0 && listed.count == 0) {
        post_log("  The firmware's boot entries cannot be read: the live system offers no EFI "
                 "variables.");
        return FirmwareEntryState::no_variables;
    }
    if (listed.count == 0) {
        post_log("  The firmware lists no boot entries.");
        return FirmwareEntryState::missing;
    }
    // The identity starts zeroed, so without a device the partuuid is empty and the partition is
    // left out of the comparison.
    FsIdentity id{};
    if (esp_device[0])
        identify_file_system(esp_device, &id);
    int at = entry_starting(listed, loader, id.partuuid);
    if (at < 0) {
        post_log("  No firmware boot entry starts %s.", loader);
        return FirmwareEntryState::missing;
    }
    // The firmware passes over an entry that is inactive or not in its order.
    const FirmwareEntry &e = listed.entries[at];
    if (!e.active) {
        post_log("  Firmware boot entry Boot%s (%s) points at %s but is inactive: the firmware "
                 "skips it.",
                 e.number, e.label, loader);
        return FirmwareEntryState::missing;
    }
    if (!firmware_tries(listed, e)) {
        post_log("  Firmware boot entry Boot%s (%s) points at %s but is not in BootOrder: the "
                 "firmware does not try it.",
                 e.number, e.label, loader);
        return FirmwareEntryState::missing;
    }
    post_log("  Firmware boot entry Boot%s (%s) starts %s.", e.number, e.label, loader);
    return FirmwareEntryState::found;
}

// Follows BootOrder rather than the order of the listing. With "0003,0001" and 0003 inactive or
// without a file, 0001 supplies the program. out is emptied first, so it is a valid string on
// failure too.
bool first_firmware_program(char *out, std::size_t size)
{
    out[0] = '\0';
    static FirmwareEntries listed; // the worker is the only caller
    listed = FirmwareEntries{};
    {
        // The inner block ends the pipe's life as soon as its output is parsed; listed keeps the
        // result.
        CommandPipe pipe("efibootmgr -v 2>/dev/null");
        if (!pipe.fp)
            return false;
        parse_efibootmgr(pipe.fp, &listed);
    }
    if (!listed.has_boot_order)
        return false;
    // "0003,0001,2001": each number in turn.
    for (const char *p = listed.boot_order; *p;) {
        std::size_t n = std::strcspn(p, ",");
        for (int i = 0; i < listed.count; ++i) {
            const FirmwareEntry &e = listed.entries[i];
            // Comparing the length first keeps a shortened or empty piece of the list from
            // matching a number by its beginning.
            if (n == std::strlen(e.number) && std::strncmp(p, e.number, n) == 0 && e.active &&
                e.file[0]) {
                format_text(out, size, "%s", e.file);
                return true;
            }
        }
        // Each round moves past the number, its comma or both, so the loop ends even on empty
        // pieces such as ",,".
        p += n;
        if (*p == ',')
            ++p;
    }
    return false;
}
