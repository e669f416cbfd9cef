// Entry of the end-to-end test binaries: a private network first, so the
// server's fixed port never meets another test's server.

#include "tests/support/netns.h"

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (!vt::test::enter_private_network()) {
    std::fprintf(stderr, "note: no private network namespace; port 8000 is shared with the machine\n");
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
