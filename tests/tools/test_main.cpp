// The test program's entry: every test, then the end of the threads of the
// tasks they started, before the process exits: a thread still ending would
// race the exit's clean-up.
#include <gtest/gtest.h>

#include "support/tasks.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    tomeva::tasks::wait_idle();
    return status;
}
