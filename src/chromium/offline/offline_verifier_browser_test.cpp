// Offline verification of staged files in real Chromium behind a denying proxy.
#include "chromium/offline/offline_verifier.hpp"

#include <fstream>

#include "testing/chromium/page_browser_fixture.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::chromium::offline {

using kestrane::testing::run_awaitable;

namespace {

using page::test_fixture::PageFixture;

// Each test stages one HTML file in a fresh temporary directory and runs the full offline check on
// it against the fixture's local server.
class OfflineVerifierBrowserTest : public PageFixture {
 protected:
  // Writes `html` under `dir` and returns its file URL. The stream is a temporary, so the file is
  // flushed and closed before the URL is used.
  std::string stage(std::string_view name, std::string_view html) {
    std::filesystem::path path = dir / name;
    std::ofstream(path) << html;
    return "file://" + path.string();
  }
  // Runs `verify_offline_url` to completion on the fixture's io context with a 20 s timeout and no
  // print mode. When `owned` is false, the check is expected to refuse the page, as the last test
  // shows.
  model::Result<browser::OfflineBrowserObservation> verify(const std::string& url, bool owned = true) {
    page::ChromiumPage& page = open_page(owned, false);
    return run_awaitable(io, verify_offline_url(page, base::Url::parse(url).value(), std::chrono::seconds(20), false));
  }
  kestrane::testing::TempDir dir;
};

// An inline data image needs no network, so a static page should come to rest with no attempts and
// no errors.
TEST_F(OfflineVerifierBrowserTest, StaticFileIsStableAndSilent) {
  auto seen = verify(stage("static.html",
                           "<!doctype html><title>s</title><p>still</p><img src=\"data:image/gif;base64,"
                           "R0lGODlhAQABAAAAACwAAAAAAQABAAA=\">"));
  ASSERT_TRUE(seen) << seen.error().to_string();
  EXPECT_TRUE(seen.value().stable);
  EXPECT_TRUE(seen.value().network_attempts.empty());
  EXPECT_TRUE(seen.value().page_errors.empty()) << seen.value().page_errors.front();
}

TEST_F(OfflineVerifierBrowserTest, RequestAndThrowAreReportedAndNothingArrives) {
  // The server really serves `/leak`, so a zero hit count later shows the request was stopped and
  // not merely unanswered.
  server.serve("/leak", "leaked");
  const std::string leak = server.url("/leak?secret=1");
  auto seen = verify(stage("leaky.html", "<!doctype html><script>fetch('" + leak +
                                             "').catch(() => {}); throw new Error('offline boom');</script>"));
  ASSERT_TRUE(seen) << seen.error().to_string();
  EXPECT_NE(std::find(seen.value().network_attempts.begin(), seen.value().network_attempts.end(), leak),
            seen.value().network_attempts.end());
  ASSERT_FALSE(seen.value().page_errors.empty());
  bool thrown = false;
  // The thrown error reaches the evidence as an exception whose text begins with "Uncaught".
  for (const std::string& error : seen.value().page_errors) thrown = thrown || error.find("Uncaught") == 0;
  EXPECT_TRUE(thrown);
  EXPECT_EQ(server.hits("/leak"), 0u);
}

// The socket is expected in the evidence as an attempt while never reaching the server.
TEST_F(OfflineVerifierBrowserTest, WebSocketIsAnAttempt) {
  const std::string socket = "ws://127.0.0.1:" + std::to_string(server.port()) + "/socket";
  auto seen = verify(stage("socket.html", "<!doctype html><script>new WebSocket('" + socket + "')</script>"));
  ASSERT_TRUE(seen) << seen.error().to_string();
  EXPECT_NE(std::find(seen.value().network_attempts.begin(), seen.value().network_attempts.end(), socket),
            seen.value().network_attempts.end());
  EXPECT_EQ(server.hits("/socket"), 0u);
}

TEST_F(OfflineVerifierBrowserTest, RemoteBrowserIsRefused) {
  // Passing `owned` = false must fail with the unavailable code instead of returning an
  // observation.
  auto seen = verify(stage("r.html", "<p>r</p>"), false);
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().code.str(), "kestrane.browser.offline_verifier_unavailable");
}

}  // namespace
}  // namespace kestrane::chromium::offline
