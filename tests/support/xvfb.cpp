/*
 * The child becomes Xvfb and writes the display number it picked into a pipe, and the parent
 * blocks on that pipe until the number arrives.
 */
#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace test {

pid_t start_xvfb()
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // A program that dies or is killed takes its server along.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(fds[0]);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
               "-nolisten", "tcp", "-ac", "-noreset", static_cast<char *>(nullptr));
        _exit(127);
    }
    // While the parent held this write end open, the read below would never see end of file if the
    // child exited without reporting.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    char buf[32] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (n <= 0) {
        waitpid(pid, nullptr, 0);
        return -1;
    }
    // A reply of "99\n" becomes ":99".
    std::string display = ":" + std::string(buf, static_cast<std::size_t>(n));
    while (!display.empty() && (display.back() == '\n' || display.back() == ' '))
        display.pop_back();
    setenv("DISPLAY", display.c_str(), 1);
    return pid;
}

void stop_xvfb(pid_t pid)
{
    // kill() takes 0 as the caller's process group and -1 as every process it may signal.
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

} // namespace test
