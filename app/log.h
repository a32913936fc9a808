// The log view and the only way other threads reach the window.
#pragma once

#include <cstddef>

// UI thread only: one line at the end of the log, then keep the cursor in view
// unless the user has scrolled away from the end.
void append_log(const char *text);

// Any thread. They return at once; the UI thread applies them later, in
// posting order. The format is always a constant of the program.
__attribute__((format(printf, 1, 2))) void post_log(const char *format, ...);
void post_progress(double fraction);
void post_idle();

// What a posting carries. Tests may take postings directly instead of the
// window: the sink then runs on the posting thread, and text is only valid
// during the call.
enum class PostKind { log, progress, idle };
using PostSink = void (*)(PostKind kind, const char *text, double fraction);
void set_post_sink(PostSink sink); // nullptr restores the window

// Postings queued but not yet applied by the UI thread.
std::size_t pending_posts();

// Memory the queue holds from the system right now; once drained, at most
// one chunk is kept for the next posting.
std::size_t post_queue_bytes();
