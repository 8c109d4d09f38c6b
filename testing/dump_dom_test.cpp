/*
 * Checks the two DOM-reading helpers on fixed strings, without starting a browser.
 */
#include <gtest/gtest.h>

#include "testing/dump_dom.hpp"

namespace kestrane::testing {
namespace {

TEST(SerializedTextTest, DecodesTheSerialiserEntitiesOnce) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"&lt;a href=&quot;x&quot;&gt;", "<a href=\"x\">"},
      {"a&amp;lt;b", "a&lt;b"},  // decoded once, not twice
      {"&nbsp;", "\xC2\xA0"},
      {"&copy; &amp", "&copy; &amp"},  // nothing else is a reference here
      {"{\"k\":\"&amp;&amp;\"}", "{\"k\":\"&&\"}"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(decode_serialized_text(in), out) << in;
}

TEST(SerializedTextTest, FindsElementTextByIdInsideTagsOnly) {
  // The script text holds a decoy id="out" that is not inside a tag and must be skipped. The real
  // match has another attribute before its id, and an empty element yields an empty string rather
  // than nullopt.
  const std::string dom =
      "<html><body><script>var s = ' id=\"out\">wrong<';</script>"
      "<pre id=\"error\"></pre><pre class=\"x\" id=\"out\">{&quot;a&quot;:&quot;&lt;&amp;&gt;&quot;}</pre>"
      "</body></html>";
  EXPECT_EQ(element_text_by_id(dom, "out"), "{\"a\":\"<&>\"}");
  EXPECT_EQ(element_text_by_id(dom, "error"), "");
  EXPECT_EQ(element_text_by_id(dom, "missing"), std::nullopt);
}

}  // namespace
}  // namespace kestrane::testing
