// Limine as a loader of the table: its three rows and its part of the boot
// chain check, run on small targets at the mount root, each in a private
// mount namespace with the live system's firmware mode made up. lsblk,
// blkid and efibootmgr are stand-ins; the target's own limine and entry
// tool are stand-ins run through the real chroot. No Limine package exists
// here, so its files follow its documented layout.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "loadmend.h"
#include "repair/loaders/limine.h"
#include "repair/loaders/loader.h"
#include "tests/repair/host_target.h"
#include "tests/repair/live_firmware.h"
#include "tests/repair/loaders/boot_files.h"
#include "tests/support/support.h"

namespace {

using boot_files::initramfs_image;
using boot_files::kernel_image;
using boot_files::pe_image;
using boot_files::VERSION;
using Files = std::vector<std::pair<std::string, std::string>>; // below the root: content
using Lines = std::vector<std::string>;

// Prefix for each path that lay_out and state_of handle, which is why the path constants below are
// relative and carry no leading slash.
const std::string ROOT = MOUNT_ROOT;
const std::string ESP_GUID = "6a1f0c2e-1d3b-4f5a-8c7d-9e0f1a2b3c4d";
// Given by blkid for vdz2 and written on the kernel command line by cmdline(). GOOD_TREE's fstab
// spells the same UUID out by hand, so a change here has to be made there as well.
const std::string ROOT_UUID = "5f3a1c2e-8b7d-4e6f-9a0b-1c2d3e4f5a6b";
// Read from the live system, not from the target: it is the base that objcopy adds sections to,
// and the cases that need it are skipped when it is absent.
const std::string STUB = "/usr/lib/systemd/boot/efi/linuxx64.efi.stub";

// The three images differ in the text given to pe_image, so comparing a file's content after a run
// tells which loader ended up at that path.
const std::string LIMINE = pe_image("Limine 8.6.0");
const std::string OLD_LIMINE = pe_image("Limine 7.13.3");
const std::string WINDOWS = pe_image("Windows Boot Manager");
// Content of the target's own etc/passwd, laid down in each install case as a tripwire for writes
// that go through a symbolic link.
const std::string PASSWD = "root:x:0:0::/root:/bin/sh\n";

const std::string SHARE_EFI = std::string("usr/share/limine/BOOTX64.EFI");
const std::string SHARE_BIOS = std::string("usr/share/limine/limine-bios.sys");
// Where Limine goes when no firmware entry names another place. With the EFI partition mounted at
// boot, the firmware sees the same file as \EFI\limine\BOOTX64.EFI.
const std::string DEST = "boot/EFI/limine/BOOTX64.EFI";
const std::string FALLBACK = "boot/EFI/BOOT/BOOTX64.EFI";
// The pacman database path carries the version, 8.6.0, in its directory name. The cases leave the
// file itself empty, so nothing can be learned from its content.
const std::string PACKAGE = "var/lib/pacman/local/limine-8.6.0-1/desc";

const std::string NOT_UEFI = "  The live system was not started in UEFI mode: the firmware's boot "
                             "entries cannot be read or written from it.";
const std::string COPIED =
    "  Copied the target's /usr/share/limine/BOOTX64.EFI to /boot/EFI/limine/BOOTX64.EFI.";
// Last wanted line of each install case that expects a warning. It comes after the specific
// reason, and expect_in_order holds the two to that order.
const std::string NOT_FULLY = "[WARNING] Limine was not fully reinstalled — see above. Continuing.";

// Also runs while later constants such as BIOS_ENTRY are being built. Constants in one file are
// initialised from top to bottom, so ROOT_UUID has to stay above them or the command line would be
// made from a string not yet constructed.
std::string cmdline()
{
    return "root=UUID=" + ROOT_UUID + " rw";
}

// dir: where the config's partition keeps the images, "/boot" on a root
// that holds /boot.
std::string linux_entry(const std::string &title, const std::string &kernel = "/vmlinuz-linux",
                        const std::string &dir = "")
{
    // linux_entry("Arch") gives the heading "/Arch" with path boot():/vmlinuz-linux and
    // module_path boot():/initramfs-linux.img. A dir of "/boot" turns the first into
    // boot():/boot/vmlinuz-linux. A caller that puts one more "/" in front gets "//Arch", an entry
    // one level down inside a directory.
    return "/" + title + "\n    protocol: linux\n    path: boot():" + dir + kernel +
           "\n    cmdline: " + cmdline() + "\n    module_path: boot():" + dir +
           "/initramfs-linux.img\n";
}

// Makes a shell script that adds its name and arguments to /ran and then exits with exit_code. Run
// through the chroot, /ran lies in the target, where state_of("ran") finds it. Without arguments
// "$*" is empty but the blank before it stays, hence the expected "limine-update " with a space at
// its end.
std::string stand_in(const std::string &name, int exit_code = 0)
{
    return "#!/bin/sh\necho \"" + name + " $*\" >> /ran\nexit " + std::to_string(exit_code) + "\n";
}

// Turns a case's table into files below ROOT, in table order. The content picks the kind first:
// "-> x" makes a symbolic link to x wherever it lies, and only then does the path decide whether
// the file is executable. It returns void because ASSERT_EQ needs that, and a failed assertion
// leaves only this function, not its caller.
void lay_out(const Files &files)
{
    for (const auto &[path, content] : files) {
        if (content.starts_with("-> ")) {
            const std::string at = ROOT + "/" + path;
            // symlink() makes no parent directories, so they are made first.
            test::mkdirs(at.substr(0, at.rfind('/')));
            // The link text is stored as given and may point at nothing. An absolute one such as
            // /etc/hostname means the target's file inside the chroot but the live system's file
            // when followed from outside, which is the difference the link cases rest on.
            ASSERT_EQ(symlink(content.substr(3).c_str(), at.c_str()), 0) << path;
        } else if (path.starts_with("usr/bin/")) {
            // The chroot has to be able to execute these, so they get mode 0755.
            test::write_file(ROOT + "/" + path, content, 0755);
        } else {
            test::write_file(ROOT + "/" + path, content);
        }
    }
}

// What a file holds, "" when there is none and "-> to" for a link.
std::string state_of(const std::string &relative)
{
    const std::string at = ROOT + "/" + relative;
    struct stat st;
    // lstat looks at the link itself, so a link whose target is missing still counts as present.
    // Any failure reads as "", the same as an empty file, so an expected "" does not tell the two
    // apart.
    if (lstat(at.c_str(), &st) != 0)
        return "";
    if (S_ISLNK(st.st_mode)) {
        char to[512] = {};
        // readlink adds no terminator and returns -1 on failure. The length is therefore taken
        // from n, and a negative n becomes 0 instead of a huge size.
        ssize_t n = readlink(at.c_str(), to, sizeof to - 1);
        return "-> " + std::string(to, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    return test::read_file(at);
}

// Each wanted line in order; others may lie between them.
void expect_in_order(const Lines &actual, const Lines &want)
{
    // Index of the next wanted line, moved on only by a match. Wanting A, B from the log A, x, B
    // ends at 2 and passes; from B, A it ends at 1 and the failure names B. An empty list of
    // wanted lines passes on any log.
    std::size_t at = 0;
    for (const std::string &line : actual)
        if (at < want.size() && line == want[at])
            ++at;
    EXPECT_EQ(at, want.size()) << "missing from line " << at
                               << " on: " << (at < want.size() ? want[at] : "") << "\nlog:\n"
                               << test::shown(actual);
}

// The live system's tools around the target: lsblk names no parent, blkid
// knows the ESP (vdz1) and the root (vdz2), and efibootmgr lists
// dir/listing, each change it is asked for noted in dir/calls and the
// listing then dir/after; a --create exits with create_code.
void stand_ins(const std::string &dir, const std::string &listing, const std::string &after,
               int create_code)
{
    // Succeeds but prints nothing, so the disk that a partition belongs to has to be found without
    // lsblk's help.
    test::write_stub(dir, "lsblk", "exit 0\n");
    // The loop leaves the last argument in d, taken to be the device whatever options stand before
    // it. Names are matched by their ending, and a device other than the two gets exit code 2 and
    // no output.
    test::write_stub(dir, "blkid",
                     "for a; do d=$a; done\ncase $d in\n"
                     "*vdz1) echo PARTUUID=" +
                         ESP_GUID + "; echo TYPE=vfat;;\n*vdz2) echo UUID=" + ROOT_UUID +
                         "; echo TYPE=ext4;;\n*) exit 2;;\nesac\n");
    test::write_file(dir + "/listing", listing);
    test::write_file(dir + "/after", after);
    // Only a call with exactly -v prints the listing; any other is noted in calls first, even one
    // that then fails. A failing --create exits before the cp, so the listing stays as it was. The
    // blanks around $* let --create match in first or last place too. The first successful change
    // already brings in the final listing, so a run that makes two changes sees the end state
    // after the first.
    test::write_stub(dir, "efibootmgr",
                     "if [ \"$*\" = -v ]; then cat '" + dir +
                         "/listing'; exit 0; fi\n"
                         "printf '%s\\n' \"$*\" >> '" +
                         dir +
                         "/calls'\n"
                         "case \" $* \" in *' --create '*) [ " +
                         std::to_string(create_code) + " = 0 ] || exit " +
                         std::to_string(create_code) +
                         ";; esac\n"
                         "cp '" +
                         dir + "/after' '" + dir + "/listing'\n");
}

// Builds one line as efibootmgr -v prints it. entry("0003", false, "Limine", f) starts with
// "Boot0003  Limine", and an active entry has "* " in place of the two blanks. The file part is
// passed on untouched, since the cases use both the File(...) form and the bare path.
std::string entry(const std::string &number, bool active, const std::string &label,
                  const std::string &file)
{
    return "Boot" + number + (active ? "* " : "  ") + label + "\tHD(1,GPT," + ESP_GUID +
           ",0x800,0x100000)/" + file + "\n";
}

// Another system's entry on the same partition. It stands first in BootOrder in each starting
// listing, so Limine's own entry has to be told apart by its file and put ahead of it.
const std::string WINDOWS_ENTRY =
    entry("0000", true, "Windows Boot Manager", "File(\\EFI\\Microsoft\\Boot\\bootmgfw.efi)");

// Builds the run a stage works on, with Limine as its loader. An empty esp stands for a target
// started by BIOS: then no EFI partition device is set either, so the two fields cannot contradict
// each other.
RepairRun run_on(const RepairRequest &rq, const std::string &esp, bool boot_separate = false)
{
    RepairRun run{};
    // Only the address is kept, so the request has to outlive the run. The tests declare rq before
    // run in the same scope for this reason.
    run.request = &rq;
    run.tools.loader = Loader::limine;
    format_text(run.layout.esp, sizeof run.layout.esp, "%s", esp.c_str());
    if (!esp.empty())
        format_text(run.layout.esp_device, sizeof run.layout.esp_device, "/dev/vdz1");
    run.layout.boot_separate = boot_separate;
    return run;
}

// --- the rows ----------------------------------------------------------------------------

TEST(LimineRows, ThreeHeadedRowsAndTheCheck)
{
    const Stage *rows = nullptr;
    // The count is asserted, not just expected, because the lines below index the rows and would
    // read past the end if there were fewer.
    ASSERT_EQ(limine_stages(&rows), 3);
    EXPECT_STREQ(rows[0].heading, "Installing Limine (the target's own files)...");
    EXPECT_EQ(rows[0].run, install_limine);
    EXPECT_STREQ(rows[1].heading, "Updating Limine entries...");
    EXPECT_EQ(rows[1].run, update_limine_entries);
    EXPECT_STREQ(rows[2].heading, "Verifying Limine config...");
    EXPECT_EQ(rows[2].run, count_limine_entries);
    const Stage *table = nullptr;
    // Limine's three rows fill places 0 to 2 of the whole loader table, so the boot chain check,
    // which comes after them, is expected at index 3. Adding a Limine row would shift it.
    ASSERT_EQ(loader_stages(TargetTools{Loader::limine, Generator::mkinitcpio}, &table),
              LOADER_ROWS);
    EXPECT_EQ(table[0].run, install_limine);
    EXPECT_EQ(table[3].run, verify_boot_chain);
    EXPECT_STREQ(loader_driver(Loader::limine).name, "Limine");
}

// --- installing ----------------------------------------------------------------------------

struct InstallCase {
    // Names the test in the output by way of test::by_name. The cases use designated initialisers,
    // which must follow the order of the fields here, so moving a field means reordering the cases
    // that set it.
    const char *name;
    bool live_uefi = false;
    // Mount point of the EFI partition relative to the root; empty for a target started by BIOS.
    std::string esp = "boot";
    Files files = {};
    std::string listing = {}; // what efibootmgr lists
    std::string after = {};   // and after a change
    // Exit code of efibootmgr --create; anything but 0 plays a firmware that refuses the new
    // entry.
    int create_code = 0;
    Lines log = {};         // in this order
    Lines calls = {};       // the changes efibootmgr was asked for
    // An expected "" means the path must not hold anything, which is how the cases show that no
    // file or backup was left behind.
    Files after_files = {}; // state_of each
    std::string ran = {};   // what the target's own programs were run with
    bool ok = true;
};

// googletest finds this by argument type, so it has to stay in the same namespace as InstallCase.
// Without it a failure would print the struct as raw bytes.
void PrintTo(const InstallCase &c, std::ostream *os)
{
    *os << c.name;
}

class InstallLimine : public ::testing::TestWithParam<InstallCase> {};

// The first function prepares the firmware mode and the target, the second runs the stage on it
// and checks the log, the firmware calls and the files. Assertions inside leave only the function
// they stand in, so the result of in_private_mounts is checked as well.
TEST_P(InstallLimine, FromTheTargetsOwnFiles)
{
    SKIP_UNLESS_READY(host_target::problem());
    const InstallCase &c = GetParam();
    int rc = test::in_private_mounts(
        [&] {
            ASSERT_TRUE(test::pretend_live_firmware(c.live_uefi));
            ASSERT_TRUE(host_target::make());
            lay_out(c.files);
        },
        [&] {
            test::TempDir bin;
            stand_ins(bin.path(), c.listing, c.after, c.create_code);
            // Declared after the temporary directory and so destroyed before it: PATH is put back
            // while the directory still exists.
            test::PathPrefix path(bin.path());
            RepairRequest rq{};
            // The partition name is all there is to find the disk from, as lsblk says nothing; the
            // first log line must still name /dev/vdz.
            format_text(rq.root, sizeof rq.root, "/dev/vdz2");
            RepairRun run = run_on(rq, c.esp);
            test::PostCollector posts;
            Outcome out = install_limine(&run, StageContext{7, 11});
            Lines log = posts.log_lines();
            EXPECT_EQ(out.verdict, c.ok ? Verdict::ok : Verdict::warning) << test::shown(log);
            EXPECT_EQ(log.front(), "  Target disk: /dev/vdz");
            expect_in_order(log, c.log);
            EXPECT_EQ(test::split_lines(test::exists(bin / "calls") ? test::read_file(bin / "calls")
                                                                    : ""),
                      c.calls);
            for (const auto &[file, content] : c.after_files)
                EXPECT_EQ(state_of(file), content) << file;
            EXPECT_EQ(state_of("ran"), c.ran);
            // Checked in each case, not only in the one with a link at DEST: a copy written
            // through that link inside the target would have replaced this content.
            EXPECT_EQ(state_of("etc/passwd"), PASSWD) << "a link was followed";
        });
    EXPECT_EQ(rc, 0);
}

const Files UEFI_TARGET = {{SHARE_EFI, LIMINE}, {"etc/passwd", PASSWD}};

// Takes base by value, so the shared constants stay unchanged. The additions go after it and
// nothing is merged: a path named in both lists would be laid out twice, in that order.
Files with(Files base, const Files &more)
{
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// In uefi_registers_an_entry the partition /dev/vdz1 becomes --disk /dev/vdz --part 1, and the
// path below /boot becomes the --loader argument with backslashes. The next case starts from the
// same tree and listing but has --create exit with 5: now the fallback path is needed, so the
// other loader there is moved to .bak-loadmend before Limine takes its place. The first case
// expects no such backup.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallLimine,
    ::testing::Values(
        // No entry can be read or written: the fallback path starts it.
        InstallCase{.name = "bios_live_uses_the_fallback_path",
                    .files = UEFI_TARGET,
                    .log = {NOT_UEFI, COPIED,
                            "  No firmware boot entry starts Limine: the fallback path "
                            "EFI/BOOT/BOOTX64.EFI is used."},
                    .after_files = {{DEST, LIMINE}, {FALLBACK, LIMINE}}},
        // On UEFI an entry is registered, and another loader at the
        // fallback path is left to itself.
        InstallCase{
            .name = "uefi_registers_an_entry",
            .live_uefi = true,
            .files = with(UEFI_TARGET, {{FALLBACK, WINDOWS}}),
            .listing = "BootOrder: 0000\n" + WINDOWS_ENTRY,
            .after = "BootOrder: 0001,0000\n" + WINDOWS_ENTRY +
                     entry("0001", true, "Limine", "File(\\EFI\\limine\\BOOTX64.EFI)"),
            .log = {"$ efibootmgr -v 2>&1", "  No firmware boot entry starts Limine.", COPIED},
            .calls = {"--create --disk /dev/vdz --part 1 --label Limine --loader "
                      "\\EFI\\limine\\BOOTX64.EFI"},
            .after_files = {{DEST, LIMINE}, {FALLBACK, WINDOWS}, {FALLBACK + ".bak-loadmend", ""}}},
        InstallCase{.name = "uefi_entry_cannot_be_written",
                    .live_uefi = true,
                    .files = with(UEFI_TARGET, {{FALLBACK, WINDOWS}}),
                    .listing = "BootOrder: 0000\n" + WINDOWS_ENTRY,
                    .create_code = 5,
                    .log = {"  No firmware boot entry starts Limine.", COPIED,
                            "  The firmware boot entry could not be written: the fallback path "
                            "EFI/BOOT/BOOTX64.EFI is used.",
                            "  Kept the other loader that was at /boot/EFI/BOOT/BOOTX64.EFI as "
                            "/boot/EFI/BOOT/BOOTX64.EFI.bak-loadmend."},
                    .calls = {"--create --disk /dev/vdz --part 1 --label Limine --loader "
                              "\\EFI\\limine\\BOOTX64.EFI"},
                    .after_files = {{DEST, LIMINE},
                                    {FALLBACK, LIMINE},
                                    {FALLBACK + ".bak-loadmend", WINDOWS}}},
        // The system keeps Limine where its entry says; the entry is
        // inactive and last, and goes first, active.
        InstallCase{
            .name = "uefi_entry_where_the_system_keeps_it",
            .live_uefi = true,
            .files = with(UEFI_TARGET, {{"boot/EFI/Limine/limine_x64.efi", OLD_LIMINE}}),
            .listing = "BootOrder: 0000,0003\n" + WINDOWS_ENTRY +
                       entry("0003", false, "Limine", "\\EFI\\Limine\\limine_x64.efi"),
            .after = "BootOrder: 0003,0000\n" + WINDOWS_ENTRY +
                     entry("0003", true, "Limine", "\\EFI\\Limine\\limine_x64.efi"),
            .log = {"  Firmware boot entry Boot0003 (Limine) starts Limine: "
                    "\\EFI\\Limine\\limine_x64.efi",
                    "  Copied the target's /usr/share/limine/BOOTX64.EFI to "
                    "/boot/EFI/Limine/limine_x64.efi.",
                    "  BootOrder before: 0000,0003",
                    "  Firmware boot entry Boot0003 (Limine) is inactive: activating it.",
                    "  Firmware boot entry Boot0003 (Limine) is not first in BootOrder: moving "
                    "it to the front.",
                    "  BootOrder after: 0003,0000"},
            .calls = {"-b 0003 -a", "-o 0003,0000"},
            .after_files = {{"boot/EFI/Limine/limine_x64.efi", LIMINE},
                            {DEST, ""},
                            {FALLBACK, ""}}},
        // Refusals: nothing written, no entry made for what is not there.
        InstallCase{.name = "a_link_where_the_loader_goes",
                    .live_uefi = true,
                    .files = with(UEFI_TARGET, {{DEST, "-> /etc/passwd"}}),
                    .listing = "BootOrder: 0000\n" + WINDOWS_ENTRY,
                    .log = {"  [WARNING] Refusing target /boot/EFI/limine/BOOTX64.EFI: it is a "
                            "symbolic link, or its path leads through one. Limine was not "
                            "reinstalled there.",
                            NOT_FULLY},
                    .after_files = {{DEST, "-> /etc/passwd"}, {FALLBACK, ""}},
                    .ok = false},
        InstallCase{.name = "the_live_systems_files_are_not_the_targets",
                    .live_uefi = true,
                    .files = {{SHARE_EFI, "-> /etc/hostname"}, {"etc/passwd", PASSWD}},
                    .listing = "BootOrder: 0000\n" + WINDOWS_ENTRY,
                    .log = {"  [WARNING] The target has no /usr/share/limine/BOOTX64.EFI (of its "
                            "limine package): Limine was not reinstalled on the EFI partition.",
                            NOT_FULLY},
                    .after_files = {{DEST, ""}, {FALLBACK, ""}},
                    .ok = false},
        // BIOS: limine-bios.sys beside the config, and the target's own
        // limine writes the boot code.
        InstallCase{.name = "bios_beside_the_config",
                    .esp = "",
                    .files = {{SHARE_BIOS, "limine-bios 8.6.0"},
                              {"boot/limine/limine.conf", linux_entry("Arch")},
                              {"usr/bin/limine", stand_in("limine")},
                              {"etc/passwd", PASSWD}},
                    .log = {"  Copied the target's /usr/share/limine/limine-bios.sys to "
                            "/boot/limine/limine-bios.sys.",
                            "$ chroot " + ROOT + " /usr/bin/limine bios-install /dev/vdz 2>&1"},
                    .after_files = {{"boot/limine/limine-bios.sys", "limine-bios 8.6.0"}},
                    .ran = "limine bios-install /dev/vdz\n"},
        InstallCase{.name = "bios_install_fails",
                    .esp = "",
                    .files = {{SHARE_BIOS, "limine-bios 8.6.0"},
                              {"boot/limine.conf", linux_entry("Arch")},
                              {"usr/bin/limine", stand_in("limine", 1)},
                              {"etc/passwd", PASSWD}},
                    .log = {"  [WARNING] limine bios-install had errors — see above.", NOT_FULLY},
                    .ran = "limine bios-install /dev/vdz\n",
                    .ok = false},
        // No config: no place for the stage, so the disk's boot code stays.
        InstallCase{.name = "bios_without_a_config",
                    .esp = "",
                    .files = {{SHARE_BIOS, "limine-bios 8.6.0"},
                              {"usr/bin/limine", stand_in("limine")},
                              {"etc/passwd", PASSWD}},
                    .log = {"  [WARNING] No limine.conf was found: there is no place for "
                            "limine-bios.sys.",
                            "  [WARNING] Limine's BIOS boot code was not written: it would find "
                            "no limine-bios.sys to load.",
                            NOT_FULLY},
                    .ok = false},
        // Started in BIOS mode, the target booting Limine by BIOS too: both.
        InstallCase{.name = "bios_live_and_a_bios_stage_on_the_esp",
                    .files = with(UEFI_TARGET, {{SHARE_BIOS, "limine-bios 8.6.0"},
                                                {"boot/limine.conf", linux_entry("Arch")},
                                                {"boot/limine-bios.sys", "limine-bios 8.5.0"},
                                                {"usr/bin/limine", stand_in("limine")}}),
                    .log = {"  The live system was started in BIOS mode and the target keeps "
                            "limine-bios.sys: Limine is installed for both UEFI and BIOS.",
                            COPIED,
                            "  Copied the target's /usr/share/limine/limine-bios.sys to "
                            "/boot/limine-bios.sys.",
                            "$ chroot " + ROOT + " /usr/bin/limine bios-install /dev/vdz 2>&1"},
                    .after_files = {{DEST, LIMINE},
                                    {FALLBACK, LIMINE},
                                    {"boot/limine-bios.sys", "limine-bios 8.6.0"}},
                    .ran = "limine bios-install /dev/vdz\n"}),
    test::by_name);

// --- the entries and their count ---------------------------------------------------------

TEST(UpdateLimineEntries, TheTargetsToolAndItsVerdict)
{
    SKIP_UNLESS_READY(host_target::problem());
    // ran tells apart two results that are both ok: the tool was run and succeeded, or there was
    // no tool and nothing was run.
    struct Row {
        const char *name;
        Files files;
        Verdict verdict;
        std::string summary;
        std::string ran;
    };
    for (const Row &r : {Row{"tool",
                             {{"usr/bin/limine-update", stand_in("limine-update")}},
                             Verdict::ok,
                             "",
                             "limine-update \n"},
                         Row{"failing_tool",
                             {{"usr/bin/limine-update", stand_in("limine-update", 2)}},
                             Verdict::warning,
                             "limine-update had errors.",
                             "limine-update \n"},
                         Row{"no_tool", {}, Verdict::ok, "", ""}}) {
        // Each row gets its own private mounts, so what one row's tool wrote to ran cannot show up
        // in the next; the last row depends on this, as it expects nothing there.
        int rc = test::in_private_mounts([&] {
            ASSERT_TRUE(test::pretend_live_firmware(false));
            ASSERT_TRUE(host_target::make());
            lay_out(r.files);
            RepairRequest rq{};
            RepairRun run = run_on(rq, "boot");
            test::PostCollector posts;
            Outcome out = update_limine_entries(&run, StageContext{8, 11});
            EXPECT_EQ(out.verdict, r.verdict) << r.name << "\n" << posts.log_text();
            // The summary is checked besides the verdict: empty on success and when there is no
            // tool, and naming the tool when it exits with 2.
            EXPECT_STREQ(out.summary, r.summary.c_str()) << r.name;
            EXPECT_EQ(state_of("ran"), r.ran) << r.name;
        });
        EXPECT_EQ(rc, 0) << r.name;
    }
}

// Filled by position, so the order of the fields matters. verdict comes last with a default, which
// lets the good cases leave it out.
struct CountCase {
    const char *name;
    Files files;
    Lines log;
    Verdict verdict = Verdict::ok;
};

void PrintTo(const CountCase &c, std::ostream *os)
{
    *os << c.name;
}

class CountLimineEntries : public ::testing::TestWithParam<CountCase> {};

TEST_P(CountLimineEntries, AsGrubsMenuIsCounted)
{
    REQUIRE_ROOT();
    const CountCase &c = GetParam();
    int rc = test::in_private_mounts([&] {
        ASSERT_TRUE(test::pretend_live_firmware(false));
        // These files are the whole target: no host target is made here, as there is no program of
        // the target to run.
        lay_out(c.files);
        RepairRequest rq{};
        format_text(rq.root, sizeof rq.root, "/dev/lm-test-root");
        RepairRun run = run_on(rq, "boot");
        test::PostCollector posts;
        Outcome out = count_limine_entries(&run, StageContext{9, 11});
        // The whole log has to match, not just some lines in order, so an additional message fails
        // the case.
        EXPECT_EQ(posts.log_lines(), c.log) << test::shown(posts.log_lines());
        EXPECT_EQ(out.verdict, c.verdict);
    });
    EXPECT_EQ(rc, 0);
}

// Advice that follows the specific warning in each case below that ends with one.
const std::string CHECK_PARTITIONS =
    "  Check that the correct root (and /boot) partition was selected.";

// In a_directory_of_entries "/+Arch" only opens a directory, "//linux" and "//fallback" inside it
// count, and "/Other" with multiboot2 does not, which gives 2. A config under the name
// limine.conf.pacsave is not taken for limine.conf. In old_config_under_limine_8 the version comes
// from the package directory, limine-8.6.0-1. The last case has a protocol but no path, so its
// entry counts for nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, CountLimineEntries,
    ::testing::Values(
        CountCase{"one_entry",
                  {{"boot/limine.conf", "timeout: 3\n" + linux_entry("Arch")}},
                  {"  /boot/limine.conf OK — 1 boot entry found."}},
        // Directories boot nothing themselves; an unknown protocol is not
        // counted.
        CountCase{"a_directory_of_entries",
                  {{"boot/EFI/limine/limine.conf",
                    "/+Arch\n/" + linux_entry("linux") + "/" + linux_entry("fallback") +
                        "/Other\n    protocol: multiboot2\n    path: boot():/x\n"}},
                  {"  /boot/EFI/limine/limine.conf OK — 2 boot entries found."}},
        CountCase{"no_config",
                  {{"boot/limine.conf.pacsave", linux_entry("Arch")}},
                  {"  [WARNING] no limine.conf was found where Limine looks: Limine has no menu "
                   "to boot from.",
                   CHECK_PARTITIONS},
                  Verdict::warning},
        CountCase{"old_config_under_limine_8",
                  {{"boot/limine.cfg", ":Arch\n    PROTOCOL=linux\n"}, {PACKAGE, ""}},
                  {"  [WARNING] /boot/limine.cfg is an old limine.cfg, which Limine 8 no longer "
                   "reads: it will find no config.",
                   CHECK_PARTITIONS},
                  Verdict::warning},
        CountCase{"nothing_to_start",
                  {{"boot/limine.conf", "/Arch\n    protocol: linux\n"}},
                  {"  [WARNING] /boot/limine.conf offers no entry that boots a kernel or an EFI "
                   "program: Limine has nothing to start.",
                   CHECK_PARTITIONS},
                  Verdict::warning}),
    test::by_name);

// --- the boot chain check ------------------------------------------------------------------

struct ChainCase {
    const char *name;
    std::string esp = "boot";
    Files files;
    bool uki = false; // boot/EFI/Linux/arch.efi made with objcopy from the sections below
    // Only "good" puts an .initrd section into the image; any other value leaves it out.
    std::string uki_initrd = "good"; // good, none
    std::string disk_code = {};      // BIOS: the first bytes of the disk image
    Lines log = {};                  // in this order
    // How many problems the check has to count; first is the text of the one it meets first, and
    // stays empty when there are none.
    int problems = 0;
    std::string first = {};
};

void PrintTo(const ChainCase &c, std::ostream *os)
{
    *os << c.name;
}

// A tree the check finds nothing wrong with, so a case that changes one thing gets just the
// problem that change causes. Its parts depend on each other: the modules directory bears the
// version that the kernel image reports, and the fstab line names ROOT_UUID.
const Files GOOD_TREE = {{"etc/fstab", "UUID=5f3a1c2e-8b7d-4e6f-9a0b-1c2d3e4f5a6b / ext4 rw 0 1\n"},
                         {"usr/lib/modules/" + VERSION + "/modules.dep", ""},
                         {"boot/vmlinuz-linux", kernel_image()},
                         {"boot/initramfs-linux.img", initramfs_image()},
                         {PACKAGE, ""}};

// Limine at both places. The chain cases run with no firmware entries to read, so the copy at the
// fallback path is what makes an EFI tree bootable; with another loader there the check reports a
// problem.
const Files UEFI_LOADER = {{DEST, LIMINE}, {FALLBACK, LIMINE}};

// An init the boot chain check can start in the chroot: the static busybox
// as /sbin/init and /bin/sh.
void runnable_init()
{
    // The target holds no shared libraries, so only a static binary can start in it. Busybox picks
    // its role from the name it is called by, which lets one file serve as both sh and init.
    test::write_file(ROOT + "/bin/busybox", test::read_file("/bin/busybox"), 0755);
    for (const char *link : {"/bin/sh", "/sbin/init"}) {
        // Cuts the link's path at its last slash to get the directory: "/sbin/init" gives "/sbin".
        test::mkdirs(ROOT + std::string(link).substr(0, std::string(link).rfind('/')));
        // The link text has no ROOT in it, because it is resolved inside the chroot, where the
        // binary is /bin/busybox.
        ASSERT_EQ(symlink("/bin/busybox", (ROOT + link).c_str()), 0) << link;
    }
}

class LimineBootChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(LimineBootChain, ItsPartOfTheCheck)
{
    REQUIRE_ROOT();
    SKIP_UNLESS_READY(test::need_file("/bin/busybox", "busybox-static"));
    const ChainCase &c = GetParam();
    // Only the cases with a unified kernel image need the stub, objcopy and cpio, so the others
    // still run on a system without them.
    if (c.uki)
        SKIP_UNLESS_READY(test::first_of({test::need_file(STUB, "systemd-boot-efi"),
                                          test::need_program("objcopy", "binutils"),
                                          test::need_program("cpio", "cpio")}));
    int rc = test::in_private_mounts(
        [&] {
            ASSERT_TRUE(test::pretend_live_firmware(false));
            lay_out(c.files);
            runnable_init();
            if (c.uki) {
                const std::string d = ROOT + "/tmp/uki";
                test::mkdirs(d + "/tree");
                // The single file in the archive. The archive itself is written beside tree, not
                // into it, so find cannot pick it up.
                test::write_file(d + "/tree/init", "#!/bin/sh\n", 0755);
                test::write_file(d + "/osrel", "PRETTY_NAME=\"Arch Linux\"\n");
                test::write_file(d + "/cmdline", cmdline() + "\n");
                test::write_file(d + "/linux", kernel_image());
                // Each added section gets an address of its own, far enough from the next that
                // they do not overlap: .osrel has 0x100000 bytes before .cmdline starts, and
                // .linux has 0x1000000 before .initrd. A larger kernel image would need the last
                // address moved up.
                std::string sections = "--add-section .osrel=" + d +
                                       "/osrel --change-section-vma .osrel=0x1000000 "
                                       "--add-section .cmdline=" +
                                       d +
                                       "/cmdline --change-section-vma .cmdline=0x1100000 "
                                       "--add-section .linux=" +
                                       d + "/linux --change-section-vma .linux=0x2000000 ";
                if (c.uki_initrd == "good")
                    sections += "--add-section .initrd=" + d +
                                "/initrd --change-section-vma .initrd=0x3000000 ";
                // Starts as a failure, so the assertion below cannot pass on a status that was
                // never set.
                int status = -1;
                // Errors are sent to the same output, so said explains a failed build. The
                // commands are joined with && and the first failure stops the rest; cpio ends its
                // pipeline, so its exit code is the one that counts there.
                std::string said = test::sh_output(
                    "exec 2>&1; cd " + d + "/tree && find . | cpio --quiet -o -H newc > " + d +
                        "/initrd && mkdir -p " + ROOT + "/boot/EFI/Linux && objcopy " + sections +
                        STUB + " " + ROOT + "/boot/EFI/Linux/arch.efi",
                    &status);
                ASSERT_EQ(status, 0) << said;
            }
        },
        [&] {
            test::TempDir bin;
            stand_ins(bin.path(), "", "", 0);
            test::PathPrefix path(bin.path());
            RepairRequest rq{};
            std::string disk = bin / "disk";
            if (c.esp.empty()) {
                // The disk is an ordinary file: the case's first bytes and then 1 MiB of zeros, so
                // reading the boot code never meets the end of the file. With no disk_code the
                // start is all zeros, which the check has to call empty.
                test::write_file(disk, c.disk_code + std::string(1 << 20, '\0'));
                // The root is named as partition 2 of that file, ".../disk2", so taking off the
                // number leads back to the disk image. No file of that name is made.
                format_text(rq.root, sizeof rq.root, "%s2", disk.c_str());
                // The root's identity as blkid would give it.
                test::write_stub(bin.path(), "blkid",
                                 "echo UUID=" + ROOT_UUID + "; echo TYPE=ext4\n");
            } else {
                format_text(rq.root, sizeof rq.root, "/dev/vdz2");
            }
            RepairRun run = run_on(rq, c.esp);
            test::PostCollector posts;
            // The return value is not looked at: what the check found is kept in run.boot, and
            // that is compared below.
            verify_boot_chain(&run, StageContext{10, 11});
            Lines log = posts.log_lines();
            expect_in_order(log, c.log);
            EXPECT_TRUE(run.boot.checked);
            EXPECT_EQ(run.boot.problems, c.problems) << test::shown(log);
            // The disk's path lies in a temporary directory and is not known when the table is
            // written, so the six characters {DISK} are replaced with it here.
            std::string first = c.first;
            if (std::size_t at = first.find("{DISK}"); at != std::string::npos)
                first.replace(at, 6, disk);
            // run.boot.first is a buffer of fixed size with a terminator, so the expected text is
            // cut to the same length. Otherwise a long temporary path could fail the case though
            // the message is right.
            EXPECT_EQ(std::string(run.boot.first), first.substr(0, VERDICT_SIZE - 1));
        });
    EXPECT_EQ(rc, 0);
}

// On the root, which holds /boot.
const std::string BIOS_ENTRY = linux_entry("Arch Linux", "/vmlinuz-linux", "/boot");

// The lengths are given because the text holds zero bytes, at which a plain string would end. The
// 32 characters start at 3 + 96 = 99 and end before 131, well within the 440 bytes the check looks
// at.
const std::string GRUB_CODE = std::string("\xeb\x63\x90", 3) + std::string(0x60, '\0') +
                              std::string("GRUB \0Geom\0Hard Disk\0Read\0 Error", 32);

// Code that is neither empty nor GRUB's adds no problem, as bios_code_not_confirmed shows with its
// count of 0. In bios_without_code_or_stage both the boot code and limine-bios.sys are absent,
// which makes 2, and the disk's code has to be the one reported first. In
// an_entry_without_its_kernel, boot():/vmlinuz-lts is looked for at /boot/vmlinuz-lts, because the
// EFI partition is mounted at /boot.
INSTANTIATE_TEST_SUITE_P(
    Trees, LimineBootChain,
    ::testing::Values(
        ChainCase{.name = "uefi_good",
                  .files = with(with(GOOD_TREE, UEFI_LOADER),
                                {{"boot/limine.conf", linux_entry("Arch Linux")}}),
                  .log = {"  [OK] /boot/vmlinuz-linux is a kernel image, version " + VERSION,
                          "  [OK] /boot/initramfs-linux.img is an initramfs image",
                          "  [OK] the entry \"Arch Linux\" mounts root=UUID=" + ROOT_UUID +
                              ", the chosen root",
                          "  [OK] EFI/limine/BOOTX64.EFI on the EFI partition is an EFI program",
                          "  [OK] no firmware boot entry was read, but the fallback loader "
                          "EFI/BOOT/BOOTX64.EFI is present",
                          "  [OK] /etc/fstab mounts / from UUID=" + ROOT_UUID + " (/dev/vdz2)"}},
        ChainCase{.name = "the_fallback_path_starts_another_loader",
                  .files = with(GOOD_TREE, {{"boot/limine.conf", linux_entry("Arch Linux")},
                                            {DEST, LIMINE},
                                            {FALLBACK, WINDOWS}}),
                  .problems = 1,
                  .first = "no firmware boot entry points at \\EFI\\limine\\BOOTX64.EFI and the "
                           "fallback loader EFI/BOOT/BOOTX64.EFI is another loader: the firmware "
                           "will start that one, not Limine"},
        ChainCase{.name = "an_entry_without_its_kernel",
                  .files = with(with(GOOD_TREE, UEFI_LOADER),
                                {{"boot/limine.conf", linux_entry("Arch Linux", "/vmlinuz-lts")}}),
                  .problems = 1,
                  .first = "/boot/vmlinuz-lts is missing: this entry cannot boot"},
        ChainCase{.name = "a_unified_kernel_image",
                  .files = with(with(GOOD_TREE, UEFI_LOADER),
                                {{"boot/limine.conf", "/Arch Linux (UKI)\n    protocol: efi\n"
                                                      "    path: boot():/EFI/Linux/arch.efi\n"}}),
                  .uki = true,
                  .log = {"  [OK] /boot/EFI/Linux/arch.efi is an EFI program with a kernel in "
                          "it, a unified kernel image",
                          "  [OK] /boot/EFI/Linux/arch.efi holds kernel " + VERSION +
                              ", a whole initramfs and root=UUID=" + ROOT_UUID}},
        ChainCase{.name = "a_unified_kernel_image_without_its_initramfs",
                  .files = with(with(GOOD_TREE, UEFI_LOADER),
                                {{"boot/limine.conf", "/Arch Linux (UKI)\n    protocol: efi\n"
                                                      "    path: boot():/EFI/Linux/arch.efi\n"}}),
                  .uki = true,
                  .uki_initrd = "none",
                  .problems = 1,
                  .first = "/boot/EFI/Linux/arch.efi has no .initrd section: this entry cannot "
                           "boot"},
        // BIOS: the disk's boot code, and the stage it loads.
        ChainCase{.name = "bios_code_not_confirmed",
                  .esp = "",
                  .files = with(GOOD_TREE, {{"boot/limine.conf", BIOS_ENTRY},
                                            {"boot/limine-bios.sys", "limine-bios"}}),
                  .disk_code = std::string("\xfa\x31\xc0\x8e\xd8", 5),
                  .log = {"  [OK] /boot/vmlinuz-linux is a kernel image, version " + VERSION,
                          "  [OK] /boot/limine-bios.sys is Limine's BIOS stage"}},
        ChainCase{.name = "bios_code_is_grubs",
                  .esp = "",
                  .files = with(GOOD_TREE, {{"boot/limine.conf", BIOS_ENTRY},
                                            {"boot/limine-bios.sys", "limine-bios"}}),
                  .disk_code = GRUB_CODE,
                  .problems = 1,
                  .first = "the first 440 bytes of {DISK} hold GRUB's boot code: the BIOS will "
                           "start GRUB, not Limine"},
        ChainCase{.name = "bios_without_code_or_stage",
                  .esp = "",
                  .files = with(GOOD_TREE, {{"boot/limine.conf", BIOS_ENTRY}}),
                  .problems = 2,
                  .first = "the first 440 bytes of {DISK} are empty: the BIOS will find nothing "
                           "to boot"}),
    test::by_name);

} // namespace
