// Stage 7 for UEFI with stand-in lsblk, blkid, grub-install and efibootmgr
// on PATH, the ESP a plain directory wherever the target mounts it, and the
// live system's firmware mode made up in a private mount namespace: the
// firmware's entry is looked for, and the fallback path written when none
// starts GRUB, keeping another loader found there.
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "repair/loaders/grub.h"
#include "repair/repair.h"
#include "tests/repair/live_firmware.h"
#include "tests/support/support.h"

using test::PostCollector;
using test::TempDir;

namespace {

using Lines = std::vector<std::string>;
using Files = std::map<std::string, std::string>; // below the ESP: content

const std::string ROOT = MOUNT_ROOT;
const std::string NEW_GRUB = "MZ grub as installed now";
const std::string OLD_GRUB = "MZ grub as an earlier repair installed it";
const std::string WINDOWS = "MZ another vendor's boot manager";
const std::string ESP_GUID = "6a1f0c2e-1d3b-4f5a-8c7d-9e0f1a2b3c4d";

const std::string NOT_UEFI = "  The live system was not started in UEFI mode: the firmware's boot "
                             "entries cannot be read or written from it.";
const std::string FALLBACK_USED = "  The firmware boot entry could not be written: the fallback "
                                  "path EFI/BOOT/BOOTX64.EFI is used.";
const std::string LISTED = "$ efibootmgr -v 2>&1";

std::string entry_line(const std::string &guid)
{
    return "Boot0003* Tessaline\tHD(1,GPT," + guid +
           ",0x800,0x100000)/File(\\EFI\\Tessaline\\grubx64.efi)";
}

struct EfiCase {
    const char *name;
    std::string esp = "boot/efi";
    bool live_uefi = false;
    std::string efibootmgr_out = {}; // what the stand-in lists
    int efibootmgr_code = 0;
    bool writes_image = true; // grub-install writes NEW_GRUB
    int grub_install_code = 0;
    bool bios_boot_partition = false; // the disk's GPT has one
    Files before = {};                // on the ESP before the stage
    std::string fallback_link = {};   // EFI/BOOT/BOOTX64.EFI made a link to this
    bool refused = false;             // grub-install is not run at all
    Lines log;                        // after "  Target disk: ..." and the grub-install line
    Files after = {};                 // on the ESP after it (all of it)
    bool warning = false;
};

// The whole ESP below dir, as relative path: content, or "-> target" for
// a link.
Files files_below(const std::string &dir)
{
    Files out;
    std::string list = test::sh_output("cd '" + dir + "' && find . -type f | sort");
    for (const std::string &line : test::split_lines(list))
        out[line.substr(2)] = test::read_file(dir + "/" + line.substr(2));
    list = test::sh_output("cd '" + dir + "' && find . -type l -printf '%P %l\\n'");
    for (const std::string &line : test::split_lines(list))
        out[line.substr(0, line.find(' '))] = "-> " + line.substr(line.find(' ') + 1);
    return out;
}

void run_efi_case(const EfiCase &c)
{
    ASSERT_TRUE(test::pretend_live_firmware(c.live_uefi));
    const std::string esp_dir = ROOT + "/" + c.esp;
    test::mkdirs(ROOT + "/boot");
    test::mkdirs(esp_dir);
    for (const auto &[rel, content] : c.before)
        test::write_file(esp_dir + "/" + rel, content);
    if (!c.fallback_link.empty()) {
        test::mkdirs(esp_dir + "/EFI/BOOT");
        ASSERT_EQ(symlink(c.fallback_link.c_str(), (esp_dir + "/EFI/BOOT/BOOTX64.EFI").c_str()), 0);
    }

    TempDir bin;
    test::write_stub(bin.path(), "lsblk", "");
    test::write_stub(bin.path(), "blkid", "echo PARTUUID=" + ESP_GUID + "\n");
    test::write_file(bin / "image", NEW_GRUB);
    test::write_stub(bin.path(), "grub-install",
                     "echo \"$*\" >> '" + bin / "calls" +
                         "'\n"
                         "for a; do case $a in --efi-directory=*) efi=${a#*=};; esac; done\n" +
                         (c.writes_image
                              ? "[ -n \"$efi\" ] && mkdir -p \"$efi/EFI/Tessaline\" && "
                                "cat '" +
                                    bin / "image" + "' > \"$efi/EFI/Tessaline/grubx64.efi\"\n"
                              : "") +
                         "exit " + std::to_string(c.grub_install_code) + "\n");
    test::write_file(bin / "efibootmgr.out", c.efibootmgr_out);
    test::write_stub(bin.path(), "efibootmgr",
                     "cat '" + bin / "efibootmgr.out" + "'\nexit " +
                         std::to_string(c.efibootmgr_code) + "\n");
    test::PathPrefix path(bin.path());

    // The disk is an image file named as the root's parent would be.
    std::string disk = bin / "disk";
    ASSERT_EQ(test::sh_output("truncate -s 4M '" + disk + "' && echo ok"), "ok\n");
    if (c.bios_boot_partition) {
        ASSERT_EQ(test::sh_output("printf 'label: gpt\\nsize=1M, "
                                  "type=21686148-6449-6E6F-744E-656564454649\\n' | sfdisk -q '" +
                                  disk + "' && echo ok"),
                  "ok\n");
    }
    RepairRequest rq{};
    format_text(rq.root, sizeof rq.root, "%s2", disk.c_str());
    static RepairRun run;
    run = RepairRun{};
    run.request = &rq;
    format_text(run.layout.esp, sizeof run.layout.esp, "%s", c.esp.c_str());
    format_text(run.layout.esp_device, sizeof run.layout.esp_device, "/dev/vdz1");

    PostCollector posts;
    Outcome out = install_grub(&run, StageContext{7, 11});

    Lines log = posts.log_lines();
    std::string efi_word = c.esp == "boot" ? ROOT + "/boot" : ROOT + "/" + c.esp;
    std::string uefi_args = "--target=x86_64-efi --efi-directory=" + efi_word +
                            " --boot-directory=" + ROOT +
                            "/boot --bootloader-id=Tessaline --recheck";
    Lines expected{"  Target disk: " + disk};
    if (c.bios_boot_partition && !c.live_uefi)
        expected.push_back("  The live system was started in BIOS mode and " + disk +
                           " has a BIOS boot partition: GRUB is installed for both UEFI and BIOS.");
    if (!c.refused)
        expected.push_back("$ grub-install " + uefi_args + " 2>&1");
    expected.insert(expected.end(), c.log.begin(), c.log.end());
    if (c.bios_boot_partition && !c.live_uefi)
        expected.push_back("$ grub-install --target=i386-pc --boot-directory=" + ROOT +
                           "/boot --recheck " + disk + " 2>&1");
    EXPECT_EQ(test::shown(log), test::shown(expected));

    Lines calls;
    if (!c.refused)
        calls.push_back(uefi_args);
    if (c.bios_boot_partition && !c.live_uefi)
        calls.push_back("--target=i386-pc --boot-directory=" + ROOT + "/boot --recheck " + disk);
    EXPECT_EQ(test::split_lines(test::read_file(bin / "calls")), calls);
    EXPECT_EQ(files_below(esp_dir), c.after);
    EXPECT_EQ(out.verdict, c.warning ? Verdict::warning : Verdict::ok) << out.summary;
    EXPECT_FALSE(test::exists(ROOT + "/etc/passwd")) << "a link on the ESP was followed";
}

class EfiInstall : public ::testing::TestWithParam<EfiCase> {};

TEST_P(EfiInstall, FindsTheFirmwareEntryOrWritesTheFallback)
{
    SKIP_UNLESS_READY(test::first_of({test::need_root(), GetParam().bios_boot_partition
                                                             ? test::need_program("sfdisk", "fdisk")
                                                             : std::string()}));
    int code = test::in_private_mounts([&] { run_efi_case(GetParam()); });
    EXPECT_EQ(code, 0);
}

std::string cp(const std::string &esp, const std::string &to = "EFI/BOOT/BOOTX64.EFI")
{
    return "  Copied /" + esp + "/EFI/Tessaline/grubx64.efi to /" + esp + "/" + to + ".";
}

const Files INSTALLED{{"EFI/Tessaline/grubx64.efi", NEW_GRUB}, {"EFI/BOOT/BOOTX64.EFI", NEW_GRUB}};
const Files ENTRY_ONLY{{"EFI/Tessaline/grubx64.efi", NEW_GRUB}};

INSTANTIATE_TEST_SUITE_P(
    Cases, EfiInstall,
    ::testing::Values(
        EfiCase{.name = "esp_at_boot_efi",
                .log = {NOT_UEFI, FALLBACK_USED, cp("boot/efi")},
                .after = INSTALLED},
        // The ESP is /boot itself: one directory for both options.
        EfiCase{.name = "esp_at_boot",
                .esp = "boot",
                .log = {NOT_UEFI, FALLBACK_USED, cp("boot")},
                .after = INSTALLED},
        EfiCase{.name = "esp_at_efi",
                .esp = "efi",
                .log = {NOT_UEFI, FALLBACK_USED, cp("efi")},
                .after = INSTALLED},
        EfiCase{.name = "firmware_entry_found",
                .live_uefi = true,
                .efibootmgr_out = "BootOrder: 0003\n" + entry_line(ESP_GUID) + "\n",
                .log = {LISTED, "  BootOrder: 0003", "  " + entry_line(ESP_GUID),
                        "  Firmware boot entry Boot0003 (Tessaline) starts "
                        "\\EFI\\Tessaline\\grubx64.efi."},
                .after = ENTRY_ONLY},
        // An entry of the same name for another disk's ESP boots that disk.
        EfiCase{.name = "entry_for_another_partition",
                .live_uefi = true,
                .efibootmgr_out = entry_line("00000000-1111-2222-3333-444444444444") + "\n",
                .log = {LISTED, "  " + entry_line("00000000-1111-2222-3333-444444444444"),
                        "  No firmware boot entry starts \\EFI\\Tessaline\\grubx64.efi.",
                        FALLBACK_USED, cp("boot/efi")},
                .after = INSTALLED},
        EfiCase{.name = "firmware_lost_its_entries",
                .live_uefi = true,
                .efibootmgr_out = "BootCurrent: 0000\nTimeout: 0 seconds\n",
                .log = {LISTED, "  BootCurrent: 0000", "  Timeout: 0 seconds",
                        "  The firmware lists no boot entries.", FALLBACK_USED, cp("boot/efi")},
                .after = INSTALLED},
        EfiCase{.name = "no_efi_variables",
                .live_uefi = true,
                .efibootmgr_out = "EFI variables are not supported on this system.\n",
                .efibootmgr_code = 2,
                .log = {LISTED, "  EFI variables are not supported on this system.",
                        "  The firmware's boot entries cannot be read: the live system offers no "
                        "EFI variables.",
                        FALLBACK_USED, cp("boot/efi")},
                .after = INSTALLED},
        EfiCase{.name = "no_efibootmgr_on_the_live_system",
                .live_uefi = true,
                .efibootmgr_out = "sh: 1: efibootmgr: not found\n",
                .efibootmgr_code = 127,
                .log = {LISTED, "  sh: 1: efibootmgr: not found",
                        "  The firmware's boot entries cannot be read: efibootmgr could not be run "
                        "on the live system.",
                        FALLBACK_USED, cp("boot/efi")},
                .after = INSTALLED},
        EfiCase{.name = "other_loader_kept",
                .before = {{"EFI/BOOT/BOOTX64.EFI", WINDOWS}},
                .log = {NOT_UEFI, FALLBACK_USED,
                        "  Kept the other loader that was at /boot/efi/EFI/BOOT/BOOTX64.EFI as "
                        "/boot/efi/EFI/BOOT/BOOTX64.EFI.bak-loadmend.",
                        cp("boot/efi")},
                .after = {{"EFI/Tessaline/grubx64.efi", NEW_GRUB},
                          {"EFI/BOOT/BOOTX64.EFI", NEW_GRUB},
                          {"EFI/BOOT/BOOTX64.EFI.bak-loadmend", WINDOWS}}},
        // An earlier repair's copy: GRUB was updated since, the copy is ours.
        EfiCase{
            .name = "own_older_copy_replaced",
            .before = {{"EFI/Tessaline/grubx64.efi", OLD_GRUB}, {"EFI/BOOT/BOOTX64.EFI", OLD_GRUB}},
            .log = {NOT_UEFI, FALLBACK_USED, cp("boot/efi")},
            .after = INSTALLED},
        EfiCase{
            .name = "own_copy_with_entry_kept_in_step",
            .live_uefi = true,
            .efibootmgr_out = entry_line(ESP_GUID) + "\n",
            .before = {{"EFI/Tessaline/grubx64.efi", OLD_GRUB}, {"EFI/BOOT/BOOTX64.EFI", OLD_GRUB}},
            .log = {LISTED, "  " + entry_line(ESP_GUID),
                    "  Firmware boot entry Boot0003 (Tessaline) starts "
                    "\\EFI\\Tessaline\\grubx64.efi.",
                    cp("boot/efi")},
            .after = INSTALLED},
        // FAT ignores case: the ESP's own spelling is used, no second directory.
        EfiCase{.name = "fallback_spelled_in_other_case",
                .before = {{"EFI/Boot/bootx64.efi", WINDOWS}},
                .log = {NOT_UEFI, FALLBACK_USED,
                        "  Kept the other loader that was at /boot/efi/EFI/Boot/bootx64.efi as "
                        "/boot/efi/EFI/Boot/BOOTX64.EFI.bak-loadmend.",
                        cp("boot/efi", "EFI/Boot/bootx64.efi")},
                .after = {{"EFI/Tessaline/grubx64.efi", NEW_GRUB},
                          {"EFI/Boot/bootx64.efi", NEW_GRUB},
                          {"EFI/Boot/BOOTX64.EFI.bak-loadmend", WINDOWS}}},
        // A backup of an earlier repair is never overwritten.
        EfiCase{.name = "backup_name_taken",
                .before = {{"EFI/BOOT/BOOTX64.EFI", WINDOWS + " 2"},
                           {"EFI/BOOT/BOOTX64.EFI.bak-loadmend", WINDOWS}},
                .log = {NOT_UEFI, FALLBACK_USED,
                        "  Kept the other loader that was at /boot/efi/EFI/BOOT/BOOTX64.EFI as "
                        "/boot/efi/EFI/BOOT/BOOTX64.EFI.bak-loadmend.2.",
                        cp("boot/efi")},
                .after = {{"EFI/Tessaline/grubx64.efi", NEW_GRUB},
                          {"EFI/BOOT/BOOTX64.EFI", NEW_GRUB},
                          {"EFI/BOOT/BOOTX64.EFI.bak-loadmend", WINDOWS},
                          {"EFI/BOOT/BOOTX64.EFI.bak-loadmend.2", WINDOWS + " 2"}}},
        // A copy that a repair cut short left under the temporary name.
        EfiCase{.name = "temporary_name_is_a_stale_copy",
                .before = {{"EFI/BOOT/BOOTX64.EFI.loadmend-new", "MZ half a copy"}},
                .log = {NOT_UEFI, FALLBACK_USED, cp("boot/efi")},
                .after = INSTALLED},
        // Outside input: grub-install and the copy would follow a link on
        // the ESP on the live system.
        EfiCase{.name = "fallback_is_a_link",
                .fallback_link = "/etc/passwd",
                .refused = true,
                .log = {"  [WARNING] Refusing target /boot/efi: /boot/efi/EFI/BOOT/BOOTX64.EFI is "
                        "a symbolic link to /etc/passwd, which GRUB's installer would follow on "
                        "the live system.",
                        "[WARNING] grub-install had errors — see above. Continuing."},
                .after = {{"EFI/BOOT/BOOTX64.EFI", "-> /etc/passwd"}},
                .warning = true},
        EfiCase{.name = "fallback_directory_is_a_file",
                .before = {{"EFI/BOOT", "junk"}},
                .log = {NOT_UEFI, FALLBACK_USED,
                        "  [WARNING] EFI/BOOT/BOOTX64.EFI cannot be written on the EFI partition: "
                        "no fallback loader was written."},
                .after = {{"EFI/Tessaline/grubx64.efi", NEW_GRUB}, {"EFI/BOOT", "junk"}},
                .warning = true},
        // The EFI program was written, only the firmware's entry failed.
        EfiCase{.name = "entry_failed_after_the_image",
                .grub_install_code = 1,
                .log = {"  grub-install wrote EFI/Tessaline/grubx64.efi but could not register "
                        "its firmware boot entry.",
                        NOT_UEFI, FALLBACK_USED, cp("boot/efi")},
                .after = INSTALLED},
        EfiCase{.name = "failed_before_the_image",
                .writes_image = false,
                .grub_install_code = 1,
                .before = {{"EFI/Tessaline/grubx64.efi", OLD_GRUB}},
                .log = {"[WARNING] grub-install had errors — see above. Continuing."},
                .after = {{"EFI/Tessaline/grubx64.efi", OLD_GRUB}},
                .warning = true},
        EfiCase{.name = "other_failure_after_the_image",
                .grub_install_code = 2,
                .log = {"[WARNING] grub-install had errors — see above. Continuing."},
                .after = ENTRY_ONLY,
                .warning = true},
        // Started in UEFI mode, the machine boots UEFI: no BIOS boot code.
        EfiCase{.name = "live_uefi_with_bios_boot_partition",
                .live_uefi = true,
                .efibootmgr_out = entry_line(ESP_GUID) + "\n",
                .bios_boot_partition = true,
                .log = {LISTED, "  " + entry_line(ESP_GUID),
                        "  Firmware boot entry Boot0003 (Tessaline) starts "
                        "\\EFI\\Tessaline\\grubx64.efi."},
                .after = ENTRY_ONLY},
        EfiCase{.name = "live_bios_with_bios_boot_partition",
                .bios_boot_partition = true,
                .log = {NOT_UEFI, FALLBACK_USED, cp("boot/efi")},
                .after = INSTALLED}),
    test::by_name);

} // namespace
