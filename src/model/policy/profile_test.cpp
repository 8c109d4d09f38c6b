/*
 * Tests the named capture profiles. It checks that "default", "strict" and "server" each resolve,
 * and that they differ from a fresh request's policies only in the fields each profile changes. It
 * checks that every other name is refused with a structured validation error that repeats the name
 * exactly as given. It also checks that apply_to overwrites a request's policy sections and keeps
 * its URL, output, browser, credentials and diagnostics.
 */
#include <gtest/gtest.h>

#include "model/policy/profile.hpp"
#include "model/request/request.hpp"

namespace kestrane::model::policy {
namespace {

using request::CaptureRequest;

// The baseline the tests compare against is a request with only its URL set, so its policy
// sections hold the builder's defaults.
CaptureRequest fresh() {
  auto b = CaptureRequest::builder("https://example.com/");
  EXPECT_TRUE(b);
  return b->request();
}

TEST(CaptureProfile, BuiltInProfiles) {
  auto def = CaptureProfile::named("default");
  auto strict = CaptureProfile::named("strict");
  auto server = CaptureProfile::named("server");
  ASSERT_TRUE(def && strict && server);

  // "default" carries exactly the policies of a freshly built request.
  const CaptureRequest r = fresh();
  EXPECT_EQ(def->readiness, r.readiness);
  EXPECT_EQ(def->environment, r.environment);
  EXPECT_EQ(def->content, r.content);
  EXPECT_EQ(def->network, r.network);
  EXPECT_EQ(def->limits, r.limits);
  EXPECT_EQ(def->verification, VerificationMode::Offline);

  // Strict is built from default by one change: missing resources fail instead of warning. Server
  // adds the server network policy on top of strict, and operator== compares each whole profile.
  CaptureProfile expected_strict = *def;
  expected_strict.content.missing_resources = MissingResourcePolicy::Fail;
  EXPECT_EQ(*strict, expected_strict);
  CaptureProfile expected_server = expected_strict;
  expected_server.network = NetworkPolicy::server();
  EXPECT_EQ(*server, expected_server);
}

TEST(CaptureProfile, UnknownNamesAreRefusedVerbatim) {
  // Each name is one small step from a valid one: wrong case, a leading or trailing space, empty,
  // or a backtick inside. None of them is trimmed or case-folded into a match.
  const std::string_view names[] = {"Default", " strict", "server ", "", "ser`ver"};
  for (auto name : names) {
    auto p = CaptureProfile::named(name);
    ASSERT_FALSE(p) << name;
    // The message puts the name between backticks unchanged, so even a name containing a backtick
    // comes back exactly as given.
    EXPECT_EQ(p.error().to_json(), R"({"code":"kestrane.config.profile","message":"capture profile `)" +
                                       std::string(name) +
                                       R"(` is undefined","stage":"validation","retryable":false})");
  }
}

TEST(CaptureProfile, ApplyToReplacesPoliciesAndFollowsATiedMemoryCap) {
  CaptureProfile small = *CaptureProfile::named("server");
  // 10485760 bytes is 10 MiB, so this copy of server has an artifact cap that differs from a fresh
  // request's default.
  small.limits.artifact_bytes = 10485760;

  CaptureRequest tied = fresh();
  // tied keeps the fresh request's default memory output. Its cap follows the new artifact limit,
  // so max_bytes also becomes 10485760.
  small.apply_to(tied);
  EXPECT_EQ(tied.limits.artifact_bytes, 10485760u);
  EXPECT_EQ(std::get<request::MemoryOutput>(tied.output).max_bytes, 10485760u);
  EXPECT_EQ(tied.network, NetworkPolicy::server());

  CaptureRequest untied = fresh();
  // An output cap of 1048576 is set by hand, and apply_to leaves it at that value rather than
  // moving it to the profile's limit.
  untied.output = request::MemoryOutput{1048576};
  small.apply_to(untied);
  EXPECT_EQ(std::get<request::MemoryOutput>(untied.output).max_bytes, 1048576u);

  CaptureRequest other = fresh();
  other.output = request::FileOutput{PortablePath("out/page.html"), ConflictPolicy::Uniquify};
  other.content.selector = "main";
  other.content.allowed_file_roots.emplace_back("/srv");
  other.browser = request::BrowserSpec::remote(*base::Url::parse("ws://127.0.0.1:9222/"));
  other.headed = true;
  other.credentials.headers.push_back({"X-Token", credentials::SecretString("t")});
  other.diagnostics.directory = PortablePath("/tmp/diag");
  other.environment.user_agent = UserAgentPolicy::override_with("agent");
  // The snapshot is taken after both policy fields and non-policy fields are changed. The checks
  // below show the policy ones reset to the profile's values, while output, browser, headed,
  // credentials, diagnostics and url survive.
  const CaptureRequest before = other;
  small.apply_to(other);
  EXPECT_EQ(other.output, before.output);
  EXPECT_FALSE(other.content.selector.has_value());
  EXPECT_TRUE(other.content.allowed_file_roots.empty());
  EXPECT_TRUE(other.environment.user_agent.is_browser_default());
  EXPECT_EQ(other.browser, before.browser);
  EXPECT_EQ(other.headed, before.headed);
  EXPECT_EQ(other.credentials, before.credentials);
  EXPECT_EQ(other.diagnostics, before.diagnostics);
  EXPECT_EQ(other.url, before.url);
}

}  // namespace
}  // namespace kestrane::model::policy
