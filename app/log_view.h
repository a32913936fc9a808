// The window's log: the view that shows what the other threads posted
// (log/post.h) and what the UI thread adds itself.
#pragma once

// UI thread only, once the main window's log view exists: from here on the
// view takes the queued postings whenever they arrive.
void start_log_view();

// UI thread only: one line at the end of the log, then keep the cursor in view
// unless the user has scrolled away from the end.
void append_log(const char *text);

// UI thread only: listener runs each time the worker's idle posting has been
// applied (nullptr for none).
void set_idle_listener(void (*listener)());

// UI thread only: what the progress bar says of a verdict (constant texts);
// nullptr for the repair's own, "Repaired" and "Not repaired".
void set_verdict_texts(const char *good, const char *bad);
