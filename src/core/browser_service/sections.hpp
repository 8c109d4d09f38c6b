// The browser doctor's report sections computed from the engine's settings and the local machine,
// and the recovery action of a failed probe. None of them fails.
//
// Thread safety: plain functions without shared state; output_capability touches the file system
// (call it from a blocking context).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "browser/doctor.hpp"
#include "collector_protocol/messages.hpp"
#include "model/browser/browser_info.hpp"
#include "model/policy/network.hpp"
#include "model/report/doctor.hpp"
#include "model/result.hpp"

namespace kestrane::core {

inline constexpr std::string_view kCatalogVersionShown = "2026-07-27";

// Can the current directory take new files (the check the backend's doctor makes too).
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

// The doctor steps shared with the backend's own doctor.
using browser::capability_check;
using browser::kHostVersionText;
using browser::operation_with_cleanup;
using browser::unprobed_capability_check;

// The recovery action for a failed probe or negotiation of the selected browser ("kestrane.browser.containment",
// a launch refused in this process, without a command).
model::RecoveryAction probe_recovery(const model::BrowserInfo& selected, const model::KestraneError& error);

}  // namespace kestrane::core
