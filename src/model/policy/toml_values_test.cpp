/*
 * Checks the TOML policy readers against exact message text, including the line and column of each
 * failure. Every case is a one-line document. read_key parses it, finds "key", and turns the
 * result into either the value's printed form or the error text, so successes and failures compare
 * as plain strings. The word cases cover both accepted forms and each kind of mistake. The
 * viewport cases cover both layouts, range edges and how each value kind is described.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/toml/toml.hpp"
#include "model/policy/toml_values.hpp"

namespace kestrane::model::policy {
namespace {

namespace toml = base::toml;

// Parses "key = <value>" and reads the value of `key` with `read`; gives the value's name or the fault.
template <class F, class Show>
std::string read_key(std::string_view document, F&& read, Show&& show) {
  // A parse failure or a missing "key" returns a marker string instead of dereferencing, so the
  // row fails visibly.
  auto doc = toml::parse(document);
  if (!doc) return "parse: " + doc.error().text();
  const toml::Value* v = doc->find("key");
  if (!v) return "no key";
  auto r = read(*v);
  // Success goes through show, so a value and an error message can be checked by the same string
  // comparison.
  return r ? show(*r) : r.error().text();
}

TEST(PolicyToml, Words) {
  auto color = [](std::string_view doc) {
    return read_key(doc, color_scheme_from_toml, [](ColorScheme c) { return std::string(to_string(c)); });
  };
  // Each row pairs a document with the word read or the full error text. Columns are 1-based, and
  // "key = " puts the value at column 7.
  const struct {
    std::string_view document;
    std::string_view result;
  } cases[] = {
      {R"(key = "dark")", "dark"},
      {R"(key = 'light')", "light"},
      {R"(key = "Dark")", "unknown variant `Dark`, expected `light` or `dark` at line 1 column 7"},
      {"key = 1", "wanted string or table at line 1 column 7"},
      {"key = 1979-05-27", "wanted string or table at line 1 column 7"},
      {"key = [\"dark\"]", "wanted string or table at line 1 column 7"},
      {"key = { dark = {} }", "dark"},
      {"key = { dark = [] }", "dark"},
      {"[key.dark]", "dark"},
      {"key = { dark = {}, light = {} }", "wanted exactly 1 element, more than 1 element at line 1 column 7"},
      {"key = {}", "wanted exactly 1 element, found 0 elements at line 1 column 7"},
      {"key = { dark = 1 }", "expected table, found integer at line 1 column 16"},
      {"key = { dark = \"x\" }", "expected table, found string at line 1 column 16"},
      {"key = { dark = { a = 1 } }", "expected empty table at line 1 column 16"},
      {"key = { dark = [1] }", "expected empty array at line 1 column 16"},
      {"key = { Dark = {} }", "unknown variant `Dark`, expected `light` or `dark` at line 1 column 9"},
  };
  // The document is streamed on failure so the failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(color(c.document), c.result) << c.document;

  auto mode = [](std::string_view doc) {
    return read_key(doc, readiness_mode_from_toml, [](ReadinessMode m) { return std::string(to_string(m)); });
  };
  // Multi-word names use hyphens; upper case, underscores and no separator all fail as unknown
  // variants.
  EXPECT_EQ(mode(R"(key = "dom-content-loaded")"), "dom-content-loaded");
  for (auto bad : {R"(key = "DOM-CONTENT-LOADED")", R"(key = "dom_content_loaded")", R"(key = "domcontentloaded")"}) {
    EXPECT_TRUE(mode(bad).starts_with("unknown variant `")) << bad;
  }
  // With four words the message reads "one of" and a comma list; with two words it reads "`a` or
  // `b`", as in the rows above.
  EXPECT_EQ(
      mode(R"(key = "x")"),
      "unknown variant `x`, expected one of `render-idle`, `network-idle`, `load`, `dom-content-loaded` at line 1 "
      "column 7");

  auto show = [](auto v) { return std::string(to_string(v)); };
  // Each remaining reader gets one accepted word and, for some, a near miss whose message lists
  // that reader's two words.
  EXPECT_EQ(read_key(R"(key = "fail")", missing_resource_policy_from_toml, show), "fail");
  EXPECT_EQ(read_key(R"(key = "error")", missing_resource_policy_from_toml, show),
            "unknown variant `error`, expected `warn` or `fail` at line 1 column 7");
  EXPECT_EQ(read_key(R"(key = "selection")", capture_scope_from_toml, show), "selection");
  EXPECT_EQ(read_key(R"(key = "offline")", verification_mode_from_toml, show), "offline");
  EXPECT_EQ(read_key(R"(key = "Static")", verification_mode_from_toml, show),
            "unknown variant `Static`, expected `static` or `offline` at line 1 column 7");
  EXPECT_EQ(read_key(R"(key = "no-preference")", reduced_motion_from_toml, show), "no-preference");
  EXPECT_EQ(read_key(R"(key = "reduced")", reduced_motion_from_toml, show),
            "unknown variant `reduced`, expected `reduce` or `no-preference` at line 1 column 7");
}

TEST(PolicyToml, Viewport) {
  auto viewport = [](std::string_view doc) {
    return read_key(doc, viewport_from_toml, [](const Viewport& v) { return debug_string(v); });
  };
  // Rows cover both layouts, key order, the 32-bit and 8-bit limits, missing and unknown fields,
  // and wrong kinds. Column 17 is the width value, 40 the scale value, and 14 the third array
  // item.
  const struct {
    std::string_view document;
    std::string_view result;
  } cases[] = {
      {"key = { width = 1440, height = 900, scale = 1 }", "Viewport { width: 1440, height: 900, scale: 1 }"},
      {"[key]\nscale = 2\nwidth = 4294967295\nheight = 0", "Viewport { width: 4294967295, height: 0, scale: 2 }"},
      {"key = { width = 0, height = 0, scale = 0 }", "Viewport { width: 0, height: 0, scale: 0 }"},
      {"key = [1440, 900, 2]", "Viewport { width: 1440, height: 900, scale: 2 }"},
      {"key = [1440, 900, 2, 7]", "Viewport { width: 1440, height: 900, scale: 2 }"},
      {"key = { width = 1440, height = 900 }", "missing field `scale` at line 1 column 7"},
      {"key = { scale = 1 }", "missing field `width` at line 1 column 7"},
      {"key = { width = 1, height = 1, scale = 1, depth = 1 }",
       "unknown field `depth`, expected one of `width`, `height`, `scale` at line 1 column 43"},
      {"key = { width = 1, height = 1, scale = 256 }", "invalid value: integer `256`, expected u8 at line 1 column 40"},
      {"key = { width = 1, height = 1, scale = 1.5 }",
       "invalid type: floating point `1.5`, expected u8 at line 1 column 40"},
      {"key = { width = 1, height = 1, scale = 2.0 }",
       "invalid type: floating point `2.0`, expected u8 at line 1 column 40"},
      {"key = { width = -1, height = 1, scale = 1 }", "invalid value: integer `-1`, expected u32 at line 1 column 17"},
      {"key = { width = 4294967296, height = 1, scale = 1 }",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {"key = { width = 340282366920938463463374607431768211455, height = 1, scale = 1 }",
       "invalid type: integer `340282366920938463463374607431768211455` as u128, expected u32 at line 1 column 17"},
      {"key = { width = \"1440\", height = 1, scale = 1 }",
       "invalid type: string \"1440\", expected u32 at line 1 column 17"},
      {"key = [1440, 900]", "invalid length 2, expected struct Viewport with 3 elements at line 1 column 7"},
      {"key = \"1440x900\"", "invalid type: string \"1440x900\", expected struct Viewport at line 1 column 7"},
      {"key = 1440", "invalid type: integer `1440`, expected struct Viewport at line 1 column 7"},
      {"key = true", "invalid type: boolean `true`, expected struct Viewport at line 1 column 7"},
      {"key = 2026-01-01T00:00:00Z", "invalid type: map, expected struct Viewport at line 1 column 7"},
      {"key = 07:32:00", "invalid type: map, expected struct Viewport at line 1 column 7"},
      {"key = { width = 1979-05-27, height = 1, scale = 1 }", "invalid type: map, expected u32 at line 1 column 17"},
      {"key = [1, 1, 1979-05-27T07:32:00]", "invalid type: map, expected u8 at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(viewport(c.document), c.result) << c.document;
}

}  // namespace
}  // namespace kestrane::model::policy
