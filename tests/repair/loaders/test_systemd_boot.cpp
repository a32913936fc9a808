// systemd-boot's stages: entries parsed as systemd-boot reads them, the
// loader installed by the real bootctl inside the chroot, and entries
// checked and written on small trees as the installers leave them.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "repair/detect.h"
#include "repair/initramfs/generator.h"
#include "repair/loaders/systemd_boot.h"
#include "repair/verify/bls.h"
#include "tests/repair/host_target.h"
#include "tests/support/support.h"

namespace {

// The mount point as a std::string, so paths can be built with +. Layout fields such as esp hold
// names without a leading slash ("boot", "efi"), which is why callers join ROOT + "/" + name.
const std::string ROOT = MOUNT_ROOT;
// Thirty-two hex digits, the form of /etc/machine-id. It serves as that file's content, as the
// directory name kernel-install uses on the ESP, and as the prefix of its entries' file names, so
// the three agree.
constexpr char MID[] = "0123456789abcdef0123456789abcdef";
// Names both the directory below usr/lib/modules and the version directory in kernel-install's
// layout, so an entry's path can be matched to the installed kernel.
constexpr char KV[] = "6.8.1-arch1-1";

// --- entries as text ----------------------------------------------------------------

BlsEntry parse(const std::string &text)
{
    BlsEntry e;
    // The parser takes a FILE*, so the text is read in place from memory instead of from a file on
    // disk. Mode "r" does not write, which makes the const_cast harmless. The stream borrows the
    // string's buffer, so text has to outlive the fclose below; the length passed leaves out the
    // terminating NUL.
    std::FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    parse_bls_entry(fp, &e);
    std::fclose(fp);
    return e;
}

// One entry text and the fields expected from it. The last two members have defaults, so a row
// without a version line or an overflow can stop after options.
struct ParseCase {
    const char *name;
    std::string text;
    std::string linux_path;
    std::vector<std::string> initrds;
    std::string options;
    std::string version = {};
    // Expected to be true when something in the text did not fit the fixed-size entry: one image
    // too many, or a value longer than its field.
    bool cut = false;
};

class LoaderEntryText : public ::testing::TestWithParam<ParseCase> {};

TEST_P(LoaderEntryText, ReadsAsSystemdBootDoes)
{
    const ParseCase &c = GetParam();
    BlsEntry e = parse(c.text);
    EXPECT_EQ(e.linux_path, c.linux_path);
    // Copies only the filled part of the fixed array, so that one comparison covers the number of
    // images and their order, and a failure prints both lists.
    std::vector<std::string> initrds(e.initrds, e.initrds + e.initrd_count);
    EXPECT_EQ(initrds, c.initrds);
    EXPECT_EQ(e.options, c.options);
    EXPECT_EQ(e.version, c.version);
    EXPECT_EQ(e.cut, c.cut);
}

// The last two rows pin the limits. Five images on two lines keep the first four and set cut. The
// long path has 301 characters with its slash; what remains is the slash and BLS_FIELD_SIZE - 2
// letters, which leaves one byte for the NUL. If BLS_FIELD_SIZE grows beyond 301 the value fits
// and the row needs a longer text. In no_linux the efi line must not be taken for a kernel:
// linux_path stays empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoaderEntryText,
    ::testing::Values(
        ParseCase{"archinstall",
                  "# Created by: archinstall\ntitle   Arch Linux (linux)\nlinux   /vmlinuz-linux\n"
                  "initrd  /intel-ucode.img\ninitrd  /initramfs-linux.img\n"
                  "options root=PARTUUID=ab-12 zswap.enabled=0 rw rootfstype=ext4\n",
                  "/vmlinuz-linux",
                  {"/intel-ucode.img", "/initramfs-linux.img"},
                  "root=PARTUUID=ab-12 zswap.enabled=0 rw rootfstype=ext4"},
        ParseCase{"kernel_install",
                  "title      EndeavourOS\nversion    6.8.1-arch1-1\nmachine-id 0123\n"
                  "options    root=UUID=1 rw\nlinux      /0123/6.8.1-arch1-1/linux\n"
                  "initrd     /0123/6.8.1-arch1-1/initrd\n",
                  "/0123/6.8.1-arch1-1/linux",
                  {"/0123/6.8.1-arch1-1/initrd"},
                  "root=UUID=1 rw",
                  "6.8.1-arch1-1"},
        // Tabs, indented comments, trailing blanks, two images on one line,
        // options given twice (joined), a key without value.
        ParseCase{"odd_spacing",
                  "\t# linux /not-this\n  linux\t/vmlinuz-lts  \ninitrd /a.img /b.img\n"
                  "options root=/dev/sda2\noptions quiet\nefi\n",
                  "/vmlinuz-lts",
                  {"/a.img", "/b.img"},
                  "root=/dev/sda2 quiet"},
        ParseCase{"no_linux", "title Windows\nefi /EFI/Microsoft/Boot/bootmgfw.efi\n", "", {}, ""},
        ParseCase{"too_many_initrds",
                  "linux /k\ninitrd /1 /2 /3\ninitrd /4 /5\n",
                  "/k",
                  {"/1", "/2", "/3", "/4"},
                  "",
                  "",
                  true},
        ParseCase{"value_too_long",
                  "linux /" + std::string(300, 'k') + "\n",
                  "/" + std::string(BLS_FIELD_SIZE - 2, 'k'),
                  {},
                  "",
                  "",
                  true}),
    test::by_name);

// An entry's text beside the version and package base of one installed kernel; names says whether
// the entry is for that kernel. An empty pkgbase stands for a kernel that has none.
struct NamesCase {
    const char *name;
    std::string text;
    const char *version;
    const char *pkgbase;
    bool names;
};

class EntryNamesKernel : public ::testing::TestWithParam<NamesCase> {};

TEST_P(EntryNamesKernel, MatchesByVersionPathOrImageName)
{
    const NamesCase &c = GetParam();
    // The text goes through the parser first, so a row also depends on version and linux lines
    // being read as the cases above expect.
    EXPECT_EQ(entry_names_kernel(parse(c.text), c.version, c.pkgbase), c.names);
}

// The rows that expect false guard against loose matching. "6.8.1" is a prefix of the directory
// 6.8.10, so a plain substring search would match wrongly. /vmlinuz-linux-lts starts with
// vmlinuz-linux but belongs to another package. In other_version the file is called linux, the
// same as the pkgbase, and still does not count, since the image name looked for is vmlinuz-linux.
// With an empty pkgbase, /vmlinuz-linux cannot be tied to a kernel at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryNamesKernel,
    ::testing::Values(
        NamesCase{"version_line", "version 6.8.1\nlinux /x\n", "6.8.1", "", true},
        NamesCase{"version_in_path", "linux /id/6.8.1/linux\n", "6.8.1", "", true},
        NamesCase{"other_version", "linux /id/6.8.1/linux\n", "6.8.2", "linux", false},
        NamesCase{"version_prefix_only", "linux /id/6.8.10/linux\n", "6.8.1", "", false},
        NamesCase{"pkgbase", "linux /vmlinuz-linux\n", "6.8.1-arch1-1", "linux", true},
        NamesCase{"other_pkgbase", "linux /vmlinuz-linux-lts\n", "6.6.1", "linux", false},
        NamesCase{"no_pkgbase", "linux /vmlinuz-linux\n", "6.8.1", "", false}),
    test::by_name);

// The possible sources of a kernel command line in order of preference: the text of
// /etc/kernel/cmdline, the options of an old entry, then the root device with its subvolume. An
// empty string means the source is not there.
struct CmdlineCase {
    const char *name;
    const char *etc, *old, *root, *subvolume;
    const char *expected;
};

class ChooseCmdline : public ::testing::TestWithParam<CmdlineCase> {};

TEST_P(ChooseCmdline, TakesTheFirstSourceThere)
{
    const CmdlineCase &c = GetParam();
    // As large as the options field of a parsed entry, so an old entry's options fit without being
    // shortened.
    char out[BLS_OPTIONS_SIZE];
    choose_cmdline(c.etc, c.old, c.root, c.subvolume, out, sizeof out);
    EXPECT_STREQ(out, c.expected);
}

// The first two rows also pass "UUID=r" and "@", to show that a command line found as text is
// taken unchanged, with nothing added from the root. Only the line built from the root gets " rw"
// and, when a subvolume is given, its rootflags: "UUID=r" and "@" give "root=UUID=r rw
// rootflags=subvol=@".
INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseCmdline,
    ::testing::Values(CmdlineCase{"etc_kernel_cmdline", "root=UUID=e rw quiet", "root=UUID=o rw",
                                  "UUID=r", "@", "root=UUID=e rw quiet"},
                      CmdlineCase{"old_entry", "", "root=UUID=o rw splash", "UUID=r", "@",
                                  "root=UUID=o rw splash"},
                      CmdlineCase{"root_uuid", "", "", "UUID=r", "", "root=UUID=r rw"},
                      CmdlineCase{"root_subvolume", "", "", "UUID=r", "@",
                                  "root=UUID=r rw rootflags=subvol=@"}),
    test::by_name);

// --- installing with the real bootctl -------------------------------------------------------

// The copy of systemd-boot that Debian's bootctl installs.
constexpr char SD_EFI[] = "/usr/lib/systemd/boot/efi/systemd-bootx64.efi";

// Gives the reason the bootctl tests cannot run here, or an empty string when they can. The image
// at SD_EFI is needed as well as the program, because the results are compared with it byte for
// byte.
std::string need_bootctl()
{
    return test::first_of({host_target::problem(),
                           test::need_program("bootctl", "systemd (bootctl)"),
                           test::need_file(SD_EFI, "systemd-boot-efi")});
}

// One state of the ESP before the stage, the log it should give and what should be on the ESP
// after it. Both callbacks get the ESP's full path below ROOT and may be left null.
struct InstallCase {
    const char *name;
    const char *esp;
    // Runs once the file systems are mounted, so what it writes lands on the ESP itself.
    std::function<void(const std::string &esp)> prepare = nullptr;
    std::vector<std::string> log; // lines of ours, in order, among bootctl's own output
    // Runs after the stage, while its mounts are still there to be looked at.
    std::function<void(const std::string &esp)> check = nullptr;
    bool xbootldr = false; // /boot a file system of its own, holding entries
};

// Each expected line must come in order; other lines (bootctl's) may lie
// between them.
void expect_in_order(const std::vector<std::string> &actual, const std::vector<std::string> &want)
{
    // Index of the next wanted line, and so also the number found so far. It moves only on a
    // match: with the log A, x, B and wanted A, B it goes 1, 1, 2 and passes; with wanted B, A it
    // stops at 1, because A came before B. Taking the earliest match is enough, as a later one
    // could not leave more lines for the rest.
    std::size_t at = 0;
    for (const std::string &line : actual)
        if (at < want.size() && line == want[at])
            ++at;
    // When the order does not hold, want[at] is the first line that could not be found after the
    // ones before it, which is where to start reading the log.
    EXPECT_EQ(at, want.size()) << "missing from line " << at
                               << " on: " << (at < want.size() ? want[at] : "") << "\nlog:\n"
                               << test::shown(actual);
}

// The command as the stage logs it before running it. The text in more is put straight after the
// ESP path, so it has to bring its own leading space, as " --boot-path=/boot" does. The verb
// "update" with "efi" gives "bootctl update --esp-path=/efi --no-variables 2>&1" after the chroot
// part.
std::string bootctl_line(const char *verb, const std::string &esp, const char *more = "")
{
    return "$ SYSTEMD_RELAX_ESP_CHECKS=1 SYSTEMD_RELAX_XBOOTLDR_CHECKS=1 chroot " + ROOT +
           " bootctl " + verb + " --esp-path=/" + esp + more + " --no-variables 2>&1";
}

bool is_systemd_boot_copy(const std::string &path)
{
    // Existence is checked first, so a missing file answers false instead of being read. The
    // comparison covers the whole content: a cut or altered image does not pass.
    return test::exists(path) && test::read_file(path) == test::read_file(SD_EFI);
}

// Starts with MZ, as EFI programs do, but carries no systemd-boot mark, so the stage has to treat
// it as somebody else's loader and keep it.
const char FOREIGN[] = "MZ another boot loader";

// Expected in each of the install cases, because they are skipped on a live system started in UEFI
// mode. Without firmware variables the stage relies on the fallback path.
const std::vector<std::string> FALLBACK_USED{
    "  The live system was not started in UEFI mode: the firmware's boot entries cannot be read "
    "or written from it.",
    "  The firmware boot entry could not be written: the fallback path EFI/BOOT/BOOTX64.EFI is "
    "used."};

// Follows FALLBACK_USED in the install cases: bootctl install has written the fallback path itself
// by then, so the stage finds the copy in place and has nothing to copy.
const char ALREADY[] =
    "  EFI/BOOT/BOOTX64.EFI is a copy of EFI/systemd/systemd-bootx64.efi already.";

// systemd-boot as an older release would be: the version its section
// carries lowered, which is all bootctl compares.
std::string older_systemd_boot()
{
    std::string image = test::read_file(SD_EFI);
    // The text just before the version in the image. Where it is not found, the image is returned
    // as it was read.
    const std::string mark = "#### LoaderInfo: systemd-boot ";
    std::size_t at = image.find(mark);
    if (at != std::string::npos) {
        std::size_t v = at + mark.size(), end = image.find(' ', v);
        // Overwrites the version in place and keeps its length, so no offset in the image moves.
        // The version ends at the next space: "255.4-1" becomes "1.00000", lower than a current
        // release but still shaped like a version.
        for (std::size_t i = v; i < end; ++i)
            image[i] = i == v ? '1' : (i == v + 1 ? '.' : '0');
    }
    return image;
}

// The table is a local static, built on the first call. That call comes while the tests are being
// registered, so the strings it uses (ROOT, FALLBACK_USED) have to stay defined above the
// registration in this file. The tests hold an index into it, and references to its rows stay
// valid for the whole run.
const std::vector<InstallCase> &install_cases()
{
    static const std::vector<InstallCase> cases{
        {.name = "fresh_esp_at_boot",
         .esp = "boot",
         .log = test::lines({{"  systemd-boot is missing or damaged on the ESP — installing it "
                              "with the target's bootctl.",
                              bootctl_line("install", "boot")},
                             FALLBACK_USED,
                             {ALREADY}}),
         .check =
             [](const std::string &esp) {
                 EXPECT_TRUE(is_systemd_boot_copy(esp + "/EFI/systemd/systemd-bootx64.efi"));
                 EXPECT_TRUE(is_systemd_boot_copy(esp + "/EFI/BOOT/BOOTX64.EFI"));
                 // loader.conf comes from bootctl install, so finding it shows that the real
                 // program ran to the point of setting up the loader directory, beyond copying
                 // images.
                 EXPECT_TRUE(test::exists(esp + "/loader/loader.conf"));
             }},
        // Installed already: refreshed; bootctl update refuses the same
        // version, and the install that follows rewrites it.
        {.name = "installed_is_refreshed",
         .esp = "efi",
         .prepare =
             [](const std::string &esp) {
                 test::mkdirs(esp + "/EFI/systemd");
                 test::write_file(esp + "/EFI/systemd/systemd-bootx64.efi",
                                  test::read_file(SD_EFI));
             },
         .log = test::lines(
             {{"  systemd-boot is on the ESP — refreshing it with the target's bootctl.",
               bootctl_line("update", "efi"),
               "  bootctl update did not finish — installing systemd-boot afresh.",
               bootctl_line("install", "efi")},
              FALLBACK_USED,
              {ALREADY}}),
         .check =
             [](const std::string &esp) {
                 // The image under EFI/systemd was already right before the stage; the fallback
                 // copy is what the install after the refused update adds.
                 EXPECT_TRUE(is_systemd_boot_copy(esp + "/EFI/BOOT/BOOTX64.EFI"));
             }},
        // An older systemd-boot is updated, but update gives up on the
        // other loader at the fallback path; install does not, so that
        // loader is kept aside first.
        {.name = "older_copy_and_foreign_fallback",
         .esp = "boot",
         .prepare =
             [](const std::string &esp) {
                 test::mkdirs(esp + "/EFI/systemd");
                 test::write_file(esp + "/EFI/systemd/systemd-bootx64.efi", older_systemd_boot());
                 test::mkdirs(esp + "/EFI/BOOT");
                 test::write_file(esp + "/EFI/BOOT/BOOTX64.EFI", FOREIGN);
             },
         .log = test::lines(
             {{"  systemd-boot is on the ESP — refreshing it with the target's bootctl.",
               bootctl_line("update", "boot"),
               "  bootctl update did not finish — installing systemd-boot afresh.",
               "  Kept the other loader that was at /boot/EFI/BOOT/BOOTX64.EFI as "
               "/boot/EFI/BOOT/BOOTX64.EFI.bak-loadmend.",
               bootctl_line("install", "boot")},
              FALLBACK_USED,
              {ALREADY}}),
         .check =
             [](const std::string &esp) {
                 // The kept file has to hold the other loader's bytes, which shows that it was put
                 // aside before bootctl install wrote over the path.
                 EXPECT_EQ(test::read_file(esp + "/EFI/BOOT/BOOTX64.EFI.bak-loadmend"), FOREIGN);
                 EXPECT_TRUE(is_systemd_boot_copy(esp + "/EFI/systemd/systemd-bootx64.efi"));
                 EXPECT_TRUE(is_systemd_boot_copy(esp + "/EFI/BOOT/BOOTX64.EFI"));
             }},
        // An extended boot loader partition at /boot beside the ESP.
        {.name = "esp_at_efi_with_xbootldr",
         .esp = "efi",
         .log = test::lines({{"  systemd-boot is missing or damaged on the ESP — installing it "
                              "with the target's bootctl.",
                              bootctl_line("install", "efi", " --boot-path=/boot")},
                             FALLBACK_USED,
                             {ALREADY}}),
         .check =
             [](const std::string &) {
                 // bootctl puts entries.srel on the partition that holds the entries. Finding it
                 // at /boot and not looking at /efi shows that --boot-path reached bootctl.
                 EXPECT_TRUE(test::exists(ROOT + "/boot/loader/entries.srel"));
             },
         .xbootldr = true},
        // A cut image is no systemd-boot: installed afresh. bootctl install
        // overwrites the fallback path, so the other loader there is kept
        // before it runs.
        {.name = "damaged_image_and_foreign_fallback",
         .esp = "boot",
         .prepare =
             [](const std::string &esp) {
                 test::mkdirs(esp + "/EFI/systemd");
                 // Two bytes are enough for the file to exist without being recognised as
                 // systemd-boot. The stage therefore goes straight to install, and the expected
                 // log has no update line.
                 test::write_file(esp + "/EFI/systemd/systemd-bootx64.efi", "MZ");
                 test::mkdirs(esp + "/EFI/BOOT");
                 test::write_file(esp + "/EFI/BOOT/BOOTX64.EFI", FOREIGN);
                 // An earlier repair's backup of yet another loader stays.
                 test::write_file(esp + "/EFI/BOOT/BOOTX64.EFI.bak-loadmend", "MZ earlier");
             },
         .log = test::lines(
             {{"  systemd-boot is missing or damaged on the ESP — installing it with the "
               "target's bootctl.",
               "  Kept the other loader that was at /boot/EFI/BOOT/BOOTX64.EFI as "
               "/boot/EFI/BOOT/BOOTX64.EFI.bak-loadmend.2.",
               bootctl_line("install", "boot")},
              FALLBACK_USED,
              {ALREADY}}),
         .check =
             [](const std::string &esp) {
                 // The plain backup name is taken, so the new backup gets the suffix .2. Both are
                 // read back: the earlier one must be unchanged and the new one must hold the
                 // loader replaced in this run.
                 EXPECT_EQ(test::read_file(esp + "/EFI/BOOT/BOOTX64.EFI.bak-loadmend"),
                           "MZ earlier");
                 EXPECT_EQ(test::read_file(esp + "/EFI/BOOT/BOOTX64.EFI.bak-loadmend.2"), FOREIGN);
                 EXPECT_TRUE(is_systemd_boot_copy(esp + "/EFI/systemd/systemd-bootx64.efi"));
                 EXPECT_TRUE(is_systemd_boot_copy(esp + "/EFI/BOOT/BOOTX64.EFI"));
             }},
    };
    return cases;
}

class InstallSystemdBoot : public ::testing::TestWithParam<std::size_t> {};

TEST_P(InstallSystemdBoot, WithTheTargetsBootctlInTheChroot)
{
    SKIP_UNLESS_READY(need_bootctl());
    // Besides keeping the machine's own boot entries out of reach, this makes the log predictable:
    // the FALLBACK_USED lines depend on a live system that was not started in UEFI mode.
    SKIP_UNLESS_READY(access("/sys/firmware/efi", F_OK) == 0
                          ? "the live system is UEFI: bootctl would write its variables"
                          : "");
    const InstallCase &c = install_cases()[GetParam()];
    // The first callback lays out the target and the second runs the stage on it and checks the
    // result. The value returned has to be 0 for the test to pass.
    int rc = test::in_private_mounts(
        [&] {
            // The order matters: the root has to exist before the ESP can be mounted inside it.
            // With xbootldr a second file system goes to /boot in the same way, beside the ESP at
            // /efi.
            if (!host_target::make() || !host_target::mount_esp(c.esp) ||
                (c.xbootldr && !host_target::mount_esp("boot")))
                return;
            // Made after the mount; a directory made before it would be hidden under the new file
            // system.
            if (c.xbootldr)
                test::mkdirs(ROOT + "/boot/loader/entries");
            if (c.prepare)
                c.prepare(ROOT + "/" + c.esp);
        },
        [&] {
            RepairRun run{};
            // The layout is filled in by hand here, where a full run would have it from earlier
            // steps. The name has no leading slash.
            format_text(run.layout.esp, sizeof run.layout.esp, "%s", c.esp);
            run.layout.boot_separate = c.xbootldr;
            test::PostCollector posts;
            // The seventh of eleven stages, matching the "[7/11]" heading in the whole-target test
            // below.
            Outcome out = install_systemd_boot(&run, StageContext{7, 11});
            // The verdict is ok even though the log says the firmware boot entry could not be
            // written: a loader at the fallback path counts as a finished install.
            EXPECT_EQ(out.verdict, Verdict::ok) << posts.log_text();
            // Checks order and not equality, since bootctl's own messages are in the same log and
            // differ between its releases.
            expect_in_order(posts.log_lines(), c.log);
            if (c.check)
                c.check(ROOT + "/" + c.esp);
        });
    EXPECT_EQ(rc, 0);
}

// The range stops before size(), so a row added to the table is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Cases, InstallSystemdBoot,
                         ::testing::Range<std::size_t>(0, install_cases().size()),
                         [](const auto &tc) {
                             // The name becomes part of the test's name, for which GoogleTest
                             // accepts letters, digits and underscores and requires that no two in
                             // the suite are equal.
                             return std::string(install_cases()[tc.param].name);
                         });

// A FAT ESP as the live system mounts it here, through FUSE: bootctl's
// own check would refuse it, the relaxed one lets the install through.
TEST(InstallSystemdBootOnFat, TheRelaxedCheckTakesAFuseMountedEsp)
{
    // Needs what the other install tests need and, on top of that, the means to make and mount a
    // FAT image.
    SKIP_UNLESS_READY(test::first_of({need_bootctl(), host_target::fat_problem()}));
    SKIP_UNLESS_READY(access("/sys/firmware/efi", F_OK) == 0
                          ? "the live system is UEFI: bootctl would write its variables"
                          : "");
    int rc = test::in_private_mounts([] {
        if (!host_target::make())
            return;
        host_target::FatEsp esp("boot");
        // Without the mount, /boot would be a plain directory and the test would say nothing about
        // a FUSE-mounted ESP, so it ends here.
        if (!esp.mounted())
            return;
        RepairRun run{};
        format_text(run.layout.esp, sizeof run.layout.esp, "boot");
        test::PostCollector posts;
        EXPECT_EQ(install_systemd_boot(&run, StageContext{7, 11}).verdict, Verdict::ok)
            << posts.log_text();
        EXPECT_TRUE(is_systemd_boot_copy(ROOT + "/boot/EFI/systemd/systemd-bootx64.efi"));
        EXPECT_TRUE(is_systemd_boot_copy(ROOT + "/boot/EFI/BOOT/BOOTX64.EFI"));
        // The same bootctl without the relaxed check refuses this ESP.
        int status = -1;
        // The counterpart to the install above. systemd-boot is on this ESP by now, so a failing
        // is-installed cannot come from a missing loader; it comes from the check that the two
        // SYSTEMD_RELAX variables turn off in the stage's command.
        test::sh_output("chroot " + ROOT + " bootctl is-installed --esp-path=/boot >/dev/null 2>&1",
                        &status);
        EXPECT_NE(status, 0);
    });
    EXPECT_EQ(rc, 0);
}

TEST(InstallSystemdBootWithout, AnEspSaysSoAndRunsNothing)
{
    // The zeroed run leaves layout.esp empty, which is how the stage knows that no EFI partition
    // is mounted. It stops before touching the target, so the test needs neither root nor bootctl.
    RepairRun run{};
    test::PostCollector posts;
    Outcome out = install_systemd_boot(&run, StageContext{7, 11});
    EXPECT_EQ(out.verdict, Verdict::warning);
    // Equality with a single line also shows that no bootctl command was logged.
    EXPECT_EQ(posts.log_lines(),
              std::vector<std::string>{
                  "  [WARNING] No EFI partition is mounted — systemd-boot cannot be installed."});
}

// --- entries on trees --------------------------------------------------------------------------

struct EntriesCase {
    const char *name;
    const char *esp;
    bool boot_separate;
    std::vector<std::pair<std::string, std::string>> files; // path below the root, content
    Generator generator;
    std::vector<std::string> log;
    // Expected from the entries stage and again from the counting stage that follows it.
    Verdict verdict;
    // Files to compare after the stage. Rows that leave it empty rely on the exact log alone,
    // which has a "Wrote" line for each entry written.
    std::vector<std::pair<std::string, std::string>> written = {}; // path, whole content
};

const std::vector<EntriesCase> &entries_cases()
{
    // A std::string, so that it can be joined to literals with +. The rows copy what they build
    // from it, so it may go out of scope while the static table stays.
    const std::string id = MID;
    // One-letter contents are enough for kernels and images, as the stage is satisfied with their
    // presence. Paths in entries start at their own partition: boot/vmlinuz-linux on an ESP at
    // /boot is /vmlinuz-linux. In the kernel-install row the two lines of etc/kernel/cmdline,
    // "root=UUID=r rw" and "quiet", are joined into one command line. In the last row there is
    // neither an old entry nor an os-release to take a name from, so the new file is
    // loadmend-linux-lts.conf, and it goes to /boot because the kernel is there.
    static const std::vector<EntriesCase> cases{
        {.name = "working_entry_left_alone",
         .esp = "boot",
         .boot_separate = false,
         .files = {{"boot/loader/entries/arch.conf",
                    "title Arch\nlinux /vmlinuz-linux\ninitrd /initramfs-linux.img\n"},
                   {"boot/vmlinuz-linux", "K"},
                   {"boot/initramfs-linux.img", "I"},
                   {std::string("usr/lib/modules/") + KV + "/pkgbase", "linux\n"}},
         .generator = Generator::mkinitcpio,
         .log = {"  /boot/loader/entries/arch.conf boots /vmlinuz-linux."},
         .verdict = Verdict::ok},
        // archinstall's entry, its image lost: written anew under the same
        // name (the old kept aside), with the fallback and microcode.
        {.name = "archinstall_entry_rewritten",
         .esp = "boot",
         .boot_separate = false,
         .files = {{"boot/loader/entries/2024-05-01_10-00-00_linux.conf",
                    "title Arch Linux (linux)\nlinux /vmlinuz-linux\ninitrd /gone.img\n"
                    "options root=PARTUUID=ab rw\n"},
                   {"boot/vmlinuz-linux", "K"},
                   {"boot/intel-ucode.img", "U"},
                   {"boot/initramfs-linux.img", "I"},
                   {"boot/initramfs-linux-fallback.img", "F"},
                   {std::string("usr/lib/modules/") + KV + "/vmlinuz", "K"},
                   {std::string("usr/lib/modules/") + KV + "/pkgbase", "linux\n"},
                   {"etc/os-release", "PRETTY_NAME=\"Arch Linux\"\nID=arch\n"}},
         .generator = Generator::mkinitcpio,
         .log = {"  [WARNING] /boot/loader/entries/2024-05-01_10-00-00_linux.conf: its initrd "
                 "/gone.img is not on the ESP.",
                 "  No loader entry boots an installed kernel — writing one for each.",
                 "  Kernel command line: root=PARTUUID=ab rw (from an old entry)",
                 "  The old /boot/loader/entries/2024-05-01_10-00-00_linux.conf is kept as "
                 "2024-05-01_10-00-00_linux.conf.bak-loadmend.",
                 "  Wrote /boot/loader/entries/2024-05-01_10-00-00_linux.conf: /vmlinuz-linux on "
                 "the ESP.",
                 "  Wrote /boot/loader/entries/2024-05-01_10-00-00_linux-fallback.conf: "
                 "/vmlinuz-linux on the ESP."},
         .verdict = Verdict::ok,
         .written = {{"boot/loader/entries/2024-05-01_10-00-00_linux.conf",
                      "# Written by Loadmend's repair\ntitle   Arch Linux (linux)\nlinux   "
                      "/vmlinuz-linux\ninitrd  /intel-ucode.img\ninitrd  /initramfs-linux.img\n"
                      "options root=PARTUUID=ab rw\n"},
                     {"boot/loader/entries/2024-05-01_10-00-00_linux-fallback.conf",
                      "# Written by Loadmend's repair\ntitle   Arch Linux (linux, fallback "
                      "initramfs)\nlinux   /vmlinuz-linux\ninitrd  /intel-ucode.img\ninitrd  "
                      "/initramfs-linux-fallback.img\noptions root=PARTUUID=ab rw\n"},
                     {"boot/loader/entries/2024-05-01_10-00-00_linux.conf.bak-loadmend",
                      "title Arch Linux (linux)\nlinux /vmlinuz-linux\ninitrd /gone.img\n"
                      "options root=PARTUUID=ab rw\n"}}},
        // An earlier repair's backup of that entry stays as it is.
        {.name = "earlier_backup_kept",
         .esp = "boot",
         .boot_separate = false,
         .files = {{"boot/loader/entries/arch-linux.conf", "title Arch\nlinux /vmlinuz-gone\n"},
                   {"boot/loader/entries/arch-linux.conf.bak-loadmend", "earlier"},
                   {"boot/vmlinuz-linux", "K"},
                   {"boot/initramfs-linux.img", "I"},
                   {std::string("usr/lib/modules/") + KV + "/pkgbase", "linux\n"},
                   {"etc/os-release", "ID=arch\n"}},
         .generator = Generator::mkinitcpio,
         .log = {"  [WARNING] /boot/loader/entries/arch-linux.conf: its kernel /vmlinuz-gone is "
                 "not on the ESP.",
                 "  No loader entry boots an installed kernel — writing one for each.",
                 "  Kernel command line: root=/dev/lm-test-root rw rootflags=subvol=@ (from the "
                 "root partition)",
                 "  The old /boot/loader/entries/arch-linux.conf is kept as "
                 "arch-linux.conf.bak-loadmend.2.",
                 "  Wrote /boot/loader/entries/arch-linux.conf: /vmlinuz-linux on the ESP."},
         .verdict = Verdict::ok,
         .written = {{"boot/loader/entries/arch-linux.conf.bak-loadmend", "earlier"},
                     {"boot/loader/entries/arch-linux.conf.bak-loadmend.2",
                      "title Arch\nlinux /vmlinuz-gone\n"}}},
        // kernel-install's layout on an ESP at /efi, an entry left for a
        // kernel that is gone: a new one for the installed kernel, its
        // command line from /etc/kernel/cmdline.
        {.name = "kernel_install_entry_for_installed_kernel",
         .esp = "efi",
         .boot_separate = false,
         .files = {{"efi/loader/entries/" + id + "-6.7.0-arch1-1.conf",
                    "version 6.7.0-arch1-1\nlinux /" + id + "/6.7.0-arch1-1/linux\n"},
                   {"efi/" + id + "/6.7.0-arch1-1/linux", "K"},
                   {"efi/" + id + "/" + KV + "/linux", "K"},
                   {"efi/" + id + "/" + KV + "/initrd", "I"},
                   {std::string("usr/lib/modules/") + KV + "/vmlinuz", "K"},
                   {"etc/machine-id", id + "\n"},
                   {"etc/kernel/cmdline", "root=UUID=r rw\nquiet\n"},
                   {"etc/os-release", "PRETTY_NAME=\"EndeavourOS\"\n"}},
         .generator = Generator::kernel_install,
         .log = {"  [WARNING] /efi/loader/entries/" + id + "-6.7.0-arch1-1.conf: its kernel /" +
                     id + "/6.7.0-arch1-1/linux is none of the installed ones in /usr/lib/modules.",
                 "  No loader entry boots an installed kernel — writing one for each.",
                 "  Kernel command line: root=UUID=r rw quiet (from /etc/kernel/cmdline)",
                 "  Wrote /efi/loader/entries/" + id + "-" + KV + ".conf: /" + id + "/" + KV +
                     "/linux on the ESP."},
         .verdict = Verdict::ok,
         .written = {{"efi/loader/entries/" + id + "-" + KV + ".conf",
                      "# Type #1 boot loader entry, written by Loadmend's repair\n"
                      "title      EndeavourOS\nversion    " +
                          std::string(KV) + "\nmachine-id " + id +
                          "\noptions    root=UUID=r rw quiet\nlinux      /" + id + "/" + KV +
                          "/linux\ninitrd     /" + id + "/" + KV + "/initrd\n"}}},
        // The ESP at /efi cannot reach a kernel on the root's /boot.
        {.name = "kernel_out_of_reach",
         .esp = "efi",
         .boot_separate = false,
         .files = {{"boot/vmlinuz-linux", "K"},
                   {"boot/initramfs-linux.img", "I"},
                   {std::string("usr/lib/modules/") + KV + "/pkgbase", "linux\n"}},
         .generator = Generator::mkinitcpio,
         .log = {"  No loader entry boots an installed kernel — writing one for each.",
                 "  Kernel command line: root=/dev/lm-test-root rw rootflags=subvol=@ (from the "
                 "root partition)",
                 "  [WARNING] No entry written for linux: /vmlinuz-linux is on no partition "
                 "systemd-boot reads."},
         .verdict = Verdict::warning},
        // ".." in an entry leads off its partition: the loader cannot
        // follow it, so neither does the check.
        {.name = "entry_leading_off_its_partition",
         .esp = "boot",
         .boot_separate = false,
         .files = {{"boot/loader/entries/arch.conf", "linux /../vmlinuz-linux\n"},
                   {"vmlinuz-linux", "K"},
                   {std::string("usr/lib/modules/") + KV + "/pkgbase", "linux\n"}},
         .generator = Generator::mkinitcpio,
         .log = {"  [WARNING] /boot/loader/entries/arch.conf: its kernel /../vmlinuz-linux is not "
                 "on the ESP.",
                 "  No loader entry boots an installed kernel — writing one for each.",
                 "  Kernel command line: root=/dev/lm-test-root rw rootflags=subvol=@ (from the "
                 "root partition)",
                 "  [WARNING] No entry written for linux: /vmlinuz-linux is on no partition "
                 "systemd-boot reads."},
         .verdict = Verdict::warning},
        // An extended boot partition at /boot beside the ESP at /efi.
        {.name = "xbootldr_at_boot",
         .esp = "efi",
         .boot_separate = true,
         .files = {{"efi/loader/loader.conf", "timeout 3\n"},
                   {"boot/vmlinuz-linux-lts", "K"},
                   {"boot/initramfs-linux-lts.img", "I"},
                   {"usr/lib/modules/6.6.30-1-lts/pkgbase", "linux-lts\n"}},
         .generator = Generator::dracut,
         .log = {"  No loader entry boots an installed kernel — writing one for each.",
                 "  Kernel command line: root=/dev/lm-test-root rw rootflags=subvol=@ (from the "
                 "root partition)",
                 "  Wrote /boot/loader/entries/loadmend-linux-lts.conf: /vmlinuz-linux-lts on the "
                 "/boot."},
         .verdict = Verdict::ok},
    };
    return cases;
}

class LoaderEntriesStage : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LoaderEntriesStage, ChecksAndWritesWhatNoEntryBoots)
{
    // The private mounts need root; the rest of the test is plain file work below ROOT.
    REQUIRE_ROOT();
    const EntriesCase &c = entries_cases()[GetParam()];
    int rc = test::in_private_mounts([&] {
        // The rows name files alone, so write_file is relied on to create the directories above
        // them.
        for (const auto &[path, content] : c.files)
            test::write_file(ROOT + "/" + path, content);
        RepairRequest rq{};
        // A made-up device name. It shows up as root=/dev/lm-test-root in the rows that have
        // neither /etc/kernel/cmdline nor options in an old entry.
        format_text(rq.root, sizeof rq.root, "/dev/lm-test-root");
        RepairRun run{};
        // The run keeps a pointer to the request, so rq has to live as long as run does.
        run.request = &rq;
        run.tools.generator = c.generator;
        run.tools.loader = Loader::systemd_boot;
        format_text(run.layout.esp, sizeof run.layout.esp, "%s", c.esp);
        // Set for every row, but visible only where the command line is built from the root
        // partition, as rootflags=subvol=@. Options taken from an old entry or from
        // /etc/kernel/cmdline stay without it.
        format_text(run.layout.root_subvolume, sizeof run.layout.root_subvolume, "@");
        run.layout.boot_separate = c.boot_separate;
        test::PostCollector posts;
        Outcome out = repair_loader_entries(&run, StageContext{8, 11});
        // The whole log is compared, since here no outside program adds lines of its own.
        EXPECT_EQ(posts.log_lines(), c.log) << test::shown(posts.log_lines());
        EXPECT_EQ(out.verdict, c.verdict);
        // Covers backups as well as new entries, so a row can show that an earlier backup was left
        // as it was.
        for (const auto &[path, content] : c.written)
            EXPECT_EQ(test::read_file(ROOT + "/" + path), content) << path;

        // What the next stage counts is what this one left.
        posts.clear();
        // Uses the same run and the same tree. Where the entries stage ended ok, at least one
        // entry has to boot; where it ended with a warning, none does, and the count has to warn
        // too.
        Outcome counted = count_loader_entries(&run, StageContext{9, 11});
        EXPECT_EQ(counted.verdict, c.verdict) << posts.log_text();
    });
    EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoaderEntriesStage,
                         ::testing::Range<std::size_t>(0, entries_cases().size()),
                         [](const auto &tc) {
                             return std::string(entries_cases()[tc.param].name);
                         });

TEST(CountLoaderEntries, SaysHowManyBootAnInstalledKernel)
{
    REQUIRE_ROOT();
    int rc = test::in_private_mounts([] {
        // Three files, of which two count as entries: a.conf has its kernel, b.conf points to one
        // that is not there, and the backup's name does not end in .conf. This gives "1 of 2" and
        // not "1 of 3".
        test::write_file(ROOT + "/boot/loader/entries/a.conf", "linux /vmlinuz-linux\n");
        test::write_file(ROOT + "/boot/loader/entries/b.conf", "linux /vmlinuz-gone\n");
        test::write_file(ROOT + "/boot/loader/entries/c.conf.bak-loadmend", "linux /x\n");
        test::write_file(ROOT + "/boot/vmlinuz-linux", "K");
        RepairRun run{};
        format_text(run.layout.esp, sizeof run.layout.esp, "boot");
        test::PostCollector posts;
        EXPECT_EQ(count_loader_entries(&run, StageContext{9, 11}).verdict, Verdict::ok);
        EXPECT_EQ(
            posts.log_lines(),
            std::vector<std::string>{"  Loader entries OK — 1 of 2 boots an installed kernel."});
        // Takes away the one kernel an entry could boot. The next count has to look at the tree
        // again and cannot reuse its earlier answer.
        unlink((ROOT + "/boot/vmlinuz-linux").c_str());
        // Without this the line from the first count would still be in the log and the comparison
        // below would fail.
        posts.clear();
        EXPECT_EQ(count_loader_entries(&run, StageContext{9, 11}).verdict, Verdict::warning);
        // The extra parentheses around the vector keep the preprocessor from splitting the macro's
        // arguments at the comma between the two strings.
        EXPECT_EQ(posts.log_lines(),
                  (std::vector<std::string>{
                      "  [WARNING] No loader entry boots an installed kernel.",
                      "  Check that the correct root (and /boot) partition was selected."}));
    });
    EXPECT_EQ(rc, 0);
}

TEST(SystemdBootStages, AreThreeHeadedRows)
{
    const Stage *rows = nullptr;
    // The function points rows at its table and returns the number of rows. It is an ASSERT
    // because the lines below index rows 0 to 2 and must not run with a shorter table.
    ASSERT_EQ(systemd_boot_stages(&rows), 3);
    EXPECT_STREQ(rows[0].heading,
                 "Installing systemd-boot (the target's bootctl, in the chroot)...");
    // The order of the rows is part of what is checked: the loader first, then the entries, and
    // last the count, which reports on what the first two left behind.
    EXPECT_EQ(rows[0].run, install_systemd_boot);
    EXPECT_EQ(rows[1].run, repair_loader_entries);
    EXPECT_EQ(rows[2].run, count_loader_entries);
}

// --- whole targets, with the real tools -------------------------------------------------------

// Detection, then the rows as the stage table runs them, on a target laid
// out as the installer leaves it after its entries and loader were lost.
TEST(SystemdBootTarget, ArchinstallLayoutGetsItsLoaderAndEntryBack)
{
    SKIP_UNLESS_READY(need_bootctl());
    SKIP_UNLESS_READY(access("/sys/firmware/efi", F_OK) == 0
                          ? "the live system is UEFI: bootctl would write its variables"
                          : "");
    int rc = test::in_private_mounts(
        [] {
            // As in the install cases, files are written only after both mounts, so that they end
            // up on the ESP and are not hidden below it.
            if (!host_target::make() || !host_target::mount_esp("boot"))
                return;
            host_target::add_kernel(KV, "linux");
            test::write_file(ROOT + "/boot/vmlinuz-linux", "K");
            test::write_file(ROOT + "/boot/initramfs-linux.img", "I");
            // What is left of the old setup: loader.conf, the kernel and its initramfs. Neither an
            // entry nor a systemd-boot image is written, and detection still has to settle on
            // systemd-boot.
            test::write_file(ROOT + "/boot/loader/loader.conf", "timeout 3\n");
        },
        [] {
            RepairRequest rq{};
            format_text(rq.root, sizeof rq.root, "/dev/lm-test-root");
            RepairRun run{};
            run.request = &rq;
            // Set before detection, which has to look on the ESP for signs of a loader.
            format_text(run.layout.esp, sizeof run.layout.esp, "boot");
            test::PostCollector posts;
            detect_target_tools(&run);
            // A failed ASSERT leaves this callback, so the systemd-boot rows are not run on a
            // target where another loader was detected.
            ASSERT_EQ(run.tools.loader, Loader::systemd_boot) << posts.log_text();
            const Stage *rows = nullptr;
            int count = systemd_boot_stages(&rows);
            // Three rows starting at stage 7 use the numbers 7, 8 and 9; the value returned, 10,
            // is the number the next stage would get.
            EXPECT_EQ(run_stage_rows(&run, rows, count, 7, 11), 10);
            // Outcomes are stored from index 0 in the order the stages ran, independent of the
            // stage numbers shown in the headings.
            for (int i = 0; i < run.stages_run; ++i)
                EXPECT_EQ(run.outcomes[i].verdict, Verdict::ok) << run.outcomes[i].summary;
            // The rows' headings are logged with their number and a leading newline, so the
            // expected strings start with one as well.
            expect_in_order(posts.log_lines(),
                            {"\n[7/11] Installing systemd-boot (the target's bootctl, in the "
                             "chroot)...",
                             "\n[8/11] Checking systemd-boot loader entries...",
                             "  Wrote /boot/loader/entries/arch-linux.conf: /vmlinuz-linux on the "
                             "ESP.",
                             "\n[9/11] Verifying systemd-boot entries...",
                             "  Loader entries OK — 1 of 1 boots an installed kernel."});
            // No subvolume is set in this run, so the command line made from the root partition
            // ends at "rw". There is no microcode or fallback image in /boot either, so the entry
            // has one initrd line and no second entry is expected.
            EXPECT_EQ(
                test::read_file(ROOT + "/boot/loader/entries/arch-linux.conf"),
                "# Written by Loadmend's repair\ntitle   Arch Linux (linux)\nlinux   "
                "/vmlinuz-linux\ninitrd  /initramfs-linux.img\noptions root=/dev/lm-test-root "
                "rw\n");
            EXPECT_TRUE(is_systemd_boot_copy(ROOT + "/boot/EFI/BOOT/BOOTX64.EFI"));
        });
    EXPECT_EQ(rc, 0);
}

// The ESP at /efi with kernel-install's entries: the initramfs stage adds
// the kernel again, and the loader stages find the entry it wrote.
TEST(SystemdBootTarget, KernelInstallLayoutBootsTheEntryItWrites)
{
    // kernel-install is needed as well as bootctl, because the initramfs stage runs it to write
    // the entry that the later stages look for.
    SKIP_UNLESS_READY(
        test::first_of({need_bootctl(), test::need_program("kernel-install", "systemd")}));
    SKIP_UNLESS_READY(access("/sys/firmware/efi", F_OK) == 0
                          ? "the live system is UEFI: bootctl would write its variables"
                          : "");
    int rc = test::in_private_mounts(
        [] {
            if (!host_target::make() || !host_target::mount_esp("efi"))
                return;
            host_target::add_kernel(KV, "linux");
            test::write_file(ROOT + "/etc/machine-id", std::string(MID) + "\n");
            // Asks kernel-install for the layout with one entry file per kernel and its images in
            // a directory named after the machine ID and version.
            test::write_file(ROOT + "/etc/kernel/install.conf", "layout=bls\n");
            test::write_file(ROOT + "/etc/kernel/cmdline", "root=UUID=r rw\n");
            // The machine's own directory on the ESP, below which the kernel and initrd go as
            // /MID/KV/linux and /MID/KV/initrd.
            test::mkdirs(ROOT + "/efi/" + MID);
            test::write_file(ROOT + "/efi/loader/loader.conf", "timeout 3\n");
        },
        [] {
            // Left empty, without a root device: the command line for the entry is given by
            // /etc/kernel/cmdline here.
            RepairRequest rq{};
            RepairRun run{};
            run.request = &rq;
            format_text(run.layout.esp, sizeof run.layout.esp, "efi");
            test::PostCollector posts;
            detect_target_tools(&run);
            ASSERT_EQ(run.tools.loader, Loader::systemd_boot) << posts.log_text();
            // The generator decides how the initramfs stage works. With another one, no entry
            // would be written by kernel-install and the checks below would be about something
            // else.
            ASSERT_EQ(run.tools.generator, Generator::kernel_install) << posts.log_text();
            // Has to run before the loader rows, since it puts the entry and its images on the
            // ESP. It is called directly and not through run_stage_rows, so its verdict is checked
            // here.
            EXPECT_EQ(rebuild_initramfs(&run, StageContext{6, 11}).verdict, Verdict::ok);
            const Stage *rows = nullptr;
            int count = systemd_boot_stages(&rows);
            EXPECT_EQ(run_stage_rows(&run, rows, count, 7, 11), 10);
            for (int i = 0; i < run.stages_run; ++i)
                EXPECT_EQ(run.outcomes[i].verdict, Verdict::ok) << run.outcomes[i].summary;
            // The path as the log shows it, from the target's root and without the mount point.
            // The file name is the machine ID, a dash and the kernel version.
            const std::string entry =
                std::string("/efi/loader/entries/") + MID + "-" + KV + ".conf";
            // The "boots" line is what the entries stage logs for an entry it accepts as it
            // stands, so it shows that kernel-install's own entry passed the check. The count then
            // finds that single entry.
            expect_in_order(posts.log_lines(),
                            {"  " + entry + " boots /" + MID + "/" + KV + "/linux.",
                             "  Loader entries OK — 1 of 1 boots an installed kernel."});
        });
    EXPECT_EQ(rc, 0);
}

} // namespace
