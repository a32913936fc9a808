// The repair's record of its log lines, without any window: what is kept
// between start and stop, whole and in order, however many lines and from
// however many threads, and what writing it gives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "loadmend.h"
#include "log/post.h"
#include "log/record.h"

namespace {

void drop(PostKind, const char *, double) {}

// Everything write_log_record gives, through a file.
std::string written(const char *extra_line)
{
    std::FILE *tmp = std::tmpfile();
    if (!tmp)
        return "(no temporary file)";
    std::string out;
    if (!write_log_record(fileno(tmp), extra_line)) {
        std::fclose(tmp);
        return "(write failed)";
    }
    std::rewind(tmp);
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0)
        out.append(buf, n);
    std::fclose(tmp);
    return out;
}

class LogRecord : public ::testing::Test {
  protected:
    void SetUp() override { set_post_sink(drop); } // the queue is not under test
    void TearDown() override
    {
        stop_log_record();
        set_post_sink(nullptr);
    }
};

TEST_F(LogRecord, KeepsOnlyWhatIsPostedWhileRecordingAndStartForgetsTheLast)
{
    post_log("before any repair");
    start_log_record();
    post_log("first %d", 1);
    post_log("%s", "");
    post_log("\n[1/10] heading");
    EXPECT_EQ(written("  Log saved"), "first 1\n\n\n[1/10] heading\n  Log saved\n");

    start_log_record(); // the next repair
    post_log("second");
    stop_log_record();
    post_log("after the repair");
    EXPECT_EQ(written("end"), "end\n");
}

// Lines of every length up to the longest a posting holds, enough of them to
// fill many of the record's blocks, so that lines run on across their ends.
TEST_F(LogRecord, EveryLineWholeAndInOrderAcrossManyBlocks)
{
    start_log_record();
    std::string expected;
    std::string line;
    for (int i = 0; i < 40000; ++i) {
        line.assign(static_cast<std::size_t>(i * 7919 % LOG_LINE_SIZE), 'a' + i % 26);
        line.replace(0, std::min<std::size_t>(line.size(), 8),
                     std::to_string(i).substr(0, std::min<std::size_t>(line.size(), 8)));
        post_log("%s", line.c_str());
        expected += line.substr(0, LOG_LINE_SIZE - 1);
        expected += '\n';
    }
    ASSERT_GT(expected.size(), 16u * 1024 * 1024);
    std::string got = written("last");
    ASSERT_EQ(got.size(), expected.size() + 5);
    EXPECT_TRUE(got == expected + "last\n") << "the record differs from what was posted";
}

// Threads post at once: each line is kept whole, and each thread's lines
// in the order it posted them.
TEST_F(LogRecord, LinesFromSeveralThreadsStayWhole)
{
    constexpr int THREADS = 4, LINES = 20000;
    start_log_record();
    std::vector<std::thread> posters;
    for (int t = 0; t < THREADS; ++t)
        posters.emplace_back([t] {
            for (int i = 0; i < LINES; ++i)
                post_log("thread %d line %06d ..........................................", t, i);
        });
    for (std::thread &p : posters)
        p.join();
    std::string got = written("");
    std::vector<int> next(THREADS, 0);
    std::size_t pos = 0, lines = 0;
    while (pos < got.size()) {
        std::size_t end = got.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        std::string l = got.substr(pos, end - pos);
        pos = end + 1;
        if (l.empty())
            break; // the extra line
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(l.c_str(), "thread %d line %d", &t, &i), 2) << l;
        ASSERT_TRUE(t >= 0 && t < THREADS) << l;
        EXPECT_EQ(i, next[t]++) << l;
        EXPECT_EQ(l.size(),
                  sizeof "thread 0 line 000000 .........................................." - 1)
            << l;
        ++lines;
    }
    EXPECT_EQ(lines, std::size_t{THREADS} * LINES);
    EXPECT_EQ(pos, got.size());
}

TEST_F(LogRecord, WriteToAFullDeviceFails)
{
    start_log_record();
    for (int i = 0; i < 20000; ++i)
        post_log("line %d of a record larger than a pipe holds", i);
    int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        GTEST_SKIP() << "no /dev/full";
    EXPECT_FALSE(write_log_record(fd, "extra"));
    close(fd);
}

} // namespace
