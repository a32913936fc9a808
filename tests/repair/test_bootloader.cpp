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

#include "repair/bootloader.h"
#include "repair/repair.h"
#include "tests/support/support.h"

using test::PostCollector;
using test::TempDir;

namespace {

using Lines = std::vector<std::string>;

// Joined from the source directory macro, so the fixtures are found whatever directory the test
// runs in. The trailing slash lets callers append a bare file name. The whole-run test also puts
// this path between single quotes in a shell script.
const std::string FIXTURES = LOADMEND_SOURCE_DIR "/tests/repair/bootloader/";

// A stand-in that writes its arguments, one a line, to DIR/NAME.args, then
// runs the rest of its body.
void write_recorder(const TempDir &dir, const std::string &name, const std::string &rest)
{
    // The shell repeats printf's format for each argument, and the quoted "$@" keeps an argument
    // with spaces or semicolons on one line. The redirection truncates the file, so a second run
    // replaces the first. The exit status is that of the last command in rest.
    test::write_stub(dir.path(), name,
                     "printf '%s\\n' \"$@\" > '" + dir / (name + ".args") + "'\n" + rest);
}

// Arguments of the stand-in's last run; nullopt when it never ran.
std::optional<Lines> recorded_args(const TempDir &dir, const std::string &name)
{
    std::string path = dir / (name + ".args");
    // A missing file has to stay apart from an empty list: the cases where the query must not run
    // at all compare with nullopt.
    if (!test::exists(path))
        return std::nullopt;
    Lines args;
    std::string text = test::read_file(path);
    // Each line must end in a newline, as the recorder's printf writes it, because end + 1 has to
    // step past it. For "-p\n/x\n" the ends are 2 and 5, giving "-p" and "/x".
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// lsblk that prints the bytes of DIR/lsblk.out and nothing else.
void write_lsblk(const TempDir &dir, const std::string &output)
{
    // The answer goes through a file rather than into the script's text, so quotes, semicolons and
    // $( ) in it reach the caller as plain bytes. Empty output gives an lsblk that succeeds and
    // says nothing.
    test::write_file(dir / "lsblk.out", output);
    write_recorder(dir, "lsblk", "cat '" + dir / "lsblk.out" + "'\n");
}

// Works in dir while alive.
class InDir {
  public:
    explicit InDir(const std::string &dir)
    {
        // The old directory is saved before the move. If either call fails, the empty string tells
        // the destructor that there is nothing to go back to; a failed getcwd also skips the
        // chdir.
        if (!getcwd(old_, sizeof old_) || chdir(dir.c_str()) != 0)
            old_[0] = '\0';
    }
    ~InDir()
    {
        // A destructor has no way to report a failed return, so the empty body just consumes
        // chdir's result.
        if (old_[0] && chdir(old_) != 0) {
        }
    }
    // A copy would change the directory back a second time, at the end of its own life.
    InDir(const InDir &) = delete;
    InDir &operator=(const InDir &) = delete;

  private:
    char old_[4096];
};

// Runs resolve_target_disk in a child whose descriptors are all taken, so
// that the query's pipe cannot be made.
std::string resolve_without_descriptors(const std::string &root)
{
    int out[2];
    // This pipe has to exist before the fork and before the limit is lowered, since the child can
    // open nothing afterwards and still has to send its answer.
    if (pipe(out) != 0)
        return "pipe failed";
    // Flushed before the fork so that the child does not carry a copy of output still waiting in
    // the parent's buffers.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        // With both limits at 64, new descriptors must be below 64. The loop then opens /dev/null
        // until that range is full, so a pipe made inside resolve_target_disk fails.
        struct rlimit lim = {64, 64};
        setrlimit(RLIMIT_NOFILE, &lim);
        while (open("/dev/null", O_RDONLY) >= 0) {
        }
        char disk[DEVICE_PATH_SIZE];
        resolve_target_disk(root.c_str(), disk);
        // Sent without the terminating zero; the parent takes everything up to end of file as the
        // name.
        ssize_t n = write(out[1], disk, std::strlen(disk));
        // _exit skips the exit handlers and static destructors inherited from the test program,
        // which belong to the parent.
        _exit(n >= 0 ? 0 : 1);
    }
    // The parent's write end must be closed first, or read_to_end would wait for an end of file
    // that cannot come while it is open.
    close(out[1]);
    std::string disk = test::read_to_end(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return disk;
}

// --- resolve_target_disk ---------------------------------------------------

struct DiskCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold just
    // letters, digits and underscores.
    const char *name;
    std::string root;
    std::string lsblk_out;
    std::string disk;
    // The defaults let an ordinary row stop after four values. A row that sets no_descriptors must
    // also clear queried, since lsblk then leaves no record.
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
    // Only the descriptor case needs a child, because using up the descriptors here would break
    // the rest of the test program. Its lsblk would answer sdz, so the expected /dev/nvme0n1 shows
    // that the name was used instead.
    if (c.no_descriptors) {
        disk = resolve_without_descriptors(c.root);
    } else {
        char buf[DEVICE_PATH_SIZE];
        std::memset(buf, 'x', sizeof buf); // whatever was there must not leak in
        resolve_target_disk(c.root.c_str(), buf);
        disk = buf;
    }
    EXPECT_EQ(disk, c.disk);
    // The whole argument list is compared, so a root that the shell had split or expanded would
    // show up as extra or changed words.
    if (c.queried)
        EXPECT_EQ(recorded_args(dir, "lsblk"), (Lines{"-no", "PKNAME", c.root}));
    else
        EXPECT_EQ(recorded_args(dir, "lsblk"), std::nullopt);
    EXPECT_TRUE(posts.posts().empty()) << "the disk query is never logged";
}

// Each quote becomes four bytes, so this root's query does not fit 256 bytes.
const std::string many_quotes = "/dev/" + std::string(55, '\'') + "1";

// With a silent lsblk the trailing digits go first, then a p that follows a digit: /dev/nvme0n1p2
// becomes /dev/nvme0n1p, then /dev/nvme0n1. In /dev/sdp3 the p follows a d and stays. The answers
// sdz in the last two rows differ from the expected disks, so a query that ran by mistake would be
// noticed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveTargetDisk,
    ::testing::Values(DiskCase{"nvme_answered", "/dev/nvme0n1p2", "nvme0n1\n", "/dev/nvme0n1"},
                      DiskCase{"answer_without_line_break", "/dev/sda2", "sdb", "/dev/sdb"},
                      DiskCase{"nvme_silent", "/dev/nvme0n1p2", "", "/dev/nvme0n1"},
                      DiskCase{"sata_silent", "/dev/sda3", "", "/dev/sda"},
                      DiskCase{"mmc_silent", "/dev/mmcblk0p1", "", "/dev/mmcblk0"},
                      DiskCase{"loop_silent", "/dev/loop0p1", "", "/dev/loop0"},
                      // A disk whose name ends in p keeps it.
                      DiskCase{"sdp_silent", "/dev/sdp3", "", "/dev/sdp"},
                      DiskCase{"sdp_whole_disk", "/dev/sdp", "", "/dev/sdp"},
                      DiskCase{"p_after_digit_without_number", "/dev/nvme0n1p", "", "/dev/nvme0n1"},
                      DiskCase{"whole_disk_unchanged", "/dev/sda", "", "/dev/sda"},
                      DiskCase{"first_byte_never_removed", "/12", "", "/"},
                      DiskCase{"one_byte", "/", "", "/"},
                      DiskCase{"empty_line_answer", "/dev/sda3", "\n", "/dev/sda"},
                      DiskCase{"name_over_63_bytes", "/dev/sda1", std::string(70, 'n') + "\n",
                               "/dev/" + std::string(63, 'n')},
                      DiskCase{"odd_root_is_one_word", "/dev/mapper/a'b;c$(x)`y`2", "",
                               "/dev/mapper/a'b;c$(x)`y`"},
                      DiskCase{"query_too_long_not_run", many_quotes, "sdz\n",
                               "/dev/" + std::string(55, '\''), false},
                      DiskCase{"query_not_started", "/dev/nvme0n1p2", "sdz\n", "/dev/nvme0n1",
                               false, true}),
    [](const auto &tc) { return std::string(tc.param.name); });

// --- grub.cfg check --------------------------------------------------------

struct CfgCase {
    // More than a label: the test compares it with "missing" to decide whether to leave the file
    // out.
    const char *name;
    const char *fixture; // file under tests/repair/bootloader/, or nullptr
    std::string text;    // written to a temporary file when fixture is nullptr
    GrubCfgCount count;  // what the reading finds
    // Its length also carries the expected return value: one line means the menu passed, two lines
    // mean it did not.
    Lines lines;         // what stage 9 logs for it
};

// Two lines on purpose, since the test reads a length other than one as a failed check. The whole
// runs use it as stage 9's verdict too.
const Lines NO_ENTRIES{"  [WARNING] grub.cfg has NO boot entries.",
                       "  Check that the correct root (and /boot) partition was selected."};

const std::string KERNEL = "\tlinux\t/boot/vmlinuz-linux root=/dev/sda2 rw\n";

// "menuentry " at the start of each 511-byte piece of one 1100-byte line.
std::string line_of_three_pieces()
{
    // The word and its space are 10 bytes, so each replace keeps the length at 1100. Pieces start
    // at 0, 511 and 1022, the last holding 78 bytes and the newline, and each counts one entry.
    std::string line(1100, 'x');
    line.replace(0, 10, "menuentry ");
    line.replace(511, 10, "menuentry ");
    line.replace(1022, 10, "menuentry ");
    return line + "\n";
}

// "menuentry " cut by the piece boundary is in neither piece.
std::string word_across_pieces()
{
    // The word starts at byte 506 and the first piece ends at byte 510, so "menue" falls in one
    // piece and "ntry " in the next. The kernel line is still found, which leaves 0 entries with
    // has_kernel true.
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
        // Compared as a std::string because == on two char pointers would compare addresses, not
        // text.
        if (c.name != std::string("missing"))
            test::write_file(path, c.text);
    }
    std::string before = test::read_file(path);

    GrubCfgCount count = count_grub_cfg(path.c_str());
    EXPECT_EQ(count.opened, c.count.opened);
    EXPECT_EQ(count.entries, c.count.entries);
    EXPECT_EQ(count.has_kernel, c.count.has_kernel);

    // Created after the bare count, so the lines compared below come from check_grub_cfg alone.
    PostCollector posts;
    EXPECT_EQ(check_grub_cfg(path.c_str()), c.lines.size() == 1);
    EXPECT_EQ(posts.log_lines(), c.lines);
    EXPECT_EQ(test::read_file(path), before) << "the file is only read";
}

// Passing takes both an entry and a kernel line: submenu_only has a kernel but 0 entries,
// firmware_only has 1 entry but no kernel, and both get the warning. Two matches on one short line
// count once, as twice_on_one_line shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, GrubCfg,
    ::testing::Values(
        CfgCase{"one_entry",
                "one_entry.cfg",
                "",
                {true, 1, true},
                {"  grub.cfg OK — 1 boot entry found."}},
        CfgCase{"three_entries",
                "three_entries.cfg",
                "",
                {true, 3, true},
                {"  grub.cfg OK — 3 boot entries found."}},
        CfgCase{"submenu_only", "submenu_only.cfg", "", {true, 0, true}, NO_ENTRIES},
        CfgCase{"twice_on_one_line",
                "twice_on_line.cfg",
                "",
                {true, 1, true},
                {"  grub.cfg OK — 1 boot entry found."}},
        // Current GRUB writes this entry into every menu: it boots no system.
        CfgCase{"firmware_entry_only", "firmware_only.cfg", "", {true, 1, false}, NO_ENTRIES},
        CfgCase{"missing", nullptr, "", {false, 0, false}, NO_ENTRIES},
        CfgCase{"empty", nullptr, "", {true, 0, false}, NO_ENTRIES},
        CfgCase{"line_over_511_bytes",
                nullptr,
                line_of_three_pieces() + KERNEL,
                {true, 3, true},
                {"  grub.cfg OK — 3 boot entries found."}},
        CfgCase{"word_across_piece_boundary",
                nullptr,
                word_across_pieces(),
                {true, 0, true},
                NO_ENTRIES},
        CfgCase{"linux16",
                nullptr,
                "menuentry 'a' {\n  linux16 /vmlinuz-linux\n}\n",
                {true, 1, true},
                {"  grub.cfg OK — 1 boot entry found."}},
        CfgCase{"linuxefi_last_line_unended",
                nullptr,
                "menuentry 'a' {\n\tlinuxefi /vmlinuz",
                {true, 1, true},
                {"  grub.cfg OK — 1 boot entry found."}},
        CfgCase{"kernel_word_only_first",
                nullptr,
                "menuentry 'a' {\n\techo 'Loading Linux linux ...'\n\tlinuxfoo /x\n"
                "\t# linux /vmlinuz-linux\n\tset linux=/vmlinuz\n}\n",
                {true, 1, false},
                NO_ENTRIES}),
    [](const auto &tc) { return std::string(tc.param.name); });

// --- stages 7 and 8 --------------------------------------------------------

struct InstallCase {
    const char *name;
    std::string root;
    bool efi;
    std::string lsblk_out;
    int grub_install_code;
    int chroot_code;
    std::string disk;          // as logged
    // Differs from disk when the name needs shell quoting: the log shows the quoted form, while
    // grub-install must receive the bare one.
    std::string cmd_disk = {}; // as the BIOS command line holds it, when not the same
};

class InstallBootloader : public ::testing::TestWithParam<InstallCase> {};

// Log lines, and progress as "@fraction", in posting order.
Lines sequence(const PostCollector &posts)
{
    Lines out;
    for (const test::Post &p : posts.posts()) {
        // Both kinds go into one list so that their relative order is checked as well. Posts of
        // other kinds are left out. to_string writes six decimals, so 0.78 becomes "0.780000" and
        // is cut to "0.78".
        if (p.kind == PostKind::log)
            out.push_back(p.text);
        else if (p.kind == PostKind::progress)
            out.push_back("@" + std::to_string(p.fraction).substr(0, 4));
    }
    return out;
}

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
    test::mkdirs(MOUNT_ROOT);
    TempDir dir;
    write_lsblk(dir, c.lsblk_out);
    write_recorder(dir, "grub-install",
                   "echo 'Installing for some platform.'\nexit " +
                       std::to_string(c.grub_install_code) + "\n");
    // Records the call but creates nothing, so this test checks the command; the whole runs
    // further down check the directory.
    write_recorder(dir, "mkdir", "");
    write_recorder(dir, "chroot", "exit " + std::to_string(c.chroot_code) + "\n");
    test::PathPrefix path(dir.path());
    InDir cwd(dir.path()); // where an injected "touch pwned" would land

    // Zeroed, so has_efi is 0 and the BIOS command is expected unless the case sets the ESP.
    RepairRequest rq{};
    format_text(rq.root, sizeof rq.root, "%s", c.root.c_str());
    if (c.efi) {
        format_text(rq.efi, sizeof rq.efi, "/dev/sda1");
        rq.has_efi = 1;
    }
    PostCollector posts;
    install_bootloader(&rq);

    Lines expected{"\n[7/10] Installing GRUB bootloader (live grub-install)...",
                   "  Target disk: " + c.disk};
    Lines grub_args;
    if (c.efi) {
        // The EFI command names no disk, although the disk is still resolved and logged above it.
        expected.push_back("$ grub-install --target=x86_64-efi "
                           "--efi-directory=/mnt/loadmend_root/boot/efi "
                           "--boot-directory=/mnt/loadmend_root/boot --bootloader-id=Tessaline "
                           "--recheck 2>&1");
        grub_args = {"--target=x86_64-efi", "--efi-directory=/mnt/loadmend_root/boot/efi",
                     "--boot-directory=/mnt/loadmend_root/boot", "--bootloader-id=Tessaline",
                     "--recheck"};
    } else {
        expected.push_back(
            "$ grub-install --target=i386-pc --boot-directory=/mnt/loadmend_root/boot --recheck " +
            (c.cmd_disk.empty() ? c.disk : c.cmd_disk) + " 2>&1");
        // The bare name, not cmd_disk: the shell must have removed the quotes and passed one
        // argument.
        grub_args = {"--target=i386-pc", "--boot-directory=/mnt/loadmend_root/boot", "--recheck",
                     c.disk};
    }
    expected.push_back("  Installing for some platform.");
    if (c.grub_install_code != 0)
        expected.push_back("[WARNING] grub-install had errors — see above. Continuing.");
    expected.insert(expected.end(),
                    {"@0.78", "\n[8/10] Generating GRUB boot menu (chroot grub-mkconfig)...",
                     "$ mkdir -p /mnt/loadmend_root/boot/grub 2>&1",
                     "$ chroot /mnt/loadmend_root sh -c 'GRUB_DISABLE_OS_PROBER=true grub-mkconfig "
                     "-o /boot/grub/grub.cfg' 2>&1"});
    if (c.chroot_code != 0)
        expected.push_back("[WARNING] grub-mkconfig had errors — see above.");
    expected.insert(expected.end(), {"@0.90", "\n[9/10] Verifying GRUB config..."});

    // Stage 9's verdict is covered by the whole runs below.
    Lines got = sequence(posts);
    // Stops here when posts are missing, because the next line would otherwise build a range past
    // the end of got.
    ASSERT_GE(got.size(), expected.size());
    EXPECT_EQ(Lines(got.begin(), got.begin() + static_cast<long>(expected.size())), expected);
    EXPECT_EQ(recorded_args(dir, "grub-install"), grub_args);
    EXPECT_EQ(recorded_args(dir, "mkdir"), (Lines{"-p", "/mnt/loadmend_root/boot/grub"}));
    EXPECT_EQ(recorded_args(dir, "chroot"),
              (Lines{"/mnt/loadmend_root", "sh", "-c",
                     "GRUB_DISABLE_OS_PROBER=true grub-mkconfig -o /boot/grub/grub.cfg"}));
    EXPECT_FALSE(test::exists(dir / "pwned"));
}

// What lsblk answers is outside input: it reaches grub-install as one word.
const std::string hostile = "sda;touch pwned $(touch pwned)";

// The efi_still_resolves_disk row keeps the disk line in the log even though the command does not
// use it. In everything_fails, 127 is the status a shell gives for a command it cannot find, and
// both warnings are expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallBootloader,
    ::testing::Values(
        InstallCase{"bios_nvme_answered", "/dev/nvme0n1p2", false, "nvme0n1\n", 0, 0,
                    "/dev/nvme0n1"},
        InstallCase{"bios_nvme_silent", "/dev/nvme0n1p2", false, "", 0, 0, "/dev/nvme0n1"},
        InstallCase{"bios_sata_silent", "/dev/sda3", false, "", 0, 0, "/dev/sda"},
        InstallCase{"efi_still_resolves_disk", "/dev/sda2", true, "sda\n", 0, 0, "/dev/sda"},
        InstallCase{"bios_grub_install_fails", "/dev/sda3", false, "sda\n", 1, 0, "/dev/sda"},
        InstallCase{"efi_grub_install_fails", "/dev/sda2", true, "", 1, 0, "/dev/sda"},
        InstallCase{"grub_mkconfig_fails", "/dev/sda3", false, "", 0, 1, "/dev/sda"},
        InstallCase{"everything_fails", "/dev/sda3", false, "", 127, 2, "/dev/sda"},
        InstallCase{"hostile_disk_name", "/dev/sda3", false, hostile + "\n", 0, 0,
                    "/dev/" + hostile, "'/dev/" + hostile + "'"}),
    [](const auto &tc) { return std::string(tc.param.name); });

// --- the three stages in a private namespace -------------------------------

struct RunCase {
    const char *name;
    const char *written_cfg; // fixture that grub-mkconfig writes, or nullptr
    int chroot_code;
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
        write_lsblk(dir, "");
        write_recorder(dir, "grub-install", "");
        std::string make_cfg;
        if (c.written_cfg)
            make_cfg = "cp '" + FIXTURES + c.written_cfg + "' \"$1/boot/grub/grub.cfg\"\n";
        write_recorder(dir, "chroot", make_cfg + "exit " + std::to_string(c.chroot_code) + "\n");
        test::PathPrefix path(dir.path());

        RepairRequest rq{};
        format_text(rq.root, sizeof rq.root, "/dev/vdb2");
        PostCollector posts;
        install_bootloader(&rq);

        Lines expected{
            "\n[7/10] Installing GRUB bootloader (live grub-install)...",
            "  Target disk: /dev/vdb",
            "$ grub-install --target=i386-pc --boot-directory=/mnt/loadmend_root/boot --recheck "
            "/dev/vdb 2>&1",
            "@0.78",
            "\n[8/10] Generating GRUB boot menu (chroot grub-mkconfig)...",
            "$ mkdir -p /mnt/loadmend_root/boot/grub 2>&1",
            "$ chroot /mnt/loadmend_root sh -c 'GRUB_DISABLE_OS_PROBER=true grub-mkconfig -o "
            "/boot/grub/grub.cfg' 2>&1"};
        if (c.chroot_code != 0)
            expected.push_back("[WARNING] grub-mkconfig had errors — see above.");
        expected.insert(expected.end(), {"@0.90", "\n[9/10] Verifying GRUB config..."});
        expected.insert(expected.end(), c.stage9.begin(), c.stage9.end());
        // Compared in full, unlike the install cases: stage 9's lines must come last, with no log
        // or progress post after them.
        EXPECT_EQ(sequence(posts), expected);
        struct stat st;
        EXPECT_EQ(stat("/mnt/loadmend_root/boot/grub", &st), 0) << "the stage made it";
    });
    EXPECT_EQ(code, 0);
}

// The second row exits with 0 and still gets the warning, so the verdict depends on the menu's
// content and not on the generator's status.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallBootloaderRun,
    ::testing::Values(
        RunCase{"three_entries", "three_entries.cfg", 0, {"  grub.cfg OK — 3 boot entries found."}},
        RunCase{"firmware_entry_only", "firmware_only.cfg", 0, NO_ENTRIES},
        RunCase{"grub_mkconfig_fails_no_menu", nullptr, 1, NO_ENTRIES}),
    [](const auto &tc) { return std::string(tc.param.name); });

} // namespace
