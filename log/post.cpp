#include "log/post.h"

#include <atomic>
#include <cstdarg>

#include "log/queue.h"
#include "log/record.h"
#include "loadmend.h"

namespace {

std::atomic<PostSink> sink{nullptr};

void post(PostKind kind, const char *text, std::size_t length, double fraction)
{
    if (kind == PostKind::log)
        record_log_line(text, length);
    if (PostSink s = sink.load()) {
        s(kind, text, fraction);
        return;
    }
    // Out of memory the line is lost rather than the worker stopped: the
    // repair must still unmount what it mounted.
    queue_post(kind, text, length, fraction);
}

} // namespace

void post_log(const char *format, ...)
{
    char line[LOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    std::size_t n = vformat_text(line, sizeof line, format, args);
    va_end(args);
    post(PostKind::log, line, n, 0.0);
}

void post_progress(double fraction)
{
    post(PostKind::progress, nullptr, 0, fraction);
}

void post_idle()
{
    post(PostKind::idle, nullptr, 0, 0.0);
}

void post_verdict(bool should_boot)
{
    post(PostKind::verdict, nullptr, 0, should_boot ? 1.0 : 0.0);
}

void set_post_sink(PostSink new_sink)
{
    sink.store(new_sink);
}
