/*
 * Implements the doctor's platform on Chromium: discovery with an optional managed-cache manager,
 * a connect-and-close remote probe, the listing of installed managed builds, and a collector
 * handshake in a short-lived page. probe_browser obtains the connection, either by attaching to
 * the remote CDP endpoint or by a headless launch that holds a managed lease. probe_cdp_client
 * bounds the page work with a deadline, and probe_page_handshake creates the page, probes it and
 * closes it. Each step joins its cleanup result with its operation result through
 * operation_with_cleanup, so the close is attempted after the operation whatever its outcome.
 */
#include "core/browser_service/chromium_platform.hpp"

#include <chrono>
#include <optional>

#include "async/race.hpp"
#include "chromium/launch/chromium_process.hpp"
#include "chromium/managed/manager.hpp"
#include "chromium/page/chromium_page.hpp"
#include "chromium/page/collector_host.hpp"
#include "chromium/remote/remote.hpp"
#include "core/browser_service/sections.hpp"
#include "model/id/capture_id.hpp"
#include "collector_protocol/negotiation.hpp"

namespace kestrane::core {

namespace asio = boost::asio;
using model::KestraneError;

namespace {

// Frame and target caps for the probe page, passed together as its target limits.
constexpr std::uint64_t kProbeFrameLimit = 255;
constexpr std::uint64_t kProbeTargetLimit = 1024;
// Per-resource and total byte caps for the probe page: 64 << 20 is 64 MiB and 512 << 20 is 512
// MiB.
constexpr std::uint64_t kProbeResourceBytes = 64ull << 20;
constexpr std::uint64_t kProbeTotalResourceBytes = 512ull << 20;

// Creates a page in a default browser environment with the collector installed and the limits
// above. It asks the collector for a handshake under a fresh capture id, then closes the page.
asio::awaitable<model::Result<collector_protocol::CollectorHandshake>> probe_page_handshake(chromium::CdpClient client) {
  chromium::page::PageOptions options;
  options.target_limits = {kProbeFrameLimit, kProbeTargetLimit};
  options.resource_limits = {kProbeResourceBytes, kProbeTotalResourceBytes};
  options.install_collector = true;
  model::policy::BrowserEnvironment environment;
  auto created = co_await chromium::page::ChromiumPage::create_with_target_limits(std::move(client), environment, options);
  // A page that was never created has nothing to close, so its error returns directly.
  if (!created) co_return base::err(std::move(created).error());
  std::unique_ptr<chromium::page::ChromiumPage> page = std::move(created).value();
  std::string session = page->session_id();
  // A fresh id, generated from the current time, labels this probe's handshake.
  model::CaptureId capture = model::CaptureId::generate(std::chrono::system_clock::now());
  auto handshake = co_await chromium::page::probe_collector_handshake(*page, std::move(session), std::move(capture),
                                                                      collector_protocol::kProbeChunkLimit);
  // The page is closed whether or not the handshake succeeded. The handshake's error wins over a
  // close error, and a failed close fails an otherwise successful probe.
  auto closed = co_await chromium::page::ChromiumPage::close(std::move(page));
  co_return operation_with_cleanup(std::move(handshake), std::move(closed));
}

// The connection's orderly close joined with the probe's result.
asio::awaitable<model::Result<collector_protocol::CollectorHandshake>> probe_then_close(chromium::CdpClient client) {
  // The connection's close follows the probe even when the probe timed out.
  auto probed = co_await probe_cdp_client(client);
  auto closed = co_await client.close();
  co_return operation_with_cleanup(std::move(probed), std::move(closed));
}

}  // namespace

// Races the page probe against kCollectorProbeDeadline (10 s). An expired race yields no value,
// which is reported as the cdp_timeout error.
asio::awaitable<model::Result<collector_protocol::CollectorHandshake>> probe_cdp_client(const chromium::CdpClient& client) {
  // Past the deadline the step in progress is dropped; an open page is discarded in the background.
  auto probed = co_await async::with_timeout(kCollectorProbeDeadline, probe_page_handshake(client));
  if (!probed) {
    co_return base::err(KestraneError("kestrane.browser.cdp_timeout", model::ErrorStage::Browser,
                                      "browser readiness probe exceeded its deadline"));
  }
  co_return std::move(*probed);
}

ChromiumDoctorPlatform::ChromiumDoctorPlatform(const chromium::managed::Catalog* catalog) : catalog_(catalog) {}

asio::awaitable<chromium::DiscoveryResult> ChromiumDoctorPlatform::discover(const chromium::ChromiumDiscovery& settings) {
  // Without a managed cache, discovery is called with a null manager.
  if (!settings.managed_cache) co_return co_await settings.discover(nullptr);
  // The manager is built over the cache directory and this platform's catalog, and lives only for
  // this discovery call.
  chromium::managed::ManagedBrowserManager manager(settings.managed_cache->str(), catalog_);
  co_return co_await settings.discover(&manager);
}

// Connects only to learn the browser's info. A failed close fails the probe even though the
// connection worked.
asio::awaitable<model::Result<model::BrowserInfo>> ChromiumDoctorPlatform::probe_remote_browser(const base::Url& endpoint) {
  auto attached = co_await chromium::remote::connect_remote_browser(endpoint);
  if (!attached) co_return base::err(std::move(attached).error());
  auto closed = co_await attached.value().client.close();
  if (!closed) co_return base::err(std::move(closed).error());
  co_return std::move(attached.value().info);
}

asio::awaitable<model::Result<std::vector<model::BrowserInfo>>> ChromiumDoctorPlatform::installed_managed(
    const model::PortablePath& cache_dir) {
  chromium::managed::ManagedBrowserManager manager(cache_dir.str(), catalog_);
  co_return co_await manager.installed();
}

asio::awaitable<model::Result<collector_protocol::CollectorHandshake>> ChromiumDoctorPlatform::probe_browser(
    const model::BrowserInfo& selected, const model::request::BrowserSpec& spec, const model::PortablePath& cache_dir) {
  if (selected.source == model::BrowserSource::Remote) {
    // The endpoint comes from the spec rather than the record; probe_selected_browser has already
    // checked that the spec has one.
    auto resolved = co_await chromium::remote::resolve_remote_endpoint(*spec.remote_endpoint());
    if (!resolved) co_return base::err(std::move(resolved).error());
    auto connected = co_await chromium::CdpClient::connect(resolved->href());
    if (!connected) co_return base::err(std::move(connected).error());
    co_return co_await probe_then_close(std::move(connected).value());
  }

  // The lease (managed builds only) is released after the browser is closed, or on a failed launch.
  std::optional<chromium::managed::ManagedBrowserLease> lease;
  // A managed build is leased before launch and held while the probe browser runs; the revision
  // was checked by probe_selected_browser.
  if (selected.source == model::BrowserSource::Managed) {
    auto taken = co_await chromium::managed::lease_installed(cache_dir.str(), *catalog_, *selected.revision);
    if (!taken) co_return base::err(std::move(taken).error());
    lease.emplace(std::move(taken).value());
  }
  std::vector<std::string> no_switches;
  model::PortablePath executable = *selected.executable_path;
  // A headless launch with no extra switches, using the platform's blocking pool; that pool is why
  // the platform must outlive the call.
  auto launched = co_await chromium::ChromiumProcess::launch(std::move(executable), std::move(no_switches), true,
                                                            *blocking_);
  // On a failed launch the lease is released as the optional goes out of scope.
  if (!launched) co_return base::err(std::move(launched).error());
  auto probed = co_await probe_cdp_client(launched->client());
  // The browser is closed before the lease is dropped, so the build is never released while its
  // process still runs.
  auto closed = co_await std::move(*launched).close();
  lease.reset();
  co_return operation_with_cleanup(std::move(probed), std::move(closed));
}

// Uses the platform's default, the built-in catalog.
BrowserService chromium_browser_service(const std::shared_ptr<RuntimeState>& runtime) {
  return BrowserService(runtime, std::make_shared<ChromiumDoctorPlatform>());
}

}  // namespace kestrane::core
