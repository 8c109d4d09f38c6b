/*
 * Tests KestraneError and its helpers. Codes built from the catalog get their stage and retryable
 * flag from it, while from_parts and JSON reading take both as given. The tests also cover the
 * text and JSON forms, detail ordering and number handling, failures reported by sink writers,
 * deep copying of the source chain, JSON read errors, code validation and the stage spellings.
 */
#include "model/error/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "base/bytes/sink.hpp"
#include "model/result.hpp"

namespace kestrane::model {
namespace {

namespace json = base::json;

// The stage does not follow the code's middle segment: "artifact.digest" belongs to Commit and
// "visual_fallback.viewport" to Collection.
TEST(KestraneError, StageAndRetryableComeFromTheCatalog) {
  struct Case {
    CatalogCode code;
    ErrorStage stage;
    bool retryable;
  };
  const Case cases[] = {
      {"kestrane.navigation.host", ErrorStage::Navigation, false},
      {"kestrane.readiness.timeout", ErrorStage::Readiness, true},
      {"kestrane.artifact.digest", ErrorStage::Commit, false},
      {"kestrane.visual_fallback.viewport", ErrorStage::Collection, false},
  };
  for (const auto& c : cases) {
    const KestraneError e(c.code, "m");
    EXPECT_EQ(e.code, c.code.str());
    EXPECT_EQ(e.stage, c.stage) << c.code.str();
    EXPECT_EQ(e.retryable, c.retryable) << c.code.str();
    EXPECT_TRUE(e.details.empty());
    EXPECT_FALSE(e.diagnostics_path);
    EXPECT_FALSE(e.source);
  }
}

// A code is checked against the catalog when the program is compiled; a miss does not compile.
static_assert(CatalogCode("kestrane.artifact.digest").entry().stage == ErrorStage::Commit);
static_assert(CatalogCode("kestrane.visual_fallback.viewport").entry().code == "kestrane.visual_fallback.viewport");
// A code that isn't listed misses. So do a prefix of a listed code and a listed code with
// characters added, so lookup matches the whole text.
static_assert(catalog::index_of("kestrane.custom.thing") == catalog::kNotListed);
static_assert(catalog::index_of("kestrane.navigation") == catalog::kNotListed);
static_assert(catalog::index_of("kestrane.navigation.hosts") == catalog::kNotListed);
static_assert(catalog::index_of("") == catalog::kNotListed);

// from_parts neither looks up the catalog nor validates the code. The first case stays
// non-retryable although its catalog entry is retryable, and "Not A Code" is kept although
// validate_error_code refuses it.
TEST(KestraneError, FromPartsTakesStageAndRetryableAsGiven) {
  struct Case {
    std::string_view code;
    ErrorStage stage;
    bool retryable;
  };
  const Case cases[] = {
      // A collector's reply: the catalog would make this one retryable.
      {"kestrane.frame.detached", ErrorStage::Collection, false},
      {"kestrane.navigation.host", ErrorStage::Transform, true},
      {"kestrane.custom.thing", ErrorStage::Browser, false},
      {"Not A Code", ErrorStage::Commit, false},
  };
  for (const auto& c : cases) {
    const KestraneError e = KestraneError::from_parts(ErrorCode::from_static(c.code), "m", c.stage, c.retryable);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, "m");
    EXPECT_EQ(e.stage, c.stage) << c.code;
    EXPECT_EQ(e.retryable, c.retryable) << c.code;
    EXPECT_TRUE(e.details.empty());
  }
}

TEST(KestraneError, TextForm) {
  const KestraneError e("kestrane.input.url", "invalid capture URL");
  EXPECT_EQ(e.to_string(), "kestrane.input.url: invalid capture URL");
  std::ostringstream out;
  // The source and details are absent from the text form, so streaming prints the same as
  // to_string.
  out << e.with_source(KestraneError("kestrane.internal.panic", "inner")).with_detail("limit", 3);
  EXPECT_EQ(out.str(), "kestrane.input.url: invalid capture URL");
  EXPECT_EQ(debug_string(ErrorCode::from_static("kestrane.input.url")), "ErrorCode(\"kestrane.input.url\")");
}

TEST(KestraneError, MinimalJsonHasExactlyFourKeys) {
  // The quote and the line feed in the message come out escaped. With no details, path or source,
  // only the four required keys are written.
  const KestraneError e("kestrane.readiness.timeout", "page \"x\"\n not ready");
  EXPECT_EQ(e.to_json(),
            R"({"code":"kestrane.readiness.timeout","message":"page \"x\"\n not ready","stage":"readiness",)"
            R"("retryable":true})");
}

TEST(KestraneError, DetailsAreWrittenOnceInNameOrder) {
  // Trace of the expected output. "limit" is set twice, keeping one entry with the later value 8.
  // NaN and infinity become null. Names sort by byte value, so "Zed" (uppercase) comes before
  // "_size", which comes before the lowercase names. A list keeps its own order ("b","a"), while
  // object keys inside "nested" are sorted at every depth, even inside an array ("B","a","b").
  KestraneError e =
      KestraneError("kestrane.frame.limit", "too many frames")
          .with_detail("limit", std::uint32_t{4})
          .with_detail("attempted", std::uint64_t{5})
          .with_detail("Zed", true)
          .with_detail("limit", std::uint16_t{8})
          .with_detail("nan", std::nan(""))
          .with_detail("inf", std::numeric_limits<double>::infinity())
          .with_detail("ratio", 0.5)
          .with_detail("url", std::string("https://a/"))
          .with_detail("names", std::vector<std::string>{"b", "a"})
          .with_detail("values", std::vector<json::Value>{json::Value(1), json::Value("x")})
          .with_detail("_size", std::size_t{7})
          .with_detail("nested", json::Value(json::Object{
                                     {"z", json::Array{json::Object{{"b", 1}, {"B", 2}, {"a", 3}}}},
                                     {"m", json::Object{{"y", 1}, {"x", json::Object{{"q", 1}, {"p", 2}}}}},
                                 }));
  const std::string nested = R"("nested":{"m":{"x":{"p":2,"q":1},"y":1},"z":[{"B":2,"a":3,"b":1}]},)";
  EXPECT_EQ(e.to_json(),
            R"({"code":"kestrane.frame.limit","message":"too many frames","stage":"collection","retryable":false,)"
            R"("details":{"Zed":true,"_size":7,"attempted":5,"inf":null,"limit":8,"names":["b","a"],)"
            R"("nan":null,)" +
                nested + R"("ratio":0.5,"url":"https://a/","values":[1,"x"]}})");
}

TEST(KestraneError, SinkWritersReportAFailedSink) {
  // The using-declaration keeps the base class's other write overloads visible, which the override
  // would otherwise hide. Each write fails, so both JSON writers must return false.
  struct FailingSink final : base::ByteSink {
    using base::ByteSink::write;
    bool write(std::span<const std::uint8_t>) override { return false; }
  } failing;
  const KestraneError e("kestrane.internal.panic", "m");
  EXPECT_FALSE(e.write_json(failing));
  EXPECT_FALSE(e.write_json_pretty(failing));
  base::BufferSink ok;
  // A sink that accepts everything gets exactly the bytes of to_json.
  EXPECT_TRUE(e.write_json(ok));
  EXPECT_EQ(ok.str(), e.to_json());
}

TEST(KestraneError, LimitFactory) {
  // The stage comes from the catalog entry, and the two numbers are stored as the "attempted" and
  // "limit" details, read back as unsigned integers.
  const KestraneError e = KestraneError::limit("kestrane.resource.limit", "too big", 11, 10);
  EXPECT_EQ(e.stage, ErrorStage::Resource);
  ASSERT_NE(e.detail("attempted"), nullptr);
  EXPECT_EQ(e.detail("attempted")->as_u64(), 11u);
  EXPECT_EQ(e.detail("limit")->as_u64(), 10u);
}

TEST(KestraneError, SourceChainAndPathAreWrittenAndCopiedDeeply) {
  KestraneError inner("kestrane.browser.cdp_closed", "closed");
  inner.diagnostics_path = PortablePath("/tmp/d");
  // The second with_source replaces the first, so "dropped" never appears in the output.
  KestraneError outer = KestraneError("kestrane.navigation.failed", "failed")
                            .with_source(KestraneError("kestrane.internal.panic", "dropped"))
                            .with_source(inner);
  const KestraneError copy = outer;
  // The change to outer's source after copying must not reach the copy, which shows that the
  // source is duplicated, not shared.
  outer.source->message = "changed";
  ASSERT_TRUE(copy.source);
  EXPECT_EQ(copy.source->message, "closed");
  EXPECT_EQ(copy.to_json(),
            R"({"code":"kestrane.navigation.failed","message":"failed","stage":"navigation","retryable":true,)"
            R"("source":{"code":"kestrane.browser.cdp_closed","message":"closed","stage":"browser",)"
            R"("retryable":true,"diagnosticsPath":"/tmp/d"}})");

  base::BufferSink pretty;
  ASSERT_TRUE(copy.write_json_pretty(pretty));
  // The pretty form uses two-space indentation and ": " after keys, and has no line feed after the
  // closing brace.
  EXPECT_EQ(pretty.str(),
            "{\n  \"code\": \"kestrane.navigation.failed\",\n  \"message\": \"failed\",\n"
            "  \"stage\": \"navigation\",\n  \"retryable\": true,\n  \"source\": {\n"
            "    \"code\": \"kestrane.browser.cdp_closed\",\n    \"message\": \"closed\",\n"
            "    \"stage\": \"browser\",\n    \"retryable\": true,\n    \"diagnosticsPath\": \"/tmp/d\"\n  }\n}");
}

TEST(KestraneError, LongSourceChainsCopyAndDropWithoutDeepRecursion) {
  KestraneError e("kestrane.internal.panic", "0");
  for (int i = 0; i < 200000; ++i) {
    // Each pass wraps the whole chain built so far as the source of a new error, giving 200000
    // links around the innermost "0".
    e = KestraneError("kestrane.internal.panic", "n").with_source(std::move(e));
  }
  // The chain is copied here and destroyed when the test ends, both at this depth; the walk below
  // counts every link of the copy.
  const KestraneError copy = e;
  std::size_t length = 0;
  const KestraneError* last = &copy;
  for (; last->source; last = last->source.get()) ++length;
  EXPECT_EQ(length, 200000u);
  EXPECT_EQ(last->message, "0");
}

TEST(KestraneErrorJson, ReadsBackWhatWasWritten) {
  KestraneError inner("kestrane.browser.cdp_closed", "closed");
  inner.diagnostics_path = PortablePath("/d");
  // The non-ASCII letter and the line feed in the message must survive writing and reading
  // unchanged.
  const KestraneError e = KestraneError("kestrane.navigation.failed", "f\u00e9\n")
                              .with_detail("limit", 3)
                              .with_detail("list", std::vector<std::string>{"a"})
                              .with_source(inner);
  auto back = error_from_json(e.to_json());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, e);
  EXPECT_EQ(back->to_json(), e.to_json());
  // Equality reaches into the source chain, so changing only the source's message makes the two
  // unequal.
  KestraneError changed = e;
  changed.source->message = "other";
  EXPECT_NE(changed, e);
  ASSERT_TRUE(back->source);
  EXPECT_EQ(back->source->diagnostics_path, PortablePath("/d"));
}

TEST(KestraneErrorJson, ReadTakesStageAndRetryableAsStored) {
  // Keys may come in any order, the unknown "extra" member is skipped, null for the path and the
  // source means absent, and the code is not validated.
  auto e =
      error_from_json(R"({"retryable":true,"extra":[1,{"a":2}],"stage":"internal","message":"m","code":"Not.A-Code",)"
                      R"("diagnosticsPath":null,"source":null,"details":{"b":1,"a":{"z":1,"y":2}}})");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->code, "Not.A-Code");
  EXPECT_EQ(e->stage, ErrorStage::Internal);
  EXPECT_TRUE(e->retryable);
  EXPECT_FALSE(e->diagnostics_path);
  EXPECT_FALSE(e->source);
  // Details in name order, and the keys of nested objects in byte order too.
  EXPECT_EQ(e->to_json(), R"({"code":"Not.A-Code","message":"m","stage":"internal","retryable":true,)"
                          R"("details":{"a":{"y":2,"z":1},"b":1}})");
  // A catalog code read with another stage keeps what was read.
  auto stored =
      error_from_json(R"({"code":"kestrane.readiness.timeout","message":"m","stage":"commit","retryable":false})");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->stage, ErrorStage::Commit);
  EXPECT_FALSE(stored->retryable);
}

// Messages are compared by prefix only. The cases cover a missing required key, the capitalized
// stage name, a wrong type, duplicate keys at the top level and inside details, null details
// (accepted only for the path and the source), an error inside a nested source, and input that is
// not an object.
TEST(KestraneErrorJson, ReadFailures) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"code":"c","message":"m","stage":"browser"})", "missing field `retryable`"},
      {R"({"message":"m","stage":"browser","retryable":false})", "missing field `code`"},
      {R"({"code":"c","message":"m","stage":"Validation","retryable":false})", "unknown variant `Validation`"},
      {R"({"code":"c","message":"m","stage":"browser","retryable":"no"})", "invalid type: string \"no\""},
      {R"({"code":"c","code":"d","message":"m","stage":"browser","retryable":false})", "duplicate field `code`"},
      {R"({"code":"c","message":"m","stage":"browser","retryable":false,"details":null})", "invalid type: null"},
      {R"({"code":"c","message":"m","stage":"browser","retryable":false,"details":{"a":1,"a":2}})",
       "duplicate field `a`"},
      {R"({"code":"c","message":"m","stage":"browser","retryable":false,"source":{"code":"x"}})",
       "missing field `message`"},
      {R"({"code":1,"message":"m","stage":"browser","retryable":false})", "invalid type: integer `1`"},
      {R"([])", "invalid length 0"},
  };
  for (const auto& c : cases) {
    auto r = error_from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << c.text << " -> " << r.error().text();
  }
}

// A valid code is "kestrane." followed by non-empty dot-separated segments of lowercase letters,
// digits and underscores. Uppercase letters, hyphens, spaces, non-ASCII bytes, empty segments and
// other prefixes are refused.
TEST(ValidateErrorCode, AcceptsAndRefusesShapes) {
  struct Case {
    std::string code;
    bool ok;
  };
  const Case cases[] = {
      {"kestrane.input.url", true},
      {"kestrane.x", true},
      {"kestrane.a_b.c9.d", true},
      {"kestrane.", false},
      {"kestrane", false},
      {"", false},
      {"kestrane..url", false},
      {"kestrane.input..url", false},
      {"kestrane.input.", false},
      {"kestrane.input.Url", false},
      {"kestrane.input-x", false},
      {"kestrane.in put", false},
      {"kestrane.caf\xC3\xA9", false},
      {"other.input.url", false},
      {"Kestrane.input.url", false},
      {"xkestrane.input", false},
  };
  for (const auto& c : cases) {
    auto r = validate_error_code(c.code);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.code;
    auto parsed = ErrorCode::parse(c.code);
    EXPECT_EQ(static_cast<bool>(parsed), c.ok) << c.code;
    // The guard stops error() from being read on a result that unexpectedly succeeded; the
    // mismatch is already reported by the check above.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().code, "kestrane.input.error_code");
      // The refused code is quoted in backticks inside the message.
      EXPECT_EQ(r.error().message, "invalid Kestrane error code `" + c.code + "`");
      EXPECT_EQ(r.error().stage, ErrorStage::Validation);
      EXPECT_FALSE(r.error().retryable);
      EXPECT_TRUE(r.error().details.empty());
    }
    if (c.ok && parsed) {
      EXPECT_EQ(parsed->str(), c.code);
    }
  }
}

TEST(ErrorStage, SpellingsRoundTrip) {
  const std::string_view spellings[] = {"validation",   "browser",  "navigation", "readiness",
                                        "collection",   "resource", "transform",  "encoding",
                                        "verification", "commit",   "shutdown",   "internal"};
  for (std::size_t i = 0; i < std::size(spellings); ++i) {
    const auto stage = static_cast<ErrorStage>(i);
    EXPECT_EQ(to_string(stage), spellings[i]);
    EXPECT_EQ(error_stage_from_string(spellings[i]), stage);
    EXPECT_EQ(*to_json(stage).as_string(), spellings[i]);
    std::string debug(spellings[i]);
    // The debug name is the spelling with its first letter raised to uppercase, for example
    // "commit" becomes "Commit".
    debug[0] = static_cast<char>(debug[0] - 'a' + 'A');
    EXPECT_EQ(debug_name(stage), debug);
    // The debug spelling is refused, because reading matches case exactly.
    EXPECT_FALSE(error_stage_from_string(debug));
  }
}

}  // namespace
}  // namespace kestrane::model
