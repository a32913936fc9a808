// fstab and the names and options it uses, read from a disk the user does
// not trust: every value is cut to its buffer and flagged.
#include "repair/target/fstab.h"

#include <cstring>
#include <string_view>

#include "loadmend.h"

namespace {

using std::string_view;

// Copies len bytes of src into dest, cut to fit; false when it was cut.
bool copy_text(char *dest, std::size_t size, const char *src, std::size_t len)
{
    if (size == 0)
        return len == 0;
    // One byte is kept for the terminator: "vfat" into 4 bytes stores "vfa" and returns false,
    // into 5 it fits.
    std::size_t n = len < size - 1 ? len : size - 1;
    std::memcpy(dest, src, n);
    dest[n] = '\0';
    return n == len;
}

bool copy_text(char *dest, std::size_t size, string_view text)
{
    return copy_text(dest, size, text.data(), text.size());
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// --- mount options -------------------------------------------------------------

// The next comma-separated option of *rest; commas inside double quotes do
// not split, as libmount reads them.
bool next_option(string_view *rest, string_view *option)
{
    // An empty rest ends the walk, so a trailing comma yields no extra option, while two commas in
    // a row still yield an empty one.
    if (rest->empty())
        return false;
    std::size_t i = 0;
    bool quoted = false;
    for (; i < rest->size(); ++i) {
        if ((*rest)[i] == '"')
            quoted = !quoted;
        else if ((*rest)[i] == ',' && !quoted)
            break;
    }
    *option = rest->substr(0, i);
    // The comma goes with the option before it. Without one, i is the whole length and rest
    // becomes empty, which ends the caller's loop.
    rest->remove_prefix(i < rest->size() ? i + 1 : i);
    return true;
}

string_view without_quotes(string_view text)
{
    // Two characters are the least, or a lone quote would count as its own opening and closing
    // mark.
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
        text.back() == text.front())
        return text.substr(1, text.size() - 2);
    return text;
}

} // namespace

bool mount_option_value(const char *options, const char *name, char *value, std::size_t size)
{
    string_view rest(options), option, found;
    string_view key(name);
    bool seen = false;
    // The walk goes on after a match so that the last one wins: "subvol=@a,subvol=@b" gives "@b".
    while (next_option(&rest, &option)) {
        // The '=' must stand right after the name, so "subvol" does not match "subvolid=256". The
        // strict size test keeps option[key.size()] in range.
        if (option.size() > key.size() && option.starts_with(key) && option[key.size()] == '=') {
            found = without_quotes(option.substr(key.size() + 1));
            seen = true;
        }
    }
    if (size > 0)
        value[0] = '\0';
    return seen && copy_text(value, size, found);
}

bool has_mount_option(const char *options, const char *flag)
{
    string_view rest(options), option;
    while (next_option(&rest, &option))
        if (option == flag)
            return true;
    return false;
}

void classify_device_name(const char *text, std::size_t len, DeviceName *out)
{
    // The name ends at a terminator or after len bytes, whichever comes first, so text needs no
    // terminator within len.
    string_view source(text, strnlen(text, len));
    std::memset(out, 0, sizeof *out);
    copy_text(out->text, sizeof out->text, source);
    copy_text(out->value, sizeof out->value, source);
    struct Tag {
        string_view prefix;
        NameKind kind;
    };
    // Each prefix is matched from the first byte and none begins another, so "PARTUUID=" is not
    // taken for "UUID=" and the order is free.
    static constexpr Tag TAGS[] = {{"UUID=", NameKind::uuid},
                                   {"PARTUUID=", NameKind::partuuid},
                                   {"LABEL=", NameKind::label},
                                   {"PARTLABEL=", NameKind::partlabel}};
    out->kind = source.empty() ? NameKind::absent : NameKind::other;
    for (const Tag &tag : TAGS) {
        if (source.starts_with(tag.prefix)) {
            out->kind = tag.kind;
            string_view value = without_quotes(source.substr(tag.prefix.size()));
            copy_text(out->value, sizeof out->value, value);
            // The text is put together again from the tag and the bare value, so UUID="6f2c1d0e"
            // and UUID=6f2c1d0e end up the same.
            format_text(out->text, sizeof out->text, "%.*s%.*s", int(tag.prefix.size()),
                        tag.prefix.data(), int(value.size()), value.data());
            return;
        }
    }
    if (source.starts_with("/dev/"))
        out->kind = NameKind::device;
    else if (source == "none")
        out->kind = NameKind::none;
}


// --- fstab -------------------------------------------------------------------

namespace {

constexpr std::size_t FSTAB_LINE_SIZE = 4096;

// One line into buf; what does not fit is read and dropped. False at the end.
bool read_line(std::FILE *in, char *buf, std::size_t size, bool *cut)
{
    *cut = false;
    if (!std::fgets(buf, static_cast<int>(size), in))
        return false;
    std::size_t len = std::strlen(buf);
    if (len > 0 && buf[len - 1] == '\n') {
        buf[len - 1] = '\0';
        return true;
    }
    // No newline was stored: either the file ends here or the line filled the buffer. The
    // remainder is consumed so that the next call starts at a real line and not in the middle of
    // this one; cut is set only if a character was lost.
    int ch;
    while ((ch = std::getc(in)) != EOF && ch != '\n')
        *cut = true;
    return true;
}

bool is_octal(char c)
{
    return c >= '0' && c <= '7';
}

// Decodes getmntent's \ooo escapes; \000 would end the text and stays as
// written.
std::size_t unescape(string_view field, char *dest, std::size_t size, bool *cut)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < field.size(); ++i) {
        char c = field[i];
        if (c == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
            is_octal(field[i + 3])) {
            // Three octal digits make one byte: \040 is 0 * 64 + 4 * 8 + 0 = 32, a blank.
            int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            // A value from 256 up, such as \400, does not fit a byte. Its backslash is then copied
            // as it is and the digits follow in the next rounds.
            if (v > 0 && v < 256) {
                c = static_cast<char>(v);
                i += 3;
            }
        }
        // The sum n + 1 leaves room for the terminator, and with a size of 0 it lets nothing be
        // written.
        if (n + 1 < size)
            dest[n++] = c;
        else
            *cut = true;
    }
    if (size > 0)
        dest[n] = '\0';
    return n;
}

// Takes the next run of non-blank characters off rest. Leading blanks go first, so an indented
// line parses like any other and a line of blanks has no field.
bool next_field(string_view *rest, string_view *field)
{
    std::size_t start = 0;
    while (start < rest->size() && is_blank((*rest)[start]))
        ++start;
    rest->remove_prefix(start);
    if (rest->empty())
        return false;
    std::size_t end = 0;
    while (end < rest->size() && !is_blank((*rest)[end]))
        ++end;
    *field = rest->substr(0, end);
    rest->remove_prefix(end);
    return true;
}

} // namespace

int parse_fstab(std::FILE *in, FstabEntry *entries, int max)
{
    if (!in || !entries || max <= 0)
        return 0;
    char line[FSTAB_LINE_SIZE];
    bool cut = false;
    int count = 0;
    while (count < max && read_line(in, line, sizeof line, &cut)) {
        string_view rest(line);
        string_view fields[4];
        int n = 0;
        // The dump and pass numbers after the fourth field are left unread.
        while (n < 4 && next_field(&rest, &fields[n]))
            ++n;
        // A skipped line takes no slot, so the indexes of entries count stored lines, not lines of
        // the file.
        if (n == 0 || fields[0].starts_with('#') || n < 3)
            continue;
        FstabEntry *e = &entries[count++];
        std::memset(e, 0, sizeof *e);
        // The flag starts with the line's own cut and is only ever raised below, so one shortened
        // field marks the whole entry.
        e->cut = cut;
        char source[DEVICE_NAME_SIZE];
        // Decoding comes after the split into fields, so a decoded blank stays inside its field,
        // and before the classification, which then sees LABEL=My Disk for LABEL=My\040Disk.
        std::size_t len = unescape(fields[0], source, sizeof source, &e->cut);
        classify_device_name(source, len, &e->source);
        unescape(fields[1], e->mount_point, sizeof e->mount_point, &e->cut);
        if (!copy_text(e->type, sizeof e->type, fields[2]))
            e->cut = true;
        if (!copy_text(e->options, sizeof e->options, n > 3 ? fields[3] : "defaults"))
            e->cut = true;
        e->swap = string_view(e->type) == "swap";
        e->no_mount_point = string_view(e->mount_point) == "none";
    }
    return count;
}
