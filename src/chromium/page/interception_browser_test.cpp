// The network guard of a page in real Chromium: enablement, refused destinations (loopback past the
// proxy, numeric host spellings, private addresses), WebRTC, credential headers and the capture of
// intercepted responses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "async/sleep.hpp"
#include "base/json/writer.hpp"
#include "chromium/launch/browser_process.hpp"
#include "testing/chromium/page_browser_fixture.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium::page {

using kestrane::testing::run_awaitable;

namespace {

namespace json = base::json;
using model::policy::NetworkPolicy;
using test_fixture::PageFixture;

// Header name used both to install the credential and to check what the test server received; the
// value sent with it is built in `token()`.
constexpr const char* kTokenHeader = "X-Kestrane-Token";

// Fixture helpers for guard tests; each one drives the page through `run_awaitable` on the
// fixture's `io`, so every call blocks the test until its coroutine finishes.
class GuardBrowserTest : public PageFixture {
 protected:
  // Builds a guard from `policy` with `initial_url` as its starting URL and enables it on `page`,
  // passing the same URL along with any credential headers, and returns the page's result so tests
  // can check refusals.
  model::Result<void> enable(ChromiumPage& page, NetworkPolicy policy, const std::string& initial_url,
                             std::vector<model::credentials::RequestHeader> headers = {}) {
    base::Url url = base::Url::parse(initial_url).value();
    browser::NetworkGuard guard = browser::NetworkGuard::create(std::move(policy), url).value();
    return run_awaitable(io, page.enable_network_guard(std::move(guard), std::move(headers), url));
  }
  json::Value evaluate(ChromiumPage& page, std::string expression) {
    auto value = run_awaitable(io, page.evaluate(std::move(expression)));
    EXPECT_TRUE(value) << value.error().to_string();
    // On a failed evaluation the test is already marked failed, and a default-constructed value is
    // returned instead of throwing, so callers such as `eventually` just see a non-true result.
    return value ? std::move(value).value() : json::Value();
  }
  // Polls until `expression` is true in the page (bounded generously for a loaded machine).
  bool eventually(ChromiumPage& page, const std::string& expression) {
    // 600 polls with a 50 ms sleep between them bound the wait at about 30 s, plus the time the
    // evaluations themselves take.
    for (int i = 0; i < 600; ++i) {
      if (evaluate(page, expression) == json::Value(true)) return true;
      run_awaitable(io, async::sleep_for(std::chrono::milliseconds(50)));
    }
    return false;
  }
  // The frame id of the page's first child frame.
  std::string child_frame_id(ChromiumPage& page) {
    auto tree = run_awaitable(io, client->command("Page.getFrameTree", json::Object{}, page.session_id())).value();
    const json::Value* id = tree.pointer("/frameTree/childFrames/0/frame/id");
    // Returns an empty string when the tree has no child frame or its id is not text, so callers
    // must check for emptiness before using it.
    return id && id->as_string() ? id->as_string()->str() : std::string();
  }
};

// One guard per page: a second enable is refused whatever its policy, and a page on a browser not
// owned by the engine only accepts the unrestricted policy.
TEST_F(GuardBrowserTest, EnabledOnceAndRestrictedPoliciesOnlyOnOwnedBrowsers) {
  server.serve("/page", "<!doctype html><p>page</p>");
  ChromiumPage& owned = open_page(true);
  ASSERT_TRUE(enable(owned, NetworkPolicy::standard(), server.url("/page")));
  auto second = enable(owned, NetworkPolicy::unrestricted(), server.url("/page"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code.str(), "kestrane.navigation.policy_state");
  EXPECT_EQ(second.error().message, "network policy interception is already active");
  // The first guard still holds.
  auto loaded = navigate(owned, server.url("/page"));
  ASSERT_TRUE(loaded) << loaded.error().to_string();

  ChromiumPage& remote = open_page(false);
  auto refused = enable(remote, NetworkPolicy::standard(), server.url("/page"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code.str(), "kestrane.input.remote_network_policy");
  EXPECT_EQ(refused.error().message, "restricted network policy requires a browser process owned by Kestrane");
  EXPECT_TRUE(enable(remote, NetworkPolicy::unrestricted(), server.url("/page")));
}

TEST_F(GuardBrowserTest, BlockedNavigationReportsTheGuardsCodeAndAddressClass) {
  server.serve("/page", "<!doctype html><p>page</p>");
  const std::string port = std::to_string(server.port());
  const struct {
    std::string url;
    const char* address_class;
  } cases[] = {
      {"http://10.255.255.1:" + port + "/page", "Private"}, {"http://127.0.0.1:" + port + "/page", "Loopback"},
      {"http://2130706433:" + port + "/page", "Loopback"},  {"http://0x7f.1:" + port + "/page", "Loopback"},
      {"http://127.1:" + port + "/page", "Loopback"},
  };
  // A page keeps the first refusal of its main frame, so each destination gets a page of its own.
  for (const auto& c : cases) {
    ChromiumPage& page = open_page(true);
    // The guard is enabled for the same server reached by the name localhost, so the refusals
    // below come from the address class of each destination and not from the server being unknown.
    ASSERT_TRUE(enable(page, NetworkPolicy::standard(), server.url("/page", "localhost")));
    auto blocked = navigate(page, c.url);
    ASSERT_FALSE(blocked) << c.url;
    EXPECT_EQ(blocked.error().code.str(), "kestrane.navigation.address_blocked") << c.url;
    EXPECT_EQ(blocked.error().message, std::string("network policy blocked address class ") + c.address_class) << c.url;
  }
  // Zero hits across all five cases shows each refusal happened before any request reached the
  // server.
  EXPECT_EQ(server.hits("/page"), 0u);
  ChromiumPage& page = open_page(true);
  ASSERT_TRUE(enable(page, NetworkPolicy::standard(), server.url("/page", "localhost")));
  // The same server under the name given to the guard is let through, and exactly one request
  // arrives.
  auto allowed = navigate(page, server.url("/page", "localhost"));
  ASSERT_TRUE(allowed) << allowed.error().to_string();
  EXPECT_EQ(server.hits("/page"), 1u);
}

TEST_F(GuardBrowserTest, LoopbackAndNumericHostsNeverReachAnotherLoopbackServer) {
  kestrane::testing::HttpServer other;
  ASSERT_TRUE(other.start());
  other.handle_unrouted(
      [](const kestrane::testing::HttpRequest&) { return kestrane::testing::HttpReply::text("hit"); });
  // The probes target a second server on its own port, so any request that got past the guard
  // would show up in `other`'s log and not in the fixture server's.
  const std::string q = std::to_string(other.port());
  std::string script =
      "<script>window.results = {};"
      "const hosts = ['127.0.0.1', '[::1]', '2130706433', '0x7f.1', '127.1'];"
      "for (const h of hosts) {"
      "  const img = new Image();"
      "  img.onload = () => results['img ' + h] = 'loaded';"
      "  img.onerror = () => results['img ' + h] = 'failed';"
      "  img.src = 'http://' + h + ':" +
      q +
      "/i.png';"
      "  fetch('http://' + h + ':" +
      q +
      "/f', {mode: 'no-cors'}).then(r => r.blob())"
      "    .then(b => results['fetch ' + h] = b.size > 0 ? 'loaded' : 'empty', () => results['fetch ' + h] = 'failed');"
      "  const ws = new WebSocket('ws://' + h + ':" +
      q +
      "/ws');"
      "  ws.onopen = () => results['ws ' + h] = 'open';"
      "  ws.onerror = () => results['ws ' + h] = 'failed';"
      "}</script>";
  // The iframe points at a loopback address on the other server, which makes the child frame's own
  // navigation the one the guard refuses.
  server.serve("/embed", "<!doctype html><iframe src=\"http://127.0.0.1:" + q + "/frame\"></iframe>" + script);
  ChromiumPage& page = open_page(true);
  ASSERT_TRUE(enable(page, NetworkPolicy::standard(), server.url("/embed", "localhost")));
  auto loaded = navigate(page, server.url("/embed", "localhost"));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // 5 hosts times 3 probes (image, fetch, WebSocket) give 15 outcomes; waiting for all of them
  // keeps the check from running before slow failures have been reported.
  ASSERT_TRUE(eventually(page, "Object.keys(results).length === 15"));
  json::Value results = evaluate(page, "results");
  // A no-cors fetch yields an opaque response that reads as an empty blob, so "empty" cannot tell
  // a served request from a refused one; the empty request log checked next is what proves nothing
  // arrived.
  for (const auto& [name, outcome] : *results.as_object())
    EXPECT_TRUE(outcome == json::Value("failed") || outcome == json::Value("empty"))
        << name << ": " << json::to_compact_string(outcome);
  EXPECT_TRUE(other.requests().empty()) << other.requests().front().target;

  // The frame's refusal is the interception's, recorded for that frame.
  const std::string frame = child_frame_id(page);
  ASSERT_FALSE(frame.empty());
  // Passing false asks for a failure recorded for this frame's navigation only, with no fallback
  // to the last failure of any request.
  auto recorded = run_awaitable(io, page.interception_error(frame, false));
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->code.str(), "kestrane.navigation.address_blocked");
  EXPECT_EQ(recorded->message, "network policy blocked address class Loopback");
  other.stop();
}

// Starts a request log per path and serves every route with a small page or image.
class CredentialBrowserTest : public GuardBrowserTest {
 protected:
  std::vector<kestrane::testing::HttpRequest> requests_to(std::string_view path) {
    std::vector<kestrane::testing::HttpRequest> out;
    for (auto& request : server.requests())
      if (request.path == path) out.push_back(request);
    return out;
  }
  // Whether every request for `path` carried (or lacked) the token, and at least one arrived.
  void expect_token(std::string_view path, bool carried) {
    auto seen = requests_to(path);
    // An ASSERT inside a helper returns only from the helper, so the caller's test goes on and
    // checks the remaining paths.
    ASSERT_FALSE(seen.empty()) << path;
    for (const auto& request : seen)
      EXPECT_EQ(request.header(kTokenHeader).has_value(), carried) << request.method << " " << request.target;
  }
  std::vector<model::credentials::RequestHeader> token() {
    // A single credential header whose clear value is "secret"; tests only check that it is
    // present or absent, never its value.
    return {model::credentials::RequestHeader{kTokenHeader, model::credentials::SecretString("secret")}};
  }
};

TEST_F(CredentialBrowserTest, HeadersReachOnlyTheCredentialOriginsOwnRequests) {
  // The same server under the name localhost forms a second origin, because the host differs even
  // though the port is the same.
  const std::string cross = server.origin("localhost");
  server.serve("/same.png", kestrane::testing::HttpReply::text("png", "image/png"));
  server.serve("/cross.png", kestrane::testing::HttpReply::text("png", "image/png"));
  kestrane::testing::HttpReply cors = kestrane::testing::HttpReply::text("{}", "application/json");
  cors.headers = {{"Access-Control-Allow-Origin", "*"}};
  server.serve("/cors", cors);
  server.serve("/same-fetch", kestrane::testing::HttpReply::text("{}", "application/json"));
  server.serve("/form-target", "<!doctype html><p>posted</p>");
  server.serve("/fetch-target", kestrane::testing::HttpReply::text("{}", "application/json"));
  server.serve("/evil", "<!doctype html><form id=f method=post action=\"" + server.url("/form-target") +
                            "\"><input name=a value=1></form><script>"
                            "fetch('" +
                            server.url("/fetch-target") +
                            "', {method: 'POST', mode: 'no-cors', body: 'x'});"
                            "document.getElementById('f').submit();</script>");
  server.serve("/start", "<!doctype html><img src=\"/same.png\"><img src=\"" + cross +
                             "/cross.png\">"
                             "<iframe src=\"" +
                             cross +
                             "/evil\"></iframe><script>"
                             "fetch('/same-fetch'); fetch('" +
                             cross + "/cors');</script>");
  ChromiumPage& page = open_page(true);
  ASSERT_TRUE(enable(page, NetworkPolicy::unrestricted(), server.url("/start"), token()));
  auto loaded = navigate(page, server.url("/start"));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // `navigate` can return before the cross-origin iframe submits its form and fires its fetch, so
  // the test waits for those late requests; without this wait `expect_token` would fail for
  // finding no request at all.
  ASSERT_TRUE(server.wait_for_hits("/form-target", 1));
  ASSERT_TRUE(server.wait_for_hits("/fetch-target", 1));
  ASSERT_TRUE(server.wait_for_hits("/cors", 1));

  // The main frame's first document and its same-origin subresources carry the token, while every
  // request aimed at the other origin, including its framed document, goes without it.
  expect_token("/start", true);
  expect_token("/same.png", true);
  expect_token("/same-fetch", true);
  expect_token("/cross.png", false);
  expect_token("/cors", false);
  expect_token("/evil", false);
  // The other origin's frame forged both requests to the credential origin.
  expect_token("/form-target", false);
  expect_token("/fetch-target", false);
  // Any OPTIONS request in the log would mean the browser sent a preflight for one of the requests
  // above.
  for (const auto& request : server.requests()) EXPECT_NE(request.method, "OPTIONS") << request.target;
}

TEST_F(CredentialBrowserTest, RedirectsOffTheOriginLoseTheHeaderForGood) {
  const std::string cross = server.origin("localhost");
  // /away leaves the credential origin in a single hop, while /bounce leaves it and then comes
  // back, which tests that a chain that has once left the origin keeps the header off even after
  // it returns.
  server.redirect("/away", cross + "/landing");
  server.serve("/landing", "<!doctype html><p>landing</p>");
  server.redirect("/bounce", cross + "/back");
  server.redirect("/back", server.url("/home"));
  server.serve("/home", "<!doctype html><p>home</p>");
  server.serve("/start", "<!doctype html><p>start</p>");
  ChromiumPage& page = open_page(true);
  ASSERT_TRUE(enable(page, NetworkPolicy::unrestricted(), server.url("/start"), token()));
  auto away = navigate(page, server.url("/away"));
  ASSERT_TRUE(away) << away.error().to_string();
  EXPECT_EQ(away.value().final_url, cross + "/landing");
  expect_token("/away", true);
  expect_token("/landing", false);

  // A fresh page with its own interception runs the bouncing chain, and its request paths do not
  // overlap with those of the first page in the shared server log.
  ChromiumPage& second = open_page(true);
  ASSERT_TRUE(enable(second, NetworkPolicy::unrestricted(), server.url("/start"), token()));
  auto bounced = navigate(second, server.url("/bounce"));
  ASSERT_TRUE(bounced) << bounced.error().to_string();
  EXPECT_EQ(bounced.value().final_url, server.url("/home"));
  expect_token("/bounce", true);
  expect_token("/back", false);
  // /home is on the credential origin, yet it is reached through a chain that passed through
  // another origin, so it stays without the token.
  expect_token("/home", false);
}

TEST_F(CredentialBrowserTest, CookiesAreInstalledAllOrNone) {
  server.serve("/start", "<!doctype html><p>start</p>");
  ChromiumPage& page = open_page(true);
  const base::Url initial = base::Url::parse(server.url("/start")).value();
  browser::NetworkGuard guard = browser::NetworkGuard::create(NetworkPolicy::standard(), initial).value();
  auto cookie = [](std::string name, std::optional<std::string> url, std::optional<std::string> domain) {
    model::credentials::BrowserCookie c;
    c.name = std::move(name);
    c.value = model::credentials::SecretString("v");
    if (url) c.url = base::Url::parse(*url).value();
    c.domain = std::move(domain);
    c.same_site = model::credentials::CookieSameSite::Lax;
    c.expires = 4102444800;
    return c;
  };
  auto cookie_names = [&]() {
    // Asking for cookies by URL returns those the browser would send to /start, which covers
    // cookies set by URL and by domain alike.
    json::Value params = json::Object{{"urls", json::Array{server.url("/start")}}};
    auto cookies = run_awaitable(io, client->command("Network.getCookies", params, page.session_id())).value();
    std::vector<std::string> names;
    for (const json::Value& c : *cookies["cookies"].as_array()) names.push_back(*c["name"].as_string());
    // The names are sorted so the comparison does not depend on the order the browser returns them
    // in.
    std::sort(names.begin(), names.end());
    return names;
  };
  model::credentials::CaptureCredentials refused;
  // Each refused batch pairs a valid cookie with a bad one; the empty cookie list checked after
  // both attempts shows that neither call installed the valid one.
  refused.cookies = {cookie("good", server.url("/"), std::nullopt),
                     cookie("private", "http://10.1.2.3/", std::nullopt)};
  // The second cookie's URL points at a private address, which the standard policy refuses, so the
  // whole call fails with the guard's own error code.
  auto guarded = run_awaitable(io, page.apply_credentials(refused, guard, initial));
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error().code.str(), "kestrane.navigation.address_blocked");
  // A cookie given by domain alone must match the initial URL's host; "example.com" does not match
  // it, so the input is rejected before anything is installed.
  refused.cookies = {cookie("good", server.url("/"), std::nullopt), cookie("far", std::nullopt, "example.com")};
  auto outside = run_awaitable(io, page.apply_credentials(refused, guard, initial));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code.str(), "kestrane.input.credentials");
  EXPECT_EQ(outside.error().message, "cookie domain is outside the initial capture host");
  EXPECT_TRUE(cookie_names().empty());

  model::credentials::CaptureCredentials accepted;
  // Cookie "a" is given by URL and cookie "b" by domain and path; both are accepted and both
  // become visible for the start URL.
  accepted.cookies = {cookie("a", server.url("/"), std::nullopt), cookie("b", std::nullopt, "127.0.0.1")};
  accepted.cookies[1].path = "/";
  auto installed = run_awaitable(io, page.apply_credentials(accepted, guard, initial));
  ASSERT_TRUE(installed) << installed.error().to_string();
  EXPECT_EQ(cookie_names(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(GuardBrowserTest, CapturedResponsesReachThePageWithTheSameBytes) {
  // "é" takes two UTF-8 bytes but counts as one character, so the byte comparison of the captured
  // body and the character count of the rendered rule check different things.
  std::string css = "body::after { content: \"caf\xC3\xA9 \\2603 ";
  css.append(200000, 'x');
  css += "\"; }";
  server.serve("/style.css", kestrane::testing::HttpReply::text(css, "text/css"));
  server.serve("/styled", "<!doctype html><link rel=stylesheet href=\"/style.css\"><p>styled</p>");
  ChromiumPage& page = open_page(true);
  ASSERT_TRUE(enable(page, NetworkPolicy::standard(), server.url("/styled")));
  auto loaded = navigate(page, server.url("/styled"));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  const base::Url style = base::Url::parse(server.url("/style.css")).value();
  // Asks for the recorded copy of the stylesheet in the main frame returned by the navigation; a
  // missing record shows up as an empty optional, not as an error.
  auto observed = run_awaitable(io, page.load_observed(page.session_id(), loaded.value().frame_id, style, 1 << 20));
  ASSERT_TRUE(observed) << observed.error().to_string();
  ASSERT_TRUE(observed.value().has_value());
  std::string bytes;
  run_awaitable(io, [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      // The stream ends with an empty optional, and a chunk holding an error fails the test and
      // stops the reading loop.
      auto chunk = co_await observed.value()->body->next();
      if (!chunk) break;
      EXPECT_TRUE(*chunk) << chunk->error().to_string();
      if (!*chunk) break;
      bytes.append(chunk->value().begin(), chunk->value().end());
    }
  }());
  EXPECT_EQ(bytes, css);
  // The page parsed the fulfilled bytes: the rule's text has every character of the original.
  json::Value length = evaluate(page, "getComputedStyle(document.body, '::after').content.length");
  // Quotes, "café", a space and the snowman (the escape takes the space after it).
  EXPECT_EQ(length, json::Value(std::uint64_t{200000 + 8}));
  EXPECT_EQ(evaluate(page, "getComputedStyle(document.body, '::after').content.slice(0, 7)"),
            json::Value("\"caf\xC3\xA9 \xE2\x98\x83"));
}

// Bodies of every size and framing are recorded byte for byte: small ones of declared length come whole
// in one command, the rest (larger, chunked, without a length) through a stream.
TEST_F(GuardBrowserTest, CapturedBodiesKeepEveryByteWhateverTheirSizeAndFraming) {
  std::string binary;
  // Since 37 is odd, the byte is zero exactly when i is a multiple of 256, so the 1000 bytes
  // include four NUL bytes along with every other byte value.
  for (int i = 0; i < 1000; ++i) binary.push_back(static_cast<char>((i * 37) & 0xff));  // not UTF-8
  // These two sizes differ by exactly one byte, so a single case lands on each side of 65536.
  std::string boundary(65536, 'b');
  std::string above(65537, 'c');
  struct Case {
    std::string path;
    kestrane::testing::HttpReply reply;
    std::string bytes;
  };
  std::vector<Case> cases;
  // An empty body must still produce a record, which then yields no bytes at all.
  cases.push_back({"/empty.bin", kestrane::testing::HttpReply::text("", "application/octet-stream"), ""});
  cases.push_back({"/binary.bin", kestrane::testing::HttpReply::text(binary, "application/octet-stream"), binary});
  cases.push_back(
      {"/boundary.bin", kestrane::testing::HttpReply::text(boundary, "application/octet-stream"), boundary});
  cases.push_back({"/above.bin", kestrane::testing::HttpReply::text(above, "application/octet-stream"), above});
  kestrane::testing::HttpReply chunked = kestrane::testing::HttpReply::text("", "application/octet-stream");
  // The reply's text is empty and its bytes come as two chunks split after byte 10, so the
  // recorded body has to be reassembled from the chunked framing.
  chunked.chunks = {binary.substr(0, 10), binary.substr(10)};
  cases.push_back({"/chunked.bin", chunked, binary});
  std::string body = "<!doctype html><p>bodies</p>";
  for (const Case& c : cases) {
    server.serve(c.path, c.reply);
    // Image responses are captured whatever bytes they hold.
    body += "<img src=\"" + c.path + "\">";
  }
  server.serve("/bodies", body);
  ChromiumPage& page = open_page(true);
  ASSERT_TRUE(enable(page, NetworkPolicy::standard(), server.url("/bodies")));
  auto loaded = navigate(page, server.url("/bodies"));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  for (const Case& c : cases) {
    const base::Url url = base::Url::parse(server.url(c.path)).value();
    auto observed = run_awaitable(io, page.load_observed(page.session_id(), loaded.value().frame_id, url, 1 << 20));
    ASSERT_TRUE(observed) << c.path << ": " << observed.error().to_string();
    ASSERT_TRUE(observed.value().has_value()) << c.path;
    std::string bytes;
    run_awaitable(io, [&]() -> boost::asio::awaitable<void> {
      for (;;) {
        auto chunk = co_await observed.value()->body->next();
        if (!chunk || !*chunk) break;
        bytes.append(chunk->value().begin(), chunk->value().end());
      }
    }());
    // The sizes are compared first so a mismatch shows the two lengths; the content is then
    // compared with `==` so a failure does not print bodies of up to 65537 bytes.
    EXPECT_EQ(bytes.size(), c.bytes.size()) << c.path;
    EXPECT_TRUE(bytes == c.bytes) << c.path;
  }
}

}  // namespace
}  // namespace kestrane::chromium::page
