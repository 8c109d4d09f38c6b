// The doctor's platform over the Chromium stack: discovery with the managed cache, the remote probe,
// the installed managed builds, and a collector handshake in a probe page of a browser launched (or
// attached) just for it and closed afterwards. The doctor never uses the browser the runtime holds
// for captures.
//
//   auto report = co_await chromium_browser_service(engine.runtime()).doctor();
//
// Thread safety: every method may be called from any thread, concurrently; each call uses its own
// connection, browser process and lease. The platform must outlive its calls (launches read files on
// its blocking pool).
#pragma once

#include <chrono>
#include <memory>

#include "async/blocking_pool.hpp"
#include "chromium/managed/catalog.hpp"
#include "chromium/transport/client.hpp"
#include "core/browser_service/browser_service.hpp"

namespace kestrane::core {

inline constexpr std::chrono::seconds kCollectorProbeDeadline{10};

// Opens a throw-away probe page on `client`, performs the collector handshake there and closes the
// page, all within 10 s ("kestrane.browser.cdp_timeout" past it). Does not negotiate and does not
// close the connection.
boost::asio::awaitable<model::Result<collector_protocol::CollectorHandshake>> probe_cdp_client(const chromium::CdpClient& client);

class ChromiumDoctorPlatform final : public DoctorPlatform {
 public:
  // `catalog` (the trusted managed catalog) must outlive the platform.
  explicit ChromiumDoctorPlatform(const chromium::managed::Catalog* catalog = &chromium::managed::Catalog::builtin());

  boost::asio::awaitable<chromium::DiscoveryResult> discover(const chromium::ChromiumDiscovery& settings) override;
  boost::asio::awaitable<model::Result<model::BrowserInfo>> probe_remote_browser(const base::Url& endpoint) override;
  boost::asio::awaitable<model::Result<std::vector<model::BrowserInfo>>> installed_managed(
      const model::PortablePath& cache_dir) override;
  // Remote: resolve, connect, probe, close. Local: for a managed build its lease (held until the
  // browser is closed), a headless launch without extra arguments, the probe, the browser's close.
  boost::asio::awaitable<model::Result<collector_protocol::CollectorHandshake>> probe_browser(
      const model::BrowserInfo& selected, const model::request::BrowserSpec& spec,
      const model::PortablePath& cache_dir) override;

 private:
  const chromium::managed::Catalog* catalog_;
  std::unique_ptr<async::BlockingPool> blocking_ =
      std::make_unique<async::BlockingPool>(1, std::nullopt, "kestrane-doctor");
};

// The engine's browser service over the Chromium platform.
BrowserService chromium_browser_service(const std::shared_ptr<RuntimeState>& runtime);

}  // namespace kestrane::core
