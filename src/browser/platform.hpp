// The machine-facing half of the browser service: what the browser doctor and the managed-build
// operations ask of the browser stack (discovery, the remote browser's identity, a collector handshake
// in a browser launched or attached just for it, and the managed cache). The service's own logic
// (report assembly, removal rules) stays independent of the stack that answers. The Chromium
// implementation is chromium::ChromiumBrowserPlatform.
//
// Thread safety: every method may be called from any thread, concurrently; each call uses its own
// connection, browser process and lease. Reference arguments must stay alive until the call completes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/url/url.hpp"
#include "browser/records.hpp"
#include "collector_protocol/messages.hpp"
#include "model/browser/browser_info.hpp"
#include "model/path/portable_path.hpp"
#include "model/request/browser_spec.hpp"
#include "model/result.hpp"

namespace kestrane::browser {

class BrowserPlatform {
 public:
  virtual ~BrowserPlatform() = default;

  // Never fails as a whole: every failure is one of the result's errors.
  virtual boost::asio::awaitable<DiscoveryResult> discover(const DiscoverySettings& settings) = 0;
  // Resolve, connect, "Browser.getVersion", close: the remote browser's identity.
  virtual boost::asio::awaitable<model::Result<model::BrowserInfo>> probe_remote_browser(const base::Url& endpoint) = 0;
  // The managed builds installed in `cache_dir`, already probed, highest revision first.
  virtual boost::asio::awaitable<model::Result<std::vector<model::BrowserInfo>>> installed_managed(
      const model::PortablePath& cache_dir) = 0;
  // Attaches to (remote) or launches (local, with the managed cache's lock and lease for a managed
  // build) the selected browser, performs the collector handshake in a probe page, and closes what it
  // started; the rule of operation_with_cleanup joins the two results.
  virtual boost::asio::awaitable<model::Result<collector_protocol::CollectorHandshake>> probe_browser(
      const model::BrowserInfo& selected, const model::request::BrowserSpec& spec,
      const model::PortablePath& cache_dir) = 0;

  // --- managed builds ---
  // The processes sharing the cache that hold a lease on `revision` (stale markers are cleared on the
  // way), counted under the cache's cross-process lock.
  virtual boost::asio::awaitable<model::Result<std::uint32_t>> managed_active_leases(
      const model::PortablePath& cache_dir, const std::string& revision) = 0;
  // Installs `revision` (default: the catalog's) into the cache.
  virtual boost::asio::awaitable<model::Result<model::BrowserInfo>> install_managed(
      const model::PortablePath& cache_dir, std::optional<std::string> revision) = 0;
  // Removes an installed build from the cache; `force` also removes one that fails its check.
  virtual boost::asio::awaitable<model::Result<void>> remove_managed(const model::PortablePath& cache_dir,
                                                                     std::string revision, bool force) = 0;
};

}  // namespace kestrane::browser
