// Which loader and generator a target uses: the decision on its own, as a
// table, and the probe on small trees laid out as the installers leave them.
#include <unistd.h>

#include <string>
#include <vector>

#include "repair/detect.h"
#include "tests/support/support.h"

namespace {

// --- the decision ---------------------------------------------------------------

struct ChoiceCase {
    // Shown in the test's name through test::by_name, so each row needs its own.
    const char *name;
    // Members a row leaves out keep their defaults, so a row states just the evidence it is about.
    // Designated initializers must follow the order in which ToolEvidence declares its members; a
    // new row with them in another order does not compile. Besides flags there are texts that come
    // back in the reasons: limine_configs is repeated as it stands, install_layout "bls" becomes
    // "(layout=bls)", and dracut_plugin gives the name after "the dracut plug-in".
    ToolEvidence found;
    // The rows rank evidence in two steps. A loader counts as set up with a grub.cfg for GRUB;
    // with entries, an ESP and bootctl for systemd-boot; with a config plus the package or its
    // images for Limine. One loader set up beats whatever the others left behind. When none is set
    // up, leftovers of a single loader are enough, and between several the firmware's first entry
    // may decide. So default_grub with limine_share gives Limine when the firmware names
    // \EFI\LIMINE\bootx64.efi, and GRUB without such an entry.
    Loader loader;
    // True when the loader was taken by default instead of being settled by the evidence. In the
    // table this goes with GRUB in every case, also where GRUB has no files at all: systemd-boot
    // entries beside a Limine config give GRUB, because two other loaders contradict each other.
    // It does not mean that nothing was found, so a row should state the reason when the two
    // situations could be mixed up.
    bool loader_fallback;
    // Presets or the mkinitcpio program point to mkinitcpio, the dracut program to dracut.
    // kernel-install needs its program and a sign that it is in use. install.conf, directories
    // named by the machine-id, the distribution's package or plug-ins in /etc are such signs by
    // themselves. The dracut plug-in, /etc/kernel/cmdline and /etc/machine-id are weaker: beside
    // systemd-boot they turn dracut into kernel-install, beside GRUB they leave it at dracut, and
    // presets outweigh them.
    Generator generator;
    // Separate from loader_fallback, since one half can be settled while the other is not:
    // limine_config_and_images_without_the_package has a sure loader and a default generator. In
    // the table a true value goes with mkinitcpio, for three reasons: nothing was found, presets
    // and dracut are both there, or kernel-install is set up beside GRUB without its program. In
    // the last case dracut is not taken even though it is installed, whereas beside systemd-boot
    // it is, and then without fallback.
    bool generator_fallback;
    // Pieces of evidence are joined by commas in a fixed order: for systemd-boot the image,
    // loader.conf, the entries, bootctl, then the firmware's entry. Evidence can count without
    // being named: limine_images makes a config usable, but the text mentions /usr/share/limine
    // when limine_share is set. When two loaders compete, the text names both, each with its own
    // evidence in brackets. A row that leaves this null checks the choice and not the wording.
    const char *loader_why = nullptr; // checked when set
    // For kernel-install the program comes last, after the signs that it is set up, so the text
    // shows that both were required. Evidence for a generator that lost is not listed:
    // dracut_plugin_beside_grub has a plug-in, a cmdline and a machine-id, yet its reason is just
    // "/usr/bin/dracut".
    const char *generator_why = nullptr;
};

// Needs no set-up or tear-down, because a case is plain data and the function under test gets all
// its input from it. The tree cases below use a class of their own, since they need root and a
// mounted target.
class ChooseTools : public ::testing::TestWithParam<ChoiceCase> {};

// Runs without root and without building any files, which makes this table the cheap place to pin
// down a new rule. A change to what the probe reads from disk belongs in the tree table instead,
// as the flags here are set by hand and would not notice it.
TEST_P(ChooseTools, DecidesFromTheEvidence)
{
    const ChoiceCase &c = GetParam();
    // The evidence alone goes in, and the choice, both fallback marks and both reasons come back
    // in one value. No collector is needed, since these cases check the returned texts and not the
    // log; the tree cases check how such texts are worded when logged.
    ToolChoice got = choose_tools(c.found);
    EXPECT_EQ(got.tools.loader, c.loader);
    // The reason is printed when the check fails, because a wrong mark is easiest to trace from
    // the evidence the decision believed it had. It is checked apart from the loader: GRUB by
    // default and GRUB by evidence are the same loader but different answers.
    EXPECT_EQ(got.loader_fallback, c.loader_fallback) << got.loader_why;
    EXPECT_EQ(got.tools.generator, c.generator);
    // Checked on its own as well, since mkinitcpio is both a real finding and the default. Without
    // this line, kernel_install_set_up_but_missing could not be told from a target that has
    // presets.
    EXPECT_EQ(got.generator_fallback, c.generator_fallback) << got.generator_why;
    // A null expectation means the row does not care about the wording. The guard is needed
    // because EXPECT_STREQ treats null as a value of its own, and a real reason would then fail
    // the comparison.
    if (c.loader_why) {
        // Compares the characters and not the pointers. The match is exact, so renaming a piece of
        // evidence, or changing its place in the list, means updating each row that quotes it.
        EXPECT_STREQ(got.loader_why, c.loader_why);
    }
    // Guarded separately from the loader's reason, so that a row can pin down one of the two
    // texts. The dracut_with_config row, for example, gives only the generator's reason.
    if (c.generator_why) {
        EXPECT_STREQ(got.generator_why, c.generator_why);
    }
}

// Many rows come in pairs that differ by one fact, which shows what that fact is worth. With GRUB
// leftovers and bootctl, an ESP holding loader.conf leaves the choice open and gives GRUB by
// default; holding just the systemd-boot image, it gives GRUB as settled. That same image is
// enough for systemd-boot once the firmware's first entry names it. When a rule changes, look for
// the neighbour that must keep its result.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseTools,
    ::testing::Values(
        ChoiceCase{.name = "grub_only",
                   .found = {.grub_cfg = true, .default_grub = true, .presets = true},
                   .loader = Loader::grub,
                   .loader_fallback = false,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = false,
                   .loader_why = "/boot/grub/grub.cfg, /etc/default/grub",
                   .generator_why = "/etc/mkinitcpio.d presets"},
        ChoiceCase{.name = "systemd_boot_only",
                   .found = {.esp = true, .loader_conf = true, .bootctl = true, .presets = true},
                   .loader = Loader::systemd_boot,
                   .loader_fallback = false,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = false,
                   .loader_why = "loader/loader.conf on the ESP, bootctl in the target"},
        // Its files without the ESP mounted say nothing of the ESP.
        ChoiceCase{.name = "systemd_boot_without_esp",
                   .found = {.sd_boot_image = true, .loader_conf = true, .bootctl = true},
                   .loader = Loader::grub,
                   .loader_fallback = true,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = true,
                   .loader_why = "no boot loader found in the target's files",
                   .generator_why = "no initramfs generator found in the target's files"},
        ChoiceCase{
            .name = "systemd_boot_files_without_bootctl",
            .found = {.esp = true, .sd_boot_image = true, .loader_entries = true},
            .loader = Loader::grub,
            .loader_fallback = true,
            .generator = Generator::mkinitcpio,
            .generator_fallback = true,
            .loader_why = "systemd-boot's files are on the ESP, but the target has no bootctl"},
        // A stale package or /etc/default/grub beside a configured
        // systemd-boot: the loader with entries is the one in use.
        ChoiceCase{.name = "grub_leftovers_beside_systemd_boot",
                   .found = {.esp = true,
                             .default_grub = true,
                             .grub_package = true,
                             .sd_boot_image = true,
                             .loader_entries = true,
                             .bootctl = true,
                             .presets = true},
                   .loader = Loader::systemd_boot,
                   .loader_fallback = false,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = false},
        // A GRUB system that lost its grub.cfg, with a stale systemd-boot
        // image on the ESP: neither has a menu or entries, so the firmware's
        // first entry decides, and GRUB when none is read.
        ChoiceCase{.name = "grub_without_menu_beside_stale_systemd_boot",
                   .found = {.esp = true,
                             .default_grub = true,
                             .grub_package = true,
                             .sd_boot_image = true,
                             .bootctl = true,
                             .presets = true},
                   .loader = Loader::grub,
                   .loader_fallback = false,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = false,
                   .loader_why = "/etc/default/grub, the grub package"},
        // Neither settles it and no firmware entry was read: GRUB.
        ChoiceCase{.name = "grub_and_systemd_boot_both_installed",
                   .found = {.esp = true,
                             .default_grub = true,
                             .grub_package = true,
                             .loader_conf = true,
                             .bootctl = true,
                             .presets = true},
                   .loader = Loader::grub,
                   .loader_fallback = true,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = false,
                   .loader_why = "both have files here and neither has a menu or entries: GRUB "
                                 "(/etc/default/grub, the grub package) and systemd-boot "
                                 "(loader/loader.conf on the ESP, bootctl in the target)"},
        ChoiceCase{.name = "firmware_starts_systemd_boot",
                   .found = {.esp = true,
                             .default_grub = true,
                             .sd_boot_image = true,
                             .bootctl = true,
                             .presets = true,
                             .firmware_first = "\\EFI\\systemd\\systemd-bootx64.efi"},
                   .loader = Loader::systemd_boot,
                   .loader_fallback = false,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = false,
                   .loader_why = "EFI/systemd/systemd-bootx64.efi on the ESP, bootctl in the "
                                 "target, the firmware's first boot entry"},
        ChoiceCase{.name = "firmware_starts_grub",
                   .found = {.esp = true,
                             .default_grub = true,
                             .sd_boot_image = true,
                             .bootctl = true,
                             .presets = true,
                             .firmware_first = "\\EFI\\GRUB\\GRUBX64.EFI"},
                   .loader = Loader::grub,
                   .loader_fallback = false,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = false,
                   .loader_why = "/etc/default/grub, the firmware's first boot entry"},
        // loader.conf alone (bootctl writes one) beside GRUB's menu: GRUB.
        ChoiceCase{.name = "grub_menu_beside_bare_loader_conf",
                   .found = {.esp = true, .grub_cfg = true, .loader_conf = true, .bootctl = true},
                   .loader = Loader::grub,
                   .loader_fallback = false,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = true,
                   .loader_why = "/boot/grub/grub.cfg"},
        ChoiceCase{.name = "both_configured_disagree",
                   .found = {.esp = true,
                             .grub_cfg = true,
                             .loader_conf = true,
                             .loader_entries = true,
                             .bootctl = true,
                             .dracut = true},
                   .loader = Loader::grub,
                   .loader_fallback = true,
                   .generator = Generator::dracut,
                   .generator_fallback = false,
                   .loader_why = "both are set up: GRUB (/boot/grub/grub.cfg) and systemd-boot "
                                 "(loader/loader.conf on the ESP, loader entries, bootctl in the "
                                 "target)",
                   .generator_why = "/usr/bin/dracut"},
        ChoiceCase{.name = "dracut_with_config",
                   .found = {.grub_cfg = true, .dracut = true, .dracut_conf = true},
                   .loader = Loader::grub,
                   .loader_fallback = false,
                   .generator = Generator::dracut,
                   .generator_fallback = false,
                   .generator_why = "/usr/bin/dracut, /etc/dracut.conf.d"},
        // A dracut.conf.d without dracut cannot build anything.
        ChoiceCase{.name = "dracut_config_without_dracut",
                   .found = {.grub_cfg = true, .mkinitcpio = true, .dracut_conf = true},
                   .loader = Loader::grub,
                   .loader_fallback = false,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = false,
                   .generator_why = "/usr/bin/mkinitcpio"},
        ChoiceCase{.name = "presets_and_dracut_disagree",
                   .found = {.grub_cfg = true, .presets = true, .dracut = true},
                   .loader = Loader::grub,
                   .loader_fallback = false,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = true,
                   .generator_why = "both are set up: mkinitcpio (/etc/mkinitcpio.d presets) and "
                                    "dracut (/usr/bin/dracut)"},
        // kernel-install calls dracut through its plugin: it is what runs.
        ChoiceCase{.name = "kernel_install_over_dracut",
                   .found = {.esp = true,
                             .sd_boot_image = true,
                             .loader_entries = true,
                             .bootctl = true,
                             .dracut = true,
                             .install_conf = true,
                             .machine_id_dirs = true,
                             .kernel_install = true},
                   .loader = Loader::systemd_boot,
                   .loader_fallback = false,
                   .generator = Generator::kernel_install,
                   .generator_fallback = false,
                   .generator_why = "/etc/kernel/install.conf, entries named by the machine-id, "
                                    "/usr/bin/kernel-install"},
        // Every systemd has kernel-install: alone it is no evidence.
        ChoiceCase{.name = "kernel_install_program_alone",
                   .found = {.grub_cfg = true, .presets = true, .kernel_install = true},
                   .loader = Loader::grub,
                   .loader_fallback = false,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = false},
        ChoiceCase{.name = "kernel_install_set_up_but_missing",
                   .found = {.grub_cfg = true, .dracut = true, .install_conf = true},
                   .loader = Loader::grub,
                   .loader_fallback = false,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = true,
                   .generator_why = "kernel-install is set up (/etc/kernel/install.conf), but the "
                                    "target has no /usr/bin/kernel-install"},
        // Limine: its config with the package or the images it ships is
        // Limine set up, as a CachyOS install leaves it.
        ChoiceCase{.name = "limine_configured",
                   .found = {.esp = true,
                             .presets = true,
                             .limine_config = true,
                             .limine_package = true,
                             .limine_share = true,
                             .limine_images = true,
                             .limine_configs = "limine.conf on the ESP"},
                   .loader = Loader::limine,
                   .loader_fallback = false,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = false,
                   .loader_why = "limine.conf on the ESP, the limine package, /usr/share/limine"},
        ChoiceCase{.name = "limine_config_and_images_without_the_package",
                   .found = {.esp = true,
                             .limine_config = true,
                             .limine_share = true,
                             .limine_images = true,
                             .limine_configs = "limine.conf on the ESP"},
                   .loader = Loader::limine,
                   .loader_fallback = false,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = true,
                   .loader_why = "limine.conf on the ESP, /usr/share/limine"},
        // Nothing to put the loader back from.
        ChoiceCase{.name = "limine_config_alone",
                   .found = {.esp = true,
                             .presets = true,
                             .limine_config = true,
                             .limine_configs = "limine.cfg on /boot"},
                   .loader = Loader::grub,
                   .loader_fallback = true,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = false,
                   .loader_why = "Limine has limine.cfg on /boot, but the target has neither the "
                                 "limine package nor its images in /usr/share/limine"},
        ChoiceCase{.name = "stale_limine_config_beside_grub",
                   .found = {.grub_cfg = true,
                             .presets = true,
                             .limine_config = true,
                             .limine_configs = "limine.conf on the root"},
                   .loader = Loader::grub,
                   .loader_fallback = false,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = false,
                   .loader_why = "/boot/grub/grub.cfg"},
        ChoiceCase{.name = "limine_config_beside_grub_cfg_disagree",
                   .found = {.esp = true,
                             .grub_cfg = true,
                             .presets = true,
                             .limine_config = true,
                             .limine_package = true,
                             .limine_configs = "limine.conf on the ESP"},
                   .loader = Loader::grub,
                   .loader_fallback = true,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = false,
                   .loader_why = "both are set up: GRUB (/boot/grub/grub.cfg) and Limine "
                                 "(limine.conf on the ESP, the limine package)"},
        ChoiceCase{.name = "limine_config_beside_systemd_boot_entries_disagree",
                   .found = {.esp = true,
                             .sd_boot_image = true,
                             .loader_entries = true,
                             .bootctl = true,
                             .presets = true,
                             .limine_config = true,
                             .limine_images = true,
                             .limine_configs = "limine.conf on the ESP"},
                   .loader = Loader::grub,
                   .loader_fallback = true,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = false,
                   .loader_why = "both are set up: systemd-boot (EFI/systemd/systemd-bootx64.efi "
                                 "on the ESP, loader entries, bootctl in the target) and Limine "
                                 "(limine.conf on the ESP)"},
        // The package alone is some of Limine: enough where nothing else is.
        ChoiceCase{.name = "limine_package_alone",
                   .found = {.presets = true, .limine_package = true, .limine_share = true},
                   .loader = Loader::limine,
                   .loader_fallback = false,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = false,
                   .loader_why = "the limine package, /usr/share/limine"},
        ChoiceCase{.name = "limine_package_beside_configured_systemd_boot",
                   .found = {.esp = true,
                             .sd_boot_image = true,
                             .loader_conf = true,
                             .loader_entries = true,
                             .bootctl = true,
                             .presets = true,
                             .limine_package = true,
                             .limine_share = true},
                   .loader = Loader::systemd_boot,
                   .loader_fallback = false,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = false},
        ChoiceCase{
            .name = "limine_and_grub_leftovers_without_firmware_entry",
            .found = {.esp = true, .default_grub = true, .presets = true, .limine_share = true},
            .loader = Loader::grub,
            .loader_fallback = true,
            .generator = Generator::mkinitcpio,
            .generator_fallback = false,
            .loader_why = "both have files here and neither has a menu or entries: GRUB "
                          "(/etc/default/grub) and Limine (/usr/share/limine)"},
        // The firmware's entry names Limine's place on the ESP, in its case.
        ChoiceCase{.name = "firmware_starts_limine",
                   .found = {.esp = true,
                             .default_grub = true,
                             .presets = true,
                             .limine_share = true,
                             .firmware_first = "\\EFI\\LIMINE\\bootx64.efi"},
                   .loader = Loader::limine,
                   .loader_fallback = false,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = false,
                   .loader_why = "/usr/share/limine, the firmware's first boot entry"},
        // The fallback path's BOOTX64.EFI is any loader's: it settles nothing.
        ChoiceCase{.name = "firmware_starts_the_fallback_path",
                   .found = {.esp = true,
                             .default_grub = true,
                             .presets = true,
                             .limine_share = true,
                             .firmware_first = "\\EFI\\BOOT\\BOOTX64.EFI"},
                   .loader = Loader::grub,
                   .loader_fallback = true,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = false},
        // Nor does a Limine program kept elsewhere under the same name.
        ChoiceCase{.name = "firmware_starts_bootx64_in_another_directory",
                   .found = {.esp = true,
                             .default_grub = true,
                             .presets = true,
                             .limine_share = true,
                             .firmware_first = "/EFI/limine/sub/BOOTX64.EFI"},
                   .loader = Loader::grub,
                   .loader_fallback = true,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = false},
        // The ESP emptied: what is left of kernel-install beside systemd-boot.
        ChoiceCase{.name = "kernel_install_package_on_emptied_esp",
                   .found = {.esp = true,
                             .loader_conf = true,
                             .bootctl = true,
                             .dracut = true,
                             .kernel_install = true,
                             .dracut_plugin = "50-dracut.install",
                             .kernel_cmdline = true,
                             .machine_id = true,
                             .install_package = "kernel-install-for-dracut"},
                   .loader = Loader::systemd_boot,
                   .loader_fallback = false,
                   .generator = Generator::kernel_install,
                   .generator_fallback = false,
                   .generator_why = "the kernel-install-for-dracut package, the dracut plug-in "
                                    "50-dracut.install, /etc/kernel/cmdline, /etc/machine-id "
                                    "with a systemd-boot ESP, /usr/bin/kernel-install"},
        // dracut wired to kernel-install beside systemd-boot: nothing else
        // puts its images where systemd-boot reads them.
        ChoiceCase{.name = "dracut_plugin_beside_systemd_boot",
                   .found = {.esp = true,
                             .sd_boot_image = true,
                             .bootctl = true,
                             .dracut = true,
                             .kernel_install = true,
                             .dracut_plugin = "50-dracut.install",
                             .machine_id = true},
                   .loader = Loader::systemd_boot,
                   .loader_fallback = false,
                   .generator = Generator::kernel_install,
                   .generator_fallback = false,
                   .generator_why = "the dracut plug-in 50-dracut.install, /etc/machine-id with a "
                                    "systemd-boot ESP, /usr/bin/kernel-install"},
        // dracut ships that plug-in: beside GRUB it says nothing.
        ChoiceCase{.name = "dracut_plugin_beside_grub",
                   .found = {.grub_cfg = true,
                             .dracut = true,
                             .kernel_install = true,
                             .dracut_plugin = "50-dracut.install",
                             .kernel_cmdline = true,
                             .machine_id = true},
                   .loader = Loader::grub,
                   .loader_fallback = false,
                   .generator = Generator::dracut,
                   .generator_fallback = false,
                   .generator_why = "/usr/bin/dracut"},
        // Presets say mkinitcpio makes the images, whatever else is there.
        ChoiceCase{.name = "presets_beside_systemd_boot_and_dracut_plugin",
                   .found = {.esp = true,
                             .loader_conf = true,
                             .loader_entries = true,
                             .bootctl = true,
                             .presets = true,
                             .mkinitcpio = true,
                             .kernel_install = true,
                             .dracut_plugin = "50-dracut.install",
                             .kernel_cmdline = true,
                             .machine_id = true},
                   .loader = Loader::systemd_boot,
                   .loader_fallback = false,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = false,
                   .generator_why = "/etc/mkinitcpio.d presets, /usr/bin/mkinitcpio"},
        ChoiceCase{
            .name = "install_conf_names_its_layout",
            .found = {.grub_cfg = true,
                      .dracut = true,
                      .install_conf = true,
                      .kernel_install = true,
                      .install_layout = "bls"},
            .loader = Loader::grub,
            .loader_fallback = false,
            .generator = Generator::kernel_install,
            .generator_fallback = false,
            .generator_why = "/etc/kernel/install.conf (layout=bls), /usr/bin/kernel-install"},
        // Plug-ins of the administrator's own: kernel-install is set up.
        ChoiceCase{.name = "plugins_in_etc",
                   .found = {.grub_cfg = true,
                             .dracut = true,
                             .kernel_install = true,
                             .etc_install_plugins = true},
                   .loader = Loader::grub,
                   .loader_fallback = false,
                   .generator = Generator::kernel_install,
                   .generator_fallback = false,
                   .generator_why = "plug-ins in /etc/kernel/install.d, /usr/bin/kernel-install"},
        // Set up but gone, with dracut beside systemd-boot: dracut lays the
        // images out as kernel-install would.
        ChoiceCase{.name = "kernel_install_gone_dracut_beside_systemd_boot",
                   .found = {.esp = true,
                             .loader_conf = true,
                             .bootctl = true,
                             .dracut = true,
                             .install_conf = true,
                             .machine_id = true},
                   .loader = Loader::systemd_boot,
                   .loader_fallback = false,
                   .generator = Generator::dracut,
                   .generator_fallback = false,
                   .generator_why = "/usr/bin/dracut"},
        // What only hints at it, without the program, is no claim.
        ChoiceCase{.name = "hints_without_kernel_install",
                   .found = {.grub_cfg = true,
                             .presets = true,
                             .dracut_plugin = "50-dracut.install",
                             .kernel_cmdline = true,
                             .machine_id = true},
                   .loader = Loader::grub,
                   .loader_fallback = false,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = false,
                   .generator_why = "/etc/mkinitcpio.d presets"},
        // Hints alone, with nothing else that makes images: kernel-install.
        ChoiceCase{.name = "hints_alone",
                   .found = {.esp = true,
                             .loader_conf = true,
                             .bootctl = true,
                             .kernel_install = true,
                             .kernel_cmdline = true,
                             .machine_id = true},
                   .loader = Loader::systemd_boot,
                   .loader_fallback = false,
                   .generator = Generator::kernel_install,
                   .generator_fallback = false,
                   .generator_why = "/etc/kernel/cmdline, /etc/machine-id with a systemd-boot ESP, "
                                    "/usr/bin/kernel-install"},
        ChoiceCase{.name = "nothing_found",
                   .found = {},
                   .loader = Loader::grub,
                   .loader_fallback = true,
                   .generator = Generator::mkinitcpio,
                   .generator_fallback = true}),
    test::by_name);

// --- the probe on trees -----------------------------------------------------------

const std::string ROOT = MOUNT_ROOT;
// 32 hexadecimal digits, the form of a systemd machine-id. It is used twice and must be the same
// both times: as the content of etc/machine-id and as the directory name on the ESP in the
// endeavour row, because entries count as named by the machine-id when the two agree. As a char
// array it has to be wrapped in a std::string before anything is joined to it with +.
constexpr char MID[] = "0123456789abcdef0123456789abcdef";

// One target as an installer or a later accident would leave it: the files to create, where its
// ESP is, and both results, the log and the choice. Paths are relative to the mounted target and
// have no leading slash, because the test puts the root and a slash in front of them.
struct TreeCase {
    const char *name;
    // A path inside the target, also without a leading slash, and empty when there is no ESP. It
    // decides how a file is described, not just where it is looked for. In limine_beside_grub the
    // ESP is boot/efi, so boot/limine.conf is reported as being on the root; in cachyos the ESP is
    // boot, and the same path is reported as being on the ESP.
    const char *esp; // the layout's
    // "path", "dir/", "link -> target", "path <= content" (else "x\n")
    std::vector<std::string> files;
    // Two lines in each row, the loader first and the generator second. A settled choice is logged
    // as the name with its evidence in brackets. A default is logged as the name, then "by
    // default", a dash, the reason and a full stop, so the log alone shows which kind of choice
    // was made.
    std::vector<std::string> log;
    // Checked besides the log because later code reads the choice from the run and not from the
    // text. The values are the loader, then the generator.
    TargetTools tools;
};

// Kept apart from the ChooseTools class so that its cases, which need root, form a suite of their
// own that can be filtered by name.
class DetectTargetTools : public ::testing::TestWithParam<TreeCase> {};

// Covers the way from files to evidence to choice to log. The decision has its own table above, so
// a case here is worth adding when the reading of the disk matters: a link, the spelling of a
// path, a package's directory name or the content of a file.
TEST_P(DetectTargetTools, LogsWhatItFoundAndWhy)
{
    // Must come before the private mounts, which an ordinary user may not be allowed to set up.
    REQUIRE_ROOT();
    const TreeCase &c = GetParam();
    // The tree is built at the fixed mount point that the probe reads, so each case needs mounts
    // of its own; otherwise files of one case would count as evidence in the next. The lambda
    // captures by reference, so c has to outlive the call, as it does here.
    int rc = test::in_private_mounts([&] {
        // Entries are created in the order given. symlink makes no parent directories, so a row
        // with a link must first create its directory by an entry such as "usr/bin/" or
        // "etc/kernel/install.d/". Plain files are listed without their parents, which are left to
        // the write helper.
        for (const std::string &f : c.files) {
            // Both separators are four characters long, hence the + 4. In "usr/bin/bootctl ->
            // /usr/bin/bootctl" the separator is at 15 and the link's text starts at 19; it is
            // stored as written, so it stays absolute. The order of the tests matters: the arrow
            // wins over a final slash, and the slash over " <= ". So content given after " <= "
            // must not contain " -> " or end in a slash, and an entry must not be empty, because
            // back() needs a last character.
            if (std::size_t arrow = f.find(" -> "); arrow != std::string::npos)
                ASSERT_EQ(
                    symlink(f.substr(arrow + 4).c_str(), (ROOT + "/" + f.substr(0, arrow)).c_str()),
                    0);
            else if (f.back() == '/')
                test::mkdirs(ROOT + "/" + f);
            else if (std::size_t with = f.find(" <= "); with != std::string::npos)
                test::write_file(ROOT + "/" + f.substr(0, with), f.substr(with + 4));
            else
                test::write_file(ROOT + "/" + f,
                                 f == "etc/machine-id" ? std::string(MID) + "\n" : "x\n");
        }
        // Zeroed, so that the ESP's place set below is the one part of the layout the probe is
        // given. What it reports must then come from the tree and not from values an earlier stage
        // would have filled in.
        RepairRun run{};
        // The path is passed as an argument to "%s" and not as the format itself, so a percent
        // sign in it would stay an ordinary character.
        format_text(run.layout.esp, sizeof run.layout.esp, "%s", c.esp);
        // Created once the tree is complete and before the probe starts, so it is in place for
        // both of the lines that are compared.
        test::PostCollector posts;
        // Returns nothing to the test: the choice is left in run.tools and the explanation goes to
        // the log, which is why both are checked.
        detect_target_tools(&run);
        // The whole list is compared, so an extra line fails as much as a missing one. The lines
        // actually posted are added to the message, which helps because the expected texts are
        // long and often differ in a single piece of evidence.
        EXPECT_EQ(posts.log_lines(), c.log) << test::shown(posts.log_lines());
        // Loader and generator are compared one by one, so a failure says which half is wrong.
        // Both are still checked when the log differs, since EXPECT lets the body go on.
        EXPECT_EQ(run.tools.loader, c.tools.loader);
        EXPECT_EQ(run.tools.generator, c.tools.generator);
    });
    // The checks above run inside the private mounts. Their result reaches this test as a code,
    // and 0 is the one value accepted.
    EXPECT_EQ(rc, 0);
}

// Pacman names its database directories name-version-release, so "grub-2:2.12-3" is the grub
// package, while "grub-customizer-5.2.4-1" and "limine-entry-tool-1.2-1" are other packages
// although they start alike. In the install.conf row the first layout= is commented out, the
// second is replaced by the third, and the third loses its leading space and its quotes, leaving
// bls. The archinstall row has kernel-install and a machine-id beside systemd-boot and still gets
// mkinitcpio, because of its preset.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetectTargetTools,
    ::testing::Values(
        // archinstall on UEFI: the ESP at /boot, systemd-boot, mkinitcpio.
        TreeCase{"archinstall",
                 "boot",
                 {"boot/loader/loader.conf", "boot/loader/entries/2024-05-01_10-00-00_linux.conf",
                  "boot/EFI/systemd/systemd-bootx64.efi", "usr/bin/bootctl",
                  "usr/bin/kernel-install", "usr/bin/mkinitcpio", "etc/mkinitcpio.d/linux.preset",
                  "etc/machine-id"},
                 {"  Boot loader: systemd-boot (EFI/systemd/systemd-bootx64.efi on the ESP, "
                  "loader/loader.conf on the ESP, loader entries, bootctl in the target)",
                  "  Initramfs generator: mkinitcpio (/etc/mkinitcpio.d presets, "
                  "/usr/bin/mkinitcpio)"},
                 {Loader::systemd_boot, Generator::mkinitcpio}},
        // The ESP at /efi, kernel-install's entries under the machine-id,
        // dracut doing the images for it.
        TreeCase{"endeavour",
                 "efi",
                 {"efi/loader/loader.conf", std::string("efi/") + MID + "/6.8.1-arch1-1/",
                  "efi/EFI/systemd/systemd-bootx64.efi", "usr/bin/bootctl",
                  "usr/bin/kernel-install", "usr/bin/dracut", "etc/dracut.conf.d/",
                  "etc/machine-id"},
                 {"  Boot loader: systemd-boot (EFI/systemd/systemd-bootx64.efi on the ESP, "
                  "loader/loader.conf on the ESP, bootctl in the target)",
                  "  Initramfs generator: kernel-install (entries named by the machine-id, "
                  "/etc/machine-id with a systemd-boot ESP, /usr/bin/kernel-install)"},
                 {Loader::systemd_boot, Generator::kernel_install}},
        // The same ESP emptied: no entries, no machine-id directory. The
        // distribution's package that runs kernel-install on every update
        // says it is set up; dracut's plug-in makes the initrd.
        TreeCase{"endeavour_esp_emptied",
                 "efi",
                 {"efi/loader/loader.conf", "usr/bin/bootctl", "usr/bin/kernel-install",
                  "usr/bin/dracut", "usr/lib/kernel/install.d/50-dracut.install",
                  "usr/lib/kernel/install.d/90-loaderentry.install", "etc/kernel/cmdline",
                  "etc/machine-id", "var/lib/pacman/local/kernel-install-for-dracut-1.10-1/"},
                 {"  Boot loader: systemd-boot (loader/loader.conf on the ESP, bootctl in the "
                  "target)",
                  "  Initramfs generator: kernel-install (the kernel-install-for-dracut package, "
                  "the dracut plug-in 50-dracut.install, /etc/kernel/cmdline, /etc/machine-id "
                  "with a systemd-boot ESP, /usr/bin/kernel-install)"},
                 {Loader::systemd_boot, Generator::kernel_install}},
        // install.conf read as its shell reads it: the last layout= wins,
        // quotes go. dracut's plug-in masked in /etc no longer calls dracut.
        TreeCase{"install_conf_layout_and_masked_plugin",
                 "efi",
                 {"efi/EFI/systemd/systemd-bootx64.efi", "usr/bin/bootctl",
                  "usr/bin/kernel-install", "usr/bin/dracut",
                  "usr/lib/kernel/install.d/50-dracut.install", "etc/kernel/install.d/",
                  "etc/kernel/install.d/50-dracut.install -> /dev/null",
                  "etc/kernel/install.conf <= # layout=uki\nlayout=other\n layout=\"bls\"\n"},
                 {"  Boot loader: systemd-boot (EFI/systemd/systemd-bootx64.efi on the ESP, "
                  "bootctl in the target)",
                  "  Initramfs generator: kernel-install (/etc/kernel/install.conf (layout=bls), "
                  "plug-ins in /etc/kernel/install.d, /usr/bin/kernel-install)"},
                 {Loader::systemd_boot, Generator::kernel_install}},
        // Without kernel-install, dracut lays out what it would have.
        TreeCase{"kernel_install_gone_dracut_beside_systemd_boot",
                 "efi",
                 {"efi/loader/loader.conf", "usr/bin/bootctl", "usr/bin/dracut",
                  "etc/kernel/install.conf <= layout=bls\n", "etc/machine-id"},
                 {"  Boot loader: systemd-boot (loader/loader.conf on the ESP, bootctl in the "
                  "target)",
                  "  Initramfs generator: dracut (/usr/bin/dracut)"},
                 {Loader::systemd_boot, Generator::dracut}},
        TreeCase{"grub_and_dracut",
                 "boot/efi",
                 {"boot/grub/grub.cfg", "etc/default/grub", "var/lib/pacman/local/grub-2:2.12-3/",
                  "var/lib/pacman/local/grub-customizer-5.2.4-1/", "usr/bin/dracut",
                  "boot/efi/EFI/Tessaline/grubx64.efi"},
                 {"  Boot loader: GRUB (/boot/grub/grub.cfg, /etc/default/grub, the grub "
                  "package)",
                  "  Initramfs generator: dracut (/usr/bin/dracut)"},
                 {Loader::grub, Generator::dracut}},
        // CachyOS: the ESP at /boot holding limine.conf, Limine's package.
        TreeCase{"cachyos",
                 "boot",
                 {"boot/limine.conf", "var/lib/pacman/local/limine-8.6.0-1/",
                  "usr/share/limine/BOOTX64.EFI", "usr/share/limine/limine-bios.sys",
                  "usr/bin/mkinitcpio", "etc/mkinitcpio.d/linux.preset"},
                 {"  Boot loader: Limine (limine.conf on the ESP, the limine package, "
                  "/usr/share/limine)",
                  "  Initramfs generator: mkinitcpio (/etc/mkinitcpio.d presets, "
                  "/usr/bin/mkinitcpio)"},
                 {Loader::limine, Generator::mkinitcpio}},
        // Beside the EFI program, on an ESP at /efi, spelled as FAT lets it be.
        TreeCase{"limine_beside_its_efi_program",
                 "efi",
                 {"efi/efi/Limine/limine.conf", "usr/share/limine/BOOTX64.EFI"},
                 {"  Boot loader: Limine (limine.conf on the ESP, /usr/share/limine)",
                  "  Initramfs generator: mkinitcpio, by default — no initramfs generator found "
                  "in the target's files."},
                 {Loader::limine, Generator::mkinitcpio}},
        TreeCase{"limine_beside_grub",
                 "boot/efi",
                 {"boot/grub/grub.cfg", "boot/limine.conf", "var/lib/pacman/local/limine-8.6.0-1/",
                  "usr/bin/mkinitcpio"},
                 {"  Boot loader: GRUB, by default — both are set up: GRUB (/boot/grub/grub.cfg) "
                  "and Limine (limine.conf on the root, the limine package).",
                  "  Initramfs generator: mkinitcpio (/usr/bin/mkinitcpio)"},
                 {Loader::grub, Generator::mkinitcpio}},
        // Another package named limine-*, and a config under another name.
        TreeCase{"no_limine",
                 "boot",
                 {"var/lib/pacman/local/limine-entry-tool-1.2-1/", "boot/limine.conf.bak",
                  "usr/bin/mkinitcpio"},
                 {"  Boot loader: GRUB, by default — no boot loader found in the target's files.",
                  "  Initramfs generator: mkinitcpio (/usr/bin/mkinitcpio)"},
                 {Loader::grub, Generator::mkinitcpio}},
        // Only grub-customizer in the database, which is not GRUB.
        TreeCase{"nothing",
                 "",
                 {"var/lib/pacman/local/grub-customizer-5.2.4-1/", "etc/mkinitcpio.d/README"},
                 {"  Boot loader: GRUB, by default — no boot loader found in the target's files.",
                  "  Initramfs generator: mkinitcpio, by default — no initramfs generator found "
                  "in the target's files."},
                 {Loader::grub, Generator::mkinitcpio}},
        // A link out of the target is followed as the target would: the
        // live system's own bootctl never counts as the target's.
        TreeCase{"links_resolved_inside",
                 "boot",
                 {"boot/loader/loader.conf", "usr/bin/", "usr/bin/bootctl -> /usr/bin/bootctl"},
                 {"  Boot loader: GRUB, by default — systemd-boot's files are on the ESP, but the "
                  "target has no bootctl.",
                  "  Initramfs generator: mkinitcpio, by default — no initramfs generator found "
                  "in the target's files."},
                 {Loader::grub, Generator::mkinitcpio}}),
    test::by_name);

} // namespace
