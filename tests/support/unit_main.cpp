// main() of the tests that need no display.
#include "tests/support/support.h"

namespace test {
bool have_display()
{
    return false;
}
const std::string &display_problem()
{
    static const std::string why = "this test program runs without a display";
    return why;
}
} // namespace test

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
