/*
 * Builds the browser doctor report: it reads the runtime's state, runs discovery through the
 * platform, and narrows the choice when the spec pins an executable or names a remote endpoint. It
 * then probes the selected browser for a collector handshake and fills the output, managed-cache,
 * configuration and network sections. The runtime supplies the default spec, cache directory,
 * lease snapshot and configuration. The platform supplies discovery, the remote probe, the
 * installed builds and the handshake. doctor calls probe_selected_browser only when the runtime is
 * open and a browser is selected, and it turns every failure into a recovery action, except a
 * custom backend's own doctor.
 */
#include "core/browser_service/browser_service.hpp"

#include <limits>

#include "async/blocking.hpp"
#include "core/browser_service/sections.hpp"

namespace kestrane::core {

using model::KestraneError;

// Rejects records the platform could not launch or attach before asking it. A remote selection
// needs an endpoint in the default spec, a local one needs an executable path, and a managed one
// also needs a revision. The Chromium platform dereferences each of these without checking.
boost::asio::awaitable<model::Result<collector_protocol::CollectorHandshake>> BrowserService::probe_selected_browser(
    const model::BrowserInfo& selected) const {
  const auto& spec = runtime_->default_browser();
  if (selected.source == model::BrowserSource::Remote) {
    if (!spec.remote_endpoint()) {
      co_return base::err(
          KestraneError("kestrane.browser.unavailable", "selected remote browser has no configured endpoint"));
    }
  } else {
    if (!selected.executable_path) {
      co_return base::err(
          KestraneError("kestrane.browser.executable", "selected local browser has no executable path"));
    }
    if (selected.source == model::BrowserSource::Managed && !selected.revision) {
      co_return base::err(KestraneError("kestrane.browser.install", "managed browser record omitted its revision"));
    }
  }
  // The spec and cache directory are passed on so the platform can resolve the remote endpoint or
  // lease the managed build.
  co_return co_await platform_->probe_browser(selected, spec, runtime_->cache_dir());
}

boost::asio::awaitable<model::Result<model::BrowserDoctorReport>> BrowserService::doctor() const {
  // A closed runtime still gets a report built from discovery alone: the pinning, remote and probe
  // steps below are skipped and readiness stays false.
  const bool closed = !runtime_->is_open();
  const auto& spec = runtime_->default_browser();
  // An open custom backend answers the whole doctor, and its result, an error included, is
  // returned unchanged.
  if (runtime_->custom_backend() && !closed) co_return co_await runtime_->backend()->doctor(spec);

  model::BrowserDoctorReport report;
  browser::DiscoveryResult discovery = co_await platform_->discover(runtime_->discovery());
  report.candidates = std::move(discovery.candidates);
  std::optional<model::BrowserInfo> selected = std::move(discovery.selected);
  // Set when a pinned executable or a remote endpoint could not be used. It outranks the spawn
  // refusal and the install advice in the recovery list below.
  std::optional<KestraneError> selection_error;

  // An engine pinned to one executable captures with that browser or none: a system or managed browser that
  // discovery found behind it must not make the report ready. Its probe failure is the selection error.
  if (spec.executable_path() && !closed && (!selected || selected->source != model::BrowserSource::Explicit)) {
    // Demotes the discovered choice to Compatible so that no candidate still claims Selected once
    // the selection is cleared.
    if (selected) {
      for (auto& c : report.candidates) {
        if (c.state == model::BrowserCandidateState::Selected) c.state = model::BrowserCandidateState::Compatible;
      }
    }
    selected.reset();
    // The first discovery error, when there is one, is taken as the reason the pinned executable
    // failed; otherwise a generic executable error is used.
    selection_error = discovery.errors.empty() ? KestraneError("kestrane.browser.executable",
                                                               "the configured browser executable could not be used")
                                               : discovery.errors.front();
  }

  // A configured endpoint overrides discovery and any pinned executable. Local candidate i becomes
  // Shadowed with priority i+1, which leaves 0 for the remote entry: two discovered candidates get
  // 1 and 2, and the remote is inserted in front with 0.
  if (spec.remote_endpoint() && !closed) {
    for (std::size_t i = 0; i < report.candidates.size(); ++i) {
      auto& c = report.candidates[i];
      c.state = model::BrowserCandidateState::Shadowed;
      c.reason_code = "kestrane.browser.shadowed_by_remote";
      // The priority saturates at the uint32 maximum instead of wrapping on an enormous list.
      c.priority = static_cast<std::uint32_t>(std::min<std::size_t>(i + 1, std::numeric_limits<std::uint32_t>::max()));
    }
    auto remote = co_await platform_->probe_remote_browser(*spec.remote_endpoint());
    // Cleared whatever the probe returned, so an unreachable remote leaves nothing selected even
    // when discovery found a local browser.
    selected.reset();
    if (remote) {
      model::BrowserCandidate c{*remote, model::BrowserCandidateState::Selected, "kestrane.browser.remote", 0, 0};
      report.candidates.insert(report.candidates.begin(), c);
      selected = std::move(*remote);
    } else {
      // The remote's error replaces any error recorded for a pinned executable.
      selection_error = std::move(remote).error();
    }
  }

  // Each candidate is annotated from the runtime's active-browser snapshot, which also counts
  // browsers held for captures.
  apply_active_leases(report.candidates, co_await runtime_->active_browser_snapshot());
  // The output check touches the filesystem, so it runs on the blocking pool. If that run fails, a
  // fallback marks the current directory as not writable.
  auto output = co_await async::run_blocking(output_capability);
  report.output = output ? std::move(*output) : model::OutputCapability{".", false, false, false, "kestrane.output.41"};

  // No browser may be started in this process: installing one would not help, so that cause is the advice.
  const KestraneError* refusal = discovery.spawn_refusal();
  // Only one primary action is chosen, in this order: closed runtime, selection error, spawn
  // refusal, then install advice when nothing is selected.
  if (closed) {
    report.recovery.push_back({"kestrane.runtime.closed", "Construct a new Kestrane handle.", "", {}});
  } else if (selection_error) {
    report.recovery.push_back({selection_error->code.str(), selection_error->message, "", {}});
  } else if (!selected && refusal) {
    report.recovery.push_back({refusal->code.str(), refusal->message, "", {}});
  } else if (!selected) {
    report.recovery.push_back(
        {"kestrane.browser.install", "Install the managed Chromium build.", "kestrane", {"browser", "install"}});
  }
  // After the install advice, or after the closed-runtime action, the first discovery error
  // follows with the same install command. A selection error or a refusal suppresses it.
  if (!selection_error && !selected && !refusal && !discovery.errors.empty()) {
    const auto& first = discovery.errors.front();
    report.recovery.push_back({first.code.str(), first.message, "kestrane", {"browser", "install"}});
  }

  // Constraints on the selected browser become recovery actions, and any one of them keeps the
  // report from being ready. In the tests a remote selection yields two.
  bool constrained = false;
  if (selected) {
    auto constraints = selected_browser_constraints(*selected);
    constrained = !constraints.empty();
    report.recovery.insert(report.recovery.end(), constraints.begin(), constraints.end());
  }

  // The section stays at the unprobed default unless a handshake arrives. A failed probe adds a
  // recovery action instead.
  report.collector = unprobed_capability_check();
  if (!closed && selected) {
    auto handshake = co_await probe_selected_browser(*selected);
    if (!handshake) {
      report.recovery.push_back(probe_recovery(*selected, handshake.error()));
    } else {
      // A handshake that arrived can still fail negotiation, for example on a different protocol
      // major. The check records it, and the negotiation error becomes a recovery action as well.
      auto [check, negotiation] = capability_check(*handshake);
      report.collector = std::move(check);
      if (negotiation) report.recovery.push_back(probe_recovery(*selected, *negotiation));
    }
  }
  // Ready requires all five: an open runtime, a selection, no constraints, a compatible collector
  // and a writable output directory.
  report.ready = !closed && selected && !constrained && report.collector.compatible && report.output.writable;

  report.managed_cache.cache_dir = runtime_->cache_dir().str();
  report.managed_cache.catalog_version = std::string(kCatalogVersionShown);
  // Listed regardless of the selection and after readiness is decided. Builds without a revision
  // are skipped, and a listing failure only adds a "browser list" action.
  auto installed = co_await platform_->installed_managed(runtime_->cache_dir());
  if (installed) {
    for (const auto& b : *installed) {
      if (b.revision) report.managed_cache.installed_revisions.push_back(*b.revision);
    }
  } else {
    report.recovery.push_back(
        {installed.error().code.str(), installed.error().message, "kestrane", {"browser", "list"}});
  }
  if (selected && selected->source == model::BrowserSource::Managed)
    report.managed_cache.selected_revision = selected->revision;

  report.configuration = effective_configuration(runtime_->effective_configuration(), runtime_->cache_dir().str(),
                                                 runtime_->browser_source(), runtime_->installation());
  report.network = network_summary(runtime_->network_policy());
  // Moved last because the sections above still read `selected`.
  report.selected = std::move(selected);
  co_return report;
}

}  // namespace kestrane::core
