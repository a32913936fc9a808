// The posting queue without any window: the order in which postings from
// several threads are taken, the wakeups that tell the UI side to take them,
// the chunks it maps and gives back, and the sink that replaces it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loadmend.h"
#include "log/post.h"
#include "log/queue.h"

namespace {

std::mutex wake_mutex;
std::condition_variable woken;
std::atomic<int> wakes{0};

void count_wake()
{
    {
        std::lock_guard<std::mutex> lock(wake_mutex);
        ++wakes;
    }
    woken.notify_all();
}

// Waits until more than seen wakeups were made; false after 10 s.
bool wait_for_wake(int seen)
{
    std::unique_lock<std::mutex> lock(wake_mutex);
    return woken.wait_for(lock, std::chrono::seconds(10), [&] { return wakes > seen; });
}

struct Taken {
    PostKind kind;
    std::string text;
    double fraction;
    std::size_t bytes_mapped; // post_queue_bytes() when it was taken
};

struct Taker {
    std::vector<Taken> taken;
    std::size_t stop_every = 0; // return false after every this many; 0 never
};

bool take(const TakenPost &post, void *context)
{
    auto *t = static_cast<Taker *>(context);
    t->taken.push_back({post.kind, std::string(post.text ? post.text : "", post.length),
                        post.fraction, post_queue_bytes()});
    return t->stop_every == 0 || t->taken.size() % t->stop_every != 0;
}

std::vector<Taken> take_all()
{
    Taker t;
    while (take_posts(take, &t)) {
    }
    return t.taken;
}

class Queue : public ::testing::Test {
  protected:
    void SetUp() override
    {
        set_post_sink(nullptr);
        set_post_wakeup(nullptr);
        take_all();
        wakes = 0;
        set_post_wakeup(count_wake);
    }
    void TearDown() override { set_post_wakeup(nullptr); }
};

// --- order across threads ------------------------------------------------------

struct FloodCase {
    const char *name;
    int threads;
    int lines_per_thread;
    int progress_every;     // lines, with one thread; 0 for none
    std::size_t stop_every; // the taker stops after this many; 0 never
};

class PostingOrder : public Queue, public ::testing::WithParamInterface<FloodCase> {};

// The workers post while the taker takes, woken as the UI side is; one more
// thread posts the idle signal after them, as the repair does last.
TEST_P(PostingOrder, TakenCompleteAndInPostingOrder)
{
    const FloodCase &c = GetParam();
    std::vector<std::thread> workers;
    for (int t = 0; t < c.threads; ++t)
        workers.emplace_back([t, &c] {
            for (int i = 0; i < c.lines_per_thread; ++i) {
                post_log("  worker %d line %06d", t, i);
                if (c.progress_every && (i + 1) % c.progress_every == 0)
                    post_progress(double(i + 1) / c.lines_per_thread);
            }
        });
    std::thread last([&] {
        for (std::thread &w : workers)
            w.join();
        post_idle();
    });

    Taker taker;
    taker.stop_every = c.stop_every;
    for (;;) {
        int seen = wakes;
        bool more = take_posts(take, &taker);
        if (!taker.taken.empty() && taker.taken.back().kind == PostKind::idle)
            break;
        if (!more) {
            ASSERT_TRUE(wait_for_wake(seen)) << "postings wait without a wakeup";
        }
    }
    last.join();
    EXPECT_FALSE(take_posts(take, &taker));
    EXPECT_EQ(pending_posts(), 0u);

    const int total = c.threads * c.lines_per_thread;
    std::vector<int> next(static_cast<std::size_t>(c.threads), 0);
    int lines = 0;
    std::size_t fractions = 0;
    for (std::size_t k = 0; k + 1 < taker.taken.size(); ++k) {
        const Taken &p = taker.taken[k];
        if (p.kind == PostKind::progress) {
            // Exactly the lines posted before it were taken before it.
            ++fractions;
            int posted_before = int(fractions) * c.progress_every;
            ASSERT_EQ(lines, posted_before) << "progress " << fractions;
            EXPECT_DOUBLE_EQ(p.fraction, double(posted_before) / c.lines_per_thread);
            continue;
        }
        ASSERT_EQ(p.kind, PostKind::log) << "posting " << k;
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(p.text.c_str(), "  worker %d line %d", &t, &i), 2) << p.text;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, c.threads);
        ASSERT_EQ(i, next[static_cast<std::size_t>(t)]) << "posting " << k;
        ++next[static_cast<std::size_t>(t)];
        ++lines;
    }
    EXPECT_EQ(lines, total);
    if (c.progress_every) {
        EXPECT_EQ(fractions, static_cast<std::size_t>(c.lines_per_thread / c.progress_every));
    }
    EXPECT_LE(post_queue_bytes(), POST_CHUNK_SIZE) << "drained queue memory kept";
}

INSTANTIATE_TEST_SUITE_P(Floods, PostingOrder,
                         ::testing::Values(FloodCase{"progress_every_line", 1, 3000, 1, 0},
                                           FloodCase{"long_runs", 1, 100000, 1000, 0},
                                           FloodCase{"taker_stops_every_seven", 1, 20000, 100, 7},
                                           FloodCase{"four_threads", 4, 50000, 0, 0},
                                           FloodCase{"eight_threads_taker_stops", 8, 5000, 0, 120}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// --- wakeups ---------------------------------------------------------------------

TEST_F(Queue, OneWakeupUntilTheTakerFindsTheQueueEmpty)
{
    for (int i = 0; i < 1000; ++i)
        post_log("line %d", i);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(pending_posts(), 1000u);
    EXPECT_EQ(take_all().size(), 1000u);
    EXPECT_EQ(wakes, 1);
    post_idle();
    EXPECT_EQ(wakes, 2);
}

// A taker that stopped takes again by itself: no wakeup is owed then.
TEST_F(Queue, StoppedTakerIsNotWokenAgain)
{
    for (int i = 0; i < 10; ++i)
        post_log("line %d", i);
    Taker first;
    first.stop_every = 3;
    EXPECT_TRUE(take_posts(take, &first));
    EXPECT_EQ(first.taken.size(), 3u);
    EXPECT_EQ(pending_posts(), 7u);
    post_progress(0.5);
    EXPECT_EQ(wakes, 1);
    std::vector<Taken> rest = take_all();
    ASSERT_EQ(rest.size(), 8u);
    EXPECT_EQ(rest.front().text, "line 3");
    EXPECT_EQ(rest.back().kind, PostKind::progress);
    post_log("after");
    EXPECT_EQ(wakes, 2);
}

// The verdict keeps its place and its value among the other postings.
TEST_F(Queue, VerdictComesInPostingOrder)
{
    post_progress(1.0);
    post_verdict(true);
    post_log("closing");
    post_verdict(false);
    std::vector<Taken> taken = take_all();
    ASSERT_EQ(taken.size(), 4u);
    EXPECT_EQ(taken[0].kind, PostKind::progress);
    EXPECT_EQ(taken[1].kind, PostKind::verdict);
    EXPECT_EQ(taken[1].fraction, 1.0);
    EXPECT_EQ(taken[2].text, "closing");
    EXPECT_EQ(taken[3].kind, PostKind::verdict);
    EXPECT_EQ(taken[3].fraction, 0.0);
}

// Postings made before the UI side is ready wait for it, and are not lost.
TEST_F(Queue, PostingsBeforeTheWakeupIsSetWakeItAtOnce)
{
    set_post_wakeup(nullptr);
    post_log("early");
    post_log("early too");
    EXPECT_EQ(wakes, 0);
    set_post_wakeup(count_wake);
    EXPECT_EQ(wakes, 1);
    post_log("later");
    EXPECT_EQ(wakes, 1);
    std::vector<Taken> taken = take_all();
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0].text, "early");
    EXPECT_EQ(taken[2].text, "later");
}

// --- what a posting carries -------------------------------------------------------

std::string repeat(char c, std::size_t n)
{
    return std::string(n, c);
}

struct LineCase {
    const char *name;
    std::string message;  // posted with "%s"
    std::string expected; // what is taken
};

// The queue keeps bytes as they are: making them valid text is the view's.
std::vector<LineCase> line_cases()
{
    return {
        {"plain", "$ true", "$ true"},
        {"empty", "", ""},
        {"line breaks kept", "\n[1/10] Mounting\n", "\n[1/10] Mounting\n"},
        {"exactly 1023 bytes kept whole", repeat('b', 1023), repeat('b', 1023)},
        {"cut to the first 1023 bytes", repeat('a', 1500), repeat('a', 1023)},
        {"invalid bytes kept", "  ok \xff\xfe end", "  ok \xff\xfe end"},
        {"cut inside a character", repeat('c', 1022) + "é", repeat('c', 1022) + "\xc3"},
    };
}

TEST_F(Queue, PostedLineAsTaken)
{
    for (const LineCase &c : line_cases()) {
        SCOPED_TRACE(c.name);
        std::thread worker([&] { post_log("%s", c.message.c_str()); });
        worker.join();
        std::vector<Taken> taken = take_all();
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0].kind, PostKind::log);
        EXPECT_TRUE(taken[0].text == c.expected) << taken[0].text.size() << " bytes";
    }
}

// A text longer than a posted line can be is cut, not written past its record.
TEST_F(Queue, QueuedTextIsCutToALogLine)
{
    std::string text = repeat('x', 4000);
    ASSERT_TRUE(queue_post(PostKind::log, text.data(), text.size(), 0.0));
    ASSERT_TRUE(queue_post(PostKind::log, "next", 4, 0.0));
    std::vector<Taken> taken = take_all();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].text, repeat('x', LOG_LINE_SIZE - 1));
    EXPECT_EQ(taken[1].text, "next");
}

// --- chunks -------------------------------------------------------------------------

// Longest lines, so that records end close to a chunk's end: each is taken
// whole, and each chunk is given back once taken.
TEST_F(Queue, FullChunksAreGivenBackAsTheyAreTaken)
{
    take_all();
    constexpr int N = 1000; // about eight chunks of 1026-byte records
    for (int i = 0; i < N; ++i) {
        std::string line = std::to_string(i) + ":";
        line += repeat(char('a' + i % 26), LOG_LINE_SIZE - 1 - line.size());
        post_log("%s", line.c_str());
    }
    const std::size_t mapped = post_queue_bytes();
    EXPECT_GE(mapped, 7 * POST_CHUNK_SIZE);
    EXPECT_LE(mapped, 9 * POST_CHUNK_SIZE);

    std::vector<Taken> taken = take_all();
    ASSERT_EQ(taken.size(), std::size_t(N));
    for (int i = 0; i < N; ++i) {
        const std::string &text = taken[std::size_t(i)].text;
        std::string prefix = std::to_string(i) + ":";
        ASSERT_EQ(text.size(), LOG_LINE_SIZE - 1) << "line " << i;
        ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << "line " << i;
        ASSERT_EQ(text.back(), char('a' + i % 26)) << "line " << i;
    }
    // Taken while the last chunk was still being read: all but it were unmapped.
    EXPECT_LT(taken.back().bytes_mapped, mapped);
    EXPECT_LE(taken.back().bytes_mapped, 2 * POST_CHUNK_SIZE);
    EXPECT_LE(post_queue_bytes(), POST_CHUNK_SIZE);
}

TEST_F(Queue, TheChunkKeptAfterADrainIsUsedAgain)
{
    post_log("first");
    take_all();
    ASSERT_EQ(post_queue_bytes(), POST_CHUNK_SIZE);
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 100; ++i)
            post_log("round %d line %d", round, i);
        EXPECT_EQ(post_queue_bytes(), POST_CHUNK_SIZE) << "round " << round;
        ASSERT_EQ(take_all().size(), 100u);
    }
    EXPECT_EQ(post_queue_bytes(), POST_CHUNK_SIZE);
}

// A million lines posted by four threads while the taker keeps up: nothing
// of the flood is kept once it is taken.
TEST_F(Queue, MemoryIsGivenBackAfterAFlood)
{
    std::atomic<int> running{4};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([t, &running] {
            for (int i = 0; i < 250000; ++i)
                post_log("  worker %d line %06d 0123456789 abcdefghijklmnopqrstuvwxyz "
                         "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                         t, i);
            --running;
        });
    std::size_t taken = 0;
    Taker taker;
    taker.stop_every = 4096;
    while (running > 0 || pending_posts() > 0) {
        take_posts(take, &taker);
        taken += taker.taken.size();
        taker.taken.clear();
    }
    for (std::thread &w : workers)
        w.join();
    taken += take_all().size();
    EXPECT_EQ(taken, 1000000u);
    EXPECT_EQ(pending_posts(), 0u);
    EXPECT_LE(post_queue_bytes(), POST_CHUNK_SIZE);
}

// --- the sink ---------------------------------------------------------------------

struct Sunk {
    PostKind kind;
    std::string text;
    double fraction;
    std::thread::id thread;
    std::size_t pending; // pending_posts() during the call
};

std::mutex sunk_mutex;
std::vector<Sunk> sunk;

void sink(PostKind kind, const char *text, double fraction)
{
    std::lock_guard<std::mutex> lock(sunk_mutex);
    sunk.push_back({kind, text ? text : "", fraction, std::this_thread::get_id(), pending_posts()});
}

struct SinkCase {
    const char *name;
    void (*post)();
    PostKind kind;
    std::string text;
    double fraction;
};

std::vector<SinkCase> sink_cases()
{
    return {
        {"line", [] { post_log("$ %s %d", "mount", 3); }, PostKind::log, "$ mount 3", 0.0},
        {"line cut and terminated", [] { post_log("%s", std::string(2000, 'z').c_str()); },
         PostKind::log, std::string(LOG_LINE_SIZE - 1, 'z'), 0.0},
        {"progress", [] { post_progress(0.25); }, PostKind::progress, "", 0.25},
        {"idle", [] { post_idle(); }, PostKind::idle, "", 0.0},
        {"verdict", [] { post_verdict(false); }, PostKind::verdict, "", 0.0},
    };
}

// The sink runs on the posting thread before the posting returns, and the
// queue is left alone; without it the queue takes postings again.
TEST_F(Queue, SinkTakesPostingsInsteadOfTheQueue)
{
    post_log("queued before");
    ASSERT_EQ(pending_posts(), 1u);
    set_post_sink(sink);
    for (const SinkCase &c : sink_cases()) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(sunk_mutex);
            sunk.clear();
        }
        std::thread::id poster;
        std::size_t seen_on_return = 0;
        std::thread worker([&] {
            poster = std::this_thread::get_id();
            c.post();
            std::lock_guard<std::mutex> lock(sunk_mutex);
            seen_on_return = sunk.size();
        });
        worker.join();
        EXPECT_EQ(seen_on_return, 1u);
        ASSERT_EQ(sunk.size(), 1u);
        EXPECT_EQ(sunk[0].kind, c.kind);
        EXPECT_TRUE(sunk[0].text == c.text);
        EXPECT_DOUBLE_EQ(sunk[0].fraction, c.fraction);
        EXPECT_EQ(sunk[0].thread, poster);
        EXPECT_EQ(sunk[0].pending, 1u);
    }
    EXPECT_EQ(wakes, 1);
    set_post_sink(nullptr);
    post_log("queued after");
    std::vector<Taken> taken = take_all();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].text, "queued before");
    EXPECT_EQ(taken[1].text, "queued after");
}

} // namespace
