// Parsers of the firmware's boot entries and of the ESP's loader entries,
// and the listing of those.
#include "repair/efi_entries.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "loadmend.h"

namespace {

constexpr std::size_t LINE_SIZE = 4096;

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Includes the line break characters, so trimming a line also removes the "\n" or "\r\n" that
// read_line leaves on it.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The result points into the caller's text and is valid only as long as that buffer is unchanged.
std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Copies s into out; true when it fitted.
bool copy_view(std::string_view s, char *out, std::size_t size)
{
    // One byte is kept for the terminator, so size must be at least 1. With a size of 5, "0003"
    // fits whole, while "00031" is stored as "0003" and returns false.
    std::size_t n = s.size() < size ? s.size() : size - 1;
    // An empty view may have a null data pointer, which memcpy must not be given.
    if (n > 0)
        std::memcpy(out, s.data(), n);
    out[n] = '\0';
    return n == s.size();
}

// The file of a device path: File(\...) of older lists, or the \... that
// follows a node ("HD(...)/\EFI\...") in newer ones, where the entry's
// optional data may follow it without a separator.
std::string_view device_path_file(std::string_view path)
{
    // "File(" can end at its own closing parenthesis. Only when it is absent is the bare path
    // after a node looked for.
    std::size_t at = path.find("File(");
    if (at != std::string_view::npos) {
        std::string_view file = path.substr(at + 5);
        return file.substr(0, file.find(')'));
    }
    at = path.find(")/\\");
    if (at == std::string_view::npos)
        return {};
    std::string_view file = path.substr(at + 2);
    // Blanks and a closing parenthesis end the path here; data attached directly to the name is
    // removed by the ".efi" search below.
    std::size_t end = 0;
    while (end < file.size() && !is_blank(file[end]) && file[end] != ')')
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
    // Limiting the view to the inside of HD(...) first keeps the comma searches from running into
    // later nodes of the device path.
    std::string_view node = path.substr(at + 3);
    node = node.substr(0, node.find(')'));
    std::size_t first = node.find(',');
    if (first == std::string_view::npos)
        return {};
    node.remove_prefix(first + 1);
    // An MBR node has another word in this field and yields an empty result, which
    // firmware_entry_starts treats as an unknown partition.
    if (!node.starts_with("GPT,"))
        return {};
    node.remove_prefix(4);
    return node.substr(0, node.find(','));
}

// Case and slash direction aside, whether a and b name the same file; a
// leading slash is optional.
bool same_esp_path(std::string_view a, std::string_view b)
{
    // Removes every leading slash, so "\EFI\x.efi", "/EFI/x.efi" and "EFI/x.efi" compare as equal.
    auto strip = [](std::string_view &s) {
        while (!s.empty() && (s.front() == '\\' || s.front() == '/'))
            s.remove_prefix(1);
    };
    strip(a);
    strip(b);
    // Since the sizes are equal by now, testing a for emptiness covers both.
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

// Exactly four digits, which with the terminator fill BOOT_NUMBER_SIZE, so an accepted number is
// stored uncut.
bool is_boot_number(std::string_view s)
{
    return s.size() == 4 && is_hex(s[0]) && is_hex(s[1]) && is_hex(s[2]) && is_hex(s[3]);
}

// "0003,0001,0000"; a repeated BootOrder line replaces the earlier one.
void read_boot_order(std::string_view list, FirmwareEntries *out)
{
    out->order_count = 0;
    out->order_unreadable = false;
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view n = list.substr(0, comma);
        // "0003,xyz" stores 0003, then sets the flag and stops. A 129th number does the same, as
        // MAX_BOOT_ORDER is 128.
        if (!is_boot_number(n) || out->order_count >= MAX_BOOT_ORDER) {
            out->order_unreadable = true;
            return;
        }
        copy_view(n, out->order[out->order_count++], BOOT_NUMBER_SIZE);
        if (comma == std::string_view::npos)
            return;
        list.remove_prefix(comma + 1);
        // After "0003," the remainder is empty and the loop would end as if the list were
        // complete, so the flag is set here.
        if (list.empty())
            out->order_unreadable = true; // a trailing comma
    }
}

// Reads one line into buf; the rest of a longer line is skipped and cut set.
bool read_line(std::FILE *in, char *buf, std::size_t size, bool *cut)
{
    // False at the end of the input and on a read error alike; callers simply stop.
    if (!std::fgets(buf, static_cast<int>(size), in))
        return false;
    std::size_t n = std::strlen(buf);
    // A last line without a line break is complete, which feof tells apart from a full buffer. cut
    // is only ever set to true here, so the caller has to clear it beforehand.
    if (n > 0 && buf[n - 1] != '\n' && !std::feof(in)) {
        *cut = true;
        int c;
        while ((c = std::fgetc(in)) != EOF && c != '\n') {
        }
    }
    return true;
}

} // namespace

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
    // The size test comes first because s[4] to s[8] are read after it: "Boot", four digits and
    // the active mark make 9 characters.
    if (s.size() < 9 || !s.starts_with("Boot") || !is_hex(s[4]) || !is_hex(s[5]) || !is_hex(s[6]) ||
        !is_hex(s[7]) || (s[8] != '*' && s[8] != ' '))
        return;
    if (out->count >= MAX_FIRMWARE_ENTRIES) {
        out->cut = true;
        return;
    }
    // The slot is counted before it is filled and then cleared, so fields this line does not
    // supply are empty.
    FirmwareEntry &e = out->entries[out->count++];
    e = FirmwareEntry{};
    copy_view(s.substr(4, 4), e.number, sizeof e.number);
    e.active = s[8] == '*';
    std::string_view rest = s.substr(9);
    if (rest.starts_with(" "))
        rest.remove_prefix(1);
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
        // Fresh for each line, so an earlier long line does not make a whole BootOrder look cut.
        bool cut = false;
        if (!read_line(in, line, sizeof line, &cut))
            return;
        add_efibootmgr_line(line, out);
        if (cut && std::string_view(line).starts_with("BootOrder:"))
            out->order_unreadable = true;
    }
}

bool firmware_entry_starts(const FirmwareEntry &entry, const char *loader, const char *partuuid)
{
    // The file decides first. For the same file on two disks, differing GUIDs tell the entries
    // apart, provided both are known.
    if (!same_esp_path(entry.file, loader))
        return false;
    return !*partuuid || !*entry.partuuid || strcasecmp(partuuid, entry.partuuid) == 0;
}

// Reads one loader entry of "key value" lines. A repeated title, version or other single field
// replaces the earlier one, while initrd and options lines add up. Unknown keys are skipped, and
// keys must be in lower case.
void parse_bls_entry(std::FILE *in, BlsEntry *out)
{
    *out = BlsEntry{};
    char line[LINE_SIZE];
    // Passing out->cut directly makes it stick: one overlong line marks the entire entry, and no
    // later line clears it.
    while (read_line(in, line, sizeof line, &out->cut)) {
        std::string_view s = trimmed(line);
        if (s.empty() || s.front() == '#')
            continue;
        std::size_t gap = 0;
        while (gap < s.size() && !is_blank(s[gap]))
            ++gap;
        // For "title   My System" the key is "title" and the value "My System". A key standing
        // alone gives an empty value.
        std::string_view key = s.substr(0, gap), value = trimmed(s.substr(gap));
        bool fitted = true;
        if (key == "title") {
            fitted = copy_view(value, out->title, sizeof out->title);
        } else if (key == "version") {
            fitted = copy_view(value, out->version, sizeof out->version);
        } else if (key == "machine-id") {
            fitted = copy_view(value, out->machine_id, sizeof out->machine_id);
        } else if (key == "sort-key") {
            fitted = copy_view(value, out->sort_key, sizeof out->sort_key);
        } else if (key == "linux") {
            fitted = copy_view(value, out->linux_path, sizeof out->linux_path);
        } else if (key == "efi") {
            fitted = copy_view(value, out->efi, sizeof out->efi);
        } else if (key == "initrd") {
            // One line may name several images, separated by blanks.
            while (!value.empty() && fitted) {
                // value is trimmed on entry and after each name, so every round takes at least one
                // character and the loop ends. A name too long still uses its slot in shortened
                // form, and one beyond MAX_BLS_INITRDS ends the loop; both set cut.
                std::size_t end = 0;
                while (end < value.size() && !is_blank(value[end]))
                    ++end;
                if (out->initrd_count < MAX_BLS_INITRDS)
                    fitted = copy_view(value.substr(0, end), out->initrds[out->initrd_count++],
                                       BLS_FIELD_SIZE);
                else
                    fitted = false;
                value = trimmed(value.substr(end));
            }
        } else if (key == "options") {
            // Further options lines are joined with a space: "quiet" then "rw" puts the space at
            // index 5 and gives "quiet rw". The checks leave at least one byte for copy_view's
            // terminator, and in a full buffer any further text sets cut.
            std::size_t used = std::strlen(out->options);
            if (used > 0 && used + 1 < sizeof out->options)
                out->options[used++] = ' ';
            fitted = copy_view(value, out->options + used, sizeof out->options - used);
        }
        if (!fitted)
            out->cut = true;
    }
}

// A directory that cannot be opened gives an empty list, the same as one without entries.
std::vector<std::string> loader_entry_names(const char *live_dir)
{
    std::vector<std::string> names;
    DIR *dir = opendir(live_dir);
    if (!dir)
        return names;
    while (const dirent *d = readdir(dir)) {
        std::string_view name = d->d_name;
        // More than five characters means something must stand before ".conf". The suffix matches
        // in either case, and hidden files are passed over.
        if (name.size() > 5 && name[0] != '.' &&
            strcasecmp(d->d_name + name.size() - 5, ".conf") == 0 &&
            names.size() < static_cast<std::size_t>(MAX_LOADER_ENTRIES))
            names.emplace_back(name);
    }
    closedir(dir);
    // readdir has no defined order, so sorting gives callers a repeatable list. The limit is
    // applied before this, so in a fuller directory readdir decides which names are kept.
    std::sort(names.begin(), names.end());
    return names;
}
