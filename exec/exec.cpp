/*
 * Runs command lines through /bin/sh and sends their output to the log. run_formatted builds a
 * line and hands it to run_command, which reads until end of file and only then waits for the exit
 * code. Only standard output is read, so a command that wants its errors logged must add 2>&1.
 * shell_word quotes an argument for such a line.
 */
#include "exec/exec.h"
#include "exec/pipe.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>

#include "log/post.h"
#include "loadmend.h"

namespace {

constexpr std::size_t PIECE_SIZE = 512;
constexpr std::size_t PATH_COPY_SIZE = 512;

// strchr also matches the terminating zero, so callers must stop before it.
bool is_safe_byte(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr("/._+:@=,-", c) != nullptr;
}

} // namespace

int CommandPipe::close()
{
    int status = pclose(fp);
    // Cleared so that the destructor does not pclose the same stream again.
    fp = nullptr;
    if (status == -1)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status); // as the shell reports it; never success
    return -1;
}

int run_command(const char *command_line)
{
    post_log("$ %s", command_line);

    CommandPipe pipe(command_line);
    if (!pipe.fp) {
        post_log("  [error] failed to run command");
        return -1;
    }
    char piece[PIECE_SIZE];
    // A line longer than 511 bytes is logged as several pieces.
    while (std::fgets(piece, sizeof piece, pipe.fp)) {
        std::size_t n = std::strlen(piece);
        if (n > 0 && piece[n - 1] == '\n')
            piece[n - 1] = '\0';
        post_log("  %s", piece);
    }
    return pipe.close();
}

int run_formatted(const char *format, ...)
{
    char command[COMMAND_SIZE];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(command, sizeof command, format, args);
    va_end(args);
    // vsnprintf returns the uncut length, so 1024 already means that the last byte was lost.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof command) {
        post_log("  [error] failed to run command");
        return -1;
    }
    return run_command(command);
}

void make_dirs(const char *path)
{
    char copy[PATH_COPY_SIZE];
    format_text(copy, sizeof copy, "%s", path);
    if (copy[0] == '\0')
        return;
    // Starts past a leading slash: "/a/b" makes "/a" here and "/a/b" after the loop.
    for (char *p = copy + 1; *p; ++p) {
        if (*p != '/')
            continue;
        *p = '\0';
        mkdir(copy, 0755);
        *p = '/';
    }
    mkdir(copy, 0755);
}

bool shell_word(const char *arg, char *out, std::size_t size)
{
    // An empty argument takes the quoted path and becomes '', or the shell would see no word.
    bool safe = *arg != '\0';
    for (const char *p = arg; *p && safe; ++p)
        safe = is_safe_byte(static_cast<unsigned char>(*p));
    if (safe) {
        if (std::strlen(arg) >= size) {
            if (size)
                out[0] = '\0';
            return false;
        }
        std::memcpy(out, arg, std::strlen(arg) + 1);
        return true;
    }
    std::size_t n = 0;
    auto put = [&](const char *s) {
        std::size_t len = std::strlen(s);
        // >= keeps one byte for the terminator.
        if (n + len >= size)
            return false;
        std::memcpy(out + n, s, len);
        n += len;
        return true;
    };
    bool ok = put("'");
    for (const char *p = arg; ok && *p; ++p) {
        char one[2] = {*p, '\0'};
        // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
        ok = *p == '\'' ? put("'\\''") : put(one);
    }
    ok = ok && put("'");
    if (!ok) {
        if (size)
            out[0] = '\0';
        return false;
    }
    out[n] = '\0';
    return true;
}
