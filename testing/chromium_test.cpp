#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/chromium.hpp"

namespace kestrane::testing {
namespace {

TEST(DevToolsActivePortTest, ParsesCompleteFilesOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
    std::string_view path;
  };
  const Case cases[] = {
      {"33163\n/devtools/browser/e9a826af-bfd9-40e7-be18-19ed226ff098", 33163,
       "/devtools/browser/e9a826af-bfd9-40e7-be18-19ed226ff098"},
      {"9222\n/devtools/browser/abc\n", 9222, "/devtools/browser/abc"},
      {"", std::nullopt, ""},
      {"33163", std::nullopt, ""},                     // written half-way
      {"33163\n", std::nullopt, ""},
      {"33163\n/devtools/browser/", std::nullopt, ""},  // no id yet
      {"0\n/devtools/browser/abc", std::nullopt, ""},
      {"65536\n/devtools/browser/abc", std::nullopt, ""},
      {"12a\n/devtools/browser/abc", std::nullopt, ""},
      {"-1\n/devtools/browser/abc", std::nullopt, ""},
      {"9222\n/devtools/page/abc", std::nullopt, ""},
      {"9222\n/devtools/browser/a b", std::nullopt, ""},
      {"9222\n/devtools/browser/abc\nextra", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    auto parsed = parse_devtools_active_port(c.text);
    ASSERT_EQ(parsed.has_value(), c.port.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->port, *c.port);
      EXPECT_EQ(parsed->browser_path, c.path);
    }
  }
}

TEST(ChromiumFlagsTest, KeepAClosedNetworkQuietAndSandboxOnlyWhenAllowed) {
  auto flags = chromium_base_flags("/tmp/p");
  for (const char* expected : {"--headless", "--user-data-dir=/tmp/p", "--no-first-run",
                               "--disable-background-networking", "--disable-component-update", "--disable-sync",
                               "--disable-quic"}) {
    EXPECT_THAT(flags, ::testing::Contains(expected));
  }
  EXPECT_EQ(std::count(flags.begin(), flags.end(), "--no-sandbox"), running_as_root() ? 1 : 0);
}

}  // namespace
}  // namespace kestrane::testing
