// Limine on small target trees at the mount root, each in a private mount
// namespace: what the probe finds and says, where the entries' paths lead
// (and where they must not), the loader's copies and their refusals, the
// target's own tools run in the chroot, and the entries checked as the boot
// chain check does. No Limine package exists here, so its files are made
// to its documented layout; the PE images that matter are real ones.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "loadmend.h"
#include "repair/loaders/limine.h"
#include "tests/repair/loaders/boot_files.h"
#include "tests/repair/host_target.h"
#include "tests/support/support.h"

namespace {

using boot_files::initramfs_image;
using boot_files::kernel_image;
using boot_files::pe_image;
using boot_files::VERSION;

// The helpers below take paths relative to this directory and put it in front. The expected chroot
// commands further down spell it out as /mnt/loadmend_root, so they have to change along with it.
const std::string ROOT = MOUNT_ROOT;
constexpr char ROOT_UUID_TEXT[] = "5f3a1c2e-8b7d-4e6f-9a0b-1c2d3e4f5a6b";
// A file of the live system, not of the target. It serves as a real PE image, and as the goal of a
// link that must not be followed out of the target.
const std::string SD_BOOT = "/usr/lib/systemd/boot/efi/systemd-bootx64.efi";
const std::string STUB = "/usr/lib/systemd/boot/efi/linuxx64.efi.stub";

// "path" a file holding "x\n", "path/" a directory, "path -> to" a link,
// "path = text" a file holding text.
void make_tree(const std::vector<std::string> &files)
{
    // The forms are tried in this order: a link first, then a file with text, then the trailing
    // slash, so a name must not contain " -> " or " = " itself. An entry must not be empty, as
    // back() needs a last character.
    for (const std::string &f : files) {
        if (std::size_t arrow = f.find(" -> "); arrow != std::string::npos) {
            // For "boot/alias -> vmlinuz-linux" the link is made at boot/alias below the root, and
            // its parent directory is made first because symlink creates none.
            const std::string at = ROOT + "/" + f.substr(0, arrow);
            test::mkdirs(at.substr(0, at.rfind('/')));
            // The goal is stored just as written, four characters after the arrow begins. An
            // absolute one such as /etc/limine.conf therefore means the target's file only to code
            // that resolves links inside the target; a plain open would reach the live system's.
            ASSERT_EQ(symlink(f.substr(arrow + 4).c_str(), at.c_str()), 0) << f;
        } else if (std::size_t eq = f.find(" = "); eq != std::string::npos) {
            test::write_file(ROOT + "/" + f.substr(0, eq), f.substr(eq + 3));
        } else if (f.back() == '/') {
            test::mkdirs(ROOT + "/" + f);
        } else {
            test::write_file(ROOT + "/" + f, "x\n");
        }
    }
}

void put(const std::string &relative, const std::string &content)
{
    test::write_file(ROOT + "/" + relative, content);
}

// What a file holds, "" when there is none, "DIR" for a directory and
// "-> to" for a link.
std::string state_of(const std::string &relative)
{
    const std::string at = ROOT + "/" + relative;
    struct stat st;
    // lstat looks at the name itself, so a link shows as a link. With stat, a copy that wrongly
    // went through a link to /etc/passwd would look like a file at the name. An empty file gives
    // "" as well, just as a missing one does.
    if (lstat(at.c_str(), &st) != 0)
        return "";
    if (S_ISLNK(st.st_mode)) {
        char to[512] = {};
        // readlink writes no terminating NUL, so the string is built from the returned length; a
        // failure (-1) is taken as length 0.
        ssize_t n = readlink(at.c_str(), to, sizeof to - 1);
        return "-> " + std::string(to, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    if (S_ISDIR(st.st_mode))
        return "DIR";
    return test::read_file(at);
}

// One number fills both the device name and the partition number: 2 gives /dev/sda2 on the disk
// /dev/sda. A drive of 0 stands for a firmware drive number that is not known.
LiminePartition row(const char *mount, bool esp, const char *type, const char *uuid,
                    const char *partuuid, const char *label, int number, int drive = 0)
{
    // Zeroed so that fields not set here hold no leftovers.
    LiminePartition p{};
    format_text(p.mount, sizeof p.mount, "%s", mount);
    p.esp = esp;
    format_text(p.id.device, sizeof p.id.device, "/dev/sda%d", number);
    format_text(p.id.type, sizeof p.id.type, "%s", type);
    format_text(p.id.uuid, sizeof p.id.uuid, "%s", uuid);
    format_text(p.id.partuuid, sizeof p.id.partuuid, "%s", partuuid);
    format_text(p.id.label, sizeof p.id.label, "%s", label);
    format_text(p.disk, sizeof p.disk, "/dev/sda");
    p.number = number;
    p.drive = drive;
    return p;
}

// Builds the rows through the real limine_partitions, but with no device names, so they say where
// things are mounted and not which UUID or label they have. Tests that look entries up by identity
// build their rows with row() instead.
LiminePartitions layout_rows(const std::string &esp, bool boot_separate)
{
    TargetLayout layout{};
    format_text(layout.esp, sizeof layout.esp, "%s", esp.c_str());
    layout.boot_separate = boot_separate;
    LiminePartitions parts;
    limine_partitions(layout, "", "", &parts);
    return parts;
}

// --- the partitions ------------------------------------------------------------------------

TEST(LiminePartitionTable, NumberFromTheDeviceName)
{
    struct Row {
        const char *device;
        int number;
    };
    // Digits right after letters are the partition's, as in sda2, but where the disk's own name
    // ends in a digit a "p" has to come between: nvme0n1p2 gives 2, while nvme0n1 gives 0, its
    // last digit being the disk's. 0 means no partition, which also holds for dm-0, the empty name
    // and a bare "7".
    for (const Row &r : {Row{"/dev/sda2", 2}, Row{"/dev/vda13", 13}, Row{"/dev/nvme0n1p2", 2},
                         Row{"/dev/nvme0n1", 0}, Row{"/dev/mmcblk0p1", 1}, Row{"/dev/mmcblk0", 0},
                         Row{"/dev/loop0p3", 3}, Row{"/dev/loop0", 0}, Row{"/dev/sda", 0},
                         Row{"/dev/dm-0", 0}, Row{"", 0}, Row{"7", 0}})
        EXPECT_EQ(partition_number_of(r.device), r.number) << r.device;
}

// Each row as blkid probes it: image files stand in for the partitions.
TEST(LiminePartitionTable, RowsOfTheLayout)
{
    SKIP_UNLESS_READY(test::first_of({test::need_program("mkfs.ext4", "e2fsprogs"),
                                      test::need_program("mkfs.vfat", "dosfstools"),
                                      test::need_program("blkid", "util-linux")}));
    test::TempDir dir;
    // Starts as a failure, so a shell that reports nothing does not pass for success.
    int status = -1;
    // The serial number, label and UUID are fixed here so that the rows can be compared with known
    // text; blkid shows the FAT serial ABCD1234 as ABCD-1234. The ESP image is larger than the
    // root's because FAT32 needs at least 65525 clusters: 40 MiB hold 81920 sectors of 512 bytes,
    // enough when a cluster is one sector.
    test::sh_output(
        "truncate -s 8M " + dir / "root.img" + " && mkfs.ext4 -q -F -L arch -U " + ROOT_UUID_TEXT +
            " " + dir / "root.img" + " >/dev/null 2>&1 && truncate -s 40M " + dir / "esp.img" +
            " && mkfs.vfat -F 32 -n EFI -i ABCD1234 " + dir / "esp.img" + " >/dev/null 2>&1",
        &status);
    ASSERT_EQ(status, 0);
    TargetLayout layout{};
    format_text(layout.esp, sizeof layout.esp, "efi");
    format_text(layout.esp_device, sizeof layout.esp_device, "%s", (dir / "esp.img").c_str());
    // A separate /boot is announced without a device to probe. Its row must still be there, only
    // with an empty UUID.
    layout.boot_separate = true;
    LiminePartitions parts;
    limine_partitions(layout, (dir / "root.img").c_str(), "", &parts);
    // The rows come in a fixed order: the ESP, then /boot, then the root, whose index is also kept
    // in parts.root. Configs and lookups refer to partitions by these indexes.
    ASSERT_EQ(parts.count, 3);
    EXPECT_STREQ(parts.list[0].mount, "efi");
    EXPECT_TRUE(parts.list[0].esp);
    EXPECT_STREQ(parts.list[0].id.uuid, "ABCD-1234");
    EXPECT_STREQ(parts.list[0].id.label, "EFI");
    EXPECT_STREQ(parts.list[0].id.type, "vfat");
    EXPECT_STREQ(parts.list[1].mount, "boot");
    EXPECT_STREQ(parts.list[1].id.uuid, "");
    EXPECT_EQ(parts.root, 2);
    EXPECT_STREQ(parts.list[2].mount, "");
    EXPECT_STREQ(parts.list[2].id.uuid, ROOT_UUID_TEXT);
    EXPECT_STREQ(parts.list[2].id.label, "arch");
    // An image file's name has no partition number and no parent disk, so both stay empty although
    // the UUID and the label could be read.
    EXPECT_EQ(parts.list[2].number, 0);
    EXPECT_STREQ(parts.list[2].disk, "");
}

// --- what the probe finds -----------------------------------------------------------------

struct DetectCase {
    const char *name;
    std::string esp;
    bool boot_separate;
    std::vector<std::string> files;
    // The whole sentence that describe_limine makes of the evidence; empty when nothing was found.
    std::string said;
    std::vector<std::string> configs = {}; // "<mount>:<path on it>"
    // Whether the evidence adds up to an installed Limine. In the rows below, configs alone do
    // not, as each_file_on_its_own_partition shows; those that do also have the package or its
    // files in /usr/share/limine.
    bool set_up = false;
    // The directory on the ESP of the EFI program that runs, which decides between several
    // configs; empty when it is not known.
    std::string loader_dir = {};
    // An index into configs, as is bios_in_use; -1 means that no config would be read.
    int uefi_in_use = -1;
    int bios_in_use = -1;
    std::string version = {};
    std::string entry_tool = {};
    bool entry_hook = false;
};

// GoogleTest finds this by the argument's type, which is why it stands in the same namespace as
// the struct. Without it, a failing case would be printed as the raw bytes of the struct.
void PrintTo(const DetectCase &c, std::ostream *os)
{
    *os << c.name;
}

class LimineProbe : public ::testing::TestWithParam<DetectCase> {};

// The probe's evidence feeds the other calls: the description, the verdict and the choice of
// config all work on the same found and parts, so the partitions must be the ones the probe was
// given.
TEST_P(LimineProbe, FindsWhatLimineReads)
{
    // Mounting in a namespace of its own needs root.
    REQUIRE_ROOT();
    const DetectCase &c = GetParam();
    int rc = test::in_private_mounts(
        [&] { make_tree(c.files); },
        [&] {
            // Made after the tree, in the second step, since the probe looks at the files as they
            // are then.
            LiminePartitions parts = layout_rows(c.esp, c.boot_separate);
            auto found = std::make_unique<LimineEvidence>();
            probe_limine(parts, found.get());
            char said[256];
            describe_limine(*found, parts, said, sizeof said);
            EXPECT_EQ(std::string(said), c.said);
            std::vector<std::string> configs;
            // A config holds the index of its partition and a path on it, so the mount is looked
            // up through parts.list: "boot:/limine.conf" is /boot/limine.conf in the target, and
            // ":/limine.cfg" lies on the root, whose mount is empty.
            for (int i = 0; i < found->config_count; ++i)
                configs.push_back(std::string(parts.list[found->configs[i].partition].mount) + ":" +
                                  found->configs[i].path);
            // The lists are compared whole, so the order of the configs is checked too; the
            // indexes in uefi_in_use and bios_in_use count in that order.
            EXPECT_EQ(test::shown(configs), test::shown(c.configs));
            EXPECT_EQ(limine_set_up(*found), c.set_up);
            // Asked once for UEFI with the loader's directory and once for BIOS, which has none.
            // In the second row below, that makes the answers differ: index 1, the config beside
            // the program in EFI/limine, against index 0.
            EXPECT_EQ(limine_config_in_use(*found, parts, true, c.loader_dir.c_str()),
                      c.uefi_in_use);
            EXPECT_EQ(limine_config_in_use(*found, parts, false, ""), c.bios_in_use);
            EXPECT_EQ(std::string(found->package_version), c.version);
            EXPECT_EQ(std::string(found->entry_tool), c.entry_tool);
            EXPECT_EQ(found->entry_hook, c.entry_hook);
        });
    EXPECT_EQ(rc, 0);
}

// Package versions come from directory names: limine-8.6.0-1 gives 8.6.0-1, and the epoch in
// 1:9.0.1-1 is kept. limine-mkinitcpio-hook-1.4-1 starts with "limine-" as well but must not be
// taken for the package. Two configs on the ESP are named once in the description, though both are
// in the list. Without an ESP no config is in use for UEFI.
INSTANTIATE_TEST_SUITE_P(
    Trees, LimineProbe,
    ::testing::Values(
        // The ESP at /boot holds config, kernels and the loader.
        DetectCase{.name = "esp_at_boot",
                   .esp = "boot",
                   .boot_separate = false,
                   .files = {"boot/limine.conf", "boot/EFI/limine/BOOTX64.EFI",
                             "var/lib/pacman/local/limine-8.6.0-1/",
                             "var/lib/pacman/local/limine-mkinitcpio-hook-1.4-1/",
                             "usr/share/limine/BOOTX64.EFI", "usr/share/limine/limine-bios.sys",
                             "usr/bin/limine", "usr/bin/limine-update"},
                   .said = "limine.conf on the ESP, the limine package, /usr/share/limine",
                   .configs = {"boot:/limine.conf"},
                   .set_up = true,
                   .uefi_in_use = 0,
                   .bios_in_use = 0,
                   .version = "8.6.0-1",
                   .entry_tool = "limine-update"},
        // FAT ignores case, and so does the probe on the ESP; the config
        // beside the EFI program that runs is the one read first.
        DetectCase{.name = "esp_case_and_the_program_directory",
                   .esp = "efi",
                   .boot_separate = false,
                   .files = {"efi/limine.conf", "efi/EFI/LIMINE/Limine.Conf",
                             "var/lib/pacman/local/limine-1:9.0.1-1/",
                             "usr/lib/initcpio/post/limine-entries", "usr/bin/limine-mkinitcpio"},
                   .said = "limine.conf on the ESP, the limine package",
                   .configs = {"efi:/limine.conf", "efi:/EFI/LIMINE/Limine.Conf"},
                   .set_up = true,
                   .loader_dir = "EFI/limine",
                   .uefi_in_use = 1,
                   .bios_in_use = 0,
                   .version = "1:9.0.1-1",
                   .entry_tool = "limine-mkinitcpio",
                   .entry_hook = true},
        // BIOS: a /boot of its own and the root, limine.conf before limine.cfg.
        DetectCase{
            .name = "bios_boot_and_root",
            .esp = "",
            .boot_separate = true,
            .files = {"boot/limine/limine.conf", "limine.cfg", "usr/share/limine/limine-bios.sys"},
            .said = "limine.conf on /boot, limine.cfg on the root, /usr/share/limine",
            .configs = {"boot:/limine/limine.conf", ":/limine.cfg"},
            .set_up = true,
            .uefi_in_use = -1,
            .bios_in_use = 0},
        // A file below another partition's mount point is that partition's.
        DetectCase{.name = "each_file_on_its_own_partition",
                   .esp = "boot/efi",
                   .boot_separate = true,
                   .files = {"boot/efi/EFI/BOOT/limine.conf", "boot/limine.conf",
                             "boot/limine/limine.cfg"},
                   .said = "limine.conf on the ESP, limine.conf on /boot, limine.cfg on /boot",
                   .configs = {"boot/efi:/EFI/BOOT/limine.conf", "boot:/limine.conf",
                               "boot:/limine/limine.cfg"},
                   .set_up = false,
                   .uefi_in_use = 0,
                   .bios_in_use = 0},
        // Packages of Limine's tools are not Limine; a bare directory says
        // little.
        DetectCase{.name = "leftovers_only",
                   .esp = "boot",
                   .boot_separate = false,
                   .files = {"var/lib/pacman/local/limine-entry-tool-1.0-1/",
                             "var/lib/pacman/local/limine-snapper-sync-1.2-1/",
                             "usr/share/limine/"},
                   .said = "/usr/share/limine"},
        // Links are followed as the target would: the live system's
        // /usr/share/doc is not the target's, and a link on the FAT is no
        // file Limine reads.
        DetectCase{.name = "links_resolved_inside",
                   .esp = "boot",
                   .boot_separate = false,
                   .files = {"boot/limine.conf -> /etc/limine.conf", "etc/limine.conf",
                             "usr/share/limine -> /usr/share/doc",
                             "var/lib/pacman/local -> /var/lib/dpkg"},
                   .said = ""}),
    test::by_name);

// --- where an entry's path leads --------------------------------------------------------------

const char ESP_UUID[] = "ABCD-1234";
// The partition table's identifier, as guid() in a path names it. The UUID above belongs to the
// file system, so the two are kept in separate fields and must not match each other.
const char ESP_PARTUUID[] = "0d2c8f3e-5b1a-4c7d-9e2f-1a2b3c4d5e6f";
const char BOOT_UUID[] = "b0070000-1111-2222-3333-444455556666";
const char BOOT_PARTUUID[] = "11111111-aaaa-bbbb-cccc-dddddddddddd";
const char *const ROOT_UUID = ROOT_UUID_TEXT;
// Differs from the /boot partition's identifier in its first group only, so a comparison of the
// tail alone would mix up the two.
const char ROOT_PARTUUID[] = "22222222-aaaa-bbbb-cccc-dddddddddddd";

// The ESP at /efi, a /boot of its own, a btrfs root: all three on /dev/sda.
LiminePartitions three_partitions(bool drives)
{
    // Row indexes and partition numbers are one apart: index 0 is /dev/sda1, index 1 is /dev/sda2,
    // index 2 is /dev/sda3. So boot(1) in a path means row 0. Types matter too: names and labels
    // on the vfat row match in any case, on the others they do not.
    LiminePartitions parts{};
    // One drive number for all three, as they share a disk; 0 takes the firmware's numbering away,
    // so that hdd() paths cannot be judged.
    int d = drives ? 1 : 0;
    parts.list[0] = row("efi", true, "vfat", ESP_UUID, ESP_PARTUUID, "EFI", 1, d);
    parts.list[1] = row("boot", false, "ext4", BOOT_UUID, BOOT_PARTUUID, "boot", 2, d);
    parts.list[2] = row("", false, "btrfs", ROOT_UUID, ROOT_PARTUUID, "cachyos", 3, d);
    parts.count = 3;
    parts.root = 2;
    return parts;
}

struct PathCase {
    const char *name;
    std::string uri;
    // An index into the rows, for what boot() and a bare path refer to; -1 when the config's
    // partition is not known.
    int from; // the config's row
    LimineLookup result;
    // This and the next two are looked at only when the result is found. A path can be found and
    // still have exists false: its place is known, but no regular file is there.
    int partition = -1;
    std::string inside = {};
    bool exists = false;
    std::string why = {};
    bool drives = true;
};

void PrintTo(const PathCase &c, std::ostream *os)
{
    *os << c.name;
}

class LiminePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(LiminePath, LeadsToTheNamedPartitionOnly)
{
    REQUIRE_ROOT();
    const PathCase &c = GetParam();
    int rc = test::in_private_mounts(
        [&] {
            // The partitions are plain directories here; what makes efi a FAT is its row. The
            // links try the ways out: alias stays on /boot, out leads to the root partition, and
            // link stands on a FAT, which cannot hold one.
            make_tree({"efi/EFI/Linux/arch.efi", "boot/vmlinuz-linux", "boot/sub/",
                       "boot/alias -> vmlinuz-linux", "boot/out -> /etc/hostname", "etc/hostname",
                       "efi/EFI/link -> /etc"});
        },
        [&] {
            LiminePartitions parts = three_partitions(c.drives);
            LimineFile got;
            locate_limine_file(c.uri.c_str(), parts, c.from, &got);
            // Compared as integers, which print as numbers when the check fails; the reason is
            // added to tell why another result came out.
            EXPECT_EQ(static_cast<int>(got.result), static_cast<int>(c.result)) << got.why;
            // Checked for all results, so a found path must leave the reason empty.
            EXPECT_EQ(std::string(got.why), c.why);
            // Leaves the lambda, not the test: the check of rc below still runs.
            if (c.result != LimineLookup::found)
                return;
            EXPECT_EQ(got.partition, c.partition);
            EXPECT_EQ(std::string(got.at.inside), c.inside);
            // The lookup reports the kind of what it reached. Only a regular file counts, so a
            // directory or a missing name must go with exists false.
            EXPECT_EQ(got.at.kind == PathKind::regular, c.exists);
        });
    EXPECT_EQ(rc, 0);
}

// The reasons are written to follow the path as its predicate. The config check puts them together
// as "boot(9):/vmlinuz-linux names a partition ...: this entry cannot boot", so their wording must
// keep fitting there.
const std::string NOT_MOUNTED_DISK_PART =
    "names a partition of the config's disk that the target does not mount";

// On the FAT the result has the spelling found on disk, /efi/EFI/Linux/arch.efi for
// /efi/linux/ARCH.EFI; elsewhere case counts and the path stays as asked. hdd(1:2) is drive 1,
// partition 2, hence row 1. A ".." may go back within the partition, as in /sub/../vmlinuz-linux,
// but not above its root. Refused means that the path leads nowhere it may; not_checked means that
// nothing can be said from here.
INSTANTIATE_TEST_SUITE_P(
    Cases, LiminePath,
    ::testing::Values(
        PathCase{.name = "boot_is_the_configs_partition",
                 .uri = "boot():/vmlinuz-linux",
                 .from = 1,
                 .result = LimineLookup::found,
                 .partition = 1,
                 .inside = "/boot/vmlinuz-linux",
                 .exists = true},
        PathCase{.name = "case_counts_off_a_fat",
                 .uri = "boot():/VMLINUZ-LINUX",
                 .from = 1,
                 .result = LimineLookup::found,
                 .partition = 1,
                 .inside = "/boot/VMLINUZ-LINUX"},
        PathCase{.name = "any_case_on_the_fat",
                 .uri = "boot():/efi/linux/ARCH.EFI",
                 .from = 0,
                 .result = LimineLookup::found,
                 .partition = 0,
                 .inside = "/efi/EFI/Linux/arch.efi",
                 .exists = true},
        PathCase{.name = "boot_numbered_on_the_same_disk",
                 .uri = "boot(1):/EFI/Linux/arch.efi",
                 .from = 1,
                 .result = LimineLookup::found,
                 .partition = 0,
                 .inside = "/efi/EFI/Linux/arch.efi",
                 .exists = true},
        PathCase{.name = "boot_numbered_not_mounted",
                 .uri = "boot(7):/vmlinuz",
                 .from = 1,
                 .result = LimineLookup::refused,
                 .why = NOT_MOUNTED_DISK_PART},
        PathCase{.name = "boot_not_a_number",
                 .uri = "boot(x):/vmlinuz",
                 .from = 1,
                 .result = LimineLookup::refused,
                 .why = "names no partition by number"},
        PathCase{.name = "uuid_in_any_case",
                 .uri = "uuid(5F3A1C2E-8B7D-4E6F-9A0B-1C2D3E4F5A6B):/etc/hostname",
                 .from = 0,
                 .result = LimineLookup::found,
                 .partition = 2,
                 .inside = "/etc/hostname",
                 .exists = true},
        PathCase{.name = "guid_of_a_partition",
                 .uri = std::string("guid(") + BOOT_PARTUUID + "):/vmlinuz-linux",
                 .from = 0,
                 .result = LimineLookup::found,
                 .partition = 1,
                 .inside = "/boot/vmlinuz-linux",
                 .exists = true},
        PathCase{.name = "guid_unknown",
                 .uri = "guid(dead):/vmlinuz",
                 .from = 0,
                 .result = LimineLookup::refused,
                 .why = "names a partition or file system that the target does not mount"},
        PathCase{.name = "fslabel_in_any_case_on_a_fat",
                 .uri = "fslabel(efi):/EFI/Linux/arch.efi",
                 .from = 1,
                 .result = LimineLookup::found,
                 .partition = 0,
                 .inside = "/efi/EFI/Linux/arch.efi",
                 .exists = true},
        PathCase{.name = "fslabel_exact_elsewhere",
                 .uri = "fslabel(BOOT):/vmlinuz-linux",
                 .from = 0,
                 .result = LimineLookup::refused,
                 .why = "names a file system label that the target does not mount"},
        PathCase{.name = "hdd_by_drive_numbers",
                 .uri = "hdd(1:2):/vmlinuz-linux",
                 .from = 0,
                 .result = LimineLookup::found,
                 .partition = 1,
                 .inside = "/boot/vmlinuz-linux",
                 .exists = true},
        PathCase{.name = "hdd_without_drive_numbers",
                 .uri = "hdd(1:2):/vmlinuz-linux",
                 .from = 0,
                 .result = LimineLookup::not_checked,
                 .why = "names a drive by the firmware's number, which cannot be told from here",
                 .drives = false},
        PathCase{.name = "tftp",
                 .uri = "tftp(10.0.0.1):/vmlinuz",
                 .from = 0,
                 .result = LimineLookup::not_checked,
                 .why = "is read over the network, which is not checked"},
        PathCase{.name = "dot_dot_inside_the_partition",
                 .uri = "boot():/sub/../vmlinuz-linux",
                 .from = 1,
                 .result = LimineLookup::found,
                 .partition = 1,
                 .inside = "/boot/vmlinuz-linux",
                 .exists = true},
        PathCase{.name = "dot_dot_above_the_partition",
                 .uri = "boot():/../etc/hostname",
                 .from = 1,
                 .result = LimineLookup::refused,
                 .why = "climbs above its partition's root with \"..\""},
        PathCase{.name = "link_on_the_partition",
                 .uri = "boot():/alias",
                 .from = 1,
                 .result = LimineLookup::found,
                 .partition = 1,
                 .inside = "/boot/vmlinuz-linux",
                 .exists = true},
        PathCase{.name = "link_off_the_partition",
                 .uri = "boot():/out",
                 .from = 1,
                 .result = LimineLookup::refused,
                 .why = "leads off its partition through a symbolic link"},
        PathCase{.name = "link_on_the_fat",
                 .uri = "boot():/EFI/link/hostname",
                 .from = 0,
                 .result = LimineLookup::refused,
                 .why = "does not resolve on its FAT partition, which has no symbolic links"},
        // The root's own /boot is under the /boot partition's mount.
        PathCase{.name = "under_another_mount",
                 .uri = std::string("uuid(") + ROOT_UUID + "):/boot/vmlinuz-linux",
                 .from = 0,
                 .result = LimineLookup::not_checked,
                 .why = "lies where another partition is mounted, so it is not checked"},
        PathCase{.name = "bare_path",
                 .uri = "/vmlinuz-linux",
                 .from = 1,
                 .result = LimineLookup::found,
                 .partition = 1,
                 .inside = "/boot/vmlinuz-linux",
                 .exists = true},
        PathCase{.name = "config_partition_unknown",
                 .uri = "boot():/vmlinuz-linux",
                 .from = -1,
                 .result = LimineLookup::refused,
                 .why = "is on the partition the config was read from, which is unknown"},
        PathCase{.name = "unknown_resource",
                 .uri = "nfs(server):/vmlinuz",
                 .from = 0,
                 .result = LimineLookup::refused,
                 .why = "names an unknown resource"}),
    test::by_name);

// --- the loader's copies ------------------------------------------------------------------

const std::string LIMINE = pe_image("Limine 8.6.0");
// Differs from LIMINE in content, so a check can tell a replaced loader from one left alone. Where
// it stands both at the entry's path and at the fallback, equal bytes mark the second as a copy of
// the first.
const std::string OLD_LIMINE = pe_image("Limine 7.13.3");
// Another loader with a valid header: it must be kept as a backup before the fallback path is
// written over, and must not be taken for Limine.
const std::string WINDOWS = pe_image("Windows Boot Manager");
const std::string SIGNED = boot_files::signed_pe_image("Limine, signed");
// The content of a file outside the ESP that links and climbing paths point to. Rows that use it
// expect it back unchanged.
const std::string PASSWD = "root:x:0:0::/root:/bin/sh\n";

const std::string DEST = "boot/EFI/limine/BOOTX64.EFI";
// The path that UEFI firmware tries by itself on a disk without a boot entry, which is why a copy
// is put there when no entry starts Limine.
const std::string FALLBACK = "boot/EFI/BOOT/BOOTX64.EFI";

// A row is a tree before, the arguments of one call, and the tree after. Both trees use the
// notation of state_of, so the same text can describe what is laid out and what is expected.
struct CopyCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> before = {}; // "DIR", "-> to" or content
    // The loader in the target's /usr/share/limine. It can be a link too, to show that the link is
    // resolved inside the target.
    std::string source = LIMINE;                                  // "" for none, "-> to" for a link
    // The path on the ESP that the firmware's entry names; entry tells whether there is such an
    // entry. With both left out, the default place and the fallback path are used.
    std::string loader = {};
    bool entry = false;
    bool ok = true;
    // An empty content means that nothing may be at the path, which is how rows show that no
    // backup or stray copy was made.
    std::vector<std::pair<std::string, std::string>> after = {};
    std::vector<std::string> says = {}; // lines the log must hold
};

void PrintTo(const CopyCase &c, std::ostream *os)
{
    *os << c.name;
}

void lay_out(const std::vector<std::pair<std::string, std::string>> &files)
{
    // "DIR" and a leading "-> " are reserved words here, so no file can be given such a content. A
    // link goes through make_tree: path and content joined by a blank give "etc/x -> /y", the form
    // it splits.
    for (const auto &[path, content] : files) {
        if (content == "DIR")
            test::mkdirs(ROOT + "/" + path);
        else if (content.starts_with("-> "))
            make_tree({path + " " + content});
        else
            put(path, content);
    }
}

class LimineUefiCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(LimineUefiCopy, FromTheTargetsOwnFilesOnly)
{
    REQUIRE_ROOT();
    const CopyCase &c = GetParam();
    int rc = test::in_private_mounts(
        [&] {
            // Made in any case, as several rows have no file of their own on the ESP, which still
            // has to exist to be written to.
            test::mkdirs(ROOT + "/boot");
            // The source is laid out before the rest. An empty one is left out altogether, for a
            // target without the package's files.
            if (!c.source.empty())
                lay_out({{LIMINE_SHARE_EFI, c.source}});
            lay_out(c.before);
        },
        [&] {
            // Has to exist before the call, since it collects the messages sent while it is there.
            test::PostCollector posts;
            // The log is shown when the result differs, as a refusal gives its reason there and
            // returns only false.
            EXPECT_EQ(install_limine_uefi("boot", c.loader.c_str(), c.entry), c.ok)
                << test::shown(posts.log_lines());
            std::vector<std::string> lines = posts.log_lines();
            // The lines must be among those logged; others may stand between them and their order
            // is not checked. The text has to match in full, with the two leading blanks.
            for (const std::string &want : c.says)
                EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end())
                    << want << "\n"
                    << test::shown(lines);
            // Checked for refusals as well: returning false is not enough, the files must also be
            // as they were.
            for (const auto &[path, content] : c.after)
                EXPECT_EQ(state_of(path), content) << path;
        });
    EXPECT_EQ(rc, 0);
}

// The expected texts are written out and not built from the constants under test, so a change in
// wording or in a path shows up here.
const std::string COPIED =
    "  Copied the target's /usr/share/limine/BOOTX64.EFI to /boot/EFI/limine/BOOTX64.EFI.";
const std::string NO_ENTRY =
    "  No firmware boot entry starts Limine: the fallback path EFI/BOOT/BOOTX64.EFI is used.";
const std::string NO_SOURCE = "  [WARNING] The target has no /usr/share/limine/BOOTX64.EFI (of its "
                              "limine package): Limine was not reinstalled on the EFI partition.";
// The same sentence serves for a link at the name itself and for one in a directory above it: both
// would take the write off the ESP.
const std::string LINK_REFUSED = "  [WARNING] Refusing target /boot/EFI/limine/BOOTX64.EFI: it is "
                                 "a symbolic link, or its path leads through one. Limine was not "
                                 "reinstalled there.";

// With an entry, the file it names is replaced and nothing new is made at the default name or the
// fallback. Without one, both get a copy. A loader at the fallback is backed up only if it is
// another one: not when it equals the old Limine, nor when the entry names that very path. In
// a_link_where_the_copy_is_written the new file is first written under a second name; a link
// planted there stops the copy, and the final name stays absent.
INSTANTIATE_TEST_SUITE_P(
    Cases, LimineUefiCopy,
    ::testing::Values(
        CopyCase{.name = "fresh_without_an_entry",
                 .after = {{DEST, LIMINE}, {FALLBACK, LIMINE}},
                 .says = {COPIED, NO_ENTRY}},
        // The firmware's entry names where the system keeps it.
        CopyCase{.name = "where_the_entry_points",
                 .before = {{"boot/EFI/Limine/limine_x64.efi", OLD_LIMINE}},
                 .loader = "EFI/Limine/limine_x64.efi",
                 .entry = true,
                 .after = {{"boot/EFI/Limine/limine_x64.efi", LIMINE},
                           {"boot/EFI/Limine/BOOTX64.EFI", ""},
                           {FALLBACK, ""}}},
        CopyCase{.name = "a_copy_at_the_fallback_stays_in_step",
                 .before = {{"boot/EFI/Limine/limine_x64.efi", OLD_LIMINE}, {FALLBACK, OLD_LIMINE}},
                 .loader = "EFI/Limine/limine_x64.efi",
                 .entry = true,
                 .after = {{"boot/EFI/Limine/limine_x64.efi", LIMINE},
                           {FALLBACK, LIMINE},
                           {FALLBACK + ".bak-loadmend", ""}}},
        CopyCase{
            .name = "another_loader_at_the_fallback_is_kept",
            .before = {{FALLBACK, WINDOWS}},
            .after = {{DEST, LIMINE}, {FALLBACK, LIMINE}, {FALLBACK + ".bak-loadmend", WINDOWS}},
            .says = {"  Kept the other loader that was at /boot/EFI/BOOT/BOOTX64.EFI as "
                     "/boot/EFI/BOOT/BOOTX64.EFI.bak-loadmend."}},
        // An entry for the fallback path: that path is Limine's.
        CopyCase{.name = "an_entry_for_the_fallback_path",
                 .before = {{FALLBACK, OLD_LIMINE}},
                 .loader = "EFI/BOOT/BOOTX64.EFI",
                 .entry = true,
                 .after = {{DEST, LIMINE}, {FALLBACK, LIMINE}, {FALLBACK + ".bak-loadmend", ""}}},
        CopyCase{.name = "in_place_already",
                 .before = {{DEST, LIMINE}, {FALLBACK, LIMINE}},
                 .after = {{DEST, LIMINE}, {FALLBACK, LIMINE}},
                 .says = {"  /boot/EFI/limine/BOOTX64.EFI is the target's "
                          "/usr/share/limine/BOOTX64.EFI already.",
                          "  EFI/BOOT/BOOTX64.EFI is a copy of EFI/limine/BOOTX64.EFI already."}},
        CopyCase{.name = "a_link_at_the_name",
                 .before = {{"etc/passwd", PASSWD}, {DEST, "-> /etc/passwd"}},
                 .ok = false,
                 .after = {{"etc/passwd", PASSWD}, {DEST, "-> /etc/passwd"}, {FALLBACK, ""}},
                 .says = {LINK_REFUSED}},
        CopyCase{.name = "a_link_in_the_path",
                 .before = {{"etc/passwd", PASSWD}, {"boot/EFI/limine", "-> /etc"}},
                 .ok = false,
                 .after = {{"etc/BOOTX64.EFI", ""}, {"etc/passwd", PASSWD}},
                 .says = {LINK_REFUSED}},
        // The firmware's entry is outside input too.
        CopyCase{.name = "an_entry_climbing_off_the_esp",
                 .before = {{"etc/passwd", PASSWD}},
                 .loader = "EFI/../../etc/passwd",
                 .entry = true,
                 .ok = false,
                 .after = {{"etc/passwd", PASSWD}, {DEST, ""}},
                 .says = {"  [WARNING] Refusing target EFI/../../etc/passwd: it is no plain path "
                          "on the EFI partition."}},
        CopyCase{.name = "a_directory_at_the_name",
                 .before = {{DEST, "DIR"}},
                 .ok = false,
                 .after = {{DEST, "DIR"}},
                 .says = {"  [WARNING] Refusing target /boot/EFI/limine/BOOTX64.EFI: it is a "
                          "directory. Limine was not reinstalled there."}},
        // A file planted where the copy is first written is never followed.
        CopyCase{.name = "a_link_where_the_copy_is_written",
                 .before = {{"etc/passwd", PASSWD}, {DEST + ".loadmend-new", "-> /etc/passwd"}},
                 .ok = false,
                 .after = {{"etc/passwd", PASSWD}, {DEST, ""}},
                 .says = {"  [WARNING] /boot/EFI/limine/BOOTX64.EFI could not be written: "
                          "/boot/EFI/limine/BOOTX64.EFI.loadmend-new is in the way"}},
        CopyCase{.name = "no_package_files",
                 .source = "",
                 .ok = false,
                 .after = {{DEST, ""}},
                 .says = {NO_SOURCE}},
        // The live system has this file; the target does not.
        CopyCase{.name = "never_the_live_systems",
                 .source = "-> " + SD_BOOT,
                 .ok = false,
                 .after = {{DEST, ""}},
                 .says = {NO_SOURCE}},
        CopyCase{.name = "not_an_efi_program",
                 .source = "#!/bin/sh\n",
                 .ok = false,
                 .after = {{DEST, ""}},
                 .says = {"  [WARNING] The target's /usr/share/limine/BOOTX64.EFI is not an EFI "
                          "program: Limine was not reinstalled on the EFI partition."}},
        CopyCase{.name = "a_signed_loader_stays",
                 .before = {{DEST, SIGNED}},
                 .ok = false,
                 .after = {{DEST, SIGNED}},
                 .says = {"  [WARNING] /boot/EFI/limine/BOOTX64.EFI is signed for Secure Boot and "
                          "the target's /usr/share/limine/BOOTX64.EFI is not: it stays, as the "
                          "firmware may refuse an unsigned loader."}}),
    test::by_name);

// A real FAT: names found in any case, and the old loader replaced where
// FUSE refuses to overwrite in place.
TEST(LimineUefiCopy, OnARealFat)
{
    // Both are needed: root for the mounts and a way to mount a FAT image. If either is absent,
    // the test is skipped and does not fail.
    SKIP_UNLESS_READY(test::first_of({test::need_root(), host_target::fat_problem()}));
    int rc = test::in_private_mounts([] {
        // Must stay in scope for the whole body, as the files below are read from this mount.
        host_target::FatEsp esp("boot");
        // A fatal check leaves the lambda at once, so nothing is written into the bare directory
        // under the mount point.
        ASSERT_TRUE(esp.mounted());
        put(LIMINE_SHARE_EFI, LIMINE);
        // Stored in lower case while the code asks for EFI/limine/BOOTX64.EFI: the existing file
        // must be found and replaced, not joined by a second one.
        put("boot/efi/limine/bootx64.efi", OLD_LIMINE);
        put("boot/efi/boot/bootx64.efi", OLD_LIMINE);
        test::PostCollector posts;
        EXPECT_TRUE(install_limine_uefi("boot", "", false)) << test::shown(posts.log_lines());
        EXPECT_EQ(state_of("boot/efi/limine/bootx64.efi"), LIMINE);
        // The fallback path held a copy of the old one: it stays in step.
        EXPECT_EQ(state_of("boot/efi/boot/bootx64.efi"), LIMINE);
        // No backup, as the fallback held the same old loader, and no temporary file either: the
        // name the copy was first written under has to be gone once it is in place.
        EXPECT_EQ(state_of("boot/efi/boot/BOOTX64.EFI.bak-loadmend"), "");
        EXPECT_EQ(state_of("boot/efi/limine/BOOTX64.EFI.loadmend-new"), "");
    });
    EXPECT_EQ(rc, 0);
}

// --- limine-bios.sys ------------------------------------------------------------------------

struct BiosCase {
    const char *name;
    std::string esp;
    // The BIOS file belongs in the directory of this config. The test does not name a destination;
    // the probe has to find the config and the placing call has to work it out.
    std::string config; // below ROOT
    std::vector<std::pair<std::string, std::string>> before = {};
    // False leaves the package's file out of the target, so that there is nothing to copy.
    bool source = true;
    bool ok = true;
    std::vector<std::pair<std::string, std::string>> after = {};
    std::vector<std::string> says = {};
};

void PrintTo(const BiosCase &c, std::ostream *os)
{
    *os << c.name;
}

class LimineBiosSys : public ::testing::TestWithParam<BiosCase> {};

// Any text will do, since the file is only compared byte for byte and not read as an image.
const std::string BIOS_SYS = "limine-bios.sys of 8.6.0";

TEST_P(LimineBiosSys, BesideTheConfig)
{
    REQUIRE_ROOT();
    const BiosCase &c = GetParam();
    int rc = test::in_private_mounts(
        [&] {
            // A config of one line: the probe goes by name and place, and nothing in this test
            // reads the entries.
            put(c.config, "/Arch\n");
            if (c.source)
                put(LIMINE_SHARE_BIOS, BIOS_SYS);
            lay_out(c.before);
        },
        [&] {
            LiminePartitions parts = layout_rows(c.esp, false);
            auto found = std::make_unique<LimineEvidence>();
            probe_limine(parts, found.get());
            // The call below is given index 0, so there must be exactly one config, and it must be
            // the one the row laid out. The check is fatal because the index would otherwise point
            // at nothing useful.
            ASSERT_EQ(found->config_count, 1);
            test::PostCollector posts;
            EXPECT_EQ(place_limine_bios_sys(*found, parts, 0), c.ok)
                << test::shown(posts.log_lines());
            std::vector<std::string> lines = posts.log_lines();
            for (const std::string &want : c.says)
                EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end())
                    << want << "\n"
                    << test::shown(lines);
            for (const auto &[path, content] : c.after)
                EXPECT_EQ(state_of(path), content) << path;
        });
    EXPECT_EQ(rc, 0);
}

// On the ESP an existing LIMINE-BIOS.SYS is the same file as limine-bios.sys, so it is written
// over under the name it has. On the root the name is taken as it is. A link or a directory there
// is refused, and the link's goal /etc/passwd keeps its content.
INSTANTIATE_TEST_SUITE_P(
    Cases, LimineBiosSys,
    ::testing::Values(
        BiosCase{.name = "on_the_root",
                 .esp = "",
                 .config = "boot/limine/limine.conf",
                 .after = {{"boot/limine/limine-bios.sys", BIOS_SYS}},
                 .says = {"  Copied the target's /usr/share/limine/limine-bios.sys to "
                          "/boot/limine/limine-bios.sys."}},
        BiosCase{.name = "on_the_esp_in_its_case",
                 .esp = "boot",
                 .config = "boot/LIMINE/limine.conf",
                 .before = {{"boot/LIMINE/LIMINE-BIOS.SYS", "old"}},
                 .after = {{"boot/LIMINE/LIMINE-BIOS.SYS", BIOS_SYS}}},
        BiosCase{.name = "a_link_at_the_name",
                 .esp = "",
                 .config = "boot/limine.conf",
                 .before = {{"etc/passwd", PASSWD}, {"boot/limine-bios.sys", "-> /etc/passwd"}},
                 .ok = false,
                 .after = {{"etc/passwd", PASSWD}},
                 .says = {"  [WARNING] Refusing target /boot/limine-bios.sys: it is a symbolic "
                          "link, or its path leads through one."}},
        BiosCase{.name = "a_directory_at_the_name",
                 .esp = "",
                 .config = "boot/limine.conf",
                 .before = {{"boot/limine-bios.sys", "DIR"}},
                 .ok = false,
                 .after = {{"boot/limine-bios.sys", "DIR"}},
                 .says = {"  [WARNING] Refusing target /boot/limine-bios.sys: it is a directory."}},
        BiosCase{.name = "no_package_files",
                 .esp = "",
                 .config = "boot/limine.conf",
                 .source = false,
                 .ok = false,
                 .after = {{"boot/limine-bios.sys", ""}},
                 .says = {"  [WARNING] The target has no /usr/share/limine/limine-bios.sys (of its "
                          "limine package): Limine's BIOS stage was not put back."}}),
    test::by_name);

// --- commands --------------------------------------------------------------------------------

TEST(LimineBiosInstall, CommandLine)
{
    struct Row {
        const char *disk;
        int partition;
        const char *line; // nullptr: none
    };
    // A partition of 0 means none and is left out of the line; 2 is added after the disk. A disk
    // name with a semicolon and a blank is put in single quotes, so the shell passes it on as one
    // word and starts no second command. An empty disk name gives no line at all.
    for (const Row &r :
         {Row{"/dev/sda", 0,
              "chroot /mnt/loadmend_root /usr/bin/limine bios-install /dev/sda 2>&1"},
          Row{"/dev/nvme0n1", 2,
              "chroot /mnt/loadmend_root /usr/bin/limine bios-install /dev/nvme0n1 2 "
              "2>&1"},
          Row{"/dev/sda; reboot", 0,
              "chroot /mnt/loadmend_root /usr/bin/limine bios-install '/dev/sda; "
              "reboot' 2>&1"},
          Row{"", 0, nullptr}}) {
        char line[COMMAND_SIZE] = "";
        // Fatal, so the text is not compared when the call's answer was already wrong.
        ASSERT_EQ(limine_bios_install_command(r.disk, r.partition, line, sizeof line),
                  r.line != nullptr)
            << r.disk;
        if (r.line) {
            EXPECT_STREQ(line, r.line);
        }
    }
}

// The target's own programs, run in the chroot of a target whose /usr is
// the live one's under an overlay, with stand-ins for Limine's tools.
struct ToolCase {
    const char *name;
    // Paths and scripts, made executable in the target before the probe looks for tools. A row can
    // thus offer two tools and see which one is run.
    std::vector<std::pair<std::string, std::string>> tools; // below ROOT, script body
    ToolRun result;
    std::string ran; // what /ran holds afterwards
    std::vector<std::string> says = {};
};

void PrintTo(const ToolCase &c, std::ostream *os)
{
    *os << c.name;
}

std::string stand_in(const std::string &name, int exit_code = 0)
{
    // The script writes to /ran, which inside the chroot is the file ran below ROOT; run outside
    // it, the record would be missing there. Appending keeps earlier runs. "$*" is empty without
    // arguments, so a bare run leaves "limine-update " with a blank at its end, as the rows
    // expect.
    return "#!/bin/sh\necho \"" + name + " $*\" >> /ran\nexit " + std::to_string(exit_code) + "\n";
}

class LimineEntryTool : public ::testing::TestWithParam<ToolCase> {};

TEST_P(LimineEntryTool, RunsTheTargetsOwnInTheChroot)
{
    // Running programs in the chroot needs a target that can run a shell, so the test is skipped
    // where none can be made.
    SKIP_UNLESS_READY(host_target::problem());
    const ToolCase &c = GetParam();
    int rc = test::in_private_mounts([&] {
        ASSERT_TRUE(host_target::make());
        for (const auto &[path, body] : c.tools)
            test::write_file(ROOT + "/" + path, body, 0755);
        LiminePartitions parts = layout_rows("boot", false);
        auto found = std::make_unique<LimineEvidence>();
        probe_limine(parts, found.get());
        test::PostCollector posts;
        // keep_limine_entries gets the evidence alone: which tool there is, and whether a hook
        // writes the entries already.
        EXPECT_EQ(static_cast<int>(keep_limine_entries(*found)), static_cast<int>(c.result))
            << test::shown(posts.log_lines());
        EXPECT_EQ(state_of("ran"), c.ran);
        std::vector<std::string> lines = posts.log_lines();
        for (const std::string &want : c.says)
            EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end())
                << want << "\n"
                << test::shown(lines);
    });
    EXPECT_EQ(rc, 0);
}

// limine-update goes first when both tools are there, though the row lists the other before it. A
// tool that leaves with 3 gives failed and a warning, and its record shows that it did run. With
// the hook present the result is absent, as without a tool, but the message tells the two apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, LimineEntryTool,
    ::testing::Values(
        ToolCase{.name = "update_tool",
                 .tools = {{"usr/bin/limine-update", stand_in("limine-update")}},
                 .result = ToolRun::ok,
                 .ran = "limine-update \n",
                 .says = {"$ chroot /mnt/loadmend_root /usr/bin/limine-update 2>&1"}},
        ToolCase{.name = "the_first_of_two",
                 .tools = {{"usr/bin/limine-mkinitcpio", stand_in("limine-mkinitcpio")},
                           {"usr/bin/limine-update", stand_in("limine-update")}},
                 .result = ToolRun::ok,
                 .ran = "limine-update \n"},
        ToolCase{.name = "mkinitcpio_tool",
                 .tools = {{"usr/bin/limine-mkinitcpio", stand_in("limine-mkinitcpio")}},
                 .result = ToolRun::ok,
                 .ran = "limine-mkinitcpio \n"},
        ToolCase{.name = "failing_tool",
                 .tools = {{"usr/bin/limine-update", stand_in("limine-update", 3)}},
                 .result = ToolRun::failed,
                 .ran = "limine-update \n",
                 .says = {"  [WARNING] limine-update had errors — see above."}},
        // mkinitcpio ran the hook with each image: nothing is run twice.
        ToolCase{.name = "hook_wrote_them",
                 .tools = {{"usr/bin/limine-update", stand_in("limine-update")},
                           {"usr/lib/initcpio/post/limine-entries", stand_in("hook")}},
                 .result = ToolRun::absent,
                 .ran = "",
                 .says = {"  Limine's mkinitcpio hook writes the entries with each image: nothing "
                          "more to run."}},
        ToolCase{.name = "no_tool",
                 .tools = {},
                 .result = ToolRun::absent,
                 .ran = "",
                 .says = {"  The target has no tool that writes its Limine entries: the config is "
                          "left as it is."}}),
    test::by_name);

TEST(LimineBiosInstall, RunsTheTargetsLimineInTheChroot)
{
    SKIP_UNLESS_READY(host_target::problem());
    int rc = test::in_private_mounts([] {
        ASSERT_TRUE(host_target::make());
        test::PostCollector posts;
        // No limine program has been written yet, and the live /usr shows through the overlay, so
        // this step counts on that one having none. The whole log is compared: the warning must be
        // the only line, without a command before it.
        EXPECT_EQ(run_limine_bios_install("/dev/sda", 0), -1);
        EXPECT_EQ(posts.log_lines(),
                  std::vector<std::string>{"  [WARNING] The target has no /usr/bin/limine: "
                                           "Limine's BIOS boot code was not written."});
        test::write_file(ROOT + "/usr/bin/limine", stand_in("limine"), 0755);
        // The second argument goes to the program when it is not 0, as the record's "/dev/sda 3"
        // shows.
        EXPECT_EQ(run_limine_bios_install("/dev/sda", 3), 0);
        // A device name is one word, never a command.
        EXPECT_EQ(run_limine_bios_install("/dev/sdb; touch /pwned", 0), 0);
        // The record holds both runs, one after the other. Had the shell split the second name,
        // the line would end at /dev/sdb and the touch would have made /pwned in the target, which
        // the next check rules out.
        EXPECT_EQ(state_of("ran"), "limine bios-install /dev/sda 3\n"
                                   "limine bios-install /dev/sdb; touch /pwned\n");
        EXPECT_EQ(state_of("pwned"), "");
    });
    EXPECT_EQ(rc, 0);
}

TEST(LimineFirmwareEntry, RegistersThroughEfibootmgr)
{
    int rc = test::in_child(
        [] { return true; },
        [] {
            test::TempDir dir;
            test::stand_ins_first(dir.path());
            // printf repeats its format for each argument, so the bars show where one ends: a
            // label or path split in two would have a bar inside. The newline joined to the file
            // name ends the script's line.
            test::write_stub(dir.path(), "efibootmgr", "printf '%s|' \"$@\" > " + dir / "args\n");
            test::PostCollector posts;
            EXPECT_EQ(register_limine_firmware_entry("/dev/nvme0n1", 1, LIMINE_EFI_IMAGE), 0);
            // The loader is expected with backslashes, the form the firmware uses, and the
            // partition as a number of its own beside the disk.
            EXPECT_EQ(test::read_file(dir / "args"),
                      "--create|--disk|/dev/nvme0n1|--part|1|--label|Limine|"
                      "--loader|\\EFI\\limine\\BOOTX64.EFI|");
            // Without a partition number there is nothing to point the entry at, so the call
            // fails.
            EXPECT_EQ(register_limine_firmware_entry("/dev/sda", 0, LIMINE_EFI_IMAGE), -1);
        });
    EXPECT_EQ(rc, 0);
}

// --- the firmware's entries ---------------------------------------------------------------

TEST(LimineFirmwareEntry, FoundByNameOrByItsBytes)
{
    REQUIRE_ROOT();
    int rc = test::in_private_mounts([] {
        // The package's loader is what files are compared with: the copy at the fallback path has
        // the same bytes, the Windows loader has others.
        put(LIMINE_SHARE_EFI, LIMINE);
        put(FALLBACK, LIMINE);
        put("boot/EFI/Microsoft/Boot/bootmgfw.efi", WINDOWS);
        struct Row {
            const char *name;
            std::string lines;
            // The ESP that entries must lie on; empty accepts any, as the first row shows.
            const char *partuuid;
            const char *number; // nullptr: none found
        };
        // The device path as efibootmgr prints it after the label and a tab. It carries the
        // partition's identifier, by which an entry is tied to an ESP.
        const std::string hd = std::string("\tHD(1,GPT,") + ESP_PARTUUID + ",0x800,0x100000)/";
        // The label is enough in the first row and the file's path in the second. In the third
        // neither says Limine: the entry "UEFI OS" is found because the file at its path equals
        // the package's loader, and the Windows entry before it is passed over. A label does not
        // help an entry on another disk's ESP, nor one whose path has "..".
        for (const Row &r :
             {Row{"by_label", "Boot0001* Limine" + hd + "\\EFI\\Limine\\limine_x64.efi\n", "",
                  "0001"},
              Row{"by_file", "Boot0002* CachyOS" + hd + "File(\\EFI\\limine\\BOOTX64.EFI)\n",
                  ESP_PARTUUID, "0002"},
              Row{"by_bytes",
                  "Boot0000* Windows Boot Manager" + hd +
                      "\\EFI\\Microsoft\\Boot\\bootmgfw.efi\nBoot0003* UEFI OS" + hd +
                      "\\EFI\\BOOT\\BOOTX64.EFI\n",
                  "", "0003"},
              Row{"not_limine",
                  "Boot0000* Windows Boot Manager" + hd + "\\EFI\\Microsoft\\Boot\\bootmgfw.efi\n",
                  "", nullptr},
              Row{"another_disks_esp",
                  "Boot0001* Limine\tHD(1,GPT,99999999-aaaa-bbbb-cccc-dddddddddddd,0x800,0x1000)/"
                  "\\EFI\\Limine\\limine_x64.efi\n",
                  ESP_PARTUUID, nullptr},
              Row{"climbing_path", "Boot0001* Limine" + hd + "\\EFI\\..\\..\\x.efi\n", "",
                  nullptr}}) {
            FirmwareEntries listed{};
            // The listing is built line by line, as the output of efibootmgr would be read;
            // add_efibootmgr_line adds to what listed already holds, so it starts zeroed for each
            // row.
            for (const std::string &line : test::split_lines(r.lines))
                add_efibootmgr_line(line.c_str(), &listed);
            FirmwareEntry e{};
            bool found = find_limine_firmware_entry(listed, "boot", r.partuuid, &e);
            EXPECT_EQ(found, r.number != nullptr) << r.name;
            // The number is compared only when an entry was found and expected, as the row has a
            // null pointer otherwise.
            if (found && r.number) {
                EXPECT_STREQ(e.number, r.number) << r.name;
            }
        }
    });
    EXPECT_EQ(rc, 0);
}

TEST(LimineFirmwareEntry, FileAsAPathOnTheEsp)
{
    char out[64];
    ASSERT_TRUE(esp_relative_loader("\\EFI\\Limine\\limine_x64.efi", out, sizeof out));
    EXPECT_STREQ(out, "EFI/Limine/limine_x64.efi");
    // Separators of both kinds are taken, the leading one is dropped and doubled ones become one,
    // so the result can be put after the ESP's mount.
    ASSERT_TRUE(esp_relative_loader("/EFI//BOOT/BOOTX64.EFI", out, sizeof out));
    EXPECT_STREQ(out, "EFI/BOOT/BOOTX64.EFI");
    // A ".." is refused outright and not resolved, although this one would stay on the ESP; an
    // empty path names no file.
    EXPECT_FALSE(esp_relative_loader("\\EFI\\..\\x.efi", out, sizeof out));
    EXPECT_FALSE(esp_relative_loader("", out, sizeof out));
    EXPECT_FALSE(esp_relative_loader("\\EFI\\a-name-much-longer-than-the-buffer-it-is-written-"
                                     "into\\x.efi",
                                     out, sizeof out));
}

// --- PE images ------------------------------------------------------------------------------

TEST(PeFacts, SignatureAndKernelSection)
{
    test::TempDir dir;
    struct Row {
        const char *name;
        std::string bytes;
        // Filled by position: the header is valid, a signature is there, a kernel section is
        // there. A new order of these fields in PeFacts would change what the rows mean.
        PeFacts facts;
    };
    // The four bytes from 0x3C give the place of the PE header, lowest byte first. With 0x7f in
    // the highest one, that is at least 0x7f000000, over two billion and far past the end of the
    // file, so the reader must notice that nothing is there.
    std::string huge_offset = pe_image("x");
    huge_offset[0x3C] = 0;
    huge_offset[0x3F] = 0x7f;
    // A file that cannot be read as an image gives three times false and no error. The cut one
    // ends at 0x42, two bytes after the field that tells where the PE header is.
    for (const Row &r :
         {Row{"minimal", pe_image("x"), {true, false, false}},
          Row{"signed", boot_files::signed_pe_image("x"), {true, true, false}},
          Row{"cut_in_the_header", pe_image("x").substr(0, 0x42), {false, false, false}},
          Row{"stub_points_far_away", huge_offset, {false, false, false}},
          Row{"text", "#!/bin/sh\n", {false, false, false}},
          Row{"empty", "", {false, false, false}}}) {
        test::write_file(dir / "image", r.bytes);
        PeFacts got = read_pe_facts((dir / "image").c_str());
        EXPECT_EQ(got.pe, r.facts.pe) << r.name;
        EXPECT_EQ(got.signature, r.facts.signature) << r.name;
        EXPECT_EQ(got.linux_section, r.facts.linux_section) << r.name;
    }
    // A missing file and a directory take the same way out as a broken image: the caller sees no
    // PE and needs no separate error check.
    EXPECT_FALSE(read_pe_facts((dir / "missing").c_str()).pe);
    EXPECT_FALSE(read_pe_facts(dir.path().c_str()).pe);
}

// The real thing: systemd-boot is a loader, the stub with a kernel added
// as objcopy adds it a unified kernel image; a certificate table entry
// made to hold something reads as signed.
TEST(PeFacts, RealImages)
{
    SKIP_UNLESS_READY(test::first_of({test::need_file(SD_BOOT, "systemd-boot-efi"),
                                      test::need_file(STUB, "systemd-boot-efi"),
                                      test::need_program("objcopy", "binutils")}));
    test::TempDir dir;
    PeFacts sd = read_pe_facts(SD_BOOT.c_str());
    EXPECT_TRUE(sd.pe);
    EXPECT_FALSE(sd.signature);
    EXPECT_FALSE(sd.linux_section);
    test::write_file(dir / "vmlinuz", kernel_image());
    int status = -1;
    // The section gets an address of its own, 0x2000000, away from those the stub's sections use,
    // since objcopy would otherwise give it 0. The name .linux is what marks the result as holding
    // a kernel.
    test::sh_output("objcopy --add-section .linux=" + dir / "vmlinuz" +
                        " --change-section-vma .linux=0x2000000 " + STUB + " " + dir / "uki.efi",
                    &status);
    ASSERT_EQ(status, 0);
    PeFacts uki = read_pe_facts((dir / "uki.efi").c_str());
    EXPECT_TRUE(uki.pe);
    EXPECT_TRUE(uki.linux_section);
    // PE32+: the certificate table's size at 24 + 112 + 4 * 8 + 4 past "PE".
    std::string bytes = test::read_file(SD_BOOT);
    // The offset is put together from its two lower bytes, which covers anything below 64 KiB. The
    // casts matter where char is signed: a byte of 0x80 would become negative and spoil the sum,
    // while as unsigned it is 128.
    const std::size_t pe_at =
        static_cast<unsigned char>(bytes[0x3C]) | static_cast<unsigned char>(bytes[0x3D]) << 8;
    // 24 is the four-byte mark "PE" with its NULs plus the 20 bytes of the file header. After 112
    // more bytes come the table's entries of eight bytes, an address and a size; the certificate
    // table is entry 4. With the header at 128, the size is at 300. No certificate is added, so
    // the entry alone makes the image read as signed.
    bytes[pe_at + 24 + 112 + 32 + 4] = 0x10;
    test::write_file(dir / "signed.efi", bytes);
    EXPECT_TRUE(read_pe_facts((dir / "signed.efi").c_str()).signature);
}

// --- the entries checked ---------------------------------------------------------------------

const std::string GOOD_CMDLINE = std::string("root=UUID=") + ROOT_UUID + " rw";

// Writes one complete entry and ends it with a newline, so that entries can be joined. Kernel and
// initramfs lie on the config's own partition unless a row names another kernel. A "/" put in
// front makes "//title", an entry one level deeper.
std::string linux_entry(const std::string &title, const std::string &cmdline = GOOD_CMDLINE,
                        const std::string &kernel = "boot():/vmlinuz-linux")
{
    return "/" + title + "\n    protocol: linux\n    path: " + kernel +
           "\n    module_path: boot():/initramfs-linux.img\n    cmdline: " + cmdline + "\n";
}

// The defaults describe a system that boots, so a row names only what it changes. New rows should
// keep to that: a default that did not boot would add its problem to all rows that compare the
// full list.
struct CheckCase {
    const char *name;
    std::string config = linux_entry("Arch Linux");
    std::string config_name = "limine.conf";
    // Becomes the name of the package's directory, from which the probe reads the version. The
    // version decides whether a limine.cfg still counts.
    std::string version = "8.6.0-1";
    // The btrfs subvolume the system lives in. This and not root_type calls for rootflags in the
    // rows below, which leave the type at ext4.
    std::string subvolume = {};
    std::string root_type = "ext4";
    bool uki = false;                       // needs the stub and objcopy
    // Runs inside the private mounts, after the files of the good tree were written, so it can
    // remove or replace them.
    std::function<void()> damage = nullptr; // after the good tree is made
    // Compared as a whole and in order, so the empty default also demands that nothing is found
    // wrong. The oks below only have to be among those reported.
    std::vector<std::string> problems = {};
    std::vector<std::string> oks = {};        // lines that must be among the oks
    std::vector<std::string> chainloads = {}; // "<file> uki" or "<file> efi"
    // How many entries offer something to start, not how many are sound: with a missing or empty
    // kernel the count stays 1 and a problem is reported beside it.
    int bootable = 1;
    // For facts that several entries share: two entries with the same kernel must not report it
    // twice.
    std::string once = {}; // an ok line that must stand exactly once
};

void PrintTo(const CheckCase &c, std::ostream *os)
{
    *os << c.name;
}

class LimineCheck : public ::testing::TestWithParam<CheckCase> {};

const std::string KERNEL_OK = "/boot/vmlinuz-linux is a kernel image, version " + VERSION;
const std::string NO_ENTRY_TO_START = "/boot/limine.conf offers no entry that boots a kernel or an "
                                      "EFI program: Limine has nothing to start";

TEST_P(LimineCheck, AsTheBootChainCheckDoes)
{
    REQUIRE_ROOT();
    const CheckCase &c = GetParam();
    // Only the rows with a unified image need the stub and objcopy, so the others still run where
    // these are not installed.
    if (c.uki)
        SKIP_UNLESS_READY(test::first_of({test::need_file(STUB, "systemd-boot-efi"),
                                          test::need_program("objcopy", "binutils")}));
    int rc = test::in_private_mounts(
        [&] {
            put("boot/" + c.config_name, c.config);
            // The kernel's own version has to match the name of a modules directory, so both come
            // from VERSION. An empty modules.dep will do, as the file's presence is what is
            // reported.
            put("boot/vmlinuz-linux", kernel_image());
            put("boot/initramfs-linux.img", initramfs_image());
            put("usr/lib/modules/" + VERSION + "/modules.dep", "");
            // A second kernel on the root, for the row where the entry points there and not at the
            // ESP.
            put("usr/lib/modules/" + VERSION + "/vmlinuz", kernel_image());
            test::mkdirs(ROOT + "/var/lib/pacman/local/limine-" + c.version);
            put("boot/EFI/Microsoft/Boot/bootmgfw.efi", WINDOWS);
            if (c.uki) {
                // objcopy needs the kernel as a file, so it is written below the target's tmp
                // first and then added to the stub, which gives an EFI program with a .linux
                // section.
                put("tmp/vmlinuz", kernel_image());
                int status = -1;
                test::sh_output("mkdir -p " + ROOT +
                                    "/boot/EFI/Linux && objcopy --add-section "
                                    ".linux=" +
                                    ROOT +
                                    "/tmp/vmlinuz --change-section-vma "
                                    ".linux=0x2000000 " +
                                    STUB + " " + ROOT + "/boot/EFI/Linux/arch-linux.efi",
                                &status);
                ASSERT_EQ(status, 0);
            }
            // An empty std::function is false here; calling it would throw.
            if (c.damage)
                c.damage();
        },
        [&] {
            // Two rows as on a common UEFI disk: the ESP at /boot is /dev/sda1 and the root is
            // /dev/sda2, the name that the expected message about a wrong root= gives. No drive
            // numbers are set.
            LiminePartitions parts{};
            parts.list[0] = row("boot", true, "vfat", ESP_UUID, ESP_PARTUUID, "EFI", 1);
            parts.list[1] =
                row("", false, c.root_type.c_str(), ROOT_UUID, ROOT_PARTUUID, "arch", 2);
            parts.count = 2;
            parts.root = 1;
            auto found = std::make_unique<LimineEvidence>();
            probe_limine(parts, found.get());
            // The config is chosen as it would be at boot and handed on as an index, which is -1
            // when there is none. The check has to cope with that and say that no config was
            // found.
            int in_use = limine_config_in_use(*found, parts, true, "");
            LimineCheckTarget target{};
            target.parts = &parts;
            // Translates the config's index into the row of its partition, which is what boot() in
            // the entries refers to. Without a config it stays -1, so found->configs is not read
            // at -1.
            target.boot_partition = in_use >= 0 ? found->configs[in_use].partition : -1;
            target.uefi = true;
            format_text(target.subvolume, sizeof target.subvolume, "%s", c.subvolume.c_str());
            std::vector<std::string> oks, problems, chainloads;
            // The check tells its results through these callbacks while it runs. The strings are
            // copied into the vectors, so they stay valid after the call that brought them.
            LimineReport report{
                .ok = [&](const char *text) { oks.emplace_back(text); },
                .problem = [&](const char *text) { problems.emplace_back(text); },
                .chainload =
                    [&](const LimineEntry &, const TargetPath &image, bool uki) {
                        // Chainloaded images come out with their path in the target and a mark:
                        // "uki" where a kernel is inside, "efi" for another program.
                        chainloads.push_back(std::string(image.inside) + (uki ? " uki" : " efi"));
                    },
            };
            EXPECT_EQ(check_limine_config(*found, in_use, target, report), c.bootable);
            // On a difference the good lines are shown too, which tells how far the check got.
            EXPECT_EQ(test::shown(problems), test::shown(c.problems)) << test::shown(oks);
            for (const std::string &want : c.oks)
                EXPECT_NE(std::find(oks.begin(), oks.end(), want), oks.end()) << want << "\n"
                                                                              << test::shown(oks);
            EXPECT_EQ(test::shown(chainloads), test::shown(c.chainloads));
            if (!c.once.empty()) {
                // Counted and not just searched for, since a second report of the same file is the
                // failure looked for.
                EXPECT_EQ(std::count(oks.begin(), oks.end(), c.once), 1) << test::shown(oks);
            }
        });
    EXPECT_EQ(rc, 0);
}

// In entries_in_a_directory, "/+Arch" opens a directory and the entries "//linux" and "//linux
// (fallback)" lie in it: two can boot, the directory adds nothing, and the shared kernel is
// reported once. The macro row shows that ${ROOT} is filled in before root= and rootflags are
// judged, and that subvol=/@ satisfies the demand for @. The same limine.cfg name is refused with
// 8.6.0 and read with 7.13.3. A network path is no problem, only an unchecked fact, so its entry
// still counts.
INSTANTIATE_TEST_SUITE_P(
    Trees, LimineCheck,
    ::testing::Values(
        CheckCase{.name = "good",
                  .oks = {KERNEL_OK, "/usr/lib/modules/" + VERSION + " has modules.dep",
                          "/boot/initramfs-linux.img is an initramfs image",
                          "the entry \"Arch Linux\" mounts root=" + std::string("UUID=") +
                              ROOT_UUID + ", the chosen root"}},
        CheckCase{.name = "kernel_missing",
                  .damage = [] { unlink((ROOT + "/boot/vmlinuz-linux").c_str()); },
                  .problems = {"/boot/vmlinuz-linux is missing: this entry cannot boot"}},
        CheckCase{.name = "kernel_empty",
                  .damage = [] { put("boot/vmlinuz-linux", ""); },
                  .problems = {"/boot/vmlinuz-linux is empty: this entry cannot boot"}},
        CheckCase{.name = "initramfs_not_an_archive",
                  .damage = [] { put("boot/initramfs-linux.img", "hello\n"); },
                  .problems = {"/boot/initramfs-linux.img starts with no known archive or "
                               "compression magic: this entry cannot boot"}},
        CheckCase{
            .name = "no_modules_for_the_kernel",
            .damage =
                [] { unlink((ROOT + "/usr/lib/modules/" + VERSION + "/modules.dep").c_str()); },
            .problems = {"/boot/vmlinuz-linux is " + VERSION +
                         " but the target has no modules for it: the system will not find "
                         "its drivers"}},
        CheckCase{.name = "root_names_another_file_system",
                  .config = linux_entry("Arch Linux", "root=UUID=1234 rw"),
                  .problems = {"the entry \"Arch Linux\" has root=UUID=1234, which is not the "
                               "chosen root partition /dev/sda2: the system will not find its "
                               "root"}},
        CheckCase{.name = "no_root",
                  .config = linux_entry("Arch Linux", "quiet"),
                  .problems = {"the entry \"Arch Linux\" names no root=: the kernel will not find "
                               "the system"}},
        CheckCase{.name = "btrfs_without_its_subvolume",
                  .subvolume = "/@",
                  .problems = {"the entry \"Arch Linux\" lacks rootflags=subvol=@: the kernel "
                               "would mount the btrfs top level, not the system"}},
        // As the distributions write it: the command line in a macro.
        CheckCase{.name = "btrfs_subvolume_from_a_macro",
                  .config = "${ROOT}=" + GOOD_CMDLINE + " rootflags=subvol=/@\n" +
                            linux_entry("Arch Linux", "${ROOT} quiet"),
                  .subvolume = "/@"},
        CheckCase{.name = "path_to_a_partition_not_mounted",
                  .config = linux_entry("Arch Linux", GOOD_CMDLINE, "boot(9):/vmlinuz-linux"),
                  .problems = {"boot(9):/vmlinuz-linux names a partition of the config's disk "
                               "that the target does not mount: this entry cannot boot"}},
        // Limine reads FAT; the root's own kernel on a btrfs is beyond it.
        CheckCase{.name = "kernel_on_a_file_system_limine_cannot_read",
                  .config = linux_entry("Arch Linux", GOOD_CMDLINE,
                                        std::string("uuid(") + ROOT_UUID + "):/usr/lib/modules/" +
                                            VERSION + "/vmlinuz"),
                  .root_type = "btrfs",
                  .problems = {"/usr/lib/modules/" + VERSION +
                               "/vmlinuz is on a btrfs file system, which Limine cannot read: "
                               "this entry cannot boot"}},
        CheckCase{.name = "unified_kernel_image",
                  .config = "/Arch Linux (UKI)\n    protocol: efi\n    path: "
                            "boot():/EFI/Linux/arch-linux.efi\n",
                  .uki = true,
                  .oks = {"/boot/EFI/Linux/arch-linux.efi is an EFI program with a kernel in it, "
                          "a unified kernel image"},
                  .chainloads = {"/boot/EFI/Linux/arch-linux.efi uki"}},
        CheckCase{.name = "another_loader",
                  .config = "/Windows\n    protocol: efi_chainload\n    image_path: "
                            "boot():/efi/microsoft/boot/BOOTMGFW.EFI\n",
                  .chainloads = {"/boot/EFI/Microsoft/Boot/bootmgfw.efi efi"}},
        CheckCase{.name = "efi_file_not_a_program",
                  .config = "/Broken\n    protocol: efi\n    path: boot():/EFI/x.efi\n",
                  .damage = [] { put("boot/EFI/x.efi", "not a program\n"); },
                  .problems = {"/boot/EFI/x.efi has no MZ header: this entry cannot boot"}},
        CheckCase{.name = "no_protocol",
                  .config = "/Nothing\n    path: boot():/vmlinuz-linux\n",
                  .problems = {"the entry \"Nothing\" names no protocol: Limine cannot boot it",
                               NO_ENTRY_TO_START},
                  .bootable = 0},
        CheckCase{.name = "linux_without_a_kernel",
                  .config = "/Arch Linux\n    protocol: linux\n    cmdline: " + GOOD_CMDLINE + "\n",
                  .problems = {"the entry \"Arch Linux\" names no kernel (no path:): this entry "
                               "cannot boot",
                               NO_ENTRY_TO_START},
                  .bootable = 0},
        // Directories boot nothing; their entries do.
        CheckCase{.name = "entries_in_a_directory",
                  .config = "/+Arch\n" + std::string("/") + linux_entry("linux") + "/" +
                            linux_entry("linux (fallback)"),
                  .bootable = 2,
                  .once = KERNEL_OK},
        CheckCase{
            .name = "old_syntax_in_limine_conf",
            .config = ":Arch Linux\n    PROTOCOL=linux\n    KERNEL_PATH=boot:///vmlinuz-linux\n",
            .problems = {"/boot/limine.conf is written in the old syntax (\":Entry\", "
                         "\"KEY=value\"), which Limine reads only from limine.cfg: it shows "
                         "no entry"},
            .bootable = 0},
        CheckCase{.name = "limine_cfg_under_limine_8",
                  .config = ":Arch Linux\n",
                  .config_name = "limine.cfg",
                  .problems = {"/boot/limine.cfg is an old limine.cfg, which Limine 8 no longer "
                               "reads: it will find no config"},
                  .bootable = 0},
        CheckCase{
            .name = "limine_cfg_under_limine_7",
            .config = ":Arch Linux\n    PROTOCOL=linux\n    KERNEL_PATH=boot:///vmlinuz-linux\n"
                      "    MODULE_PATH=boot:///initramfs-linux.img\n    CMDLINE=" +
                      GOOD_CMDLINE + "\n",
            .config_name = "limine.cfg",
            .version = "7.13.3-1",
            .oks = {KERNEL_OK}},
        CheckCase{.name = "over_the_network",
                  .config = linux_entry("PXE", GOOD_CMDLINE, "tftp(10.0.0.1):/vmlinuz"),
                  .oks = {"tftp(10.0.0.1):/vmlinuz is read over the network, which is not "
                          "checked"}},
        CheckCase{.name = "no_config",
                  .config_name = "not-limine.conf",
                  .problems = {"no limine.conf was found where Limine looks: Limine has no menu "
                               "to boot from"},
                  .bootable = 0}),
    test::by_name);

} // namespace
