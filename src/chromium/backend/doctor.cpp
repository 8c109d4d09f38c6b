// The backend's doctor: which browser would be used, whether it runs the in-page collector, which
// managed builds are installed, and whether the working directory takes new files.
#include "browser/doctor.hpp"
#include "chromium/backend/backend.hpp"
#include "chromium/backend/doctor.hpp"
#include "chromium/backend/platform.hpp"
#include "chromium/managed/manager.hpp"
#include "chromium/page/chromium_page.hpp"
#include "model/id/capture_id.hpp"

namespace kestrane::chromium {

namespace asio = boost::asio;
using model::BrowserInfo;
using model::KestraneError;
using model::request::BrowserSpec;

// Builds a recovery action from the error's code (as a string) and message only; the third field
// is left as an empty string and the last is value-initialized.
model::RecoveryAction recovery_action(const KestraneError& error) {
  return model::RecoveryAction{error.code.str(), error.message, "", {}};
}

namespace {

// Common shape for the three selection kinds, so that the report-filling code after the switch
// does not care which kind produced the candidates, errors and selection.
struct DiscoveryStep {
  std::vector<model::BrowserCandidate> candidates;
  std::vector<KestraneError> errors;
  std::optional<BrowserInfo> selected;
};

}  // namespace

// Acquires a headless lease for `selection` under a freshly generated capture id. It then opens a
// page limited to one frame with the standard resource limits and runs the handshake there; the
// handshake also closes the page. It returns the first element of the capability check for the
// peer. Every step's failure returns early through the try macros, so the caller gets either a
// check or the first error.
asio::awaitable<model::Result<model::CapabilityCheck>> ChromiumBackend::probe_collector(const BrowserSpec& selection) {
  browser::BrowserAcquireRequest request;
  request.capture_id = model::CaptureId::generate(std::chrono::system_clock::now()).str();
  request.browser = selection;
  request.headless = true;
  // Nothing in this function cancels this token, so the lease acquisition runs to completion or
  // failure.
  async::CancellationToken never;
  KESTRANE_CO_TRY_ASSIGN(ChromiumBrowserLease lease, co_await acquire_lease(request, never));
  browser::BrowserContextRequest probe_page;
  probe_page.maximum_frames = 1;
  probe_page.resource_limits = browser::ResourceObservationLimits::standard();
  KESTRANE_CO_TRY_ASSIGN(std::unique_ptr<page::ChromiumPage> page, co_await lease.create_page(probe_page));
  KESTRANE_CO_TRY_ASSIGN(collector_protocol::CollectorHandshake peer,
                         co_await handshake_in_probe_page(std::move(page)));
  co_return browser::capability_check(peer).first;
}

// Fills the report in a fixed order: discovery for the selection kind, the collector probe (only
// when a browser was selected), the managed cache listing, then the output directory check. A
// failure at any stage becomes a recovery entry rather than ending the report, so the report is
// always returned.
browser::Task<model::BrowserDoctorReport> ChromiumBackend::doctor(const BrowserSpec& selection) {
  model::BrowserDoctorReport report;
  managed::ManagedBrowserManager manager(options_.cache_dir, options_.catalog, options_.connector);

  DiscoveryStep step;
  switch (selection.kind()) {
    case BrowserSpec::Kind::Auto: {
      // Auto discovery is handed the manager built above, so it can consult the managed cache as
      // well as the configured locations.
      DiscoveryResult found = co_await options_.discovery.discover(&manager);
      step = {std::move(found.candidates), std::move(found.errors), std::move(found.selected)};
      break;
    }
    case BrowserSpec::Kind::Executable: {
      // A fresh discovery limited to the explicit path plus the configured system locations;
      // passing nullptr gives it no managed manager.
      ChromiumDiscovery discovery;
      discovery.explicit_path = *selection.executable_path();
      discovery.system_locations = options_.discovery.system_locations;
      DiscoveryResult found = co_await discovery.discover(nullptr);
      step = {std::move(found.candidates), std::move(found.errors), std::move(found.selected)};
      break;
    }
    case BrowserSpec::Kind::Remote: {
      auto identity = co_await probe_remote_identity(*selection.remote_endpoint());
      // A failed remote attach leaves `selected` empty, which also skips the collector probe
      // below.
      if (!identity) {
        step.errors.push_back(std::move(identity).error());
        break;
      }
      model::BrowserCandidate candidate;
      candidate.browser = std::move(identity).value();
      candidate.state = model::BrowserCandidateState::Selected;
      candidate.reason_code = "kestrane.browser.remote";
      step.selected = candidate.browser;
      step.candidates.push_back(std::move(candidate));
      break;
    }
  }
  report.selected = step.selected;
  report.candidates = std::move(step.candidates);
  for (const auto& error : step.errors) report.recovery.push_back(recovery_action(error));

  // Stays unprobed when nothing was selected or when the probe fails; in the failing case the
  // error is added to recovery instead.
  report.collector = browser::unprobed_capability_check();
  if (report.selected) {
    // The probe resolves the browser again from the original `selection` through acquire_lease,
    // not from `report.selected`.
    auto probed = co_await probe_collector(selection);
    if (probed) {
      report.collector = std::move(probed).value();
    } else {
      report.recovery.push_back(recovery_action(probed.error()));
    }
  }

  // The managed listing runs for every selection kind; installed entries without a revision are
  // skipped.
  auto installed = co_await manager.installed();
  if (installed) {
    for (const auto& info : installed.value()) {
      if (info.revision) report.managed_cache.installed_revisions.push_back(*info.revision);
    }
  } else {
    report.recovery.push_back(recovery_action(installed.error()));
  }
  report.managed_cache.cache_dir = options_.cache_dir;
  // Only a managed selection reports its revision as the selected one; system, explicit or remote
  // browsers leave it unset.
  if (report.selected && report.selected->source == model::BrowserSource::Managed) {
    report.managed_cache.selected_revision = report.selected->revision;
  }
  report.managed_cache.catalog_version = options_.catalog->version;

  report.output = check_output_directory();
  report.network = model::NetworkPolicySummary{"standard", true, false, true};
  // Ready requires all three of these: a selected browser, a compatible collector and a writable
  // working directory.
  report.ready = report.selected.has_value() && report.collector.compatible && report.output.writable;
  co_return report;
}

}  // namespace kestrane::chromium
