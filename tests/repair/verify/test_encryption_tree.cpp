// The encrypted root's part of the boot chain check on small target trees,
// with initramfs images made by the real cpio: a target that can open its
// root passes, and each missing piece is one [PROBLEM] that says what to add.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "loadmend.h"
#include "repair/repair.h"
#include "repair/verify/encryption.h"
#include "tests/support/support.h"

namespace {

const std::string ROOT = MOUNT_ROOT;
const std::string LUKS = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
const std::string HOOKS = "HOOKS=(base udev autodetect keyboard block encrypt filesystems fsck)\n";
// Built from LUKS, so it has to stay below it: objects at namespace scope in one file are
// initialised from top to bottom. The cases at the end, which join these strings while the program
// starts, need them above for the same reason.
const std::string CRYPTDEVICE = "cryptdevice=UUID=" + LUKS + ":root root=/dev/mapper/root";

// An initramfs holding these files (paths from its root), gzip'd cpio.
void image(const std::string &path, const std::vector<std::string> &files)
{
    // The scratch directory is the same for each case, so it is emptied first; a cryptsetup left
    // by an earlier case would hide the lack that a later one is about.
    std::string make = "rm -rf /tmp/img && mkdir -p /tmp/img && cd /tmp/img && echo > init";
    for (const std::string &f : files)
        make += " && mkdir -p \"$(dirname " + f + ")\" && echo > " + f;
    make += " && find . | cpio --quiet -o -H newc | gzip > " + path + " && echo ok";
    ASSERT_EQ(test::sh_output(make), "ok\n");
}

// The order counts, since cases pick entries by index: OPENS[1] is the dm-crypt module, which the
// sd-encrypt case keeps while it swaps the program for systemd-cryptsetup.
const std::vector<std::string> OPENS = {"usr/bin/cryptsetup",
                                        "usr/lib/modules/6.1/kernel/drivers/md/dm-crypt.ko.zst"};

std::string menu(const std::string &args)
{
    return "menuentry 'Arch Linux' {\n\tlinux /boot/vmlinuz-linux " + args +
           "\n\tinitrd /boot/intel-ucode.img /boot/initramfs-linux.img\n}\n";
}

// The defaults describe a tree that opens its root, so a case states just what it changes and the
// problems that follow. Designated initialisers must keep the order of the fields here.
struct TreeCase {
    const char *name;
    std::string hooks = HOOKS;
    std::string args = CRYPTDEVICE;
    std::vector<std::string> files = OPENS;
    bool lvm = false;
    bool cryptodisk = true;            // /boot is on the root: GRUB must open it
    bool boot_encrypted_argon = false; // LUKS2 with argon2 key slots
    std::function<void()> more = nullptr;
    std::vector<std::string> problems = {}; // a piece of each, in order
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TreeCase; without it a failing case is shown as raw bytes.
void PrintTo(const TreeCase &c, std::ostream *os)
{
    *os << c.name;
}

class EncryptedTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(EncryptedTree, NamesWhatTheBootLacksToOpenTheRoot)
{
    SKIP_UNLESS_READY(test::first_of({test::need_root(), test::need_program("cpio", "cpio"),
                                      test::need_program("gzip", "gzip")}));
    const TreeCase &c = GetParam();
    int rc = test::in_private_mounts([&] {
        // Mounted before any file is written, so that the case starts from an empty tree and its
        // files land in memory, not in the directory underneath.
        ASSERT_EQ(
            test::sh_output("mkdir -p " + ROOT + " && mount -t tmpfs none " + ROOT + " && echo ok"),
            "ok\n");
        test::write_file(ROOT + "/etc/mkinitcpio.conf", "MODULES=()\n" + c.hooks);
        test::write_file(ROOT + "/boot/grub/grub.cfg", menu(c.args));
        // The timeout line is written either way, so a case with cryptodisk off tests a file
        // without the setting, not an empty one.
        test::write_file(ROOT + "/etc/default/grub",
                         std::string("GRUB_TIMEOUT=5\n") +
                             (c.cryptodisk ? "GRUB_ENABLE_CRYPTODISK=y\n" : ""));
        image(ROOT + "/boot/initramfs-linux.img", c.files);
        if (c.more)
            c.more();
        RepairRequest rq{};
        format_text(rq.root, sizeof rq.root, "/dev/mapper/loadmend-0b1c2d3e");
        // A static object keeps its contents from one call to the next, so it is cleared here,
        // before request, tools and the opened root are filled in. What a case does not set, such
        // as volume_group without LVM, stays zero.
        static RepairRun run;
        std::memset(&run, 0, sizeof run);
        run.request = &rq;
        run.tools = {Loader::grub, Generator::mkinitcpio};
        OpenedPart &root = run.opened.root;
        root.encrypted = true;
        root.version = 2;
        root.grub_can_open = !c.boot_encrypted_argon;
        format_text(root.luks, sizeof root.luks, "/dev/vdb2");
        format_text(root.uuid, sizeof root.uuid, "%s", LUKS.c_str());
        if (c.lvm)
            format_text(root.volume_group, sizeof root.volume_group, "vg0");
        Places at{};
        format_text(at.boot_live, sizeof at.boot_live, "%s/boot", MOUNT_ROOT);
        Findings f{};
        test::PostCollector posts;
        check_encryption(&f, &run, at);
        std::vector<std::string> problems;
        // Twelve is the length of the prefix: two spaces, the nine characters of [PROBLEM] and one
        // space. What is left is the message alone.
        for (const std::string &line : posts.log_lines())
            if (line.starts_with("  [PROBLEM] "))
                problems.push_back(line.substr(12));
        // The counts must agree before the loop pairs both lists by index; the ASSERT stops here
        // instead of reading past the shorter one.
        ASSERT_EQ(problems.size(), c.problems.size()) << test::shown(posts.log_lines());
        for (std::size_t i = 0; i < problems.size(); ++i)
            EXPECT_NE(problems[i].find(c.problems[i]), std::string::npos)
                << problems[i] << "\n  wanted: " << c.problems[i];
        EXPECT_EQ(f.problems, static_cast<int>(c.problems.size()));
        test::sh_output("umount " + ROOT);
    });
    EXPECT_EQ(rc, 0);
}

// Three cases expect silence: opens_its_root, dm_crypt_built_in and keyfile_inside. The name of a
// case becomes part of the test's name, so it must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Trees, EncryptedTree,
    ::testing::Values(
        TreeCase{.name = "opens_its_root"},
        TreeCase{.name = "no_encrypt_hook",
                 .hooks = "HOOKS=(base udev autodetect block filesystems)\n",
                 .problems = {"HOOKS has no encrypt"}},
        TreeCase{.name = "image_without_cryptsetup_or_dm_crypt",
                 .files = {},
                 .problems = {"holds no cryptsetup", "holds no dm_crypt module"}},
        TreeCase{.name = "dm_crypt_built_in",
                 .files = {"usr/bin/cryptsetup"},
                 .more =
                     [] {
                         // The module is listed as built into the kernel, so an image without
                         // dm-crypt.ko is enough here.
                         test::write_file(ROOT + "/usr/lib/modules/6.1/modules.builtin",
                                          "kernel/drivers/md/dm-crypt.ko\n");
                     }},
        TreeCase{.name = "command_line_without_the_device",
                 .args = "root=/dev/mapper/root rw",
                 .problems = {"add cryptdevice=UUID=" + LUKS + ":root"}},
        TreeCase{.name = "lvm_without_its_hook_or_program",
                 .lvm = true,
                 .problems = {"add lvm2 between encrypt and filesystems", "holds no lvm"}},
        TreeCase{.name = "keyfile_left_out_of_the_image",
                 .args = CRYPTDEVICE + " cryptkey=rootfs:/crypto_keyfile.bin",
                 .problems = {"lacks the keyfile /crypto_keyfile.bin"}},
        TreeCase{.name = "keyfile_inside",
                 .args = CRYPTDEVICE + " cryptkey=rootfs:/crypto_keyfile.bin",
                 .files = {OPENS[0], OPENS[1], "crypto_keyfile.bin"}},
        // sd-encrypt reads the device from crypttab.initramfs, which names
        // a keyfile the target lacks.
        TreeCase{.name = "sd_encrypt_with_its_crypttab",
                 .hooks = "HOOKS=(base systemd autodetect keyboard block sd-encrypt filesystems)\n",
                 .args = "root=/dev/mapper/root",
                 .files = {"usr/lib/systemd/systemd-cryptsetup", OPENS[1]},
                 .more =
                     [] {
                         // One crypttab line gives two problems: the key is neither under ROOT nor
                         // in the image, and each place is reported on its own.
                         test::write_file(ROOT + "/etc/crypttab.initramfs",
                                          "root UUID=" + LUKS + " /etc/keys/root.key\n");
                     },
                 .problems = {"names the keyfile /etc/keys/root.key, which is not in the "
                              "installed system",
                              "lacks the keyfile /etc/keys/root.key"}},
        TreeCase{.name = "grub_cannot_open_the_encrypted_boot",
                 .cryptodisk = false,
                 .boot_encrypted_argon = true,
                 .problems = {"GRUB_ENABLE_CRYPTODISK=y", "argon2 key slots, which GRUB cannot "
                                                          "open"}}),
    [](const ::testing::TestParamInfo<TreeCase> &i) { return std::string(i.param.name); });

} // namespace
