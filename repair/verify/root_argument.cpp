/*
 * Judges a kernel command line against the identity of the chosen root. The root= name is first
 * brought into a comparable form: a /dev/disk/by-... link becomes a tag and is compared as text,
 * while other paths are resolved on the live system. Definite mismatches of root or subvolume are
 * returned first, then names that cannot be confirmed, and what is left passes. Each verdict other
 * than passed goes through judged, which fills in its reason.
 */
#include "repair/verify/root_argument.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "loadmend.h"
#include "repair/target/target_path.h"

namespace {

using std::string_view;

// Names the kernel and udev give disks in the order they are found: the
// live medium alone shifts them.
bool is_kernel_name(string_view dev)
{
    if (!dev.starts_with("/dev/"))
        return false;
    dev.remove_prefix(5);
    // Leaves out names in subdirectories, such as /dev/mapper/root, which is not numbered by order
    // of discovery.
    if (dev.find('/') != string_view::npos)
        return false;
    // The prefix alone decides, so sda2, nvme0n1p2 and dm-0 all count.
    for (string_view prefix :
         {"sd", "hd", "vd", "xvd", "nvme", "mmcblk", "md", "dm-", "loop", "nbd", "sr"})
        if (dev.starts_with(prefix))
            return true;
    return false;
}

int hex_digit(char c)
{
    // Returns 0 to 15, or -1 for any other character, which is how the caller recognises a
    // malformed escape.
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A /dev/disk/by-uuid/... link (and its kin) as the tag it stands for,
// udev's \xHH escapes decoded: "UUID=6f2c1d0e".
bool disk_link_as_tag(string_view dev, char *out, std::size_t size)
{
    struct Dir {
        string_view dir;
        const char *tag;
    };
    static constexpr Dir DIRS[] = {{"/dev/disk/by-uuid/", "UUID="},
                                   {"/dev/disk/by-partuuid/", "PARTUUID="},
                                   {"/dev/disk/by-label/", "LABEL="},
                                   {"/dev/disk/by-partlabel/", "PARTLABEL="}};
    for (const Dir &d : DIRS) {
        if (!dev.starts_with(d.dir))
            continue;
        string_view value = dev.substr(d.dir.size());
        // The link must be a single name directly in its directory.
        if (value.empty() || value.find('/') != string_view::npos)
            return false;
        std::size_t n = format_text(out, size, "%s", d.tag);
        // Stops one byte early to keep room for the ending NUL.
        for (std::size_t i = 0; i < value.size() && n + 1 < size; ++i) {
            char c = value[i];
            // "/dev/disk/by-label/My\x20Disk" becomes "LABEL=My Disk": 2 * 16 + 0 is 32, a space,
            // and i skips the three characters after the backslash. An incomplete escape is copied
            // as it stands.
            if (c == '\\' && i + 3 < value.size() && value[i + 1] == 'x' &&
                hex_digit(value[i + 2]) >= 0 && hex_digit(value[i + 3]) >= 0) {
                c = static_cast<char>(hex_digit(value[i + 2]) * 16 + hex_digit(value[i + 3]));
                i += 3;
            }
            out[n++] = c;
        }
        out[n] = '\0';
        return true;
    }
    return false;
}

// Makes "/@" and "@" compare equal, and turns "/" into the empty string that stands for no
// subvolume.
string_view without_slashes(string_view s)
{
    while (s.starts_with('/'))
        s.remove_prefix(1);
    return s;
}

// Declared separately because GCC does not accept the attribute after the parameters of a
// definition. It has the compiler check the arguments against the format.
Finding judged(RootJudgement *out, Finding finding, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

Finding judged(RootJudgement *out, Finding finding, const char *format, ...)
{
    out->finding = finding;
    va_list args;
    va_start(args, format);
    vformat_text(out->why, sizeof out->why, format, args);
    va_end(args);
    return finding;
}

} // namespace

bool names_file_system(const char *source, const FsIdentity &id)
{
    string_view s = source;
    auto value_is = [&](string_view key, const char *value) {
        // An empty value in id means there is nothing to compare with, so a bare "UUID=" must not
        // match it.
        return s.starts_with(key) && *value && s.substr(key.size()) == value;
    };
    if (value_is("UUID=", id.uuid) || value_is("PARTUUID=", id.partuuid) ||
        value_is("LABEL=", id.label) || value_is("PARTLABEL=", id.partlabel))
        return true;
    if (s.starts_with("/")) {
        char a[TARGET_PATH_SIZE], b[TARGET_PATH_SIZE];
        // Both sides are resolved, so two links to one device node match. If either cannot be
        // resolved, the answer is no.
        return realpath(source, a) && realpath(id.device, b) && std::strcmp(a, b) == 0;
    }
    return false;
}

Finding judge_root_argument(const char *command_line, const FsIdentity &root, const char *subvolume,
                            RootJudgement *out)
{
    *out = RootJudgement{};
    KernelArgs args;
    if (!parse_kernel_args(command_line, &args))
        return judged(out, Finding::failed, "names no root=");
    format_text(out->root, sizeof out->root, "%s", args.root.text);
    char tag[DEVICE_NAME_SIZE];
    const char *name = args.root.text;
    bool by_path = args.root.kind == NameKind::device;
    // From here on name is used for comparing, while messages keep quoting args.root.text as it
    // was written. Clearing by_path makes a mismatch a failure rather than unconfirmed.
    if (by_path && disk_link_as_tag(name, tag, sizeof tag)) {
        name = tag;
        by_path = false;
    }
    // A kernel name is never confirmed, even where it names the chosen
    // root here; a stable path (/dev/mapper/root) is, where it does.
    bool named = names_file_system(name, root);
    // A tag that does not match is certainly wrong. A path that does not match may only be named
    // differently here, so it waits for the last test.
    if (!named && !by_path)
        return judged(out, Finding::failed,
                      "has root=%s, which is not the chosen root partition %s", args.root.text,
                      root.device);
    string_view wanted = without_slashes(subvolume ? subvolume : "");
    // Comes before the unconfirmed answer so that a wrong subvolume is reported as failed even
    // with root=/dev/sda2.
    if (!wanted.empty() && without_slashes(args.subvol) != wanted)
        return judged(out, Finding::failed, "lacks rootflags=subvol=%.*s",
                      static_cast<int>(wanted.size()), wanted.data());
    if (by_path && (!named || is_kernel_name(name)))
        return judged(out, Finding::unconfirmed,
                      "has root=%s, a device name that can differ between boots, so it cannot be "
                      "compared with the chosen root %s",
                      args.root.text, root.device);
    out->finding = Finding::passed;
    return Finding::passed;
}
