// The queue between the posting threads and the UI thread.
#pragma once

#include <cstddef>

#include "log/post.h"

// The queue maps its memory in chunks of this size.
inline constexpr std::size_t POST_CHUNK_SIZE = 128 * 1024;

// Any thread: queues one posting, text (of at most LOG_LINE_SIZE - 1 bytes)
// for a log line, fraction for progress. False, with nothing queued, when no
// memory could be had.
bool queue_post(PostKind kind, const char *text, std::size_t length, double fraction);

struct TakenPost {
    PostKind kind;
    const char *text; // log: not terminated, valid only during the call
    std::size_t length;
    double fraction; // progress
};

// Returns whether to go on with the next posting.
using TakePost = bool (*)(const TakenPost &post, void *context);

// The UI thread only, which must be the only one taking. Hands the queued
// postings to take, oldest first, until it returns false or none is left.
// Returns false once it found the queue empty: the next posting then wakes
// the UI side again. After true the caller must take again later.
bool take_posts(TakePost take, void *context);
