// The backups a repair keeps before it replaces a file, on a target tree in
// a temporary directory: the copy's bytes, mode and path, the first copy
// kept, large files listed, and links in the backup directory refused.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "repair/target/backup.h"
#include "tests/support/support.h"

namespace {

// The one backup directory below root's /var/log/loadmend, or "".
std::string backup_dir(const test::TempDir &root)
{
    std::string logs = root / "var/log/loadmend";
    DIR *d = opendir(logs.c_str());
    std::string found;
    while (d && !found.size())
        if (const dirent *e = readdir(d)) {
            if (std::string(e->d_name).rfind("backup-", 0) == 0)
                found = logs + "/" + e->d_name;
        } else {
            break;
        }
    if (d)
        closedir(d);
    return found;
}

unsigned mode_of(const std::string &path)
{
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

class Backup : public ::testing::Test {
  protected:
    void SetUp() override
    {
        test::mkdirs(root_ / "boot/grub");
        test::write_file(root_ / "boot/grub/grub.cfg", "menuentry 'old' {}\n", 0640);
    }
    void TearDown() override { end_backups(); }
    test::TempDir root_;
};

TEST_F(Backup, CopiesTheFileUnderItsOwnPathWithItsMode)
{
    test::PostCollector posts;
    ASSERT_TRUE(begin_backups(root_.path().c_str()));
    std::string dir = backup_dir(root_);
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(mode_of(dir), 0700u);
    std::string inside = dir.substr(root_.path().size());
    EXPECT_STREQ(backup_directory(), inside.c_str());

    ASSERT_TRUE(back_up_in_target("boot/grub/grub.cfg"));
    EXPECT_EQ(test::read_file(dir + "/boot/grub/grub.cfg"), "menuentry 'old' {}\n");
    EXPECT_EQ(mode_of(dir + "/boot/grub/grub.cfg"), 0640u);
    EXPECT_EQ(mode_of(dir + "/boot"), 0700u);

    // Replaced twice in one repair: the copy is still the file as it was.
    test::write_file(root_ / "boot/grub/grub.cfg", "menuentry 'new' {}\n");
    ASSERT_TRUE(back_up_in_target("boot/grub/grub.cfg"));
    EXPECT_EQ(test::read_file(dir + "/boot/grub/grub.cfg"), "menuentry 'old' {}\n");

    // Nothing there, nothing kept, and no failure.
    EXPECT_TRUE(back_up_in_target("boot/loader/entries/none.conf"));
    EXPECT_FALSE(test::exists(dir + "/boot/loader"));

    std::string log = posts.log_text();
    EXPECT_NE(log.find("  Backups of the files the repair replaces go to " + inside + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("  Backed up /boot/grub/grub.cfg\n"), std::string::npos) << log;
}

TEST_F(Backup, AFileOverTheLimitIsListedNotCopied)
{
    test::PostCollector posts;
    ASSERT_TRUE(begin_backups(root_.path().c_str()));
    std::string big = root_ / "boot/initramfs-linux-fallback.img";
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, BACKUP_COPY_LIMIT + 1), 0); // sparse
    close(fd);
    ASSERT_TRUE(back_up_in_target("boot/initramfs-linux-fallback.img"));
    std::string dir = backup_dir(root_);
    EXPECT_FALSE(test::exists(dir + "/boot/initramfs-linux-fallback.img"));
    EXPECT_EQ(test::read_file(dir + "/" + BACKUP_NOT_COPIED),
              "/boot/initramfs-linux-fallback.img\t" + std::to_string(BACKUP_COPY_LIMIT + 1) +
                  " bytes\n");
}

// A link put into the backup directory must not carry the copy elsewhere.
TEST_F(Backup, ALinkOnTheWayInTheBackupIsRefused)
{
    test::TempDir elsewhere;
    test::PostCollector posts;
    ASSERT_TRUE(begin_backups(root_.path().c_str()));
    std::string dir = backup_dir(root_);
    ASSERT_EQ(symlink(elsewhere.path().c_str(), (dir + "/boot").c_str()), 0);
    EXPECT_FALSE(back_up_in_target("boot/grub/grub.cfg"));
    EXPECT_FALSE(test::exists(elsewhere / "grub"));
    // A link where the copy itself goes is refused too.
    unlink((dir + "/boot").c_str());
    test::mkdirs(dir + "/boot/grub");
    ASSERT_EQ(symlink((elsewhere / "cfg").c_str(), (dir + "/boot/grub/grub.cfg").c_str()), 0);
    EXPECT_FALSE(back_up_in_target("boot/grub/grub.cfg"));
    EXPECT_FALSE(test::exists(elsewhere / "cfg"));
    EXPECT_NE(posts.log_text().find("  [WARNING] No backup of /boot/grub/grub.cfg: "),
              std::string::npos)
        << posts.log_text();
}

// The target's own links lead where the target would follow them; the
// backup directory is made where /var/log leads inside the target.
TEST_F(Backup, TheDirectoryIsResolvedInsideTheTarget)
{
    test::mkdirs(root_ / "var");
    test::mkdirs(root_ / "srv/logs");
    ASSERT_EQ(symlink("/srv/logs", (root_ / "var/log").c_str()), 0);
    test::PostCollector posts;
    ASSERT_TRUE(begin_backups(root_.path().c_str()));
    EXPECT_EQ(std::string(backup_directory()).rfind("/srv/logs/loadmend/backup-", 0), 0u)
        << backup_directory();
    end_backups();
    // Without a backup directory nothing is kept, and nothing fails.
    EXPECT_TRUE(back_up_in_target("boot/grub/grub.cfg"));
    EXPECT_STREQ(backup_directory(), "");
}

} // namespace
