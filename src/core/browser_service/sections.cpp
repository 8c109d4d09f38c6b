#include "core/browser_service/sections.hpp"

#include <fcntl.h>

#include <algorithm>

#include "storage/fs/ops.hpp"
#include "base/utf8.hpp"
#include "collector_protocol/negotiation.hpp"

namespace kestrane::core {

namespace fs = storage::fs;

model::OutputCapability output_capability() {
  model::OutputCapability out;
  auto cwd = fs::current_dir();
  out.directory = cwd && base::is_utf8(*cwd) ? *cwd : ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto suffix = fs::random_chars(6);
    if (!suffix) {
      out.reason_code = "kestrane.output." + std::to_string(static_cast<int>(suffix.error().kind()));
      return out;
    }
    const std::string probe = fs::join(out.directory, ".kestrane-doctor-" + *suffix);
    auto fd = fs::open(probe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd) {
      (void)fs::unlink(probe);
      out.writable = out.atomic_create = out.atomic_replace = true;
      return out;
    }
    if (fd.error().kind() == fs::IoKind::AlreadyExists && attempt + 1 < 100) continue;
    out.reason_code = "kestrane.output." + std::to_string(static_cast<int>(fd.error().kind()));
    return out;
  }
  return out;
}

model::NetworkPolicySummary network_summary(const model::policy::NetworkPolicy& policy) {
  using Kind = model::policy::NetworkPolicy::Kind;
  model::NetworkPolicySummary s;
  s.policy = std::string(model::policy::to_string(policy.kind()));
  s.revalidates_redirects = true;
  switch (policy.kind()) {
    case Kind::Standard:
      s.permits_loopback_initial_origin = true;
      break;
    case Kind::Server:
      break;
    case Kind::Unrestricted:
      s.permits_loopback_initial_origin = s.permits_private_addresses = true;
      break;
    case Kind::Custom:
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
  auto add_default = [&entries](std::string field, base::json::Value value) {
    const bool present = std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.field == field; });
    if (!present) entries.push_back({std::move(field), std::move(value), model::ConfigProvenance::Default, false});
  };
  add_default("browser.cacheDir", base::json::Value(cache_dir));
  add_default("browser.source", base::json::Value(model::to_string(source)));
  add_default("browser.installation",
              base::json::Value(installation == model::BrowserInstallationPolicy::InstallManaged ? "install-managed"
                                                                                                : "existing-only"));
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.field < b.field; });
  return entries;
}

std::vector<model::RecoveryAction> selected_browser_constraints(const model::BrowserInfo& selected) {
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
  if (!snapshot.first) return;
  for (auto& c : candidates) {
    if (c.browser == *snapshot.first) c.active_leases = std::max(c.active_leases, snapshot.second);
  }
}

model::CapabilityCheck unprobed_capability_check() {
  model::CapabilityCheck c;
  c.host_version = std::string(kHostVersionText);
  return c;
}

std::pair<model::CapabilityCheck, std::optional<model::KestraneError>> capability_check(
    const collector_protocol::CollectorHandshake& handshake) {
  model::CapabilityCheck c = unprobed_capability_check();
  for (auto cap : handshake.available_capabilities.members()) c.capabilities.emplace_back(collector_protocol::wire_name(cap));
  for (auto cap : handshake.requested_capabilities.minus(handshake.available_capabilities).members()) {
    c.missing_capabilities.emplace_back(collector_protocol::wire_name(cap));
  }
  c.peer_version = std::to_string(handshake.protocol.major) + "." + std::to_string(handshake.protocol.minor);
  auto negotiated = collector_protocol::negotiate_protocol(handshake, collector_protocol::kHostProtocolMajor, collector_protocol::kHostProtocolMinor,
                                                 collector_protocol::kProbeChunkLimit);
  c.compatible = negotiated.has_value();
  if (!negotiated) return {std::move(c), std::move(negotiated).error()};
  return {std::move(c), std::nullopt};
}

model::RecoveryAction probe_recovery(const model::BrowserInfo& selected, const model::KestraneError& error) {
  const bool remote = selected.source == model::BrowserSource::Remote;
  if (!remote && error.code.str().starts_with("kestrane.browser.")) {
    return {error.code.str(), error.message, "kestrane", {"browser", "install"}};
  }
  const char* suffix = remote ? " Check the remote CDP permissions for isolated contexts and Runtime evaluation."
                              : " Reinstall Kestrane from one release and run doctor again.";
  return {error.code.str(), error.message + suffix, "", {}};
}

}  // namespace kestrane::core
