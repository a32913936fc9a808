// Save Log…: the window's log as a file of the user who started the
// program, to attach to a forum post or a bug report.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>

#include <gtk/gtk.h>

inline constexpr std::size_t HOME_SIZE = 512;        // a home directory, zero included
inline constexpr std::size_t SAVE_ERROR_SIZE = 1024; // what the error dialog says

// The desktop user behind pkexec (PKEXEC_UID) or sudo (SUDO_UID, else
// SUDO_USER), as the password database knows them; root when there is none.
struct InvokingUser {
    uid_t uid;
    gid_t gid;
    char home[HOME_SIZE];
};
InvokingUser invoking_user();

// "loadmend-YYYYMMDD-HHMMSS.log" for now, in UTC.
void log_file_name(std::time_t now, char *out, std::size_t size);

// The chooser Save Log opens: save, confirm an overwrite, suggesting the
// log file name for now in the user's home directory. The caller unrefs it.
GtkFileChooserNative *new_log_chooser(GtkWindow *parent, const InvokingUser &user, std::time_t now);

// Replaces path with a file of mode 0600 holding length bytes of text, given
// to uid and gid. A symbolic link at path is replaced, never written through.
// false, with the path and the reason in error, when anything failed; an
// earlier file at path is then left as it was.
bool write_log_file(const char *path, const char *text, std::size_t length, uid_t uid, gid_t gid,
                    char *error, std::size_t size);

// UI thread only: write_log_file with the log buffer's whole text.
bool save_log_to(const char *path, uid_t uid, gid_t gid, char *error, std::size_t size);
