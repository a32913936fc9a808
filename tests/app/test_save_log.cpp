// Save Log… on the real window under X: the chooser's suggestion, the file
// it writes (bytes, mode, owner, links, failures) and the error dialog, with
// the chooser and the dialogs answered from a timer as a user would click.
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "app/app.h"
#include "app/log.h"
#include "app/save_log.h"
#include "devices/devices.h"
#include "loadmend.h"
#include "tests/devices/listing.h"
#include "tests/support/support.h"

namespace {

constexpr uid_t NOBODY = 65534;
const std::string STUBS = "/tmp/stub";
// nobody's home while this test runs. Not in the private /tmp: the chooser
// looks at folders from the toolkit's threads, which were started before
// the mount namespace and still see the real /tmp.
const std::string HOME = std::string(LOADMEND_BINARY_DIR) + "/tests/app/save_log_home";

// --- the suggestion ---------------------------------------------------------

struct NameCase {
    const char *name;
    std::time_t now;
    const char *file;
};

class LogFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(LogFileName, IsTheUtcTime)
{
    // Far from UTC, so that local time would show in the name.
    const char *old = std::getenv("TZ");
    // Copied at once, because setenv below may invalidate the pointer that getenv returned. From
    // here on old only tells whether TZ was set at all.
    std::string kept = old ? old : "";
    // POSIX turns the sign round, so this zone is nine hours ahead of UTC. The "evening" case,
    // 19:10:01 on 18 December, would read 20251219-041001 in local time, so both the date and the
    // hour would give a mix-up away.
    setenv("TZ", "XYZ-9", 1);
    tzset();
    char out[64];
    log_file_name(GetParam().now, out, sizeof out);
    if (old)
        setenv("TZ", kept.c_str(), 1);
    else
        unsetenv("TZ");
    // The C library keeps the zone it last read, so it must read TZ again after the restore or
    // later tests would run nine hours off.
    tzset();
    EXPECT_STREQ(out, GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogFileName,
                         ::testing::Values(NameCase{"epoch", 0, "loadmend-19700101-000000.log"},
                                           NameCase{"evening", 1766085001,
                                                    "loadmend-20251218-191001.log"},
                                           NameCase{"last_second_of_a_year", 1798761599,
                                                    "loadmend-20261231-235959.log"}),
                         test::by_name);

// One setting of the three variables and the user that must come out of it. A nullptr unsets the
// variable, which is a different case from setting it to the empty string.
struct UserCase {
    const char *name;
    const char *pkexec_uid; // nullptr: unset
    const char *sudo_uid;
    const char *sudo_user;
    uid_t uid; // expected; its gid and home come from the password database
};

class InvokingUserOf : public ::testing::TestWithParam<UserCase> {};

TEST_P(InvokingUserOf, Environment)
{
    const UserCase &c = GetParam();
    const passwd *expected = getpwuid(c.uid);
    SKIP_UNLESS_READY(expected ? "" : "no user " + std::to_string(c.uid) + " in /etc/passwd");
    // getpwuid hands out a static record that a later lookup may overwrite, and invoking_user may
    // do such a lookup. The fields are therefore copied before it is called.
    uid_t uid = expected->pw_uid;
    gid_t gid = expected->pw_gid;
    // For root the expected home is /root, whatever the password database says; for other users it
    // is the database's entry.
    std::string home = c.uid == 0 ? "/root" : expected->pw_dir;

    const char *names[] = {"PKEXEC_UID", "SUDO_UID", "SUDO_USER"};
    const char *values[] = {c.pkexec_uid, c.sudo_uid, c.sudo_user};
    // An optional keeps "was unset" apart from "was empty", so that the restore below can bring
    // back exactly what the test runner had.
    std::optional<std::string> old[3];
    for (int i = 0; i < 3; ++i) {
        if (const char *v = std::getenv(names[i]))
            old[i] = v;
        if (values[i])
            setenv(names[i], values[i], 1);
        else
            unsetenv(names[i]);
    }
    // The result is taken while the case's variables are in force; the checks come after the
    // environment has been put back.
    InvokingUser user = invoking_user();
    for (int i = 0; i < 3; ++i) {
        if (old[i])
            setenv(names[i], old[i]->c_str(), 1);
        else
            unsetenv(names[i]);
    }
    EXPECT_EQ(user.uid, uid);
    EXPECT_EQ(user.gid, gid);
    EXPECT_STREQ(user.home, home.c_str());
}

// PKEXEC_UID comes first, then SUDO_UID, then SUDO_USER. A value that is not wholly a number is
// passed over: "65534x" leads on to SUDO_UID. A valid "0" is an answer in itself, so "pkexec_root"
// stays root although SUDO_UID names nobody. When nothing usable is left, as with -1, 4000000000
// or an unknown name, the result is root.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvokingUserOf,
    ::testing::Values(UserCase{"none", nullptr, nullptr, nullptr, 0},
                      UserCase{"pkexec", "65534", nullptr, nullptr, NOBODY},
                      UserCase{"sudo_uid", nullptr, "65534", "root", NOBODY},
                      UserCase{"sudo_user_only", nullptr, nullptr, "nobody", NOBODY},
                      UserCase{"pkexec_before_sudo", "65534", "0", "root", NOBODY},
                      UserCase{"pkexec_root", "0", "65534", nullptr, 0},
                      UserCase{"garbage_uid_falls_to_sudo", "65534x", "65534", nullptr, NOBODY},
                      UserCase{"negative_uid", "-1", nullptr, nullptr, 0},
                      UserCase{"uid_no_one_has", "4000000000", nullptr, nullptr, 0},
                      UserCase{"unknown_sudo_user", nullptr, nullptr, "no-such-user-lm", 0},
                      UserCase{"empty_values", "", "", "", 0}),
    test::by_name);

// --- the window ---------------------------------------------------------------

std::string namespace_problem;

// The private mounts let a test put a read-only or a tiny file system in
// place; the stand-ins let a harmless repair run and hold in stage 1.
void enter_private_mounts()
{
    // Empty means the mounts are in place. Otherwise the text is the reason with which SetUp skips
    // the tests, so a machine without the needed rights reports skips and not failures.
    namespace_problem = test::enter_private_scratch("a private mount namespace and chown");
    if (!namespace_problem.empty())
        return;
    // The chooser starts in the home directory the password database names;
    // nobody's (/nonexistent) becomes one of this test's own.
    std::string users;
    // The file is copied line by line with one field changed, so the other users stay known to
    // lookups made later in this process.
    for (const std::string &line : test::split_lines(test::read_file("/etc/passwd"))) {
        std::vector<std::string> fields;
        for (std::size_t from = 0;;) {
            std::size_t colon = line.find(':', from);
            // At the last field colon is npos, and npos minus from is still far more than what
            // remains, so substr stops at the end of the line. An empty last field is kept: "a:b:"
            // gives "a", "b" and "".
            fields.push_back(line.substr(from, colon - from));
            if (colon == std::string::npos)
                break;
            from = colon + 1;
        }
        // A passwd line has seven fields; index 2 is the uid and index 5 the home. Checking the
        // count first keeps the indexing in range, and lines of another shape are written back
        // unchanged.
        if (fields.size() == 7 && fields[2] == std::to_string(NOBODY))
            fields[5] = HOME;
        for (std::size_t i = 0; i < fields.size(); ++i)
            users += (i ? ":" : "") + fields[i];
        users += "\n";
    }
    test::write_file("/tmp/passwd", users, 0644);
    // The bind mount covers /etc/passwd inside the private namespace and leaves the real file
    // alone. Asking getpwuid afterwards proves that lookups really see the new home, since they
    // need not come from this file.
    if (mount("/tmp/passwd", "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 || !getpwuid(NOBODY) ||
        HOME != getpwuid(NOBODY)->pw_dir) {
        namespace_problem = "cannot give user " + std::to_string(NOBODY) + " a home of its own";
        return;
    }
    test::holdable_repair_stand_ins(STUBS);
}

class SaveLog : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        // The parameterized fixtures derive from this one and inherit this function, so googletest
        // runs it once per suite. The flag keeps the window and the mounts from being made a
        // second time in the same process.
        static bool built = false;
        if (!test::have_display() || built)
            return;
        built = true;
        // Never a desktop portal: the toolkit's own chooser is the one
        // this test can answer.
        unsetenv("GTK_USE_PORTAL");
        // The chooser keeps its settings in dconf, which wants a session bus.
        setenv("GSETTINGS_BACKEND", "memory", 1);
        // The environment settings above have to be in place before the toolkit reads them, so the
        // window is built after them.
        build_main_window();
        enter_private_mounts();
    }
    void SetUp() override
    {
        // The display is checked first: without one SetUpTestSuite returns early and
        // namespace_problem stays empty, so the next check alone would let the test run.
        REQUIRE_DISPLAY();
        SKIP_UNLESS_READY(namespace_problem);
        // HOME lies outside the private /tmp and outlives a run, so it is emptied before each
        // test; checks on its full list of entries rely on that. With --one-file-system rm does
        // not go down into a file system still mounted below it.
        test::sh_output("rm -rf --one-file-system " + HOME);
        test::mkdirs(HOME);
        // The test runs as root, so the new directory is root's until it is handed over. With 0700
        // it is then like a private home that belongs to the invoking user.
        ASSERT_EQ(chown(HOME.c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(chmod(HOME.c_str(), 0700), 0);
    }
    void TearDown() override
    {
        // googletest calls TearDown even when SetUp skipped the test, so the same two conditions
        // are asked again before the window is touched.
        if (!test::have_display() || !namespace_problem.empty())
            return;
        // A test that failed halfway may leave a repair held in stage 1. It is released and waited
        // for, with the fix button becoming sensitive as the sign that it is over. Only then do
        // the marker files go, because removing "release" earlier could leave the repair waiting.
        test::write_file(STUBS + "/release", "");
        test::run_until([] { return gtk_widget_get_sensitive(app.fix_button) != 0; }, 30000);
        unlink((STUBS + "/hold").c_str());
        unlink((STUBS + "/release").c_str());
        test::drain_main_loop();
    }
};

std::string at_home(const std::string &rel)
{
    return HOME + "/" + rel;
}

// Several lines, UTF-8 beyond ASCII and more than any single write of a
// pipe, as a long repair leaves it.
std::string sample_log()
{
    std::string text = "══ Loadmend — starting repair ══\n[1/11] Mounting root partition: "
                       "/dev/sdz2\n  ünïcode and\ttabs\n";
    // Lines are added until the text reaches 1 MiB, which is also eight times the 128 KiB file
    // system of the "disk_full" case. The missing newline at the end would show up a writer that
    // adds one.
    for (int i = 0; text.size() < 1024 * 1024; ++i)
        text += "  line " + std::to_string(i) + " of a long grub-install output\n";
    return text + "no newline at the end";
}

void set_log(const std::string &text)
{
    // The length is given in bytes, not characters, and GTK expects valid UTF-8.
    gtk_text_buffer_set_text(app.log_buffer, text.data(), static_cast<gint>(text.size()));
}

struct stat lstat_of(const std::string &path)
{
    // Zeroed, so that after a failed lstat the mode is 0 and a caller's S_ISREG check fails too.
    // lstat does not follow a link, so a link still at the path is seen as a link.
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st;
}

// Only the named files are left in dir: no temporary file stays behind.
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> out;
    // GDir leaves out "." and ".." but does report other names that begin with a dot, so a hidden
    // temporary file would be noticed. A directory that cannot be opened gives an empty list, just
    // like an empty one.
    GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
    if (!d)
        return out;
    while (const char *name = g_dir_read_name(d))
        out.push_back(name);
    g_dir_close(d);
    // The order of a directory read is unspecified; sorting lets callers compare with a fixed
    // list.
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(SaveLog, FileHoldsTheBufferExactlyAsTheUsersOwnWithMode0600)
{
    std::string text = sample_log();
    set_log(text);
    // An earlier file at the path, root's and readable by all, is replaced.
    std::string path = at_home("loadmend.log");
    test::write_file(path, "an older log\n", 0644);
    char error[SAVE_ERROR_SIZE] = "";
    ASSERT_TRUE(save_log_to(path.c_str(), NOBODY, NOBODY, error, sizeof error)) << error;
    // EXPECT_TRUE on the comparison, not EXPECT_EQ, so that a mismatch does not print two texts of
    // 1 MiB.
    EXPECT_TRUE(test::read_file(path) == text) << "the file differs from the buffer";
    struct stat st = lstat_of(path);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The earlier file was root's with 0644. Finding 0600 and nobody here shows that its owner and
    // mode were not carried over to the new log.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, NOBODY);
    EXPECT_EQ(st.st_gid, NOBODY);
    EXPECT_EQ(entries(HOME), std::vector<std::string>{"loadmend.log"});
    EXPECT_EQ(test::log_buffer_text(), text);
}

TEST_F(SaveLog, LinkPlantedAtThePathIsNotWrittenThrough)
{
    set_log("the log\n");
    test::TempDir elsewhere;
    std::string victim = elsewhere / "shadow";
    test::write_file(victim, "root:secret\n", 0600);
    // Two ways in which writing through a link would show: the first would change an existing
    // file, the second would create the missing target.
    struct {
        const char *name;
        std::string target;
    } links[] = {{"to_a_file", victim}, {"dangling", elsewhere / "made-by-the-link"}};
    for (const auto &l : links) {
        std::string path = at_home(l.name);
        ASSERT_EQ(symlink(l.target.c_str(), path.c_str()), 0);
        char error[SAVE_ERROR_SIZE] = "";
        EXPECT_TRUE(save_log_to(path.c_str(), NOBODY, NOBODY, error, sizeof error))
            << l.name << ": " << error;
        struct stat st = lstat_of(path);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << l.name << ": the link is replaced by the log";
        EXPECT_EQ(test::read_file(path), "the log\n") << l.name;
    }
    EXPECT_EQ(test::read_file(victim), "root:secret\n");
    struct stat st = lstat_of(victim);
    // Still root's: handing the log to nobody did not reach the link's target either.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(test::exists(elsewhere / "made-by-the-link"));
}

// A stick of vfat keeps no owner or mode per file: the log is saved there
// all the same.
TEST_F(SaveLog, StickWithoutOwnersTakesTheLogAllTheSame)
{
    SKIP_UNLESS_READY(
        test::first_of({test::need_loop_devices(), test::need_program("mkfs.vfat", "dosfstools"),
                        test::need_filesystem("vfat")}));
    std::string image = at_home("stick.img");
    int status = -1;
    test::sh_output("truncate -s 4M '" + image + "' && mkfs.vfat '" + image + "' >/dev/null",
                    &status);
    ASSERT_EQ(status, 0);
    // The loop device has to outlast the mount, so it lives until the end of the test, after the
    // explicit unmount below.
    test::Loop loop(image);
    SKIP_UNLESS_READY(loop.dev().empty() ? "no free loop device" : "");
    std::string stick = at_home("stick");
    test::mkdirs(stick);
    ASSERT_EQ(mount(loop.dev().c_str(), stick.c_str(), "vfat", 0, nullptr), 0)
        << std::strerror(errno);
    set_log("the log\n");
    char error[SAVE_ERROR_SIZE] = "";
    bool saved =
        save_log_to((stick + "/loadmend.log").c_str(), NOBODY, NOBODY, error, sizeof error);
    // Read before the unmount, since afterwards the path leads to the bare directory underneath.
    // The checks wait until the stick is off.
    std::string content = test::read_file(stick + "/loadmend.log");
    umount2(stick.c_str(), MNT_DETACH);
    EXPECT_TRUE(saved) << error;
    EXPECT_EQ(content, "the log\n");
}

// A directory of its own file system, mounted with options, unmounted again.
class Mounted {
  public:
    // A failed mount does not throw; it is remembered, and the caller has to ask ok() before using
    // the directory. Otherwise its files would land on the file system underneath.
    Mounted(const std::string &dir, const char *options) : dir_(dir)
    {
        test::mkdirs(dir);
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
    }
    ~Mounted()
    {
        if (mounted_)
            umount2(dir_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same directory a second time, and that could take away a mount that
    // lies beneath it.
    Mounted(const Mounted &) = delete;
    Mounted &operator=(const Mounted &) = delete;
    bool ok() const { return mounted_; }
    // MS_RDONLY is fixed here, so this call is for taking write access away. It comes after the
    // constructor so that a test can first put files in place. A remount needs neither source nor
    // type.
    void remount(const char *options)
    {
        mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, options);
    }

  private:
    std::string dir_;
    bool mounted_ = false;
};

struct FailCase {
    const char *name;
    const char *options; // of the tmpfs in the way; nullptr: none
    bool read_only;
    const char *file; // below the test's directory
    const char *reason;
};

// Inherits the fixture and takes parameters as well; TestWithParam would bring in a second Test
// base.
class SaveLogFails : public SaveLog, public ::testing::WithParamInterface<FailCase> {};

TEST_P(SaveLogFails, NamesThePathAndTheReasonAndKeepsWhatWasThere)
{
    const FailCase &c = GetParam();
    std::string dir = at_home("mnt");
    // Stays empty in the case without a mount. When filled, its destructor unmounts at the end of
    // the test body, before the next SetUp empties the home.
    std::optional<Mounted> fs;
    if (c.options) {
        fs.emplace(dir, c.options);
        ASSERT_TRUE(fs->ok()) << std::strerror(errno);
    }
    std::string path = at_home(c.file);
    const char earlier[] = "an earlier log\n";
    if (c.options)
        test::write_file(path, earlier, 0644);
    // The earlier log has to be written before this point, since the file system takes no more
    // writes afterwards.
    if (c.read_only)
        fs->remount("size=1m");
    std::string text = sample_log();
    set_log(text);
    char error[SAVE_ERROR_SIZE] = "";
    EXPECT_FALSE(save_log_to(path.c_str(), NOBODY, NOBODY, error, sizeof error));
    // The whole message is compared, so the path has to be the full one. The "no_such_directory"
    // case, for example, must end in "save_log_home/gone/log: No such file or directory."
    EXPECT_EQ(std::string(error),
              "Could not save the log to " + path + ": " + std::string(c.reason) + ".");
    EXPECT_EQ(test::log_buffer_text(), text);
    if (c.options) {
        // On a full disk this shows that the old log is not given up before the new one is
        // complete: truncating it first would have lost these bytes.
        EXPECT_EQ(test::read_file(path), earlier);
        EXPECT_EQ(entries(dir), std::vector<std::string>{"log"}) << "a temporary file stayed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveLogFails,
    ::testing::Values(
        FailCase{"read_only_directory", "size=1m", true, "mnt/log", "Read-only file system"},
        // 1 MiB of log into 128 KiB: the writes come up short, then fail.
        FailCase{"disk_full", "size=128k", false, "mnt/log", "No space left on device"},
        FailCase{"no_such_directory", nullptr, false, "gone/log", "No such file or directory"}),
    test::by_name);

// --- the button, the chooser and the error dialog --------------------------------

GtkWidget *save_button()
{
    // Finds the button by its label among the fix button's siblings, and yields nullptr if none
    // matches. A button may have no label, so that is tested before a std::string is made of it.
    // The list belongs to the caller and is freed; the widgets stay with their container.
    GList *row = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(app.fix_button)));
    GtkWidget *button = nullptr;
    for (GList *l = row; l && !button; l = l->next)
        if (GTK_IS_BUTTON(l->data) && gtk_button_get_label(GTK_BUTTON(l->data)) &&
            std::string(gtk_button_get_label(GTK_BUTTON(l->data))) == "Save Log…")
            button = GTK_WIDGET(l->data);
    g_list_free(row);
    return button;
}

// Copies of what the chooser showed before it was answered, so a test can check them after the
// dialog has closed.
struct ChooserSeen {
    std::string title, name, folder;
    GtkFileChooserAction action;
    bool overwrite_confirmation, modal, parented;
};

// Answers the first file chooser that appears: into folder as name, or
// cancels when name is empty. Then answers message dialogs in turn.
class Answerer {
  public:
    Answerer(std::string folder, std::string name, std::deque<GtkResponseType> messages = {})
        : folder_(std::move(folder)), name_(std::move(name)), messages_(std::move(messages)),
          source_(g_timeout_add(20, tick, this))
    {
    }
    // The timer holds a bare pointer to this object, so it must end with it. Removing the source
    // by its id is valid here because tick never ends the timer itself.
    ~Answerer() { g_source_remove(source_); }
    Answerer(const Answerer &) = delete;
    Answerer &operator=(const Answerer &) = delete;
    const std::vector<ChooserSeen> &choosers() const { return choosers_; }
    const std::vector<std::string> &messages() const { return texts_; }
    std::vector<bool> messages_modal_and_parented;

  private:
    // Runs from whichever main loop is turning, including the one of an open dialog, which is how
    // a dialog gets an answer while the test's own call is still waiting.
    static gboolean tick(gpointer self)
    {
        auto *a = static_cast<Answerer *>(self);
        GList *tops = gtk_window_list_toplevels();
        for (GList *l = tops; l; l = l->next) {
            GtkWidget *w = GTK_WIDGET(l->data);
            // A dialog can stay visible for a while after its response; the mark keeps the next
            // tick from answering it twice.
            if (!gtk_widget_get_visible(w) || g_object_get_data(G_OBJECT(w), "answered"))
                continue;
            if (GTK_IS_FILE_CHOOSER_DIALOG(w))
                a->answer_chooser(w);
            else if (GTK_IS_MESSAGE_DIALOG(w))
                a->answer_message(w);
            else
                continue;
            // One dialog per tick. The response may destroy windows, and the list holds no
            // references to them, so the rest of it must not be looked at.
            break;
        }
        g_list_free(tops);
        return G_SOURCE_CONTINUE;
    }

    void answer_chooser(GtkWidget *w)
    {
        GtkFileChooser *files = GTK_FILE_CHOOSER(w);
        // The first phase waits for the folder, records the suggestion and then enters the test's
        // own choice. It gives up on the 100th tick, after about two seconds, and records an empty
        // folder, so that the test fails on a check and does not hang.
        if (!set_) {
            // The chooser takes its folder once it has looked at it.
            gchar *folder = gtk_file_chooser_get_current_folder(files);
            if (!folder && ++waited_ < 100)
                return;
            waited_ = 0;
            gchar *name = gtk_file_chooser_get_current_name(files);
            choosers_.push_back(ChooserSeen{
                gtk_window_get_title(GTK_WINDOW(w)) ? gtk_window_get_title(GTK_WINDOW(w)) : "",
                name ? name : "", folder ? folder : "", gtk_file_chooser_get_action(files),
                gtk_file_chooser_get_do_overwrite_confirmation(files) != 0,
                gtk_window_get_modal(GTK_WINDOW(w)) != 0,
                gtk_window_get_transient_for(GTK_WINDOW(w)) == GTK_WINDOW(app.window)});
            g_free(name);
            g_free(folder);
            if (!name_.empty()) {
                gtk_file_chooser_set_current_folder(files, folder_.c_str());
                gtk_file_chooser_set_current_name(files, name_.c_str());
            }
            set_ = true;
            return; // the folder loads before the answer
        }
        // The second phase lets nine ticks pass and answers on the tenth, roughly 200 ms after the
        // folder was set.
        if (++waited_ < 10)
            return;
        // Marked before the response, because the widget may be gone once gtk_dialog_response
        // returns.
        g_object_set_data(G_OBJECT(w), "answered", GINT_TO_POINTER(1));
        gtk_dialog_response(GTK_DIALOG(w),
                            name_.empty() ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
    }

    void answer_message(GtkWidget *w)
    {
        gchar *text = nullptr;
        GtkMessageType type = GTK_MESSAGE_OTHER;
        g_object_get(w, "text", &text, "message-type", &type, nullptr);
        // The prefix puts the kind of dialog into the text, so one string comparison covers both.
        texts_.push_back(std::string(type == GTK_MESSAGE_ERROR ? "error: " : "other: ") +
                         (text ? text : ""));
        g_free(text);
        messages_modal_and_parented.push_back(gtk_window_get_modal(GTK_WINDOW(w)) &&
                                              gtk_window_get_transient_for(GTK_WINDOW(w)) ==
                                                  GTK_WINDOW(app.window));
        g_object_set_data(G_OBJECT(w), "answered", GINT_TO_POINTER(1));
        GtkResponseType response = GTK_RESPONSE_NONE;
        // With no answer left the dialog is still closed, with GTK_RESPONSE_NONE, so an unexpected
        // one is recorded and does not block the test.
        if (!messages_.empty()) {
            response = messages_.front();
            messages_.pop_front();
        }
        gtk_dialog_response(GTK_DIALOG(w), response);
    }

    std::string folder_, name_;
    std::deque<GtkResponseType> messages_;
    std::vector<ChooserSeen> choosers_;
    std::vector<std::string> texts_;
    // Neither this nor waited_ is reset after the answer, so one Answerer serves one chooser.
    bool set_ = false;
    int waited_ = 0;
    // Declared last because members are initialized in this order: the timer starts when the
    // others already have their values.
    guint source_;
};

// The user who started the program, for one test.
class InvokedBy {
  public:
    // PKEXEC_UID is enough, because it is asked before the sudo variables that the test runner may
    // have set.
    explicit InvokedBy(uid_t uid)
    {
        if (const char *v = std::getenv("PKEXEC_UID"))
            old_ = v;
        setenv("PKEXEC_UID", std::to_string(uid).c_str(), 1);
    }
    ~InvokedBy()
    {
        if (old_)
            setenv("PKEXEC_UID", old_->c_str(), 1);
        else
            unsetenv("PKEXEC_UID");
    }
    InvokedBy(const InvokedBy &) = delete;
    InvokedBy &operator=(const InvokedBy &) = delete;

  private:
    std::optional<std::string> old_;
};

bool valid_name_between(const std::string &name, std::time_t before, std::time_t after)
{
    // The name holds whole seconds and the clock may tick on during the click, so both ends count:
    // from 100 to 102 three names are tried.
    for (std::time_t t = before; t <= after; ++t) {
        char expected[64];
        log_file_name(t, expected, sizeof expected);
        if (name == expected)
            return true;
    }
    return false;
}

TEST_F(SaveLog, ChooserSuggestsTheNameForNowInTheUsersHome)
{
    InvokedBy invoked(NOBODY);
    InvokingUser user = invoking_user();
    // A time of 0 makes the suggested name a fixed one, the epoch's, so it can be compared
    // exactly.
    GtkFileChooserNative *chooser = new_log_chooser(GTK_WINDOW(app.window), user, 0);
    GtkFileChooser *files = GTK_FILE_CHOOSER(chooser);
    EXPECT_EQ(gtk_file_chooser_get_action(files), GTK_FILE_CHOOSER_ACTION_SAVE);
    EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(files));
    EXPECT_TRUE(gtk_native_dialog_get_modal(GTK_NATIVE_DIALOG(chooser)));
    EXPECT_EQ(gtk_native_dialog_get_transient_for(GTK_NATIVE_DIALOG(chooser)),
              GTK_WINDOW(app.window));
    gchar *name = gtk_file_chooser_get_current_name(files);
    EXPECT_STREQ(name, "loadmend-19700101-000000.log");
    g_free(name);
    // It takes its folder once it has looked at it.
    gchar *folder = nullptr;
    // The predicate also stores the string. It stops at the first non-null result, so there is one
    // string to free; after a timeout folder is null, the comparison fails and g_free accepts it.
    test::run_until([&] { return (folder = gtk_file_chooser_get_current_folder(files)); }, 3000);
    EXPECT_STREQ(folder, HOME.c_str());
    g_free(folder);
    // A native chooser is a plain object and not a widget, so the reference from its creation is
    // dropped by hand.
    g_object_unref(chooser);
}

struct ClickCase {
    const char *name;
    const char *folder; // below the test's directory; "" cancels
    bool read_only;
    bool saved;
    const char *reason; // of the error dialog, or ""
};

class SaveLogClicked : public SaveLog, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(SaveLogClicked, TheButtonOpensTheChooserAndSavesOrSaysWhyNot)
{
    const ClickCase &c = GetParam();
    EXPECT_EQ(std::string(gtk_button_get_label(GTK_BUTTON(save_button()))), "Save Log…");
    // An empty folder stays empty, which also gives the Answerer an empty name and so makes it
    // cancel.
    std::string folder = *c.folder ? at_home(c.folder) : "";
    std::optional<Mounted> fs;
    if (c.read_only) {
        fs.emplace(folder, "size=1m");
        ASSERT_TRUE(fs->ok());
        fs->remount("size=1m");
    } else if (!folder.empty()) {
        test::mkdirs(folder);
    }
    std::string text = "line one\nline two — with a dash\n";
    set_log(text);
    InvokedBy invoked(NOBODY);
    // Taken on both sides of the click, so the moment at which the name was made lies between
    // them.
    std::time_t before = std::time(nullptr);
    // Has to exist before the click: the dialogs open and close within gtk_button_clicked, and the
    // timer is what answers them. The queued OK is for the error dialog and stays unused when none
    // appears.
    Answerer answers(folder, *c.folder ? "forum.log" : "", {GTK_RESPONSE_OK});
    gtk_button_clicked(GTK_BUTTON(save_button()));
    std::time_t after = std::time(nullptr);

    // An assertion and not an expectation, since the next line indexes the first element.
    ASSERT_EQ(answers.choosers().size(), 1u);
    const ChooserSeen &seen = answers.choosers()[0];
    EXPECT_EQ(seen.action, GTK_FILE_CHOOSER_ACTION_SAVE);
    EXPECT_TRUE(seen.overwrite_confirmation);
    EXPECT_TRUE(seen.modal);
    EXPECT_TRUE(seen.parented);
    EXPECT_TRUE(valid_name_between(seen.name, before, after)) << seen.name;
    // The home and not the case's folder, because the Answerer records the suggestion before it
    // enters its own choice.
    EXPECT_EQ(seen.folder, HOME);

    std::string path = folder + "/forum.log";
    if (c.saved) {
        EXPECT_TRUE(answers.messages().empty());
        EXPECT_EQ(test::read_file(path), text);
        struct stat st = lstat_of(path);
        EXPECT_EQ(st.st_uid, NOBODY);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    } else if (*c.reason) {
        ASSERT_EQ(answers.messages().size(), 1u);
        EXPECT_EQ(answers.messages()[0], "error: Could not save the log to " + path + ": " +
                                             c.reason +
                                             ".\n\nThe log in the window is kept as it is.");
        EXPECT_TRUE(answers.messages_modal_and_parented[0]);
        EXPECT_FALSE(test::exists(path));
    } else {
        EXPECT_TRUE(answers.messages().empty());
        // The cancelled case creates no folder, so the home must be as empty as SetUp left it.
        EXPECT_EQ(entries(HOME), std::vector<std::string>{});
    }
    test::drain_main_loop();
    EXPECT_EQ(test::log_buffer_text(), text);
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveLogClicked,
                         ::testing::Values(ClickCase{"saved", "logs", false, true, ""},
                                           ClickCase{"cancelled", "", false, false, ""},
                                           ClickCase{"read_only_directory", "ro", true, false,
                                                     "Read-only file system"}),
                         test::by_name);

TEST_F(SaveLog, SavesWhatIsThereSoFarDuringARepair)
{
    PartitionTable table =
        test::table_of("NAME=\"/dev/sdz2\" SIZE=\"20G\" FSTYPE=\"ext4\" LABEL=\"\" MOUNTPOINT=\"\" "
                       "TYPE=\"part\"\n");
    populate_selectors(&table, GTK_COMBO_BOX_TEXT(app.root_combo),
                       GTK_COMBO_BOX_TEXT(app.boot_combo), GTK_COMBO_BOX_TEXT(app.efi_combo));
    // Entry 1 is /dev/sdz2 from the table above, the partition that the saved log must name
    // further down.
    gtk_combo_box_set_active(GTK_COMBO_BOX(app.root_combo), 1);
    // Placed before the repair starts, so that it cannot run past stage 1 before the test looks.
    test::write_file(STUBS + "/hold", "");
    {
        // Confirms the question that the fix button asks. The inner scope ends this timer before
        // the next Answerer starts, so two never compete for the same dialog.
        Answerer answers("", "", {GTK_RESPONSE_YES});
        gtk_button_clicked(GTK_BUTTON(app.fix_button));
        ASSERT_EQ(answers.messages().size(), 1u);
    }
    // The held repair has got this far when the line shows up, so there is a partial log to save
    // and more still to come.
    ASSERT_TRUE(test::run_until([] {
        return test::log_buffer_text().find("  Contents of mounted root:") != std::string::npos;
    })) << test::log_buffer_text();
    ASSERT_FALSE(gtk_widget_get_sensitive(app.fix_button)) << "the repair is running";
    EXPECT_TRUE(gtk_widget_get_sensitive(save_button()));

    std::string folder = at_home("during");
    test::mkdirs(folder);
    InvokedBy invoked(NOBODY);
    std::string shown;
    {
        Answerer answers(folder, "repair.log");
        gtk_button_clicked(GTK_BUTTON(save_button()));
        // Nothing ran on the UI thread since the save.
        shown = test::log_buffer_text();
        EXPECT_TRUE(answers.messages().empty());
    }
    std::string saved = test::read_file(folder + "/repair.log");
    EXPECT_EQ(saved, shown);
    EXPECT_NE(saved.find("[1/11] Mounting root partition: /dev/sdz2\n"), std::string::npos);

    test::write_file(STUBS + "/release", "");
    // The repair must be over before the final text is read, or the last lines could still be
    // missing.
    ASSERT_TRUE(
        test::run_until([] { return gtk_widget_get_sensitive(app.fix_button) != 0; }, 60000));
    test::drain_main_loop();
    std::string whole = test::log_buffer_text();
    // Compares just the first saved.size() bytes: what was saved must be an unchanged beginning of
    // the finished log. The next check makes sure that the save really came before the end.
    EXPECT_EQ(whole.compare(0, saved.size(), saved), 0) << "the log went on from what was saved";
    EXPECT_GT(whole.size(), saved.size());
}

} // namespace
