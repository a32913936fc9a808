// The PE format as the firmware loads an image and systemd's stub finds
// its sections: the DOS header points at the PE signature, the COFF header
// says how many sections follow the optional header, and each section's
// data lies at PointerToRawData for SizeOfRawData bytes of the file, of
// which the stub reads VirtualSize.
#include "repair/verify/uki.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <string_view>

#include "loadmend.h"
#include "repair/target/target_path.h"
#include "repair/verify/image_file.h"

namespace {

using std::string_view;

// Judges one unified kernel image in two steps. read_uki_sections turns the PE section table into
// file offsets and sizes, and check_uki passes these, with the still open descriptor, to one check
// per part. Each check records its result in UkiCheck through found, which keeps only the first
// failed and the first unconfirmed message. The headers must be accepted before the parts are
// looked at, since the checks read at the offsets taken from them. The overall result comes from
// those two messages, not from the single findings.
constexpr std::size_t DOS_HEADER = 0x40;
constexpr std::size_t COFF_HEADER = 24; // with the signature
constexpr std::size_t SECTION_ENTRY = 40;
constexpr std::size_t CMDLINE_MAX = 2048; // x86's COMMAND_LINE_SIZE, the kernel's share
constexpr std::size_t OSREL_MAX = 4096;

constexpr std::uint16_t MACHINE_X86_64 = 0x8664;
constexpr std::uint16_t MACHINE_I386 = 0x014c; // a 32-bit firmware's stub

// Joins the bytes one by one, so p needs no alignment and the host's byte order does not matter:
// 0x64 0x86 gives 0x8664.
std::uint16_t le16(const unsigned char *p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t le32(const unsigned char *p)
{
    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by
    // 24 would not fit the sign bit.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Exactly n bytes at offset, or false.
bool read_exact(int fd, long long offset, void *buf, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = pread(fd, static_cast<char *>(buf) + done, n - done,
                            static_cast<off_t>(offset + static_cast<long long>(done)));
        // Zero is the end of the file, so a file that ends early fails like a read error. A
        // partial read goes round again for the rest.
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Returns false every time, so that a caller can give its reason and give up in one statement.
__attribute__((format(printf, 3, 4))) bool fail(char *why, std::size_t why_size, const char *format,
                                                ...)
{
    va_list args;
    va_start(args, format);
    vformat_text(why, why_size, format, args);
    va_end(args);
    return false;
}

// The pointer leads into out, so the caller fills the entry in place. Names are compared whole,
// and nullptr means a section nobody here reads.
PeSection *wanted_section(UkiSections *out, string_view name)
{
    if (name == ".linux")
        return &out->linux_image;
    if (name == ".initrd")
        return &out->initrd;
    if (name == ".cmdline")
        return &out->cmdline;
    if (name == ".osrel")
        return &out->osrel;
    if (name == ".uname")
        return &out->uname;
    return nullptr;
}

} // namespace

bool read_uki_sections(int fd, long long size, UkiSections *out, char *why, std::size_t why_size)
{
    *out = UkiSections{};
    unsigned char dos[DOS_HEADER];
    // Two bytes are read before the full header so that the reasons stay apart: a file of another
    // kind has no MZ header, while one that starts with MZ but ends before 64 bytes has no PE
    // header.
    if (size < 2 || !read_exact(fd, 0, dos, 2) || dos[0] != 'M' || dos[1] != 'Z')
        return fail(why, why_size, "has no MZ header");
    if (size < static_cast<long long>(DOS_HEADER) || !read_exact(fd, 0, dos, sizeof dos))
        return fail(why, why_size, "has no PE header");
    // The file may name an offset up to 4 GiB. In a long long the header sizes can be added to it
    // without wrapping before the sum is compared with size.
    long long pe = le32(dos + 0x3c);
    unsigned char coff[COFF_HEADER];
    if (pe + 4 > size || !read_exact(fd, pe, coff, 4) || std::memcmp(coff, "PE\0\0", 4) != 0)
        return fail(why, why_size, "has no PE header");
    if (pe + static_cast<long long>(COFF_HEADER) > size || !read_exact(fd, pe, coff, sizeof coff))
        return fail(why, why_size, "is cut short");
    // Offsets into coff count from the signature, not from the COFF header proper: the machine is
    // at 4, the section count at 6, the optional header's size at 20.
    out->machine = le16(coff + 4);
    if (out->machine != MACHINE_X86_64 && out->machine != MACHINE_I386)
        return fail(why, why_size, "is an EFI program for another machine (0x%04x)", out->machine);
    out->count = le16(coff + 6);
    // This limit also protects the sections buffer below, which holds 96 entries of 40 bytes, 3840
    // in all.
    if (out->count == 0 || out->count > PE_MAX_SECTIONS)
        return fail(why, why_size, "has a damaged section table (%d sections)", out->count);
    // The optional header varies in length, so the table's place is computed: with pe at 128 and
    // an optional header of 240 bytes it begins at 128 + 24 + 240 = 392.
    long long table = pe + static_cast<long long>(COFF_HEADER) + le16(coff + 20);
    std::size_t table_size = SECTION_ENTRY * static_cast<std::size_t>(out->count);
    unsigned char sections[SECTION_ENTRY * PE_MAX_SECTIONS];
    if (table + static_cast<long long>(table_size) > size ||
        !read_exact(fd, table, sections, table_size))
        return fail(why, why_size, "is cut short");
    for (int i = 0; i < out->count; ++i) {
        const unsigned char *s = sections + SECTION_ENTRY * static_cast<std::size_t>(i);
        // A name of eight characters fills its field without a terminator; the ninth byte here
        // stays zero and ends it.
        char name[9] = {};
        std::memcpy(name, s, 8);
        long long virtual_size = le32(s + 8);
        long long raw_size = le32(s + 16);
        long long raw_at = le32(s + 20);
        // The firmware loads every section's data from the file.
        if (raw_size > 0 && raw_at >= size)
            return fail(why, why_size, "has a %s section outside the file", name);
        // In a file of 1000 bytes, data at 900 for 200 bytes would end at 1100 and is refused.
        // Both values have 32 bits, so the sum cannot overflow.
        if (raw_size > 0 && raw_at + raw_size > size)
            return fail(why, why_size, "is cut short inside its %s section", name);
        // Looked up only after the range checks, so a section of any name that leaves the file
        // rejects the image. The size check below, in contrast, skips unlisted names and repeats.
        PeSection *wanted = wanted_section(out, name);
        if (!wanted || wanted->found)
            continue;
        // What lies past the data in the file the loader fills with zeros.
        if (virtual_size > raw_size)
            return fail(why, why_size, "has a %s section larger than its data in the file", name);
        *wanted = {true, raw_at, virtual_size};
    }
    return true;
}

namespace {

// Sets the part's finding each time, but writes text only while the slot is empty, so the order of
// the calls in check_uki decides which message is reported. A passed part leaves both slots alone.
__attribute__((format(printf, 4, 5))) void found(UkiCheck *out, Finding *part, Finding finding,
                                                 const char *format, ...)
{
    *part = finding;
    char *into = finding == Finding::failed ? out->problem : out->unconfirmed;
    if (finding == Finding::passed || into[0] != '\0')
        return;
    va_list args;
    va_start(args, format);
    vformat_text(into, FINDING_SIZE, format, args);
    va_end(args);
}

// A section's text up to its first zero, cut to size.
void section_text(int fd, const PeSection &s, char *out, std::size_t size)
{
    // One byte is kept for the terminator, so size must be at least 1: a .cmdline of 3000 bytes is
    // cut to its first 2047.
    std::size_t n = static_cast<std::size_t>(
        s.size < static_cast<long long>(size - 1) ? s.size : static_cast<long long>(size - 1));
    // A failed read gives empty text, not a half-filled buffer. Callers cannot tell it from an
    // empty section.
    if (!read_exact(fd, s.offset, out, n))
        n = 0;
    out[n] = '\0';
}

void check_kernel(UkiCheck *out, int fd, const UkiSections &s, const char *target_root)
{
    if (!s.linux_image.found) {
        found(out, &out->kernel, Finding::failed, "has no .linux section");
        return;
    }
    char why[REASON_SIZE];
    if (!read_kernel_version_at(fd, s.linux_image.offset, s.linux_image.size, out->version,
                                sizeof out->version, why, sizeof why)) {
        found(out, &out->kernel, Finding::failed, "has a .linux section that %s", why);
        return;
    }
    char modules[TARGET_PATH_SIZE];
    // The proof of modules is a regular modules.dep for exactly this version; a bare directory is
    // not enough. Kernel 6.1.0-1 needs /usr/lib/modules/6.1.0-1/modules.dep under target_root.
    format_text(modules, sizeof modules, "/usr/lib/modules/%s/modules.dep", out->version);
    TargetPath p;
    if (resolve_in_target(target_root, modules, false, &p) && p.kind == PathKind::regular)
        found(out, &out->kernel, Finding::passed, "%s", "");
    else
        found(out, &out->kernel, Finding::failed,
              "holds kernel %s, but the target has no modules for it", out->version);
}

void check_initrd(UkiCheck *out, int fd, const UkiSections &s)
{
    if (!s.initrd.found) {
        found(out, &out->initrd, Finding::failed, "has no .initrd section");
        return;
    }
    // Unknown is kept apart from no, because only a failed part makes the whole image count as
    // failed.
    switch (initramfs_range_is_whole(fd, s.initrd.offset, s.initrd.size, &out->initramfs)) {
    case Whole::yes:
        found(out, &out->initrd, Finding::passed, "%s", "");
        break;
    case Whole::no:
        found(out, &out->initrd, Finding::failed, "has an .initrd section that %s",
              out->initramfs.why);
        break;
    case Whole::unknown:
        found(out, &out->initrd, Finding::unconfirmed, "has an .initrd section that %s",
              out->initramfs.why);
        break;
    }
}

void check_command_line(UkiCheck *out, int fd, const UkiSections &s, const FsIdentity &root,
                        const char *subvolume)
{
    if (!s.cmdline.found) {
        found(out, &out->command_line, Finding::failed,
              "has no .cmdline section, so the kernel gets no root=");
        return;
    }
    char text[CMDLINE_MAX];
    RootJudgement judged;
    section_text(fd, s.cmdline, text, sizeof text);
    Finding f = judge_root_argument(text, root, subvolume, &judged);
    // Copied whatever the finding is: check_ukis compares this name with the target's fstab when
    // the command line is unconfirmed.
    format_text(out->root, sizeof out->root, "%s", judged.root);
    found(out, &out->command_line, f, "has a .cmdline that %s", judged.why);
}

// The value of key= in os-release text, one pair of quotes removed.
bool os_release_value(string_view text, string_view key, char *out, std::size_t size)
{
    // Each round cuts one line off the front. A last line without a newline takes all that is
    // left, which ends the loop.
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        string_view line = text.substr(0, end);
        text.remove_prefix(end == string_view::npos ? text.size() : end + 1);
        // The key must start the line and be followed by =, so NAME does not match PRETTY_NAME=.
        // The length test keeps the index inside the line.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=')
            continue;
        string_view value = line.substr(key.size() + 1);
        // Two characters are needed, or a lone quote would count as both its own opening and
        // closing one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // value is a view into the text with no terminator of its own, so its length goes along as
        // the precision.
        format_text(out, size, "%.*s", static_cast<int>(value.size()), value.data());
        return true;
    }
    return false;
}

void check_os_release(UkiCheck *out, int fd, const UkiSections &s)
{
    if (!s.osrel.found || s.osrel.size == 0) {
        found(out, &out->os_release, Finding::failed,
              s.osrel.found ? "has an empty .osrel section" : "has no .osrel section");
        return;
    }
    char text[OSREL_MAX];
    section_text(fd, s.osrel, text, sizeof text);
    // A missing name does not fail the part: os_name then stays empty and the finding is still
    // passed.
    if (!os_release_value(text, "PRETTY_NAME", out->os_name, sizeof out->os_name))
        os_release_value(text, "NAME", out->os_name, sizeof out->os_name);
    found(out, &out->os_release, Finding::passed, "%s", "");
}

} // namespace

Finding check_uki(const char *path, const char *target_root, const FsIdentity &root,
                  const char *subvolume, UkiCheck *out)
{
    *out = UkiCheck{};
    int fd = -1;
    long long size = 0;
    char why[FINDING_SIZE];
    UkiSections s;
    if (!open_image_file(path, &fd, &size, why, sizeof why)) {
        found(out, &out->image, Finding::failed, "%s", why);
        return Finding::failed;
    }
    // Without a valid table there are no offsets to follow, so the other parts stay as UkiCheck{}
    // left them.
    if (!read_uki_sections(fd, size, &s, why, sizeof why)) {
        close(fd);
        found(out, &out->image, Finding::failed, "%s", why);
        return Finding::failed;
    }
    out->image = Finding::passed;
    check_kernel(out, fd, s, target_root);
    check_initrd(out, fd, s);
    check_command_line(out, fd, s, root, subvolume);
    check_os_release(out, fd, s);
    if (s.uname.found) {
        section_text(fd, s.uname, out->uname, sizeof out->uname);
        // Without a blank or newline strcspn gives the length, and the write lands on the
        // terminator already there.
        out->uname[std::strcspn(out->uname, " \t\n")] = '\0';
    }
    close(fd);
    // The messages serve as flags, which works because each part's message begins with fixed text
    // and is never empty. problem is tested first, so a failure outranks an unconfirmed part.
    if (out->problem[0] != '\0')
        return Finding::failed;
    return out->unconfirmed[0] != '\0' ? Finding::unconfirmed : Finding::passed;
}
