// ManagedBrowserManager: installs catalog revisions into the managed browser cache and lists the
// installed ones. An installation counts only when its directory exists, its metadata matches the
// catalog and its executable reports exactly the catalog's version.
//
//   ManagedBrowserManager manager(cache_dir);
//   KESTRANE_CO_TRY_ASSIGN(model::BrowserInfo info, co_await manager.install(std::nullopt));
//
// Thread safety: const operations on immutable state; any thread, concurrently. An install holds the
// cache lock for its whole run, so installs of one cache never interleave, in one process or several.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chromium/discovery/discovery.hpp"
#include "chromium/http/http_client.hpp"
#include "chromium/managed/catalog.hpp"
#include "chromium/managed/leases.hpp"
#include "model/browser/browser_info.hpp"
#include "model/result.hpp"

namespace kestrane::chromium::managed {

inline constexpr std::uint64_t kInstallerByteLimit = 268435456;
inline constexpr std::string_view kInstallerUserAgent = "kestrane/0.0.6";

// Nothing (not installed), the probed browser, or why the installation is unusable.
using ProbedEntry = std::optional<model::BrowserInfo>;
boost::asio::awaitable<model::Result<ProbedEntry>> probe_entry(std::string cache_dir, const CatalogEntry& entry,
                                                               std::string catalog_version);

class ManagedBrowserManager final : public InstalledManagedBrowsers {
 public:
  // `catalog` must outlive the manager. `connector` routes download connections (tests).
  explicit ManagedBrowserManager(std::string cache_dir, const Catalog* catalog = &Catalog::builtin(),
                                 std::shared_ptr<const http::HttpConnector> connector = nullptr)
      : cache_dir_(std::move(cache_dir)), catalog_(catalog), connector_(std::move(connector)) {}

  const std::string& cache_dir() const { return cache_dir_; }
  const Catalog& catalog() const { return *catalog_; }

  // Installs `revision` (default: the catalog's current one), or returns the valid installation.
  boost::asio::awaitable<model::Result<model::BrowserInfo>> install(std::optional<std::string> revision) const;
  // The installed builds of the current platform, highest revision first.
  boost::asio::awaitable<model::Result<std::vector<model::BrowserInfo>>> installed() const;
  boost::asio::awaitable<model::Result<std::vector<model::BrowserInfo>>> installed(
      const model::PortablePath& cache_dir) override;
  // Under the cache lock: refuses a revision other processes lease, checks the installation, renames
  // it to a fresh ".kestrane-browser-trash-XXXXXX" name, flushes the cache directory and deletes the
  // trash on the current blocking pool. With `force`, an installation that is present but fails its
  // check is removed instead of refused.
  boost::asio::awaitable<model::Result<void>> remove(std::string revision, bool force = false) const;

 private:
  std::string cache_dir_;
  const Catalog* catalog_;
  std::shared_ptr<const http::HttpConnector> connector_;
};

// A lease on the installed build of `revision` for a browser about to run from it: under the cache
// lock, the catalog entry, the installation's presence and validity, a count that clears stale
// markers, then this run's marker. The lock is released before returning; the lease is held until
// the browser has been closed.
boost::asio::awaitable<model::Result<ManagedBrowserLease>> lease_installed(const std::string& cache_dir,
                                                                           const Catalog& catalog,
                                                                           const std::string& revision);

}  // namespace kestrane::chromium::managed
