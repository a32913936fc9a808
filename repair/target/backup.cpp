/*
 * Copies the target's files into a directory made for this repair, under the paths they have in
 * the target. begin_backups makes that directory and fills the shared state, which the other
 * functions read; while state.inside is empty, before it succeeds or after end_backups, nothing is
 * kept. back_up_in_target resolves a path and passes it to back_up, which checks the source, lets
 * open_parent build the directories and copy_into write the data. Texts the repair produces itself
 * go through back_up_text.
 */
#include "repair/target/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "exec/pipe.h"
#include "log/post.h"
#include "loadmend.h"
#include "repair/target/disk.h"

namespace {

constexpr const char LOG_DIR[] = "var/log/loadmend";

struct Backups {
    char root[TARGET_PATH_SIZE];   // the target's root on the live side
    char live[TARGET_PATH_SIZE];   // the backup directory, live side
    char inside[TARGET_PATH_SIZE]; // the same as the target names it; empty: none
};

Backups state; // the worker thread's

// Owns one descriptor and closes it at the end of the scope. A negative number means none, so the
// result of a failed open can be passed straight in. Copying is deleted because two owners would
// close the same number twice.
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
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

bool write_all(int fd, const char *data, std::size_t length)
{
    // write may take only part of the data: if 4096 of 65536 bytes go out, the next round starts
    // 4096 further with 61440 left. An interrupted call is repeated with nothing advanced.
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// The directory of relative's parent in the backup, made on the way (0700)
// and opened without following any link; the last component's name goes
// to name. -1 (errno set) when a component is no directory of its own.
int open_parent(const char *relative, std::string *name)
{
    Fd dir(open(state.live, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.ok())
        return -1;
    std::string_view rest = relative;
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    // For "/etc/default/grub" the rounds make and open etc, then default below it, and the last
    // returns default's descriptor with name set to "grub".
    for (;;) {
        std::size_t slash = rest.find('/');
        std::string part(rest.substr(0, slash));
        // ".." would climb out of the backup directory. An empty part, from "a//b" or a trailing
        // slash, is refused as well.
        if (part.empty() || part == "." || part == "..") {
            errno = EINVAL;
            return -1;
        }
        if (slash == std::string_view::npos) {
            *name = part;
            return dir.release();
        }
        rest.remove_prefix(slash + 1);
        // EEXIST is expected once an earlier copy has made the directory. If a file or a link
        // holds the name instead, the openat below fails on it.
        if (mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST)
            return -1;
        // The openat argument is evaluated before reset closes the old descriptor, so the parent
        // is still open while its child is looked up.
        dir.reset(openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir.ok())
            return -1;
    }
}

// Appends one line to the list of files too large to copy.
void list_not_copied(const char *inside, long long size)
{
    std::string name;
    Fd dir(open_parent(BACKUP_NOT_COPIED, &name));
    if (!dir.ok())
        return;
    // No O_EXCL here, unlike the copies: every file over the limit adds its line to the same list.
    Fd fd(openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                 0600));
    char line[TARGET_PATH_SIZE + 64];
    std::size_t n = format_text(line, sizeof line, "%s\t%lld bytes\n", inside, size);
    if (fd.ok())
        write_all(fd.get(), line, n);
}

// Makes name in dir and fills it from the descriptor's current position. O_EXCL makes an existing
// name fail rather than be overwritten. The file stays 0600 while it is filled and gets the
// source's permission bits, setuid and sticky included, only after the last byte.
bool copy_into(int from, const struct stat &st, int dir, const char *name)
{
    Fd to(openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to.ok())
        return false;
    // Static to keep 64 KiB off the stack, which holds only while a single thread makes copies.
    static char buf[1 << 16];
    bool ok = true;
    for (;;) {
        ssize_t n = read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        if (!write_all(to.get(), buf, static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    // The repair may be cut short right after: the copy is on disk first.
    ok = ok && fchmod(to.get(), st.st_mode & 07777) == 0 && fsync(to.get()) == 0;
    if (!ok) {
        // A partial copy must not stay, since back_up would take it for the finished first copy.
        // unlinkat may change errno, and back_up's warning prints the original reason.
        int error = errno;
        unlinkat(dir, name, 0);
        errno = error;
    }
    return ok;
}

void keep_firmware_entries()
{
    if (!live_system_is_uefi())
        return;
    std::string text;
    int rc = -1;
    {
        CommandPipe pipe("efibootmgr -v 2>&1");
        char buf[4096];
        std::size_t n;
        while (pipe.fp && (n = std::fread(buf, 1, sizeof buf, pipe.fp)) > 0)
            text.append(buf, n);
        rc = pipe.fp ? pipe.close() : -1;
    }
    // stderr is mixed into the text, so it is kept only when the command exited 0. back_up_text
    // reads state, which must be filled before this runs.
    if (rc == 0 && back_up_text(BACKUP_FIRMWARE, text.data(), text.size()))
        post_log("  The firmware's boot entries before the repair: %s/%s", state.inside,
                 BACKUP_FIRMWARE);
}

} // namespace

bool begin_backups(const char *root)
{
    // Cleared first, so that a failure below leaves inside empty and later back_up calls do
    // nothing.
    state = Backups{};
    char name[64];
    std::time_t now = std::time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    std::strftime(name, sizeof name, "backup-%Y%m%d-%H%M%S", &utc);

    TargetPath dir;
    const char *why = nullptr;
    // Resolved first without making directories, so that a path leading into the live system is
    // refused before anything is created there. Only a missing directory is then resolved again
    // with creation on.
    if (!resolve_in_target(root, LOG_DIR, false, &dir))
        why = "its path does not resolve inside the target";
    else if (live_directory_of(dir.inside))
        why = "it leads into the live system's directories";
    else if (dir.kind == PathKind::missing && !resolve_in_target(root, LOG_DIR, true, &dir))
        why = "its directories cannot be made";
    else if (dir.kind != PathKind::directory)
        why = "it is not a directory";
    Fd parent(why ? -1 : open(dir.live, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!why && !parent.ok())
        why = std::strerror(errno);
    // Two repairs in one second: the second takes a suffix.
    char chosen[80] = {};
    // Tries the plain name, then the suffixes -2 to -9. EEXIST clears chosen and moves on to the
    // next k; another error sets why, which ends the loop.
    for (int k = 1; !why && k <= 9 && !chosen[0]; ++k) {
        format_text(chosen, sizeof chosen, k == 1 ? "%s" : "%s-%d", name, k);
        if (mkdirat(parent.get(), chosen, 0700) != 0) {
            if (errno != EEXIST)
                why = std::strerror(errno);
            chosen[0] = '\0';
        }
    }
    if (!why && !chosen[0])
        why = "every name for this second is taken";
    if (why) {
        post_log("  [WARNING] No backups of the files the repair replaces: /%s: %s", LOG_DIR, why);
        return false;
    }
    {
        Fd made(openat(parent.get(), chosen, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made.ok())
            fchmod(made.get(), 0700); // whatever the umask left
    }
    // Set only now that the directory exists: a filled inside is what switches the backups on.
    format_text(state.root, sizeof state.root, "%s", root);
    format_text(state.live, sizeof state.live, "%s/%s", dir.live, chosen);
    format_text(state.inside, sizeof state.inside, "%s/%s", dir.inside, chosen);
    post_log("  Backups of the files the repair replaces go to %s", state.inside);
    keep_firmware_entries();
    return true;
}

void end_backups()
{
    state = Backups{};
}

const char *backup_directory()
{
    return state.inside;
}

// Returns false without a backup directory, where back_up returns true. O_EXCL means a name can be
// written once per repair.
bool back_up_text(const char *name, const char *text, std::size_t length)
{
    if (!state.inside[0])
        return false;
    std::string last;
    Fd dir(open_parent(name, &last));
    Fd fd(dir.ok() ? openat(dir.get(), last.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                   : -1);
    return fd.ok() && write_all(fd.get(), text, length) && fsync(fd.get()) == 0;
}

bool back_up(const TargetPath &file)
{
    if (!state.inside[0] || file.kind == PathKind::missing)
        return true;
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY from taking
    // over a terminal. The type is then checked on the open descriptor, so the file tested is the
    // one copied.
    Fd from(open(file.live, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!from.ok() || fstat(from.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // The file may have gone since its path was resolved; then there is nothing to keep.
        if (!from.ok() && errno == ENOENT)
            return true;
        post_log("  [WARNING] No backup of %s: it is no regular file.", file.inside);
        return false;
    }
    // The limit is 67108864 bytes; a file of exactly that size is still copied.
    if (st.st_size > BACKUP_COPY_LIMIT) {
        list_not_copied(file.inside, static_cast<long long>(st.st_size));
        post_log("  Not copied to the backup, over 64 MiB: %s (%lld bytes), listed in %s.",
                 file.inside, static_cast<long long>(st.st_size), BACKUP_NOT_COPIED);
        return true;
    }
    std::string name;
    Fd dir(open_parent(file.inside, &name));
    struct stat there;
    if (dir.ok() && fstatat(dir.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(there.st_mode))
            return true; // the first copy is the file as it was
        // fstatat succeeded and left no error, so the warning below needs a reason set by hand:
        // something other than a regular file holds the name.
        errno = EEXIST;
    } else if (dir.ok() && copy_into(from.get(), st, dir.get(), name.c_str())) {
        post_log("  Backed up %s", file.inside);
        return true;
    }
    // The added 0 or 1 skips a leading slash, so "/etc/fstab" does not print with two slashes
    // after the directory.
    post_log("  [WARNING] No backup of %s: %s/%s: %s", file.inside, state.inside,
             file.inside + (file.inside[0] == '/'), std::strerror(errno));
    return false;
}

// Resolves against the root begin_backups stored, without making directories, then leaves the rest
// to back_up. Without a backup directory it returns true before resolving, so the caller is not
// held up.
bool back_up_in_target(const char *relative)
{
    if (!state.inside[0])
        return true;
    TargetPath file;
    if (!resolve_in_target(state.root, relative, false, &file)) {
        post_log("  [WARNING] No backup of /%s: its path does not resolve inside the target.",
                 relative);
        return false;
    }
    if (live_directory_of(file.inside))
        return true; // the live system's, not the target's
    return back_up(file);
}
