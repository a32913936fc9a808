// Reading os-release and fstab off the machine's partitions without changing
// them. Mounting read-only is not enough for that: ext4 and f2fs clean up
// orphaned inodes even on a read-only mount, and each file system replays
// its journal unless told not to. So the partition is mounted from a
// read-only loop device, which the kernel cannot write through, with journal
// replay off as well; btrfs, which must see the real device to find its
// other devices and writes nothing once log replay is off, is mounted
// directly. The mounts are made with the kernel's mount API and never
// attached to a path, in a mount namespace of their own thread; closing the
// last descriptor unmounts them.
#include "devices/systems.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "exec/exec.h"
#include "exec/pipe.h"
#include "loadmend.h"
#include "repair/target/read_only.h"

namespace {

using std::string_view;

constexpr std::size_t OS_RELEASE_MAX = 8192;
constexpr std::size_t FSTAB_MAX = 64 * 1024;
constexpr std::size_t QUERY_SIZE = 16 * 1024;
constexpr std::size_t LINE_SIZE = 4096;
constexpr int MAX_TOP_ENTRIES = 4096; // a top level is read no further than this
constexpr int MAX_SUBVOLUMES_READ = 32;
constexpr std::uint64_t BTRFS_SUBVOLUME_INODE = 256;
constexpr long TOP_LEVEL_ID = 5;

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_;
};

// --- how each file system is mounted -------------------------------------------

struct Recipe {
    const char *fstype; // lsblk's
    const char *driver; // the kernel's
    const char *option; // journal replay off
    const char *value;  // the option's value; nullptr for a flag
    bool through_loop;  // from a read-only loop device
    bool btrfs;
};

constexpr Recipe RECIPES[] = {
    {"ext4", "ext4", "noload", nullptr, true, false},
    {"ext3", "ext4", "noload", nullptr, true, false},
    {"ext2", "ext4", "noload", nullptr, true, false},
    {"xfs", "xfs", "norecovery", nullptr, true, false},
    {"f2fs", "f2fs", "norecovery", nullptr, true, false},
    {"btrfs", "btrfs", "rescue", "nologreplay", false, true},
};

const Recipe *recipe_for(const char *fstype)
{
    for (const Recipe &r : RECIPES)
        if (std::strcmp(r.fstype, fstype) == 0)
            return &r;
    return nullptr;
}

// The file system on device as a detached, read-only mount; -1 when it
// cannot be had.
int mount_detached(const char *device, const Recipe &how)
{
    char loop_path[64] = {};
    Fd loop(how.through_loop ? read_only_loop(device, loop_path, sizeof loop_path) : -1);
    if (how.through_loop && !loop.ok())
        return -1;
    Fd fs(fsopen(how.driver, FSOPEN_CLOEXEC));
    if (!fs.ok())
        return -1;
    const char *source = how.through_loop ? loop_path : device;
    if (fsconfig(fs.get(), FSCONFIG_SET_STRING, "source", source, 0) != 0 ||
        fsconfig(fs.get(), FSCONFIG_SET_FLAG, "ro", nullptr, 0) != 0)
        return -1;
    if (how.btrfs && fsconfig(fs.get(), FSCONFIG_SET_STRING, "subvolid", "5", 0) != 0)
        return -1;
    if (fsconfig(fs.get(), how.value ? FSCONFIG_SET_STRING : FSCONFIG_SET_FLAG, how.option,
                 how.value, 0) != 0 ||
        fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
        return -1;
    return fsmount(fs.get(), FSMOUNT_CLOEXEC,
                   MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
}

// --- reading -------------------------------------------------------------------------

int open_beneath(int dir, const char *path, std::uint64_t flags, std::uint64_t resolve)
{
    open_how how{};
    how.flags = flags;
    how.resolve = resolve;
    return static_cast<int>(syscall(SYS_openat2, dir, path, &how, sizeof how));
}

// Reads the regular file path of the file system whose root is root, as
// that system would resolve it: a link, absolute or not, stays inside it,
// and no other mount is entered. At most size - 1 bytes, terminated; the
// count read, 0 when there is no such file. Access times stay as they are.
std::size_t read_file_in(int root, const char *path, char *buf, std::size_t size)
{
    buf[0] = '\0';
    Fd at(open_beneath(root, path, O_PATH | O_CLOEXEC,
                       RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV));
    struct stat st;
    if (!at.ok() || fstat(at.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    // Opened only once it is known to be a plain file: opening a device
    // node or a FIFO of a mounted system could block or act.
    char self[64];
    format_text(self, sizeof self, "/proc/self/fd/%d", at.get());
    Fd file(open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOATIME));
    if (!file.ok())
        return 0;
    std::size_t n = 0;
    while (n + 1 < size) {
        ssize_t got = read(file.get(), buf + n, size - 1 - n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        n += static_cast<std::size_t>(got);
    }
    buf[n] = '\0';
    return n;
}

long subvolume_id_of(int dir)
{
    btrfs_ioctl_ino_lookup_args args{};
    args.objectid = BTRFS_SUBVOLUME_INODE;
    if (ioctl(dir, BTRFS_IOC_INO_LOOKUP, &args) != 0)
        return -1;
    return static_cast<long>(args.treeid);
}

struct Reader {
    const PartitionTable *table;
    SystemScan *out;
};

void read_system(const Reader &r, int root, int part, const char *subvolume, long id)
{
    if (r.out->count >= MAX_SYSTEMS)
        return;
    char os_release[OS_RELEASE_MAX];
    if (read_file_in(root, "etc/os-release", os_release, sizeof os_release) == 0)
        read_file_in(root, "usr/lib/os-release", os_release, sizeof os_release);
    auto fstab = std::make_unique<char[]>(FSTAB_MAX);
    std::size_t fstab_len = read_file_in(root, "etc/fstab", fstab.get(), FSTAB_MAX);
    FoundSystem found;
    if (system_of_files(os_release, fstab.get(), fstab_len, part, subvolume, id, r.table,
                        r.out->ids, &found))
        r.out->systems[r.out->count++] = found;
}

// The subvolumes right below a btrfs top level, by name.
std::vector<std::string> top_subvolumes(int top)
{
    std::vector<std::string> names;
    int fd = open_beneath(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME,
                          RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV);
    if (fd < 0)
        return names;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return names;
    }
    int seen = 0;
    while (dirent *e = readdir(dir)) {
        if (++seen > MAX_TOP_ENTRIES)
            break;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 ||
            (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN))
            continue;
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            st.st_ino == BTRFS_SUBVOLUME_INODE)
            names.emplace_back(e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    if (names.size() > MAX_SUBVOLUMES_READ)
        names.resize(MAX_SUBVOLUMES_READ);
    return names;
}

void read_btrfs_top(const Reader &r, int top, int part)
{
    read_system(r, top, part, "", TOP_LEVEL_ID);
    for (const std::string &name : top_subvolumes(top)) {
        Fd sv(open_beneath(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME,
                           RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV));
        if (sv.ok())
            read_system(r, sv.get(), part, name.c_str(), subvolume_id_of(sv.get()));
    }
}

// --- the live system's own mounts ------------------------------------------------

struct LiveMount {
    int id;
    dev_t device;
    std::string root;  // the directory of the file system it shows ("/", "/@")
    std::string point; // where it is
    int dir = -1;      // its root directory, opened before this thread's namespace is
};

// mountinfo writes a blank, tab, line break or backslash as \ooo.
std::string unescape_octal(string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
            text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                     (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<LiveMount> live_mounts()
{
    std::vector<LiveMount> mounts;
    std::FILE *in = std::fopen("/proc/thread-self/mountinfo", "re");
    if (!in)
        return mounts;
    char line[LINE_SIZE];
    while (std::fgets(line, sizeof line, in)) {
        string_view text(line);
        if (text.empty() || text.back() != '\n') {
            int c;
            while ((c = std::fgetc(in)) != EOF && c != '\n') {
            }
            continue; // a line too long for a device's mount
        }
        text.remove_suffix(1);
        std::vector<string_view> fields;
        while (!text.empty()) {
            std::size_t blank = text.find(' ');
            fields.push_back(text.substr(0, blank));
            text = blank == string_view::npos ? string_view() : text.substr(blank + 1);
        }
        auto dash = std::find(fields.begin(), fields.end(), string_view("-"));
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 3)
            continue;
        std::string source = unescape_octal(dash[2]);
        struct stat st;
        if (source.empty() || source[0] != '/' || stat(source.c_str(), &st) != 0 ||
            !S_ISBLK(st.st_mode))
            continue;
        LiveMount m;
        m.id = std::atoi(std::string(fields[0]).c_str());
        m.device = st.st_rdev;
        m.root = unescape_octal(fields[3]);
        m.point = unescape_octal(fields[4]);
        mounts.push_back(std::move(m));
    }
    std::fclose(in);
    return mounts;
}

// The mount's root directory, or -1 when another mount now covers it. Mount
// ids are those of the namespace mountinfo was read in.
int open_live_mount(const LiveMount &m)
{
    int fd = open(m.point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME);
    if (fd < 0)
        return -1;
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID) ||
        sx.stx_mnt_id != static_cast<std::uint64_t>(m.id)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads part where the live system has it mounted; false when it has not.
bool read_where_mounted(const Reader &r, const std::vector<LiveMount> &live, dev_t device, int part,
                        bool btrfs)
{
    bool mounted = false;
    std::vector<std::string> read;
    for (const LiveMount &m : live) {
        if (m.device != device)
            continue;
        mounted = true;
        // Another mount of the same directory shows the same files.
        if ((!btrfs && !read.empty()) || (!btrfs && m.root != "/") ||
            std::find(read.begin(), read.end(), m.root) != read.end())
            continue;
        if (m.dir < 0)
            continue;
        read.push_back(m.root);
        if (!btrfs) {
            read_system(r, m.dir, part, "", TOP_LEVEL_ID);
        } else if (m.root == "/") {
            read_btrfs_top(r, m.dir, part);
        } else {
            string_view sv(m.root);
            sv.remove_prefix(1);
            std::string name(sv);
            read_system(r, m.dir, part, name.c_str(), subvolume_id_of(m.dir));
        }
    }
    return mounted;
}

// --- the probe -------------------------------------------------------------------

void probe_identities(const PartitionTable *table, PartitionIds *ids)
{
    for (int i = 0; i < MAX_PARTITIONS; ++i)
        ids[i] = PartitionIds{};
    char query[QUERY_SIZE];
    const char tail[] = " 2>/dev/null";
    std::size_t n = format_text(query, sizeof query, "blkid -p -o export");
    bool any = false;
    for (int i = 0; i < table->count && i < MAX_PARTITIONS; ++i) {
        const PartitionRecord &p = table->parts[i];
        struct stat st;
        char word[SHELL_WORD_SIZE];
        if (p.is_whole_disk || p.fstype[0] == '\0' || stat(p.name, &st) != 0 ||
            !S_ISBLK(st.st_mode) || !shell_word(p.name, word, sizeof word))
            continue;
        if (n + 1 + std::strlen(word) + sizeof tail >= sizeof query)
            break;
        n += format_text(query + n, sizeof query - n, " %s", word);
        any = true;
    }
    if (!any)
        return;
    format_text(query + n, sizeof query - n, "%s", tail);
    CommandPipe pipe(query);
    if (pipe.fp)
        read_blkid_export(pipe.fp, table, ids);
}

void probe_files(const PartitionTable *table, SystemScan *out)
{
    Reader r{table, out};
    std::vector<LiveMount> live = live_mounts();
    for (LiveMount &m : live) {
        bool listed = false;
        for (int i = 0; i < table->count && i < MAX_PARTITIONS && !listed; ++i) {
            struct stat st;
            listed = !table->parts[i].is_whole_disk && stat(table->parts[i].name, &st) == 0 &&
                     S_ISBLK(st.st_mode) && st.st_rdev == m.device;
        }
        if (listed)
            m.dir = open_live_mount(m);
    }
    // Nothing of this thread's mounts reaches the live system's namespace.
    bool own_namespace = unshare(CLONE_NEWNS) == 0 &&
                         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    for (int i = 0; i < table->count && i < MAX_PARTITIONS; ++i) {
        const PartitionRecord &p = table->parts[i];
        const Recipe *how = recipe_for(p.fstype);
        struct stat st;
        if (p.is_whole_disk || !how || stat(p.name, &st) != 0 || !S_ISBLK(st.st_mode))
            continue;
        if (read_where_mounted(r, live, st.st_rdev, i, how->btrfs) || !own_namespace)
            continue;
        Fd root(mount_detached(p.name, *how));
        if (!root.ok())
            continue;
        if (how->btrfs)
            read_btrfs_top(r, root.get(), i);
        else
            read_system(r, root.get(), i, "", TOP_LEVEL_ID);
    }
    for (const LiveMount &m : live)
        if (m.dir >= 0)
            close(m.dir);
}

} // namespace

void detect_installed_systems(const PartitionTable *table, SystemScan *out)
{
    out->count = 0;
    probe_identities(table, out->ids);
    // The namespace is the thread's: the caller's stays as it was.
    try {
        std::thread probe(probe_files, table, out);
        probe.join();
    } catch (const std::system_error &) {
        out->count = 0;
    }
}
