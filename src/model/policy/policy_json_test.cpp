/*
 * Checks the JSON forms of the capture policies. Each case reads a text and then either writes the
 * value back compactly and compares the output, or compares the reader's fault message exactly.
 * The cases show that readers accept keys in any order and a positional array form, and that
 * writers emit one canonical key order. Because fault texts are compared word for word, any change
 * to a reader's wording or to a key list breaks these tests.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "model/policy/content.hpp"
#include "model/policy/environment.hpp"
#include "model/policy/limits.hpp"
#include "model/policy/network.hpp"
#include "model/policy/readiness.hpp"

namespace kestrane::model::policy {
namespace {

namespace json = base::json;

// Writes a value with the same write_json overload the production code uses and returns the
// compact text. The writer's scope closes before sink.str() is read, so the string is taken only
// after the writer is done with the sink.
template <class T>
std::string compact(const T& value) {
  base::BufferSink sink;
  {
    json::Writer out(sink);
    write_json(out, value);
  }
  return sink.str();
}

// The reader's fault text, or "ok".
template <class F>
std::string fault(std::string_view text, F&& read) {
  // Returns "ok" on success, so a row of a fault table can also assert that an edge case is
  // accepted.
  auto r = json::read_text(text, read);
  return r ? std::string("ok") : r.error().message();
}

// Reads `text` and writes the value back.
template <class F>
std::string rewrite(std::string_view text, F&& read) {
  // A failed read returns "fault: " plus the error text instead of a value. An unexpected failure
  // then shows up as a readable mismatch in the comparison.
  auto r = json::read_text(text, read);
  if (!r) return "fault: " + r.error().text();
  return compact(*r);
}

// The input text, and the canonical text expected after it is read and written again.
struct RewriteCase {
  std::string_view input;
  std::string_view written;
};

// The first case is already canonical and must come back unchanged. The second has shuffled keys
// and option order, which are normalised. The third uses the five-element array form. The fourth
// gives mode as a single-key map with null, keeps the u64 maximum 18446744073709551615 exactly,
// and drops a null options and an unknown key inside lazyLoad. The fifth reads lazyLoad as a [tag,
// null] pair.
TEST(ReadinessJson, ReadsAndWritesTheSameForms) {
  const RewriteCase cases[] = {
      {R"({"mode":"render-idle","networkQuiet":500,"mutationQuiet":300,"delay":0,"lazyLoad":{"kind":"viewport-sweep","options":{"stepPixels":720,"settle":100,"maxSteps":100}}})",
       R"({"mode":"render-idle","networkQuiet":500,"mutationQuiet":300,"delay":0,"lazyLoad":{"kind":"viewport-sweep","options":{"stepPixels":720,"settle":100,"maxSteps":100}}})"},
      // Keys in another order, options before kind, and the array form.
      {R"({"lazyLoad":{"options":{"maxSteps":3,"settle":2,"stepPixels":1},"kind":"viewport-sweep"},"delay":4,"mutationQuiet":5,"networkQuiet":6,"mode":"load"})",
       R"({"mode":"load","networkQuiet":6,"mutationQuiet":5,"delay":4,"lazyLoad":{"kind":"viewport-sweep","options":{"stepPixels":1,"settle":2,"maxSteps":3}}})"},
      {R"(["network-idle",1,2,3,{"kind":"disabled"}])",
       R"({"mode":"network-idle","networkQuiet":1,"mutationQuiet":2,"delay":3,"lazyLoad":{"kind":"disabled"}})"},
      {R"({"mode":{"dom-content-loaded":null},"networkQuiet":18446744073709551615,"mutationQuiet":0,"delay":0,"lazyLoad":{"kind":"disabled","options":null,"other":[1]}})",
       R"({"mode":"dom-content-loaded","networkQuiet":18446744073709551615,"mutationQuiet":0,"delay":0,"lazyLoad":{"kind":"disabled"}})"},
      {R"({"mode":"load","networkQuiet":0,"mutationQuiet":0,"delay":0,"lazyLoad":["disabled",null]})",
       R"({"mode":"load","networkQuiet":0,"mutationQuiet":0,"delay":0,"lazyLoad":{"kind":"disabled"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite(c.input, read_readiness_policy), c.written) << c.input;
}

// The input text, and the reader's exact fault message, or "ok" when the input must be accepted.
struct FaultCase {
  std::string_view input;
  std::string_view message;
};

TEST(ReadinessJson, RefusesMalformedPolicies) {
  // For lazyLoad, viewport-sweep needs options with all three of its keys, and disabled refuses
  // non-null options. kind may appear only once, and the array form needs both elements.
  const FaultCase lazy[] = {
      {R"({"kind":"viewport-sweep"})", "missing field `options`"},
      {R"({"kind":"viewport-sweep","options":{"stepPixels":1,"maxSteps":1}})", "missing field `settle`"},
      {R"({"kind":"viewport-sweep","options":{"stepPixels":1,"settle":1,"maxSteps":1,"x":1}})",
       "unknown field `x`, expected one of `stepPixels`, `settle`, `maxSteps`"},
      {R"({"kind":"disabled","options":{}})", "invalid type: map, expected unit"},
      {R"({"options":null})", "missing field `kind`"},
      {R"({"kind":"disabled","kind":"disabled"})", "duplicate field `kind`"},
      {R"(["disabled"])", "invalid length 1, expected adjacently tagged enum LazyLoadPolicy"},
  };
  for (const auto& c : lazy) EXPECT_EQ(fault(c.input, read_lazy_load_policy), c.message) << c.input;

  // The readiness object refuses unknown keys, unlike the lazyLoad tag object above. Mode words
  // are case-sensitive. Durations must be non-negative integers, so 1.0 fails even though its
  // value is whole.
  const FaultCase readiness[] = {
      {R"({"mode":"load","networkQuiet":0,"mutationQuiet":0,"lazyLoad":{"kind":"disabled"}})", "missing field `delay`"},
      {R"({"mode":"load","networkQuiet":0,"mutationQuiet":0,"delay":0,"lazyLoad":{"kind":"disabled"},"x":0})",
       "unknown field `x`, expected one of `mode`, `networkQuiet`, `mutationQuiet`, `delay`, `lazyLoad`"},
      {R"({"mode":"Load","networkQuiet":0,"mutationQuiet":0,"delay":0,"lazyLoad":{"kind":"disabled"}})",
       "unknown variant `Load`, expected one of `render-idle`, `network-idle`, `load`, `dom-content-loaded`"},
      {R"({"mode":"load","networkQuiet":-1,"mutationQuiet":0,"delay":0,"lazyLoad":{"kind":"disabled"}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"mode":"load","networkQuiet":1.0,"mutationQuiet":0,"delay":0,"lazyLoad":{"kind":"disabled"}})",
       "invalid type: floating point `1.0`, expected u64"},
  };
  for (const auto& c : readiness) EXPECT_EQ(fault(c.input, read_readiness_policy), c.message) << c.input;

  // Scale is read as u8 (0 to 255) and width as u32, so 4294967296, which is 2^32, is one past the
  // range. All-zero sizes are accepted, since only widths are checked. The array form needs
  // exactly three elements.
  const FaultCase viewport[] = {
      {R"({"width":1,"height":1,"scale":256})", "invalid value: integer `256`, expected u8"},
      {R"({"width":1,"height":1,"scale":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"width":4294967296,"height":1,"scale":1})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"width":0,"height":0,"scale":0})", "ok"},
      {R"([1,2])", "invalid length 2, expected struct Viewport with 3 elements"},
  };
  for (const auto& c : viewport) EXPECT_EQ(fault(c.input, read_viewport), c.message) << c.input;
}

// The standard limits write all twelve keys in the table's order, and the text reads back to an
// equal value.
TEST(LimitsJson, WritesEveryKeyInOrderAndChecksWidths) {
  EXPECT_EQ(compact(CaptureLimits::standard()),
            R"({"duration":120000,"redirects":20,"frames":256,"nodes":1000000,"resources":10000,)"
            R"("resourceBytes":67108864,"totalResourceBytes":536870912,"collectorChunkBytes":1048576,)"
            R"("concurrentResources":8,"artifactBytes":67108864,"resourceRecursionDepth":64,"frameDepth":64})");
  auto back = json::read_text(compact(CaptureLimits::standard()), read_capture_limits);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, CaptureLimits::standard());

  // Each case is built by replacing one substring of the canonical text, so every `from` must
  // occur in base.
  const std::string base = compact(CaptureLimits::standard());
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Dropping frameDepth together with its leading comma shows that every key is required.
  // redirects 0 shows that no lower bound is checked. The array form takes the twelve values in
  // field order.
  const struct {
    std::string input;
    std::string_view message;
  } cases[] = {
      {with(R"(,"frameDepth":64)", ""), "missing field `frameDepth`"},
      {with(R"("frameDepth":64)", R"("frameDepth":64,"extra":1)"),
       "unknown field `extra`, expected one of `duration`, "
       "`redirects`, `frames`, `nodes`, `resources`, "
       "`resourceBytes`, `totalResourceBytes`, "
       "`collectorChunkBytes`, `concurrentResources`, "
       "`artifactBytes`, `resourceRecursionDepth`, "
       "`frameDepth`"},
      {with(R"("concurrentResources":8)", R"("concurrentResources":65536)"),
       "invalid value: integer `65536`, expected u16"},
      {with(R"("redirects":20)", R"("redirects":0)"), "ok"},
      {"[120000,20,256,1000000,10000,67108864,536870912,1048576,8,67108864,64,64]", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(c.input, read_capture_limits), c.message) << c.input;
}

TEST(EnvironmentJson, DefaultFormAndUserAgentVariants) {
  // Writing BrowserEnvironment{} must give this text, and reading the text must give back an equal
  // value. Together these pin the member defaults to the JSON.
  constexpr std::string_view kDefault =
      R"({"viewport":{"width":1440,"height":900,"scale":1},"locale":"en-US","timezone":"UTC",)"
      R"("colorScheme":"light","reducedMotion":"reduce","userAgent":{"kind":"browser-default"}})";
  EXPECT_EQ(compact(BrowserEnvironment{}), kDefault);
  auto back = json::read_text(kDefault, read_browser_environment);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, BrowserEnvironment{});

  // An empty override string is kept and not taken as browser-default. Unknown keys and key order
  // inside the tag object do not matter. A null value counts as absent for browser-default. The
  // kind may also be a single-key map with null.
  const RewriteCase ua[] = {
      {R"({"kind":"override","value":""})", R"({"kind":"override","value":""})"},
      {R"({"value":"Agent/1","kind":"override","extra":true})", R"({"kind":"override","value":"Agent/1"})"},
      {R"({"kind":"browser-default","value":null})", R"({"kind":"browser-default"})"},
      {R"(["browser-default",null])", R"({"kind":"browser-default"})"},
      {R"({"kind":{"override":null},"value":"x"})", R"({"kind":"override","value":"x"})"},
  };
  for (const auto& c : ua) EXPECT_EQ(rewrite(c.input, read_user_agent_policy), c.written) << c.input;

  // Override needs a value and browser-default refuses one. A bare word is refused because this
  // enum is adjacently tagged: it is always an object or a two-element array.
  const FaultCase faults[] = {
      {R"({"kind":"override"})", "missing field `value`"},
      {R"({"kind":"browser-default","value":"x"})", "invalid type: string \"x\", expected unit"},
      {R"(["browser-default"])", "invalid length 1, expected adjacently tagged enum UserAgentPolicy"},
      {R"("override")", "invalid type: string \"override\", expected adjacently tagged enum UserAgentPolicy"},
  };
  for (const auto& c : faults) EXPECT_EQ(fault(c.input, read_user_agent_policy), c.message) << c.input;

  // Every environment key is required, including userAgent. Scheme and motion words are lowercase
  // and hyphenated. The array form needs six elements. Empty locale and time zone strings pass.
  const FaultCase env[] = {
      {"{}", "missing field `viewport`"},
      {R"({"viewport":[1,1,1],"locale":"","timezone":"","colorScheme":"light","reducedMotion":"reduce"})",
       "missing field `userAgent`"},
      {R"({"viewport":[1,1,1],"locale":"","timezone":"","colorScheme":"Dark","reducedMotion":"reduce","userAgent":["browser-default",null]})",
       "unknown variant `Dark`, expected `light` or `dark`"},
      {R"({"viewport":[1,1,1],"locale":"","timezone":"","colorScheme":"dark","reducedMotion":"NoPreference","userAgent":["browser-default",null]})",
       "unknown variant `NoPreference`, expected `reduce` or `no-preference`"},
      {R"([[1,1,1],"","","dark","no-preference",["browser-default",null]])", "ok"},
      {R"([[1,1,1],"","","dark","no-preference"])",
       "invalid length 5, expected struct BrowserEnvironment with 6 elements"},
  };
  for (const auto& c : env) EXPECT_EQ(fault(c.input, read_browser_environment), c.message) << c.input;

  // Environments that differ only in the override text compare unequal. debug_string quotes texts
  // and writes enum names capitalised.
  BrowserEnvironment a, b;
  a.user_agent = UserAgentPolicy::override_with("one");
  b.user_agent = UserAgentPolicy::override_with("two");
  EXPECT_NE(a, b);
  EXPECT_EQ(debug_string(a),
            "BrowserEnvironment { viewport: Viewport { width: 1440, height: 900, scale: 1 }, locale: \"en-US\", "
            "timezone: \"UTC\", color_scheme: Light, reduced_motion: Reduce, user_agent: Override(\"one\") }");
}

TEST(ContentJson, OptionalKeysAndEnumerations) {
  // Only missingResources and preservePasswordValues are required. Scope defaults to page, every
  // optimization to false and allowedFileRoots to empty. A null selector is left out on writing.
  // File roots stay a list, keeping duplicates and order, unlike the network sets. Optimizations
  // [true] sets only the first flag, and ["warn",false] is a short array form that fills the
  // defaults.
  const RewriteCase cases[] = {
      {R"({"missingResources":"warn","preservePasswordValues":false})",
       R"({"missingResources":"warn","preservePasswordValues":false,"scope":"page","optimizations":{"removeUnusedCss":false,"removeUnusedFonts":false,"removeHiddenElements":false},"allowedFileRoots":[]})"},
      {R"({"selector":null,"missingResources":"fail","preservePasswordValues":true,"optimizations":{},"allowedFileRoots":[]})",
       R"({"missingResources":"fail","preservePasswordValues":true,"scope":"page","optimizations":{"removeUnusedCss":false,"removeUnusedFonts":false,"removeHiddenElements":false},"allowedFileRoots":[]})"},
      {R"({"missingResources":"warn","preservePasswordValues":false,"scope":{"selection":null},"selector":"main","optimizations":[true],"allowedFileRoots":["/b","/a","/b"]})",
       R"({"missingResources":"warn","preservePasswordValues":false,"scope":"selection","selector":"main","optimizations":{"removeUnusedCss":true,"removeUnusedFonts":false,"removeHiddenElements":false},"allowedFileRoots":["/b","/a","/b"]})"},
      {R"(["warn",false])",
       R"({"missingResources":"warn","preservePasswordValues":false,"scope":"page","optimizations":{"removeUnusedCss":false,"removeUnusedFonts":false,"removeHiddenElements":false},"allowedFileRoots":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite(c.input, read_content_policy), c.written) << c.input;

  // A one-element array reports a length, but a seven-element array reports "trailing characters".
  // allowedFileRoots refuses null even though selector accepts it.
  const FaultCase faults[] = {
      {R"({"preservePasswordValues":true})", "missing field `missingResources`"},
      {R"({"missingResources":"fail"})", "missing field `preservePasswordValues`"},
      {R"({})", "missing field `missingResources`"},
      {R"({"missingResources":"error","preservePasswordValues":false})",
       "unknown variant `error`, expected `warn` or `fail`"},
      {R"({"missingResources":"warn","preservePasswordValues":false,"scope":"Page"})",
       "unknown variant `Page`, expected `page` or `selection`"},
      {R"({"missingResources":"warn","preservePasswordValues":false,"allowedFileRoots":null})",
       "invalid type: null, expected a sequence"},
      {R"({"missingResources":"warn","preservePasswordValues":false,"optimizations":{"removeUnusedJs":true}})",
       "unknown field `removeUnusedJs`, expected one of `removeUnusedCss`, `removeUnusedFonts`, "
       "`removeHiddenElements`"},
      {R"({"missingResources":"warn","preservePasswordValues":false,"x":1})",
       "unknown field `x`, expected one of `missingResources`, `preservePasswordValues`, `scope`, `selector`, "
       "`optimizations`, `allowedFileRoots`"},
      {R"(["warn"])", "invalid length 1, expected struct ContentPolicy with 6 elements"},
      {R"(["warn",false,"page",null,{},[],1])", "trailing characters"},
  };
  for (const auto& c : faults) EXPECT_EQ(fault(c.input, read_content_policy), c.message) << c.input;

  // directory is optional. Null, an absent key and the empty array all read as no directory, which
  // writes as {}.
  const RewriteCase diagnostics[] = {
      {"{}", "{}"},
      {R"({"directory":null})", "{}"},
      {R"({"directory":"/tmp/d"})", R"({"directory":"/tmp/d"})"},
      {"[]", "{}"},
  };
  for (const auto& c : diagnostics) EXPECT_EQ(rewrite(c.input, read_diagnostics_policy), c.written) << c.input;
  EXPECT_EQ(fault(R"({"dir":"/x"})", read_diagnostics_policy), "unknown field `dir`, expected `directory`");

  // Verification mode words are case-sensitive.
  EXPECT_EQ(fault(R"("Offline")", read_verification_mode), "unknown variant `Offline`, expected `static` or `offline`");
}

// put_capture_scope replaces the value of an existing captureScope key and leaves other keys and
// the key order as they are.
TEST(ContentJson, CaptureScopeGoesIntoCollectorArguments) {
  json::Object arguments{{"captureScope", "page"}, {"other", 1}};
  put_capture_scope(arguments, CaptureScope::Selection);
  EXPECT_EQ(json::to_compact_string(json::Value(arguments)), R"({"captureScope":"selection","other":1})");
}

// The conflict policy is a plain enum. It reads as a bare word, or as a single-key map whose value
// is null or an empty map. The messages distinguish a wrong key count, a non-empty map, a non-unit
// value and a non-identifier.
TEST(ContentJson, ConflictPolicyForms) {
  const struct {
    std::string_view input;
    std::string_view result;
  } cases[] = {
      {R"("uniquify")", "uniquify"},
      {R"({"uniquify":null})", "uniquify"},
      {R"({"replace":{}})", "replace"},
      {R"({"fail":null,"replace":null})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"fail":{"x":1}})", "invalid value: map, expected an empty map"},
      {R"({"fail":1})", "invalid type: integer `1`, expected unit"},
      {R"({"Fail":null})", "unknown variant `Fail`, expected one of `fail`, `replace`, `uniquify`"},
      {R"(1)", "invalid type: integer `1`, expected variant identifier"},
  };
  // A successful read prints its to_string word, so every row compares one string whether the read
  // succeeds or fails.
  for (const auto& c : cases) {
    auto r = json::read_text(c.input, read_conflict_policy);
    EXPECT_EQ(r ? std::string(to_string(*r)) : r.error().message(), c.result) << c.input;
  }
}

TEST(NetworkJson, VariantsRulesAndSets) {
  // Non-custom kinds accept null or absent rules and ignore unrelated keys. Custom with {} fills
  // every default. Hosts are sorted and deduplicated, and the empty string is kept. The array form
  // reads rules positionally, with the missing trailing booleans defaulted.
  const RewriteCase cases[] = {
      {R"({"kind":"standard"})", R"({"kind":"standard"})"},
      {R"({"kind":"server","rules":null})", R"({"kind":"server"})"},
      {R"({"kind":"unrestricted","note":{"any":[1]}})", R"({"kind":"unrestricted"})"},
      {R"({"kind":"custom","rules":{}})",
       R"({"kind":"custom","rules":{"allowedHosts":[],"allowedCidrs":[],"allowLoopback":false,"allowPrivate":false,"allowLinkLocal":false}})"},
      {R"({"rules":{"allowedHosts":["b","a","b",""],"allowLoopback":true},"kind":"custom"})",
       R"({"kind":"custom","rules":{"allowedHosts":["","a","b"],"allowedCidrs":[],"allowLoopback":true,"allowPrivate":false,"allowLinkLocal":false}})"},
      {R"(["custom",[["h"],["not a prefix"],true]])",
       R"({"kind":"custom","rules":{"allowedHosts":["h"],"allowedCidrs":["not a prefix"],"allowLoopback":true,"allowPrivate":false,"allowLinkLocal":false}})"},
      {R"(["standard",null])", R"({"kind":"standard"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite(c.input, read_network_policy), c.written) << c.input;

  // Non-custom kinds refuse real rules, and custom requires them. Rule keys are matched exactly. A
  // null boolean is refused rather than defaulted. A six-element rules array has one element too
  // many and fails as trailing characters.
  const FaultCase faults[] = {
      {R"({"kind":"standard","rules":{}})", "invalid type: map, expected unit"},
      {R"({"kind":"custom"})", "missing field `rules`"},
      {R"({"kind":"custom","rules":{"allowedHost":[]}})",
       "unknown field `allowedHost`, expected one of `allowedHosts`, `allowedCidrs`, `allowLoopback`, `allowPrivate`, "
       "`allowLinkLocal`"},
      {R"({"kind":"Standard"})",
       "unknown variant `Standard`, expected one of `standard`, `server`, `unrestricted`, `custom`"},
      {R"("standard")", "invalid type: string \"standard\", expected adjacently tagged enum NetworkPolicy"},
      {R"(["standard"])", "invalid length 1, expected adjacently tagged enum NetworkPolicy"},
      {R"({"kind":"custom","rules":{"allowLoopback":null}})", "invalid type: null, expected a boolean"},
      {R"({"kind":"custom","rules":[[],[],false,false,false,false]})", "trailing characters"},
  };
  for (const auto& c : faults) EXPECT_EQ(fault(c.input, read_network_policy), c.message) << c.input;

  // debug_string quotes set members and writes an empty set as [].
  NetworkRules rules;
  rules.allowed_hosts = {"example.com"};
  EXPECT_EQ(debug_string(NetworkPolicy::custom(rules)),
            "Custom(NetworkRules { allowed_hosts: [\"example.com\"], allowed_cidrs: [], allow_loopback: false, "
            "allow_private: false, allow_link_local: false })");
  EXPECT_EQ(debug_string(NetworkPolicy::server()), "Server");
}

}  // namespace
}  // namespace kestrane::model::policy
