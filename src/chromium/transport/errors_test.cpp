/*
 * Pins the exact output of diagnostic_method, the command envelope and the typed command wrappers.
 * Whole strings are compared, so any change of key order, escaping or redaction fails a test.
 * Cases are tables run in a loop, and the DiagnosticMethod cases print the offending input on
 * failure.
 */
#include "chromium/transport/errors.hpp"

#include <gtest/gtest.h>

#include "base/json/writer.hpp"
#include "chromium/transport/typed_commands.hpp"

namespace kestrane::chromium {
namespace {

namespace json = base::json;

TEST(DiagnosticMethod, RedactsAnythingButPlainNames) {
  struct Case {
    std::string method;
    std::string shown;
  };
  // Boundary pair: 128 bytes of 'a' pass unchanged while 129 are redacted; the empty, slash and
  // space cases each hit a rejection path.
  std::vector<Case> cases = {
      {"Page.navigate", "Page.navigate"},    {std::string(128, 'a'), std::string(128, 'a')},
      {std::string(129, 'a'), "<redacted>"}, {"Page/navigate", "<redacted>"},
      {"Page navigate", "<redacted>"},       {"", "<redacted>"},
      {"under_score.9", "under_score.9"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostic_method(c.method), c.shown) << c.method;
}

TEST(Envelope, KeysInByteOrderAndSessionOnlyWhenGiven) {
  struct Case {
    json::Value params;
    std::optional<std::string> session;
    const char* text;
  };
  // An empty session string still emits "sessionId":"", since the presence of the optional, not
  // its contents, decides the key. Nested params come out sorted ("a" before "z", "b" before "y"),
  // and a params value that is not an object is written as is.
  std::vector<Case> cases = {
      {json::Object{}, std::nullopt, R"({"id":1,"method":"M.x","params":{}})"},
      {json::Object{}, std::string(), R"({"id":1,"method":"M.x","params":{},"sessionId":""})"},
      {json::Object{{"z", 1}, {"a", json::Object{{"y", true}, {"b", nullptr}}}}, std::string("S"),
       R"({"id":1,"method":"M.x","params":{"a":{"b":null,"y":true},"z":1},"sessionId":"S"})"},
      {json::Value(5), std::nullopt, R"({"id":1,"method":"M.x","params":5})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_command(1, "M.x", c.params, c.session), c.text);
}

TEST(TypedCommands, ParamsLeaveOutAbsentFieldsAndResultsNeedTheirKeys) {
  CreateTargetCommand create;
  create.url = "about:blank";
  create.browser_context_id = "C";
  // The negative width survives into the output, and the unset optional fields are absent from it.
  create.width = -5;
  EXPECT_EQ(
      encode_command(1, CreateTargetCommand::kMethod, create.params(), std::nullopt),
      R"({"id":1,"method":"Target.createTarget","params":{"browserContextId":"C","url":"about:blank","width":-5}})");
  CreateBrowserContextCommand context;
  context.dispose_on_detach = true;
  context.origins_with_universal_network_access = std::vector<std::string>{"http://a"};
  EXPECT_EQ(json::to_compact_string(context.params(), json::KeyOrder::bytewise),
            R"({"disposeOnDetach":true,"originsWithUniversalNetworkAccess":["http://a"]})");

  // A default Value fails the result read while an empty object passes, so a result must be an
  // object even when it carries no fields.
  EXPECT_FALSE(DisposeBrowserContextCommand::read_result(json::Value()));
  EXPECT_TRUE(DisposeBrowserContextCommand::read_result(json::Object{}));
  json::Value version =
      json::Object{{"protocolVersion", "1.3"}, {"product", "P"}, {"userAgent", "U"}, {"jsVersion", "J"}, {"extra", 1}};
  // Unknown keys such as "extra" are ignored, but a missing required key fails with the field
  // named; adding "revision" makes the same object pass.
  auto missing = GetVersionCommand::read_result(version);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `revision`");
  version.as_object()->push_back("revision", "r");
  EXPECT_TRUE(GetVersionCommand::read_result(version));
  // A targetId of the wrong type fails the read as well.
  EXPECT_FALSE(CreateTargetCommand::read_result(json::Object{{"targetId", 5}}));
}

}  // namespace
}  // namespace kestrane::chromium
