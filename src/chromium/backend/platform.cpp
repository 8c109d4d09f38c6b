/*
 * Implements the Chromium side of the browser platform: discovery, remote identity, managed-build
 * operations and collector probes. A probe flows from a CdpClient (from a local launch or a remote
 * connect) into probe_cdp_client, which bounds probe_page_handshake by kCollectorProbeDeadline.
 * probe_page_handshake creates a page with the collector installed and hands it to
 * handshake_in_probe_page, which closes it. At each stage, whatever was opened is closed after the
 * work, and the work's result is joined with the close's result through operation_with_cleanup.
 * Each managed operation builds its own ManagedBrowserManager over the given cache directory and
 * the platform's catalog, so calls share no manager state.
 */
#include "chromium/backend/platform.hpp"

#include <chrono>
#include <optional>

#include "async/race.hpp"
#include "browser/doctor.hpp"
#include "chromium/launch/chromium_process.hpp"
#include "chromium/managed/cache.hpp"
#include "chromium/managed/leases.hpp"
#include "chromium/managed/manager.hpp"
#include "chromium/page/chromium_page.hpp"
#include "chromium/page/collector_host.hpp"
#include "chromium/remote/remote.hpp"
#include "collector_protocol/negotiation.hpp"
#include "model/id/capture_id.hpp"

namespace kestrane::chromium {

namespace asio = boost::asio;
using browser::operation_with_cleanup;
using model::KestraneError;

namespace {

// Caps passed as the probe page's target limits (frames, then targets) in probe_page_handshake.
constexpr std::uint64_t kProbeFrameLimit = 255;
constexpr std::uint64_t kProbeTargetLimit = 1024;

// Takes the client by value, since the page keeps it. The page is created with a default browser
// environment and the collector installed; a creation error is returned unchanged.
asio::awaitable<model::Result<collector_protocol::CollectorHandshake>> probe_page_handshake(CdpClient client) {
  page::PageOptions options;
  options.target_limits = {kProbeFrameLimit, kProbeTargetLimit};
  options.resource_limits = browser::ResourceObservationLimits::standard();
  options.install_collector = true;
  model::policy::BrowserEnvironment environment;
  auto created = co_await page::ChromiumPage::create_with_target_limits(std::move(client), environment, options);
  if (!created) co_return base::err(std::move(created).error());
  co_return co_await handshake_in_probe_page(std::move(created).value());
}

// The connection's orderly close joined with the probe's result.
asio::awaitable<model::Result<collector_protocol::CollectorHandshake>> probe_then_close(CdpClient client) {
  auto probed = co_await probe_cdp_client(client);
  // The close runs whether or not the probe succeeded, so a failed probe still ends the
  // connection.
  auto closed = co_await client.close();
  co_return operation_with_cleanup(std::move(probed), std::move(closed));
}

}  // namespace

asio::awaitable<model::Result<collector_protocol::CollectorHandshake>> handshake_in_probe_page(
    std::unique_ptr<page::ChromiumPage> page) {
  // The session id is read before the page is moved into close below. Each probe gets its own
  // generated capture id and the protocol's probe chunk limit.
  std::string session = page->session_id();
  model::CaptureId capture = model::CaptureId::generate(std::chrono::system_clock::now());
  auto handshake = co_await page::probe_collector_handshake(*page, std::move(session), std::move(capture),
                                                            collector_protocol::kProbeChunkLimit);
  // The page is closed on both outcomes of the handshake; the two results are then merged.
  auto closed = co_await page::ChromiumPage::close(std::move(page));
  co_return operation_with_cleanup(std::move(handshake), std::move(closed));
}

asio::awaitable<model::Result<collector_protocol::CollectorHandshake>> probe_cdp_client(const CdpClient& client) {
  // Past the deadline the step in progress is dropped; an open page is discarded in the background.
  auto probed = co_await async::with_timeout(kCollectorProbeDeadline, probe_page_handshake(client));
  // An empty result from with_timeout means the deadline passed, reported as cdp_timeout. A
  // handshake that finished in time is forwarded as is, including its own error.
  if (!probed) {
    co_return base::err(KestraneError("kestrane.browser.cdp_timeout", "browser readiness probe exceeded its deadline"));
  }
  co_return std::move(*probed);
}

asio::awaitable<model::Result<model::BrowserInfo>> probe_remote_identity(const base::Url& endpoint) {
  auto attached = co_await remote::connect_remote_browser(endpoint);
  if (!attached) co_return base::err(std::move(attached).error());
  // A failure to close the connection discards the identity already obtained and returns the close
  // error instead.
  auto closed = co_await attached.value().client.close();
  if (!closed) co_return base::err(std::move(closed).error());
  co_return std::move(attached.value().info);
}

ChromiumBrowserPlatform::ChromiumBrowserPlatform(const managed::Catalog* catalog) : catalog_(catalog) {}

asio::awaitable<browser::DiscoveryResult> ChromiumBrowserPlatform::discover(
    const browser::DiscoverySettings& settings) {
  const ChromiumDiscovery discovery = ChromiumDiscovery::from(settings);
  // Without a managed cache directory in the settings, discovery runs with no manager. Otherwise a
  // manager over that directory and this platform's catalog is built for this one call.
  if (!discovery.managed_cache) co_return co_await discovery.discover(nullptr);
  managed::ManagedBrowserManager manager(discovery.managed_cache->str(), catalog_);
  co_return co_await discovery.discover(&manager);
}

asio::awaitable<model::Result<model::BrowserInfo>> ChromiumBrowserPlatform::probe_remote_browser(
    const base::Url& endpoint) {
  co_return co_await probe_remote_identity(endpoint);
}

asio::awaitable<model::Result<std::vector<model::BrowserInfo>>> ChromiumBrowserPlatform::installed_managed(
    const model::PortablePath& cache_dir) {
  managed::ManagedBrowserManager manager(cache_dir.str(), catalog_);
  co_return co_await manager.installed();
}

asio::awaitable<model::Result<collector_protocol::CollectorHandshake>> ChromiumBrowserPlatform::probe_browser(
    const model::BrowserInfo& selected, const model::request::BrowserSpec& spec, const model::PortablePath& cache_dir) {
  if (selected.source == model::BrowserSource::Remote) {
    // The endpoint comes from `spec`, not from `selected`, so a remote spec must carry an
    // endpoint; it is dereferenced without a check.
    auto resolved = co_await remote::resolve_remote_endpoint(*spec.remote_endpoint());
    if (!resolved) co_return base::err(std::move(resolved).error());
    auto connected = co_await CdpClient::connect(resolved->href());
    if (!connected) co_return base::err(std::move(connected).error());
    co_return co_await probe_then_close(std::move(connected).value());
  }

  // The lease (managed builds only) is released after the browser is closed, or on a failed launch.
  std::optional<managed::ManagedBrowserLease> lease;
  // A managed selection must carry a revision (dereferenced here). The lease is taken before the
  // launch, so a lease failure returns before any process starts.
  if (selected.source == model::BrowserSource::Managed) {
    auto taken = co_await managed::lease_installed(cache_dir.str(), *catalog_, *selected.revision);
    if (!taken) co_return base::err(std::move(taken).error());
    lease.emplace(std::move(taken).value());
  }
  std::vector<std::string> no_switches;
  model::PortablePath executable = *selected.executable_path;
  // Launched with an empty switch list and `true` for the headless launch the header describes, on
  // the platform's single-thread blocking pool.
  auto launched = co_await ChromiumProcess::launch(std::move(executable), std::move(no_switches), true, *blocking_);
  // A failed launch returns here; `lease` is destroyed on the way out, releasing the managed
  // build.
  if (!launched) co_return base::err(std::move(launched).error());
  auto probed = co_await probe_cdp_client(launched->client());
  auto closed = co_await std::move(*launched).close();
  // Released only after the browser's close has completed, so the build stays leased for the whole
  // life of the process.
  lease.reset();
  co_return operation_with_cleanup(std::move(probed), std::move(closed));
}

asio::awaitable<model::Result<std::uint32_t>> ChromiumBrowserPlatform::managed_active_leases(
    const model::PortablePath& cache_dir, const std::string& revision) {
  // The revision must exist in the catalog and the cache directory must be prepared before the
  // lock is taken; either failure returns early.
  KESTRANE_CO_TRY(catalog_->entry_for_revision(revision));
  KESTRANE_CO_TRY(managed::prepare(cache_dir.str()));
  std::string lock_dir = cache_dir.str();
  auto lock = co_await managed::acquire_lock(std::move(lock_dir));
  if (!lock) co_return base::err(std::move(lock).error());
  // Counted while the cache lock is held.
  auto count = managed::count_active(cache_dir.str(), revision);
  { auto released = std::move(*lock); }
  co_return count;
}

asio::awaitable<model::Result<model::BrowserInfo>> ChromiumBrowserPlatform::install_managed(
    const model::PortablePath& cache_dir, std::optional<std::string> revision) {
  // Each install uses its own manager over `cache_dir`; a missing revision is passed through for
  // the manager to choose.
  managed::ManagedBrowserManager manager(cache_dir.str(), catalog_);
  co_return co_await manager.install(std::move(revision));
}

asio::awaitable<model::Result<void>> ChromiumBrowserPlatform::remove_managed(const model::PortablePath& cache_dir,
                                                                             std::string revision, bool force) {
  // `force` is passed unchanged to the manager's remove.
  managed::ManagedBrowserManager manager(cache_dir.str(), catalog_);
  co_return co_await manager.remove(std::move(revision), force);
}

}  // namespace kestrane::chromium
