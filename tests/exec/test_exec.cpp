/*
 * Runs commands and file operations through the exec functions and compares their return codes,
 * their effect on the file system and the log lines a PostCollector gathers. The RunCase table
 * feeds one parameterised test, and the separate tests cover command length, standard error,
 * directory making and shell quoting. Several inputs sit right at a buffer's edge, so their
 * lengths have to be kept when a text is changed. The collector must exist before the command
 * runs, and is cleared between commands whose lines are compared apart.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "exec/exec.h"
#include "tests/support/support.h"

using test::PostCollector;

namespace {

struct RunCase {
    const char *name;
    std::string command;
    int code = 0;
    // Each expected line carries the two spaces the log puts before a piece of output. Left empty,
    // it demands that the command logs nothing but its own line.
    std::vector<std::string> lines = {}; // after the "$ " line
};

class RunCommand : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunCommand, LogsCommandLineThenEachPieceAndReturnsCode)
{
    const RunCase &c = GetParam();
    PostCollector posts;
    EXPECT_EQ(run_command(c.command.c_str()), c.code);
    std::vector<std::string> expected{"$ " + c.command};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(posts.log_lines(), expected);
}

// 600 characters are logged as pieces of 511 and 89. Exactly 511 fill one piece, so the line break
// comes alone and yields a second, empty piece.
const std::string a600(600, 'a');
const std::string b511(511, 'b');

INSTANTIATE_TEST_SUITE_P(
    Cases, RunCommand,
    ::testing::Values(
        RunCase{.name = "true", .command = "true"},
        RunCase{.name = "exit3", .command = "exit 3", .code = 3},
        RunCase{
            .name = "missing_program", .command = "no-such-program-here 2>/dev/null", .code = 127},
        RunCase{.name = "two_lines_then_fail",
                .command = "printf 'one\\ntwo\\n'; exit 1",
                .code = 1,
                .lines = {"  one", "  two"}},
        RunCase{.name = "empty_line", .command = "echo; echo x", .lines = {"  ", "  x"}},
        RunCase{.name = "no_final_newline", .command = "printf 'last'", .lines = {"  last"}},
        RunCase{
            .name = "carriage_return_kept", .command = "printf 'dos\\r\\n'", .lines = {"  dos\r"}},
        RunCase{.name = "line_of_600",
                .command = "printf '%s\\n' " + a600,
                .lines = {"  " + a600.substr(0, 511), "  " + a600.substr(511)}},
        RunCase{.name = "line_of_511",
                .command = "printf '%s\\n' " + b511,
                .lines = {"  " + b511, "  "}},
        RunCase{
            .name = "zero_byte_ends_text", .command = "printf 'ab\\000cd\\n'", .lines = {"  ab"}},
        // The shell killed by a signal must never read as success.
        RunCase{.name = "shell_killed", .command = "kill -9 $$", .code = 128 + 9}),
    test::by_name);

// A formatted line that would be cut is another command: never run.
TEST(RunFormatted, RunsWhatFitsAndNothingCut)
{
    test::TempDir dir;
    std::string marker = dir / "ran";
    PostCollector posts;
    // "touch  #" is the format without its two %s, 8 characters, so the finished command has
    // exactly 1023. The filler stands behind # and is a comment to the shell.
    const std::string fits(1023 - std::string("touch  #").size() - marker.size(), 'x');
    EXPECT_EQ(run_formatted("touch %s #%s", marker.c_str(), fits.c_str()), 0);
    EXPECT_TRUE(test::exists(marker));
    // The marker must be gone before the second try, or its absence afterwards would prove
    // nothing.
    unlink(marker.c_str());
    posts.clear();
    // The literal x makes the command 1024 characters, one more than fits.
    EXPECT_EQ(run_formatted("touch %s #%sx", marker.c_str(), fits.c_str()), -1);
    EXPECT_FALSE(test::exists(marker));
    EXPECT_EQ(posts.log_lines(), std::vector<std::string>{"  [error] failed to run command"});
}

TEST(RunCommand, OverlongCommandRunsWholeButLogsCut)
{
    PostCollector posts;
    // The "$ " in front makes these 1024 and 1025 characters, so the log loses one and two of
    // them, while the E at the end shows that the shell got the whole command.
    for (std::size_t len : {1022u, 1023u}) {
        posts.clear();
        // ": xxxx...; echo END" of exactly len bytes
        std::string tail = "; echo E";
        // ": " takes 2 bytes and the tail 8, so a length of 1022 needs 1012 x. The colon command
        // ignores its arguments.
        std::string cmd = ": " + std::string(len - 2 - tail.size(), 'x') + tail;
        ASSERT_EQ(cmd.size(), len);
        EXPECT_EQ(run_command(cmd.c_str()), 0);
        auto lines = posts.log_lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], ("$ " + cmd).substr(0, 1023));
        EXPECT_EQ(lines[1], "  E");
    }
}

TEST(RunCommand, StandardErrorIsNotCapturedUnlessRedirected)
{
    PostCollector posts;
    run_command("echo hidden >&2; echo shown");
    EXPECT_EQ(posts.log_lines(),
              (std::vector<std::string>{"$ echo hidden >&2; echo shown", "  shown"}));
}

TEST(MakeDirs, CreatesEveryLevelAndToleratesExisting)
{
    test::TempDir dir;
    std::string deep = dir / "a/b/c";
    make_dirs(deep.c_str());
    struct stat st;
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The write bits of group and others are masked on both sides, so a umask of 022 or 002 passes
    // alike.
    EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);
    make_dirs(deep.c_str()); // already there: nothing happens
    EXPECT_EQ(stat(deep.c_str(), &st), 0);
    std::string trailing = dir / "x/y/";
    make_dirs(trailing.c_str());
    EXPECT_TRUE(test::exists(dir / "x/y"));
    make_dirs(""); // nothing to make; under ASan a read past the end would show
}

struct WordCase {
    const char *in;
    const char *out;
};

TEST(ShellWord, QuotesOnlyWhenNeeded)
{
    const WordCase cases[] = {
        {"/dev/sda2", "/dev/sda2"},
        {"/dev/nvme0n1p2", "/dev/nvme0n1p2"},
        {"/dev/disk/by-label/ROOT_A=1,2:x@y+z", "/dev/disk/by-label/ROOT_A=1,2:x@y+z"},
        {"/dev/a b", "'/dev/a b'"},
        {"/dev/$(reboot)", "'/dev/$(reboot)'"},
        {"/dev/it's", "'/dev/it'\\''s'"},
        {"/dev/x;rm -rf /", "'/dev/x;rm -rf /'"},
        {"", "''"},
    };
    for (const WordCase &c : cases) {
        char out[SHELL_WORD_SIZE];
        EXPECT_TRUE(shell_word(c.in, out, sizeof out)) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
        // What the shell makes of it is the original text.
        std::string echoed = test::sh_output(std::string("printf '%s' ") + out);
        EXPECT_EQ(echoed, c.in);
    }
}

TEST(ShellWord, RefusesWhatDoesNotFit)
{
    // Room for 7 characters and the terminator: "/dev/sd" just fits and "/dev/sda" is one too
    // long. A refusal must leave an empty string, not a cut word.
    char out[8];
    EXPECT_TRUE(shell_word("/dev/sd", out, sizeof out));
    EXPECT_FALSE(shell_word("/dev/sda", out, sizeof out));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(shell_word("/a b c", out, sizeof out)); // quoted form is 8 bytes
    EXPECT_STREQ(out, "");
}

} // namespace
