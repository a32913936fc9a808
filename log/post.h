// Posting to the window from any thread. Nothing here knows the toolkit:
// the UI side takes the postings from log/queue.h when woken.
#pragma once

#include <cstddef>

// Any thread. They return at once; the UI thread applies them later, in
// posting order. The format is always a constant of the program.
__attribute__((format(printf, 1, 2))) void post_log(const char *format, ...);
void post_progress(double fraction);
void post_idle();
// The repair's verdict on the next boot, for the window to show at a glance.
void post_verdict(bool should_boot);

// What a posting carries. Tests may take postings directly instead of the
// window: the sink then runs on the posting thread, and text is only valid
// during the call.
enum class PostKind { log, progress, idle, verdict }; // verdict: fraction 1 or 0
using PostSink = void (*)(PostKind kind, const char *text, double fraction);
void set_post_sink(PostSink sink); // nullptr restores the queue

// Called, on the posting thread, when a posting finds no drain on its way:
// the UI side must then arrange to take the postings (take_posts). Postings
// queued before it is set wake it as soon as it is.
using PostWakeup = void (*)();
void set_post_wakeup(PostWakeup wakeup);

// Postings queued but not yet taken by the UI thread.
std::size_t pending_posts();

// Memory the queue holds from the system right now; once drained, at most
// one chunk is kept for the next posting.
std::size_t post_queue_bytes();
