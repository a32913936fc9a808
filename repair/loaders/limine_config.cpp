// Limine's config in both syntaxes, and the paths its entries name.
#include "repair/loaders/limine_config.h"

#include <strings.h>

#include <cstring>
#include <string_view>

#include "loadmend.h"

namespace {

// Reads a Limine config line by line into a fixed-size LimineConfig, splits the paths its entries
// name into resource, argument, file and hash, and reduces such a path to plain names. One Parser
// is passed through the helpers and holds the macros defined so far and the entry that keys
// currently go to, so the order of lines matters: a macro works only below its definition, a key
// only below its title. Text that doesn't fit is shortened and flagged as cut instead of stopping
// the parse, while the path functions return false.
constexpr std::size_t MACRO_NAME_SIZE = 64;
constexpr std::size_t MACRO_VALUE_SIZE = 512;

struct Macro {
    char name[MACRO_NAME_SIZE];
    char value[MACRO_VALUE_SIZE];
};

struct Parser {
    LimineConfig *out;
    bool uefi;
    Macro macros[MAX_LIMINE_MACROS];
    int macro_count;
    // Keys met while this is null are dropped, so a title beyond the table can't have its keys
    // land in the last stored entry.
    LimineEntry *entry; // where keys go; nullptr before the first entry or past the last stored
};

// The carriage return is trimmed too, so a file with CRLF line ends parses like any other;
// read_line has already removed the newline.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The lengths are compared first because a view has no terminating NUL; that also keeps a prefix
// such as "path" from matching "path_x".
bool same_word(std::string_view a, const char *b)
{
    return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// Appends piece to out at *n; false when it had to be cut.
bool append(char *out, std::size_t size, std::size_t *n, std::string_view piece)
{
    // Needs *n to be at most size - 1, or the subtraction wraps around. One byte stays reserved
    // for the NUL.
    std::size_t room = size - 1 - *n;
    std::size_t take = piece.size() < room ? piece.size() : room;
    // An undefined macro gives a view with a null pointer, which must not reach memcpy.
    if (take > 0)
        std::memcpy(out + *n, piece.data(), take);
    *n += take;
    out[*n] = '\0';
    return take == piece.size();
}

// The config's own definitions are searched first, so a file that defines ARCH or FW_TYPE
// overrides the built-in value.
std::string_view macro_value(const Parser &p, std::string_view name, bool *known)
{
    *known = true;
    for (int i = p.macro_count - 1; i >= 0; --i)
        if (name == p.macros[i].name)
            return p.macros[i].value;
    if (name == "ARCH")
        return "x86-64";
    if (name == "FW_TYPE")
        return p.uefi ? "UEFI" : "BIOS";
    *known = false;
    return {};
}

// text into out with each ${NAME} replaced once; what a macro's value holds
// is not looked at again, so no definition can make this loop. False when
// out was too small.
bool expand(Parser &p, std::string_view text, char *out, std::size_t size)
{
    std::size_t n = 0;
    out[0] = '\0';
    bool whole = true;
    while (!text.empty()) {
        std::size_t at = text.find("${");
        // When no "${" is found, npos is passed on and not used in at + 2, which would wrap. An
        // opened macro without its brace ends up in the branch below and is copied literally.
        std::size_t end = at == std::string_view::npos ? at : text.find('}', at + 2);
        if (end == std::string_view::npos) {
            whole = append(out, size, &n, text) && whole;
            break;
        }
        whole = append(out, size, &n, text.substr(0, at)) && whole;
        bool known;
        // With V defined as 6.1, "/vmlinuz-${V}" has at 9 and end 12: the name is one character
        // from 11, and 13 characters are then removed.
        std::string_view value = macro_value(p, text.substr(at + 2, end - at - 2), &known);
        // An unknown name expands to nothing, and the flag is the only trace of it. The loop goes
        // on after a cut as well, so later unknown names are still noticed.
        if (!known)
            p.out->undefined_macro = true;
        whole = append(out, size, &n, value) && whole;
        text.remove_prefix(end + 1);
    }
    return whole;
}

// Needs p.entry to be set, since a cut value is recorded there.
void set_value(Parser &p, std::string_view value, char *out, std::size_t size)
{
    if (!expand(p, value, out, size))
        p.entry->cut = true;
}

void define_macro(Parser &p, std::string_view name, std::string_view value)
{
    Macro *m = nullptr;
    for (int i = 0; i < p.macro_count && !m; ++i)
        if (name == p.macros[i].name)
            m = &p.macros[i];
    // Redefining a name reuses its slot, so a full table turns away new names only.
    if (!m && p.macro_count < MAX_LIMINE_MACROS)
        m = &p.macros[p.macro_count++];
    if (!m || name.size() >= MACRO_NAME_SIZE) {
        p.out->cut = true;
        return;
    }
    // Expanded into a separate buffer before the slot is written, so "${A}=${A}b" can still read
    // the old value of A.
    char expanded[MACRO_VALUE_SIZE];
    if (!expand(p, value, expanded, sizeof expanded))
        p.out->cut = true;
    format_text(m->name, sizeof m->name, "%.*s", static_cast<int>(name.size()), name.data());
    format_text(m->value, sizeof m->value, "%s", expanded);
}

void start_entry(Parser &p, std::string_view rest, int depth, int line)
{
    LimineConfig *c = p.out;
    if (c->count >= MAX_LIMINE_ENTRIES) {
        ++c->dropped;
        p.entry = nullptr;
        return;
    }
    LimineEntry *e = &c->entries[c->count++];
    *e = LimineEntry{};
    // Set before the title is expanded, because set_value marks a cut on p.entry.
    p.entry = e;
    e->line = line;
    e->depth = depth > MAX_LIMINE_DEPTH ? MAX_LIMINE_DEPTH : depth;
    // The plus counts only directly after the markers: "//+Old" gives depth 2, expanded, title
    // "Old".
    if (!rest.empty() && rest.front() == '+') {
        e->expanded = true;
        rest.remove_prefix(1);
    }
    set_value(p, trim(rest), e->title, sizeof e->title);
}

void take_key(Parser &p, std::string_view key, std::string_view value)
{
    LimineEntry *e = p.entry;
    if (!e)
        return; // global options, or an entry that was not stored
    if (same_word(key, "protocol")) {
        // Macros are expanded before the name is looked up, so a protocol may itself come from a
        // macro.
        set_value(p, value, e->protocol_name, sizeof e->protocol_name);
        e->protocol = limine_protocol(e->protocol_name);
    } else if (same_word(key, "path") || same_word(key, "kernel_path") ||
               same_word(key, "image_path")) {
        set_value(p, value, e->path, sizeof e->path);
    } else if (same_word(key, "module_path")) {
        // Modules add up in file order, whereas a repeated path, cmdline or protocol replaces the
        // earlier one.
        if (e->module_count >= MAX_LIMINE_MODULES) {
            e->cut = true;
            return;
        }
        set_value(p, value, e->modules[e->module_count], LIMINE_PATH_SIZE);
        ++e->module_count;
    } else if (same_word(key, "cmdline") || same_word(key, "kernel_cmdline")) {
        set_value(p, value, e->cmdline, sizeof e->cmdline);
    }
}

void take_line(Parser &p, std::string_view line, int number)
{
    line = trim(line);
    if (line.empty() || line.front() == '#')
        return;
    const bool legacy = p.out->syntax == LimineSyntax::legacy;
    const char marker = legacy ? ':' : '/';
    const char other = legacy ? '/' : ':';
    // "${NAME}=value" in either syntax.
    if (line.starts_with("${")) {
        // Must come before the key split, which would otherwise cut "${A}=b" at its equals sign in
        // a legacy file. Requiring close above 2 rejects an empty name.
        std::size_t close = line.find("}=");
        if (close != std::string_view::npos && close > 2) {
            define_macro(p, line.substr(2, close - 2), trim(line.substr(close + 2)));
            return;
        }
    }
    if (line.front() == marker) {
        int depth = 0;
        while (!line.empty() && line.front() == marker) {
            ++depth;
            line.remove_prefix(1);
        }
        start_entry(p, line, depth, number);
        return;
    }
    // A title in the other syntax isn't parsed, only flagged, so the caller can tell that the file
    // is written for the other config format.
    if (line.front() == other) {
        p.out->other_syntax = true;
        return;
    }
    // Only the first separator splits, so "path: boot():/vmlinuz" keeps "boot():/vmlinuz" whole,
    // and a legacy "CMDLINE=root=/dev/sda2" keeps "root=/dev/sda2".
    std::size_t split = line.find(legacy ? '=' : ':');
    if (split == std::string_view::npos || split == 0)
        return;
    take_key(p, trim(line.substr(0, split)), trim(line.substr(split + 1)));
}

// One line of in into buf, without its line break; NUL bytes are passed
// over. False at the end of the file. *cut when the line did not fit.
bool read_line(std::FILE *in, char *buf, std::size_t size, bool *cut)
{
    std::size_t n = 0;
    int c;
    bool any = false;
    *cut = false;
    // Reads on to the line break even when the buffer is full, so the tail of a long line isn't
    // taken for a line of its own.
    while ((c = std::getc(in)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (c == '\0')
            continue;
        if (n + 1 < size)
            buf[n++] = static_cast<char>(c);
        else
            *cut = true;
    }
    buf[n] = '\0';
    // True for an empty line and for a last line without a line break; false only when nothing was
    // left to read.
    return any;
}

bool is_hex(std::string_view s)
{
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

} // namespace

LimineProtocol limine_protocol(const char *name)
{
    std::string_view n = name;
    if (same_word(n, "linux"))
        return LimineProtocol::linux_kernel;
    if (same_word(n, "efi") || same_word(n, "efi_chainload"))
        return LimineProtocol::efi;
    if (same_word(n, "bios") || same_word(n, "bios_chainload") || same_word(n, "chainload"))
        return LimineProtocol::chainload;
    if (same_word(n, "limine"))
        return LimineProtocol::limine;
    if (same_word(n, "multiboot") || same_word(n, "multiboot1") || same_word(n, "multiboot2"))
        return LimineProtocol::multiboot;
    // A missing protocol and an unrecognised one stay distinct for the caller.
    return n.empty() ? LimineProtocol::none : LimineProtocol::other;
}

void parse_limine_config(std::FILE *in, LimineSyntax syntax, bool uefi, LimineConfig *out)
{
    std::memset(out, 0, sizeof *out);
    out->syntax = syntax;
    Parser p{};
    p.out = out;
    p.uefi = uefi;
    char line[LIMINE_LINE_SIZE];
    bool cut = false;
    for (int number = 1; read_line(in, line, sizeof line, &cut); ++number) {
        if (cut) {
            out->cut = true;
            if (p.entry)
                p.entry->cut = true;
        }
        take_line(p, line, number);
    }
    // Known only once the next entry is stored: depths 1, 2, 2, 1 make just the first a directory.
    // The last entry has no follower and is passed over.
    for (int i = 0; i + 1 < out->count; ++i)
        out->entries[i].directory = out->entries[i + 1].depth > out->entries[i].depth;
}

// On false, why holds the reason and out may be partly filled; on true, why is left untouched.
bool parse_limine_uri(const char *text, LimineUri *out, char *why, std::size_t why_size)
{
    std::memset(out, 0, sizeof *out);
    std::string_view s = text;
    if (!s.empty() && s.front() == '$') {
        out->compressed = true;
        s.remove_prefix(1);
    }
    auto refuse = [&](const char *reason) {
        format_text(why, why_size, "%s", reason);
        return false;
    };
    if (s.empty())
        return refuse("is empty");
    std::string_view path;
    if (s.front() == '/') {
        out->resource = LimineResource::bare;
        path = s;
    } else {
        std::size_t name_end = s.find_first_of("(:");
        if (name_end == std::string_view::npos || name_end == 0)
            return refuse("is no path Limine reads");
        std::string_view name = s.substr(0, name_end);
        std::string_view argument;
        if (s[name_end] == '(') {
            // Looks for the pair "):" because the argument may hold a colon itself: "hdd(1:2):/x"
            // gives the argument "1:2" and the path "/x".
            std::size_t close = s.find("):", name_end);
            if (close == std::string_view::npos)
                return refuse("is no path Limine reads");
            argument = s.substr(name_end + 1, close - name_end - 1);
            path = s.substr(close + 2);
        } else if (s.substr(name_end).starts_with("://")) {
            std::string_view rest = s.substr(name_end + 3);
            std::size_t slash = rest.find('/');
            argument = rest.substr(0, slash);
            path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        } else {
            return refuse("is no path Limine reads");
        }
        // Resource names are matched with exact case, unlike the keys of the config.
        if (name == "boot")
            out->resource = LimineResource::boot;
        else if (name == "hdd")
            out->resource = LimineResource::hdd;
        else if (name == "odd")
            out->resource = LimineResource::odd;
        else if (name == "guid" || name == "uuid")
            out->resource = LimineResource::guid;
        else if (name == "fslabel")
            out->resource = LimineResource::fslabel;
        else if (name == "tftp")
            out->resource = LimineResource::tftp;
        else
            return refuse("names an unknown resource");
        if (argument.size() >= sizeof out->argument)
            return refuse("is too long");
        format_text(out->argument, sizeof out->argument, "%.*s", static_cast<int>(argument.size()),
                    argument.data());
    }
    std::size_t hash_at = path.rfind('#');
    // Only a tail of exactly the hash length in hex digits is split off; any other '#' stays part
    // of the file name.
    if (hash_at != std::string_view::npos && path.size() - hash_at - 1 == LIMINE_HASH_SIZE - 1 &&
        is_hex(path.substr(hash_at + 1))) {
        format_text(out->hash, sizeof out->hash, "%.*s", static_cast<int>(LIMINE_HASH_SIZE - 1),
                    path.data() + hash_at + 1);
        path = path.substr(0, hash_at);
    }
    // Leading slashes are dropped and one is put back, so out->path begins with exactly one slash,
    // even for "boot():x".
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    if (path.empty())
        return refuse("names no file");
    if (path.size() + 1 >= sizeof out->path)
        return refuse("is too long");
    format_text(out->path, sizeof out->path, "/%.*s", static_cast<int>(path.size()), path.data());
    return true;
}

// Works on the text alone, without looking at the disk: "/a/./b/../c" becomes "/a/c". A ".." above
// the root or a result that doesn't fit returns false, leaving out unfinished.
bool normalize_limine_path(const char *path, char *out, std::size_t size)
{
    if (size < 2)
        return false;
    std::size_t n = 0;
    out[0] = '\0';
    std::string_view rest = path;
    while (!rest.empty()) {
        std::size_t cut = rest.find('/');
        std::string_view name = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            if (n == 0)
                return false;
            // Each stored name has its slash before it, so this stops just after that slash:
            // "/a/b" shrinks to "/a/" here and to "/a" below.
            while (n > 0 && out[n - 1] != '/')
                --n;
            --n; // the slash before it
            out[n] = '\0';
            continue;
        }
        if (n + 1 + name.size() >= size)
            return false;
        out[n++] = '/';
        std::memcpy(out + n, name.data(), name.size());
        n += name.size();
        out[n] = '\0';
    }
    if (n == 0)
        format_text(out, size, "/");
    return true;
}
