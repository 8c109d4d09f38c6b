/*
 * Pins the exact canonical policy text for one request with every policy changed from its default.
 * It then checks two things: that changing a non-policy field leaves the digest unchanged, and
 * that each listed policy change yields a digest different from the reference and from every other
 * change.
 */
#include "core/pipeline/policy_digest.hpp"

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "base/bytes/sha256.hpp"
#include "model/error/error.hpp"

namespace kestrane::core::pipeline {
namespace {

using model::request::CaptureRequest;

// Builds a request with default policies from the builder; the EXPECT_TRUE makes the test fail if
// the builder rejects the URL.
CaptureRequest base_request(std::string url = "https://example.com/") {
  auto builder = CaptureRequest::builder(url);
  EXPECT_TRUE(builder);
  return std::move(builder->request());
}

TEST(CapturePolicyDigest, CanonicalTextHasTheFixedKeysOrderAndNoWhitespace) {
  CaptureRequest request = base_request();
  request.environment.locale = "fr-\"CA\"\t\x1f\xc3\xa9/\x7f";
  request.environment.user_agent = model::policy::UserAgentPolicy::override_with("UA");
  request.readiness = model::policy::ReadinessPolicy{model::policy::ReadinessMode::Load, 1, 2, 3,
                                                     model::policy::LazyLoadPolicy::disabled()};
  request.content.selector = "#main";
  // Given as /b then /a; the expected text keeps that order, so file roots are written as given
  // and are not sorted.
  request.content.allowed_file_roots = {model::PortablePath("/b"), model::PortablePath("/a")};
  model::policy::NetworkRules rules;
  // The expected text shows these hosts sorted and with the duplicate dropped:
  // ["a.example","z.example"].
  rules.allowed_hosts = {"z.example", "a.example", "a.example"};
  rules.allow_link_local = true;
  request.network = model::policy::NetworkPolicy::custom(rules);
  request.verification = model::policy::VerificationMode::Static;

  auto text = capture_policy_text(request);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"environment\":{\"viewport\":{\"width\":1440,\"height\":900,\"scale\":1},"
            "\"locale\":\"fr-\\\"CA\\\"\\t\\u001f\xc3\xa9/\x7f\",\"timezone\":\"UTC\",\"colorScheme\":\"light\","
            "\"reducedMotion\":\"reduce\",\"userAgent\":{\"kind\":\"override\",\"value\":\"UA\"}},"
            "\"readiness\":{\"mode\":\"load\",\"networkQuiet\":1,\"mutationQuiet\":2,\"delay\":3,"
            "\"lazyLoad\":{\"kind\":\"disabled\"}},"
            "\"content\":{\"missingResources\":\"warn\",\"preservePasswordValues\":false,\"scope\":\"page\","
            "\"selector\":\"#main\",\"optimizations\":{\"removeUnusedCss\":false,\"removeUnusedFonts\":false,"
            "\"removeHiddenElements\":false},\"allowedFileRoots\":[\"/b\",\"/a\"]},"
            "\"network\":{\"kind\":\"custom\",\"rules\":{\"allowedHosts\":[\"a.example\",\"z.example\"],"
            "\"allowedCidrs\":[],\"allowLoopback\":false,\"allowPrivate\":false,\"allowLinkLocal\":true}},"
            "\"limits\":{\"duration\":120000,\"redirects\":20,\"frames\":256,\"nodes\":1000000,\"resources\":10000,"
            "\"resourceBytes\":67108864,\"totalResourceBytes\":536870912,\"collectorChunkBytes\":1048576,"
            "\"concurrentResources\":8,\"artifactBytes\":67108864,\"resourceRecursionDepth\":64,\"frameDepth\":64},"
            "\"verification\":\"static\"}");
  auto digest = capture_policy_digest(request);
  ASSERT_TRUE(digest);
  // The digest must be exactly SHA-256 of the text checked above, with nothing added around it.
  EXPECT_EQ(digest->to_hex(), base::sha256_hex(*text));
}

TEST(CapturePolicyDigest, OnlyPoliciesCount) {
  const CaptureRequest reference = base_request();
  auto digest_of = [](const CaptureRequest& r) { return capture_policy_digest(r)->to_hex(); };
  const std::string expected = digest_of(reference);

  using Change = std::function<void(CaptureRequest&)>;
  // Each change here touches only a field that is left out of the text, so its digest must equal
  // the reference digest.
  const std::pair<const char*, Change> ignored[] = {
      {"url", [](CaptureRequest& r) { r = base_request("https://other.example/page"); }},
      {"output", [](CaptureRequest& r) { r.output = model::request::MemoryOutput{5}; }},
      {"headed", [](CaptureRequest& r) { r.headed = true; }},
      {"credentials",
       [](CaptureRequest& r) {
         r.credentials.headers.push_back({"X-Token", model::credentials::SecretString("s")});
       }},
      {"diagnostics", [](CaptureRequest& r) { r.diagnostics.directory = model::PortablePath("/tmp/diag"); }},
  };
  for (const auto& [name, change] : ignored) {
    CaptureRequest r = reference;
    change(r);
    EXPECT_EQ(digest_of(r), expected) << name;
  }
  // Each change here alters a policy. Inserting into `seen` fails if the digest repeats the
  // reference or any earlier change, so the changes must also differ from one another.
  const std::pair<const char*, Change> counted[] = {
      {"artifactBytes + 1", [](CaptureRequest& r) { ++r.limits.artifact_bytes; }},
      {"empty selector", [](CaptureRequest& r) { r.content.selector = ""; }},
      {"verification", [](CaptureRequest& r) { r.verification = model::policy::VerificationMode::Static; }},
      {"custom rules", [](CaptureRequest& r) { r.network = model::policy::NetworkPolicy::custom({}); }},
      {"allowLinkLocal",
       [](CaptureRequest& r) {
         model::policy::NetworkRules rules;
         rules.allow_link_local = true;
         r.network = model::policy::NetworkPolicy::custom(rules);
       }},
  };
  std::set<std::string> seen{expected};
  for (const auto& [name, change] : counted) {
    CaptureRequest r = reference;
    change(r);
    EXPECT_TRUE(seen.insert(digest_of(r)).second) << name;
  }
}

}  // namespace
}  // namespace kestrane::core::pipeline
