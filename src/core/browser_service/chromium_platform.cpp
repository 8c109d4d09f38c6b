#include "core/browser_service/chromium_platform.hpp"

#include "chromium/backend/backend.hpp"
#include "chromium/managed/manager.hpp"
#include "chromium/page/collector_host.hpp"
#include "chromium/remote/remote.hpp"
#include "protocol/negotiation.hpp"

namespace kestrane::core {

namespace asio = boost::asio;

asio::awaitable<chromium::DiscoveryResult> ChromiumDoctorPlatform::discover(const chromium::ChromiumDiscovery& settings) {
  if (!settings.managed_cache) co_return co_await settings.discover(nullptr);
  chromium::managed::ManagedBrowserManager manager(settings.managed_cache->str());
  co_return co_await settings.discover(&manager);
}

asio::awaitable<model::Result<model::BrowserInfo>> ChromiumDoctorPlatform::probe_remote_browser(const base::Url& endpoint) {
  KESTRANE_CO_TRY_ASSIGN(chromium::remote::RemoteBrowser remote, co_await chromium::remote::connect_remote_browser(endpoint));
  KESTRANE_CO_TRY(co_await remote.client.close());
  co_return std::move(remote.info);
}

asio::awaitable<model::Result<std::vector<model::BrowserInfo>>> ChromiumDoctorPlatform::installed_managed(
    const model::PortablePath& cache_dir) {
  chromium::managed::ManagedBrowserManager manager(cache_dir.str());
  co_return co_await manager.installed();
}

namespace {

asio::awaitable<model::Result<protocol::CollectorHandshake>> handshake_in_probe_page(
    chromium::ChromiumBackend& backend, const model::request::BrowserSpec& spec) {
  browser::BrowserAcquireRequest request;
  request.capture_id = model::CaptureId::generate(std::chrono::system_clock::now()).str();
  request.browser = spec;
  request.headless = true;
  async::CancellationToken never;
  KESTRANE_CO_TRY_ASSIGN(chromium::ChromiumBrowserLease lease, co_await backend.acquire_lease(request, never));
  browser::BrowserContextRequest probe_page;
  probe_page.maximum_frames = 1;
  probe_page.resource_limits = {64ull << 20, 512ull << 20};
  KESTRANE_CO_TRY_ASSIGN(std::unique_ptr<chromium::page::ChromiumPage> page, co_await lease.create_page(probe_page));
  std::string session = page->session_id();
  auto handshake = co_await chromium::page::probe_collector_handshake(
      *page, std::move(session), model::CaptureId::generate(std::chrono::system_clock::now()), protocol::kProbeChunkLimit);
  auto closed = co_await chromium::page::ChromiumPage::close(std::move(page));
  if (!handshake) co_return base::err(std::move(handshake).error());
  if (!closed) co_return base::err(std::move(closed).error());
  co_return std::move(handshake).value();
}

}  // namespace

asio::awaitable<model::Result<protocol::CollectorHandshake>> ChromiumDoctorPlatform::probe_browser(
    const model::BrowserInfo& selected, const model::request::BrowserSpec& spec, const model::PortablePath& cache_dir) {
  chromium::ChromiumBackendOptions options;
  options.discovery = discovery_;
  options.cache_dir = cache_dir.str();
  options.browser_source = source_;
  // The doctor never installs: it probes what discovery selected.
  options.browser_installation = model::BrowserInstallationPolicy::ExistingOnly;
  model::request::BrowserSpec probe_spec = spec;
  if (selected.source == model::BrowserSource::Explicit && selected.executable_path) {
    probe_spec = model::request::BrowserSpec::executable(*selected.executable_path);
  }
  chromium::ChromiumBackend backend(std::move(options));
  auto handshake = co_await handshake_in_probe_page(backend, probe_spec);
  auto closed = co_await backend.close();
  if (!handshake) co_return handshake;
  if (!closed) co_return base::err(std::move(closed).error());
  co_return handshake;
}

BrowserService chromium_browser_service(const std::shared_ptr<RuntimeState>& runtime) {
  return BrowserService(runtime, std::make_shared<ChromiumDoctorPlatform>(runtime->discovery(), runtime->browser_source()));
}

}  // namespace kestrane::core
