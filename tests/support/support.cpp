#include "tests/support/support.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <glib.h>

#include "app/state.h"
#include "loadmend.h"

namespace test {

namespace {

std::mutex post_mutex;
// It outlives the collectors, so the next one has to clear what the last one left.
std::vector<Post> collected; // guarded by post_mutex

void collect(PostKind kind, const char *text, double fraction)
{
    std::lock_guard<std::mutex> lock(post_mutex);
    collected.push_back(Post{kind, text ? text : "", fraction});
}

} // namespace

std::string need_display()
{
    return have_display() ? std::string() : "no X display: " + display_problem();
}

std::string need_root()
{
    return geteuid() == 0 ? std::string() : "needs root";
}

std::string need_program(const std::string &program, const std::string &package)
{
    int status = -1;
    sh_output("command -v '" + program + "' >/dev/null 2>&1", &status);
    return status == 0 ? std::string() : program + " is not installed (package " + package + ")";
}

std::string need_file(const std::string &path, const std::string &package)
{
    return access(path.c_str(), R_OK) == 0 ? std::string()
                                           : path + " is missing (package " + package + ")";
}

std::string need_loop_devices()
{
    return access("/dev/loop-control", F_OK) == 0 ? std::string()
                                                  : "no loop devices (/dev/loop-control)";
}

std::string need_shell(const std::string &shell)
{
    // "busybox sh" is cut to "busybox"; "dash" has no blank, so find gives npos and substr keeps
    // the whole name.
    std::string program = shell.substr(0, shell.find(' '));
    return need_program(program, program == "busybox" ? "busybox-static"
                                 : program == "sh"    ? "dash"
                                                      : program);
}

std::string need_filesystem(const std::string &type)
{
    // A line there ends in a tab, the type and a line break; matching all three keeps "ext" from
    // being found in "ext4".
    return read_file("/proc/filesystems").find("\t" + type + "\n") == std::string::npos
               ? "the kernel has no " + type
               : std::string();
}

std::string first_of(std::initializer_list<std::string> reasons)
{
    for (const std::string &why : reasons)
        if (!why.empty())
            return why;
    return "";
}

void holdable_repair_stand_ins(const std::string &dir)
{
    mkdirs(dir);
    write_stub(dir, "ls",
               "if [ \"$1\" = " + std::string(MOUNT_ROOT) + " ] && [ -f " + dir +
                   "/hold ]; then\n"
                   "    n=0\n"
                   "    while [ ! -f " +
                   dir + "/release ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done\n" +
                   "fi\nexec /bin/ls \"$@\"\n");
    write_harmless_stubs(dir, {"mount", "umount", "chroot", "grub-install", "grub-mkconfig",
                               "mkinitcpio", "pacman", "bsdtar", "udevadm", "lsblk"});
    setenv("PATH", (dir + ":" + SYSTEM_PATH).c_str(), 1);
}

bool run_until(const std::function<bool()> &pred, int timeout_ms)
{
    // GLib's monotonic clock counts microseconds: 5000 ms becomes 5000000. Widening before the
    // multiplication keeps long timeouts from overflowing int.
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    while (!pred()) {
        if (g_get_monotonic_time() > deadline)
            return false;
        // The iteration must not block, or the deadline would go unchecked while no event comes;
        // the 1 ms sleep keeps the idle loop from spinning.
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    }
    return true;
}

void drain_main_loop()
{
    // A source that is always ready, such as an idle handler that keeps itself installed, would
    // keep this from ever returning.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

std::string log_buffer_text()
{
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(app.log_buffer, &start, &end);
    gchar *text = gtk_text_buffer_get_text(app.log_buffer, &start, &end, TRUE);
    std::string out = text;
    g_free(text);
    return out;
}

PostCollector::PostCollector()
{
    // Emptied before the sink is set, so that no posting made after that is lost.
    clear();
    set_post_sink(collect);
}

PostCollector::~PostCollector()
{
    set_post_sink(nullptr);
}

std::vector<Post> PostCollector::posts() const
{
    // The copy is made under the lock, so callers can walk it while other threads go on posting.
    // log_lines and progress each take their own snapshot this way.
    std::lock_guard<std::mutex> lock(post_mutex);
    return collected;
}

std::vector<std::string> PostCollector::log_lines() const
{
    std::vector<std::string> out;
    for (const Post &p : posts())
        if (p.kind == PostKind::log)
            out.push_back(p.text);
    return out;
}

std::vector<double> PostCollector::progress() const
{
    std::vector<double> out;
    for (const Post &p : posts())
        if (p.kind == PostKind::progress)
            out.push_back(p.fraction);
    return out;
}

std::string PostCollector::log_text() const
{
    std::string out;
    for (const std::string &line : log_lines())
        out += line + "\n";
    return out;
}

void PostCollector::clear()
{
    std::lock_guard<std::mutex> lock(post_mutex);
    collected.clear();
}

std::vector<std::string> lines(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const auto &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    // "a\nb" and "a\nb\n" both give two lines, an empty text gives none, and a blank line in
    // between is kept as an empty string.
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

std::string shown(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines)
        out += "|" + l + "|\n";
    return out;
}

std::string trimmed(std::string text)
{
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

TempDir::TempDir()
{
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/lmtest.XXXXXX";
    const char *made = mkdtemp(tmpl);
    if (!made)
        std::abort();
    path_ = made;
}

TempDir::~TempDir()
{
    // Never cross into something a test left mounted.
    std::string cmd = "rm -rf --one-file-system '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
}

void write_file(const std::string &path, const std::string &content, unsigned mode)
{
    std::string dir = path.substr(0, path.rfind('/'));
    if (!dir.empty())
        mkdirs(dir);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    // Set after writing because a newly created file's mode is cut by the umask and an existing
    // file keeps its old one; chmod gives exactly mode in both cases.
    chmod(path.c_str(), mode);
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened reads as empty, so callers cannot tell it from an empty one;
    // exists can.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symlink counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

void mkdirs(const std::string &path)
{
    // Starts at 1 to step over a leading slash: "/a/b" makes "/a" at i = 2 and "/a/b" at i = 4.
    // Results of mkdir are ignored since parents mostly exist already; a real failure shows only
    // when the directory is used.
    for (std::size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
}

PathPrefix::PathPrefix(const std::string &dir)
{
    const char *old = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer from getenv. Nested prefixes must end
    // in reverse order, as each puts back the PATH it found.
    old_ = old ? old : SYSTEM_PATH;
    setenv("PATH", (dir + ":" + old_).c_str(), 1);
}

PathPrefix::~PathPrefix()
{
    setenv("PATH", old_.c_str(), 1);
}

void write_stub(const std::string &dir, const std::string &name, const std::string &body)
{
    write_file(dir + "/" + name, "#!/bin/sh\n" + body, 0755);
}

void stand_ins_first(const std::string &dir)
{
    mkdirs(dir);
    setenv("PATH", (dir + ":" + SYSTEM_PATH).c_str(), 1);
}

void write_harmless_stubs(const std::string &dir, std::initializer_list<const char *> names)
{
    for (const char *name : names)
        write_stub(dir, name, std::string("echo \"stand-in ") + name + " $*\"\nexit 0\n");
}

Loop::Loop(const std::string &image)
{
    if (image.empty())
        return;
    int status = 0;
    std::string dev = trimmed(sh_output("losetup -f --show '" + image + "' 2>/dev/null", &status));
    // On failure dev_ stays empty, which also tells the destructor that there is nothing to
    // detach.
    if (status == 0)
        dev_ = dev;
}

Loop::~Loop()
{
    if (!dev_.empty())
        sh_output("losetup -d " + dev_ + " 2>/dev/null");
}

std::string read_to_end(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    // Ends at end of file or on a read error alike, returning what came so far. For a pipe, the
    // end comes only once every write end is closed, the caller's own included.
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return out;
}

std::string sh_output(const std::string &command, int *status)
{
    std::string out;
    FILE *fp = popen(command.c_str(), "r");
    if (!fp) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
        out.append(buf, n);
    int st = pclose(fp);
    // status becomes -1 both when the command could not be started and when its shell was killed
    // by a signal. Error output is not captured unless the command redirects it.
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::string expect_parses(const std::string &script, std::initializer_list<const char *> shells)
{
    std::string missing;
    for (std::string shell : shells) {
        std::string why = need_shell(shell);
        if (!why.empty()) {
            // The remaining shells are still tried; with several missing, the last reason is
            // returned.
            missing = why;
            continue;
        }
        int status = -1;
        std::string out = sh_output(shell + " -n '" + script + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << shell << ": " << out;
    }
    return missing;
}

namespace {

// Puts a fresh tmpfs on dir, then binds back the checkout and the build tree
// where they lay below it, so a tree cloned into /tmp stays reachable.
bool fresh_tmpfs_keeping_trees(const char *dir, const char *options)
{
    // Opened before the mount covers dir, so the descriptor still leads to the old directory. With
    // dir "/tmp" and a tree at "/tmp/src", the bind source is "src" below /proc/self/fd/N, while
    // the target is a new "/tmp/src" on the tmpfs.
    int old = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (old < 0 || mount("tmpfs", dir, "tmpfs", 0, options) != 0)
        return false;
    std::string prefix = std::string(dir) + "/";
    bool ok = true;
    for (std::string tree : {std::string(LOADMEND_SOURCE_DIR), std::string(LOADMEND_BINARY_DIR)}) {
        if (tree.compare(0, prefix.size(), prefix) != 0)
            continue;
        mkdirs(tree);
        std::string from =
            "/proc/self/fd/" + std::to_string(old) + "/" + tree.substr(prefix.size());
        ok = ok && mount(from.c_str(), tree.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    }
    close(old);
    return ok;
}

} // namespace

bool fresh_scratch_dirs()
{
    return fresh_tmpfs_keeping_trees("/tmp", "mode=1777") &&
           fresh_tmpfs_keeping_trees("/mnt", "mode=755");
}

namespace {

// The repair's lock lies on the live system's /run, one file for every
// namespace: each gets a file of its own there, so that tests repairing side
// by side never find another's repair running. Two repairs in one namespace
// still meet at it.
bool private_repair_lock()
{
    const char *lock = "/run/loadmend.lock", *own = "/tmp/.loadmend.lock";
    // Created if absent because a bind mount needs an existing file as its target. The private
    // file lies in /tmp, so the fresh tmpfs must be in place first.
    int fd = open(lock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    close(fd);
    fd = open(own, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return mount(own, lock, nullptr, MS_BIND, nullptr) == 0;
}

} // namespace

bool private_scratch_mounts()
{
    // The order matters: without a namespace of its own and private propagation, the mounts that
    // follow could reach the live system. Each step runs only if the one before succeeded.
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           fresh_scratch_dirs() && private_repair_lock();
}

int in_child(const std::function<bool()> &setup, const std::function<void()> &fn)
{
    // Output still buffered at the fork would be copied into the child and printed twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!setup())
            _exit(3);
        fn();
        std::fflush(nullptr);
        // _exit skips the exit handlers and static destructors inherited from the parent, and also
        // stdio's flush, hence the one above. HasFailure also sees failures the test had recorded
        // before the fork.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    // A child killed by SIGSEGV, signal 11, gives 139.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string enter_private_scratch(const std::string &why_root)
{
    if (geteuid() != 0)
        return "needs root for " + why_root;
    if (!private_scratch_mounts())
        return std::string("private mount namespace: ") + std::strerror(errno);
    return "";
}

int in_private_mounts(const std::function<void()> &fn)
{
    return in_child(private_scratch_mounts, fn);
}

int in_private_mounts(const std::function<void()> &prepare, const std::function<void()> &fn)
{
    // Capturing by reference holds because the parent waits for the child before this call
    // returns. After a failed prepare the child exits with 1 through in_child.
    return in_private_mounts([&] {
        prepare();
        if (!::testing::Test::HasFailure())
            fn();
    });
}

void skip_child()
{
    std::fflush(nullptr);
    // Leaves from within fn, so in_child's own exit code, and with it the failure check, is
    // bypassed.
    _exit(CHILD_SKIPS);
}

std::string skipped_child(int rc, const std::string &why)
{
    return rc == CHILD_SKIPS ? why : std::string();
}

} // namespace test
