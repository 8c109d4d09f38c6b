#include "chromium/backend/backend.hpp"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/bytes/base64.hpp"
#include "testing/chromium.hpp"
#include "testing/fake_devtools_peer.hpp"
#include "chromium/run_async_test_support.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tls_proxy.hpp"

namespace kestrane::chromium {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using model::request::BrowserSpec;

#define CO_ASSERT(condition)                    \
  if (!(condition)) {                           \
    ADD_FAILURE() << "failed: " #condition;     \
    co_return;                                  \
  }

// Runs `body` on one io_context with the backend, then closes the backend, whose browser connection
// would otherwise keep the context running.
template <class Body>
void with_backend(const ChromiumBackendOptions& options, Body body) {
  testing::run_async([&]() -> asio::awaitable<void> {
    ChromiumBackend backend(options);
    co_await body(backend);
    auto closed = co_await backend.close();
    EXPECT_TRUE(closed) << closed.error().to_string();
  });
}

// Profiles go to a private temporary directory, so a test can see which browsers exist.
class Backend : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_tmpdir_ = ::getenv("TMPDIR") ? std::optional<std::string>(::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    options_.cache_dir = (cache_ / "cache").string();
    options_.discovery.source_policy = model::BrowserSourcePolicy::System;
    options_.discovery.system_locations = SystemLocations{{kestrane::testing::kChromiumExecutable}, {}};
  }
  void TearDown() override {
    if (previous_tmpdir_) ::setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  std::vector<fs::path> profiles() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(tmp_.path())) {
      if (entry.path().filename().string().starts_with("kestrane-browser-")) out.push_back(entry.path());
    }
    return out;
  }
  // Processes whose command line names `profile`.
  static std::vector<pid_t> processes_of(const fs::path& profile) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      std::string cmdline((std::istreambuf_iterator<char>(in)), {});
      if (cmdline.find(profile.string()) != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
  }

  browser::BrowserAcquireRequest request(BrowserSpec spec = {}, bool headless = true) {
    browser::BrowserAcquireRequest out;
    out.capture_id = "cap_01ARZ3NDEKTSV4RRFFQ69G5FAV";
    out.browser = std::move(spec);
    out.headless = headless;
    return out;
  }
  static asio::awaitable<model::Result<std::unique_ptr<browser::BrowserLease>>> acquire(
      ChromiumBackend& backend, browser::BrowserAcquireRequest r) {
    async::CancellationToken token;
    co_return co_await backend.acquire(r, token);
  }

  kestrane::testing::TempDir tmp_;
  kestrane::testing::TempDir cache_;
  std::optional<std::string> previous_tmpdir_;
  ChromiumBackendOptions options_;
};

TEST_F(Backend, AcquisitionsShareOneBrowserAndCloseLeavesNothing) {
  fs::path profile;
  with_backend(options_, [&](ChromiumBackend& backend) -> asio::awaitable<void> {
    auto first = co_await acquire(backend, request());
    CO_ASSERT(first);
    auto second = co_await acquire(backend, request());
    CO_ASSERT(second);
    EXPECT_EQ(first.value()->info(), second.value()->info());
    EXPECT_EQ(first.value()->info().source, model::BrowserSource::System);
    CO_ASSERT(profiles().size() == 1u);
    profile = profiles()[0];

    auto headed = co_await acquire(backend, request({}, false));
    CO_ASSERT(!headed);
    EXPECT_EQ(headed.error().code.str(), "kestrane.browser.selection_conflict");

    // Closing a lease leaves the browser to the others.
    EXPECT_TRUE(co_await first.value()->close());
    EXPECT_TRUE((co_await backend.active_browser()).has_value());
    browser::BrowserContextRequest context;
    context.maximum_frames = 4;
    async::CancellationToken token;
    auto created = co_await second.value()->create_context(context, token);
    CO_ASSERT(created);
    EXPECT_TRUE(co_await created.value()->close());
    EXPECT_TRUE(co_await second.value()->close());

    EXPECT_TRUE(co_await backend.close());
    EXPECT_FALSE((co_await backend.active_browser()).has_value());
  });
  EXPECT_TRUE(profiles().empty());
  EXPECT_FALSE(profile.empty());
  EXPECT_TRUE(processes_of(profile).empty());
}

TEST_F(Backend, AStoppedBrowserIsReplacedAtTheNextAcquisition) {
  fs::path stopped_profile;
  with_backend(options_, [&](ChromiumBackend& backend) -> asio::awaitable<void> {
    CO_ASSERT(co_await acquire(backend, request(BrowserSpec::executable(model::PortablePath("/usr/bin/chromium")))));
    CO_ASSERT(profiles().size() == 1u);
    stopped_profile = profiles()[0];
    auto pids = processes_of(stopped_profile);
    CO_ASSERT(!pids.empty());
    for (pid_t pid : pids) ::kill(pid, SIGSTOP);

    // The same path spelt differently is the same selection.
    auto replaced = co_await acquire(backend, request(BrowserSpec::executable(model::PortablePath("/usr//bin/./chromium"))));
    if (!replaced) ADD_FAILURE() << replaced.error().to_string();
    CO_ASSERT(replaced);
    CO_ASSERT(profiles().size() == 1u);
    EXPECT_NE(profiles()[0], stopped_profile);
    EXPECT_TRUE(processes_of(stopped_profile).empty());
  });
  EXPECT_TRUE(profiles().empty());
}

TEST_F(Backend, CancelledAcquisitionsAndMissingBrowsers) {
  ChromiumBackendOptions nothing = options_;
  nothing.discovery.system_locations = SystemLocations{{"/nonexistent/chromium"}, {}};
  nothing.browser_installation = model::BrowserInstallationPolicy::InstallManaged;
  nothing.browser_source = model::BrowserSourcePolicy::System;
  with_backend(nothing, [&](ChromiumBackend& backend) -> asio::awaitable<void> {
    async::CancellationToken cancelled;
    cancelled.cancel();
    auto refused = co_await backend.acquire(request(), cancelled);
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().code.str(), "kestrane.browser.acquisition_cancelled");

    auto missing = co_await acquire(backend, request());
    CO_ASSERT(!missing);
    // Source policy "system" never installs: the discovery error is the answer.
    EXPECT_EQ(missing.error().code.str(), "kestrane.browser.executable");
    EXPECT_FALSE(fs::exists(nothing.cache_dir));

    auto explicit_missing = co_await acquire(backend, request(BrowserSpec::executable(model::PortablePath("/nonexistent/x"))));
    CO_ASSERT(!explicit_missing);
    EXPECT_EQ(explicit_missing.error().message, "browser executable `/nonexistent/x` is unavailable");
  });
}

// Remote attach to a locally started browser, directly, by discovery, and through an HTTPS reverse
// proxy that wants Basic credentials on discovery and a query token on the WebSocket path.
class RemoteBackend : public Backend {
 protected:
  void SetUp() override {
    Backend::SetUp();
    auto launched = kestrane::testing::Chromium::launch();
    ASSERT_TRUE(launched) << launched.error();
    chromium_ = std::move(launched).value();
  }
  void TearDown() override {
    if (previous_cert_file_) ::setenv("SSL_CERT_FILE", previous_cert_file_->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
    Backend::TearDown();
  }

  void check_attach(const std::string& endpoint_text, const std::string& redacted) {
    with_backend(options_, [&](ChromiumBackend& backend) -> asio::awaitable<void> {
      base::Url endpoint = base::Url::parse(endpoint_text).value();
      auto lease = co_await acquire(backend, request(BrowserSpec::remote(endpoint)));
      CO_ASSERT(lease);
      const model::BrowserInfo& info = lease.value()->info();
      EXPECT_EQ(info.source, model::BrowserSource::Remote);
      EXPECT_EQ(info.product, model::BrowserProduct::Chrome);  // HeadlessChrome/...
      EXPECT_FALSE(info.executable_path.has_value());
      CO_ASSERT(info.endpoint.has_value());
      EXPECT_EQ(info.endpoint->str(), redacted);
      auto other = co_await acquire(backend, request());
      CO_ASSERT(!other);
      EXPECT_EQ(other.error().code.str(), "kestrane.browser.selection_conflict");
    });
    EXPECT_TRUE(chromium_->running());  // only the connection was closed
    EXPECT_TRUE(profiles().empty());
  }

  std::unique_ptr<kestrane::testing::Chromium> chromium_;
  std::optional<std::string> previous_cert_file_ =
      ::getenv("SSL_CERT_FILE") ? std::optional<std::string>(::getenv("SSL_CERT_FILE")) : std::nullopt;
};

TEST_F(RemoteBackend, AttachesDirectlyAndByDiscovery) {
  check_attach(chromium_->websocket_url(), chromium_->websocket_url());
  const std::string http = "http://127.0.0.1:" + std::to_string(chromium_->port()) + "/";
  check_attach(http, http);
}

TEST_F(RemoteBackend, AttachesThroughAnAuthenticatingReverseProxy) {
  kestrane::testing::TempDir pki_dir;
  auto pki = kestrane::testing::make_test_pki(pki_dir.path().string());
  ASSERT_TRUE(pki) << pki.error();
  ::setenv("SSL_CERT_FILE", pki.value().ca_file.c_str(), 1);
  const std::string basic = "Basic " + base::base64_encode(std::string_view("ops:hunter2"));
  kestrane::testing::TlsProxy proxy(
      pki.value().cert_file, pki.value().key_file, chromium_->port(),
      [&](const kestrane::testing::ProxyRequest& r) {
        using kestrane::testing::ProxyDecision;
        if (r.path.starts_with("/chrome/json/")) {
          if (r.header("Authorization") != basic) return ProxyDecision::respond(401);
          return ProxyDecision::forward(r.path.substr(std::string_view("/chrome").size()));
        }
        if (r.path.starts_with("/devtools/browser/")) {
          if (r.query.find("token=s3cr3t") == std::string::npos || r.header("Authorization")) return ProxyDecision::respond(403);
          return ProxyDecision::forward(r.path);
        }
        return ProxyDecision::respond(404);
      });
  ASSERT_TRUE(proxy.start());
  const std::string endpoint = "https://ops:hunter2@localhost:" + std::to_string(proxy.port()) + "/chrome/?token=s3cr3t";
  check_attach(endpoint, "https://%3Credacted%3E:%3Credacted%3E@localhost:" + std::to_string(proxy.port()) +
                             "/chrome/?token=%3Credacted%3E");
  bool upgraded = false;
  for (const auto& r : proxy.requests()) upgraded = upgraded || r.path.starts_with("/devtools/browser/");
  EXPECT_TRUE(upgraded);

  // Wrong credentials: every attempt fails and no error text carries them.
  const std::string wrong = "https://ops:wrong-pass@localhost:" + std::to_string(proxy.port()) + "/chrome/?token=badtok";
  with_backend(options_, [&](ChromiumBackend& backend) -> asio::awaitable<void> {
    auto refused = co_await acquire(backend, request(BrowserSpec::remote(base::Url::parse(wrong).value())));
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().message, "remote browser discovery exhausted every supported endpoint");
    for (const char* secret : {"wrong-pass", "badtok", "ops"}) {
      EXPECT_EQ(refused.error().to_json().find(secret), std::string::npos) << refused.error().to_json();
    }
  });
}

TEST_F(Backend, DoctorReadyWithTheSystemBrowserWhichTheNextAcquisitionReuses) {
  with_backend(options_, [&](ChromiumBackend& backend) -> asio::awaitable<void> {
    auto doctored = co_await backend.doctor(BrowserSpec());
    CO_ASSERT(doctored);
    const model::BrowserDoctorReport& report = doctored.value();
    for (const auto& action : report.recovery) ADD_FAILURE() << action.code << ": " << action.description;
    EXPECT_TRUE(report.ready);
    CO_ASSERT(report.selected.has_value());
    EXPECT_EQ(report.selected->source, model::BrowserSource::System);
    EXPECT_TRUE(report.collector.compatible);
    EXPECT_EQ(report.collector.peer_version, "1.5");
    EXPECT_FALSE(report.collector.capabilities.empty());
    EXPECT_FALSE(report.managed_cache.selected_revision.has_value());
    // The doctor's browser stays with the backend.
    auto kept = co_await backend.active_browser();
    CO_ASSERT(kept.has_value());
    auto lease = co_await acquire(backend, request());
    CO_ASSERT(lease);
    CO_ASSERT(profiles().size() == 1u);
  });
}

TEST_F(Backend, DoctorWithoutABrowser) {
  ChromiumBackendOptions nothing = options_;
  nothing.discovery.system_locations = SystemLocations{{"/nonexistent/chromium"}, {}};
  with_backend(nothing, [&](ChromiumBackend& backend) -> asio::awaitable<void> {
    auto doctored = co_await backend.doctor(BrowserSpec());
    CO_ASSERT(doctored);
    const model::BrowserDoctorReport& report = doctored.value();
    EXPECT_FALSE(report.ready);
    EXPECT_FALSE(report.selected.has_value());
    EXPECT_FALSE(report.collector.compatible);
    EXPECT_EQ(report.collector.host_version, "1.5");
    CO_ASSERT(report.recovery.size() == 1u);
    EXPECT_EQ(report.recovery[0].code, "kestrane.browser.executable");
    EXPECT_EQ(report.managed_cache.catalog_version, "2026-07-27");
    EXPECT_EQ(report.managed_cache.cache_dir, nothing.cache_dir);
    EXPECT_TRUE(report.output.writable);
  });
}

}  // namespace
}  // namespace kestrane::chromium
