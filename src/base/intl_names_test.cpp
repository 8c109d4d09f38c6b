/*
 * Checks both validators against fixed tables of texts and expected answers, one loop per
 * function. The tables cover exact-case zone names and the accepted and refused shapes of locale
 * names. Each failing expectation prints the text that caused it.
 */
#include "base/intl_names.hpp"

#include <gtest/gtest.h>

namespace kestrane::base {
namespace {

// What Chromium 156's Emulation.setTimezoneOverride and setLocaleOverride answered for each text.
TEST(IntlNamesTest, AcceptsWhatTheBrowserAccepts) {
  // One row of a table: a text, and whether the validator must accept it; both loops build their
  // rows from this type.
  struct Case {
    const char* text;
    bool accepted;
  };
  // Zone names are compared exactly, so a lowercase spelling, an unknown region, a bare offset or
  // a trailing space each fails.
  for (const Case c : {Case{"UTC", true},
                       {"Europe/Paris", true},
                       {"EST", true},
                       {"GMT+5", true},
                       {"Etc/GMT+5", true},
                       {"US/Pacific", true},
                       {"", true},
                       {"europe/paris", false},
                       {"utc", false},
                       {"Mars/Base", false},
                       {"Z", false},
                       {"+05:00", false},
                       {"America/New_York ", false}}) {
    EXPECT_EQ(is_browser_time_zone(c.text), c.accepted) << c.text;
  }
  // Rows mix letter case and both separators. The refusals cover non-letter or overlong language
  // subtags, empty subtags, a space, and the grandfathered, private-use and root forms.
  for (const Case c : {Case{"en-US", true},
                       {"en_US", true},
                       {"EN-us", true},
                       {"xx", true},
                       {"und", true},
                       {"de_DE.UTF-8", true},
                       {"es-419", true},
                       {"zh-Hant-TW", true},
                       {"en-US-u-ca-buddhist", true},
                       {"en-US-x-lvariant-POSIX", true},
                       {"", true},
                       {"foo-bar", false},
                       {"123", false},
                       {"en-", false},
                       {"en--US", false},
                       {"C", false},
                       {"i-klingon", false},
                       {"x-private", false},
                       {"root", false},
                       {"abcdefghi", false},
                       {"en US", false}}) {
    EXPECT_EQ(is_browser_locale(c.text), c.accepted) << c.text;
  }
}

}  // namespace
}  // namespace kestrane::base
