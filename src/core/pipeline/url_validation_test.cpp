/*
 * Drives the URL checks through run_awaitable on a one-worker runtime with table-driven cases.
 * FakeResolver stands in for name resolution, so each case fixes the addresses returned and the
 * number of lookups that must happen. Only the localhost test uses the system resolver. File cases
 * build a temporary tree holding a root, a sibling directory whose name starts with the root's
 * name, a nested file whose name contains a space, and a link that leads out of the root. Each
 * case then compares the error code and the message.
 */
#include "core/pipeline/url_validation.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/core/test_support.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::core::pipeline {

using kestrane::testing::run_awaitable;

namespace {

using model::policy::NetworkPolicy;

// Parses a literal test URL, and a literal that fails to parse is reported with its text.
base::Url url(const std::string& text) {
  auto u = base::Url::parse(text);
  EXPECT_TRUE(u) << text;
  return std::move(*u);
}

// The guard's verdict depends on the initial URL as well as the policy: the localhost test passes
// with a localhost initial URL and is refused with another host.
browser::NetworkGuard guard(NetworkPolicy policy, const char* initial) {
  auto g = browser::NetworkGuard::create(std::move(policy), url(initial));
  EXPECT_TRUE(g);
  return std::move(*g);
}

// A resolver that answers from a table and counts its calls.
struct FakeResolver {
  // Shared so that every copy of the lambda made by fn() increments the same counter the test
  // reads after the call.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::vector<std::string> answers;
  std::optional<std::string> failure;
  NameResolver fn() const {
    // Captures by value, so the returned resolver stays usable even if it outlives this
    // FakeResolver.
    return [calls = calls, answers = answers, failure = failure](
               const std::string&, std::uint16_t) -> base::Result<std::vector<browser::IpAddress>, std::string> {
      ++*calls;
      // A set failure wins over any answers, and its text reaches the error message after the
      // "failed to resolve navigation host: " prefix.
      if (failure) return base::err(*failure);
      std::vector<browser::IpAddress> out;
      for (const auto& a : answers) out.push_back(*browser::IpAddress::parse(a));
      return out;
    };
  }
};

TEST(CaptureUrlValidation, SchemesLiteralsAndResolvedAddresses) {
  async::Runtime rt({.worker_threads = 1});
  const auto standard = guard(NetworkPolicy::standard(), "https://example.com/");
  struct Case {
    const char* url;
    std::vector<std::string> answers;
    std::optional<std::string> failure;
    const char* code;  // nullptr: passes
    const char* message;
    int calls;
  };
  // The expected call counts show the order of checks: a refused scheme and an IP literal make no
  // lookup (0), while a host name makes exactly one. The two mixed cases put the blocked address
  // first and then last, and both are refused. An empty answer list gets its own dns message,
  // distinct from a resolver failure.
  const Case cases[] = {
      {"HTTPS://example.com/", {"93.184.216.34"}, {}, nullptr, nullptr, 1},
      {"ftp://example.com/", {}, {}, "kestrane.navigation.scheme", "capture URL scheme `ftp` is blocked", 0},
      {"http://8.8.8.8/", {}, {}, nullptr, nullptr, 0},
      {"http://[2001:4860::8888]/", {}, {}, nullptr, nullptr, 0},
      {"http://10.0.0.1/", {}, {}, "kestrane.navigation.address_blocked", nullptr, 0},
      // every resolved address is checked, whatever the resolver's order
      {"https://mixed.test/", {"93.184.216.34", "10.1.2.3"}, {}, "kestrane.navigation.address_blocked", nullptr, 1},
      {"https://mixed.test/", {"10.1.2.3", "93.184.216.34"}, {}, "kestrane.navigation.address_blocked", nullptr, 1},
      {"https://none.test/", {}, {}, "kestrane.navigation.dns", "network host resolved to no addresses", 1},
      {"https://bad.test/",
       {},
       std::string("Name or service not known"),
       "kestrane.navigation.dns",
       "failed to resolve navigation host: Name or service not known",
       1},
  };
  for (const auto& c : cases) {
    // A fresh counter for each case, so the count checked is that case's alone.
    FakeResolver resolver{std::make_shared<int>(0), c.answers, c.failure};
    // Network URLs ignore the roots, so an empty list is passed.
    auto out = run_awaitable(rt, validate_capture_url(standard, url(c.url), {}, resolver.fn()));
    EXPECT_EQ(*resolver.calls, c.calls) << c.url;
    if (!c.code) {
      EXPECT_TRUE(out) << c.url << ": " << out.error().to_string();
      continue;
    }
    ASSERT_FALSE(out) << c.url;
    EXPECT_EQ(out.error().code, c.code) << c.url;
    if (c.message) {
      EXPECT_EQ(out.error().message, c.message) << c.url;
    }
  }
  // The guard's own refusals pass through unchanged.
  auto no_scheme = run_awaitable(rt, validate_network_url(standard, url("ws://example.com/")));
  ASSERT_FALSE(no_scheme);
  // The text names a network URL rather than a capture URL, so it comes from the guard and not
  // from validate_capture_url's scheme dispatch.
  EXPECT_EQ(no_scheme.error().message, "network URL scheme `ws` is blocked");
}

// Uses the default resolve_with_system. The same URL passes or is blocked depending only on the
// guard's initial URL.
TEST(CaptureUrlValidation, SystemResolverResolvesLocalhost) {
  async::Runtime rt({.worker_threads = 1});
  const auto loopback = guard(NetworkPolicy::standard(), "http://localhost:8080/");
  EXPECT_TRUE(run_awaitable(rt, validate_network_url(loopback, url("http://localhost:9/x"))));
  auto refused = run_awaitable(
      rt, validate_network_url(guard(NetworkPolicy::standard(), "https://example.com/"), url("http://localhost:9/x")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "kestrane.navigation.address_blocked");
}

// The passing cases show that a percent-encoded space is decoded, a fragment is ignored and ".."
// is resolved. The failing cases show that a root matches whole path components, a link is
// followed to its target, a missing root is skipped, an empty root list refuses, and a host other
// than localhost (an IP included) or an encoded "/" cannot be converted. Every refusal carries the
// code kestrane.input.file_root.
TEST(FileResourceValidation, NativePathsRootsAndLinks) {
  async::Runtime rt({.worker_threads = 1});
  testing::TempDir dir;
  const auto data = dir / "data";
  const auto data_b = dir / "data-b";
  std::filesystem::create_directories(data / "sub");
  std::filesystem::create_directories(data_b);
  testing::write_file(data / "a", "a");
  testing::write_file(data / "sub" / "two words", "b");
  testing::write_file(data_b / "a", "a");
  // The link sits inside the root but names a file in data-b, so canonicalisation places it
  // outside every root.
  std::filesystem::create_symlink(data_b / "a", data / "escape");
  const std::string d = data.string();
  const std::vector<model::PortablePath> roots{model::PortablePath(d)};
  const std::vector<model::PortablePath> missing_first{model::PortablePath((dir / "absent").string()),
                                                       model::PortablePath(d)};
  struct Case {
    std::string url;
    std::vector<model::PortablePath> roots;
    const char* message;  // nullptr: passes
  };
  const char* outside = "resource file path is outside the configured roots";
  const char* unconvertible = "resource file URL cannot be converted to a native path";
  const Case cases[] = {
      {"file://" + d + "/a", roots, nullptr},
      {"file://localhost" + d + "/a", roots, nullptr},
      {"file://" + d + "/sub/two%20words#frag", roots, nullptr},
      {"file://" + d + "/sub/../a", roots, nullptr},
      {"file://" + data_b.string() + "/a", roots, outside},  // /data is no prefix of /data-b
      {"file://" + d + "/escape", roots, outside},           // a link out of every root
      {"file://" + d + "/a", missing_first, nullptr},        // a root that does not exist is skipped
      {"file://" + d + "/a", {}, outside},
      {"file://example.com" + d + "/a", roots, unconvertible},
      {"file://127.0.0.1" + d + "/a", roots, unconvertible},
      {"file://" + d + "/x%2Fy", roots, unconvertible},
  };
  for (const auto& c : cases) {
    auto out = run_awaitable(rt, validate_file_resource(url(c.url), c.roots));
    if (!c.message) {
      EXPECT_TRUE(out) << c.url << ": " << out.error().to_string();
      continue;
    }
    ASSERT_FALSE(out) << c.url;
    EXPECT_EQ(out.error().code, "kestrane.input.file_root") << c.url;
    EXPECT_EQ(out.error().message, c.message) << c.url;
  }
  // The file does not exist, so canonicalisation fails before any root comparison. Only the
  // message prefix is fixed.
  auto absent = run_awaitable(rt, validate_file_resource(url("file://" + d + "/nothing"), roots));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().message.starts_with("resource file path cannot be resolved: ")) << absent.error().message;
  // A file capture URL never consults the network guard.
  const auto strict = guard(NetworkPolicy::standard(), "https://example.com/");
  // The upper-case scheme still dispatches to the file check.
  EXPECT_TRUE(run_awaitable(rt, validate_capture_url(strict, url("FILE://" + d + "/a"), roots)));
}

}  // namespace
}  // namespace kestrane::core::pipeline
