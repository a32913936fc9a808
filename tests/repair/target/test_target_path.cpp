// Resolving a target's paths as the target itself would: a table of trees
// with links, "..", loops and files in the way, and what each path becomes.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "repair/target/target_path.h"
#include "tests/support/support.h"

namespace {

// Each row of the table builds a fresh tree under a temporary directory, plants its links there
// and passes one path to resolve_in_target. On success the test compares the path inside the
// target, the live path, the kind and the linked flag with the row, then checks that a directory
// beside the root stayed empty. A row that expects failure ends at the return value. A separate
// test checks which paths live_directory_of assigns to a live directory.
struct Link {
    // Relative to the root, without a leading slash. The parent must already exist, as boot does
    // for "boot/x".
    const char *at;
    // Stored in the link exactly as written, so an absolute one names a path from the target's
    // root only if the resolver reads it that way.
    const char *to;
};

struct ResolveCase {
    const char *name;
    const char *path;
    std::vector<Link> links = {};
    bool make_dirs = false;
    // When false, the fields for the expected result are not compared, so such rows leave them at
    // their defaults.
    bool resolves = true;
    const char *inside = "";
    // The default suits rows whose last name does not exist, such as /boot/vmlinuz-lts.
    PathKind kind = PathKind::missing;
    bool linked = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ResolveCase.
void PrintTo(const ResolveCase &c, std::ostream *os)
{
    *os << c.name;
}

class ResolveInTarget : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveInTarget, FollowsLinksAsTheTargetWould)
{
    const ResolveCase &c = GetParam();
    test::TempDir live;
    std::string root = live / "root";
    test::mkdirs(root + "/boot/grub");
    test::mkdirs(root + "/var/tmp");
    // Serves both as a regular file to resolve and as the obstacle in /boot/vmlinuz-linux/x.
    test::write_file(root + "/boot/vmlinuz-linux", "k");
    // Where an absolute link would lead when followed on the live side.
    test::mkdirs(live / "outside");
    // symlink() does not look at where a link leads, so dangling links and the loop a to b to /a
    // can be made in any order.
    for (const Link &l : c.links)
        ASSERT_EQ(symlink(l.to, (root + "/" + l.at).c_str()), 0) << l.at;

    TargetPath at;
    bool resolved = resolve_in_target(root.c_str(), c.path, c.make_dirs, &at);
    ASSERT_EQ(resolved, c.resolves);
    if (!resolved)
        return;
    EXPECT_EQ(std::string(at.inside), c.inside);
    // The root itself has no trailing slash on the live side: "/" gives just root, while "/boot"
    // gives root + "/boot".
    EXPECT_EQ(std::string(at.live), root + (std::string(c.inside) == "/" ? "" : c.inside));
    EXPECT_EQ(at.kind, c.kind);
    EXPECT_EQ(at.linked, c.linked);
    struct stat st;
    if (c.make_dirs) {
        // lstat does not follow a final link, so the directory must really be there. For /dev
        // linked to /tmp/hostile-dev that is root + "/tmp/hostile-dev", with the missing tmp made
        // too.
        EXPECT_TRUE(lstat(at.live, &st) == 0 && S_ISDIR(st.st_mode)) << at.live;
    }
    EXPECT_EQ(test::sh_output("ls -A '" + (live / "outside") + "'"), "") << "wrote outside";
}

// In link_to_the_live_dev_by_name, /boot/x leads to grub2/y beside it, and /boot/grub2 leads to
// /dev/shm, which gives /dev/shm/y inside the target.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveInTarget,
    ::testing::Values(
        ResolveCase{.name = "plain_file",
                    .path = "/boot/vmlinuz-linux",
                    .inside = "/boot/vmlinuz-linux",
                    .kind = PathKind::regular},
        ResolveCase{.name = "relative_name_from_the_root",
                    .path = "boot",
                    .inside = "/boot",
                    .kind = PathKind::directory},
        ResolveCase{
            .name = "the_root_itself", .path = "/", .inside = "/", .kind = PathKind::directory},
        ResolveCase{.name = "dot_dot_stops_at_the_root",
                    .path = "/boot/../../../boot/vmlinuz-linux",
                    .inside = "/boot/vmlinuz-linux",
                    .kind = PathKind::regular},
        ResolveCase{.name = "missing_last_name",
                    .path = "/boot/vmlinuz-lts",
                    .inside = "/boot/vmlinuz-lts"},
        ResolveCase{.name = "absolute_link_is_the_targets_own",
                    .path = "/tmp/x",
                    .links = {{"tmp", "/var/tmp"}},
                    .inside = "/var/tmp/x",
                    .linked = true},
        ResolveCase{.name = "relative_link",
                    .path = "/tmp",
                    .links = {{"tmp", "var/tmp"}},
                    .inside = "/var/tmp",
                    .kind = PathKind::directory,
                    .linked = true},
        ResolveCase{.name = "relative_link_climbing_out_stays_in",
                    .path = "/dev",
                    .links = {{"dev", "../../../outside"}},
                    .inside = "/outside",
                    .linked = true},
        ResolveCase{.name = "link_to_the_live_dev_by_name",
                    .path = "/boot/x",
                    .links = {{"boot/grub2", "/dev/shm"}, {"boot/x", "grub2/y"}},
                    .inside = "/dev/shm/y",
                    .linked = true},
        ResolveCase{.name = "dangling_link_made_as_directories",
                    .path = "/dev",
                    .links = {{"dev", "/tmp/hostile-dev"}},
                    .make_dirs = true,
                    .inside = "/tmp/hostile-dev",
                    .kind = PathKind::directory,
                    .linked = true},
        ResolveCase{.name = "missing_levels_made",
                    .path = "/boot/efi/EFI",
                    .make_dirs = true,
                    .inside = "/boot/efi/EFI",
                    .kind = PathKind::directory},
        ResolveCase{.name = "link_loop",
                    .path = "/a",
                    .links = {{"a", "b"}, {"b", "/a"}},
                    .resolves = false},
        ResolveCase{
            .name = "file_in_the_middle", .path = "/boot/vmlinuz-linux/x", .resolves = false},
        // The kernel refuses to climb out of what does not exist, and so
        // does the resolver: it would skip looking at what follows.
        ResolveCase{.name = "dot_dot_after_missing",
                    .path = "/nothing/../tmp",
                    .links = {{"tmp", "/outside"}},
                    .resolves = false}),
    test::by_name);

TEST(LiveDirectory, OnlyTheChrootsBindsOfTheLiveSystem)
{
    EXPECT_STREQ(live_directory_of("/dev"), "/dev");
    // The result is the live directory itself, without the rest of the path.
    EXPECT_STREQ(live_directory_of("/dev/shm/x"), "/dev");
    EXPECT_STREQ(live_directory_of("/run/lm-probe"), "/run");
    EXPECT_STREQ(live_directory_of("/proc/self"), "/proc");
    EXPECT_STREQ(live_directory_of("/sys"), "/sys");
    // Whole names must match: /devices starts with the letters of /dev but is not below it.
    EXPECT_EQ(live_directory_of("/devices"), nullptr);
    EXPECT_EQ(live_directory_of("/boot"), nullptr);
    EXPECT_EQ(live_directory_of("/"), nullptr);
}

} // namespace
