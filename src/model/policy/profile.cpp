/*
 * Builds the built-in capture profiles by name and copies a profile's policies onto a capture
 * request, carrying over an in-memory output cap.
 */
#include "model/policy/profile.hpp"

#include <string>

#include "model/request/request.hpp"

namespace kestrane::model::policy {

// Each name builds on the one before it. "strict" is default with missing resources failing, and
// "server" is strict plus the server network policy, so a change to the strict step also reaches
// server. Any other name is an error.
Result<CaptureProfile> CaptureProfile::named(std::string_view name) {
  CaptureProfile profile;
  if (name == "default") return profile;
  profile.content.missing_resources = MissingResourcePolicy::Fail;
  if (name == "strict") return profile;
  if (name == "server") {
    profile.network = NetworkPolicy::server();
    return profile;
  }
  return base::err(
      KestraneError("kestrane.config.profile", "capture profile `" + std::string(name) + "` is undefined"));
}

void CaptureProfile::apply_to(request::CaptureRequest& request) const {
  auto* memory = std::get_if<request::MemoryOutput>(&request.output);
  // This must be computed before limits is overwritten. Only a memory output whose cap equalled
  // the old artifact limit follows the new limit; a cap set to any other value stays.
  const bool tied = memory != nullptr && memory->max_bytes == request.limits.artifact_bytes;
  request.readiness = readiness;
  request.environment = environment;
  request.content = content;
  request.network = network;
  request.limits = limits;
  request.verification = verification;
  if (tied) memory->max_bytes = limits.artifact_bytes;
}

}  // namespace kestrane::model::policy
