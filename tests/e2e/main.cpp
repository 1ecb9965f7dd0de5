/*
 * Enters the sandbox before the tests run, since some mount over system directories.
 */
#include <gtest/gtest.h>

#include "harness.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  e2e::enterSandbox();
  return RUN_ALL_TESTS();
}
