// The passphrase of an encrypted partition, asked for in a modal dialog on
// the UI thread, for the worker that opens it.
#pragma once

#include <cstddef>

#include <gtk/gtk.h>

// The dialog itself, on the UI thread: "Unlock <device>", one entry that
// never shows what is typed, Enter unlocks. again: the last passphrase was
// not accepted. False when cancelled; out is then empty.
bool run_unlock_dialog(GtkWindow *parent, const char *device, bool again, char *out,
                       std::size_t size);

// The request's PassphraseAsk: from the worker thread, runs the dialog on
// the UI thread and waits for it; on the UI thread, runs it at once.
bool ask_passphrase_in_window(const char *device, int attempt, char *out, std::size_t size);
