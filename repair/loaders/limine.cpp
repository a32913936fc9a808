// Limine on the target: its evidence, its entries' paths and checks, and
// the loader put back from the target's own files.
#include "repair/loaders/limine.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exec/exec.h"
#include "log/post.h"
#include "repair/efi/boot_order.h"
#include "repair/efi/esp.h"
#include "repair/loaders/loader.h"
#include "repair/target/disk.h"
#include "repair/target/evidence.h"
#include "repair/target/backup.h"
#include "repair/target/layout.h"
#include "repair/verify/uki.h"

namespace {

constexpr std::size_t FILE_LIMIT = 64u << 20; // no loader or config is larger

// Where Limine looks on a partition, in its order, from the partition's root.
constexpr const char *CONFIG_DIRS[] = {"",           "limine",  "boot", "boot/limine",
                                       "EFI/limine", "EFI/BOOT"};
// The current name has to stay first: probe_limine takes element 0 to mean the current syntax and
// the other name to mean the legacy one.
constexpr const char *CONFIG_NAMES[] = {"limine.conf", "limine.cfg"};

// The programs that write a target's Limine entries, first found first.
constexpr const char *ENTRY_TOOLS[] = {"limine-update", "limine-mkinitcpio"};
// Where mkinitcpio keeps the hooks it runs after each image.
constexpr const char *POST_HOOK_DIRS[] = {"usr/lib/initcpio/post", "etc/initcpio/post"};

// What Limine reads: FAT, and the ext family of earlier releases.
constexpr const char *READABLE_TYPES[] = {"vfat", "msdos", "fat",    "ext2",
                                          "ext3", "ext4",  "iso9660"};

// Callers treat a path for which this is true as not the target's own, so it is neither read as
// evidence nor used as a source or a destination.
bool is_live(const TargetPath &at)
{
    return live_directory_of(at.inside) != nullptr;
}

bool is_below_or_at(std::string_view path, std::string_view dir)
{
    // The root needs its own case. For "/etc" and "/" the test below would look at path[1], which
    // is "e" and not a slash, and the root would hold nothing but itself.
    if (dir == "/")
        return true;
    // The character after the prefix has to be a slash, so "/boot/limine.conf" is below "/boot"
    // while "/bootx/limine.conf" is not.
    return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

bool fat_row(const LiminePartition &p)
{
    // The ESP counts as FAT even when its type could not be read. That choice decides whether
    // on_partition uses the lookup that ignores case and takes no links, and whether labels are
    // compared without case.
    return p.esp || std::strcmp(p.id.type, "vfat") == 0;
}

// The row's mount as the target names it ("/boot"), or false.
bool mount_inside(const LiminePartition &p, TargetPath *at)
{
    char relative[TARGET_PATH_SIZE];
    // The root's row has an empty mount, which becomes "/" here; "boot" becomes "/boot".
    format_text(relative, sizeof relative, "/%s", p.mount);
    return resolve_in_target(MOUNT_ROOT, relative, false, at) && at->kind == PathKind::directory &&
           !is_live(*at);
}

// The row whose mount holds inside, the deepest mount winning; -1: none.
int owner_of(const LiminePartitions &parts, const char *inside)
{
    int best = -1;
    std::size_t best_len = 0;
    for (int i = 0; i < parts.count; ++i) {
        TargetPath m;
        if (!mount_inside(parts.list[i], &m) || !is_below_or_at(inside, m.inside))
            continue;
        std::size_t len = std::strlen(m.inside);
        // With mounts /boot/efi, /boot and /, the path /boot/efi/EFI/x lies below all three, with
        // lengths 9, 5 and 1, so the first of them owns it. On equal lengths the earlier row is
        // kept.
        if (best < 0 || len > best_len) {
            best = i;
            best_len = len;
        }
    }
    return best;
}

// path (from the partition's root) on row's partition. On a FAT each
// component in any case and never through a link; elsewhere links are
// followed as the target would, but the file must stay on the partition.
bool on_partition(const LiminePartitions &parts, int row, const char *path, bool make_dirs,
                  TargetPath *out)
{
    const LiminePartition &p = parts.list[row];
    TargetPath top;
    if (!mount_inside(p, &top))
        return false;
    // Where another partition is mounted on the way, the repair sees that
    // one's files, not this one's.
    char spelled[TARGET_PATH_SIZE], lexical[TARGET_PATH_SIZE];
    format_text(spelled, sizeof spelled, "/%s/%s", p.mount, path);
    // This first ownership test works on the spelled path alone, before anything is looked up or
    // created. A path that climbs above the root with ".." fails to normalize and is refused too.
    if (!normalize_limine_path(spelled, lexical, sizeof lexical) || owner_of(parts, lexical) != row)
        return false;
    bool ok;
    if (fat_row(p)) {
        // Leading slashes are dropped because esp_path takes a path relative to the mount. With
        // make_dirs set the lookup may create directories, which is why the ownership test has to
        // come before it.
        ok = esp_path(p.mount, path + std::strspn(path, "/"), make_dirs, out);
    } else {
        char relative[TARGET_PATH_SIZE];
        if (format_text(relative, sizeof relative, "/%s/%s", p.mount,
                        path + std::strspn(path, "/")) >= sizeof relative - 1)
            return false;
        ok = resolve_in_target(MOUNT_ROOT, relative, make_dirs, out);
    }
    // Ownership is tested again on the resolved path: a symbolic link can start on this partition
    // and end on another, which the spelled path does not show. A missing file still passes, with
    // kind missing, so callers look at out->kind.
    return ok && !is_live(*out) && owner_of(parts, out->inside) == row;
}

bool same_text(const char *a, const char *b, bool any_case)
{
    // An empty a matches nothing. Without that, a partition whose label or UUID is unknown would
    // match an empty argument.
    return *a && (any_case ? strcasecmp(a, b) == 0 : std::strcmp(a, b) == 0);
}

void add_row(LiminePartitions *out, const char *mount, const char *device, bool esp)
{
    // A row beyond the table's size is dropped without a word. limine_partitions sets root before
    // adding the root's row, so root can then equal count; check_root tests for that.
    if (out->count >= MAX_LIMINE_PARTITIONS)
        return;
    LiminePartition &p = out->list[out->count++];
    p = LiminePartition{};
    format_text(p.mount, sizeof p.mount, "%s", mount);
    p.esp = esp;
    // Without a device the row still has its mount, so files can be found on it, but its type,
    // UUIDs and label stay empty and its number stays 0. probe_limine_files relies on this.
    if (device && device[0]) {
        identify_file_system(device, &p.id);
        p.number = partition_number_of(device);
        // The disk is looked up for a partition only. It stays empty for a whole disk or a name
        // without a partition number, and locate_limine_file then matches no numbered partition
        // against it.
        if (p.number > 0)
            resolve_target_disk(device, p.disk);
    }
}

// --- files ---------------------------------------------------------------------------

struct Fd {
    // The struct owns the descriptor and closes it at the end of the scope, so copying is deleted:
    // two owners would close one number twice. Code that hands the descriptor on has to set this
    // to -1 first, as check_limine_config does after fdopen.
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool read_at(int fd, off_t at, unsigned char *buf, std::size_t size)
{
    // A short read counts as failure, so callers never look at bytes the file did not supply.
    // pread leaves the file offset alone, so reads may come in any order.
    return pread(fd, buf, size, at) == static_cast<ssize_t>(size);
}

std::uint32_t le32(const unsigned char *p)
{
    // Each byte is widened to 32 unsigned bits before its shift; as a plain int, a top byte of
    // 0x80 or more shifted by 24 would run into the sign bit. The bytes 80 00 00 00 give 128.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t le16(const unsigned char *p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Byte for byte; false when either cannot be read.
bool same_bytes(const char *a, const char *b)
{
    // O_NOFOLLOW makes the open fail when the last name is a symbolic link, so a link put there
    // after the path was resolved is not compared as if it were the file.
    Fd fa(open(a, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)),
        fb(open(b, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fa.fd < 0 || fb.fd < 0)
        return false;
    // The buffers are static to keep 128 KiB off the stack, and one pair per thread so that two
    // threads do not overwrite each other's data.
    static thread_local char x[65536], y[65536];
    // The limit bounds the work on a huge file: past 64 MiB two files count as different even when
    // they agree so far. A caller then copies again, which costs time but loses nothing.
    for (std::size_t total = 0; total <= FILE_LIMIT;) {
        ssize_t n = read(fa.fd, x, sizeof x), m = read(fb.fd, y, sizeof y);
        // Different read lengths mean different files. The test also covers one file ending first,
        // where one length is 0 and the other is not.
        if (n < 0 || m < 0 || n != m || std::memcmp(x, y, static_cast<std::size_t>(n)) != 0)
            return false;
        if (n == 0)
            return true;
        total += static_cast<std::size_t>(n);
    }
    return false;
}

// Copies from (the target's own file) to to (resolved, missing or a
// regular file) through a file written beside it, so that a copy cut short
// never leaves half a loader where the firmware looks.
bool copy_file(const TargetPath &from, const TargetPath &to, char *why, std::size_t why_size)
{
    Fd in(open(from.live, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st;
    // The type is checked on the open descriptor and not on the path, so what is checked is the
    // very file that is then read.
    if (in.fd < 0 || fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        format_text(why, why_size, "%s cannot be read", from.inside);
        return false;
    }
    char fresh[TARGET_PATH_SIZE];
    // A result of size - 1 is taken as cut short. A shortened name could be that of some other
    // file, and the code below unlinks and creates at it.
    if (format_text(fresh, sizeof fresh, "%s.loadmend-new", to.live) >= sizeof fresh - 1) {
        format_text(why, why_size, "the path is too long");
        return false;
    }
    struct stat old;
    // A regular file left by an earlier run that was cut short is removed. Anything else at that
    // name, such as a directory or a link, is not touched, and the copy is refused.
    if (lstat(fresh, &old) == 0 && (!S_ISREG(old.st_mode) || unlink(fresh) != 0)) {
        format_text(why, why_size, "%s.loadmend-new is in the way", to.inside);
        return false;
    }
    // O_EXCL makes the open fail if the name exists again after the unlink, so the copy goes to a
    // file created here and not into one that something else put there.
    int out = open(fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        format_text(why, why_size, "%s", std::strerror(errno));
        return false;
    }
    static thread_local char buf[65536];
    bool ok = true;
    ssize_t n;
    // A read of 0 ends the loop with ok still true. A read error, or a write that takes fewer
    // bytes than were read, clears ok, and the fresh file is removed further down.
    while (ok && (n = read(in.fd, buf, sizeof buf)) != 0) {
        ok = n > 0 && write(out, buf, static_cast<std::size_t>(n)) == n;
    }
    int error = errno;
    // The data is forced to disk before the rename. Otherwise a power cut could leave the new name
    // pointing at a file whose contents were never written.
    ok = ok && fsync(out) == 0;
    // close can report a write error as well, so its result counts; an earlier error is kept in
    // preference to this one.
    if (close(out) != 0 && ok) {
        ok = false;
        error = errno;
    }
    // What is at the name now must still be no link and no directory.
    if (ok && lstat(to.live, &old) == 0 && !S_ISREG(old.st_mode)) {
        ok = false;
        error = EEXIST;
    }
    // The backup is made only when the new file is complete, and before the rename, because after
    // it the old contents are no longer reachable under this name.
    if (ok)
        back_up(to);
    // The rename swaps the name over in one step within the directory, so the firmware finds
    // either the old file or the whole new one. This needs the fresh file on the same file system,
    // hence its place beside the destination.
    if (ok && rename(fresh, to.live) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlink(fresh);
        format_text(why, why_size, "%s", std::strerror(error));
    }
    return ok;
}

// The target's own file at relative, regular and not empty.
bool target_source(const char *relative, TargetPath *out)
{
    struct stat st;
    // An empty file is refused because copying it over a loader or over limine-bios.sys would
    // leave nothing to start. stat is asked last, when the path is known to be a regular file of
    // the target.
    return resolve_in_target(MOUNT_ROOT, relative, false, out) && out->kind == PathKind::regular &&
           !is_live(*out) && stat(out->live, &st) == 0 && st.st_size > 0;
}

// The parent directories of relative on the ESP, made where missing; the
// last name is left alone.
bool esp_parent_ready(const char *esp, const char *relative)
{
    std::string_view r = relative;
    // For "EFI/limine/BOOTX64.EFI" the last slash is at 10, so the parent is "EFI/limine". A name
    // without a slash lies in the ESP's root, which needs no directory made.
    std::size_t slash = r.rfind('/');
    if (slash == std::string_view::npos)
        return true;
    char parent[TARGET_PATH_SIZE];
    format_text(parent, sizeof parent, "%.*s", static_cast<int>(slash), relative);
    TargetPath dir;
    return esp_path(esp, parent, true, &dir) && dir.kind == PathKind::directory;
}

// Why relative on the ESP cannot take a file, or nullptr with out resolved.
const char *esp_place_problem(const char *esp, const char *relative, TargetPath *out)
{
    // The parents are made first, so that a missing directory is no reason to refuse. They may
    // therefore have been created even when the last name then turns out to be unusable.
    if (!esp_parent_ready(esp, relative) || !esp_path(esp, relative, false, out)) {
        // esp_path says no more; a plain lookup tells a link.
        TargetPath again;
        char spelled[TARGET_PATH_SIZE];
        format_text(spelled, sizeof spelled, "/%s/%s", esp, relative);
        if (resolve_in_target(MOUNT_ROOT, spelled, false, &again) && again.linked)
            return "it is a symbolic link, or its path leads through one";
        return "it does not resolve on the EFI partition";
    }
    if (out->kind == PathKind::directory)
        return "it is a directory";
    // Missing is as good as regular: it is the normal state of a first install. What is left to
    // refuse here is a device, a socket and the like.
    if (out->kind != PathKind::missing && out->kind != PathKind::regular)
        return "it is not a regular file";
    return nullptr;
}

// --- the checks ------------------------------------------------------------------------

struct Checker {
    // Both members are references, so a Checker must not outlive the target and the report it was
    // made from. Both check functions keep it as a local.
    const LimineCheckTarget &t;
    const LimineReport &r;
    std::vector<std::string> seen; // files named already, so a kernel is checked once

    // The format is argument 2 because the hidden this pointer is argument 1; with 1 and 2 the
    // compiler would check the wrong arguments.
    __attribute__((format(printf, 2, 3))) void ok(const char *format, ...)
    {
        char text[LOG_LINE_SIZE];
        va_list args;
        va_start(args, format);
        vformat_text(text, sizeof text, format, args);
        va_end(args);
        // A report may leave a callback empty; count_limine_entries does so for ok. Calling an
        // empty one would fail, so it is tested first.
        if (r.ok)
            r.ok(text);
    }
    __attribute__((format(printf, 2, 3))) void problem(const char *format, ...)
    {
        char text[LOG_LINE_SIZE];
        va_list args;
        va_start(args, format);
        vformat_text(text, sizeof text, format, args);
        va_end(args);
        if (r.problem)
            r.problem(text);
    }
    // Asking also records the path, so a second call with the same file gives false. Callers ask
    // only after place() has succeeded; a file that could not be placed is therefore reported
    // again for each entry that names it.
    bool first_look(const char *live)
    {
        for (const std::string &s : seen)
            if (s == live)
                return false;
        seen.emplace_back(live);
        return true;
    }
};

// The file uri names, checked so far as where it lies goes; false when no
// further check can look at it (said why).
bool place(Checker &c, const char *uri, LimineFile *file)
{
    locate_limine_file(uri, *c.t.parts, c.t.boot_partition, file);
    // A place that cannot be examined from here is reported as ok with its reason, since it is no
    // proof of a fault; only a refused one is reported as a problem.
    if (file->result == LimineLookup::not_checked) {
        c.ok("%s %s", uri, file->why);
        return false;
    }
    if (file->result == LimineLookup::refused) {
        c.problem("%s %s: this entry cannot boot", uri, file->why);
        return false;
    }
    const char *type = c.t.parts->list[file->partition].id.type;
    // An unknown type is let through: an empty type says that the file system could not be
    // identified, not that Limine cannot read it. A known type, such as btrfs, has to be in the
    // table.
    bool readable = !type[0];
    for (const char *known : READABLE_TYPES)
        readable = readable || std::strcmp(type, known) == 0;
    if (!readable) {
        c.problem("%s is on a %s file system, which Limine cannot read: this entry cannot boot",
                  file->at.inside, type);
        return false;
    }
    return true;
}

void check_kernel(Checker &c, const TargetPath &at)
{
    char version[KERNEL_VERSION_SIZE], why[REASON_SIZE];
    // The version comes from inside the image and not from its file name, so a kernel named plain
    // "vmlinuz-linux" still leads to the right module directory. A missing or damaged image ends
    // here.
    if (!read_kernel_version(at.live, version, sizeof version, why, sizeof why)) {
        c.problem("%s %s: this entry cannot boot", at.inside, why);
        return;
    }
    c.ok("%s is a kernel image, version %s", at.inside, version);
    // A kernel of version 6.1.0 needs /usr/lib/modules/6.1.0/modules.dep. Without that index its
    // modules cannot be looked up, even though the kernel itself would start.
    char modules[TARGET_PATH_SIZE];
    format_text(modules, sizeof modules, "/usr/lib/modules/%s/modules.dep", version);
    if (target_has(modules, PathKind::regular))
        c.ok("/usr/lib/modules/%s has modules.dep", version);
    else
        c.problem("%s is %s but the target has no modules for it: the system will not find its "
                  "drivers",
                  at.inside, version);
}

bool names_root(const DeviceName &name, const FsIdentity &root)
{
    // root=/dev/sda2 is compared as a device, and that needs the chosen root's device to be known.
    // The other kinds, such as UUID= or LABEL=, are compared with the root's identity by
    // tag_names.
    if (name.kind == NameKind::device)
        return root.device[0] && same_device(name.text, root.device);
    return tag_names(name, root);
}

void check_root(Checker &c, const char *title, const char *cmdline)
{
    KernelArgs args{};
    if (!parse_kernel_args(cmdline, &args)) {
        c.problem("the entry \"%s\" names no root=: the kernel will not find the system", title);
        return;
    }
    const LiminePartitions &parts = *c.t.parts;
    // Both ends are tested: -1 stands for no root, and a root equal to count for one that found no
    // room in the table.
    if (parts.root < 0 || parts.root >= parts.count) {
        c.ok("the entry \"%s\" has root=%s; the chosen root is unknown, so it is not compared",
             title, args.root.text);
        return;
    }
    const FsIdentity &root = parts.list[parts.root].id;
    if (!names_root(args.root, root)) {
        c.problem("the entry \"%s\" has root=%s, which is not the chosen root partition %s: the "
                  "system will not find its root",
                  title, args.root.text, root.device);
        return;
    }
    std::string_view wanted = c.t.subvolume;
    // Leading slashes are dropped on both sides, so "/@" from the layout and "subvol=@" in the
    // entry compare equal.
    while (wanted.starts_with("/"))
        wanted.remove_prefix(1);
    // The subvolume is compared only when the chosen root has one. An entry without subvol= then
    // has an empty value, differs, and is reported.
    if (!wanted.empty()) {
        std::string_view given = args.subvol;
        while (given.starts_with("/"))
            given.remove_prefix(1);
        if (given != wanted) {
            c.problem("the entry \"%s\" lacks rootflags=subvol=%.*s: the kernel would mount the "
                      "btrfs top level, not the system",
                      title, static_cast<int>(wanted.size()), wanted.data());
            return;
        }
    }
    c.ok("the entry \"%s\" mounts root=%s, the chosen root", title, args.root.text);
}

const char *path_key(const LimineConfig &config)
{
    // Serves the messages only: the missing key is named as the user has to write it in the config
    // at hand.
    return config.syntax == LimineSyntax::legacy ? "KERNEL_PATH=" : "path:";
}

// Whether the entry boots something a check can name.
bool check_entry(Checker &c, const LimineConfig &config, const LimineEntry &e)
{
    LimineFile file;
    switch (e.protocol) {
    case LimineProtocol::linux_kernel:
        if (!e.path[0]) {
            c.problem("the entry \"%s\" names no kernel (no %s): this entry cannot boot", e.title,
                      path_key(config));
            return false;
        }
        // A kernel shared by several entries is checked once, but the command line is checked for
        // each entry further down, as two entries may give the same kernel different roots.
        if (place(c, e.path, &file) && c.first_look(file.at.live))
            check_kernel(c, file.at);
        for (int i = 0; i < e.module_count; ++i) {
            // A module that cannot be placed, or that was looked at before, ends only this round
            // of the loop; the entry's other modules are still checked.
            if (!place(c, e.modules[i], &file) || !c.first_look(file.at.live))
                continue;
            char why[REASON_SIZE];
            if (check_initrd(file.at.live, why, sizeof why))
                c.ok("%s is an initramfs image", file.at.inside);
            else
                c.problem("%s %s: this entry cannot boot", file.at.inside, why);
        }
        check_root(c, e.title, e.cmdline);
        return true;
    case LimineProtocol::efi: {
        if (!e.path[0]) {
            c.problem("the entry \"%s\" names no EFI program (no %s): this entry cannot boot",
                      e.title, config.syntax == LimineSyntax::legacy ? "IMAGE_PATH=" : "path:");
            return false;
        }
        // The result is true although place failed, because the entry does name a program and
        // place has already reported what is wrong with it.
        if (!place(c, e.path, &file))
            return true;
        char why[REASON_SIZE];
        if (!check_pe_image(file.at.live, why, sizeof why)) {
            c.problem("%s %s: this entry cannot boot", file.at.inside, why);
            return true;
        }
        // A .linux section marks an EFI program that carries a kernel. The callback gets this as a
        // flag, and check_limine_chain looks further into such images only.
        bool uki = read_pe_facts(file.at.live).linux_section;
        if (uki)
            c.ok("%s is an EFI program with a kernel in it, a unified kernel image",
                 file.at.inside);
        else
            c.ok("%s is an EFI program", file.at.inside);
        if (c.r.chainload)
            c.r.chainload(e, file.at, uki);
        return true;
    }
    case LimineProtocol::none:
        c.problem("the entry \"%s\" names no protocol: Limine cannot boot it", e.title);
        return false;
    // Other protocols are reported but not counted, so a config holding nothing else ends with the
    // problem that no entry boots a kernel or an EFI program.
    default:
        c.ok("the entry \"%s\" boots by the %s protocol, which is not checked", e.title,
             e.protocol_name);
        return false;
    }
}

struct DirHolds {
    bool any;
    char first[LIMINE_VERSION_SIZE];
};

// Whether the target's directory relative holds a name match takes; the
// first such name is kept.
template <typename Match> DirHolds first_in_dir(const char *relative, Match match)
{
    // All zero is the answer for a directory that is missing or cannot be opened, so callers need
    // no separate error case.
    DirHolds h{};
    char live[TARGET_PATH_SIZE];
    if (!listing_dir_in_target(relative, live, sizeof live))
        return h;
    DIR *dir = opendir(live);
    if (!dir)
        return h;
    while (const dirent *e = readdir(dir)) {
        std::string_view name = e->d_name;
        // Names come in the order the directory returns them, not sorted. When several would
        // match, which one is kept is not fixed.
        if (name != "." && name != ".." && match(name)) {
            h.any = true;
            format_text(h.first, sizeof h.first, "%s", e->d_name);
            break;
        }
    }
    closedir(dir);
    return h;
}

const char *row_label(const LiminePartition &p)
{
    // The ESP is tested before the empty mount, so the ESP is named as such wherever it is
    // mounted. nullptr tells the caller to print the mount path instead.
    if (p.esp)
        return "the ESP";
    if (p.mount[0] == '\0')
        return "the root";
    return nullptr;
}

} // namespace

int partition_number_of(const char *device)
{
    std::size_t n = std::strlen(device), end = n;
    // After the loop, end is where the trailing digits begin: for "/dev/sda12" n is 10 and end is
    // 8. A name with no digits at its end leaves end equal to n and gives 0.
    while (end > 0 && device[end - 1] >= '0' && device[end - 1] <= '9')
        --end;
    // A whole disk ends in a digit too (nvme0n1, loop0): only after a "p"
    // or a letter is it a partition's number.
    if (end == n || end == 0)
        return 0;
    char before = device[end - 1];
    // "/dev/nvme0n1p2" has a "p" after a digit and gives 2. In "/dev/sdp1" the "p" follows a "d",
    // so this rule passes it by and the next one gives 1.
    if (before == 'p' && end >= 2 && device[end - 2] >= '0' && device[end - 2] <= '9')
        return std::atoi(device + end);
    // "/dev/sda1" gives 1. "/dev/nvme0n1" also has a letter before its last digit but names a
    // whole disk, so the three families that number their disks are kept out and give 0.
    if (before >= 'a' && before <= 'z' && std::strncmp(device, "/dev/nvme", 9) != 0 &&
        std::strncmp(device, "/dev/loop", 9) != 0 && std::strncmp(device, "/dev/mmcblk", 11) != 0)
        return std::atoi(device + end);
    return 0;
}

void limine_partitions(const TargetLayout &layout, const char *root_device, const char *boot_device,
                       LiminePartitions *out)
{
    *out = LiminePartitions{};
    out->root = -1;
    if (layout.esp[0])
        add_row(out, layout.esp, layout.esp_device, true);
    // When the ESP itself is mounted at BOOT_DIR, its row already stands for that mount; a second
    // row would list one partition twice.
    if (layout.boot_separate && std::strcmp(layout.esp, BOOT_DIR) != 0)
        add_row(out, BOOT_DIR, boot_device, false);
    // The index is taken before the row is added, so it points at the row the next call fills. The
    // root comes last, and with an empty mount.
    out->root = out->count;
    add_row(out, "", root_device, false);
}

void probe_limine(const LiminePartitions &parts, LimineEvidence *out)
{
    std::memset(out, 0, sizeof *out);
    for (int row = 0; row < parts.count; ++row) {
        for (const char *name : CONFIG_NAMES) {
            for (const char *dir : CONFIG_DIRS) {
                // The break leaves only the loop over directories, but the count no longer
                // changes, so the remaining rounds end at this same test. It also keeps the access
                // to configs[] below within the array.
                if (out->config_count >= MAX_LIMINE_CONFIGS)
                    break;
                char path[LIMINE_PATH_SIZE];
                format_text(path, sizeof path, "%s%s%s", dir, dir[0] ? "/" : "", name);
                // This is the next free slot, not yet counted. A candidate that is dropped is
                // simply overwritten by the next one, since config_count grows only once the file
                // is found to be new.
                LimineConfigFile &f = out->configs[out->config_count];
                if (!on_partition(parts, row, path, false, &f.at) || f.at.kind != PathKind::regular)
                    continue;
                f.partition = row;
                // As the disk spells it.
                TargetPath top;
                mount_inside(parts.list[row], &top);
                // The mount is cut off the front, so "/boot/limine/limine.conf" on /boot becomes
                // "/limine/limine.conf". For the root nothing is cut, which keeps the leading
                // slash that later code searches for.
                const char *own =
                    f.at.inside + (std::strcmp(top.inside, "/") ? std::strlen(top.inside) : 0);
                format_text(f.path, sizeof f.path, "%s", own);
                // This compares pointers, not text. It holds because name is taken from
                // CONFIG_NAMES itself by the loop above.
                f.syntax = name == CONFIG_NAMES[0] ? LimineSyntax::current : LimineSyntax::legacy;
                // A link on the root may lead two names to one file.
                bool again = false;
                // Only the slots counted so far are compared, so the candidate in the slot after
                // them does not match itself.
                for (int i = 0; i < out->config_count; ++i)
                    again = again || std::strcmp(out->configs[i].at.live, f.at.live) == 0;
                if (!again)
                    ++out->config_count;
            }
        }
    }
    // pacman keeps one directory per package, "<name>-<version>-<release>";
    // limine-entry-tool and its kind are other packages.
    DirHolds pkg = first_in_dir("var/lib/pacman/local", [](std::string_view n) {
        // "limine-" has 7 characters, so n[7] is where the version begins. In "limine-9.2.3-1" it
        // is "9"; in "limine-entry-tool-1.0-1" it is "e", and the package is passed over.
        return n.size() > 7 && n.starts_with("limine-") && n[7] >= '0' && n[7] <= '9';
    });
    out->package = pkg.any;
    // Skipping the 7 characters of "limine-" leaves "9.2.3-1", release included;
    // limine_major_version reads only the number in front.
    if (pkg.any)
        format_text(out->package_version, sizeof out->package_version, "%s", pkg.first + 7);
    out->share_dir = target_has("usr/share/limine", PathKind::directory);
    out->efi_image = target_has(LIMINE_SHARE_EFI, PathKind::regular);
    out->bios_sys = target_has(LIMINE_SHARE_BIOS, PathKind::regular);
    out->program = target_has("usr/bin/limine", PathKind::regular);
    for (const char *tool : ENTRY_TOOLS) {
        char path[TARGET_PATH_SIZE];
        format_text(path, sizeof path, "usr/bin/%s", tool);
        // Once a tool is stored the others are no longer looked for, so the order of ENTRY_TOOLS
        // decides when the target has both.
        if (!out->entry_tool[0] && target_has(path, PathKind::regular))
            format_text(out->entry_tool, sizeof out->entry_tool, "%s", tool);
    }
    for (const char *dir : POST_HOOK_DIRS)
        out->entry_hook = out->entry_hook || first_in_dir(dir, [](std::string_view n) {
                                                 return n.find("limine") != std::string_view::npos;
                                             }).any;
}

void describe_limine_configs(const LimineEvidence &f, const LiminePartitions &parts, char *out,
                             std::size_t size)
{
    std::size_t n = 0;
    out[0] = '\0';
    for (int i = 0; i < f.config_count; ++i) {
        const LimineConfigFile &c = f.configs[i];
        const LiminePartition &p = parts.list[c.partition];
        const char *label = row_label(p);
        char what[TARGET_PATH_SIZE + 32];
        const char *name = c.syntax == LimineSyntax::current ? "limine.conf" : "limine.cfg";
        if (label)
            format_text(what, sizeof what, "%s on %s", name, label);
        else
            format_text(what, sizeof what, "%s on /%s", name, p.mount);
        // Several configs of one name on one partition are mentioned once, for instance
        // limine.conf both in the ESP's root and in EFI/limine.
        if (std::strstr(out, what) == nullptr)
            n += format_text(out + n, size - n, "%s%s", n ? ", " : "", what);
    }
}

void describe_limine(const LimineEvidence &f, const LiminePartitions &parts, char *out,
                     std::size_t size)
{
    describe_limine_configs(f, parts, out, size);
    // describe_limine_configs has already ended the text in out, possibly as an empty string, so
    // its length tells where to go on and whether a comma is needed.
    std::size_t n = std::strlen(out);
    if (f.package)
        n += format_text(out + n, size - n, "%sthe limine package", n ? ", " : "");
    if (f.share_dir)
        format_text(out + n, size - n, "%s/usr/share/limine", n ? ", " : "");
}

bool limine_set_up(const LimineEvidence &f)
{
    // A config alone is not enough: there must also be something of the target's own to install
    // from, be it the package or one of the two images.
    return f.config_count > 0 && (f.package || f.efi_image || f.bios_sys);
}

int limine_major_version(const char *version)
{
    const char *v = version;
    // A pacman version may start with an epoch, which is no part of Limine's own version:
    // "1:9.2.3-1" gives 9. An empty text or one without a leading digit gives 0, which
    // check_limine_config treats as too old to reject anything.
    const char *colon = std::strchr(v, ':');
    if (colon)
        v = colon + 1;
    if (*v < '0' || *v > '9')
        return 0;
    int major = 0;
    // The bound stops the reading before int can overflow: the last step starts below 100000, so
    // the result is at most 999999.
    for (; *v >= '0' && *v <= '9' && major < 100000; ++v)
        major = major * 10 + (*v - '0');
    return major;
}

int limine_config_in_use(const LimineEvidence &f, const LiminePartitions &parts, bool uefi,
                         const char *loader_dir)
{
    int best = -1;
    // The lower rank wins. On UEFI a config beside the loader gets 0 or 1 and any other 2 or 3, so
    // being beside it counts for more than the syntax, and the current syntax wins between equals.
    auto rank = [&](int i) {
        const LimineConfigFile &c = f.configs[i];
        const LiminePartition &p = parts.list[c.partition];
        int r = c.syntax == LimineSyntax::current ? 0 : 1;
        if (uefi) {
            std::string_view path = c.path;
            // "/EFI/limine/limine.conf" gives "/EFI/limine", and "EFI/limine" after the loop
            // below, which is the form loader_dir has. A config in the partition's root gives an
            // empty text.
            std::string_view dir = path.substr(0, path.rfind('/'));
            while (dir.starts_with("/"))
                dir.remove_prefix(1);
            bool beside = loader_dir && loader_dir[0] && dir.size() == std::strlen(loader_dir) &&
                          strncasecmp(dir.data(), loader_dir, dir.size()) == 0;
            return (beside ? 0 : 2) + r;
        }
        // On BIOS the partition number leads: a legacy config on partition 1 has rank 5 and beats
        // a current one on partition 2 with rank 8. An unknown number counts as 1000 and comes
        // after the usual numbers.
        return (p.number > 0 ? p.number : 1000) * 4 + r;
    };
    for (int i = 0; i < f.config_count; ++i) {
        // On UEFI a config off the ESP is not a candidate at all, even if it is the only one; the
        // result is then -1.
        if (uefi && !parts.list[f.configs[i].partition].esp)
            continue;
        // The comparison is strict, so equal ranks keep the config found first. That leaves the
        // search order of probe_limine, and with it CONFIG_DIRS, as the last word.
        if (best < 0 || rank(i) < rank(best))
            best = i;
    }
    return best;
}

void locate_limine_file(const char *uri, const LiminePartitions &parts, int boot_partition,
                        LimineFile *out)
{
    std::memset(out, 0, sizeof *out);
    out->partition = -1;
    // Refused is set from the start, so a URI that does not parse can return at once, with the
    // reason the parser wrote to why.
    out->result = LimineLookup::refused;
    LimineUri u;
    if (!parse_limine_uri(uri, &u, out->why, sizeof out->why))
        return;
    auto say = [&](LimineLookup result, const char *why) {
        out->result = result;
        format_text(out->why, sizeof out->why, "%s", why);
    };
    const bool has_boot = boot_partition >= 0 && boot_partition < parts.count;
    int row = -1;
    switch (u.resource) {
    case LimineResource::tftp:
        return say(LimineLookup::not_checked, "is read over the network, which is not checked");
    case LimineResource::odd:
        return say(LimineLookup::not_checked, "is on an optical disc, which is not checked");
    case LimineResource::bare:
    case LimineResource::boot:
        if (!has_boot)
            return say(LimineLookup::refused, "is on the partition the config was read from, "
                                              "which is unknown");
        // boot() without a number, like a path with no resource, means the partition the config
        // was read from.
        if (!u.argument[0]) {
            row = boot_partition;
            break;
        }
        {
            char *end = nullptr;
            long n = std::strtol(u.argument, &end, 10);
            const LiminePartition &b = parts.list[boot_partition];
            // The whole argument has to be a number: for "2x" strtol stops at the "x", *end is not
            // zero, and the URI is refused. An argument without digits gives 0 and is refused as
            // well.
            if (*end || n <= 0)
                return say(LimineLookup::refused, "names no partition by number");
            // A number means a partition of the config's own disk, so the disk has to agree too;
            // /dev/sdb2 does not answer for partition 2 of /dev/sda. If the config's disk is
            // unknown, nothing matches.
            for (int i = 0; i < parts.count && row < 0; ++i)
                if (parts.list[i].number == n && b.disk[0] &&
                    std::strcmp(parts.list[i].disk, b.disk) == 0)
                    row = i;
            if (row < 0)
                return say(LimineLookup::refused,
                           "names a partition of the config's disk that the target does not "
                           "mount");
        }
        break;
    case LimineResource::hdd: {
        int d = 0, n = 0;
        char tail = 0;
        // The third conversion catches text after the numbers: "1:2" fills two fields and is
        // taken, "1:2x" fills three and is refused, "1" fills one and is refused.
        if (std::sscanf(u.argument, "%d:%d%c", &d, &n, &tail) != 2 || d <= 0 || n <= 0)
            return say(LimineLookup::refused, "names no drive and partition");
        bool any_drive = false;
        for (int i = 0; i < parts.count; ++i) {
            any_drive = any_drive || parts.list[i].drive > 0;
            if (row < 0 && parts.list[i].drive == d && parts.list[i].number == n)
                row = i;
        }
        // When no row has a drive number there is nothing to compare with, so the result is
        // not_checked. Only when some are known does a failed match mean a missing partition.
        if (!any_drive)
            return say(LimineLookup::not_checked,
                       "names a drive by the firmware's number, which cannot be told from here");
        if (row < 0)
            return say(LimineLookup::refused,
                       "names a drive and partition that the target does not mount");
        break;
    }
    case LimineResource::guid:
        // The argument may be a partition's UUID or a file system's, and both are tried on each
        // row, ignoring case. The first row that matches is taken.
        for (int i = 0; i < parts.count && row < 0; ++i)
            if (same_text(parts.list[i].id.partuuid, u.argument, true) ||
                same_text(parts.list[i].id.uuid, u.argument, true))
                row = i;
        if (row < 0)
            return say(LimineLookup::refused,
                       "names a partition or file system that the target does not mount");
        break;
    case LimineResource::fslabel:
        for (int i = 0; i < parts.count && row < 0; ++i)
            if (same_text(parts.list[i].id.label, u.argument, fat_row(parts.list[i])))
                row = i;
        if (row < 0)
            return say(LimineLookup::refused,
                       "names a file system label that the target does not mount");
        break;
    }
    char path[LIMINE_PATH_SIZE];
    if (!normalize_limine_path(u.path, path, sizeof path))
        return say(LimineLookup::refused, "climbs above its partition's root with \"..\"");
    // The row is stored before the file is looked up, so out->partition is set even when the
    // lookup below fails.
    out->partition = row;
    // The branch only works out which reason to give, from the most basic on: not mounted, not on
    // the FAT, not resolvable, led away by a link. What is left is a place hidden under another
    // mount.
    if (!on_partition(parts, row, path, false, &out->at)) {
        const LiminePartition &p = parts.list[row];
        TargetPath m, plain;
        char relative[TARGET_PATH_SIZE];
        format_text(relative, sizeof relative, "/%s%s", p.mount, path);
        if (!mount_inside(p, &m))
            return say(LimineLookup::refused, "is on a partition that is not mounted");
        if (fat_row(p))
            return say(LimineLookup::refused,
                       "does not resolve on its FAT partition, which has no symbolic links");
        if (!resolve_in_target(MOUNT_ROOT, relative, false, &plain))
            return say(LimineLookup::refused, "does not resolve on the target");
        if (plain.linked)
            return say(LimineLookup::refused, "leads off its partition through a symbolic link");
        // Another partition is mounted over the place: its own files there
        // are hidden from the repair.
        return say(LimineLookup::not_checked,
                   "lies where another partition is mounted, so it is not checked");
    }
    // Found means that the place is known and on its partition, not that a file is there. A
    // missing one is noticed by whatever reads it next, such as read_kernel_version or
    // check_pe_image.
    out->result = LimineLookup::found;
}

PeFacts read_pe_facts(const char *live)
{
    PeFacts f{};
    // O_NONBLOCK keeps the open from waiting forever on a named pipe that has no writer; fstat
    // then sees that it is no regular file and it is dropped.
    Fd fd(open(live, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return f;
    unsigned char dos[64];
    if (!read_at(fd.fd, 0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z')
        return f;
    // The four bytes at 0x3C of the DOS header give the offset of the PE header. An offset above 1
    // MiB is taken as damage, not as a place to read.
    const std::uint32_t pe_at = le32(dos + 0x3C);
    // 24 bytes are the 4 of the signature and the 20 of the COFF header. Counted from the
    // signature, the section count is at 6 and the optional header's size at 20.
    unsigned char coff[24];
    if (pe_at > (1u << 20) || !read_at(fd.fd, pe_at, coff, sizeof coff) ||
        std::memcmp(coff, "PE\0\0", 4) != 0)
        return f;
    f.pe = true;
    const unsigned sections = le16(coff + 6);
    const unsigned optional_size = le16(coff + 20);
    // The buffer starts as zeros, so fields behind a short optional header read as 0. A directory
    // count of 0 then means that no signature is looked for.
    unsigned char opt[256] = {};
    if (optional_size >= 2 &&
        read_at(fd.fd, pe_at + 24, opt, optional_size < sizeof opt ? optional_size : sizeof opt)) {
        // The data directories follow the fixed part: 96 bytes for PE32,
        // 112 for PE32+; the certificate table is the fifth.
        const std::uint16_t magic = le16(opt);
        const unsigned dirs_at = magic == 0x20b ? 112 : 96;
        const std::uint32_t dir_count = magic == 0x20b ? le32(opt + 108) : le32(opt + 92);
        const unsigned cert_at = dirs_at + 4 * 8;
        // For PE32+ the fifth entry is at 112 + 4 * 8 = 144 and ends at 152; for PE32 it runs from
        // 128 to 136. Both limits are tested, as the header may be shorter than the buffer.
        if ((magic == 0x10b || magic == 0x20b) && dir_count > 4 && cert_at + 8 <= optional_size &&
            cert_at + 8 <= sizeof opt)
            f.signature = le32(opt + cert_at + 4) != 0;
    }
    // The section table follows the optional header directly, whatever that header's size. The sum
    // is done in 64 bits so that it cannot wrap.
    const std::uint64_t table = pe_at + 24ull + optional_size;
    // The cap of 96 bounds the loop when a damaged header claims thousands of sections.
    for (unsigned i = 0; i < sections && i < 96; ++i) {
        unsigned char s[40];
        if (!read_at(fd.fd, static_cast<off_t>(table + 40ull * i), s, sizeof s))
            break;
        // Seven bytes are compared, the terminating zero included, so a section called ".linuxfoo"
        // does not match.
        if (std::memcmp(s, ".linux\0", 7) == 0)
            f.linux_section = true;
    }
    return f;
}

int check_limine_entries(const LimineConfig &config, const char *shown,
                         const LimineCheckTarget &target, const LimineReport &report)
{
    Checker c{target, report, {}};
    int bootable = 0;
    for (int i = 0; i < config.count; ++i) {
        const LimineEntry &e = config.entries[i];
        // A directory in the menu boots nothing itself, so it is neither checked nor counted.
        if (e.directory)
            continue;
        if (check_entry(c, config, e))
            ++bootable;
    }
    if (config.dropped > 0)
        c.ok("%s holds %d more entries than are checked", shown, config.dropped);
    if (bootable == 0)
        c.problem("%s offers no entry that boots a kernel or an EFI program: Limine has nothing "
                  "to start",
                  shown);
    return bootable;
}

int check_limine_config(const LimineEvidence &found, int index, const LimineCheckTarget &target,
                        const LimineReport &report)
{
    Checker c{target, report, {}};
    if (index < 0 || index >= found.config_count) {
        c.problem("no limine.conf was found where Limine looks: Limine has no menu to boot from");
        return 0;
    }
    const LimineConfigFile &f = found.configs[index];
    const int major = limine_major_version(found.package_version);
    // Without a known package version major is 0, so an old limine.cfg is not condemned here but
    // read and checked in its own syntax.
    if (f.syntax == LimineSyntax::legacy && major >= 8) {
        c.problem("%s is an old limine.cfg, which Limine %d no longer reads: it will find no "
                  "config",
                  f.at.inside, major);
        return 0;
    }
    Fd fd(open(f.at.live, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st;
    std::FILE *fp = nullptr;
    if (fd.fd >= 0 && fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode)) {
        fp = fdopen(fd.fd, "r");
        // From here on the stream owns the descriptor and fclose closes it. Without the -1 the
        // destructor would close that number a second time, by when it might belong to another
        // file.
        if (fp)
            fd.fd = -1;
    }
    if (!fp) {
        c.problem("%s cannot be read: Limine has no menu to boot from", f.at.inside);
        return 0;
    }
    // Static keeps the table off the stack. The next call on the same thread reuses it, so nothing
    // may hold on to an entry after the check returns.
    static thread_local LimineConfig config;
    parse_limine_config(fp, f.syntax, target.uefi, &config);
    std::fclose(fp);
    // The other syntax is reported only when no entry was read at all. A config that has entries
    // and some stray lines of the other form is checked as usual.
    if (config.count == 0 && config.other_syntax) {
        if (f.syntax == LimineSyntax::current)
            c.problem("%s is written in the old syntax (\":Entry\", \"KEY=value\"), which Limine "
                      "reads only from limine.cfg: it shows no entry",
                      f.at.inside);
        else
            c.problem("%s is written in the syntax of limine.conf (\"/Entry\", \"key: value\"), "
                      "which Limine reads only from limine.conf: it shows no entry",
                      f.at.inside);
        return 0;
    }
    if (config.undefined_macro)
        c.ok("%s uses a macro it never defines, which Limine leaves empty", f.at.inside);
    return check_limine_entries(config, f.at.inside, target, report);
}

bool find_limine_firmware_entry(const FirmwareEntries &listed, const char *esp,
                                const char *partuuid, FirmwareEntry *out)
{
    TargetPath shipped;
    bool have_shipped = target_source(LIMINE_SHARE_EFI, &shipped);
    for (int i = 0; i < listed.count; ++i) {
        const FirmwareEntry &e = listed.entries[i];
        // An entry is passed over for its partition only when both UUIDs are known and differ. If
        // either is empty the entry stays a candidate and is judged by its name and file.
        if (partuuid[0] && e.partuuid[0] && strcasecmp(partuuid, e.partuuid) != 0)
            continue;
        char relative[FIRMWARE_PATH_SIZE];
        if (!esp_relative_loader(e.file, relative, sizeof relative))
            continue;
        auto names_limine = [](const char *s) { return strcasestr(s, "limine") != nullptr; };
        TargetPath file;
        // This finds a Limine whose entry does not say so, for instance one started from the
        // fallback path: the file on the ESP is compared with the image the target ships. The &&
        // order keeps the byte comparison for last.
        bool copy = have_shipped && esp_path(esp, relative, false, &file) &&
                    file.kind == PathKind::regular && same_bytes(file.live, shipped.live);
        // Any one of the three signs is enough, and the first entry in the listed order wins.
        if (names_limine(e.label) || names_limine(e.file) || copy) {
            *out = e;
            return true;
        }
    }
    return false;
}

bool esp_relative_loader(const char *file, char *out, std::size_t size)
{
    std::size_t n = 0;
    out[0] = '\0';
    std::string_view rest = file;
    while (!rest.empty()) {
        // Both separators are taken, and empty parts are skipped: "\EFI\limine\BOOTX64.EFI"
        // becomes "EFI/limine/BOOTX64.EFI", without the leading separator.
        std::size_t cut = rest.find_first_of("\\/");
        std::string_view name = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (name.empty())
            continue;
        if (name == "." || name == "..")
            return false;
        n += format_text(out + n, size - n, "%s%.*s", n ? "/" : "", static_cast<int>(name.size()),
                         name.data());
    }
    // False for a file with no name in it and for one that filled the buffer and may be cut short.
    // out can hold part of a path then, so it must not be used.
    return n > 0 && n + 1 < size;
}

bool install_limine_uefi(const char *esp, const char *loader, bool entry_starts_it)
{
    TargetPath source;
    if (!target_source(LIMINE_SHARE_EFI, &source)) {
        post_log("  [WARNING] The target has no /%s (of its limine package): Limine was not "
                 "reinstalled on the EFI partition.",
                 LIMINE_SHARE_EFI);
        return false;
    }
    const PeFacts fresh = read_pe_facts(source.live);
    if (!fresh.pe) {
        post_log("  [WARNING] The target's /%s is not an EFI program: Limine was not reinstalled "
                 "on the EFI partition.",
                 LIMINE_SHARE_EFI);
        return false;
    }
    // A firmware entry for the fallback path itself: the loader goes to
    // its own place, and the fallback path is a copy of it.
    char named[FIRMWARE_PATH_SIZE] = {};
    // An empty loader is allowed and means that no entry is known; the program then goes to
    // LIMINE_EFI_IMAGE. One that is given but is no plain path ends the install.
    if (loader[0] && !esp_relative_loader(loader, named, sizeof named)) {
        post_log("  [WARNING] Refusing target %s: it is no plain path on the EFI partition.",
                 loader);
        return false;
    }
    // The comparison ignores case, as FAT does, so an entry that spells the fallback path in other
    // letters is recognised too.
    const bool for_fallback = named[0] && strcasecmp(named, FALLBACK_LOADER) == 0;
    const char *relative = named[0] && !for_fallback ? named : LIMINE_EFI_IMAGE;
    TargetPath dest;
    if (const char *problem = esp_place_problem(esp, relative, &dest)) {
        post_log("  [WARNING] Refusing target /%s/%s: %s. Limine was not reinstalled there.", esp,
                 relative, problem);
        return false;
    }
    if (dest.kind == PathKind::regular) {
        const PeFacts old = read_pe_facts(dest.live);
        // Only the step from signed to unsigned is refused. An unsigned or unreadable old loader
        // is replaced, and so is a signed one when the new one is signed as well.
        if (old.pe && old.signature && !fresh.signature) {
            post_log("  [WARNING] %s is signed for Secure Boot and the target's /%s is not: it "
                     "stays, as the firmware may refuse an unsigned loader.",
                     dest.inside, LIMINE_SHARE_EFI);
            return false;
        }
    }
    // This has to be asked before the copy. Afterwards the program at relative has changed, and an
    // older copy at the fallback path would no longer be recognised as Limine's own.
    const bool ours_before = for_fallback || fallback_is_copy_of(esp, relative);
    if (dest.kind == PathKind::regular && same_bytes(dest.live, source.live)) {
        post_log("  %s is the target's /%s already.", dest.inside, LIMINE_SHARE_EFI);
    } else {
        char why[LIMINE_WHY_SIZE];
        if (!copy_file(source, dest, why, sizeof why)) {
            post_log("  [WARNING] %s could not be written: %s", dest.inside, why);
            return false;
        }
        post_log("  Copied the target's /%s to %s.", LIMINE_SHARE_EFI, dest.inside);
    }
    if (entry_starts_it && !for_fallback) {
        // A copy of it left at the fallback path stays in step.
        if (ours_before && !fallback_is_copy_of(esp, relative))
            write_fallback_loader(esp, relative, true);
        return true;
    }
    if (fallback_is_copy_of(esp, relative)) {
        post_log("  %s is a copy of %s already.", FALLBACK_LOADER, relative);
        return true;
    }
    if (for_fallback)
        post_log("  The firmware boot entry starts the fallback path %s: it gets a copy of %s.",
                 FALLBACK_LOADER, relative);
    else
        post_log("  No firmware boot entry starts Limine: the fallback path %s is used.",
                 FALLBACK_LOADER);
    // ours_before tells the writer whether the file now at the fallback path was Limine's own copy
    // before this run or somebody else's.
    return write_fallback_loader(esp, relative, ours_before);
}

bool place_limine_bios_sys(const LimineEvidence &found, const LiminePartitions &parts, int index)
{
    TargetPath source;
    if (!target_source(LIMINE_SHARE_BIOS, &source)) {
        post_log("  [WARNING] The target has no /%s (of its limine package): Limine's BIOS stage "
                 "was not put back.",
                 LIMINE_SHARE_BIOS);
        return false;
    }
    if (index < 0 || index >= found.config_count) {
        post_log("  [WARNING] No limine.conf was found: there is no place for limine-bios.sys.");
        return false;
    }
    const LimineConfigFile &c = found.configs[index];
    char path[LIMINE_PATH_SIZE];
    std::string_view p = c.path;
    // limine-bios.sys goes beside the config: "/limine/limine.conf" gives
    // "/limine/limine-bios.sys". For "/limine.conf" the last slash is at 0, nothing is kept, and
    // the result is "/limine-bios.sys".
    format_text(path, sizeof path, "%.*s/limine-bios.sys", static_cast<int>(p.rfind('/')), c.path);
    const LiminePartition &row = parts.list[c.partition];
    char shown[TARGET_PATH_SIZE];
    // The path is put together as text for the message, since dest cannot be relied on when the
    // lookup has failed.
    format_text(shown, sizeof shown, "%s%s%s", row.mount[0] ? "/" : "", row.mount, path);
    TargetPath dest;
    bool placed = on_partition(parts, c.partition, path, false, &dest);
    // A link is refused even if it stays on the partition: the rename in copy_file would otherwise
    // act at a place other than the one shown.
    if (!placed || dest.linked ||
        (dest.kind != PathKind::missing && dest.kind != PathKind::regular)) {
        post_log("  [WARNING] Refusing target %s: %s.", shown,
                 !placed       ? "it does not resolve on the config's partition"
                 : dest.linked ? "it is a symbolic link, or its path leads through one"
                 : dest.kind == PathKind::directory ? "it is a directory"
                                                    : "it is not a regular file");
        return false;
    }
    if (dest.kind == PathKind::regular && same_bytes(dest.live, source.live)) {
        post_log("  %s is the target's /%s already.", dest.inside, LIMINE_SHARE_BIOS);
        return true;
    }
    char why[LIMINE_WHY_SIZE];
    if (!copy_file(source, dest, why, sizeof why)) {
        post_log("  [WARNING] %s could not be written: %s", dest.inside, why);
        return false;
    }
    post_log("  Copied the target's /%s to %s.", LIMINE_SHARE_BIOS, dest.inside);
    return true;
}

bool limine_bios_install_command(const char *disk, int partition, char *out, std::size_t size)
{
    char word[SHELL_WORD_SIZE];
    if (!disk[0] || !shell_word(disk, word, sizeof word))
        return false;
    char number[16] = {};
    // With partition 0 the number is left out, and " 2" would be added for partition 2. The space
    // is part of the text, so an empty number leaves no stray blank.
    if (partition > 0)
        format_text(number, sizeof number, " %d", partition);
    std::size_t n = format_text(out, size, "chroot %s /usr/bin/limine bios-install %s%s 2>&1",
                                MOUNT_ROOT, word, number);
    // A command that filled the buffer may be cut short and must not be run, so it counts as
    // failure.
    return n + 1 < size;
}

// The result is -1 when there is nothing to run, with the reason already logged, and the command's
// own result otherwise. reinstall_bios therefore adds its warning for positive results only.
int run_limine_bios_install(const char *disk, int partition)
{
    if (!target_has("usr/bin/limine", PathKind::regular)) {
        post_log("  [WARNING] The target has no /usr/bin/limine: Limine's BIOS boot code was not "
                 "written.");
        return -1;
    }
    char command[COMMAND_SIZE];
    if (!limine_bios_install_command(disk, partition, command, sizeof command)) {
        post_log("  [WARNING] No disk to write Limine's BIOS boot code to.");
        return -1;
    }
    return run_command(command);
}

int register_limine_firmware_entry(const char *disk, int partition, const char *loader)
{
    char disk_word[SHELL_WORD_SIZE], path[TARGET_PATH_SIZE], loader_word[4 * TARGET_PATH_SIZE + 3];
    std::size_t n = format_text(path, sizeof path, "\\%s", loader);
    // efibootmgr gets the path as the firmware writes it: "EFI/limine/BOOTX64.EFI" becomes
    // "\EFI\limine\BOOTX64.EFI". The backslashes are why the path must go through shell_word, as a
    // bare one would be eaten by the shell.
    for (std::size_t i = 0; i < n; ++i)
        if (path[i] == '/')
            path[i] = '\\';
    if (partition <= 0 || !shell_word(disk, disk_word, sizeof disk_word) ||
        !shell_word(path, loader_word, sizeof loader_word))
        return -1;
    return run_formatted("efibootmgr --create --disk %s --part %d --label Limine --loader %s 2>&1",
                         disk_word, partition, loader_word);
}

ToolRun keep_limine_entries(const LimineEvidence &found)
{
    // The hook is asked about before the tool, so a target that has both gets no extra run. Absent
    // is no fault: update_limine_entries warns on failed only.
    if (found.entry_hook) {
        post_log("  Limine's mkinitcpio hook writes the entries with each image: nothing more to "
                 "run.");
        return ToolRun::absent;
    }
    if (!found.entry_tool[0]) {
        post_log("  The target has no tool that writes its Limine entries: the config is left as "
                 "it is.");
        return ToolRun::absent;
    }
    // The name is one of ENTRY_TOOLS, found in the target's /usr/bin.
    int rc = run_formatted("chroot %s /usr/bin/%s 2>&1", MOUNT_ROOT, found.entry_tool);
    if (rc == 0)
        return ToolRun::ok;
    post_log("  [WARNING] %s had errors — see above.", found.entry_tool);
    return ToolRun::failed;
}

// --- the stages ------------------------------------------------------------------------------

namespace {

// Where Limine's BIOS stage looks for limine-bios.sys on a partition.
constexpr const char *BIOS_SYS_DIRS[] = {"", "limine", "boot", "boot/limine"};

constexpr const char NOT_UEFI[] = "  The live system was not started in UEFI mode: the firmware's "
                                  "boot entries cannot be read or written from it.";

// The target's partitions as the run mounted them.
void partitions_of(const RepairRun *run, LiminePartitions *parts)
{
    static Places at; // the worker is the only caller
    find_places(run, &at);
    limine_partitions(run->layout, at.root.device, at.has_boot ? at.boot.device : "", parts);
}

// limine-bios.sys on one of the partitions, where Limine's BIOS stage
// finds it; out is set when it is.
bool bios_sys_on_disk(const LiminePartitions &parts, TargetPath *out)
{
    for (int row = 0; row < parts.count; ++row)
        for (const char *dir : BIOS_SYS_DIRS) {
            char path[LIMINE_PATH_SIZE];
            format_text(path, sizeof path, "/%s%slimine-bios.sys", dir, dir[0] ? "/" : "");
            struct stat st;
            // An empty limine-bios.sys does not count. out is overwritten by each attempt, so it
            // means something only when the result is true.
            if (on_partition(parts, row, path, false, out) && out->kind == PathKind::regular &&
                stat(out->live, &st) == 0 && st.st_size > 0)
                return true;
        }
    return false;
}

// The firmware's entry that starts Limine from the layout's ESP. False,
// with a line when log is set, when none does or none could be read.
bool limine_entry(const TargetLayout &layout, bool log, FirmwareEntries *listed, FirmwareEntry *out,
                  bool *readable)
{
    *readable = false;
    if (!live_system_is_uefi()) {
        if (log)
            post_log("%s", NOT_UEFI);
        return false;
    }
    int rc = read_firmware_entries(listed, log);
    // 127 is the shell's answer for a command it did not find. Another error is tolerated as long
    // as some entries were listed, because those can still be searched.
    if (rc == 127 || rc == -1 || (rc != 0 && listed->count == 0)) {
        if (log)
            post_log("  The firmware's boot entries cannot be read: Limine's entry is unknown.");
        return false;
    }
    *readable = true;
    // Without a device for the ESP the partition UUID stays empty, and the search below then
    // leaves out no entry because of its partition.
    FsIdentity id{};
    if (layout.esp_device[0])
        identify_file_system(layout.esp_device, &id);
    if (!find_limine_firmware_entry(*listed, layout.esp, id.partuuid, out)) {
        if (log)
            post_log("  No firmware boot entry starts Limine.");
        return false;
    }
    if (log)
        post_log("  Firmware boot entry Boot%s (%s) starts Limine: %s", out->number, out->label,
                 out->file);
    return true;
}

// "EFI/limine/BOOTX64.EFI" as a firmware entry names it.
void firmware_name(const char *relative, char *out, std::size_t size)
{
    std::size_t n = format_text(out, size, "\\%s", relative);
    for (std::size_t i = 0; i < n; ++i)
        if (out[i] == '/')
            out[i] = '\\';
}

// The copy, the firmware's entry (or the fallback path standing in for
// one) and the entry first in the order.
bool reinstall_uefi(const RepairRun *run)
{
    const TargetLayout &layout = run->layout;
    auto listed = std::make_unique<FirmwareEntries>();
    FirmwareEntry entry{};
    bool readable = false;
    // An existing entry keeps its path: the program is renewed where that entry points, and the
    // entry is then put first. Nothing is registered, so repeated repairs do not pile up entries.
    if (limine_entry(layout, true, listed.get(), &entry, &readable)) {
        if (!install_limine_uefi(layout.esp, entry.file, true))
            return false;
        put_loader_first(entry.file, layout.esp_device);
        return true;
    }
    const int partition = partition_number_of(layout.esp_device);
    // Registering needs entries that could be read, or one might be added beside an existing one
    // unseen, and a partition number for efibootmgr.
    const bool can_register = readable && partition > 0;
    // With an entry to come, the fallback path is left to its loader.
    if (!install_limine_uefi(layout.esp, "", can_register))
        return false;
    if (!can_register)
        return true;
    char disk[DEVICE_PATH_SIZE] = {}, loader[TARGET_PATH_SIZE];
    resolve_target_disk(layout.esp_device, disk);
    firmware_name(LIMINE_EFI_IMAGE, loader, sizeof loader);
    // The program is already in place at this point, so the firmware never gets an entry for a
    // file that is not there. Only after a success is the new entry put first.
    if (register_limine_firmware_entry(disk, partition, LIMINE_EFI_IMAGE) == 0) {
        put_loader_first(loader, layout.esp_device);
        return true;
    }
    post_log("  The firmware boot entry could not be written: the fallback path %s is used.",
             FALLBACK_LOADER);
    // The install was told that an entry would come and so did not set up the fallback path. Now
    // that registering has failed, that is made up for here.
    if (fallback_is_copy_of(layout.esp, LIMINE_EFI_IMAGE)) {
        post_log("  %s is a copy of %s already.", FALLBACK_LOADER, LIMINE_EFI_IMAGE);
        return true;
    }
    return write_fallback_loader(layout.esp, LIMINE_EFI_IMAGE, false);
}

bool reinstall_bios(const LimineEvidence &found, const LiminePartitions &parts, const char *disk)
{
    int index = limine_config_in_use(found, parts, false, "");
    // The stage file goes first and its failure ends the step: boot code written to the disk
    // without it would have nothing to load, and what was there before would already be gone.
    if (!place_limine_bios_sys(found, parts, index)) {
        post_log("  [WARNING] Limine's BIOS boot code was not written: it would find no "
                 "limine-bios.sys to load.");
        return false;
    }
    // On a GPT, bios-install embeds its stage in the partition table's
    // spare room when no partition is given.
    int rc = run_limine_bios_install(disk, 0);
    if (rc > 0)
        post_log("  [WARNING] limine bios-install had errors — see above.");
    return rc == 0;
}

// The config Limine reads, beside the EFI program on UEFI.
int config_in_use(const TargetLayout &layout, const LimineEvidence &found,
                  const LiminePartitions &parts)
{
    const bool uefi = layout.esp[0] != '\0';
    char loader[FIRMWARE_PATH_SIZE] = {};
    if (uefi)
        limine_loader_place(layout, loader, sizeof loader);
    // "EFI/limine/BOOTX64.EFI" is cut to "EFI/limine". On BIOS the buffer is empty and has no
    // slash, so the directory stays empty and no config counts as beside the loader.
    if (char *slash = std::strrchr(loader, '/'))
        *slash = '\0';
    else
        loader[0] = '\0';
    return limine_config_in_use(found, parts, uefi, loader);
}

LimineCheckTarget check_target(const RepairRun *run, const LimineEvidence &found,
                               const LiminePartitions &parts, int index, const char *subvolume)
{
    LimineCheckTarget t{};
    // t only points at parts, so the caller's table has to live as long as the check. The
    // subvolume is copied.
    t.parts = &parts;
    // Without a config no partition is known as the one it was read from, and locate_limine_file
    // refuses boot() paths in that case.
    t.boot_partition = index >= 0 ? found.configs[index].partition : -1;
    t.uefi = run->layout.esp[0] != '\0';
    format_text(t.subvolume, sizeof t.subvolume, "%s", subvolume);
    return t;
}

} // namespace

LimineModes limine_modes(const TargetLayout &layout, const LimineEvidence &,
                         const LiminePartitions &parts)
{
    if (!layout.esp[0])
        return {.uefi = false, .bios = true};
    TargetPath sys;
    // With an ESP, UEFI is always set. BIOS is added only when the live system itself was started
    // that way and the target already has a limine-bios.sys, so a plain UEFI target gets no boot
    // code written to its disk.
    return {.uefi = true, .bios = !live_system_is_uefi() && bios_sys_on_disk(parts, &sys)};
}

void limine_loader_place(const TargetLayout &layout, char *out, std::size_t size)
{
    auto listed = std::make_unique<FirmwareEntries>();
    FirmwareEntry entry{};
    bool readable = false;
    char relative[FIRMWARE_PATH_SIZE];
    // An entry on the fallback path gives LIMINE_EFI_IMAGE, the same choice install_limine_uefi
    // makes. The two have to agree, or the check would look at another file than the one the
    // install wrote.
    if (limine_entry(layout, false, listed.get(), &entry, &readable) &&
        esp_relative_loader(entry.file, relative, sizeof relative) &&
        strcasecmp(relative, FALLBACK_LOADER) != 0)
        format_text(out, size, "%s", relative);
    else
        format_text(out, size, "%s", LIMINE_EFI_IMAGE);
}

Outcome install_limine(RepairRun *run, const StageContext &)
{
    auto found = std::make_unique<LimineEvidence>();
    LiminePartitions parts;
    partitions_of(run, &parts);
    probe_limine(parts, found.get());
    char disk[DEVICE_PATH_SIZE] = {};
    resolve_target_disk(run->request->root, disk);
    post_log("  Target disk: %s", disk);
    const LimineModes modes = limine_modes(run->layout, *found, parts);
    if (modes.uefi && modes.bios)
        post_log("  The live system was started in BIOS mode and the target keeps "
                 "limine-bios.sys: Limine is installed for both UEFI and BIOS.");
    bool ok = true;
    if (modes.uefi)
        ok = reinstall_uefi(run);
    if (modes.bios)
        ok = reinstall_bios(*found, parts, disk) && ok;
    if (ok)
        return stage_ok();
    post_log("[WARNING] Limine was not fully reinstalled — see above. Continuing.");
    return stage_outcome(Verdict::warning, "Limine was not fully reinstalled.");
}

Outcome update_limine_entries(RepairRun *run, const StageContext &)
{
    auto found = std::make_unique<LimineEvidence>();
    LiminePartitions parts;
    partitions_of(run, &parts);
    probe_limine(parts, found.get());
    if (keep_limine_entries(*found) == ToolRun::failed)
        return stage_outcome(Verdict::warning, "%s had errors.", found->entry_tool);
    return stage_ok();
}

Outcome count_limine_entries(RepairRun *run, const StageContext &)
{
    auto found = std::make_unique<LimineEvidence>();
    LiminePartitions parts;
    partitions_of(run, &parts);
    probe_limine(parts, found.get());
    const int index = config_in_use(run->layout, *found, parts);
    char subvolume[TARGET_PATH_SIZE];
    format_text(subvolume, sizeof subvolume, "%s", run->layout.root_subvolume);
    const LimineCheckTarget target = check_target(run, *found, parts, index, subvolume);
    // Quiet: the boot chain check says what each entry holds.
    char last[LOG_LINE_SIZE] = {};
    LimineReport count{
        .ok = nullptr,
        .problem = [&](const char *text) { format_text(last, sizeof last, "%s", text); },
        .chainload = nullptr};
    const int entries = check_limine_config(*found, index, target, count);
    if (entries > 0) {
        // A count above 0 implies that index was valid, since check_limine_config returns 0 for
        // any other, so configs[index] can be read here without a test.
        post_log("  %s OK — %d boot entr%s found.", found->configs[index].at.inside, entries,
                 entries == 1 ? "y" : "ies");
        return stage_ok();
    }
    post_log("  [WARNING] %s.", last);
    post_log("  Check that the correct root (and /boot) partition was selected.");
    return stage_outcome(Verdict::warning, "Limine's config has no boot entries.");
}

namespace {

// The order matters: the loader is put in place, then the entries are written, and the count comes
// last so that it sees the config as the tool left it.
constexpr Stage LIMINE_STAGES[] = {
    {.heading = "Installing Limine (the target's own files)...",
     .run = install_limine,
     .progress = 0.78},
    {.heading = "Updating Limine entries...", .run = update_limine_entries, .progress = 0.90},
    {.heading = "Verifying Limine config...", .run = count_limine_entries, .progress = 0},
};

} // namespace

int limine_stages(const Stage **rows)
{
    *rows = LIMINE_STAGES;
    return static_cast<int>(sizeof LIMINE_STAGES / sizeof LIMINE_STAGES[0]);
}

// --- the boot chain check and the driver ------------------------------------------------

namespace {

void check_bios_code(Findings *f, const char *disk, const LiminePartitions &parts)
{
    // The whole first sector is read, though only its first 440 bytes are boot code; the disk's
    // signature and the partition table follow them.
    unsigned char mbr[512];
    if (!read_device_at(disk, 0, mbr, sizeof mbr)) {
        found_problem(f, "%s cannot be read: its boot code is unknown", disk);
    } else {
        switch (classify_boot_code(mbr)) {
        case BootCode::zeros:
            found_problem(
                f, "the first 440 bytes of %s are empty: the BIOS will find nothing to boot", disk);
            break;
        case BootCode::grub:
            found_problem(f,
                          "the first 440 bytes of %s hold GRUB's boot code: the BIOS will start "
                          "GRUB, not Limine",
                          disk);
            break;
        case BootCode::other:
            // Nothing in Limine's documented layout tells its boot code apart.
            post_log("  [WARNING] the first 440 bytes of %s hold boot code, but that it is "
                     "Limine's cannot be confirmed",
                     disk);
            break;
        }
    }
    // The stage file is looked for whatever the boot code turned out to be, so one run reports
    // both faults.
    TargetPath sys;
    if (bios_sys_on_disk(parts, &sys))
        found_ok("%s is Limine's BIOS stage", sys.inside);
    else
        found_problem(f, "no limine-bios.sys is where Limine's BIOS stage looks for it: the BIOS "
                         "cannot start Limine");
}

void check_limine_chain(Findings *f, const RepairRun *run, const Places &at)
{
    auto found = std::make_unique<LimineEvidence>();
    static LiminePartitions parts; // the worker is the only caller
    limine_partitions(run->layout, at.root.device, at.has_boot ? at.boot.device : "", &parts);
    probe_limine(parts, found.get());
    const int index = config_in_use(run->layout, *found, parts);
    const LimineCheckTarget target = check_target(run, *found, parts, index, at.subvolume);
    LimineReport report{
        .ok = [](const char *text) { found_ok("%s", text); },
        .problem = [f](const char *text) { found_problem(f, "%s", text); },
        .chainload =
            [f, &at](const LimineEntry &, const TargetPath &image, bool uki) {
                // A plain EFI program was already checked as an image by check_entry; only one
                // with a kernel inside has a version, an initramfs and a root to compare.
                if (!uki)
                    return;
                auto u = std::make_unique<UkiCheck>();
                switch (check_uki(image.live, MOUNT_ROOT, at.root, at.subvolume, u.get())) {
                case Finding::failed:
                    found_problem(f, "%s %s: this entry cannot boot", image.inside, u->problem);
                    break;
                case Finding::unconfirmed:
                    post_log("  [WARNING] %s %s", image.inside, u->unconfirmed);
                    break;
                default:
                    found_ok("%s holds kernel %s, a whole initramfs and root=%s", image.inside,
                             u->version, u->root);
                    break;
                }
            },
    };
    // The count is not needed here, because each problem reaches the findings through the
    // callbacks. An index of -1 is passed on as it is and is reported as a missing config.
    check_limine_config(*found, index, target, report);
    const LimineModes modes = limine_modes(run->layout, *found, parts);
    if (modes.uefi) {
        static EfiLoader limine; // the worker is the only caller
        limine = EfiLoader{.name = "Limine", .images = {}, .count = 1};
        limine_loader_place(run->layout, limine.images[0], TARGET_PATH_SIZE);
        check_uefi_loader(f, run->layout, limine);
    }
    if (modes.bios) {
        char disk[DEVICE_PATH_SIZE] = {};
        resolve_target_disk(run->request->root, disk);
        check_bios_code(f, disk, parts);
    }
}

void probe_limine_files(const TargetLayout &layout, ToolEvidence *found)
{
    LiminePartitions parts;
    // Empty devices leave the rows without type, number or disk. That is enough here, as only the
    // presence of files is asked for and no URI is resolved.
    limine_partitions(layout, "", "", &parts);
    auto e = std::make_unique<LimineEvidence>();
    probe_limine(parts, e.get());
    found->limine_config = e->config_count > 0;
    found->limine_package = e->package;
    found->limine_share = e->share_dir;
    found->limine_images = e->efi_image || e->bios_sys;
    describe_limine_configs(*e, parts, found->limine_configs, sizeof found->limine_configs);
}

Claim judge_limine(const ToolEvidence &f)
{
    // The fallback text is used when no description was stored, so the sentence below does not
    // lose its object.
    const char *configs = f.limine_configs[0] ? f.limine_configs : "a Limine config";
    Said said{};
    said.add(f.limine_config, configs);
    said.add(f.limine_package, "the limine package");
    said.add(f.limine_share, "/usr/share/limine");
    Claim c{};
    // A config alone leaves nothing to put the loader back from.
    if (f.limine_config && !f.limine_package && !f.limine_images) {
        c.standing = Standing::some;
        format_text(c.why, sizeof c.why,
                    "Limine has %s, but the target has neither the limine package nor its "
                    "images in /usr/share/limine",
                    configs);
        return c;
    }
    c.usable = true;
    // A config ranks highest, and the package or the share directory without one gives some.
    // Usable is true even for none: it only says that nothing found stands against Limine.
    c.standing = f.limine_config                      ? Standing::configured
                 : f.limine_package || f.limine_share ? Standing::some
                                                      : Standing::none;
    format_text(c.why, sizeof c.why, "%s", said.text);
    return c;
}

} // namespace

const LoaderDriver LIMINE_DRIVER = {
    .id = Loader::limine,
    .name = "Limine",
    .efi_program = LIMINE_EFI_IMAGE,
    .probe = probe_limine_files,
    .judge = judge_limine,
    .rows = limine_stages,
    .check = check_limine_chain,
};
