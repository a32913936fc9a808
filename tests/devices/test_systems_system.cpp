// The installed systems found on real loop-device disks: what the selectors
// then show and choose, and that the search leaves every byte of every image
// as it was, nothing mounted and no loop device of its own behind. lsblk
// learns file system types from udev, which this machine lacks, so a
// stand-in lists the disks as blkid probes them.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "app/app.h"
#include "devices/devices.h"
#include "devices/systems.h"
#include "loadmend.h"
#include "tests/devices/listing.h"
#include "tests/devices/selector_rows.h"
#include "tests/support/support.h"

namespace {

using test::Entries;

// The expected rows are built by putting the first two of these texts before the partition rows,
// so they have to equal what populate_selectors writes, character for character.
const std::string ROOT_PLACEHOLDER = "-- Select root partition --";
const std::string BOOT_PLACEHOLDER = "-- None (root has /boot) --";
const std::string EFI_PLACEHOLDER = "-- None --";

const std::string ARCH = "NAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch Linux\"\nID=arch\n";
// Both quoting styles of os-release are in here: NAME in single quotes, PRETTY_NAME in double
// quotes with escaped ones inside. The file holds \"Gemini\" and the selector row is expected to
// show EndeavourOS "Gemini".
const std::string ENDEAVOUR =
    "NAME='EndeavourOS'\nPRETTY_NAME=\"EndeavourOS \\\"Gemini\\\"\"\nID=endeavouros\n";
const std::string MANJARO = "NAME=\"Manjaro Linux\"\nID=manjaro\n";

// Namespace wide: the whole program runs in a mount namespace of its own,
// with a fresh /tmp and /mnt, so its fills and mounts stay its own.
std::string namespace_problem = "not entered";

// Runs a shell command and returns its output with stderr mixed in. A caller that passes status
// handles the exit code itself; without it a failure is recorded against the running test, but
// execution goes on, so callers that depend on success must check for failures afterwards.
std::string run(const std::string &command, int *status = nullptr)
{
    int st = 0;
    // The braces make the redirection cover the whole command list. In "a && b 2>&1" only b's
    // messages would be caught.
    std::string out = test::sh_output("{ " + command + " ; } 2>&1", &st);
    if (status)
        *status = st;
    else if (st != 0)
        ADD_FAILURE() << command << " failed:\n" << out;
    return out;
}

struct Part {
    std::string fs; // vfat, ext4, btrfs, xfs, ntfs, luks; empty: none
    // Size in MiB, the unit both truncate and sfdisk mean by the suffix M.
    int mib;
    std::string label;
    std::string uuid; // the file system's; vfat's volume id in 8 hex digits
    // The partition's own UUID in the GPT, which fstab can name as PARTUUID; left empty, sfdisk
    // picks one.
    std::string partuuid;
};

// A GPT disk image on a loop device with its partitions made, empty.
class Disk {
  public:
    // Goes from image file to partition table to loop device to partition nodes, each step needing
    // the one before. It does not throw: ok() tells whether the nodes appeared.
    Disk(const std::string &image, const std::vector<Part> &parts) : image_(image), parts_(parts)
    {
        // Two MiB beyond the partitions leave room for the alignment gap before the first one and
        // for the backup GPT at the end. Partitions of 40, 64 and 40 make an image of 146 MiB.
        int total = 2;
        std::string script = "label: gpt\n";
        for (const Part &p : parts) {
            total += p.mib;
            // U and L are sfdisk's shortcuts for an EFI system partition and a Linux file system.
            // A full line reads "size=40M, type=U, uuid=0a0b0c0d-2222-4e5f-8a9b-000000000001".
            // NTFS and LUKS partitions get L as well.
            script += "size=" + std::to_string(p.mib) + "M, type=" + (p.fs == "vfat" ? "U" : "L");
            if (!p.partuuid.empty())
                script += ", uuid=" + p.partuuid;
            script += "\n";
        }
        // Deleting the old image first gives a sparse file of zeros, so no signature from an
        // earlier case is left for a probe to find.
        run("rm -f '" + image + "' && truncate -s " + std::to_string(total) + "M '" + image + "'");
        test::write_file(image + ".sfdisk", script);
        run("sfdisk -q '" + image + "' < '" + image + ".sfdisk'");
        dev_ = test::trimmed(run("losetup -f --show '" + image + "'"));
        // run() returns error messages too, so the text counts as a device only if it starts with
        // a slash. Clearing dev_ keeps the destructor from running partx and losetup on an error
        // message.
        if (dev_.empty() || dev_[0] != '/') {
            dev_.clear();
            return;
        }
        // Partitions another user of this loop device left behind would
        // keep their old sizes and refuse ours: they go first.
        test::sh_output("partx -d " + dev_ + " >/dev/null 2>&1");
        run("partx -a " + dev_);
        // The last partition's node is taken as the sign that the whole table was added.
        ok_ = test::exists(part(int(parts.size())));
    }
    // Calls sh_output rather than run, so trouble while cleaning up does not fail a test. The
    // image file stays; the next Disk of that name removes it.
    ~Disk()
    {
        if (dev_.empty())
            return;
        // Partitions would outlive the detach and confuse the next user.
        test::sh_output("partx -d " + dev_ + " >/dev/null 2>&1");
        test::sh_output("losetup -d " + dev_ + " >/dev/null 2>&1");
    }
    // A copy would detach the same loop device a second time, perhaps after someone else had got
    // it.
    Disk(const Disk &) = delete;
    Disk &operator=(const Disk &) = delete;
    bool ok() const { return ok_; }
    const std::string &dev() const { return dev_; }
    const std::string &image() const { return image_; }
    // Partition 2 of /dev/loop0 is /dev/loop0p2: the p separates the two numbers.
    std::string part(int n) const { return dev_ + "p" + std::to_string(n); }
    // n counts from 1 as in the partition names and must not exceed count(); it is not checked.
    const Part &layout_of(int n) const { return parts_[n - 1]; }
    int count() const { return int(parts_.size()); }

  private:
    std::string image_;
    std::vector<Part> parts_;
    std::string dev_;
    bool ok_ = false;
};

// A tree of files for a partition, written below dir.
struct Files {
    std::vector<std::pair<std::string, std::string>> files; // path, content
    std::vector<std::pair<std::string, std::string>> links; // path, target
};

void write_tree(const std::string &dir, const Files &f)
{
    // Parent directories are made from the path up to its last slash: for usr/lib/os-release that
    // is dir/usr/lib. Paths therefore need no entry for their directories.
    for (const auto &[path, content] : f.files) {
        std::string full = dir + "/" + path;
        test::mkdirs(full.substr(0, full.rfind('/')));
        test::write_file(full, content);
    }
    // The target is stored as given and need not exist. An existing file at the link's path makes
    // symlink fail, so a tree must not name one path in both lists.
    for (const auto &[path, target] : f.links) {
        std::string full = dir + "/" + path;
        test::mkdirs(full.substr(0, full.rfind('/')));
        EXPECT_EQ(symlink(target.c_str(), full.c_str()), 0) << full;
    }
}

// An Arch-style root: os-release a relative link into /usr, as the
// filesystem package lays it out.
Files arch_root(const std::string &os_release, const std::string &fstab)
{
    // Being relative, the link resolves inside the root wherever that is mounted. Followed from
    // outside, an absolute one would lead to the running system's own os-release.
    return Files{{{"usr/lib/os-release", os_release}, {"etc/fstab", fstab}},
                 {{"etc/os-release", "../usr/lib/os-release"}}};
}

// Makes partition n's file system; for btrfs each subvolume gets its files
// (the name "" is the top level), any other type the files of "".
void make_fs(const Disk &d, int n, const std::vector<std::pair<std::string, Files>> &trees = {})
{
    const Part &p = d.layout_of(n);
    std::string dev = d.part(n);
    std::string fill = "/mnt/fill";
    if (p.fs == "vfat") {
        // The volume id goes in without a dash, as 1234ABCD, but appears as 1234-ABCD in the fstab
        // lines that refer to it.
        run("mkfs.vfat -n '" + p.label + "' -i " + p.uuid + " " + dev + " >/dev/null");
    } else if (p.fs == "ntfs") {
        // The layout's uuid is not used for NTFS; mkntfs chooses the serial number.
        run("mkntfs -Q -F -L '" + p.label + "' " + dev + " >/dev/null");
    } else if (p.fs == "luks") {
        // The passphrase comes from standard input, which the final "-" names as the key file.
        // PBKDF2 with a forced low iteration count spares the slow, memory-hungry key derivation
        // LUKS2 uses by default. The container is left without a file system inside.
        run("printf pass | cryptsetup luksFormat --batch-mode --type luks2 --pbkdf pbkdf2 "
            "--pbkdf-force-iterations 1000 --uuid " +
            p.uuid + " " + dev + " -");
    } else if (p.fs == "ext4") {
        // mkfs.ext4 copies this directory in through -d, so ext4 needs no mount. It is emptied
        // first because cases share the name: partition 2 uses /tmp/tree-2 every time.
        std::string src = "/tmp/tree-" + std::to_string(n);
        run("rm -rf " + src + " && mkdir -p " + src);
        for (const auto &[name, files] : trees)
            write_tree(src, files);
        run("mkfs.ext4 -q -F -L '" + p.label + "' -U " + p.uuid + " -d " + src + " " + dev);
    } else if (p.fs == "btrfs" || p.fs == "xfs") {
        if (p.fs == "btrfs") {
            // The kernel remembers every btrfs it has seen until told to forget:
            // an earlier run's device of the same UUID makes mkfs refuse this
            // one. Forgetting is global, so only then, and once.
            const std::string mkfs =
                "mkfs.btrfs -q -f -L '" + p.label + "' -U " + p.uuid + " " + dev + " >/dev/null";
            // Taking the status keeps an expected first refusal from counting as a test failure.
            // The second attempt passes none, so a failure there is recorded.
            int st = 0;
            run(mkfs, &st);
            if (st != 0)
                run("btrfs device scan --forget >/dev/null 2>&1; " + mkfs);
        } else {
            run("mkfs.xfs -q -f -L '" + p.label + "' -m uuid=" + p.uuid + " " + dev);
        }
        // Subvolumes can be made only in a mounted btrfs, and xfs is filled the same way.
        run("mkdir -p " + fill + " && mount " + dev + " " + fill);
        for (const auto &[name, files] : trees) {
            std::string dir = fill;
            // A name means a btrfs subvolume to create, so trees for xfs must use "".
            if (!name.empty()) {
                dir += "/" + name;
                run("btrfs subvolume create " + dir + " >/dev/null");
            }
            write_tree(dir, files);
        }
        // Unmounting writes the files out and leaves the partition free, so a mount seen later is
        // one a case made on purpose.
        run("umount " + fill);
    }
}

// An ext4 whose journal needs replaying and whose orphan list is not empty,
// as after a crash: a read-only mount of it still writes, unless the device
// itself is read-only.
void leave_unclean(const Disk &d, int n)
{
    // Sets the head of the orphan list in the superblock to inode 12, then the flag for a journal
    // that needs recovery. Both live in the file system itself, so this has to follow make_fs.
    run("debugfs -w -R 'ssv last_orphan 12' " + d.part(n) + " >/dev/null");
    run("debugfs -w -R 'feature needs_recovery' " + d.part(n) + " >/dev/null");
}

// What lsblk prints where udev has probed the disk.
std::string listing_of(const Disk &d)
{
    // Builds one line in lsblk's pair format, for instance NAME="/dev/loop0p1" SIZE="40M"
    // FSTYPE="vfat" LABEL="ESP" MOUNTPOINT="" TYPE="part". The mount point stays empty even for a
    // partition the case has mounted.
    auto line = [](const std::string &name, const std::string &type) {
        std::string size = test::trimmed(run("lsblk -dno SIZE " + name));
        while (!size.empty() && size[0] == ' ')
            size.erase(0, 1);
        int st = 0;
        // With -p blkid reads the device itself instead of its cache. It exits non-zero when there
        // is nothing to print, such as the label of a LUKS partition; that is no error here, so
        // the status is ignored and the field stays empty.
        std::string fstype = test::trimmed(
            test::sh_output("blkid -p -s TYPE -o value " + name + " 2>/dev/null", &st));
        std::string label = test::trimmed(
            test::sh_output("blkid -p -s LABEL -o value " + name + " 2>/dev/null", &st));
        // The whole disk carries a partition table rather than a file system, so its row shows
        // neither type nor label.
        if (type == "loop")
            fstype = label = "";
        return "NAME=\"" + name + "\" SIZE=\"" + size + "\" FSTYPE=\"" + fstype + "\" LABEL=\"" +
               label + "\" MOUNTPOINT=\"\" TYPE=\"" + type + "\"\n";
    };
    std::string out = line(d.dev(), "loop");
    for (int n = 1; n <= d.count(); ++n)
        out += line(d.part(n), "part");
    return out;
}

std::string sha256_of(const std::string &file)
{
    std::string out = run("sha256sum '" + file + "'");
    // sha256sum prints the digest, spaces and the path; the part before the first space is the
    // digest.
    return out.substr(0, out.find(' '));
}

// The loop devices reading one of d's partitions.
std::string loops_over(const Disk &d)
{
    std::string out;
    for (int n = 1; n <= d.count(); ++n) {
        int st = 0;
        // Sysfs gives the backing file of every loop device in use. -x matches whole lines, so p1
        // does not also match p10, and -l prints the names of the matching files. No match is the
        // wanted outcome, though grep then exits with 1.
        out += test::sh_output(
            "grep -lx '" + d.part(n) + "' /sys/block/loop*/loop/backing_file 2>/dev/null", &st);
    }
    return out;
}

// "{2}" is partition 2's path, "{s2}" its size as listed.
std::string expand(std::string text, const Disk &d, const PartitionTable &table)
{
    for (int n = d.count(); n >= 1; --n) {
        std::string size;
        // The size is taken from the scanned table, so the expected text follows whatever lsblk
        // reported. A partition absent from the table gives an empty size and the comparison fails
        // visibly.
        for (int i = 0; i < table.count; ++i)
            if (d.part(n) == table.parts[i].name)
                size = table.parts[i].size;
        for (std::string key : {"{" + std::to_string(n) + "}", "{s" + std::to_string(n) + "}"}) {
            std::string value = key[1] == 's' ? size : d.part(n);
            // Searches from the start again after each replacement. This ends because neither a
            // device path nor a size contains the key. On /dev/loop0 "{2}  [{s2}]" becomes
            // "/dev/loop0p2  [64M]".
            for (std::size_t at; (at = text.find(key)) != std::string::npos;)
                text.replace(at, key.size(), value);
        }
    }
    return text;
}

Entries expand_all(const Entries &texts, const Disk &d, const PartitionTable &table)
{
    Entries out;
    for (const std::string &t : texts)
        out.push_back(expand(t, d, table));
    return out;
}

// Three combo boxes that stand in no window, for calling the selector functions without building
// the main window.
class Selectors {
  public:
    Selectors()
        : root(ref(gtk_combo_box_text_new())), boot(ref(gtk_combo_box_text_new())),
          efi(ref(gtk_combo_box_text_new()))
    {
    }
    ~Selectors()
    {
        // With no parent container to do it, the widgets must be destroyed here; the unref then
        // gives back the reference taken in ref().
        for (GtkWidget *w : {root, boot, efi}) {
            gtk_widget_destroy(w);
            g_object_unref(w);
        }
    }
    Selectors(const Selectors &) = delete;
    Selectors &operator=(const Selectors &) = delete;
    GtkComboBoxText *text(GtkWidget *w) { return GTK_COMBO_BOX_TEXT(w); }
    GtkWidget *root, *boot, *efi;

  private:
    // A new widget has a floating reference, which nobody owns. Sinking it makes this class the
    // owner, so the widget lives until the destructor.
    static GtkWidget *ref(GtkWidget *w) { return GTK_WIDGET(g_object_ref_sink(w)); }
};

// One disk and what the selectors must make of it. Partitions are written as "{n}" and "{sn}" and
// expanded once the loop device is known, as its number differs from run to run.
struct DiskCase {
    const char *name;
    std::vector<std::string> needs; // programs, and "fs:TYPE" for the kernel
    std::vector<Part> parts;
    // Called once the partition nodes exist; it has to make the file systems, since the Disk
    // leaves its partitions empty.
    std::function<void(const Disk &)> fill;
    Entries root;     // the root selector's rows after the placeholder
    Entries root_ids; // their ids
    Entries boot;     // the boot selector's rows after the placeholder
    std::string chosen_root = "", chosen_boot = "", chosen_efi = ""; // "" for the placeholder
    std::function<void(const Disk &)> live_mount = nullptr; // what the live system has mounted
};

// GoogleTest prints parameters through this; without it a failure would show the struct's raw
// bytes.
std::ostream &operator<<(std::ostream &os, const DiskCase &c)
{
    return os << c.name;
}

// Fixed identifiers let a case write an fstab before the file systems exist. As cases share them,
// two btrfs disks carry U_ROOT, which is when the retry in make_fs matters.
const std::string U_ROOT = "6f2c1d0e-1111-4a5b-9c3d-000000000002";
const std::string U_BOOT = "6f2c1d0e-1111-4a5b-9c3d-000000000003";
const std::string U_OTHER = "6f2c1d0e-1111-4a5b-9c3d-000000000004";
const std::string P_ESP = "0a0b0c0d-2222-4e5f-8a9b-000000000001";
const std::string P_ROOT = "0a0b0c0d-2222-4e5f-8a9b-000000000002";
const std::string LUKS_UUID = "1309c78e-4978-4366-9ad1-552456bfc45a";

std::vector<DiskCase> disk_cases()
{
    return {
        DiskCase{
            .name = "one_system_unclean_with_boot_and_esp",
            .needs = {"mkfs.ext4", "mkfs.vfat", "debugfs"},
            .parts = {{"vfat", 40, "ESP", "1234ABCD", P_ESP},
                      {"ext4", 64, "system", U_ROOT, P_ROOT},
                      {"ext4", 40, "boot", U_BOOT, ""}},
            .fill =
                [](const Disk &d) {
                    make_fs(d, 1);
                    // This fstab names its three partitions in three ways: root by UUID, /boot by
                    // LABEL and the ESP by PARTUUID. The expected choices hold only if all three
                    // are resolved.
                    make_fs(
                        d, 2,
                        {{"", arch_root(ARCH, "# <file system> <dir> <type>\n"
                                              "UUID=" +
                                                  U_ROOT +
                                                  " / ext4 rw,relatime 0 1\n"
                                                  "LABEL=boot /boot ext4 defaults 0 2\n"
                                                  "PARTUUID=" +
                                                  P_ESP + " /boot/efi vfat umask=0077 0 2\n")}});
                    make_fs(d, 3);
                    leave_unclean(d, 2);
                },
            .root = {"{2}  [{s2}]  ext4  \"system\"  — Arch Linux", "{3}  [{s3}]  ext4  \"boot\""},
            .root_ids = {"{2}", "{3}"},
            .boot = {"{1}  [{s1}]  vfat  \"ESP\"", "{2}  [{s2}]  ext4  \"system\"",
                     "{3}  [{s3}]  ext4  \"boot\""},
            .chosen_root = "{2}",
            .chosen_boot = "{3}",
            .chosen_efi = "{1}"},
        DiskCase{
            .name = "two_systems_choose_nothing",
            .needs = {"mkfs.ext4", "mkfs.vfat", "mkfs.xfs", "fs:xfs"},
            .parts = {{"vfat", 40, "ESP", "1234ABCD", P_ESP},
                      {"ext4", 64, "arch", U_ROOT, ""},
                      {"xfs", 300, "endeavour", U_OTHER, ""}},
            .fill =
                [](const Disk &d) {
                    // With two systems found no selector may leave its placeholder, even though
                    // the second one's fstab names the ESP at /efi.
                    make_fs(d, 1);
                    make_fs(d, 2, {{"", arch_root(ARCH, "UUID=" + U_ROOT + " / ext4 rw 0 1\n")}});
                    make_fs(d, 3,
                            {{"", arch_root(ENDEAVOUR, "/dev/disk/by-uuid/" + U_OTHER +
                                                           " / xfs defaults 0 1\n"
                                                           "UUID=1234-ABCD /efi vfat rw 0 2\n")}});
                },
            .root = {"{2}  [{s2}]  ext4  \"arch\"  — Arch Linux",
                     "{3}  [{s3}]  xfs  \"endeavour\"  — EndeavourOS \"Gemini\""},
            .root_ids = {"{2}", "{3}"},
            .boot = {"{1}  [{s1}]  vfat  \"ESP\"", "{2}  [{s2}]  ext4  \"arch\"",
                     "{3}  [{s3}]  xfs  \"endeavour\""}},
        DiskCase{
            .name = "btrfs_system_in_at_with_a_copy_and_esp_at_efi",
            .needs = {"mkfs.btrfs", "mkfs.vfat", "btrfs", "fs:btrfs"},
            .parts = {{"vfat", 40, "ESP", "1234ABCD", P_ESP}, {"btrfs", 160, "system", U_ROOT, ""}},
            .fill =
                [](const Disk &d) {
                    // The fstab writes the subvolume as /@ while the row is expected to say @.
                    // @home holds no os-release and so is not named in the row. Two roots are
                    // named, yet the partition is still chosen.
                    std::string fstab = "UUID=" + U_ROOT +
                                        " / btrfs rw,noatime,compress=zstd:3,subvol=/@ 0 0\n"
                                        "UUID=" +
                                        U_ROOT +
                                        " /home btrfs rw,subvol=/@home 0 0\n"
                                        "UUID=1234-ABCD /efi vfat rw,umask=0077 0 2\n";
                    make_fs(d, 1);
                    // @old is a copy of @ taken by hand: its fstab still mounts @.
                    make_fs(d, 2,
                            {{"@", arch_root(ARCH, fstab)},
                             {"@home", Files{{{"user/notes", "x\n"}}, {}}},
                             {"@old", arch_root(ARCH, fstab)}});
                },
            .root = {"{2}  [{s2}]  btrfs  \"system\"  — Arch Linux (@), Arch Linux (@old)"},
            .root_ids = {"{2}"},
            .boot = {"{1}  [{s1}]  vfat  \"ESP\"", "{2}  [{s2}]  btrfs  \"system\""},
            .chosen_root = "{2}",
            .chosen_efi = "{1}"},
        DiskCase{.name = "windows_beside_an_esp_and_no_linux",
                 .needs = {"mkntfs", "mkfs.vfat"},
                 .parts = {{"vfat", 40, "SYSTEM", "1234ABCD", ""}, {"ntfs", 64, "Windows", "", ""}},
                 .fill =
                     [](const Disk &d) {
                         // Neither partition is expected in the root selector, and the NTFS one is
                         // missing from the boot selector too, so all three stay on their
                         // placeholders.
                         make_fs(d, 1);
                         make_fs(d, 2);
                     },
                 .root = {},
                 .root_ids = {},
                 .boot = {"{1}  [{s1}]  vfat  \"SYSTEM\""}},
        DiskCase{.name = "encrypted_root_offered_with_its_header",
                 .needs = {"cryptsetup", "mkfs.ext4", "mkfs.vfat"},
                 .parts = {{"vfat", 40, "ESP", "1234ABCD", ""},
                           {"ext4", 40, "boot", U_BOOT, ""},
                           {"luks", 40, "", LUKS_UUID, ""}},
                 .fill =
                     [](const Disk &d) {
                         make_fs(d, 1);
                         // A kernel but no os-release: the partition is listed without a system
                         // name, and nothing is chosen on its account.
                         make_fs(d, 2, {{"", Files{{{"vmlinuz-linux", "kernel\n"}}, {}}}});
                         make_fs(d, 3);
                     },
                 .root = {"{2}  [{s2}]  ext4  \"boot\"",
                          "{3}  [{s3}]  crypto_LUKS  — encrypted (LUKS2, UUID=" + LUKS_UUID + ")"},
                 .root_ids = {"{2}", "{3}"},
                 .boot = {"{1}  [{s1}]  vfat  \"ESP\"", "{2}  [{s2}]  ext4  \"boot\"",
                          "{3}  [{s3}]  crypto_LUKS"}},
        DiskCase{
            .name = "mounted_by_the_live_system_read_there",
            .needs = {"mkfs.btrfs", "btrfs", "fs:btrfs"},
            .parts = {{"btrfs", 160, "system", U_ROOT, ""}},
            .fill =
                [](const Disk &d) {
                    // Two systems on the disk, but the live system shows only @.
                    make_fs(
                        d, 1,
                        {{"@", arch_root(ARCH, "UUID=" + U_ROOT + " / btrfs subvol=@ 0 0\n")},
                         {"@manjaro", arch_root(MANJARO, "UUID=" + U_ROOT +
                                                             " / btrfs subvol=@manjaro 0 0\n")}});
                },
            .root = {"{1}  [{s1}]  btrfs  \"system\"  — Arch Linux (@)"},
            .root_ids = {"{1}"},
            .boot = {"{1}  [{s1}]  btrfs  \"system\""},
            .chosen_root = "{1}",
            .live_mount =
                [](const Disk &d) {
                    // Mounting just @ read-only hides @manjaro. The expected row names Arch Linux
                    // alone, which shows that the search reads a mounted partition where it is
                    // mounted instead of mounting it again.
                    run("mkdir -p /mnt/live && mount -o ro,subvol=@ " + d.part(1) + " /mnt/live");
                }},
    };
}

std::string missing_for(const DiskCase &c)
{
    // Returns the first reason the case cannot run, or an empty string. namespace_problem starts
    // out as "not entered", so without the environment's SetUp no disk would be made.
    std::string why = test::first_of(
        {namespace_problem, test::need_loop_devices(), test::need_program("sfdisk", "fdisk"),
         test::need_program("partx", "util-linux"), test::need_program("blkid", "util-linux"),
         test::need_program("lsblk", "util-linux")});
    for (const std::string &n : c.needs) {
        if (!why.empty())
            break;
        // "fs:xfs" asks whether the kernel knows xfs; any other entry is a program, paired with
        // the package that provides it. Names not listed fall to e2fsprogs, right for mkfs.ext4
        // and debugfs, so a program from elsewhere needs a branch of its own.
        if (n.starts_with("fs:"))
            why = test::need_filesystem(n.substr(3));
        else
            why =
                test::need_program(n, n == "mkntfs"       ? "ntfs-3g"
                                      : n == "cryptsetup" ? "cryptsetup-bin"
                                      : n == "mkfs.xfs"   ? "xfsprogs"
                                      : n == "mkfs.vfat"  ? "dosfstools"
                                      : n.starts_with("mkfs.btrfs") || n == "btrfs" ? "btrfs-progs"
                                                                                    : "e2fsprogs");
    }
    return why;
}

class SystemDisks : public ::testing::TestWithParam<DiskCase> {};

TEST_P(SystemDisks, SelectorsShowWhatEachPartitionHoldsAndNothingChanges)
{
    const DiskCase &c = GetParam();
    REQUIRE_DISPLAY();
    SKIP_UNLESS_READY(missing_for(c));

    Disk disk("/tmp/disk.img", c.parts);
    ASSERT_TRUE(disk.ok()) << "losetup/partx failed";
    c.fill(disk);
    // Failures inside fill are recorded without stopping it, so they are checked here before a
    // half-made disk is searched.
    ASSERT_FALSE(::testing::Test::HasFailure()) << "the disk could not be made";
    if (c.live_mount)
        c.live_mount(disk);

    std::string listing = listing_of(disk);
    test::StandInLsblk lsblk;
    lsblk.set_listing(listing);
    PartitionTable table{};
    scan_block_devices(&table);
    // The extra row is the loop device itself, listed ahead of its partitions.
    ASSERT_EQ(table.count, disk.count() + 1) << lsblk.calls();

    // Pending writes from making the disk must reach the image before it is hashed, or they would
    // land later and look like the search's doing.
    run("sync");
    std::string image_before = sha256_of(disk.image());
    // Read after live_mount, so a mount the case made is in both snapshots and does not count as a
    // change.
    std::string mounts_before = test::read_file("/proc/self/mountinfo");

    Selectors s;
    // The same order as in the program: the rows are filled first, then the search runs, then its
    // findings are added to the existing rows. All of it works on the one table.
    populate_selectors(&table, s.text(s.root), s.text(s.boot), s.text(s.efi));
    auto scan = std::make_unique<SystemScan>();
    detect_installed_systems(&table, scan.get());
    show_installed_systems(&table, scan.get(), s.text(s.root), s.text(s.boot), s.text(s.efi));

    Entries root = expand_all(c.root, disk, table);
    root.insert(root.begin(), ROOT_PLACEHOLDER);
    Entries root_ids = expand_all(c.root_ids, disk, table);
    root_ids.insert(root_ids.begin(), "(none)");
    Entries boot = expand_all(c.boot, disk, table);
    boot.insert(boot.begin(), BOOT_PLACEHOLDER);
    EXPECT_EQ(test::entries_of(s.root), root);
    EXPECT_EQ(test::ids_of(s.root), root_ids);
    EXPECT_EQ(test::entries_of(s.boot), boot);
    // Turns a case's wanted choice into what active_id reports: the expanded device path, or
    // "(none)" for the placeholder.
    auto chosen = [&](const std::string &want) {
        return want.empty() ? std::string("(none)") : expand(want, disk, table);
    };
    EXPECT_EQ(test::active_id(s.root), chosen(c.chosen_root));
    EXPECT_EQ(test::active_id(s.boot), chosen(c.chosen_boot));
    EXPECT_EQ(test::active_id(s.efi), chosen(c.chosen_efi));

    EXPECT_EQ(test::read_file("/proc/self/mountinfo"), mounts_before);
    // Disk's own loop device is backed by the image file, not by a partition, so it is not counted
    // here.
    EXPECT_EQ(loops_over(disk), "");
    // Comes after the mount comparison, which still expects this mount, and before the Disk is
    // destroyed, which could not free a partition in use.
    if (c.live_mount)
        run("umount /mnt/live");
    // Flushes once more, so that a write the search left in the cache would show in the hash.
    run("sync");
    EXPECT_EQ(sha256_of(disk.image()), image_before) << "the search wrote to the disk";
}

INSTANTIATE_TEST_SUITE_P(Disks, SystemDisks, ::testing::ValuesIn(disk_cases()), test::by_name);

// The window's own path: Refresh Drives fills the selectors at once, and the
// search, off the UI thread, then tells and chooses; a choice the user made
// meanwhile stays, and a search of an older fill is dropped.
TEST(SystemSearch, RefreshDrivesChoosesTheOneSystemOnceFoundUnlessTheUserChoseFirst)
{
    REQUIRE_DISPLAY();
    SKIP_UNLESS_READY(missing_for(disk_cases()[0]));
    DiskCase c = disk_cases()[0];
    Disk disk("/tmp/disk.img", c.parts);
    ASSERT_TRUE(disk.ok()) << "losetup/partx failed";
    c.fill(disk);
    ASSERT_FALSE(::testing::Test::HasFailure()) << "the disk could not be made";
    std::string listing = listing_of(disk);
    test::StandInLsblk lsblk;
    lsblk.set_listing(listing);
    // The main window is global and built once; one that already exists is used again.
    if (!app.window) {
        std::memset(&app, 0, sizeof app);
        build_main_window();
    }
    std::string mounts_before = test::read_file("/proc/self/mountinfo");
    // Row 0 is the placeholder and row 1 partition 2, as the ESP is not offered as root. The dash
    // appears there once the system's name has been added, which marks the search result as shown.
    auto annotated = [] {
        Entries rows = test::entries_of(app.root_combo);
        return rows.size() > 1 && rows[1].find("  — ") != std::string::npos;
    };

    on_refresh_clicked(nullptr, nullptr);
    Entries plain = test::entries_of(app.root_combo);
    // The placeholder, the system and the boot partition.
    ASSERT_EQ(plain.size(), 3u);
    // The result is delivered through the main loop, which has not run since the click, so this
    // holds however fast the search is.
    EXPECT_EQ(plain[1].find("—"), std::string::npos) << "found before the main loop ran";
    EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(app.root_combo)), 0);
    ASSERT_TRUE(test::run_until(annotated, 20000)) << "no search result";
    std::string p1 = disk.part(1), p2 = disk.part(2), p3 = disk.part(3);
    EXPECT_EQ(test::active_id(app.root_combo), p2);
    EXPECT_EQ(test::active_id(app.boot_combo), p3);
    EXPECT_EQ(test::active_id(app.efi_combo), p1);

    // The user picks an ESP before the search is done: nothing else is chosen.
    on_refresh_clicked(nullptr, nullptr);
    // Runs before the main loop does, so the choice is in place before any result can arrive.
    ASSERT_TRUE(gtk_combo_box_set_active_id(GTK_COMBO_BOX(app.efi_combo), p1.c_str()));
    ASSERT_TRUE(test::run_until(annotated, 20000)) << "no search result";
    EXPECT_EQ(test::active_id(app.root_combo), "(none)");
    EXPECT_EQ(test::active_id(app.boot_combo), "(none)");
    EXPECT_EQ(test::active_id(app.efi_combo), p1);

    // Filled anew before the search is done, even from the same table: its
    // result speaks of rows that are gone.
    on_refresh_clicked(nullptr, nullptr);
    populate_selectors(&app.table, GTK_COMBO_BOX_TEXT(app.root_combo),
                       GTK_COMBO_BOX_TEXT(app.boot_combo), GTK_COMBO_BOX_TEXT(app.efi_combo));
    // A dropped result changes nothing on screen, so there is no row to wait for. Waiting until no
    // search is pending gives the check below its meaning: the result had its chance to appear.
    ASSERT_TRUE(test::run_until([] { return searches_pending() == 0; }, 20000));
    EXPECT_FALSE(annotated());
    EXPECT_EQ(test::active_id(app.root_combo), "(none)");

    EXPECT_EQ(test::read_file("/proc/self/mountinfo"), mounts_before);
    EXPECT_EQ(loops_over(disk), "");
}

} // namespace

// The program's own test environment: a mount namespace for the whole run.
class PrivateMounts : public ::testing::Environment {
  public:
    // Runs before the first test and replaces "not entered" with an empty string or the reason the
    // namespace could not be had.
    void SetUp() override { namespace_problem = test::enter_private_scratch("loop-device mounts"); }
};

// Initialising this variable registers the environment before main starts the tests. GoogleTest
// takes ownership of the object, so it must not be deleted here.
const auto *const private_mounts = ::testing::AddGlobalTestEnvironment(new PrivateMounts);
