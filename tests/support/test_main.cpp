// The main of every test program: the interfaces app/ gives the lower
// floors (the terminal dialogue, the countdown, the summary) are installed
// as the program installs them, then the tests run.
#include <gtest/gtest.h>

#include "app/startup.h"

int main(int argc, char** argv)
{
    install_app_interfaces();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
