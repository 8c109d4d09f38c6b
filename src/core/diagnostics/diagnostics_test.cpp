/*
 * Tests the sanitising and clamping of diagnostics data, the directory checks, and the write-once
 * behaviour of bundles. Sanitised output is checked in its byte-ordered compact form, so secret
 * strings can be searched for directly and whole sections can be pinned byte for byte. File system
 * tests run in a temporary directory and list its entries sorted.
 */
#include "core/diagnostics/diagnostics.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/bytes/hex.hpp"
#include "base/bytes/sha256.hpp"
#include "base/json/writer.hpp"
#include "model/url_value/redaction.hpp"
#include "testing/core/test_support.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::core {
namespace {

namespace json = base::json;

std::vector<std::string> names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Sorted so comparisons do not depend on directory iteration order.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DiagnosticsTest, ClampCutsAtACharacterBoundary) {
  struct Case {
    std::string input;
    std::size_t kept;  // bytes of the input kept before the ellipsis; npos: unchanged
  };
  const std::string ascii(3000, 'a');
  const std::string at_limit(2048, 'b');
  // "é" is two bytes; starting at byte 2047 it straddles the limit and is dropped whole.
  const std::string straddle = std::string(2047, 'c') + "\xC3\xA9" + "tail";
  // The three cases cover a long ASCII string cut at 2048, a string of exactly 2048 bytes left
  // alone, and a two-byte character at bytes 2047–2048 dropped whole, which leaves 2047 bytes.
  const Case cases[] = {{ascii, 2048}, {at_limit, std::string::npos}, {straddle, 2047}};
  for (const auto& c : cases) {
    // The string sits in an array inside an object, so the recursion into both is also tested.
    json::Value v = json::Object{{"k", json::Array{json::Value(c.input)}}};
    clamp_json_strings(v);
    const std::string& out = *v["k"].as_array()->at(0).as_string();
    if (c.kept == std::string::npos) {
      EXPECT_EQ(out, c.input);
    } else {
      EXPECT_EQ(out, c.input.substr(0, c.kept) + "\xE2\x80\xA6");
      // 2051 is the 2048-byte cap plus the three bytes of U+2026.
      EXPECT_LE(out.size(), 2051u);
    }
  }
}

TEST(DiagnosticsTest, SanitizedErrorKeepsSixteenChainEntriesAndNoMessages) {
  model::KestraneError e = test::pipeline_error("m0");
  // Builds a chain of 20 errors, outermost "m19" down to "m0", which is longer than the 16-entry
  // cap.
  for (int i = 1; i < 20; ++i) e = test::pipeline_error("m" + std::to_string(i)).with_source(std::move(e));
  e.set_detail("token", json::Value("secret"));
  json::Value s = sanitized_error(e);
  EXPECT_EQ(s["chain"].as_array()->size(), 16u);
  EXPECT_EQ(s["code"].as_string()->str(), std::string("kestrane.navigation.failed"));
  const std::string text = json::to_compact_string(s, json::KeyOrder::bytewise);
  // "m1" is a prefix of "m10" to "m19" as well, so its absence shows that none of those messages
  // leaked.
  EXPECT_EQ(text.find("m1"), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST(DiagnosticsTest, SanitizedRequestRedactsAndHashesTheUrl) {
  const std::string url = "https://user:pw@example.com/p?access_token=abc&x=1";
  auto request = test::request_for(url);
  request.credentials.headers.push_back({"X-Api-Key", model::credentials::SecretString("k3y")});
  request.browser = model::request::BrowserSpec::executable(model::PortablePath("/opt/secret/chrome"));
  request.output =
      model::request::FileOutput{model::PortablePath("/home/me/out.html"), model::policy::ConflictPolicy::Replace};
  json::Value s = sanitized_request(request);
  const std::string text = json::to_compact_string(s, json::KeyOrder::bytewise);
  // Covers the URL's password and query value, a header value, the browser path and the output
  // path.
  for (const char* secret : {"pw", "abc", "k3y", "/opt/secret", "/home/me"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(*s["url"].as_string(), model::RedactionPolicy().redact(request.url).str());
  EXPECT_NE(s["url"].as_string()->view().find("access_token=%3Credacted%3E"), std::string::npos);
  base::Sha256 h;
  h.update(request.url.href());
  // The hash is taken over the unredacted href, matching what sanitized_request hashes.
  EXPECT_EQ(*s["urlSha256"].as_string(), base::hex_encode(h.finish()));
  EXPECT_EQ(*s["credentials"]["headerNames"].as_array()->at(0).as_string(), "X-Api-Key");
  EXPECT_EQ(*s["browser"]["path"].as_string(), "[configured]");
  EXPECT_EQ(*s["artifact"]["conflict"].as_string(), "replace");
  EXPECT_EQ(*s["artifact"]["target"]["kind"].as_string(), "file");
}

// The sections drawn from the policies' field lists, pinned byte for byte (keys in byte order): free text,
// paths and the user agent stay out.
TEST(DiagnosticsTest, SanitizedRequestPolicySectionsArePinned) {
  auto request = test::request_for("https://example.com/");
  namespace policy = model::policy;
  request.environment.user_agent.override_text = "Secret-Agent/1";
  request.environment.viewport = {800, 600, 2};
  request.readiness.lazy_load = policy::LazyLoadPolicy::viewport_sweep({500, 25, 7});
  request.content.selector = "#secret";
  request.content.allowed_file_roots = {model::PortablePath("/srv/secret"), model::PortablePath("/srv/b")};
  policy::NetworkRules rules;
  rules.allowed_hosts = {"b.test", "a.test"};
  rules.allowed_cidrs = {"10.0.0.0/8"};
  rules.allow_private = true;
  request.network = policy::NetworkPolicy::custom(rules);
  request.limits.resource_recursion_depth = 9;
  const json::Value s = sanitized_request(request);
  const auto section = [&](std::string_view key) { return json::to_compact_string(s[key], json::KeyOrder::bytewise); };
  // The selector and the file roots stay out; the roots appear only as a count of 2. The limits
  // are defaults except for the resource recursion depth of 9.
  EXPECT_EQ(
      section("capture"),
      "{\"allowedFileRootCount\":2,\"missingResources\":\"warn\",\"optimizations\":{\"removeHiddenElements\":false,"
      "\"removeUnusedCss\":false,\"removeUnusedFonts\":false},\"preservePasswordValues\":false,\"scope\":\"page\"}");
  // The user agent text is reduced to the word "override".
  EXPECT_EQ(section("environment"),
            "{\"colorScheme\":\"light\",\"locale\":\"en-US\",\"reducedMotion\":\"reduce\",\"timezone\":\"UTC\","
            "\"userAgent\":\"override\",\"viewport\":{\"height\":600,\"scale\":2,\"width\":800}}");
  EXPECT_EQ(section("limits"),
            "{\"artifactBytes\":67108864,\"collectorChunkBytes\":1048576,\"concurrentResources\":8,\"duration\":120000,"
            "\"frameDepth\":64,\"frames\":256,\"nodes\":1000000,\"redirects\":20,\"resourceBytes\":67108864,"
            "\"resourceRecursionDepth\":9,\"resources\":10000,\"totalResourceBytes\":536870912}");
  // The hosts, given as "b.test" then "a.test", appear sorted.
  EXPECT_EQ(section("network"),
            "{\"kind\":\"custom\",\"rules\":{\"allowLinkLocal\":false,\"allowLoopback\":false,\"allowPrivate\":true,"
            "\"allowedCidrs\":[\"10.0.0.0/8\"],\"allowedHosts\":[\"a.test\",\"b.test\"]}}");
  EXPECT_EQ(section("readiness"),
            "{\"delay\":0,\"lazyLoad\":{\"kind\":\"viewport-sweep\",\"options\":{\"maxSteps\":7,\"settle\":25,"
            "\"stepPixels\":500}},\"mode\":\"render-idle\",\"mutationQuiet\":300,\"networkQuiet\":500}");
}

TEST(DiagnosticsTest, PrepareDirectory) {
  testing::TempDir dir;
  // Created 0700, its new parents with the default bits.
  const auto fresh = dir / "a/b";
  // Both "a" and "a/b" are new, but only "a/b" is checked for 0700.
  ASSERT_TRUE(prepare_directory(model::PortablePath(fresh.string())));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(names(fresh).empty()) << "the probe file is removed";

  // An existing directory keeps its bits.
  ASSERT_EQ(::chmod((dir / "a").c_str(), 0755), 0);
  ASSERT_TRUE(prepare_directory(model::PortablePath((dir / "a").string())));
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  std::filesystem::create_directory_symlink(fresh, dir / "link");
  std::ofstream(dir / "file") << "x";
  // lstat makes a symbolic link to a good directory fail the same way as a regular file, with the
  // same message.
  for (const char* name : {"link", "file"}) {
    auto r = prepare_directory(model::PortablePath((dir / name).string()));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, "kestrane.output.diagnostics");
    EXPECT_EQ(r.error().message, "diagnostic destination must be a directory");
  }
  // Skipped as root, which can create files in a directory set to 0500 and would make the probe
  // succeed.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(fresh.c_str(), 0500), 0);
    auto r = prepare_directory(model::PortablePath(fresh.string()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("diagnostic directory is not writable: ", 0), 0u);
  }
}

TEST(DiagnosticsTest, BundleIsWrittenOnceAndNeverReplaced) {
  testing::TempDir dir;
  CaptureDiagnostics d;
  d.capture_id = "cap_01ARZ3NDEKTSV4RRFFQ69G5FAV";
  d.request = sanitized_request(test::request_for());
  d.events = {json::Object{{"type", "capture.started"}, {"captureId", d.capture_id}}};
  d.dropped_events = 3;
  d.failure = sanitized_error(test::pipeline_error());
  d.directory = model::PortablePath(dir.path().string());
  d.file_name = d.capture_id + ".diagnostics.json";
  auto written = d.write();
  ASSERT_TRUE(written) << written.error();
  std::ifstream in(written->str());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // captureId and droppedEvents come first and state comes last, which shows byte key order,
  // two-space indentation and the final line feed.
  EXPECT_EQ(text.rfind("{\n  \"captureId\": \"cap_01ARZ3NDEKTSV4RRFFQ69G5FAV\",\n  \"droppedEvents\": 3,\n", 0), 0u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\"schemaVersion\": 2,\n  \"state\": \"failed\"\n}\n"), std::string::npos);

  // The second write stages a fresh file but fails at the link, because the final name already
  // exists.
  auto again = d.write();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message.rfind("failed to commit capture diagnostics: ", 0), 0u);
  // Only the first bundle remains: the failed write removed its staging file, and the content
  // checked below is unchanged.
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{d.file_name}) << "no staging file is left";
  std::ifstream still(written->str());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(still)), {}), text);
}

}  // namespace
}  // namespace kestrane::core
