#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  // Tests write to sockets and pipes whose peers may have gone; a failed write must not kill the run.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
