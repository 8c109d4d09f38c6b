/*
 * Builds the browser doctor's report sections: the output directory check, a network policy
 * summary, the effective configuration with browser defaults, constraints for a remote browser,
 * lease counts merged into candidates, and the recovery action for a failed probe. Only
 * output_capability reaches outside its arguments; the others are pure functions of their inputs.
 */
#include "core/browser_service/sections.hpp"

#include <algorithm>

namespace kestrane::core {

model::OutputCapability output_capability() { return browser::check_output_directory(); }

// Redirect revalidation is reported for every kind; Standard permits only a loopback initial
// origin, Server neither flag, Unrestricted both, and Custom copies its rules, while unset flags
// keep the summary's defaults.
model::NetworkPolicySummary network_summary(const model::policy::NetworkPolicy& policy) {
  using Kind = model::policy::NetworkPolicy::Kind;
  model::NetworkPolicySummary s;
  s.policy = std::string(model::policy::to_string(policy.kind()));
  s.revalidates_redirects = true;
  switch (policy.kind()) {
    case Kind::Standard: s.permits_loopback_initial_origin = true; break;
    case Kind::Server: break;
    case Kind::Unrestricted: s.permits_loopback_initial_origin = s.permits_private_addresses = true; break;
    case Kind::Custom:
      // A Custom policy is expected to carry rules here.
      s.permits_loopback_initial_origin = policy.rules()->allow_loopback;
      s.permits_private_addresses = policy.rules()->allow_private;
      break;
  }
  return s;
}

std::vector<model::EffectiveConfigValue> effective_configuration(std::vector<model::EffectiveConfigValue> entries,
                                                                 const std::string& cache_dir,
                                                                 model::BrowserSourcePolicy source,
                                                                 model::BrowserInstallationPolicy installation) {
  // A default is added only when no entry has that field, so any value the engine supplied wins.
  auto add_default = [&entries](std::string field, base::json::Value value) {
    const bool present = std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.field == field; });
    if (!present) entries.push_back({std::move(field), std::move(value), model::ConfigProvenance::Default, false});
  };
  add_default("browser.cacheDir", base::json::Value(cache_dir));
  add_default("browser.source", base::json::Value(model::to_string(source)));
  // Every policy other than InstallManaged is shown as "existing-only".
  add_default("browser.installation",
              base::json::Value(installation == model::BrowserInstallationPolicy::InstallManaged ? "install-managed"
                                                                                                 : "existing-only"));
  // Stable sorting keeps entries that share a field in the order the engine gave them.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.field < b.field; });
  return entries;
}

std::vector<model::RecoveryAction> selected_browser_constraints(const model::BrowserInfo& selected) {
  // Only a remote browser carries constraints; both actions have no command.
  if (selected.source != model::BrowserSource::Remote) return {};
  return {
      {"kestrane.input.remote_network_policy",
       "Remote CDP supports only the unrestricted network policy because the endpoint does not declare trusted "
       "proxy enforcement. Use an Kestrane-owned browser when capture requires address policy enforcement.",
       "",
       {}},
      {"kestrane.browser.offline_verifier_unavailable",
       "Browser-backed offline verification requires an Kestrane-owned browser because the remote endpoint does "
       "not declare trusted proxy enforcement.",
       "",
       {}},
  };
}

void apply_active_leases(std::vector<model::BrowserCandidate>& candidates,
                         const std::pair<std::optional<model::BrowserInfo>, std::uint32_t>& snapshot) {
  // With no running browser the counts stay as they are.
  if (!snapshot.first) return;
  for (auto& c : candidates) {
    // Taking the maximum means a cache count of 2 with 5 live contexts shows 5, while a cache
    // count of 7 stays 7.
    if (c.browser == *snapshot.first) c.active_leases = std::max(c.active_leases, snapshot.second);
  }
}

model::RecoveryAction probe_recovery(const model::BrowserInfo& selected, const model::KestraneError& error) {
  const bool remote = selected.source == model::BrowserSource::Remote;
  // What keeps a browser from starting here is this machine's to mend, not a browser's, and no other build
  // would start either: a profile that cannot be made (a TMPDIR too long for the browser's socket, a full
  // disk), or children this process may not supervise. The message is the advice.
  if (error.code == "kestrane.browser.profile" || error.code == "kestrane.browser.containment") {
    return {error.code.str(), error.message, "", {}};
  }
  // A local browser's other failures point to the install command; a remote browser's browser
  // errors fall through to the remote advice below.
  if (!remote && error.code.str().starts_with("kestrane.browser.")) {
    return {error.code.str(), error.message, "kestrane", {"browser", "install"}};
  }
  // Any remaining error keeps its message, with advice appended for its source.
  const char* suffix = remote ? " Check the remote CDP permissions for isolated contexts and Runtime evaluation."
                              : " Reinstall Kestrane from one release and run doctor again.";
  return {error.code.str(), error.message + suffix, "", {}};
}

}  // namespace kestrane::core
