// The fallback loader's copy on an ESP that is not FAT (one fstab names may
// be any file system) and so may hold links, planted where the copy and its
// backup make their names: each link is replaced as a name, never written
// through, and the live file it names stays as it was. The ESP is a plain
// directory below MOUNT_ROOT in a private mount namespace.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "loadmend.h"
#include "repair/efi/esp.h"
#include "tests/support/support.h"

namespace {

using Files = std::map<std::string, std::string>; // below the ESP: content, or "-> target"

const std::string ROOT = MOUNT_ROOT;
const std::string ESP = ROOT + "/boot/efi";
const std::string LOADER = "EFI/systemd/systemd-bootx64.efi";
const std::string OURS = "MZ the loader being repaired";
const std::string OTHER = "MZ another vendor's boot manager";
// A file of the live system that a link on the ESP names.
const std::string LIVE = "/tmp/lm-live-file";
const std::string LIVE_BYTES = "live system's own\n";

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

struct CopyCase {
    const char *name;
    Files before = {}; // besides the loader
    Files links = {};  // path: what the link names
    std::vector<std::string> dirs = {};
    bool written = true; // write_fallback_loader's result
    std::vector<std::string> log;
    Files after; // besides the loader
};

void PrintTo(const CopyCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::string COPIED =
    "  Copied /boot/efi/EFI/systemd/systemd-bootx64.efi to /boot/efi/EFI/BOOT/BOOTX64.EFI.";
const std::string KEPT_AS_2 = "  Kept the other loader that was at /boot/efi/EFI/BOOT/BOOTX64.EFI "
                              "as /boot/efi/EFI/BOOT/BOOTX64.EFI.bak-loadmend.2.";

class FallbackCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(FallbackCopy, ReplacesNamesNeverWritesThroughThem)
{
    REQUIRE_ROOT();
    const CopyCase &c = GetParam();
    int rc = test::in_private_mounts([&] {
        test::write_file(LIVE, LIVE_BYTES);
        test::write_file(ESP + "/" + LOADER, OURS);
        test::mkdirs(ESP + "/EFI/BOOT");
        for (const auto &[rel, content] : c.before)
            test::write_file(ESP + "/" + rel, content);
        for (const std::string &rel : c.dirs)
            test::mkdirs(ESP + "/" + rel);
        for (const auto &[rel, to] : c.links)
            ASSERT_EQ(symlink(to.c_str(), (ESP + "/" + rel).c_str()), 0) << rel;

        test::PostCollector posts;
        EXPECT_EQ(write_fallback_loader("boot/efi", LOADER.c_str(), false), c.written);
        EXPECT_EQ(test::shown(posts.log_lines()), test::shown(c.log));

        Files after = c.after;
        after[LOADER] = OURS;
        EXPECT_EQ(files_below(ESP), after);
        EXPECT_EQ(test::read_file(LIVE), LIVE_BYTES) << "the live file was written through a link";
        EXPECT_FALSE(test::exists("/tmp/lm-live-new")) << "a dangling link was written through";
    });
    EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Esp, FallbackCopy,
    ::testing::Values(
        CopyCase{
            .name = "no_fallback_yet", .log = {COPIED}, .after = {{"EFI/BOOT/BOOTX64.EFI", OURS}}},
        CopyCase{.name = "temporary_name_links_to_a_live_file",
                 .links = {{"EFI/BOOT/BOOTX64.EFI.loadmend-new", LIVE}},
                 .log = {COPIED},
                 .after = {{"EFI/BOOT/BOOTX64.EFI", OURS}}},
        CopyCase{.name = "temporary_name_is_a_dangling_link",
                 .links = {{"EFI/BOOT/BOOTX64.EFI.loadmend-new", "/tmp/lm-live-new"}},
                 .log = {COPIED},
                 .after = {{"EFI/BOOT/BOOTX64.EFI", OURS}}},
        CopyCase{.name = "temporary_name_is_a_stale_copy",
                 .before = {{"EFI/BOOT/BOOTX64.EFI.loadmend-new", "MZ half a cop"}},
                 .log = {COPIED},
                 .after = {{"EFI/BOOT/BOOTX64.EFI", OURS}}},
        // Nothing is removed that is not a file or a link.
        CopyCase{.name = "temporary_name_is_a_directory",
                 .dirs = {"EFI/BOOT/BOOTX64.EFI.loadmend-new"},
                 .written = false,
                 .log = {"  Copying /boot/efi/EFI/systemd/systemd-bootx64.efi to "
                         "/boot/efi/EFI/BOOT/BOOTX64.EFI failed: File exists",
                         "  [WARNING] The fallback loader /boot/efi/EFI/BOOT/BOOTX64.EFI could "
                         "not be written."},
                 .after = {}},
        // A backup name that is a link is passed over, and stays.
        CopyCase{.name = "backup_name_links_to_a_live_file",
                 .before = {{"EFI/BOOT/BOOTX64.EFI", OTHER}},
                 .links = {{"EFI/BOOT/BOOTX64.EFI.bak-loadmend", LIVE}},
                 .log = {KEPT_AS_2, COPIED},
                 .after = {{"EFI/BOOT/BOOTX64.EFI", OURS},
                           {"EFI/BOOT/BOOTX64.EFI.bak-loadmend", "-> " + LIVE},
                           {"EFI/BOOT/BOOTX64.EFI.bak-loadmend.2", OTHER}}}),
    test::by_name);

// The copy itself, as the systemd-boot stage keeps another loader with it.
TEST(CopyToNewFile, ReplacesALinkAndRefusesADirectory)
{
    REQUIRE_ROOT();
    int rc = test::in_private_mounts([] {
        test::write_file(LIVE, LIVE_BYTES);
        test::write_file("/mnt/from", OURS);
        ASSERT_EQ(symlink(LIVE.c_str(), "/mnt/to-link"), 0);
        EXPECT_TRUE(copy_to_new_file("/mnt/from", "/mnt/to-link"));
        struct stat st {};
        ASSERT_EQ(lstat("/mnt/to-link", &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was kept and written through";
        EXPECT_EQ(test::read_file("/mnt/to-link"), OURS);
        EXPECT_EQ(test::read_file(LIVE), LIVE_BYTES);

        test::mkdirs("/mnt/to-dir");
        errno = 0;
        EXPECT_FALSE(copy_to_new_file("/mnt/from", "/mnt/to-dir"));
        EXPECT_EQ(errno, EEXIST);
        EXPECT_TRUE(test::exists("/mnt/to-dir"));

        // The source is never read through a link either.
        ASSERT_EQ(symlink(LIVE.c_str(), "/mnt/from-link"), 0);
        EXPECT_FALSE(copy_to_new_file("/mnt/from-link", "/mnt/copy"));
        EXPECT_FALSE(test::exists("/mnt/copy"));
    });
    EXPECT_EQ(rc, 0);
}

} // namespace
