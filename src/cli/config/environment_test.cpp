/*
 * Checks collect_environment's filtering and first-failure behaviour on hand-made pairs, then
 * checks validate_environment against the real process environment.
 */
#include "cli/config/environment.hpp"

#include <gtest/gtest.h>

namespace kestrane::cli::config {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(EnvironmentTest, CollectsRecognisedVariablesAndSkipsOthers) {
  // Covers each kind of skipped name: unprefixed, lowercase, prefix without underscore, and not
  // UTF-8. The kept values, including the empty and the padded one, must come back exactly as
  // given.
  const Pairs pairs = {{"PATH", "/bin"},
                       {"kestrane_scope", "selection"},
                       {"KESTRANEX", "1"},
                       {"KESTRANE_\xff", "x"},
                       {"KESTRANE_SCOPE", " page "},
                       {"KESTRANE_LOCALE", ""},
                       {"KESTRANE_CONFIG", "c.toml"}};
  auto values = collect_environment(pairs);
  ASSERT_TRUE(values) << values.error().message;
  // The expected map lists its keys in byte order, whatever the input order.
  EXPECT_EQ(*values,
            (EnvironmentValues{{"KESTRANE_CONFIG", "c.toml"}, {"KESTRANE_LOCALE", ""}, {"KESTRANE_SCOPE", " page "}}));
}

TEST(EnvironmentTest, FirstRefusedPairEndsTheCollection) {
  struct Case {
    Pairs pairs;
    std::string code, message;
  };
  // "KESTRANE_" alone has the prefix but is not listed. In the last case both names are unknown,
  // and only the first one, KESTRANE_B, is reported.
  const std::vector<Case> cases = {
      {{{"KESTRANE_SCOPES", "page"}},
       "kestrane.config.field",
       "environment variable `KESTRANE_SCOPES` is not recognized"},
      {{{"KESTRANE_", ""}}, "kestrane.config.field", "environment variable `KESTRANE_` is not recognized"},
      {{{"KESTRANE_SCOPE", "pa\xffge"}},
       "kestrane.config.value",
       "environment variable `KESTRANE_SCOPE` must contain Unicode text"},
      {{{"KESTRANE_B", "1"}, {"KESTRANE_A", "2"}},
       "kestrane.config.field",
       "environment variable `KESTRANE_B` is not recognized"},
  };
  for (const auto& c : cases) {
    auto r = collect_environment(c.pairs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  // Pins the recognised count, so any change to the list must also change this test.
  EXPECT_EQ(kEnvironmentVariables.size(), 25u);
}

TEST(EnvironmentTest, ValidateReadsTheProcessEnvironment) {
  ASSERT_EQ(::setenv("KESTRANE_SCOPES", "page", 1), 0);
  // The variable is unset straight after the call and before any assertion, so a failed assertion
  // cannot leave it set.
  auto refused = validate_environment();
  ::unsetenv("KESTRANE_SCOPES");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "environment variable `KESTRANE_SCOPES` is not recognized");
  // Expects success once the variable has been removed.
  EXPECT_TRUE(validate_environment());
}

}  // namespace
}  // namespace kestrane::cli::config
