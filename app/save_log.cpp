#include "app/save_log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/app.h"
#include "app/state.h"
#include "loadmend.h"

namespace {

bool parse_uid(const char *text, uid_t *uid)
{
    if (!text || *text < '0' || *text > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    // (uid_t)-1 means "no change" to chown(2): never a user.
    if (errno != 0 || *end != '\0' || value >= static_cast<uid_t>(-1))
        return false;
    *uid = static_cast<uid_t>(value);
    return true;
}

bool fill_user(const passwd *pw, InvokingUser *user)
{
    if (!pw || !pw->pw_dir)
        return false;
    user->uid = pw->pw_uid;
    user->gid = pw->pw_gid;
    format_text(user->home, sizeof user->home, "%s", pw->pw_dir);
    return true;
}

bool user_of_uid(const char *variable, InvokingUser *user)
{
    uid_t uid = 0;
    return parse_uid(std::getenv(variable), &uid) && fill_user(getpwuid(uid), user);
}

// vfat, exfat and NTFS keep no owner or mode per file: chown(2) and chmod(2)
// fail there with EPERM, and whoever mounted the stick reads the file anyway.
bool keeps_no_owners(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x4d44UL:     // MSDOS_SUPER_MAGIC
    case 0x2011bab0UL: // EXFAT_SUPER_MAGIC
    case 0x5346544eUL: // NTFS_SB_MAGIC
    case 0x7366746eUL: // ntfs3
        return true;
    default:
        return false;
    }
}

bool write_all(int fd, const char *text, std::size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC; // a regular file takes no bytes only when full
            return false;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Modal, parented to the main window; the text is an argument, never the
// format: it holds a path.
void show_error(const char *text)
{
    GtkWidget *dialog = gtk_message_dialog_new(GTK_WINDOW(app.window), GTK_DIALOG_MODAL,
                                               GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

} // namespace

InvokingUser invoking_user()
{
    InvokingUser user{};
    if (user_of_uid("PKEXEC_UID", &user) || user_of_uid("SUDO_UID", &user))
        return user;
    const char *name = std::getenv("SUDO_USER");
    if (name && *name && fill_user(getpwnam(name), &user))
        return user;
    user = InvokingUser{};
    format_text(user.home, sizeof user.home, "/root");
    return user;
}

void log_file_name(std::time_t now, char *out, std::size_t size)
{
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    if (std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc) == 0)
        stamp[0] = '\0';
    format_text(out, size, "loadmend-%s.log", stamp);
}

GtkFileChooserNative *new_log_chooser(GtkWindow *parent, const InvokingUser &user, std::time_t now)
{
    GtkFileChooserNative *chooser = gtk_file_chooser_native_new(
        "Save Log", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    GtkFileChooser *files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    gtk_file_chooser_set_current_folder(files, user.home);
    char name[64];
    log_file_name(now, name, sizeof name);
    gtk_file_chooser_set_current_name(files, name);
    return chooser;
}

bool write_log_file(const char *path, const char *text, std::size_t length, uid_t uid, gid_t gid,
                    char *error, std::size_t size)
{
    // Written beside its place and renamed over it: a link planted at the
    // path is replaced rather than followed, and a full disk leaves an
    // earlier file whole.
    std::string dir = path;
    std::size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    std::string temp = dir + "/.loadmend-log-XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        format_text(error, size, "Could not save the log to %s: %s.", path, std::strerror(errno));
        return false;
    }
    bool ok = (fchmod(fd, 0600) == 0 && fchown(fd, uid, gid) == 0) ||
              (errno == EPERM && keeps_no_owners(fd));
    ok = ok && write_all(fd, text, length) && fsync(fd) == 0;
    int saved = errno;
    // close(2) may be the first to report a failed write-back (NFS).
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(temp.c_str(), path) != 0) {
        ok = false;
        saved = errno;
    }
    if (ok) {
        // The new name lasts only once the directory is written too: a
        // stick pulled right after the save would otherwise lose it.
        int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd >= 0) {
            fsync(dir_fd);
            close(dir_fd);
        }
    } else {
        unlink(temp.c_str());
        format_text(error, size, "Could not save the log to %s: %s.", path, std::strerror(saved));
    }
    return ok;
}

bool save_log_to(const char *path, uid_t uid, gid_t gid, char *error, std::size_t size)
{
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(app.log_buffer, &start, &end);
    gchar *text = gtk_text_buffer_get_text(app.log_buffer, &start, &end, TRUE);
    bool ok = write_log_file(path, text, std::strlen(text), uid, gid, error, size);
    g_free(text);
    return ok;
}

void on_save_log_clicked(GtkButton *, gpointer)
{
    InvokingUser user = invoking_user();
    GtkFileChooserNative *chooser =
        new_log_chooser(GTK_WINDOW(app.window), user, std::time(nullptr));
    // The log keeps growing while the chooser is open; what is saved is the
    // log when the name is accepted.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        gchar *path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        char error[SAVE_ERROR_SIZE];
        if (path && !save_log_to(path, user.uid, user.gid, error, sizeof error)) {
            char text[SAVE_ERROR_SIZE + 64];
            format_text(text, sizeof text, "%s\n\nThe log in the window is kept as it is.", error);
            show_error(text);
        }
        g_free(path);
    }
    g_object_unref(chooser);
}
