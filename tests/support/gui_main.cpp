// main() of the tests that need a display: use $DISPLAY when it works, else
// start a private Xvfb for this test program, else let the tests skip.
#include <sys/types.h>

#include <cstdlib>
#include <string>

#include <gtk/gtk.h>

#include "tests/support/support.h"
#include "tests/support/xvfb.h"

namespace test {

namespace {
bool display_ok = false;
std::string problem;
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
    if (display && *display) {
        test::display_ok = gtk_init_check(&argc, &argv);
        if (!test::display_ok)
            test::problem = std::string("cannot open DISPLAY ") + display;
    }
    pid_t xvfb = -1;
    if (!test::display_ok) {
        xvfb = test::start_xvfb();
        if (xvfb < 0)
            test::problem = "Xvfb could not be started (install the xvfb package)";
    }
    if (xvfb > 0) {
        test::display_ok = gtk_init_check(&argc, &argv);
        if (!test::display_ok)
            test::problem = "Xvfb started but GTK could not open it";
    }
    int rc = RUN_ALL_TESTS();
    test::stop_xvfb(xvfb);
    return rc;
}
