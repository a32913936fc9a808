// main() of the tests that need a display: use $DISPLAY when it works, else
// start a private Xvfb for this test program, else let the tests skip.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtk/gtk.h>

#include "tests/support/support.h"

namespace test {

namespace {
bool display_ok = false;
std::string problem;
pid_t xvfb_pid = -1;

bool start_xvfb()
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    xvfb_pid = fork();
    if (xvfb_pid == 0) {
        // A test program that dies or is killed takes its server along.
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
    close(fds[1]);
    char buf[32] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (n <= 0) {
        problem = "Xvfb could not be started (install the xvfb package)";
        return false;
    }
    std::string display = ":" + std::string(buf, static_cast<std::size_t>(n));
    while (!display.empty() && (display.back() == '\n' || display.back() == ' '))
        display.pop_back();
    setenv("DISPLAY", display.c_str(), 1);
    return true;
}

void stop_xvfb()
{
    if (xvfb_pid > 0) {
        kill(xvfb_pid, SIGTERM);
        waitpid(xvfb_pid, nullptr, 0);
    }
}
} // namespace

bool have_display()
{
    return display_ok;
}

const std::string &display_problem()
{
    return problem;
}

} // namespace test

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Wayland is out of reach for a root program; tests use X11 only.
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    // A fixed theme so that pixel checks see the stock look.
    unsetenv("GTK_THEME");
    setenv("NO_AT_BRIDGE", "1", 1);
    const char *display = std::getenv("DISPLAY");
    bool started = false;
    if (display && *display) {
        test::display_ok = gtk_init_check(&argc, &argv);
        if (!test::display_ok)
            test::problem = std::string("cannot open DISPLAY ") + display;
    }
    if (!test::display_ok && test::start_xvfb()) {
        started = true;
        test::display_ok = gtk_init_check(&argc, &argv);
        if (!test::display_ok)
            test::problem = "Xvfb started but GTK could not open it";
    }
    int rc = RUN_ALL_TESTS();
    if (started)
        test::stop_xvfb();
    return rc;
}
