// The browser doctor's report sections computed from the engine's settings and the local machine,
// and the collector section made from a handshake. None of them fails.
//
// Thread safety: plain functions without shared state; output_capability touches the file system
// (call it from a blocking context).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "model/browser/browser_info.hpp"
#include "model/policy/network.hpp"
#include "model/report/doctor.hpp"
#include "model/result.hpp"
#include "collector_protocol/messages.hpp"

namespace kestrane::core {

inline constexpr std::string_view kCatalogVersionShown = "2026-07-27";
inline constexpr std::string_view kHostVersionText = "1.5";

// Can the current directory take new files: one exclusive creation of ".kestrane-doctor-XXXXXX",
// removed at once; on failure "kestrane.output.{n}" with the I/O error kind's number.
model::OutputCapability output_capability();
model::NetworkPolicySummary network_summary(const model::policy::NetworkPolicy& policy);
// The engine's entries plus defaults for "browser.cacheDir", "browser.source" and
// "browser.installation" where missing, sorted stably by field.
std::vector<model::EffectiveConfigValue> effective_configuration(std::vector<model::EffectiveConfigValue> entries,
                                                                 const std::string& cache_dir,
                                                                 model::BrowserSourcePolicy source,
                                                                 model::BrowserInstallationPolicy installation);
// The two actions every remote browser carries; none for the others.
std::vector<model::RecoveryAction> selected_browser_constraints(const model::BrowserInfo& selected);
// Candidates equal to the running browser get at least its count of contexts in use.
void apply_active_leases(std::vector<model::BrowserCandidate>& candidates,
                         const std::pair<std::optional<model::BrowserInfo>, std::uint32_t>& snapshot);

// The collector section when no handshake was obtained.
model::CapabilityCheck unprobed_capability_check();
// The section for a handshake, and the negotiation's error when it refused the handshake.
std::pair<model::CapabilityCheck, std::optional<model::KestraneError>> capability_check(
    const collector_protocol::CollectorHandshake& handshake);
// The operation's error first; the clean-up's only when the operation succeeded.
template <class T>
model::Result<T> operation_with_cleanup(model::Result<T> operation, model::Result<void> cleanup) {
  if (!operation) return operation;
  if (!cleanup) return base::err(std::move(cleanup).error());
  return operation;
}
// The recovery action for a failed probe or negotiation of the selected browser.
model::RecoveryAction probe_recovery(const model::BrowserInfo& selected, const model::KestraneError& error);

}  // namespace kestrane::core
