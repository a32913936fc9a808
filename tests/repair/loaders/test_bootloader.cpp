// Stages 7 to 9 with stand-in lsblk, grub-install, mkdir and chroot on PATH
// that record their arguments and fail on demand, and grub.cfg fixtures.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "repair/loaders/grub.h"
#include "repair/target/disk.h"
#include "repair/repair.h"
#include "repair/loaders/systemd_boot.h"
#include "tests/repair/live_firmware.h"
#include "tests/support/support.h"

using test::PostCollector;
using test::TempDir;

namespace {

using Lines = std::vector<std::string>;

// The macro must expand to a string literal, because adjacent literals are joined here. The
// closing slash lets a case append a bare file name.
const std::string FIXTURES = LOADMEND_SOURCE_DIR "/tests/repair/loaders/grub/";

// A stand-in that writes its arguments, one a line, to DIR/NAME.args, then
// runs the rest of its body.
void write_recorder(const TempDir &dir, const std::string &name, const std::string &rest)
{
    // printf repeats its format for each argument, giving one line per argument, so an argument
    // holding a line break would be read back as two. The redirection truncates the file, so only
    // the last run is kept. Recording comes before the extra body, so the arguments are on disk
    // even when that body exits with an error. The directory stands in single quotes and must hold
    // none itself.
    test::write_stub(dir.path(), name,
                     "printf '%s\\n' \"$@\" > '" + dir / (name + ".args") + "'\n" + rest);
}

// Arguments of the stand-in's last run; nullopt when it never ran.
std::optional<Lines> recorded_args(const TempDir &dir, const std::string &name)
{
    std::string path = dir / (name + ".args");
    if (!test::exists(path))
        return std::nullopt;
    return test::split_lines(test::read_file(path));
}

// lsblk that prints the bytes of DIR/lsblk.out and nothing else.
void write_lsblk(const TempDir &dir, const std::string &output)
{
    // The answer goes through a file and cat instead of into the script's text, so quotes, $(...)
    // or a missing final line break reach the reader unchanged.
    test::write_file(dir / "lsblk.out", output);
    write_recorder(dir, "lsblk", "cat '" + dir / "lsblk.out" + "'\n");
}

// Works in dir while alive.
class InDir {
  public:
    // An empty old_ means there is nowhere to go back to. It is set when the old directory cannot
    // be read (a path too long for the buffer included) or when the change itself fails, and the
    // destructor then does nothing. Declare an InDir after the TempDir it enters: destruction runs
    // in reverse, so the process leaves the directory before the TempDir's own destructor runs.
    explicit InDir(const std::string &dir)
    {
        if (!getcwd(old_, sizeof old_) || chdir(dir.c_str()) != 0)
            old_[0] = '\0';
    }
    ~InDir()
    {
        // The result is tested only so that it counts as used; a destructor has no way to report
        // that the return failed.
        if (old_[0] && chdir(old_) != 0) {
        }
    }
    // A copy would change the directory back a second time, at a moment nobody chose.
    InDir(const InDir &) = delete;
    InDir &operator=(const InDir &) = delete;

  private:
    char old_[4096];
};

// Runs resolve_target_disk in a child whose descriptors are all taken, so
// that the query's pipe cannot be made.
std::string resolve_without_descriptors(const std::string &root)
{
    // The pipe is made before the child uses up its descriptors. A lowered limit does not close
    // descriptors that are already open, so the child can still send its answer through this one.
    int out[2];
    if (pipe(out) != 0)
        return "pipe failed";
    // Buffered output is written out before the fork, so the child inherits no copy that could
    // appear twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        // The limit is lowered in the child alone, which keeps the test process usable. With at
        // most 64 descriptors the loop below ends quickly, when open fails because none is left.
        struct rlimit lim = {64, 64};
        setrlimit(RLIMIT_NOFILE, &lim);
        while (open("/dev/null", O_RDONLY) >= 0) {
        }
        char disk[DEVICE_PATH_SIZE];
        resolve_target_disk(root.c_str(), disk);
        // The bytes are sent without a line break or closing zero, so the parent reads exactly the
        // resolved path.
        ssize_t n = write(out[1], disk, std::strlen(disk));
        // _exit skips static destructors and exit handlers, which belong to the parent's test run
        // and must not run twice.
        _exit(n >= 0 ? 0 : 1);
    }
    // The parent's copy of the write end has to go first: while it is open, reading to the end
    // would never see the end and the test would hang.
    close(out[1]);
    std::string disk = test::read_to_end(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return disk;
}

// --- resolve_target_disk ---------------------------------------------------

struct DiskCase {
    // The cases below use designated initialisers, which must follow the order of declaration, so
    // moving a field here means reordering it in every case that names it.
    const char *name;
    std::string root;
    std::string lsblk_out = {}; // empty: lsblk is silent
    // The full expected path, /dev/ included, whether it comes from lsblk's answer or from the
    // root's name.
    std::string disk;
    bool queried = true;         // lsblk is asked, with the root as one word
    bool no_descriptors = false; // the query cannot be started
};

class ResolveTargetDisk : public ::testing::TestWithParam<DiskCase> {};

TEST_P(ResolveTargetDisk, AsksLsblkThenFallsBackToTheName)
{
    const DiskCase &c = GetParam();
    TempDir dir;
    write_lsblk(dir, c.lsblk_out);
    test::PathPrefix path(dir.path());
    PostCollector posts;

    std::string disk;
    if (c.no_descriptors) {
        // This call runs in a forked child, but lsblk's argument file is on disk, so the check
        // below would still notice a query started there.
        disk = resolve_without_descriptors(c.root);
    } else {
        char buf[DEVICE_PATH_SIZE];
        std::memset(buf, 'x', sizeof buf); // whatever was there must not leak in
        resolve_target_disk(c.root.c_str(), buf);
        disk = buf;
    }
    EXPECT_EQ(disk, c.disk);
    // The list is compared as a whole: a root with quotes, semicolons or $(...) that the shell had
    // split or expanded would give other elements than the single third one expected here.
    if (c.queried)
        EXPECT_EQ(recorded_args(dir, "lsblk"), (Lines{"-no", "PKNAME", c.root}));
    else
        EXPECT_EQ(recorded_args(dir, "lsblk"), std::nullopt);
    EXPECT_TRUE(posts.posts().empty()) << "the disk query is never logged";
}

// Each quote becomes four bytes, so this root's query does not fit 256 bytes.
const std::string many_quotes = "/dev/" + std::string(55, '\'') + "1";

// The silent cases pin down the fallback: trailing digits go, then a p that follows a digit.
// /dev/nvme0n1p2 loses 2 and then p, while /dev/sdp3 loses only 3, because its p follows a d.
// Where no query may run, lsblk would answer sdz, so a query made by mistake shows as /dev/sdz. In
// many_quotes the 55 quotes take 220 bytes once escaped, and the other six bytes of the root bring
// that to 226 before any command words. The 63-byte name makes a path of 68 bytes, so
// DEVICE_PATH_SIZE must be at least 69.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveTargetDisk,
    ::testing::Values(
        DiskCase{.name = "nvme_answered",
                 .root = "/dev/nvme0n1p2",
                 .lsblk_out = "nvme0n1\n",
                 .disk = "/dev/nvme0n1"},
        DiskCase{.name = "answer_without_line_break",
                 .root = "/dev/sda2",
                 .lsblk_out = "sdb",
                 .disk = "/dev/sdb"},
        DiskCase{.name = "nvme_silent", .root = "/dev/nvme0n1p2", .disk = "/dev/nvme0n1"},
        DiskCase{.name = "sata_silent", .root = "/dev/sda3", .disk = "/dev/sda"},
        DiskCase{.name = "mmc_silent", .root = "/dev/mmcblk0p1", .disk = "/dev/mmcblk0"},
        DiskCase{.name = "loop_silent", .root = "/dev/loop0p1", .disk = "/dev/loop0"},
        // A disk whose name ends in p keeps it.
        DiskCase{.name = "sdp_silent", .root = "/dev/sdp3", .disk = "/dev/sdp"},
        DiskCase{.name = "sdp_whole_disk", .root = "/dev/sdp", .disk = "/dev/sdp"},
        DiskCase{.name = "p_after_digit_without_number",
                 .root = "/dev/nvme0n1p",
                 .disk = "/dev/nvme0n1"},
        DiskCase{.name = "whole_disk_unchanged", .root = "/dev/sda", .disk = "/dev/sda"},
        DiskCase{.name = "first_byte_never_removed", .root = "/12", .disk = "/"},
        DiskCase{.name = "one_byte", .root = "/", .disk = "/"},
        DiskCase{.name = "empty_line_answer",
                 .root = "/dev/sda3",
                 .lsblk_out = "\n",
                 .disk = "/dev/sda"},
        DiskCase{.name = "name_over_63_bytes",
                 .root = "/dev/sda1",
                 .lsblk_out = std::string(70, 'n') + "\n",
                 .disk = "/dev/" + std::string(63, 'n')},
        DiskCase{.name = "odd_root_is_one_word",
                 .root = "/dev/mapper/a'b;c$(x)`y`2",
                 .disk = "/dev/mapper/a'b;c$(x)`y`"},
        DiskCase{.name = "query_too_long_not_run",
                 .root = many_quotes,
                 .lsblk_out = "sdz\n",
                 .disk = "/dev/" + std::string(55, '\''),
                 .queried = false},
        DiskCase{.name = "query_not_started",
                 .root = "/dev/nvme0n1p2",
                 .lsblk_out = "sdz\n",
                 .disk = "/dev/nvme0n1",
                 .queried = false,
                 .no_descriptors = true}),
    test::by_name);

// --- grub.cfg check --------------------------------------------------------

struct CfgCase {
    // The test also reads this: the case named "missing" gets no file at all, so renaming it would
    // turn it into a second empty-file case.
    const char *name;
    const char *fixture = nullptr; // file under tests/repair/loaders/grub/, or nullptr
    std::string text = {};         // written to a temporary file when fixture is nullptr
    GrubCfgCount count;            // what the reading finds
    // The number of lines carries meaning: exactly one line stands for a good menu, and the test
    // derives the expected return value from that.
    Lines lines;                   // what stage 9 logs for it
};

// Two lines, so that a case using them also expects check_grub_cfg to return false.
const Lines NO_ENTRIES{"  [WARNING] grub.cfg has NO boot entries.",
                       "  Check that the correct root (and /boot) partition was selected."};

// A tab, not a space, follows the word linux, so the cases using this line also cover that
// separator.
const std::string KERNEL = "\tlinux\t/boot/vmlinuz-linux root=/dev/sda2 rw\n";

// "menuentry " at the start of each 511-byte piece of one 1100-byte line.
std::string line_of_three_pieces()
{
    // With its line break the line has 1101 bytes, read as pieces of 511, 511 and 79. The pieces
    // start at 0, 511 and 1022, where the words are placed, so one line of text counts as three
    // entries.
    std::string line(1100, 'x');
    line.replace(0, 10, "menuentry ");
    line.replace(511, 10, "menuentry ");
    line.replace(1022, 10, "menuentry ");
    return line + "\n";
}

// "menuentry " cut by the piece boundary is in neither piece.
std::string word_across_pieces()
{
    // The first 511 bytes hold the 506 filler bytes and "menue"; the next piece starts with "ntry
    // ". The kernel line stands on a line of its own and is still found, so this case has a kernel
    // but no entry.
    return std::string(506, '#') + "menuentry 'Tessa Linux' {\n" + KERNEL + "}\n";
}

class GrubCfg : public ::testing::TestWithParam<CfgCase> {};

TEST_P(GrubCfg, CountsEntriesAndLogsTheVerdict)
{
    const CfgCase &c = GetParam();
    TempDir dir;
    std::string path;
    if (c.fixture) {
        path = FIXTURES + c.fixture;
    } else {
        path = dir / "grub.cfg";
        // The conversion to std::string compares the characters; two char pointers would compare
        // addresses. Other cases with an empty text still get a file, which keeps "empty" (opened,
        // nothing in it) apart from "missing" (not opened).
        if (c.name != std::string("missing"))
            test::write_file(path, c.text);
    }
    std::string before = test::read_file(path);

    GrubCfgCount count = count_grub_cfg(path.c_str());
    EXPECT_EQ(count.opened, c.count.opened);
    EXPECT_EQ(count.entries, c.count.entries);
    EXPECT_EQ(count.has_kernel, c.count.has_kernel);

    PostCollector posts;
    // The return value and the logged lines are checked against the same field, so the two cannot
    // drift apart unnoticed.
    EXPECT_EQ(check_grub_cfg(path.c_str()), c.lines.size() == 1);
    EXPECT_EQ(posts.log_lines(), c.lines);
    // Fixtures are read straight from the source tree, so a write here would spoil them for later
    // runs as well.
    EXPECT_EQ(test::read_file(path), before) << "the file is only read";
}

// A good verdict needs both an entry and a kernel line: submenu_only has a kernel but no entry,
// firmware_entry_only has an entry but no kernel, and both end in the warning. Entries are counted
// once per piece read, so two words on one short line give 1. For the kernel, only the first word
// of a line matters: linux, linux16 and linuxefi count, while linuxfoo, a comment, an echo text
// and "set linux=" do not.
INSTANTIATE_TEST_SUITE_P(
    Cases, GrubCfg,
    ::testing::Values(
        CfgCase{.name = "one_entry",
                .fixture = "one_entry.cfg",
                .count = {.opened = true, .entries = 1, .has_kernel = true},
                .lines = {"  grub.cfg OK — 1 boot entry found."}},
        CfgCase{.name = "three_entries",
                .fixture = "three_entries.cfg",
                .count = {.opened = true, .entries = 3, .has_kernel = true},
                .lines = {"  grub.cfg OK — 3 boot entries found."}},
        CfgCase{.name = "submenu_only",
                .fixture = "submenu_only.cfg",
                .count = {.opened = true, .entries = 0, .has_kernel = true},
                .lines = NO_ENTRIES},
        CfgCase{.name = "twice_on_one_line",
                .fixture = "twice_on_line.cfg",
                .count = {.opened = true, .entries = 1, .has_kernel = true},
                .lines = {"  grub.cfg OK — 1 boot entry found."}},
        // Current GRUB writes this entry into every menu: it boots no system.
        CfgCase{.name = "firmware_entry_only",
                .fixture = "firmware_only.cfg",
                .count = {.opened = true, .entries = 1, .has_kernel = false},
                .lines = NO_ENTRIES},
        CfgCase{.name = "missing",
                .count = {.opened = false, .entries = 0, .has_kernel = false},
                .lines = NO_ENTRIES},
        CfgCase{.name = "empty",
                .count = {.opened = true, .entries = 0, .has_kernel = false},
                .lines = NO_ENTRIES},
        CfgCase{.name = "line_over_511_bytes",
                .text = line_of_three_pieces() + KERNEL,
                .count = {.opened = true, .entries = 3, .has_kernel = true},
                .lines = {"  grub.cfg OK — 3 boot entries found."}},
        CfgCase{.name = "word_across_piece_boundary",
                .text = word_across_pieces(),
                .count = {.opened = true, .entries = 0, .has_kernel = true},
                .lines = NO_ENTRIES},
        CfgCase{.name = "linux16",
                .text = "menuentry 'a' {\n  linux16 /vmlinuz-linux\n}\n",
                .count = {.opened = true, .entries = 1, .has_kernel = true},
                .lines = {"  grub.cfg OK — 1 boot entry found."}},
        CfgCase{.name = "linuxefi_last_line_unended",
                .text = "menuentry 'a' {\n\tlinuxefi /vmlinuz",
                .count = {.opened = true, .entries = 1, .has_kernel = true},
                .lines = {"  grub.cfg OK — 1 boot entry found."}},
        CfgCase{.name = "kernel_word_only_first",
                .text = "menuentry 'a' {\n\techo 'Loading Linux linux ...'\n\tlinuxfoo /x\n"
                        "\t# linux /vmlinuz-linux\n\tset linux=/vmlinuz\n}\n",
                .count = {.opened = true, .entries = 1, .has_kernel = false},
                .lines = NO_ENTRIES}),
    test::by_name);

// --- stages 7 and 8 --------------------------------------------------------

struct InstallCase {
    const char *name;
    std::string root;
    bool efi = false;
    std::string lsblk_out = {};
    int grub_install_code = 0;
    int chroot_code = 0;
    // On BIOS this is also the exact argument grub-install must receive, without shell quotes.
    std::string disk;          // as logged
    std::string cmd_disk = {}; // as the BIOS command line holds it, when not the same
};

class InstallBootloader : public ::testing::TestWithParam<InstallCase> {};

// Log lines, and progress as "@fraction", in posting order.
Lines sequence(const PostCollector &posts)
{
    // Posts of other kinds are left out. to_string rounds to six decimals before the cut to four
    // characters, so a fraction stored as slightly less than 0.78 still becomes "0.780000" and
    // then "@0.78".
    Lines out;
    for (const test::Post &p : posts.posts()) {
        if (p.kind == PostKind::log)
            out.push_back(p.text);
        else if (p.kind == PostKind::progress)
            out.push_back("@" + std::to_string(p.fraction).substr(0, 4));
    }
    return out;
}

// Declared ahead so that the test can stand before the long body it calls. It returns void because
// gtest's ASSERT macros leave the function with a plain return.
void run_install_case(const InstallCase &c);

TEST_P(InstallBootloader, RunsBothStagesWhateverFails)
{
    REQUIRE_ROOT();
    const InstallCase &c = GetParam();
    // The stages resolve and create GRUB's directories in the target itself.
    int code = test::in_private_mounts([&] { run_install_case(c); });
    EXPECT_EQ(code, 0);
}

void run_install_case(const InstallCase &c)
{
    // BIOS is pretended even for the EFI cases, which is why they expect the lines saying that the
    // firmware's boot entries cannot be reached. Without it those lines would depend on how the
    // test machine was started.
    ASSERT_TRUE(test::pretend_live_firmware(false));
    test::mkdirs(MOUNT_ROOT);
    TempDir dir;
    write_lsblk(dir, c.lsblk_out);
    // The echoed text comes back as a log line in the expected sequence, and the exit status
    // follows it, so a failing run still has output to show.
    write_recorder(dir, "grub-install",
                   "echo 'Installing for some platform.'\nexit " +
                       std::to_string(c.grub_install_code) + "\n");
    // With an empty body this mkdir only records its arguments and creates nothing.
    write_recorder(dir, "mkdir", "");
    write_recorder(dir, "chroot", "exit " + std::to_string(c.chroot_code) + "\n");
    test::PathPrefix path(dir.path());
    InDir cwd(dir.path()); // where an injected "touch pwned" would land

    // Zeroed, so a BIOS case has an empty EFI path and has_efi at 0. An EFI case has to set both.
    RepairRequest rq{};
    format_text(rq.root, sizeof rq.root, "%s", c.root.c_str());
    if (c.efi) {
        format_text(rq.efi, sizeof rq.efi, "/dev/sda1");
        rq.has_efi = 1;
    }
    PostCollector posts;
    install_bootloader(&rq);

    // Everything from here to the comparison is appended in the order the stages post it; moving a
    // block changes the order the test demands.
    Lines expected{"\n[7/11] Installing GRUB bootloader (live grub-install)...",
                   "  Target disk: " + c.disk};
    Lines grub_args;
    if (c.efi) {
        // The EFI command names no disk, yet the "Target disk" line above is expected all the
        // same, because the disk is resolved in both modes.
        expected.push_back("  GRUB is installed under the id Tessaline: the target keeps GRUB "
                           "under no id of its own.");
        expected.push_back("$ grub-install --target=x86_64-efi "
                           "--efi-directory=/mnt/loadmend_root/boot/efi "
                           "--boot-directory=/mnt/loadmend_root/boot --bootloader-id=Tessaline "
                           "--recheck 2>&1");
        grub_args = {"--target=x86_64-efi", "--efi-directory=/mnt/loadmend_root/boot/efi",
                     "--boot-directory=/mnt/loadmend_root/boot", "--bootloader-id=Tessaline",
                     "--recheck"};
    } else {
        // The log shows the command as the shell gets it, so a disk name needing quotes differs
        // here from the bare argument recorded below.
        expected.push_back(
            "$ grub-install --target=i386-pc --boot-directory=/mnt/loadmend_root/boot --recheck " +
            (c.cmd_disk.empty() ? c.disk : c.cmd_disk) + " 2>&1");
        grub_args = {"--target=i386-pc", "--boot-directory=/mnt/loadmend_root/boot", "--recheck",
                     c.disk};
    }
    expected.push_back("  Installing for some platform.");
    // This grub-install stand-in writes no EFI program, so there is nothing
    // to copy to the fallback path.
    if (c.efi && c.grub_install_code == 0)
        expected.insert(
            expected.end(),
            {"  The live system was not started in UEFI mode: the firmware's boot "
             "entries cannot be read or written from it.",
             "  The firmware boot entry could not be written: the fallback path "
             "EFI/BOOT/BOOTX64.EFI is used.",
             "  [WARNING] EFI/Tessaline/grubx64.efi is missing on the EFI partition: no "
             "fallback loader was written."});
    // The warning comes after grub-install's output, and the stage 8 lines are appended whatever
    // the status was.
    if (c.grub_install_code != 0)
        expected.push_back("[WARNING] grub-install had errors — see above. Continuing.");
    expected.insert(expected.end(),
                    {"@0.78", "\n[8/11] Generating GRUB boot menu (chroot grub-mkconfig)...",
                     "$ mkdir -p /mnt/loadmend_root/boot/grub 2>&1",
                     "$ chroot /mnt/loadmend_root sh -c 'GRUB_DISABLE_OS_PROBER=true grub-mkconfig "
                     "-o /boot/grub/grub.cfg' 2>&1"});
    if (c.chroot_code != 0)
        expected.push_back("[WARNING] grub-mkconfig had errors — see above.");
    expected.insert(expected.end(), {"@0.90", "\n[9/11] Verifying GRUB config..."});

    // Stage 9's verdict is covered by the whole runs below.
    Lines got = sequence(posts);
    // This has to be an ASSERT: the next line slices got to the length of expected and would run
    // past its end if fewer lines had been posted.
    ASSERT_GE(got.size(), expected.size());
    EXPECT_EQ(Lines(got.begin(), got.begin() + static_cast<long>(expected.size())), expected);
    EXPECT_EQ(recorded_args(dir, "grub-install"), grub_args);
    EXPECT_EQ(recorded_args(dir, "mkdir"), (Lines{"-p", "/mnt/loadmend_root/boot/grub"}));
    // The script after -c must arrive as one argument; split into words, sh would take only the
    // first as its script.
    EXPECT_EQ(recorded_args(dir, "chroot"),
              (Lines{"/mnt/loadmend_root", "sh", "-c",
                     "GRUB_DISABLE_OS_PROBER=true grub-mkconfig -o /boot/grub/grub.cfg"}));
    // The hostile name holds the command twice, after a semicolon and inside $(...). If a shell
    // interpreted either, the file would appear in this directory, which is the working directory
    // during the run.
    EXPECT_FALSE(test::exists(dir / "pwned"));
}

// What lsblk answers is outside input: it reaches grub-install as one word.
const std::string hostile = "sda;touch pwned $(touch pwned)";

// hostile is 30 bytes long, well under the 63 kept of a disk name, so it reaches the command line
// whole. Its expected log form has single quotes around the full path, and its expected argument
// has none. Status 127 is what a shell gives for a command it cannot find, and it is treated like
// any other failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallBootloader,
    ::testing::Values(
        InstallCase{.name = "bios_nvme_answered",
                    .root = "/dev/nvme0n1p2",
                    .lsblk_out = "nvme0n1\n",
                    .disk = "/dev/nvme0n1"},
        InstallCase{.name = "bios_nvme_silent", .root = "/dev/nvme0n1p2", .disk = "/dev/nvme0n1"},
        InstallCase{.name = "bios_sata_silent", .root = "/dev/sda3", .disk = "/dev/sda"},
        InstallCase{.name = "efi_still_resolves_disk",
                    .root = "/dev/sda2",
                    .efi = true,
                    .lsblk_out = "sda\n",
                    .disk = "/dev/sda"},
        InstallCase{.name = "bios_grub_install_fails",
                    .root = "/dev/sda3",
                    .lsblk_out = "sda\n",
                    .grub_install_code = 1,
                    .disk = "/dev/sda"},
        InstallCase{.name = "efi_grub_install_fails",
                    .root = "/dev/sda2",
                    .efi = true,
                    .grub_install_code = 1,
                    .disk = "/dev/sda"},
        InstallCase{.name = "grub_mkconfig_fails",
                    .root = "/dev/sda3",
                    .chroot_code = 1,
                    .disk = "/dev/sda"},
        InstallCase{.name = "everything_fails",
                    .root = "/dev/sda3",
                    .grub_install_code = 127,
                    .chroot_code = 2,
                    .disk = "/dev/sda"},
        InstallCase{.name = "hostile_disk_name",
                    .root = "/dev/sda3",
                    .lsblk_out = hostile + "\n",
                    .disk = "/dev/" + hostile,
                    .cmd_disk = "'/dev/" + hostile + "'"}),
    test::by_name);

// --- the three stages in a private namespace -------------------------------

struct RunCase {
    const char *name;
    const char *written_cfg = nullptr; // fixture that grub-mkconfig writes, or nullptr
    int chroot_code = 0;
    // The complete verdict, since the heading of the next stage is expected directly after it.
    Lines stage9;
};

class InstallBootloaderRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(InstallBootloaderRun, WholeRunCreatesMenuDirAndChecksTheNewMenu)
{
    REQUIRE_ROOT();
    const RunCase &c = GetParam();
    int code = test::in_private_mounts([&] {
        test::mkdirs(MOUNT_ROOT);
        TempDir dir;
        // lsblk stays silent, so /dev/vdb has to come from the name /dev/vdb2.
        write_lsblk(dir, "");
        // No output and status 0, hence no line between the grub-install command and the progress
        // post in the expected sequence.
        write_recorder(dir, "grub-install", "");
        std::string make_cfg;
        if (c.written_cfg)
            make_cfg = "cp '" + FIXTURES + c.written_cfg + "' \"$1/boot/grub/grub.cfg\"\n";
        // The exit comes after the copy, so the menu is in place before the status is returned.
        write_recorder(dir, "chroot", make_cfg + "exit " + std::to_string(c.chroot_code) + "\n");
        test::PathPrefix path(dir.path());

        RepairRequest rq{};
        format_text(rq.root, sizeof rq.root, "/dev/vdb2");
        PostCollector posts;
        install_bootloader(&rq);

        Lines expected{
            "\n[7/11] Installing GRUB bootloader (live grub-install)...",
            "  Target disk: /dev/vdb",
            "$ grub-install --target=i386-pc --boot-directory=/mnt/loadmend_root/boot --recheck "
            "/dev/vdb 2>&1",
            "@0.78",
            "\n[8/11] Generating GRUB boot menu (chroot grub-mkconfig)...",
            "$ mkdir -p /mnt/loadmend_root/boot/grub 2>&1",
            "$ chroot /mnt/loadmend_root sh -c 'GRUB_DISABLE_OS_PROBER=true grub-mkconfig -o "
            "/boot/grub/grub.cfg' 2>&1"};
        if (c.chroot_code != 0)
            expected.push_back("[WARNING] grub-mkconfig had errors — see above.");
        expected.insert(expected.end(), {"@0.90", "\n[9/11] Verifying GRUB config..."});
        expected.insert(expected.end(), c.stage9.begin(), c.stage9.end());
        // Then the boot chain check, whose verdicts have tests of their own.
        expected.push_back("\n[10/11] Verifying the boot chain (read only)...");
        Lines got = sequence(posts);
        ASSERT_GE(got.size(), expected.size()) << test::shown(got);
        EXPECT_EQ(Lines(got.begin(), got.begin() + static_cast<long>(expected.size())), expected);
        // Checked inside the lambda, while the private mounts that hold the directory are still in
        // view.
        struct stat st;
        EXPECT_EQ(stat("/mnt/loadmend_root/boot/grub", &st), 0) << "the stage made it";
    });
    EXPECT_EQ(code, 0);
}

// In the last case grub-mkconfig fails and leaves no menu; stage 9 still runs and gives its own
// warning after that of stage 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallBootloaderRun,
    ::testing::Values(
        RunCase{.name = "three_entries",
                .written_cfg = "three_entries.cfg",
                .stage9 = {"  grub.cfg OK — 3 boot entries found."}},
        RunCase{.name = "firmware_entry_only",
                .written_cfg = "firmware_only.cfg",
                .stage9 = NO_ENTRIES},
        RunCase{.name = "grub_mkconfig_fails_no_menu", .chroot_code = 1, .stage9 = NO_ENTRIES}),
    test::by_name);

// --- the rows for each loader ------------------------------------------------------

TEST(LoaderStages, EachLoaderItsOwnRowsThenTheBootChainCheck)
{
    const Stage *grub = nullptr, *sd = nullptr, *own = nullptr;
    const Stage *by_request = nullptr;
    RepairRequest rq{};
    // The count is an ASSERT because the rows are indexed up to 3 below; with a shorter table
    // those reads would go past its end.
    ASSERT_EQ(loader_stages(TargetTools{Loader::grub, Generator::mkinitcpio}, &grub), 4);
    ASSERT_EQ(bootloader_stages(&rq, &by_request), 4);
    // This compares addresses, so a second table with equal contents would fail.
    EXPECT_EQ(grub, by_request) << "the worker's rows and GRUB's are the same table";
    EXPECT_EQ(grub[0].run, install_grub);
    EXPECT_EQ(grub[3].run, verify_boot_chain);

    ASSERT_EQ(loader_stages(TargetTools{Loader::systemd_boot, Generator::dracut}, &sd), 4);
    // systemd-boot's own table has three rows; the fourth row in sd is the boot chain check added
    // after them. The loop compares the copied rows by function and progress, so a change to only
    // one of the tables shows up here.
    ASSERT_EQ(systemd_boot_stages(&own), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sd[i].run, own[i].run) << i;
        EXPECT_EQ(sd[i].progress, own[i].progress) << i;
    }
    EXPECT_EQ(sd[3].run, verify_boot_chain);
    // Compared as text, since equal headings need not share one address.
    EXPECT_STREQ(sd[3].heading, grub[3].heading);
}

} // namespace
