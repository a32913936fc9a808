// Helpers shared by the tests: a display for GUI tests, collected postings,
// stand-in programs on PATH, temporary trees, and root-only guards.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "app/log.h"

namespace test {

// --- display -------------------------------------------------------------
// Set by gui_main: false when neither DISPLAY nor Xvfb gave a display.
bool have_display();
const std::string &display_problem();

// --- what a test needs ----------------------------------------------------
// Each names what is missing, or is empty when the test can run here.
std::string need_display();
std::string need_root();
// A program on PATH, named with the package that brings it.
std::string need_program(const std::string &program, const std::string &package);
// A file of a package, such as a loader's image directory.
std::string need_file(const std::string &path, const std::string &package);
std::string need_loop_devices();
// A shell as a command line names it ("busybox sh"), with its package.
std::string need_shell(const std::string &shell);
// A file system type the running kernel can mount.
std::string need_filesystem(const std::string &type);
// The first of several reasons that is not empty.
std::string first_of(std::initializer_list<std::string> reasons);

// The one way a test skips: with the reason why, when there is one.
#define SKIP_UNLESS_READY(reason)                                                                  \
    do {                                                                                           \
        const std::string skip_reason_ = (reason);                                                 \
        if (!skip_reason_.empty())                                                                 \
            GTEST_SKIP() << skip_reason_;                                                          \
    } while (0)

#define REQUIRE_DISPLAY() SKIP_UNLESS_READY(::test::need_display())
#define REQUIRE_ROOT() SKIP_UNLESS_READY(::test::need_root())

// --- tables --------------------------------------------------------------
// Names each instantiated case after its row's name, so that a failure
// names the row, not its index.
inline constexpr auto by_name = [](const auto &info) { return std::string(info.param.name); };

// Runs the default main context until pred() holds or timeout_ms passes.
bool run_until(const std::function<bool()> &pred, int timeout_ms = 5000);
// Runs the default main context until nothing is pending.
void drain_main_loop();

// The whole text of the window's log buffer.
std::string log_buffer_text();

// --- postings ------------------------------------------------------------
struct Post {
    PostKind kind;
    std::string text; // log
    double fraction;  // progress
};

// Collects postings instead of the window while alive; thread-safe.
class PostCollector {
  public:
    PostCollector();
    ~PostCollector();
    PostCollector(const PostCollector &) = delete;
    PostCollector &operator=(const PostCollector &) = delete;
    std::vector<Post> posts() const;
    std::vector<std::string> log_lines() const;
    std::vector<double> progress() const;
    // Log text of all lines joined with "\n", each line ended by "\n".
    std::string log_text() const;
    void clear();
};

// --- lines ---------------------------------------------------------------
// An expected log spelled as the shared pieces it is made of, in order.
std::vector<std::string> lines(std::initializer_list<std::vector<std::string>> parts);
// text cut at each "\n"; a last line without one still counts.
std::vector<std::string> split_lines(const std::string &text);
// One line a row between bars, for failure messages: leading and trailing
// blanks and line breaks stay visible.
std::string shown(const std::vector<std::string> &lines);
// Without the line breaks that a command's output ends with.
std::string trimmed(std::string text);

// --- files and programs --------------------------------------------------
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

  private:
    std::string path_;
};

void write_file(const std::string &path, const std::string &content, unsigned mode = 0644);
std::string read_file(const std::string &path);
bool exists(const std::string &path);
void mkdirs(const std::string &path);

// The live system's own programs and nothing a user installed, so that a
// ~/bin or /usr/local can never stand in for a stand-in.
inline constexpr char SYSTEM_PATH[] = "/usr/sbin:/usr/bin:/sbin:/bin";

// Where a child of in_private_mounts keeps its stand-ins: its /tmp is fresh,
// so the fixed name is its own.
inline constexpr char STAND_INS[] = "/tmp/stub";

// Makes dir and puts it before SYSTEM_PATH for the rest of the process: for
// a forked child, which never needs the old PATH back.
void stand_ins_first(const std::string &dir = STAND_INS);

// Puts dir in front of PATH while alive.
class PathPrefix {
  public:
    explicit PathPrefix(const std::string &dir);
    ~PathPrefix();
    PathPrefix(const PathPrefix &) = delete;
    PathPrefix &operator=(const PathPrefix &) = delete;

  private:
    std::string old_;
};

// Writes an executable /bin/sh script named name into dir.
void write_stub(const std::string &dir, const std::string &name, const std::string &body);

// Stand-ins for what the stages a test does not look at run: each says what
// it was asked ("stand-in NAME ARGS") and succeeds, touching nothing real.
void write_harmless_stubs(const std::string &dir, std::initializer_list<const char *> names);

// Stand-ins for a whole repair of the window's tests, first on PATH: every
// program the stages run succeeds doing nothing, and the listing of the
// mounted root waits while dir/hold exists, until dir/release does.
void holdable_repair_stand_ins(const std::string &dir);

// An image file attached to a loop device, detached again on every path; a
// device still in use is detached by the kernel once it is released.
class Loop {
  public:
    explicit Loop(const std::string &image);
    ~Loop();
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;
    // Empty when the image could not be attached.
    const std::string &dev() const { return dev_; }

  private:
    std::string dev_;
};

// Reads fd to its end and closes it.
std::string read_to_end(int fd);

// Runs a shell command and returns its standard output.
std::string sh_output(const std::string &command, int *status = nullptr);

// Checks that each shell ("sh", "dash", "bash", "busybox sh") parses the
// script with -n. Returns why a shell could not be tried, or "".
std::string expect_parses(const std::string &script, std::initializer_list<const char *> shells);

// Runs fn in a forked child once setup() has succeeded there. Returns the
// child's exit code: 3 when setup failed, 1 after a gtest failure, 128 +
// signal when it was killed.
int in_child(const std::function<bool()> &setup, const std::function<void()> &fn);

// Runs fn in a forked child inside a private mount namespace with a private
// /tmp and /mnt, so fixed paths of the program cannot collide between tests.
// Returns the child's exit code as in_child does. Needs root.
int in_private_mounts(const std::function<void()> &fn);
// The same with prepare first; fn runs only when prepare failed no check, so
// a half-made fixture is never mistaken for the program's fault.
int in_private_mounts(const std::function<void()> &prepare, const std::function<void()> &fn);

// What a child exits with when the test cannot run after all (no free loop
// device); only the parent can skip, through skipped_child.
inline constexpr int CHILD_SKIPS = 77;
[[noreturn]] void skip_child();
// why when the child's exit code rc says it skipped, else "".
std::string skipped_child(int rc, const std::string &why);

// What in_private_mounts sets up, for a process that has already forked:
// a private mount namespace, fresh /tmp and /mnt, the checkout and build
// tree still reachable where they lay below them, and a repair lock of its
// own on /run. Needs root.
bool private_scratch_mounts();
// The same for a whole test program that stays in one process: why it could
// not be entered, or "". why_root says what root is needed for.
std::string enter_private_scratch(const std::string &why_root);
// Only the fresh /tmp and /mnt, inside a mount namespace the caller made.
bool fresh_scratch_dirs();

} // namespace test
