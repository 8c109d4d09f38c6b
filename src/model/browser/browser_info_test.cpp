/*
 * Tests the JSON form of a browser's identity and its discovery candidates, and the two browser
 * selection policies read from JSON and from TOML. The writer tests compare exact compact text,
 * which pins both the fixed member order of write_json and the byte-ordered keys of to_value. The
 * reader tests round-trip a full record, accept lenient input, and then check each fault message
 * word for word. The policy tests cover the accepted shapes of a word, a plain string or a
 * one-entry table or object, and the shapes that are rejected.
 */
#include "model/browser/browser_info.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "model/browser/browser_policy_toml.hpp"
#include "model/record_json.hpp"

namespace kestrane::model {
namespace {

namespace json = base::json;

// Every optional is filled, so the written form carries all seven members; the braced values
// follow the struct's field order.
BrowserInfo full_info() {
  return BrowserInfo{
      BrowserProduct::Edge, "120.0", BrowserSource::Remote, PortablePath("/opt/e"), RedactedUrl("ws://127.0.0.1:9/x"),
      std::string("r1"),    "1.3"};
}

TEST(BrowserInfoJson, WritesPresentOptionalsInOrder) {
  // No executable path and no revision, so the expected text leaves out "executablePath" and
  // "revision" entirely instead of writing null.
  BrowserInfo endpoint_only{BrowserProduct::Chrome, "1",  BrowserSource::Remote, std::nullopt, RedactedUrl("ws://h/"),
                            std::nullopt,           "1.3"};
  EXPECT_EQ(compact_json(endpoint_only),
            R"({"product":"chrome","version":"1","source":"remote","endpoint":"ws://h/","protocolVersion":"1.3"})");
  EXPECT_EQ(compact_json(full_info()),
            R"({"product":"edge","version":"120.0","source":"remote","executablePath":"/opt/e",)"
            R"("endpoint":"ws://127.0.0.1:9/x","revision":"r1","protocolVersion":"1.3"})");
  // to_value sorts keys by bytes, so "endpoint" comes first and "version" last, unlike the
  // declaration order that write_json uses.
  EXPECT_EQ(json::to_compact_string(to_value(full_info())),
            R"({"endpoint":"ws://127.0.0.1:9/x","executablePath":"/opt/e","product":"edge","protocolVersion":"1.3",)"
            R"("revision":"r1","source":"remote","version":"120.0"})");

  // By position: state Shadowed, reason code "shadowed.by", priority 3, one active lease; the
  // expected text nests the browser under "browser" and writes the rest with camelCase keys.
  std::vector<BrowserCandidate> candidates{{endpoint_only, BrowserCandidateState::Shadowed, "shadowed.by", 3, 1}};
  base::BufferSink sink;
  json::Writer w(sink);
  // write_candidates_member writes a single member, so an object must already be open around it.
  w.begin_object();
  write_candidates_member(w, candidates);
  w.end_object();
  EXPECT_EQ(sink.str(), R"({"candidates":[{"browser":)" + compact_json(endpoint_only) +
                            R"(,"state":"shadowed","reasonCode":"shadowed.by","priority":3,"activeLeases":1}]})");
}

TEST(BrowserInfoJson, ReadsBackAndSkipsUnknownKeys) {
  // Round trip: whatever write_json produces must read back equal to the original record.
  auto back = json::read_text(compact_json(full_info()), read_browser_info);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, full_info());
  // The unknown key "channel" is skipped, keys may come in any order, the product may be given as
  // {"edge": null}, and a null executablePath reads as absent.
  auto lenient = json::read_text(
      R"({"channel":"beta","protocolVersion":"1","product":{"edge":null},"version":"v","source":"system","executablePath":null})",
      read_browser_info);
  ASSERT_TRUE(lenient) << lenient.error().text();
  EXPECT_EQ(lenient->product, BrowserProduct::Edge);
  EXPECT_FALSE(lenient->executable_path);
  BrowserInfo a = full_info(), b = full_info();
  // An empty revision string is a value of its own, so it differs from "r1".
  b.revision = std::string();
  EXPECT_NE(a, b);
  // Absent and empty also differ: a with no revision is still unequal to b with an empty one.
  a.revision.reset();
  EXPECT_NE(a, b);
}

TEST(BrowserInfoJson, ReaderFaults) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Variant words are case-sensitive, the object form of a variant needs null as its value,
  // required fields are reported one at a time, a repeated key is refused, and the array form
  // needs all seven elements.
  const Case cases[] = {
      {R"({"product":"Chrome"})", "unknown variant `Chrome`, expected one of `chrome`, `chromium`, `edge`"},
      {R"({"product":{"edge":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"product":"chrome","version":"1","source":"local"})",
       "unknown variant `local`, expected one of `managed`, `system`, `explicit`, `remote`"},
      {R"({"product":"chrome","version":"1","source":"system"})", "missing field `protocolVersion`"},
      {R"({"source":"system"})", "missing field `product`"},
      {R"({"version":"1","version":"2"})", "duplicate field `version`"},
      {R"(["chrome","120","managed"])", "invalid length 6, expected struct BrowserInfo with 7 elements"},
      {R"(["chrome"])", "invalid length 1, expected struct BrowserInfo with 7 elements"},
      {R"("chrome")", "invalid type: string \"chrome\", expected struct BrowserInfo"},
  };
  for (const auto& c : cases) {
    // Each case must fail, and with exactly its listed message.
    auto r = json::read_text(c.text, read_browser_info);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(BrowserPolicy, ReadsOptionalWordFromJson) {
  // null gives no policy; a word may be a string, with surrounding whitespace allowed, or a
  // one-key object whose value is null.
  auto source = [](std::string_view text) { return json::read_text(text, read_browser_source_policy); };
  EXPECT_EQ(source("null").value(), std::nullopt);
  EXPECT_EQ(source(R"( "auto")").value(), BrowserSourcePolicy::Auto);
  EXPECT_EQ(source(R"({"system":null})").value(), BrowserSourcePolicy::System);
  EXPECT_EQ(source(R"("Auto")").error().message(),
            "unknown variant `Auto`, expected one of `auto`, `managed`, `system`");
  // A non-string value is refused by kind before any word is compared.
  EXPECT_EQ(source("1").error().message(), "invalid type: integer `1`, expected variant identifier");
  // The underscore spelling is refused because the configuration words use hyphens.
  auto install = json::read_text(R"("install_managed")", read_browser_installation_policy);
  EXPECT_EQ(install.error().message(),
            "unknown variant `install_managed`, expected `existing-only` or `install-managed`");
  // debug_name gives the enumerator's spelling, not the configuration word.
  EXPECT_EQ(debug_name(BrowserInstallationPolicy::InstallManaged), "InstallManaged");
}

TEST(BrowserPolicy, ReadsFromToml) {
  // In TOML a word is a string or a one-key table whose value is an empty table or array; c, d and
  // e are the refused shapes, and f misspells the word.
  auto doc = base::toml::parse(R"(
a = "system"
b = { system = {} }
c = 1
d = {}
e = { auto = [], system = [] }
f = "install_managed"
h = { install-managed = [] }
)");
  ASSERT_TRUE(doc) << doc.error().text();
  // find returns null for a missing key, which reads as no policy rather than as a fault.
  auto source = [&](std::string_view key) { return browser_source_policy_from_toml(doc->find(key)); };
  EXPECT_EQ(source("a").value(), BrowserSourcePolicy::System);
  EXPECT_EQ(source("b").value(), BrowserSourcePolicy::System);
  EXPECT_EQ(source("missing").value(), std::nullopt);
  EXPECT_EQ(source("c").error().message(), "wanted string or table");
  EXPECT_EQ(source("d").error().message(), "wanted exactly 1 element, found 0 elements");
  EXPECT_EQ(source("e").error().message(), "wanted exactly 1 element, more than 1 element");
  // error().text() adds the position of the offending value to the message.
  EXPECT_EQ(browser_installation_policy_from_toml(doc->find("f")).error().text(),
            "unknown variant `install_managed`, expected `existing-only` or `install-managed` at line 7 column 5");
  EXPECT_EQ(browser_installation_policy_from_toml(doc->find("h")).value(), BrowserInstallationPolicy::InstallManaged);
}

}  // namespace
}  // namespace kestrane::model
