// Read-only checks of a repaired system's boot chain. The files come from a
// disk the user does not trust: every read is bounded by the buffer it goes
// into, and offsets and sizes found in a file are checked against the file.
#include "repair/verify/boot_chain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "loadmend.h"

namespace {

using std::string_view;

// Copies len bytes of src into dest, cut to fit; false when it was cut.
bool copy_text(char *dest, std::size_t size, const char *src, std::size_t len)
{
    if (size == 0)
        return len == 0;
    std::size_t n = len < size - 1 ? len : size - 1;
    std::memcpy(dest, src, n);
    dest[n] = '\0';
    return n == len;
}

bool copy_text(char *dest, std::size_t size, string_view text)
{
    return copy_text(dest, size, text.data(), text.size());
}

void say(char *why, std::size_t why_size, const char *reason)
{
    format_text(why, why_size, "%s", reason);
}

// --- files -------------------------------------------------------------------

struct ReadFile {
    std::FILE *fp = nullptr;
    ReadFile() = default;
    ReadFile(const ReadFile &) = delete;
    ReadFile &operator=(const ReadFile &) = delete;
    ~ReadFile()
    {
        if (fp)
            std::fclose(fp);
    }
};

// Opens path for reading when it is a regular file with something in it;
// else says why. A FIFO or device placed where a boot file belongs is never
// opened: it could block or have effects of its own.
bool open_boot_file(const char *path, ReadFile *file, off_t *size, char *why, std::size_t why_size)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        say(why, why_size, errno == ENOENT || errno == ENOTDIR ? "is missing" : "cannot be read");
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        say(why, why_size, "is not a regular file");
        return false;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        say(why, why_size, "cannot be read");
        return false;
    }
    // It may have been swapped since stat.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        say(why, why_size, "is not a regular file");
        return false;
    }
    file->fp = fdopen(fd, "r");
    if (!file->fp) {
        close(fd);
        say(why, why_size, "cannot be read");
        return false;
    }
    if (st.st_size == 0) {
        say(why, why_size, "is empty");
        return false;
    }
    *size = st.st_size;
    return true;
}

// Up to n bytes at offset; returns how many were read.
std::size_t read_at(std::FILE *fp, off_t offset, unsigned char *buf, std::size_t n)
{
    if (fseeko(fp, offset, SEEK_SET) != 0)
        return 0;
    return std::fread(buf, 1, n, fp);
}

std::uint16_t le16(const unsigned char *p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t le32(const unsigned char *p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

} // namespace

// --- the kernel command line ---------------------------------------------------

namespace {

// The next parameter of *rest as the kernel's next_arg() finds it: blanks
// split except inside double quotes.
bool next_kernel_arg(string_view *rest, string_view *arg)
{
    std::size_t start = 0;
    while (start < rest->size() &&
           ((*rest)[start] == ' ' || (*rest)[start] == '\t' || (*rest)[start] == '\n'))
        ++start;
    rest->remove_prefix(start);
    if (rest->empty())
        return false;
    bool quoted = false;
    std::size_t i = 0;
    for (; i < rest->size(); ++i) {
        char c = (*rest)[i];
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && (c == ' ' || c == '\t' || c == '\n'))
            break;
    }
    *arg = rest->substr(0, i);
    rest->remove_prefix(i);
    return true;
}

// An argument's value with its double quotes dropped: the kernel strips
// those around it, and the initramfs (mkinitcpio's or systemd's) those
// inside, as in root=UUID="...".
std::size_t unquoted_value(string_view arg, std::size_t key_size, char *dest, std::size_t size,
                           bool *cut)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < arg.size(); ++i) {
        if (arg[i] == '"')
            continue;
        if (key_size > 0) {
            --key_size; // the key and its '='
            continue;
        }
        if (n + 1 < size)
            dest[n++] = arg[i];
        else
            *cut = true;
    }
    if (size > 0)
        dest[n] = '\0';
    return n;
}

} // namespace

bool parse_kernel_args(const char *args, KernelArgs *out)
{
    std::memset(out, 0, sizeof *out);
    char value[DEVICE_NAME_SIZE];
    string_view rest(args), arg;
    while (next_kernel_arg(&rest, &arg)) {
        string_view plain = arg.starts_with('"') ? arg.substr(1) : arg;
        if (plain.starts_with("root=")) {
            std::size_t n = unquoted_value(arg, 5, value, sizeof value, &out->cut);
            classify_device_name(value, n, &out->root);
        } else if (plain.starts_with("rootflags=")) {
            unquoted_value(arg, 10, out->rootflags, sizeof out->rootflags, &out->cut);
        }
    }
    if (out->rootflags[0] != '\0') {
        if (!mount_option_value(out->rootflags, "subvol", out->subvol, sizeof out->subvol) &&
            out->subvol[0] != '\0')
            out->cut = true;
        if (!mount_option_value(out->rootflags, "subvolid", out->subvolid, sizeof out->subvolid) &&
            out->subvolid[0] != '\0')
            out->cut = true;
    }
    return out->root.kind != NameKind::absent;
}

// --- GRUB's menu -------------------------------------------------------------

namespace {

constexpr std::size_t COMMAND_TEXT_SIZE = 8192;
constexpr int MAX_WORDS = MENU_ARGS_SIZE / 2 + 2; // a full kernel command line of one-letter words
constexpr int MAX_DEPTH = 16;

// One command of grub.cfg split into words as GRUB's lexer splits them:
// quotes removed, ${...} kept whole, { } and ; ending a command.
struct Command {
    char text[COMMAND_TEXT_SIZE];
    std::size_t used;
    std::size_t offsets[MAX_WORDS];
    int count;
    bool in_word;
    bool dropping; // the current word has no room and is dropped
    bool cut;
};

enum class Ends { command, open, close, file };

void begin_word(Command *c)
{
    if (c->in_word)
        return;
    c->in_word = true;
    c->dropping = !(c->count < MAX_WORDS && c->used < sizeof c->text - 1);
    if (c->dropping)
        c->cut = true;
    else
        c->offsets[c->count++] = c->used;
}

void put(Command *c, int ch)
{
    begin_word(c);
    if (c->dropping)
        return;
    // One byte stays free for the word's terminator.
    if (c->used < sizeof c->text - 1)
        c->text[c->used++] = static_cast<char>(ch);
    else
        c->cut = true;
}

void end_word(Command *c)
{
    if (!c->in_word)
        return;
    c->in_word = false;
    if (!c->dropping)
        c->text[c->used++] = '\0';
}

const char *word(const Command &c, int i)
{
    return c.text + c.offsets[i];
}

Ends read_command(std::FILE *in, Command *c)
{
    c->used = 0;
    c->count = 0;
    c->in_word = false;
    c->dropping = false;
    c->cut = false;
    for (;;) {
        int ch = std::getc(in);
        switch (ch) {
        case EOF:
            end_word(c);
            return Ends::file;
        case '\n':
        case ';':
            end_word(c);
            return Ends::command;
        case ' ':
        case '\t':
        case '\r':
            end_word(c);
            break;
        case '{':
            end_word(c);
            return Ends::open;
        case '}':
            end_word(c);
            return Ends::close;
        case '#':
            if (c->in_word) {
                put(c, ch);
                break;
            }
            while ((ch = std::getc(in)) != EOF && ch != '\n') {
            }
            return ch == EOF ? Ends::file : Ends::command;
        case '\'':
            begin_word(c);
            while ((ch = std::getc(in)) != EOF && ch != '\'')
                put(c, ch);
            break;
        case '"':
            begin_word(c);
            while ((ch = std::getc(in)) != EOF && ch != '"') {
                if (ch == '\\') {
                    int next = std::getc(in);
                    if (next == EOF)
                        break;
                    if (next == '\n')
                        continue;
                    if (next != '"' && next != '\\' && next != '$')
                        put(c, '\\');
                    ch = next;
                }
                put(c, ch);
            }
            break;
        case '\\':
            ch = std::getc(in);
            if (ch == EOF) {
                end_word(c);
                return Ends::file;
            }
            if (ch != '\n') // a continued line
                put(c, ch);
            break;
        case '$':
            put(c, ch);
            // ${name} is a variable, not a block.
            if ((ch = std::getc(in)) == '{') {
                put(c, ch);
                while ((ch = std::getc(in)) != EOF && ch != '}' && ch != '\n')
                    put(c, ch);
                if (ch == '}')
                    put(c, ch);
                else if (ch != EOF)
                    std::ungetc(ch, in);
            } else if (ch != EOF) {
                std::ungetc(ch, in);
            }
            break;
        default:
            put(c, ch);
        }
    }
}

struct RootSet {
    MenuRoot by;
    char name[MENU_ROOT_SIZE];
    bool cut;
};

enum class BlockKind { none, entry, submenu, other };

struct Block {
    BlockKind kind;
    int entry;      // its slot when an entry, -1 when there was no room
    int first_slot; // entries reserved from here on belong to this block
    // An entry's root as its commands set it; a submenu's the menu's root
    // before it, given back when it closes.
    RootSet root;
};

struct MenuParser {
    MenuEntry *entries;
    int max;
    int reserved;
    Block stack[MAX_DEPTH];
    int depth;
    int untracked; // blocks deeper than the stack, only counted
    RootSet menu_root;
    BlockKind pending; // a menuentry, submenu or function waiting for its {
    char pending_title[MENU_TITLE_SIZE];
    bool pending_cut;
};

bool is_one_of(string_view w, std::initializer_list<string_view> names)
{
    for (string_view n : names)
        if (w == n)
            return true;
    return false;
}

// The title: the first argument that is no option (GRUB's extcmd takes
// options anywhere).
int title_word(const Command &c, int first)
{
    for (int k = first; k < c.count; ++k) {
        string_view w = word(c, k);
        if (!w.starts_with("--"))
            return k;
        if (w.find('=') == string_view::npos &&
            is_one_of(w, {"--class", "--users", "--hotkey", "--id"}))
            ++k;
    }
    return -1;
}

// What a search or "set root=" at word at sets root to; false when it does
// not set root.
bool root_command(const Command &c, int at, RootSet *out)
{
    string_view name = word(c, at);
    out->by = MenuRoot::none;
    const char *target = nullptr;
    if (name == "set") {
        if (at + 1 >= c.count || !string_view(word(c, at + 1)).starts_with("root="))
            return false;
        target = word(c, at + 1) + 5;
        out->by = target[0] ? MenuRoot::device : MenuRoot::none;
    } else if (name == "search") {
        bool sets_root = false;
        for (int k = at + 1; k < c.count; ++k) {
            string_view w = word(c, k);
            if (w == "--fs-uuid" || w == "-u")
                out->by = MenuRoot::fs_uuid;
            else if (w == "--label" || w == "-l")
                out->by = MenuRoot::label;
            else if (w == "--file" || w == "-f")
                out->by = MenuRoot::file;
            else if (w == "--set" || w == "-s")
                sets_root = true; // the variable defaults to root
            else if (w.starts_with("--set="))
                sets_root = w == "--set=root";
            else if (w.starts_with("--hint") && w.find('=') == string_view::npos)
                ++k; // its value is the next word
            else if (!w.starts_with("-"))
                target = word(c, k);
        }
        if (!sets_root || !target)
            return false;
    } else if (is_one_of(name, {"search.fs_uuid", "search.fs_label", "search.file"})) {
        // NAME [VARIABLE [HINTS...]]
        if (at + 1 >= c.count || (at + 2 < c.count && string_view(word(c, at + 2)) != "root"))
            return false;
        target = word(c, at + 1);
        out->by = name == "search.fs_uuid"    ? MenuRoot::fs_uuid
                  : name == "search.fs_label" ? MenuRoot::label
                                              : MenuRoot::file;
    } else {
        return false;
    }
    if (out->by == MenuRoot::none)
        return false;
    out->cut = !copy_text(out->name, sizeof out->name, string_view(target));
    return true;
}

void set_root(MenuEntry *e, const RootSet &root)
{
    e->root_by = root.by;
    std::memcpy(e->root, root.name, sizeof e->root);
    e->cut = e->cut || root.cut;
}

// Joins words from first the way GRUB builds the kernel's command line.
// What does not fit is dropped a whole word at a time: half a UUID would
// name another file system.
bool join_args(const Command &c, int first, char *dest, std::size_t size)
{
    std::size_t n = 0;
    dest[0] = '\0';
    for (int k = first; k < c.count; ++k) {
        string_view w = word(c, k);
        bool blank = w.find_first_of(" \t") != string_view::npos;
        std::size_t wanted = (n > 0 ? 1 : 0) + w.size() + (blank ? 2 : 0);
        if (wanted >= size - n) {
            dest[n] = '\0';
            return false;
        }
        n += format_text(dest + n, size - n, "%s%s%.*s%s", n > 0 ? " " : "", blank ? "\"" : "",
                         int(w.size()), w.data(), blank ? "\"" : "");
    }
    return true;
}

void entry_command(MenuParser *p, Block *b, const Command &c, int at)
{
    if (b->entry < 0)
        return;
    MenuEntry *e = &p->entries[b->entry];
    string_view name = word(c, at);
    RootSet root;
    if (root_command(c, at, &root)) {
        b->root = root;
    } else if (is_one_of(name, {"linux", "linux16", "linuxefi"})) {
        if (at + 1 >= c.count)
            return;
        e->has_linux = true;
        set_root(e, b->root);
        if (!copy_text(e->linux_path, sizeof e->linux_path, string_view(word(c, at + 1))))
            e->cut = true;
        if (!join_args(c, at + 2, e->linux_args, sizeof e->linux_args))
            e->cut = true;
    } else if (is_one_of(name, {"initrd", "initrd16", "initrdefi"})) {
        // Each initrd command replaces the images of the one before.
        e->initrd_count = 0;
        for (int k = at + 1; k < c.count; ++k) {
            if (e->initrd_count == MAX_MENU_INITRDS) {
                e->cut = true;
                break;
            }
            if (!copy_text(e->initrds[e->initrd_count++], MENU_PATH_SIZE, string_view(word(c, k))))
                e->cut = true;
        }
    }
}

void handle_command(MenuParser *p, const Command &c)
{
    // "if search ...; then", "else" and the like only lead the command.
    int at = 0;
    while (at < c.count &&
           is_one_of(word(c, at), {"if", "then", "else", "elif", "do", "while", "until", "!"}))
        ++at;
    p->pending = BlockKind::none;
    if (at == c.count)
        return;
    string_view name = word(c, at);
    if (name == "menuentry" || name == "submenu") {
        p->pending = name == "menuentry" ? BlockKind::entry : BlockKind::submenu;
        int t = title_word(c, at + 1);
        p->pending_title[0] = '\0';
        p->pending_cut = c.cut;
        if (t >= 0 &&
            !copy_text(p->pending_title, sizeof p->pending_title, string_view(word(c, t))))
            p->pending_cut = true;
        return;
    }
    if (name == "function") {
        p->pending = BlockKind::other;
        return;
    }
    if (p->untracked > 0)
        return;
    Block *top = p->depth > 0 ? &p->stack[p->depth - 1] : nullptr;
    if (top && top->kind == BlockKind::entry) {
        if (c.cut && top->entry >= 0)
            p->entries[top->entry].cut = true;
        entry_command(p, top, c, at);
    } else if (!top || top->kind == BlockKind::submenu) {
        // Set while the menu is read, this is the root an entry starts with.
        RootSet root;
        if (root_command(c, at, &root))
            p->menu_root = root;
    }
}

void open_block(MenuParser *p)
{
    BlockKind kind = p->pending == BlockKind::none ? BlockKind::other : p->pending;
    p->pending = BlockKind::none;
    if (p->depth == MAX_DEPTH) {
        ++p->untracked;
        return;
    }
    Block *b = &p->stack[p->depth];
    int submenus = 0;
    for (int i = 0; i < p->depth; ++i)
        if (p->stack[i].kind == BlockKind::submenu)
            ++submenus;
    ++p->depth;
    b->kind = kind;
    b->entry = -1;
    b->first_slot = p->reserved;
    b->root = p->menu_root;
    if (kind != BlockKind::entry || p->reserved == p->max)
        return;
    b->entry = p->reserved++;
    MenuEntry *e = &p->entries[b->entry];
    std::memset(e, 0, sizeof *e);
    std::memcpy(e->title, p->pending_title, sizeof e->title);
    e->cut = p->pending_cut;
    e->submenu_depth = submenus;
}

void close_block(MenuParser *p)
{
    p->pending = BlockKind::none;
    if (p->untracked > 0) {
        --p->untracked;
        return;
    }
    if (p->depth == 0)
        return; // a stray }: GRUB refuses that command alone
    Block *b = &p->stack[--p->depth];
    if (b->kind == BlockKind::entry && b->entry >= 0 && !p->entries[b->entry].has_linux)
        set_root(&p->entries[b->entry], b->root);
    if (b->kind == BlockKind::submenu)
        p->menu_root = b->root;
}

} // namespace

int parse_grub_menu(std::FILE *cfg, MenuEntry *entries, int max)
{
    if (!cfg || !entries || max <= 0)
        return 0;
    MenuParser parser{};
    Command command{};
    MenuParser *p = &parser;
    p->entries = entries;
    p->max = max;
    for (;;) {
        Ends end = read_command(cfg, &command);
        if (command.count > 0)
            handle_command(p, command);
        if (end == Ends::open)
            open_block(p);
        else if (end == Ends::close)
            close_block(p);
        else if (end == Ends::file)
            break;
    }
    // GRUB cannot parse a block that never closes, nor anything inside it.
    if (p->depth > 0)
        return p->stack[0].first_slot;
    return p->reserved;
}

// --- boot files ----------------------------------------------------------------

namespace {

// The x86 boot protocol (Documentation/arch/x86/boot.rst): offsets in the
// real-mode header of a bzImage.
constexpr off_t SETUP_SECTS = 0x1f1;
constexpr off_t SYSSIZE = 0x1f4;
constexpr off_t HEADER_MAGIC = 0x202;
constexpr off_t PROTOCOL = 0x206;
constexpr off_t KERNEL_VERSION = 0x20e;
constexpr std::size_t HEADER_END = 0x210;
constexpr std::size_t VERSION_WINDOW = 256;

} // namespace

bool read_kernel_version(const char *path, char *version, std::size_t size, char *why,
                         std::size_t why_size)
{
    if (size > 0)
        version[0] = '\0';
    ReadFile file;
    off_t file_size = 0;
    if (!open_boot_file(path, &file, &file_size, why, why_size))
        return false;
    return read_kernel_version_at(fileno(file.fp), 0, file_size, version, size, why, why_size);
}

bool read_kernel_version_at(int fd, long long offset, long long length, char *version,
                            std::size_t size, char *why, std::size_t why_size)
{
    if (size > 0)
        version[0] = '\0';
    // Up to n bytes at at of the image, never past its end.
    auto read_image = [&](long long at, unsigned char *buf, std::size_t n) -> std::size_t {
        if (at < 0 || at >= length)
            return 0;
        if (static_cast<unsigned long long>(length - at) < n)
            n = static_cast<std::size_t>(length - at);
        ssize_t got = pread(fd, buf, n, static_cast<off_t>(offset + at));
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    };
    unsigned char h[HEADER_END] = {};
    std::size_t got = read_image(0, h, sizeof h);
    if (got < HEADER_MAGIC + 4 || std::memcmp(h + HEADER_MAGIC, "HdrS", 4) != 0) {
        say(why, why_size, "has no kernel boot header");
        return false;
    }
    // From protocol 2.04 syssize counts the 16-byte paragraphs of the
    // protected-mode code that follows the setup sectors: a file shorter
    // than that was cut while it was written. The linker may round the last
    // paragraph up past the end of the file.
    unsigned setup_sects = h[SETUP_SECTS] ? h[SETUP_SECTS] : 4;
    if (got >= HEADER_END && le16(h + PROTOCOL) >= 0x204) {
        std::uint64_t claimed = (setup_sects + 1) * 512ull + le32(h + SYSSIZE) * 16ull;
        if (claimed > 15 && static_cast<std::uint64_t>(length) < claimed - 15) {
            say(why, why_size, "is cut short");
            return false;
        }
    }
    unsigned at = got >= HEADER_END ? le16(h + KERNEL_VERSION) : 0;
    unsigned char text[VERSION_WINDOW] = {};
    std::size_t n = 0;
    if (at != 0)
        n = read_image(0x200 + static_cast<long long>(at), text, sizeof text);
    std::size_t len = 0;
    while (len < n && text[len] > ' ' && text[len] < 0x7f)
        ++len;
    // A first word that runs to the end of what was read is not a version.
    if (len == 0 || len == n || (text[len] != ' ' && text[len] != '\0')) {
        say(why, why_size, "has no version string");
        return false;
    }
    copy_text(version, size, reinterpret_cast<const char *>(text), len);
    return true;
}

namespace {

struct Magic {
    const char *bytes;
    std::size_t size;
};

// What the kernel's initramfs unpacker takes (init/initramfs.c and
// lib/decompress.c): a newc cpio, or a compressed one.
constexpr Magic INITRD_MAGICS[] = {
    {"070701", 6},                   // cpio newc: early microcode, or no compression
    {"070702", 6},                   // cpio newc with checksums
    {"\x1f\x8b", 2},                 // gzip
    {"\x1f\x9e", 2},                 // old gzip
    {"\x28\xb5\x2f\xfd", 4},         // zstd
    {"\xfd\x37\x7a\x58\x5a\x00", 6}, // xz
    {"\x02\x21\x4c\x18", 4},         // lz4 legacy, what the kernel reads
    {"\x04\x22\x4d\x18", 4},         // lz4 frame
    {"\x5d\x00\x00", 3},             // lzma
    {"BZh", 3},                      // bzip2
    {"\x89\x4c\x5a\x4f", 4},         // lzop, one of mkinitcpio's choices
};

} // namespace

bool check_initrd(const char *path, char *why, std::size_t why_size)
{
    ReadFile file;
    off_t file_size = 0;
    if (!open_boot_file(path, &file, &file_size, why, why_size))
        return false;
    unsigned char head[8] = {};
    std::size_t got = read_at(file.fp, 0, head, sizeof head);
    for (const Magic &m : INITRD_MAGICS)
        if (got >= m.size && std::memcmp(head, m.bytes, m.size) == 0)
            return true;
    say(why, why_size, "starts with no known archive or compression magic");
    return false;
}

bool check_pe_image(const char *path, char *why, std::size_t why_size)
{
    ReadFile file;
    off_t file_size = 0;
    if (!open_boot_file(path, &file, &file_size, why, why_size))
        return false;
    unsigned char dos[0x40] = {};
    std::size_t got = read_at(file.fp, 0, dos, sizeof dos);
    if (got < 2 || dos[0] != 'M' || dos[1] != 'Z') {
        say(why, why_size, "has no MZ header");
        return false;
    }
    unsigned char sig[4] = {};
    std::uint32_t offset = got == sizeof dos ? le32(dos + 0x3c) : 0;
    if (got < sizeof dos ||
        static_cast<std::uint64_t>(offset) + 4 > static_cast<std::uint64_t>(file_size) ||
        read_at(file.fp, static_cast<off_t>(offset), sig, sizeof sig) != sizeof sig ||
        std::memcmp(sig, "PE\0\0", 4) != 0) {
        say(why, why_size, "has no PE header");
        return false;
    }
    return true;
}

// --- BIOS boot code ------------------------------------------------------------

namespace {

// The messages of GRUB's boot.img (boot.S), each with its terminator. Their
// offsets move between versions, and grub-install rewrites the BPB and the
// core.img sector around them, so they are searched for.
constexpr string_view GRUB_BOOT_STRINGS[] = {
    {"GRUB \0", 6}, {"Geom\0", 5}, {"Hard Disk\0", 10}, {"Read\0", 5}, {" Error", 6}};

} // namespace

BootCode classify_boot_code(const unsigned char *first_440_bytes)
{
    string_view code(reinterpret_cast<const char *>(first_440_bytes), BOOT_CODE_SIZE);
    if (code.find_first_not_of('\0') == string_view::npos)
        return BootCode::zeros;
    for (string_view s : GRUB_BOOT_STRINGS)
        if (code.find(s) == string_view::npos)
            return BootCode::other;
    return BootCode::grub;
}
