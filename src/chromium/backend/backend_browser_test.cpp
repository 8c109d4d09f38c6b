#include "chromium/backend/backend.hpp"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/bytes/base64.hpp"
#include "base/bytes/hex.hpp"
#include "base/bytes/sha256.hpp"
#include "testing/chromium.hpp"
#include "testing/chromium/zip_test_support.hpp"
#include "testing/fake_devtools_peer.hpp"
#include "testing/http_server.hpp"
#include "testing/process.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tls_proxy.hpp"

namespace kestrane::chromium {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using model::request::BrowserSpec;

#define CO_ASSERT(condition)                \
  if (!(condition)) {                       \
    ADD_FAILURE() << "failed: " #condition; \
    co_return;                              \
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
    if (previous_tmpdir_)
      ::setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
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
      const std::string cmdline = kestrane::testing::read_proc_file(entry.path() / "cmdline");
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
    if (!first) ADD_FAILURE() << first.error().to_string();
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

// The whole hand-out: backend, lease, context, page session; the session navigates, settles, finds the
// out-of-process frame and collects the page through the collector, then every level closes.
TEST_F(Backend, APageSessionCapturesAServedPageAndClosesCleanly) {
  kestrane::testing::HttpServer server;
  ASSERT_TRUE(server.start());
  server.serve("/frame", "<!doctype html><body><p>inner frame</p></body>");
  server.serve("/page",
               "<!doctype html><title>served</title><body><p id=hello>hello from the server</p>"
               "<iframe src=\"" +
                   server.url("/frame", "localhost") + "\"></iframe></body>");
  fs::path profile;
  with_backend(options_, [&](ChromiumBackend& backend) -> asio::awaitable<void> {
    auto lease = co_await acquire(backend, request());
    CO_ASSERT(lease);
    CO_ASSERT(profiles().size() == 1u);
    profile = profiles()[0];
    browser::BrowserContextRequest context_request;
    context_request.maximum_frames = 4;
    context_request.resource_limits = {1 << 20, 8 << 20};
    async::CancellationToken token;
    auto context = co_await lease.value()->create_context(context_request, token);
    CO_ASSERT(context);
    auto opened = co_await context.value()->open_page(token);
    if (!opened) ADD_FAILURE() << opened.error().to_string();
    CO_ASSERT(opened);
    std::unique_ptr<browser::PageSession> page = std::move(opened).value();
    auto again = co_await context.value()->open_page(token);
    CO_ASSERT(!again);
    EXPECT_EQ(again.error().code.str(), "kestrane.browser.context");
    EXPECT_FALSE(page->session_id().empty());

    // Both hosts are loopback: the guard's policy must admit them.
    base::Url url = base::Url::parse(server.url("/page")).value();
    auto guard = browser::NetworkGuard::create(model::policy::NetworkPolicy::unrestricted(), url);
    CO_ASSERT(guard);
    auto enabled = co_await page->enable_network_guard(std::move(guard).value(), {}, url);
    if (!enabled) ADD_FAILURE() << enabled.error().to_string();
    auto navigated = co_await page->navigate_page(url, model::policy::ReadinessMode::Load, 5, std::chrono::seconds(60));
    if (!navigated) ADD_FAILURE() << navigated.error().to_string();
    CO_ASSERT(navigated);
    EXPECT_EQ(navigated.value().final_url, url.href());
    auto capture = model::request::CaptureRequest::builder(url.href());
    CO_ASSERT(capture);
    model::policy::ReadinessPolicy readiness = model::policy::ReadinessPolicy::standard();
    readiness.mode = model::policy::ReadinessMode::Load;
    capture.value().set_readiness(readiness);
    auto settled = co_await page->settle(capture.value().request());
    if (!settled) ADD_FAILURE() << settled.error().to_string();

    auto frames = co_await page->attached_frames_bounded(browser::attached_frame_bound(4));
    if (!frames) ADD_FAILURE() << frames.error().to_string();
    CO_ASSERT(frames && frames.value().size() == 1u);
    auto owner_path = co_await page->frame_owner_path(frames.value()[0]);
    CO_ASSERT(owner_path);
    EXPECT_EQ(owner_path.value(), std::vector<std::uint32_t>{0});
    EXPECT_TRUE(co_await page->freeze_attached_frames());

    browser::CollectionBounds bounds;
    bounds.maximum_chunk_bytes = 4096;
    bounds.remaining_nodes = 10000;
    bounds.remaining_payload_bytes = 1 << 20;
    bounds.remaining_frames = 3;
    bounds.maximum_frame_depth = 4;
    const auto capture_id = model::CaptureId::from_str("cap_01ARZ3NDEKTSV4RRFFQ69G5FAV").value();
    const std::string top_session = page->session_id();
    auto observed = co_await page->observe_frame(top_session, capture_id, 0, model::policy::ContentPolicy{}, bounds);
    if (!observed) ADD_FAILURE() << observed.error().to_string();
    CO_ASSERT(observed);
    EXPECT_EQ(observed.value().observation.title, "served");
    EXPECT_NE(observed.value().observation.html.find("hello from the server"), std::string::npos);
    EXPECT_GT(observed.value().payload_bytes, 0u);
    auto inner = co_await page->observe_frame(frames.value()[0].session_id, capture_id, 1,
                                              model::policy::ContentPolicy{}, bounds);
    CO_ASSERT(inner);
    EXPECT_NE(inner.value().observation.html.find("inner frame"), std::string::npos);

    auto closed = co_await page->close();
    EXPECT_TRUE(closed) << (closed ? "" : closed.error().to_string());
    auto after = co_await page->navigate_page(url, model::policy::ReadinessMode::Load, 5, std::chrono::seconds(5));
    CO_ASSERT(!after);
    EXPECT_EQ(after.error().code.str(), "kestrane.browser.context");
    page.reset();
    EXPECT_TRUE(co_await context.value()->close());

    // An offline context's page gets no collector: a staged artifact carries none and must not gain one.
    context_request.offline = true;
    auto offline_context = co_await lease.value()->create_context(context_request, token);
    CO_ASSERT(offline_context);
    auto offline_page = co_await offline_context.value()->open_page(token);
    CO_ASSERT(offline_page);
    auto offline_navigated = co_await offline_page.value()->navigate_page(url, model::policy::ReadinessMode::Load, 5,
                                                                          std::chrono::seconds(60));
    CO_ASSERT(offline_navigated);
    const std::string offline_session = offline_page.value()->session_id();
    auto uncollected = co_await offline_page.value()->observe_frame(offline_session, capture_id, 0,
                                                                    model::policy::ContentPolicy{}, bounds);
    CO_ASSERT(!uncollected);
    EXPECT_EQ(uncollected.error().code.str().rfind("kestrane.collector.", 0), 0u) << uncollected.error().to_string();
    EXPECT_TRUE(co_await offline_page.value()->close());
    EXPECT_TRUE(co_await offline_context.value()->close());
    EXPECT_TRUE(co_await lease.value()->close());
  });
  EXPECT_TRUE(profiles().empty());
  EXPECT_FALSE(profile.empty());
  EXPECT_TRUE(processes_of(profile).empty());
}

// A browser that answers late, as on a loaded machine, is kept with the captures running in it.
TEST_F(Backend, ABrowserSlowToAnswerIsKept) {
  with_backend(options_, [&](ChromiumBackend& backend) -> asio::awaitable<void> {
    CO_ASSERT(co_await acquire(backend, request()));
    CO_ASSERT(profiles().size() == 1u);
    const fs::path profile = profiles()[0];
    const std::vector<pid_t> pids = processes_of(profile);
    CO_ASSERT(!pids.empty());
    for (pid_t pid : pids) ::kill(pid, SIGSTOP);
    std::thread resume([pids] {
      std::this_thread::sleep_for(std::chrono::seconds(4));
      for (pid_t pid : pids) ::kill(pid, SIGCONT);
    });
    auto again = co_await acquire(backend, request());
    resume.join();
    if (!again) ADD_FAILURE() << again.error().to_string();
    EXPECT_EQ(profiles(), std::vector<fs::path>{profile});
  });
  EXPECT_TRUE(profiles().empty());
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
    auto replaced =
        co_await acquire(backend, request(BrowserSpec::executable(model::PortablePath("/usr//bin/./chromium"))));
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

    auto explicit_missing =
        co_await acquire(backend, request(BrowserSpec::executable(model::PortablePath("/nonexistent/x"))));
    CO_ASSERT(!explicit_missing);
    EXPECT_EQ(explicit_missing.error().message, "browser executable `/nonexistent/x` is unavailable");
  });
}

TEST_F(Backend, AFailedSystemBrowserIsReportedRatherThanTheManagedFallback) {
  // A browser that is there but fails its version probe, where the built-in catalog cannot install.
  const fs::path broken = cache_ / "chromium";
  {
    std::ofstream script(broken);
    script << "#!/bin/sh\nexit 3\n";
  }
  fs::permissions(broken, fs::perms::owner_all);
  ChromiumBackendOptions failing = options_;
  failing.discovery.source_policy = model::BrowserSourcePolicy::Auto;
  failing.discovery.system_locations = SystemLocations{{"/nonexistent/chromium", broken.string()}, {}};
  failing.browser_source = model::BrowserSourcePolicy::Auto;
  failing.browser_installation = model::BrowserInstallationPolicy::InstallManaged;
  with_backend(failing, [&](ChromiumBackend& backend) -> asio::awaitable<void> {
    auto refused = co_await acquire(backend, request());
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().code.str(), "kestrane.browser.probe") << refused.error().to_string();
    EXPECT_NE(refused.error().message.find(broken.string()), std::string::npos) << refused.error().to_string();
    CO_ASSERT(refused.error().source != nullptr);
    EXPECT_EQ(refused.error().source->code.str(), "kestrane.browser.install");
  });
}

// Remote attach to a locally started browser, directly, by discovery, and through an HTTPS reverse
// proxy that wants Basic credentials on discovery and a query token on the WebSocket path.
class RemoteBackend : public Backend {
 protected:
  void SetUp() override {
    // Launched before the backend's private TMPDIR is set: the remote browser's own profile is not one
    // the backend may leave behind.
    auto launched = kestrane::testing::Chromium::launch();
    ASSERT_TRUE(launched) << launched.error();
    chromium_ = std::move(launched).value();
    Backend::SetUp();
  }
  void TearDown() override {
    if (previous_cert_file_)
      ::setenv("SSL_CERT_FILE", previous_cert_file_->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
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
      pki.value().cert_file, pki.value().key_file, chromium_->port(), [&](const kestrane::testing::ProxyRequest& r) {
        using kestrane::testing::ProxyDecision;
        if (r.path.starts_with("/chrome/json/")) {
          if (r.header("Authorization") != basic) return ProxyDecision::respond(401);
          return ProxyDecision::forward(r.path.substr(std::string_view("/chrome").size()));
        }
        if (r.path.starts_with("/devtools/browser/")) {
          if (r.query.find("token=s3cr3t") == std::string::npos || r.header("Authorization"))
            return ProxyDecision::respond(403);
          return ProxyDecision::forward(r.path);
        }
        return ProxyDecision::respond(404);
      });
  ASSERT_TRUE(proxy.start());
  const std::string endpoint =
      "https://ops:hunter2@localhost:" + std::to_string(proxy.port()) + "/chrome/?token=s3cr3t";
  check_attach(endpoint, "https://%3Credacted%3E:%3Credacted%3E@localhost:" + std::to_string(proxy.port()) +
                             "/chrome/?token=%3Credacted%3E");
  bool upgraded = false;
  for (const auto& r : proxy.requests()) upgraded = upgraded || r.path.starts_with("/devtools/browser/");
  EXPECT_TRUE(upgraded);

  // Wrong credentials: every attempt fails and no error text carries them.
  const std::string wrong =
      "https://ops:wrong-pass@localhost:" + std::to_string(proxy.port()) + "/chrome/?token=badtok";
  with_backend(options_, [&](ChromiumBackend& backend) -> asio::awaitable<void> {
    auto refused = co_await acquire(backend, request(BrowserSpec::remote(base::Url::parse(wrong).value())));
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().message, "remote browser discovery exhausted every supported endpoint");
    for (const char* secret : {"wrong-pass", "badtok", "ops"}) {
      EXPECT_EQ(refused.error().to_json().find(secret), std::string::npos) << refused.error().to_json();
    }
  });
}

// A managed build downloaded from the archive host (served from 127.0.0.1 behind a test-CA TLS front),
// then selected and launched. The archive's executable is a launcher that hands every launch to the
// system Chromium: the real build tree (~350 MB) is too large to package in a test.
class ManagedBackend : public Backend {
 protected:
  static constexpr const char* kArchivePath = "/chrome-for-testing-public/151.0.7922.47/linux64/chrome-linux64.zip";

  void SetUp() override {
    Backend::SetUp();
    ASSERT_TRUE(origin_.start());
    auto pki = kestrane::testing::make_test_pki(pki_dir_.path().string(), {std::string(managed::kArchiveHost)});
    ASSERT_TRUE(pki) << pki.error();
    proxy_ = std::make_unique<kestrane::testing::TlsProxy>(
        pki.value().cert_file, pki.value().key_file, origin_.port(),
        [](const kestrane::testing::ProxyRequest& r) { return kestrane::testing::ProxyDecision::forward(r.target); });
    ASSERT_TRUE(proxy_->start());
    auto connector = std::make_shared<http::HttpConnector>();
    connector->routes.push_back({std::string(managed::kArchiveHost), 443, "127.0.0.1", proxy_->port()});
    connector->extra_ca_file = pki.value().ca_file;

    const std::string launcher =
        "#!/bin/sh\n"
        "if [ \"$1\" = --version ]; then echo 'Google Chrome for Testing 151.0.7922.47'; exit 0; fi\n"
        "exec " +
        std::string(kestrane::testing::kChromiumExecutable) + " \"$@\"\n";
    const std::string archive = managed::testing::zip_bytes({
        managed::testing::ZipMember::dir("chrome-linux64/"),
        managed::testing::ZipMember::file("chrome-linux64/chrome", launcher, 0100755),
    });
    origin_.serve(kArchivePath, kestrane::testing::HttpReply::text(archive, "application/zip"));
    catalog_ = managed::Catalog{std::string(managed::kCatalogVersion),
                                "linux64",
                                {*managed::Catalog::builtin().entry_for_revision("1654411").value()}};
    base::Sha256 hasher;
    hasher.update(archive);
    catalog_.entries[0].archive_sha256 = base::hex_encode(hasher.finish());
    catalog_.entries[0].archive_bytes = archive.size();

    options_.discovery.source_policy = model::BrowserSourcePolicy::Managed;
    options_.discovery.managed_cache = model::PortablePath(options_.cache_dir);
    options_.browser_source = model::BrowserSourcePolicy::Managed;
    options_.browser_installation = model::BrowserInstallationPolicy::InstallManaged;
    options_.catalog = &catalog_;
    options_.connector = connector;
  }

  std::vector<std::string> lease_markers() const {
    std::vector<std::string> out;
    if (!fs::exists(options_.cache_dir)) return out;
    for (const auto& entry : fs::directory_iterator(options_.cache_dir)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(managed::kLeasePrefix)) out.push_back(name);
    }
    return out;
  }

  kestrane::testing::HttpServer origin_;
  kestrane::testing::TempDir pki_dir_;
  std::unique_ptr<kestrane::testing::TlsProxy> proxy_;
  managed::Catalog catalog_;
};

TEST_F(ManagedBackend, InstallsSelectsAndLaunchesTheManagedBuild) {
  kestrane::testing::HttpServer pages;
  ASSERT_TRUE(pages.start());
  pages.serve("/page", "<!doctype html><title>managed</title><body>served</body>");
  fs::path profile;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    with_backend(options_, [&](ChromiumBackend& backend) -> asio::awaitable<void> {
      auto lease = co_await acquire(backend, request());
      if (!lease) ADD_FAILURE() << lease.error().to_string();
      CO_ASSERT(lease);
      const model::BrowserInfo& info = lease.value()->info();
      EXPECT_EQ(info.source, model::BrowserSource::Managed);
      EXPECT_EQ(info.revision, std::optional<std::string>("1654411"));
      EXPECT_EQ(info.executable_path->str(), options_.cache_dir + "/chromium-1654411/chrome-linux64/chrome");
      // The running build holds its lease marker.
      EXPECT_EQ(lease_markers().size(), 1u);
      CO_ASSERT(profiles().size() == 1u);
      profile = profiles()[0];

      browser::BrowserContextRequest context_request;
      context_request.maximum_frames = 1;
      async::CancellationToken token;
      auto context = co_await lease.value()->create_context(context_request, token);
      CO_ASSERT(context);
      auto page = co_await context.value()->open_page(token);
      CO_ASSERT(page);
      base::Url url = base::Url::parse(pages.url("/page")).value();
      auto navigated =
          co_await page.value()->navigate_page(url, model::policy::ReadinessMode::Load, 0, std::chrono::seconds(60));
      if (!navigated) ADD_FAILURE() << navigated.error().to_string();
      EXPECT_TRUE(co_await page.value()->close());
      EXPECT_TRUE(co_await context.value()->close());
      EXPECT_TRUE(co_await lease.value()->close());
    });
    EXPECT_TRUE(lease_markers().empty());
    EXPECT_TRUE(profiles().empty());
    EXPECT_TRUE(processes_of(profile).empty());
    // Installed once: the second backend finds the build in the cache.
    EXPECT_EQ(proxy_->requests().size(), 1u);
  }
  EXPECT_EQ(pages.hits("/page"), 2u);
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
