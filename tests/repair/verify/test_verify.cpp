// The boot chain check on small target trees: a good one passes, and each
// way a repaired system can still fail to boot is named. The root is an
// ext4 image file, which blkid probes as it would a partition; the loader's
// own checks run against the real grub-install in test_bootloader_system.
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "loadmend.h"
#include "repair/loaders/loader.h"
#include "repair/repair.h"
#include "tests/repair/live_firmware.h"
#include "tests/repair/verify/cpio_image.h"
#include "tests/repair/verify/uki_image.h"
#include "tests/support/support.h"

namespace {

// The tree under test is built below the mount point that the checked code itself uses, so every
// target path in both suites is ROOT plus a path as the repaired system sees it. The expected
// messages leave this prefix out: ROOT + "/boot/vmlinuz-linux" is reported as /boot/vmlinuz-linux.
const std::string ROOT = MOUNT_ROOT;
// The chosen root partition as the request names it. Messages about a wrong root quote this path,
// so the expected texts are built from the constant too.
const std::string IMAGE = "/tmp/root.img";
// mkfs gives the root image this UUID, and the menus, loader entries and fstab name the same one,
// so a tree agrees with its file system until a row changes one side. Strings below are built from
// it, and namespace constants in one file are initialised in order, so it must stay above them.
const std::string UUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
// Ties the kernel image to its modules: kernel_image() writes it into the header and the trees
// name the directory under /usr/lib/modules after it. A row that breaks only one of the two gets
// the message about missing modules.
const std::string VERSION = "6.1.0-59-amd64";

// A bzImage's header with the version where the header says it is.
std::string kernel_image(const std::string &version = VERSION)
{
    // Zero bytes everywhere but in the fields set below, long enough to reach past 0x500, where
    // the version text starts. Nothing here could run: the check only reads the header.
    std::string k(0x600, '\0');
    k.replace(0x202, 4, "HdrS");
    k[0x20E] = 0x00; // version at 0x200 + 0x300
    k[0x20F] = 0x03;
    // The two bytes at 0x20E are little-endian, 0x00 then 0x03, which gives 0x0300; the boot
    // protocol counts that from 0x200, so the text has to start at 0x500. The version ends at the
    // first space: the messages quote 6.1.0-59-amd64 without the "(x) #1" behind it.
    k.replace(0x500, version.size() + 6, version + " (x) #1");
    // By the boot protocol zero counts as four setup sectors, so the setup area is 4 * 0x200 =
    // 0x800 bytes and the version offset of 0x300 lies inside it.
    k[0x1F1] = 0; // setup sectors: the default
    return k;
}

std::string menu(const std::string &linux_line, const std::string &search = UUID)
{
    // The search line decides which file system GRUB reads the two paths from, while root= in
    // linux_line is what the kernel mounts later. They are separate parameters so that a row can
    // spoil one and keep the other right. The title and the initrd path are fixed, and the
    // expected messages quote both.
    return "menuentry 'Test Linux' {\n"
           "\tsearch --no-floppy --fs-uuid --set=root " +
           search + "\n\t" + linux_line + "\n\tinitrd /boot/initramfs-linux.img\n}\n";
}

// The line the damaged menus are compared against. One btrfs row appends its rootflags to it, so
// it must end in a complete option.
const std::string GOOD_LINUX = "linux /boot/vmlinuz-linux root=UUID=" + UUID + " rw";

// An entry as grub-mkconfig writes it for a root on the btrfs subvolume @.
std::string btrfs_menu(const std::string &flags)
{
    // flags follows the UUID directly, so it has to start with a space: " rw" gives "root=UUID=...
    // rw", while "rw" would become part of the UUID. Both paths start with /@ because the
    // subvolume is a directory when seen from the btrfs top level.
    return "menuentry 'Test Linux' {\n\tsearch --no-floppy --fs-uuid --set=root " + UUID +
           "\n\tlinux /@/boot/vmlinuz-linux root=UUID=" + UUID + flags +
           "\n\tinitrd /@/boot/initramfs-linux.img\n}\n";
}

// An init the check can start in the chroot: busybox, static, as /sbin/init
// and /bin/sh.
void runnable_init()
{
    // A static program needs no loader or libraries from the target, so this one file is enough
    // for a start inside the chroot. It is copied from the live system, which is why both tests
    // ask for /bin/busybox before they begin.
    test::write_file(ROOT + "/bin/busybox", test::read_file("/bin/busybox"), 0755);
    // busybox chooses what to be from the name it is called by, so two links make both a shell and
    // an init of the one file.
    for (const char *link : {"/bin/sh", "/sbin/init"}) {
        // Cuts the path at its last slash, so "/sbin/init" gives the directory "/sbin", which has
        // to exist before the link can be made.
        test::mkdirs(ROOT + std::string(link).substr(0, std::string(link).rfind('/')));
        // The link's target is absolute and resolves inside the chroot to the copy made above;
        // followed from outside it would lead to the live system's own busybox. symlink() fails on
        // a name that exists, so this runs once for each tree. A failed ASSERT leaves only this
        // function, not its caller.
        ASSERT_EQ(symlink("/bin/busybox", (ROOT + link).c_str()), 0) << link;
    }
}

// Makes a tree in which every part agrees with the others: the menu's paths exist, its UUID is the
// image's, and the kernel's version has a modules directory. A row then damages as little as it
// can, so that each expected line can be put down to that one change. It must run after the root
// is mounted, or the mount would hide the files.
void good_tree()
{
    runnable_init();
    test::write_file(ROOT + "/boot/vmlinuz-linux", kernel_image());
    test::write_file(ROOT + "/boot/initramfs-linux.img", cpio_image::initramfs());
    // An empty modules.dep is enough to count as modules for this kernel, as the good tree passes
    // with it. The row without modules removes just this file and leaves its directory, so a bare
    // directory does not count.
    test::write_file(ROOT + "/usr/lib/modules/" + VERSION + "/modules.dep", "");
    // The comment line makes the good tree also cover an fstab with lines that are no mounts.
    test::write_file(ROOT + "/etc/fstab", "# the target's own\nUUID=" + UUID + " / ext4 rw 0 1\n");
    test::write_file(ROOT + "/boot/grub/grub.cfg", menu(GOOD_LINUX));
}

// One row of the table. The defaults describe an undamaged ext4 tree with nothing to report, so a
// row names only what differs. Designated initialisers must follow the order of declaration, so
// moving a field here means reordering the rows that set it.
struct VerifyCase {
    const char *name;
    bool btrfs = false;                     // the root a subvolume @ of a btrfs, mounted as such
    bool separate_boot = false;             // /boot a file system of its own, with the images
    // Runs once everything is mounted, so what it writes under /boot would land on the separate
    // /boot where a row has one. Left null, the tree stays good.
    std::function<void()> damage = nullptr; // after the good tree is made
    // The lines without their "  [PROBLEM] " prefix, in the order of the log. The line about the
    // image's boot code is filtered out by the test and must not be listed here.
    std::vector<std::string> problems = {}; // every [PROBLEM] of menu and fstab
    std::vector<std::string> warnings = {}; // every [WARNING]
};

// gtest finds this by argument-dependent lookup and shows the row's name when it prints a
// parameter; otherwise it would fall back to the raw bytes of the struct.
void PrintTo(const VerifyCase &c, std::ostream *os)
{
    *os << c.name;
}

// Holds no state of its own: each test builds its tree from the row it is given.
class VerifyBootChain : public ::testing::TestWithParam<VerifyCase> {};

// Makes a root image, builds the good tree, applies the row's damage, runs the real check, and
// compares the problems and warnings it logs with the row's lists. It then looks at the verdict
// and the problem count, and at what the check left mounted.
TEST_P(VerifyBootChain, NamesWhatWouldStopTheBoot)
{
    // Asked before anything is made or mounted, so that a host without root or without one of the
    // tools skips the test instead of reporting a broken check.
    SKIP_UNLESS_READY(
        test::first_of({test::need_root(), test::need_program("mkfs.ext4", "e2fsprogs"),
                        test::need_program("blkid", "util-linux"),
                        test::need_file("/bin/busybox", "busybox-static")}));
    const VerifyCase &c = GetParam();
    // Asked only for the btrfs rows, so a host without btrfs still runs the others. These rows
    // mount their root image, hence the loop devices.
    if (c.btrfs)
        SKIP_UNLESS_READY(
            test::first_of({test::need_program("mkfs.btrfs", "btrfs-progs"),
                            test::need_filesystem("btrfs"), test::need_loop_devices()}));
    // The mounts are made and used inside this callback. An ASSERT that fails in it returns from
    // the callback only, so the code after it still runs and has to look at rc.
    int rc = test::in_private_mounts([&] {
        if (c.btrfs) {
            // The subvolume has to be made from the top level, so the image is mounted twice:
            // first at /tmp/top to create @, then at ROOT with subvol=@. What is written to
            // ROOT/boot is then /@/boot to GRUB. The steps are joined by &&, so "ok" comes out
            // only if each of them worked. btrfs refuses an image as small as the 8M used for
            // ext4.
            ASSERT_EQ(
                test::sh_output(
                    "truncate -s 128M " + IMAGE + " && mkfs.btrfs -q -f -U " + UUID + " " + IMAGE +
                    " >/dev/null && mkdir -p /tmp/top " + ROOT + " && mount -o loop " + IMAGE +
                    " /tmp/top && btrfs -q subvolume create /tmp/top/@ && umount " +
                    "/tmp/top && mount -o loop,subvol=@ " + IMAGE + " " + ROOT + " && echo ok"),
                "ok\n");
        } else {
            // This image is not mounted: the tree is written to a plain directory at ROOT, and the
            // image only answers blkid with the UUID and type of the chosen root. It therefore
            // stays empty, however the tree is damaged.
            ASSERT_EQ(test::sh_output("truncate -s 8M " + IMAGE + " && mkfs.ext4 -q -F -U " + UUID +
                                      " " + IMAGE + " >/dev/null 2>&1 && echo ok"),
                      "ok\n");
        }
        // After the btrfs mount above, so that the files land in the subvolume, and before the
        // move to a separate /boot below, which needs them to be there.
        good_tree();
        const std::string boot_image = "/tmp/boot.img";
        if (c.separate_boot) {
            // The images move to a /boot of their own; the root's /boot
            // below it is left empty, as after an install.
            ASSERT_EQ(test::sh_output("truncate -s 8M " + boot_image + " && mkfs.ext4 -q -F " +
                                      boot_image + " >/dev/null 2>&1 && mkdir -p /tmp/boot && " +
                                      "mount -o loop " + boot_image + " /tmp/boot && mv " + ROOT +
                                      "/boot/* /tmp/boot/ && umount /tmp/boot && mount -o loop " +
                                      boot_image + " " + ROOT + "/boot && echo ok"),
                      "ok\n");
        }
        // Last before the check, since a damage replaces or removes files that the steps above
        // have put in place.
        if (c.damage)
            c.damage();
        // Zeroed, so a row without a separate /boot leaves boot empty and has_boot at 0. run keeps
        // a pointer to this local, so it must live until the check has returned.
        RepairRequest rq{};
        format_text(rq.root, sizeof rq.root, "%s", IMAGE.c_str());
        if (c.separate_boot) {
            format_text(rq.boot, sizeof rq.boot, "%s", boot_image.c_str());
            rq.has_boot = 1;
        }
        // Being static, the object outlasts one call of the callback. The assignment below clears
        // it, so that no problem count or recorded state is carried from one row to another in the
        // same process.
        static RepairRun run;
        run = RepairRun{};
        run.request = &rq;
        // The repair's earlier stages do not run here, so the test records by hand what the check
        // takes from them: that GRUB was placed, and the directory in which good_tree() wrote
        // grub.cfg.
        run.grub.placed = true;
        format_text(run.grub.dir, sizeof run.grub.dir, "%s/boot/grub", MOUNT_ROOT);
        // Has to exist before the check is called, as the lines compared below are the ones it
        // gathers during that call.
        test::PostCollector posts;
        Outcome out = verify_boot_chain(&run, StageContext{10, 11});
        // The root is an image file with no boot code, and the check rightly says so in each row.
        // The two searches drop that line, in either of its wordings, so the rows need not repeat
        // it. The prefix is 2 spaces, 9 characters of "[PROBLEM]" and 1 space, hence the 12 that
        // are cut off.
        std::vector<std::string> problems;
        for (const std::string &line : posts.log_lines())
            if (line.starts_with("  [PROBLEM] ") && line.find(" bytes of ") == std::string::npos &&
                line.find("cannot be read: its boot code") == std::string::npos)
                problems.push_back(line.substr(12));
        // Whole lists are compared, so a problem too many fails the row just as a missing one
        // does. The full log is shown on failure, since the line that was filtered out may be the
        // one that explains it.
        EXPECT_EQ(test::shown(problems), test::shown(c.problems)) << test::shown(posts.log_lines());
        // "[WARNING]" is as long as "[PROBLEM]", so the same 12 characters are cut. No line is
        // filtered out here.
        std::vector<std::string> warnings;
        for (const std::string &line : posts.log_lines())
            if (line.starts_with("  [WARNING] "))
                warnings.push_back(line.substr(12));
        EXPECT_EQ(test::shown(warnings), test::shown(c.warnings));
        // To read files that lie below a mounted /boot, the check makes a view of the root file
        // system alone. The first number counts its mounts in mountinfo, the second its
        // directories in /tmp, and both must be back to 0. grep fails when it counts 0 lines, so
        // the commands are joined by a semicolon and not by &&.
        EXPECT_EQ(test::sh_output("grep -c loadmend-root /proc/self/mountinfo; ls -d "
                                  "/tmp/loadmend-root-* 2>/dev/null | wc -l"),
                  "0\n0\n")
            << "the view of the root alone is taken down";
        // /boot lies below the root, so it must go before ROOT can be unmounted.
        if (c.separate_boot)
            test::sh_output("umount " + ROOT + "/boot");
        // Tells a check that ran and found nothing from one that never looked: both would leave
        // the lists empty.
        EXPECT_TRUE(run.boot.checked);
        EXPECT_EQ(out.verdict, Verdict::warning) << "the image file holds no boot code";
        // One more: the image file's empty boot code.
        EXPECT_EQ(run.boot.problems, static_cast<int>(c.problems.size()) + 1);
        if (c.btrfs)
            test::sh_output("umount " + ROOT);
    });
    // Reached after a failed ASSERT inside the callback as well.
    EXPECT_EQ(rc, 0);
}

// Each row takes the good tree, changes one thing and lists the exact text the check must log for
// it, without the prefix. gtest makes test names from the row names, so these must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Trees, VerifyBootChain,
    ::testing::Values(
        VerifyCase{.name = "good_tree"},
        VerifyCase{.name = "kernel_missing",
                   .damage = [] { unlink((ROOT + "/boot/vmlinuz-linux").c_str()); },
                   .problems = {"/boot/vmlinuz-linux is missing: this entry cannot boot"}},
        VerifyCase{.name = "kernel_empty",
                   .damage = [] { test::write_file(ROOT + "/boot/vmlinuz-linux", ""); },
                   .problems = {"/boot/vmlinuz-linux is empty: this entry cannot boot"}},
        VerifyCase{.name = "initramfs_empty",
                   .damage = [] { test::write_file(ROOT + "/boot/initramfs-linux.img", ""); },
                   .problems = {"/boot/initramfs-linux.img is empty: this entry cannot boot"}},
        VerifyCase{
            .name = "initramfs_not_an_archive",
            .damage = [] { test::write_file(ROOT + "/boot/initramfs-linux.img", "hello\n"); },
            .problems = {"/boot/initramfs-linux.img starts with no known archive or "
                         "compression magic: this entry cannot boot"}},
        VerifyCase{
            .name = "no_modules_for_the_kernel",
            .damage =
                [] { unlink((ROOT + "/usr/lib/modules/" + VERSION + "/modules.dep").c_str()); },
            .problems = {"/boot/vmlinuz-linux is " + VERSION +
                         " but the target has no modules for it: the system will not "
                         "find its drivers"}},
        VerifyCase{.name = "root_names_another_file_system",
                   .damage =
                       [] {
                           // Only root= is wrong. The search line still names the right file
                           // system, so the kernel and the initramfs are found, and no line about
                           // files is expected beside the one about the root.
                           test::write_file(ROOT + "/boot/grub/grub.cfg",
                                            menu("linux /boot/vmlinuz-linux root=UUID=1234 rw"));
                       },
                   .problems = {"the entry \"Test Linux\" has root=UUID=1234, which is not the "
                                "chosen root partition " +
                                IMAGE + ": the system will not find its root"}},
        VerifyCase{.name = "entry_reads_another_file_system",
                   .damage =
                       [] {
                           // The reverse of the row above: root= is right and the search is wrong.
                           // The files cannot be looked up on a file system that is neither the
                           // root nor /boot, so one line about the entry is expected and none
                           // about each file.
                           test::write_file(ROOT + "/boot/grub/grub.cfg",
                                            menu(GOOD_LINUX, "aaaa-bbbb"));
                       },
                   .problems = {"the entry \"Test Linux\" loads its files from UUID=aaaa-bbbb, "
                                "which is neither the chosen root nor /boot: this entry cannot "
                                "boot"}},
        VerifyCase{.name = "menu_without_kernels",
                   .damage =
                       [] {
                           // The entry is well formed but has no linux line. Counting menu entries
                           // would pass this menu; the check has to count those that load a
                           // kernel.
                           test::write_file(ROOT + "/boot/grub/grub.cfg",
                                            "menuentry 'UEFI Firmware Settings' {\n\tfwsetup\n}\n");
                       },
                   .problems = {"/boot/grub/grub.cfg offers no entry that loads a kernel: GRUB "
                                "will stop at its prompt"}},
        // The kernel mounts a btrfs's top level unless told the subvolume.
        VerifyCase{.name = "btrfs_root_without_its_subvolume",
                   .btrfs = true,
                   .damage =
                       [] {
                           // The paths carry /@ and so are right for GRUB; only the kernel's own
                           // option is missing. That keeps this row apart from the next one, where
                           // it is the other way round.
                           test::write_file(ROOT + "/boot/grub/grub.cfg",
                                            btrfs_menu(" rw"));
                       },
                   .problems = {"the entry \"Test Linux\" lacks rootflags=subvol=@: the kernel "
                                "would mount the btrfs top level, not the system"}},
        // GRUB reads a btrfs from its top level: paths without the
        // subvolume in front name files the top level does not hold.
        VerifyCase{.name = "btrfs_paths_without_the_subvolume",
                   .btrfs = true,
                   .damage =
                       [] {
                           // rootflags is right here and the paths are not. Both files exist in
                           // the mounted tree at these very paths, so looking there alone would
                           // find nothing wrong. The kernel and the initramfs each get a line, in
                           // the order of the entry.
                           test::write_file(ROOT + "/boot/grub/grub.cfg",
                                            menu(GOOD_LINUX + " rootflags=subvol=@"));
                       },
                   .problems = {"/boot/vmlinuz-linux lacks the subvolume /@ in front, so GRUB "
                                "reads it from the btrfs top level: this entry cannot boot",
                                "/boot/initramfs-linux.img lacks the subvolume /@ in front, so "
                                "GRUB reads it from the btrfs top level: this entry cannot boot"}},
        // grub-mkconfig's own spelling on a btrfs subvolume: GRUB reads the
        // top level, so the paths begin with the subvolume.
        VerifyCase{.name = "btrfs_paths_from_the_top_level",
                   .btrfs = true,
                   .damage =
                       [] {
                           // Both the paths and rootflags name the subvolume: the one btrfs row in
                           // this table that must pass without a line.
                           test::write_file(ROOT + "/boot/grub/grub.cfg",
                                            btrfs_menu(" rw rootflags=subvol=@"));
                       }},
        // The CPU's microcode is no initramfs.
        VerifyCase{.name = "only_microcode",
                   .damage =
                       [] {
                           // Written beside the good initramfs, which stays in /boot. The menu
                           // below no longer loads that one, so the row also shows that the check
                           // goes by what the entry names and not by what the directory holds.
                           test::write_file(ROOT + "/boot/intel-ucode.img",
                                            cpio_image::microcode());
                           test::write_file(ROOT + "/boot/grub/grub.cfg",
                                            "menuentry 'Test Linux' {\n\tsearch --fs-uuid "
                                            "--set=root " +
                                                UUID + "\n\t" + GOOD_LINUX +
                                                "\n\tinitrd /boot/intel-ucode.img\n}\n");
                       },
                   .problems = {"the entry \"Test Linux\" loads only microcode "
                                "(/boot/intel-ucode.img) and no initramfs: the kernel will not "
                                "find the system"}},
        // Microcode first, as mkinitcpio's entries load it, then the image.
        VerifyCase{.name = "microcode_then_initramfs",
                   .damage =
                       [] {
                           test::write_file(ROOT + "/boot/intel-ucode.img",
                                            cpio_image::microcode());
                           // initrd takes several files on one line. The microcode archive alone
                           // would be a problem, as the row before shows; one whole initramfs
                           // among the files is enough.
                           test::write_file(ROOT + "/boot/grub/grub.cfg",
                                            "menuentry 'Test Linux' {\n\tsearch --fs-uuid "
                                            "--set=root " +
                                                UUID + "\n\t" + GOOD_LINUX +
                                                "\n\tinitrd /boot/intel-ucode.img "
                                                "/boot/initramfs-linux.img\n}\n");
                       }},
        // What the image holds counts, not its name: microcode named as the
        // initramfs is no initramfs, and a whole image named as microcode is.
        VerifyCase{.name = "initramfs_holding_only_microcode",
                   .damage =
                       [] {
                           // The menu is left alone and still names initramfs-linux.img. The file
                           // is a valid cpio archive, so its magic passes and only its contents
                           // give it away.
                           test::write_file(ROOT + "/boot/initramfs-linux.img",
                                            cpio_image::microcode());
                       },
                   .problems = {"the entry \"Test Linux\" loads only microcode "
                                "(/boot/initramfs-linux.img) and no initramfs: the kernel will "
                                "not find the system"}},
        VerifyCase{.name = "whole_image_named_as_microcode",
                   .damage =
                       [] {
                           // The opposite swap: a name that suggests microcode on an archive that
                           // has an init. The entry loads this file and no other, so a check that
                           // went by names would report a problem here.
                           test::write_file(ROOT + "/boot/intel-ucode.img",
                                            cpio_image::initramfs());
                           test::write_file(ROOT + "/boot/grub/grub.cfg",
                                            "menuentry 'Test Linux' {\n\tsearch --fs-uuid "
                                            "--set=root " +
                                                UUID + "\n\t" + GOOD_LINUX +
                                                "\n\tinitrd /boot/intel-ucode.img\n}\n");
                       }},
        VerifyCase{.name = "initramfs_without_init",
                   .damage =
                       [] {
                           // A well-formed archive that is neither empty nor microcode but holds
                           // no init. The modes are octal with the file type in front: 040755 is a
                           // directory and 0100755 a regular file, both with permissions 0755.
                           test::write_file(
                               ROOT + "/boot/initramfs-linux.img",
                               cpio_image::newc({{"usr", "", 040755},
                                                 {"usr/bin", "", 040755},
                                                 {"usr/bin/busybox", "elf", 0100755}}));
                       },
                   .problems = {"/boot/initramfs-linux.img has no init in it: this entry cannot "
                                "boot"}},
        // An update cut off while writing: the image's magic is all there is.
        VerifyCase{.name = "initramfs_cut_short",
                   .damage =
                       [] {
                           // The archive is compressed whole and then cut, so that the damage lies
                           // in the length alone.
                           test::write_file("/tmp/whole.cpio", cpio_image::initramfs());
                           // gzip's header takes at least 10 of the 24 bytes kept, so the magic is
                           // right and the data breaks off almost at once. Only decompressing the
                           // file shows the damage; looking at its first bytes does not.
                           test::sh_output("gzip -c /tmp/whole.cpio | head -c 24 > " + ROOT +
                                           "/boot/initramfs-linux.img");
                       },
                   .problems = {"/boot/initramfs-linux.img is cut short or damaged: its gzip "
                                "data does not decompress: this entry cannot boot"}},
        // The live system cannot unpack it: neither confirmed nor refused.
        VerifyCase{
            .name = "initramfs_decompressor_missing",
            .damage =
                [] {
                    // The magic has a NUL as its fifth byte, so its length of 9 is given; built
                    // from the bare literal, the string would end after 4 bytes. The z's behind it
                    // are no real data, which does not matter, as no decompressor gets to read
                    // them.
                    test::write_file(ROOT + "/boot/initramfs-linux.img",
                                     std::string("\x89LZO\0\r\n\x1a\n", 9) + std::string(64, 'z'));
                    // lzop made unrunnable, wherever the live system has it.
                    test::write_file("/tmp/no-lzop/lzop", "", 0644);
                    // Programs the check starts inherit this PATH and meet the file without
                    // execute permission first.
                    setenv("PATH", ("/tmp/no-lzop:" + std::string(getenv("PATH"))).c_str(), 1);
                    // A search through PATH passes over a file it may not run and goes on, so the
                    // first directory alone would not hide an lzop installed further on. Binding
                    // /dev/null over each of those makes them unrunnable too. The row then gives
                    // the same result whether or not the live system has lzop.
                    test::sh_output("for p in $(which -a lzop); do [ \"$p\" = "
                                    "/tmp/no-lzop/lzop ] || mount --bind /dev/null \"$p\"; "
                                    "done");
                },
            .warnings = {"/boot/initramfs-linux.img cannot be checked: lzop did not "
                         "start"}},
        // /dev/sda2 on the live system may be another disk.
        VerifyCase{.name = "root_by_kernel_name",
                   .damage =
                       [] {
                           // fstab still names the root by UUID here, so nothing in the target
                           // supports the device name, and the warning is about the menu entry.
                           test::write_file(ROOT + "/boot/grub/grub.cfg",
                                            menu("linux /boot/vmlinuz-linux root=/dev/sda2 rw"));
                       },
                   .warnings = {"the entry \"Test Linux\" has root=/dev/sda2, a device name that "
                                "depends on the order of the disks at boot: it cannot be "
                                "confirmed from the live system"}},
        VerifyCase{.name = "root_by_kernel_name_as_fstab_names_it",
                   .damage =
                       [] {
                           // The same menu as in the row before; what differs is the fstab written
                           // next.
                           test::write_file(ROOT + "/boot/grub/grub.cfg",
                                            menu("linux /boot/vmlinuz-linux root=/dev/sda2 rw"));
                           // fstab now names the root just as the entry does, so the entry is no
                           // longer warned about. The doubt moves to fstab's own line, and one
                           // warning is expected instead of two.
                           test::write_file(ROOT + "/etc/fstab", "/dev/sda2 / ext4 rw 0 1\n");
                       },
                   .warnings = {"/etc/fstab mounts / from /dev/sda2, a device name that depends "
                                "on the order of the disks at boot: it cannot be confirmed from "
                                "the live system"}},
        // With a separate /boot, an entry that searches the root reads the
        // root's own /boot below the mount, which holds nothing here.
        VerifyCase{.name = "separate_boot_entry_searching_the_root",
                   .separate_boot = true,
                   .problems = {"/boot/vmlinuz-linux on the root file system is missing: this "
                                "entry cannot boot",
                                "/boot/initramfs-linux.img on the root file system is missing: "
                                "this entry cannot boot"}},
        // A reformatted ESP: fstab still names the old one.
        VerifyCase{.name = "fstab_names_a_missing_file_system",
                   .damage =
                       [] {
                           // Neither UUID of the two vfat lines exists. /boot/efi is mounted at
                           // boot, so its absence stops the system and is a problem; /efi is
                           // marked noauto, is not waited for, and must draw no line.
                           test::write_file(
                               ROOT + "/etc/fstab",
                               "UUID=" + UUID +
                                   " / ext4 rw 0 1\nUUID=DEAD-BEEF /boot/efi vfat "
                                   "umask=0077 0 2\nUUID=CAFE-F00D /efi vfat noauto 0 2\n");
                       },
                   .problems = {"/etc/fstab mounts /boot/efi from UUID=DEAD-BEEF, which no disk "
                                "holds: the system will stop at boot waiting for it"}}),
    test::by_name);

// --- UEFI loaders on an ESP wherever the target mounts it ---------------------

// Enough of a PE image for the check: the DOS stub pointing at "PE\0\0".
std::string pe_image(const std::string &tag)
{
    // All zero at first, so the fields that are not set below read as 0.
    std::string pe(0x80, '\0');
    pe.replace(0, 2, "MZ");
    // The DOS header keeps the offset of the PE signature at 0x3C as four little-endian bytes.
    // 0x40 fits in the lowest, and the other three are already 0.
    pe[0x3C] = 0x40;
    // The length of 4 is given because the signature ends in two NULs, which a string built from
    // the bare literal would lose.
    pe.replace(0x40, 4, std::string("PE\0\0", 4));
    // The tag stands behind the 0x80 bytes that make the file a PE image. Two images with
    // different tags are thus both valid but differ in content, which is how the rows tell a copy
    // of the loader from another loader.
    return pe + tag;
}

// Installed both as the loader and as the fallback, so the fallback counts as a copy of
// systemd-boot.
const std::string SD_BOOT = pe_image("systemd-boot");
// Paths in a loader entry start at the partition that holds the entry, so /vmlinuz-linux is
// /boot/vmlinuz-linux on a target with its ESP at /boot. The text ends in a newline, so a row can
// append another options line to it.
const std::string ENTRY = "title Tessa Linux\nlinux /vmlinuz-linux\ninitrd /initramfs-linux.img\n"
                          "options root=UUID=" +
                          UUID + " rw\n";

// One row of the UEFI table. The defaults give systemd-boot with its ESP at /boot and no firmware
// boot entries. As above, initialisers must follow the order of declaration.
struct UefiCase {
    const char *name;
    Loader loader = Loader::systemd_boot;
    // Where the target mounts its ESP, relative to the root and without a leading slash, as the
    // test joins it to ROOT with one of its own.
    std::string esp = "boot";
    // Only recorded in the layout for the check to read: this test mounts no file system at /boot.
    // It also makes uefi_tree() put the kernels and entries in /boot instead of on the ESP.
    bool boot_separate = false;
    bool btrfs = false;
    bool real_bootctl = false;       // the loader as bootctl installs it, on a tmpfs ESP
    std::string root_subvolume = {}; // as the mount stages record it
    std::function<void(const std::string &esp)> damage = nullptr; // esp: its live directory
    std::vector<std::string> grub_ids = {}; // GRUB was installed under, as stage 7 records
    // Off, the loader has to be found through the fallback path. On, the listing counts: a star
    // after the number marks an active entry, so "Boot0003  Tessaline" is skipped by the firmware,
    // and "Boot0003* Tessaline" is tried only if BootOrder holds 0003.
    bool live_uefi = false;                 // with a stand-in efibootmgr listing:
    std::string efibootmgr_out = {};
    std::vector<std::string> problems = {}; // every [PROBLEM], in order
    bool ukis = false;                      // the damage makes unified kernel images
    std::vector<std::string> warnings = {}; // every [WARNING]
    // Each is searched for in the text of the whole log, so a part of a line is enough. This pins
    // down the wording for things that were found good, which the other two lists cannot show.
    std::vector<std::string> logged = {};   // lines also in the log
};

void PrintTo(const UefiCase &c, std::ostream *os)
{
    *os << c.name;
}

// The archinstall way: the ESP at /boot holds loader, entries and kernels.
void uefi_tree(const UefiCase &c)
{
    // Builds an undamaged tree for the row's loader. It must run after the root and, for the real
    // bootctl, the ESP are mounted, so that the files land on them.
    runnable_init();
    const std::string esp = ROOT + "/" + c.esp;
    test::write_file(ROOT + "/usr/lib/modules/" + VERSION + "/modules.dep", "");
    test::write_file(ROOT + "/etc/fstab", "UUID=" + UUID + " / ext4 rw 0 1\n");
    // GRUB's menu reads them from /boot, systemd-boot from the entry's own
    // partition.
    const std::string kernels =
        c.loader == Loader::systemd_boot && !c.boot_separate ? esp : ROOT + "/boot";
    // With systemd-boot and one partition this is the ESP; with a separate /boot, or with GRUB, it
    // is ROOT/boot. A GRUB row with its ESP at boot/efi thus has its kernels in /boot and only the
    // loader on the ESP.
    test::write_file(kernels + "/vmlinuz-linux", kernel_image());
    test::write_file(kernels + "/initramfs-linux.img", cpio_image::initramfs());
    if (c.loader == Loader::systemd_boot) {
        // The entry goes where the kernels are and loader.conf stays on the ESP. In a row with a
        // separate /boot the ESP therefore starts without any entry, unless the damage adds one.
        test::write_file(kernels + "/loader/entries/tessa.conf", ENTRY);
        test::write_file(esp + "/loader/loader.conf", "default tessa.conf\n");
        // bootctl has already put its own programs there, and overwriting them with these small
        // images would leave its work untested.
        if (!c.real_bootctl) {
            test::write_file(esp + "/EFI/systemd/systemd-bootx64.efi", SD_BOOT);
            test::write_file(esp + "/EFI/BOOT/BOOTX64.EFI", SD_BOOT);
        }
    } else {
        test::write_file(ROOT + "/boot/grub/grub.cfg",
                         "menuentry 'Test Linux' {\n\tsearch --no-floppy --fs-uuid --set=root " +
                             UUID + "\n\tlinux /boot/vmlinuz-linux root=UUID=" + UUID +
                             " rw\n\tinitrd /boot/initramfs-linux.img\n}\n");
        // The directory in which the check looks for GRUB when no ids are recorded: rows without
        // grub_ids pass with the loader here.
        test::write_file(esp + "/EFI/Tessaline/grubx64.efi", pe_image("grub"));
        // The same bytes as the loader above, so the firmware's fallback path starts GRUB even
        // without a boot entry.
        test::write_file(esp + "/EFI/BOOT/BOOTX64.EFI", pe_image("grub"));
    }
}

// As plain as the first fixture; the row carries everything.
class VerifyUefi : public ::testing::TestWithParam<UefiCase> {};

// Builds a root with an ESP for either loader, applies the damage, runs the same check as the
// first suite, and compares its log with the row. Here the loader is a file on the ESP, so no line
// about boot code has to be filtered out, and a good tree ends with the verdict ok.
TEST_P(VerifyUefi, ChecksTheLoaderWhereTheEspIs)
{
    SKIP_UNLESS_READY(
        test::first_of({test::need_root(), test::need_program("mkfs.ext4", "e2fsprogs"),
                        test::need_program("blkid", "util-linux"),
                        test::need_file("/bin/busybox", "busybox-static")}));
    const UefiCase &c = GetParam();
    if (c.btrfs)
        SKIP_UNLESS_READY(
            test::first_of({test::need_program("mkfs.btrfs", "btrfs-progs"),
                            test::need_filesystem("btrfs"), test::need_loop_devices()}));
    // The real loader program is needed as well as bootctl, since bootctl only copies what is
    // installed on the live system.
    if (c.real_bootctl)
        SKIP_UNLESS_READY(test::first_of(
            {test::need_program("bootctl", "systemd"),
             test::need_file("/usr/lib/systemd/boot/efi/systemd-bootx64.efi", "systemd-boot")}));
    // Only rows whose damage builds unified kernel images need the tools for that, so the rest
    // still run where these are missing.
    if (c.ukis)
        SKIP_UNLESS_READY(uki_image::missing());
    int rc = test::in_private_mounts([&] {
        // No firmware entries to read: the fallback path must do.
        ASSERT_TRUE(test::pretend_live_firmware(c.live_uefi));
        // Declared before the stub and the PATH change that use it, so it is destroyed after them
        // and the directory is there as long as PATH names it.
        test::TempDir bin;
        test::write_file(bin / "listing", c.efibootmgr_out);
        // The stub prints the listing from a file. The listing has tabs, backslashes and
        // parentheses, which the shell would otherwise have to be kept from interpreting.
        test::write_stub(bin.path(), "efibootmgr", "cat '" + bin / "listing" + "'\n");
        // Puts the stub ahead of any real efibootmgr. The object has to stay in scope until the
        // check has run.
        test::PathPrefix path(bin.path());
        // The same two ways to make a root as in the first suite: btrfs is mounted at ROOT through
        // its subvolume @, and ext4 is left unmounted to answer blkid.
        std::string mkfs = c.btrfs ? "truncate -s 128M " + IMAGE + " && mkfs.btrfs -q -f -U " +
                                         UUID + " " + IMAGE + " >/dev/null && mkdir -p /tmp/top " +
                                         ROOT + " && mount -o loop " + IMAGE +
                                         " /tmp/top && btrfs -q subvolume create /tmp/top/@ && "
                                         "umount /tmp/top && mount -o loop,subvol=@ " +
                                         IMAGE + " " + ROOT
                                   : "truncate -s 8M " + IMAGE + " && mkfs.ext4 -q -F -U " + UUID +
                                         " " + IMAGE + " >/dev/null 2>&1";
        ASSERT_EQ(test::sh_output(mkfs + " && echo ok"), "ok\n");
        // bootctl wants the ESP to be a file system's root.
        if (c.real_bootctl) {
            // Mounted below ROOT, so after the root itself, and before uefi_tree() writes to the
            // ESP. A tmpfs is no FAT partition, which bootctl would refuse without the relaxed
            // checks. --no-variables keeps it from touching the boot entries of the machine the
            // test runs on.
            ASSERT_EQ(test::sh_output("mkdir -p " + ROOT + "/" + c.esp + " && mount -t tmpfs esp " +
                                      ROOT + "/" + c.esp +
                                      " && SYSTEMD_RELAX_ESP_CHECKS=1 bootctl install "
                                      "--esp-path=" +
                                      ROOT + "/" + c.esp +
                                      " --no-variables >/dev/null 2>&1 && echo ok"),
                      "ok\n");
        }
        uefi_tree(c);
        // Gets the ESP's directory on the live system, for example ROOT + "/boot", so one damage
        // works wherever the row puts its ESP.
        if (c.damage)
            c.damage(ROOT + "/" + c.esp);
        RepairRequest rq{};
        format_text(rq.root, sizeof rq.root, "%s", IMAGE.c_str());
        static RepairRun run;
        // Clears what an earlier row may have left, above all the count of GRUB ids, which the
        // loop below continues from.
        run = RepairRun{};
        run.request = &rq;
        // Decides which loader the check looks for. grub.placed and grub.dir below are set alike
        // for both loaders, so this field is what tells the rows apart.
        run.tools.loader = c.loader;
        format_text(run.layout.esp, sizeof run.layout.esp, "%s", c.esp.c_str());
        run.layout.boot_separate = c.boot_separate;
        // Empty in most rows. One row sets it on an ext4 root, where mountinfo shows no subvolume,
        // to prove that the recorded value is used.
        format_text(run.layout.root_subvolume, sizeof run.layout.root_subvolume, "%s",
                    c.root_subvolume.c_str());
        run.grub.placed = true;
        format_text(run.grub.dir, sizeof run.grub.dir, "%s/boot/grub", MOUNT_ROOT);
        // Each id goes into the next free slot and the count moves on with it, so "Tessaline" and
        // "GRUB" fill slots 0 and 1 and leave the count at 2.
        for (const std::string &id : c.grub_ids)
            format_text(run.grub.efi_ids[run.grub.efi_id_count++], GRUB_ID_SIZE, "%s", id.c_str());
        test::PostCollector posts;
        Outcome out = verify_boot_chain(&run, StageContext{10, 11});
        // Nothing is dropped here, unlike in the first suite, so this list and the count in
        // run.boot.problems must agree exactly.
        std::vector<std::string> problems;
        for (const std::string &line : posts.log_lines())
            if (line.starts_with("  [PROBLEM] "))
                problems.push_back(line.substr(12));
        EXPECT_EQ(test::shown(problems), test::shown(c.problems)) << test::shown(posts.log_lines());
        std::vector<std::string> warnings;
        for (const std::string &line : posts.log_lines())
            if (line.starts_with("  [WARNING] "))
                warnings.push_back(line.substr(12));
        EXPECT_EQ(test::shown(warnings), test::shown(c.warnings));
        for (const std::string &line : c.logged)
            EXPECT_NE(posts.log_text().find(line), std::string::npos) << line;
        // No extra line to add, as this suite has no boot code to miss.
        EXPECT_EQ(run.boot.problems, static_cast<int>(c.problems.size()));
        // Warnings alone leave the verdict at ok; it takes a problem to make it a warning.
        EXPECT_EQ(out.verdict, c.problems.empty() ? Verdict::ok : Verdict::warning);
        // The ESP is mounted below ROOT, so it has to be unmounted first.
        if (c.real_bootctl)
            test::sh_output("umount " + ROOT + "/" + c.esp);
        if (c.btrfs)
            test::sh_output("umount " + ROOT);
    });
    EXPECT_EQ(rc, 0);
}

// A warning and not a problem, since a good entry on the ESP can still boot the system. Whether a
// problem joins it depends on the ESP: one row has such an entry there, the other has none.
const std::string PLAIN_BOOT_ENTRIES = "/boot holds loader entries, but systemd-boot reads none "
                                       "there: it is not of the extended boot loader partition "
                                       "type";

// archinstall's way since it makes unified kernel images: mkinitcpio's
// UKIs in EFI/Linux on the ESP, and no loader entries at all.
const std::string UKI_CMDLINE = "root=UUID=" + UUID + " rw loglevel=3\n";

void put_uki(const std::string &esp, const std::string &name, const std::string &uki)
{
    // An empty string means the image could not be built. The ASSERT returns before the tree is
    // touched, and the message names the cause instead of leaving a puzzling difference in the
    // log.
    ASSERT_FALSE(uki.empty()) << "objcopy made no UKI";
    // Takes away the entry that uefi_tree() wrote, so that nothing but unified images can boot the
    // target; otherwise a row with a broken image would still have a working entry. On a second
    // call the file is already gone, and the failure is ignored.
    unlink((esp + "/loader/entries/tessa.conf").c_str());
    test::write_file(esp + "/EFI/Linux/" + name, uki);
}

std::string good_uki(const std::string &cmdline = UKI_CMDLINE)
{
    // Holds a kernel of VERSION, for which the tree has modules, and a whole initramfs, so what a
    // row passes as cmdline is the only part that can be wrong.
    return uki_image::of(kernel_image(), cpio_image::initramfs(), cmdline);
}

// Expected when the ESP holds unified images and none of them boots. Where none is found there,
// the message speaks of loader entries alone, so the two wordings are not interchangeable.
const std::string NO_SD_ENTRY_NOR_UKI =
    "no loader entry in loader/entries and no unified kernel image in EFI/Linux boots a kernel: "
    "systemd-boot has nothing to start";

// Firmware paths are written with backslashes, as boot entries hold them, and files on the ESP
// with slashes. Doubled in the source, each backslash stands once in the message.
const std::string NO_SD_FALLBACK =
    "no firmware boot entry points at \\EFI\\systemd\\systemd-bootx64.efi and there is no "
    "fallback loader EFI/BOOT/BOOTX64.EFI: the firmware will not find systemd-boot";

// The same scheme as the first table, with the loader, the ESP's place and the firmware's entries
// as further things to vary. Many systemd-boot rows damage the only entry, so they expect a second
// line saying that nothing is left to start.
INSTANTIATE_TEST_SUITE_P(
    Trees, VerifyUefi,
    ::testing::Values(
        UefiCase{.name = "systemd_boot_good"},
        UefiCase{.name = "systemd_boot_by_the_real_bootctl", .real_bootctl = true},
        UefiCase{
            .name = "systemd_boot_by_the_real_bootctl_without_fallback",
            .real_bootctl = true,
            .damage =
                [](const std::string &esp) { unlink((esp + "/EFI/BOOT/BOOTX64.EFI").c_str()); },
            .problems = {NO_SD_FALLBACK}},
        // kernel-install's entries on the ESP at /efi beside the XBOOTLDR
        // partition's at /boot, each reading its own partition's files.
        UefiCase{.name = "systemd_boot_efi_and_xbootldr",
                 .esp = "efi",
                 .boot_separate = true,
                 .damage =
                     [](const std::string &esp) {
                         // The paths in the entry start at the ESP, so this directory is written
                         // under esp but named without it. The entry uefi_tree() made in /boot
                         // stays and only draws the warning; this one on the ESP is what keeps the
                         // row free of problems.
                         const std::string dir = "/4f6a0b2c9d8e7f60/" + VERSION;
                         test::write_file(esp + dir + "/linux", kernel_image());
                         test::write_file(esp + dir + "/initrd", cpio_image::initramfs());
                         test::write_file(esp + "/loader/entries/4f6a0b2c9d8e7f60-" + VERSION +
                                              ".conf",
                                          "title Tessa Linux\nversion " + VERSION +
                                              "\nmachine-id 4f6a0b2c9d8e7f60\noptions "
                                              "root=UUID=" +
                                              UUID + " rw\nlinux " + dir + "/linux\ninitrd " + dir +
                                              "/initrd\n");
                     },
                 .warnings = {PLAIN_BOOT_ENTRIES}},
        UefiCase{.name = "systemd_boot_initrd_missing",
                 .damage =
                     [](const std::string &esp) { unlink((esp + "/initramfs-linux.img").c_str()); },
                 .problems = {"/boot/initramfs-linux.img is missing: this entry cannot boot"}},
        UefiCase{.name = "systemd_boot_wrong_root",
                 .damage =
                     [](const std::string &esp) {
                         // The new entry has no initrd line either. That draws no line of its own:
                         // the wrong root is the one thing expected.
                         test::write_file(esp + "/loader/entries/tessa.conf",
                                          "title Tessa Linux\nlinux /vmlinuz-linux\noptions "
                                          "root=UUID=1234 rw\n");
                     },
                 .problems = {"the entry \"Tessa Linux\" has root=UUID=1234, which is not the "
                              "chosen root partition " +
                              IMAGE + ": the system will not find its root"}},
        UefiCase{.name = "systemd_boot_btrfs_without_subvol",
                 .btrfs = true,
                 .problems = {"the entry \"Tessa Linux\" lacks rootflags=subvol=@: the kernel "
                              "would mount the btrfs top level, not the system"}},
        UefiCase{.name = "systemd_boot_btrfs_with_subvol",
                 .btrfs = true,
                 .damage =
                     [](const std::string &esp) {
                         // A second options line adds to the first and does not replace it, so
                         // root= is still there. The subvolume is written as /@ here and has to be
                         // taken as the same one as @.
                         test::write_file(esp + "/loader/entries/tessa.conf",
                                          ENTRY + "options rootflags=subvol=/@\n");
                     }},
        // What the mount stages recorded counts, not only what mountinfo shows.
        UefiCase{.name = "systemd_boot_subvolume_from_the_layout",
                 .root_subvolume = "@root",
                 .problems = {"the entry \"Tessa Linux\" lacks rootflags=subvol=@root: the "
                              "kernel would mount the btrfs top level, not the system"}},
        UefiCase{.name = "systemd_boot_no_efi_image",
                 .damage =
                     [](const std::string &esp) {
                         // The fallback copy stays in place, so the one line expected is about the
                         // missing program itself.
                         unlink((esp + "/EFI/systemd/systemd-bootx64.efi").c_str());
                     },
                 .problems = {"EFI/systemd/systemd-bootx64.efi on the EFI partition is missing: "
                              "the firmware cannot start systemd-boot"}},
        // systemd-boot refuses a path that leaves its partition.
        UefiCase{.name = "systemd_boot_path_climbs_out",
                 .damage =
                     [](const std::string &esp) {
                         // With the ESP at /boot this path leads back to a kernel that exists, so
                         // a plain look at the file would succeed. It has to be refused for the
                         // way it is written.
                         test::write_file(esp + "/loader/entries/tessa.conf",
                                          "title Tessa Linux\nlinux /../boot/vmlinuz-linux\n"
                                          "initrd /initramfs-linux.img\noptions root=UUID=" +
                                              UUID + " rw\n");
                     },
                 .problems = {"/boot/loader/entries/tessa.conf names /../boot/vmlinuz-linux, "
                              "which climbs out of its partition: systemd-boot refuses it",
                              "no loader entry in loader/entries boots a kernel: systemd-boot has "
                              "nothing to start"}},
        UefiCase{.name = "systemd_boot_only_microcode",
                 .damage =
                     [](const std::string &esp) {
                         test::write_file(esp + "/amd-ucode.img",
                                          cpio_image::microcode("AuthenticAMD"));
                         // The whole initramfs is still on the ESP but no longer named. This is
                         // the only entry, so the line about its microcode is followed by the one
                         // about nothing to start.
                         test::write_file(esp + "/loader/entries/tessa.conf",
                                          "title Tessa Linux\nlinux /vmlinuz-linux\n"
                                          "initrd /amd-ucode.img\noptions root=UUID=" +
                                              UUID + " rw\n");
                     },
                 .problems = {"/boot/loader/entries/tessa.conf loads only microcode "
                              "(/amd-ucode.img) and no initramfs: the kernel will not find the "
                              "system",
                              "no loader entry in loader/entries boots a kernel: systemd-boot has "
                              "nothing to start"}},
        // Entries on a /boot that is no extended boot loader partition are
        // never shown: here the only ones are there.
        UefiCase{.name = "systemd_boot_entries_on_a_plain_boot",
                 .esp = "efi",
                 .boot_separate = true,
                 .problems = {"no loader entry in loader/entries boots a kernel: systemd-boot has "
                              "nothing to start"},
                 .warnings = {PLAIN_BOOT_ENTRIES}},
        UefiCase{.name = "systemd_boot_entry_without_linux",
                 .damage =
                     [](const std::string &esp) {
                         // The comment line contains the word linux and must not be taken for the
                         // key. The title and options are good, so what is missing is the kernel
                         // alone.
                         test::write_file(
                             esp + "/loader/entries/tessa.conf",
                             "# linux line lost\ntitle Tessa Linux\noptions root=UUID=" + UUID +
                                 "\n");
                     },
                 .problems = {"/boot/loader/entries/tessa.conf names no linux file: this entry "
                              "cannot boot",
                              "no loader entry in loader/entries boots a kernel: systemd-boot has "
                              "nothing to start"}},
        UefiCase{
            .name = "systemd_boot_no_fallback",
            .damage =
                [](const std::string &esp) { unlink((esp + "/EFI/BOOT/BOOTX64.EFI").c_str()); },
            .problems = {NO_SD_FALLBACK}},
        UefiCase{.name = "systemd_boot_fallback_another_loader",
                 .damage =
                     [](const std::string &esp) {
                         // A valid PE image with other content than the installed loader. There
                         // are no firmware entries in this row, so the fallback is what the
                         // firmware would start.
                         test::write_file(esp + "/EFI/BOOT/BOOTX64.EFI", pe_image("windows"));
                     },
                 .problems = {"no firmware boot entry points at "
                              "\\EFI\\systemd\\systemd-bootx64.efi and the fallback loader "
                              "EFI/BOOT/BOOTX64.EFI is another loader: the firmware will start "
                              "that one, not systemd-boot"}},
        // FAT ignores case, and so does the check.
        UefiCase{.name = "systemd_boot_fallback_in_other_case",
                 .damage =
                     [](const std::string &esp) {
                         // The directory is renamed first, so the second call already uses its new
                         // name. The file system below the test keeps EFI/boot and EFI/BOOT apart,
                         // so the check itself has to ignore case to find the file.
                         rename((esp + "/EFI/BOOT").c_str(), (esp + "/EFI/boot").c_str());
                         rename((esp + "/EFI/boot/BOOTX64.EFI").c_str(),
                                (esp + "/EFI/boot/bootx64.efi").c_str());
                     }},
        // A UKI is an entry of its own: one that boots is enough.
        UefiCase{.name = "systemd_boot_ukis_without_entries",
                 .damage =
                     [](const std::string &esp) {
                         // Two good images and no loader entry: the row expects an [OK] line for
                         // each and no problem.
                         put_uki(esp, "arch-linux.efi", good_uki());
                         put_uki(esp, "arch-linux-fallback.efi", good_uki());
                     },
                 .ukis = true,
                 .logged = {"  [OK] /boot/EFI/Linux/arch-linux.efi is a unified kernel image of "
                            "Arch Linux: kernel " +
                                VERSION + " with its modules, a whole initramfs, root=UUID=" + UUID,
                            "  [OK] /boot/EFI/Linux/arch-linux-fallback.efi is a unified kernel "
                            "image of Arch Linux"}},
        UefiCase{.name = "systemd_boot_uki_without_kernel",
                 .damage =
                     [](const std::string &esp) {
                         // Built from single sections, with .linux left out and the rest good. It
                         // is the only image, so nothing is left to boot and the second line
                         // follows.
                         put_uki(esp, "arch-linux.efi",
                                 uki_image::build({{".osrel", "NAME=Arch\nBUILD_ID=rolling\n"},
                                                   {".cmdline", UKI_CMDLINE},
                                                   {".initrd", cpio_image::initramfs()}}));
                     },
                 .problems = {"/boot/EFI/Linux/arch-linux.efi has no .linux section: systemd-boot "
                              "cannot boot it",
                              NO_SD_ENTRY_NOR_UKI},
                 .ukis = true},
        // A stale image of a kernel that is gone beside the one that boots.
        UefiCase{.name = "systemd_boot_one_uki_of_two_boots",
                 .damage =
                     [](const std::string &esp) {
                         // The good image keeps the line about nothing to start away; the stale
                         // one still gets its own problem, as choosing it would fail. Its kernel
                         // says 5.10.0-1-old, and the tree has modules for VERSION alone.
                         put_uki(esp, "arch-linux.efi", good_uki());
                         put_uki(esp, "linux-5.10.0-1-old.efi",
                                 uki_image::of(kernel_image("5.10.0-1-old"),
                                               cpio_image::initramfs(), UKI_CMDLINE));
                     },
                 .problems = {"/boot/EFI/Linux/linux-5.10.0-1-old.efi holds kernel 5.10.0-1-old, "
                              "but the target has no modules for it: systemd-boot cannot boot "
                              "it"},
                 .ukis = true},
        UefiCase{.name = "systemd_boot_uki_of_microcode_only",
                 .damage =
                     [](const std::string &esp) {
                         // The .initrd section is there and is a valid archive, so its presence is
                         // not enough: what it holds is judged just as for an initramfs file.
                         put_uki(
                             esp, "arch-linux.efi",
                             uki_image::of(kernel_image(), cpio_image::microcode(), UKI_CMDLINE));
                     },
                 .problems = {"/boot/EFI/Linux/arch-linux.efi has an .initrd section that is an "
                              "early microcode archive only: systemd-boot cannot boot it",
                              NO_SD_ENTRY_NOR_UKI},
                 .ukis = true},
        UefiCase{.name = "systemd_boot_uki_wrong_root",
                 .damage =
                     [](const std::string &esp) {
                         // Kernel, modules and initramfs are good, so the wrong root in the
                         // built-in command line is the one fault, and it is enough for the image
                         // not to count as bootable.
                         put_uki(esp, "arch-linux.efi", good_uki("root=UUID=1234 rw\n"));
                     },
                 .problems = {"/boot/EFI/Linux/arch-linux.efi has a .cmdline that has "
                              "root=UUID=1234, which is not the chosen root partition " +
                                  IMAGE + ": systemd-boot cannot boot it",
                              NO_SD_ENTRY_NOR_UKI},
                 .ukis = true},
        UefiCase{
            .name = "systemd_boot_uki_btrfs_without_subvol",
            .btrfs = true,
            .damage = [](const std::string &esp) { put_uki(esp, "arch-linux.efi", good_uki()); },
            .problems = {"/boot/EFI/Linux/arch-linux.efi has a .cmdline that lacks "
                         "rootflags=subvol=@: systemd-boot cannot boot it",
                         NO_SD_ENTRY_NOR_UKI},
            .ukis = true},
        // /dev/sda2 may be another disk at boot; unless fstab names the
        // root so too, that cannot be confirmed.
        UefiCase{.name = "systemd_boot_uki_root_by_kernel_name",
                 .damage =
                     [](const std::string &esp) {
                         // Doubt about the root's name is a warning and does not count against the
                         // image: no line about nothing to start is expected.
                         put_uki(esp, "arch-linux.efi", good_uki("root=/dev/sda2 rw\n"));
                     },
                 .ukis = true,
                 .warnings = {"/boot/EFI/Linux/arch-linux.efi has a .cmdline that has "
                              "root=/dev/sda2, a device name that can differ between boots, so "
                              "it cannot be compared with the chosen root " +
                              IMAGE}},
        UefiCase{.name = "systemd_boot_uki_root_by_kernel_name_as_fstab_names_it",
                 .damage =
                     [](const std::string &esp) {
                         put_uki(esp, "arch-linux.efi", good_uki("root=/dev/sda2 rw\n"));
                         // fstab agrees with the image's command line, so the image passes, with a
                         // log line that says why, and the warning is about fstab's own name for
                         // the root.
                         test::write_file(ROOT + "/etc/fstab", "/dev/sda2 / ext4 rw 0 1\n");
                     },
                 .ukis = true,
                 .warnings = {"/etc/fstab mounts / from /dev/sda2, a device name that depends "
                              "on the order of the disks at boot: it cannot be confirmed from "
                              "the live system"},
                 .logged = {"root=/dev/sda2, which the target's fstab mounts as /"}},
        // Only an extended boot loader partition's images are read.
        UefiCase{.name = "systemd_boot_ukis_on_a_plain_boot",
                 .esp = "efi",
                 .boot_separate = true,
                 .damage =
                     [](const std::string &) {
                         // The ESP's directory is not used: the image goes to /boot, which in this
                         // row is separate and not of the type systemd-boot reads. put_uki() also
                         // removes the entry from there, so the ESP and /boot are both without
                         // one.
                         put_uki(ROOT + "/boot", "arch-linux.efi", good_uki());
                         // rmdir() works only on an empty directory, so it has to come after
                         // put_uki() has removed the entry. With the directory gone, the warning
                         // is about unified images and not about loader entries.
                         rmdir((ROOT + "/boot/loader/entries").c_str());
                     },
                 .problems = {"no loader entry in loader/entries boots a kernel: systemd-boot has "
                              "nothing to start"},
                 .ukis = true,
                 .warnings = {"/boot holds unified kernel images, but systemd-boot reads none "
                              "there: it is not of the extended boot loader partition type"}},
        UefiCase{.name = "grub_esp_at_boot", .loader = Loader::grub},
        UefiCase{.name = "grub_esp_at_efi", .loader = Loader::grub, .esp = "efi"},
        UefiCase{
            .name = "grub_esp_at_boot_efi_no_fallback",
            .loader = Loader::grub,
            .esp = "boot/efi",
            .damage =
                [](const std::string &esp) { unlink((esp + "/EFI/BOOT/BOOTX64.EFI").c_str()); },
            .problems = {"no firmware boot entry points at \\EFI\\Tessaline\\grubx64.efi and "
                         "there is no fallback loader EFI/BOOT/BOOTX64.EFI: the firmware "
                         "will not find GRUB"}},
        // GRUB is looked for under the ids stage 7 installed it under.
        UefiCase{.name = "grub_under_the_systems_id",
                 .loader = Loader::grub,
                 .damage =
                     [](const std::string &esp) {
                         test::sh_output("rm -r '" + esp + "/EFI/Tessaline'");
                         // The usual directory is removed above, so GRUB is found only if the
                         // recorded id is used. The content matches the fallback that uefi_tree()
                         // wrote, which therefore still counts as a copy.
                         test::write_file(esp + "/EFI/manjaro/grubx64.efi", pe_image("grub"));
                     },
                 .grub_ids = {"manjaro"}},
        UefiCase{.name = "grub_missing_under_the_systems_id",
                 .loader = Loader::grub,
                 .grub_ids = {"manjaro"},
                 .problems = {"EFI/manjaro/grubx64.efi on the EFI partition is missing: the "
                              "firmware cannot start GRUB"}},
        // The fallback copy of a second id's program is a copy of GRUB too.
        UefiCase{.name = "grub_fallback_copy_of_a_second_id",
                 .loader = Loader::grub,
                 .damage =
                     [](const std::string &esp) {
                         // The program under the first id keeps the content "grub", so the two ids
                         // now hold different programs, and the fallback written next matches only
                         // the second. Comparing it with the first id alone would report another
                         // loader.
                         test::write_file(esp + "/EFI/GRUB/grubx64.efi", pe_image("grub 2"));
                         test::write_file(esp + "/EFI/BOOT/BOOTX64.EFI", pe_image("grub 2"));
                     },
                 .grub_ids = {"Tessaline", "GRUB"}},
        // An entry the firmware skips does not start the loader.
        UefiCase{
            .name = "grub_entry_inactive_no_fallback",
            .loader = Loader::grub,
            .damage =
                [](const std::string &esp) { unlink((esp + "/EFI/BOOT/BOOTX64.EFI").c_str()); },
            .live_uefi = true,
            .efibootmgr_out = "BootOrder: 0003\nBoot0003  Tessaline\tHD(1,GPT,6a1f0c2e,0x800,"
                              "0x100000)/File(\\EFI\\Tessaline\\grubx64.efi)\n",
            .problems = {"the firmware boot entry Boot0003 for \\EFI\\Tessaline\\grubx64.efi "
                         "is inactive and there is no fallback loader EFI/BOOT/BOOTX64.EFI: "
                         "the firmware will not find GRUB"}},
        UefiCase{
            .name = "grub_entry_not_in_boot_order_no_fallback",
            .loader = Loader::grub,
            .damage =
                [](const std::string &esp) { unlink((esp + "/EFI/BOOT/BOOTX64.EFI").c_str()); },
            .live_uefi = true,
            .efibootmgr_out = "BootOrder: 0000\nBoot0003* Tessaline\tHD(1,GPT,6a1f0c2e,0x800,"
                              "0x100000)/File(\\EFI\\Tessaline\\grubx64.efi)\n",
            .problems = {"the firmware boot entry Boot0003 for \\EFI\\Tessaline\\grubx64.efi "
                         "is not in BootOrder and there is no fallback loader "
                         "EFI/BOOT/BOOTX64.EFI: the firmware will not find GRUB"}},
        UefiCase{
            .name = "grub_entry_tried_no_fallback",
            .loader = Loader::grub,
            .damage =
                [](const std::string &esp) { unlink((esp + "/EFI/BOOT/BOOTX64.EFI").c_str()); },
            .live_uefi = true,
            .efibootmgr_out = "BootOrder: 0000,0003\nBoot0003* Tessaline\tHD(1,GPT,6a1f0c2e,"
                              "0x800,0x100000)/File(\\EFI\\Tessaline\\grubx64.efi)\n"}),
    test::by_name);

} // namespace
