// The browser service's platform over the Chromium stack: discovery with the managed cache, the remote
// probe, the managed builds, and a collector handshake in a probe page of a browser launched (or
// attached) just for it and closed afterwards. The doctor never uses the browser the runtime holds
// for captures.
//
// Thread safety: every method may be called from any thread, concurrently; each call uses its own
// connection, browser process and lease. The platform must outlive its calls (launches read files on
// its blocking pool).
#pragma once

#include <chrono>
#include <memory>

#include "async/blocking_pool.hpp"
#include "browser/platform.hpp"
#include "chromium/managed/catalog.hpp"
#include "chromium/transport/client.hpp"

namespace kestrane::chromium {

namespace page {
class ChromiumPage;
}

inline constexpr std::chrono::seconds kCollectorProbeDeadline{10};

// Opens a throw-away probe page on `client`, performs the collector handshake there and closes the
// page, all within 10 s ("kestrane.browser.cdp_timeout" past it). Does not negotiate and does not
// close the connection.
boost::asio::awaitable<model::Result<collector_protocol::CollectorHandshake>> probe_cdp_client(const CdpClient& client);

// The collector handshake in a freshly created probe page, then the page's close (its error counts
// only when the handshake succeeded).
boost::asio::awaitable<model::Result<collector_protocol::CollectorHandshake>> handshake_in_probe_page(
    std::unique_ptr<page::ChromiumPage> page);

// Attaches to the remote browser at `endpoint` and closes that connection again: its identity.
boost::asio::awaitable<model::Result<model::BrowserInfo>> probe_remote_identity(const base::Url& endpoint);

class ChromiumBrowserPlatform final : public browser::BrowserPlatform {
 public:
  // `catalog` (the trusted managed catalog) must outlive the platform.
  explicit ChromiumBrowserPlatform(const managed::Catalog* catalog = &managed::Catalog::builtin());

  boost::asio::awaitable<browser::DiscoveryResult> discover(const browser::DiscoverySettings& settings) override;
  boost::asio::awaitable<model::Result<model::BrowserInfo>> probe_remote_browser(const base::Url& endpoint) override;
  boost::asio::awaitable<model::Result<std::vector<model::BrowserInfo>>> installed_managed(
      const model::PortablePath& cache_dir) override;
  // Remote: resolve, connect, probe, close. Local: for a managed build its lease (held until the
  // browser is closed), a headless launch without extra arguments, the probe, the browser's close.
  boost::asio::awaitable<model::Result<collector_protocol::CollectorHandshake>> probe_browser(
      const model::BrowserInfo& selected, const model::request::BrowserSpec& spec,
      const model::PortablePath& cache_dir) override;

  boost::asio::awaitable<model::Result<std::uint32_t>> managed_active_leases(const model::PortablePath& cache_dir,
                                                                             const std::string& revision) override;
  boost::asio::awaitable<model::Result<model::BrowserInfo>> install_managed(
      const model::PortablePath& cache_dir, std::optional<std::string> revision) override;
  boost::asio::awaitable<model::Result<void>> remove_managed(const model::PortablePath& cache_dir, std::string revision,
                                                             bool force) override;

 private:
  const managed::Catalog* catalog_;
  std::unique_ptr<async::BlockingPool> blocking_ =
      std::make_unique<async::BlockingPool>(1, std::nullopt, "kestrane-doctor");
};

}  // namespace kestrane::chromium
