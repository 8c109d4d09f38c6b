/*
 * Checks chromium_base_flags: the fixed headless and network-quieting flags and the given profile
 * directory are present, and --no-sandbox appears exactly once when running as root and never
 * otherwise.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/chromium.hpp"
#include "testing/process.hpp"

namespace kestrane::testing {
namespace {

TEST(ChromiumFlagsTest, KeepAClosedNetworkQuietAndSandboxOnlyWhenAllowed) {
  auto flags = chromium_base_flags("/tmp/p");
  for (const char* expected :
       {"--headless", "--user-data-dir=/tmp/p", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--disable-quic"}) {
    EXPECT_THAT(flags, ::testing::Contains(expected));
  }
  EXPECT_EQ(std::count(flags.begin(), flags.end(), "--no-sandbox"), running_as_root() ? 1 : 0);
}

}  // namespace
}  // namespace kestrane::testing
