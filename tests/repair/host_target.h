// A target at the mount root whose programs are the live system's own:
// its /usr is the live /usr under a writable overlay, so bootctl, dracut
// and kernel-install run inside the chroot as the target's own would, and
// what they write stays in the overlay. Only inside a private mount
// namespace (test::in_private_mounts), which takes every mount away again.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "loadmend.h"
#include "tests/support/support.h"

namespace host_target {

// Why such a target cannot be made here, or "".
inline std::string problem()
{
    return test::first_of({test::need_root(), test::need_filesystem("overlay"),
                           test::need_file("/usr/bin/busybox", "busybox")});
}

// Builds the target; false (with a failed check) when a step failed.
inline bool make()
{
    const std::string root = MOUNT_ROOT;
    test::mkdirs("/tmp/overlay/upper");
    test::mkdirs("/tmp/overlay/work");
    test::mkdirs(root + "/usr");
    const std::string options =
        "lowerdir=/usr,upperdir=/tmp/overlay/upper,workdir=/tmp/overlay/work";
    if (mount("overlay", (root + "/usr").c_str(), "overlay", 0, options.c_str()) != 0) {
        ADD_FAILURE() << "overlay on the target's /usr";
        return false;
    }
    // Debian's merged /usr, as Arch has it.
    for (const char *dir : {"bin", "sbin", "lib", "lib64"})
        if (symlink((std::string("usr/") + dir).c_str(), (root + "/" + dir).c_str()) != 0) {
            ADD_FAILURE() << "link " << dir;
            return false;
        }
    for (const char *dir : {"etc/kernel", "boot", "tmp", "var/tmp", "proc", "sys", "dev", "run"})
        test::mkdirs(root + "/" + dir);
    test::write_file(root + "/etc/os-release", "NAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch Linux\"\n"
                                               "ID=arch\n");
    // What the chroot stage gives the repair's programs.
    bool ok = mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) == 0 &&
              mount("/dev", (root + "/dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
              mount("/sys", (root + "/sys").c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    EXPECT_TRUE(ok) << "the chroot's mounts";
    return ok;
}

// An ESP at the target's relative path: a file system of its own, as
// bootctl insists, though not FAT (the repair relaxes that check).
inline bool mount_esp(const std::string &relative)
{
    const std::string at = std::string(MOUNT_ROOT) + "/" + relative;
    test::mkdirs(at);
    bool ok = mount("tmpfs", at.c_str(), "tmpfs", 0, "mode=0755") == 0;
    EXPECT_TRUE(ok) << "tmpfs at " << at;
    return ok;
}

inline std::string fat_problem()
{
    return test::first_of({test::need_program("fusefat", "fusefat"),
                           test::need_program("mkfs.vfat", "dosfstools"),
                           test::need_file("/dev/fuse", "the fuse kernel module")});
}

// A FAT ESP at the target's relative path, through FUSE as this kernel has
// no vfat, as a live system without it would mount one. Unmounted again
// when it goes, so that no FUSE daemon outlives the test.
class FatEsp {
  public:
    explicit FatEsp(const std::string &relative) : at_(std::string(MOUNT_ROOT) + "/" + relative)
    {
        test::mkdirs(at_);
        int status = -1;
        test::sh_output("truncate -s 64M /tmp/esp.img && mkfs.vfat -F 32 /tmp/esp.img >/dev/null "
                        "2>&1 && fusefat -o rw+ /tmp/esp.img '" +
                            at_ + "' >/dev/null 2>&1",
                        &status);
        mounted_ = status == 0;
        EXPECT_TRUE(mounted_) << "FAT image on " << at_;
    }
    ~FatEsp()
    {
        if (mounted_)
            test::sh_output("fusermount -u '" + at_ + "' 2>/dev/null || umount -l '" + at_ + "'");
    }
    FatEsp(const FatEsp &) = delete;
    FatEsp &operator=(const FatEsp &) = delete;
    bool mounted() const { return mounted_; }

  private:
    std::string at_;
    bool mounted_ = false;
};

// An installed kernel: its modules directory with vmlinuz and pkgbase.
inline void add_kernel(const std::string &version, const std::string &pkgbase)
{
    const std::string dir = std::string(MOUNT_ROOT) + "/usr/lib/modules/" + version;
    test::mkdirs(dir);
    test::write_file(dir + "/vmlinuz", "stand-in kernel " + version + "\n");
    test::write_file(dir + "/pkgbase", pkgbase + "\n");
}

} // namespace host_target
