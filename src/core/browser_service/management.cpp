// The browser service's managed-build operations: listing with lease counts, installation and
// removal.
#include <limits>

#include "core/browser_service/browser_service.hpp"
#include "core/browser_service/sections.hpp"

namespace kestrane::core {

namespace asio = boost::asio;
using model::KestraneError;

// Fails when the runtime is closed, when discovery refuses, or when listing installed builds or
// reading a lease count fails; otherwise returns discovered candidates followed by installed
// managed builds that discovery did not report.
asio::awaitable<model::Result<std::vector<model::BrowserCandidate>>> BrowserService::list_candidates() const {
  if (!runtime_->is_open()) co_return base::err(runtime_closed_error());
  browser::DiscoveryResult discovery = co_await platform_->discover(runtime_->discovery());
  // Without it the list would look like a machine with no browser.
  if (const KestraneError* refusal = discovery.spawn_refusal()) co_return base::err(*refusal);
  std::vector<model::BrowserCandidate> candidates = std::move(discovery.candidates);
  KESTRANE_CO_TRY_ASSIGN(std::vector<model::BrowserInfo> installed,
                         co_await platform_->installed_managed(runtime_->cache_dir()));
  for (auto& info : installed) {
    bool listed = false;
    // A build counts as listed only when its whole BrowserInfo equals a candidate's browser, not
    // just its revision.
    for (const auto& c : candidates) listed = listed || c.browser == info;
    if (listed) continue;
    // Priority is the build's position in the list: with three discovered candidates, the first
    // added build gets 3 and the next 4, clamped to the largest uint32 on overflow.
    const std::size_t position = candidates.size();
    const auto priority =
        static_cast<std::uint32_t>(std::min<std::size_t>(position, std::numeric_limits<std::uint32_t>::max()));
    // Added as Compatible with zero leases; the loop below fills in the real count.
    candidates.push_back(
        {std::move(info), model::BrowserCandidateState::Compatible, "kestrane.browser.compatible", priority, 0});
  }
  for (auto& c : candidates) {
    // Only managed builds that have a revision get a per-revision lease count from the cache
    // directory; other candidates keep what discovery gave them.
    if (c.browser.source != model::BrowserSource::Managed || !c.browser.revision) continue;
    KESTRANE_CO_TRY_ASSIGN(c.active_leases,
                           co_await platform_->managed_active_leases(runtime_->cache_dir(), *c.browser.revision));
  }
  // The running browser's context count can only raise a candidate's count, never lower it.
  apply_active_leases(candidates, co_await runtime_->active_browser_snapshot());
  co_return candidates;
}

asio::awaitable<model::Result<model::BrowserInfo>> BrowserService::install_browser(
    std::optional<std::string> revision) const {
  if (!runtime_->is_open()) co_return base::err(runtime_closed_error());
  // With no revision given, the choice of build is left to the platform.
  co_return co_await platform_->install_managed(runtime_->cache_dir(), std::move(revision));
}

// Checks run in a fixed order: discovery, installed listing, target lookup, live leases,
// selection, and only then a shutdown of the idle target and the removal.
asio::awaitable<model::Result<void>> BrowserService::remove(std::string revision, bool force) const {
  if (!runtime_->is_open()) co_return base::err(runtime_closed_error());
  browser::DiscoveryResult discovery = co_await platform_->discover(runtime_->discovery());
  // Whether another browser could replace the target is unknown then.
  if (const KestraneError* refusal = discovery.spawn_refusal()) co_return base::err(*refusal);
  auto installed = co_await platform_->installed_managed(runtime_->cache_dir());
  if (!installed) {
    // An installation that fails its check cannot be selected or running; --force removes it.
    if (!force) co_return base::err(std::move(installed).error());
    // The platform is always told to force here, since the listing that would locate the target
    // failed.
    co_return co_await platform_->remove_managed(runtime_->cache_dir(), std::move(revision), true);
  }
  std::optional<model::BrowserInfo> target;
  // The first installed build whose revision equals the argument exactly is the target.
  for (const auto& info : *installed) {
    if (info.revision && *info.revision == revision) {
      target = info;
      break;
    }
  }
  if (!target) {
    co_return base::err(
        KestraneError("kestrane.browser.install", "managed browser revision `" + revision + "` is not installed"));
  }
  // Selection compares the whole BrowserInfo, so a discovered browser with the same revision but
  // other fields is not the target.
  const bool selected = discovery.selected && *discovery.selected == *target;
  auto [active, contexts] = co_await runtime_->active_browser_snapshot();
  const bool runs_target = active && active->source == model::BrowserSource::Managed && active->revision == revision;
  // Live context leases block removal even with force.
  if (runs_target && contexts != 0) {
    co_return base::err(KestraneError("kestrane.browser.active", "managed browser revision `" + revision + "` has " +
                                                                     std::to_string(contexts) +
                                                                     " active browser context leases")
                            .with_detail("revision", revision)
                            .with_detail("activeLeases", contexts));
  }
  if (selected) {
    if (!force) {
      co_return base::err(
          KestraneError("kestrane.browser.active",
                        "managed browser revision `" + revision + "` is selected and requires `--force` for removal")
              .with_detail("revision", revision));
    }
    // Removing the selected build also needs some discovered candidate that differs from the
    // target; a candidate's state is not checked.
    bool other = false;
    for (const auto& c : discovery.candidates) other = other || !(c.browser == *target);
    if (!other) {
      co_return base::err(KestraneError("kestrane.browser.unavailable",
                                        "the selected managed browser cannot be removed until another compatible "
                                        "browser is available")
                              .with_detail("revision", revision)
                              .with_detail("recoveryCommand", "install a compatible system browser"));
    }
  }
  // The runtime still runs the target with no contexts, so it is closed before the files are
  // removed; a failed close stops the removal.
  if (runs_target) KESTRANE_CO_TRY(co_await runtime_->close_idle_browser());
  co_return co_await platform_->remove_managed(runtime_->cache_dir(), std::move(revision), force);
}

}  // namespace kestrane::core
