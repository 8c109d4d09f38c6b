/*
 * Unit tests for the checks behind visual fallbacks, run on hand-written values with no browser.
 * They cover parsing coordinate and dimension text, reading "Runtime" call replies and the array
 * or object shapes the page scripts return, the viewport-fit tolerance, mapping a rectangle into
 * its parent frame, and decoding a screenshot reply against a byte limit. Rejected inputs report
 * an error code under "kestrane.visual_fallback", or "kestrane.resource.limit" for the byte limit,
 * and tests match on that code or on a message prefix.
 */
#include "chromium/page/visual_fallback.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"

namespace kestrane::chromium::page {
namespace {

namespace json = base::json;

// The literals in these tests are all valid JSON, so the result is unwrapped directly.
json::Value parse(const std::string& text) { return json::parse(text).value(); }

// Coordinates accept zero (including -0), a signed exponent form and 1e-400, which underflows to
// zero. They reject negative, infinite, NaN and overflowing values. Text that is not one plain
// decimal number, such as an empty string, hex, a trailing space or a doubled sign, is "invalid".
// Dimensions must also be positive, so 0 and -0 fail.
TEST(VisualFallbackChecks, CoordinatesAndDimensions) {
  struct Case {
    std::string text;
    bool dimension;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"0", false, ""},
      {"-0", false, ""},
      {"+12.5e1", false, ""},
      {"1e-400", false, ""},
      {"-1", false, "visual fallback x coordinate must be finite and non-negative"},
      {"inf", false, "visual fallback x coordinate must be finite and non-negative"},
      {"NaN", false, "visual fallback x coordinate must be finite and non-negative"},
      {"1e400", false, "visual fallback x coordinate must be finite and non-negative"},
      {"", false, "visual fallback x coordinate is invalid: "},
      {"0x10", false, "visual fallback x coordinate is invalid: "},
      {"1 ", false, "visual fallback x coordinate is invalid: "},
      {"+-1", false, "visual fallback x coordinate is invalid: "},
      {"0.5", true, ""},
      {"0", true, "visual fallback width must be finite and positive"},
      {"-0", true, "visual fallback width must be finite and positive"},
      {"Infinity", true, "visual fallback width must be finite and positive"},
      {"wide", true, "visual fallback width is invalid: "},
  };
  for (const Case& c : cases) {
    // The label argument ("x" or "width") is the word that appears in the error message.
    auto value = c.dimension ? fallback_dimension(c.text, "width") : fallback_coordinate(c.text, "x");
    if (c.error.empty()) {
      EXPECT_TRUE(value) << c.text << ": " << value.error().to_string();
      continue;
    }
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error().code.str(), "kestrane.visual_fallback.bounds");
    // Only the prefix is compared, because "invalid" messages end with detail from the number
    // parser.
    EXPECT_EQ(value.error().message.substr(0, c.error.size()), c.error) << c.text << " -> " << value.error().message;
  }
}

// The value is returned even when it is false or null. A reply with no value is a shape error, and
// exceptionDetails overrides a value that is present. The step label prefixes every message, and
// "browser evaluation failed" is used when the exception has no text.
TEST(VisualFallbackChecks, ScriptRepliesAndShapes) {
  EXPECT_EQ(call_result_value(parse(R"({"result":{"value":false}})"), "step").value(), json::Value(false));
  EXPECT_EQ(call_result_value(parse(R"({"result":{"value":null}})"), "step").value(), json::Value(nullptr));
  EXPECT_EQ(call_result_value(parse(R"({"result":{"type":"undefined"}})"), "step").error().to_string(),
            "kestrane.visual_fallback.protocol_shape: step: browser returned no value");
  EXPECT_EQ(call_result_value(parse(R"({"exceptionDetails":{"text":"Uncaught"},"result":{"value":1}})"), "step")
                .error()
                .to_string(),
            "kestrane.visual_fallback.evaluate: step: Uncaught");
  EXPECT_EQ(call_result_value(parse(R"({"exceptionDetails":{}})"), "step").error().message,
            "step: browser evaluation failed");

  // A positioned fallback is either an object with string fields x, y, width and height (extra
  // keys are ignored) or an array of four strings. A missing key, a numeric field, three elements
  // or one comma-joined string are each rejected.
  EXPECT_TRUE(read_positioned_fallback(parse(R"({"x":"1","y":"2","width":"3","height":"4","extra":5})")));
  EXPECT_TRUE(read_positioned_fallback(parse(R"(["1","2","3","4"])")));
  for (const char* bad : {R"({"x":"1","y":"2","width":"3"})", R"({"x":1,"y":"2","width":"3","height":"4"})",
                          R"(["1","2","3"])", R"("1,2,3,4")"}) {
    EXPECT_FALSE(read_positioned_fallback(parse(bad))) << bad;
  }
  // The scrolled rectangle is six numbers, and the last two are the viewport width and height. The
  // object below, whose viewport width is a string, is rejected.
  auto scrolled = read_scrolled_rect(parse(R"([1,2,3,4,800,600])"));
  ASSERT_TRUE(scrolled);
  EXPECT_EQ(scrolled.value().viewport_height, 600);
  EXPECT_FALSE(
      read_scrolled_rect(parse(R"({"x":1,"y":2,"width":3,"height":4,"viewportWidth":"800","viewportHeight":6})")));
  // This placement has no scrollY, and it is rejected.
  EXPECT_FALSE(read_frame_owner_placement(parse(R"({"x":1,"y":2,"scaleX":1,"scaleY":1,"scrollX":0})")));
}

TEST(VisualFallbackChecks, ViewportToleranceAndParentMapping) {
  // Here the origin may go down to -1 and the size may reach 801 by 601 in an 800 by 600 viewport.
  // An origin of -1.01, or a width of 803, fails. The failure carries the viewport size as a
  // double detail.
  EXPECT_TRUE(check_fits_viewport({-1, -1, 801, 601, 800, 600}));
  EXPECT_FALSE(check_fits_viewport({-1.01, 0, 10, 10, 800, 600}));
  auto wide = check_fits_viewport({-1, 0, 803, 10, 800, 600});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().code.str(), "kestrane.visual_fallback.viewport");
  EXPECT_EQ(*wide.error().detail("viewportWidth"), json::Value(800.0));
  // An element more than two pixels taller than the viewport never fits.
  EXPECT_FALSE(check_fits_viewport({0, -1, 10, 602.5, 800, 600}));

  // Traced: x = 10 * 2 + 100 + 5 = 125 and y = 20 * 0.5 + 200 + 7 = 217. The width and height are
  // only scaled: 30 * 2 = 60 and 40 * 0.5 = 20.
  FallbackRect mapped = map_to_parent({10, 20, 30, 40, 800, 600}, {100, 200, 2, 0.5, 5, 7});
  EXPECT_DOUBLE_EQ(mapped.x, 5 + (10 * 2 + 100));
  EXPECT_DOUBLE_EQ(mapped.y, 7 + (20 * 0.5 + 200));
  EXPECT_DOUBLE_EQ(mapped.width, 60);
  EXPECT_DOUBLE_EQ(mapped.height, 20);
}

TEST(VisualFallbackChecks, ScreenshotReplyAndByteLimit) {
  // "iVBORw==" decodes to 4 bytes.
  EXPECT_EQ(screenshot_png(parse(R"({"data":"iVBORw=="})"), 4).value().size(), 4u);
  auto over = screenshot_png(parse(R"({"data":"iVBORw=="})"), 3);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code.str(), "kestrane.resource.limit");
  EXPECT_EQ(*over.error().detail("attempted"), json::Value(4));
  EXPECT_EQ(*over.error().detail("limit"), json::Value(3));
  // A missing, null or non-string data field is a shape error, reported before any decoding is
  // attempted.
  for (const char* bad : {R"({})", R"({"data":null})", R"({"data":7})"}) {
    EXPECT_EQ(screenshot_png(parse(bad), 100).error().to_string(),
              "kestrane.visual_fallback.protocol_shape: screenshot response has no encoded PNG");
  }
  // These two strings are malformed Base64 and fail with the encoding code, not the shape code.
  for (const char* bad : {R"({"data":"iVBORw"})", R"({"data":"iVBORx=="})"}) {
    EXPECT_EQ(screenshot_png(parse(bad), 100).error().code.str(), "kestrane.visual_fallback.encoding") << bad;
  }
}

}  // namespace
}  // namespace kestrane::chromium::page
