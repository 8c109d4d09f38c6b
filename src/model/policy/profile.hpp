// Capture profiles: named, complete sets of capture policies ("default", "strict", "server").
#pragma once

#include <string_view>

#include "model/policy/content.hpp"
#include "model/policy/environment.hpp"
#include "model/policy/limits.hpp"
#include "model/policy/network.hpp"
#include "model/policy/readiness.hpp"
#include "model/result.hpp"

namespace kestrane::model::request {
struct CaptureRequest;
}

namespace kestrane::model::policy {

struct CaptureProfile {
  ReadinessPolicy readiness = ReadinessPolicy::standard();
  BrowserEnvironment environment;
  ContentPolicy content;
  NetworkPolicy network;
  CaptureLimits limits;
  VerificationMode verification = VerificationMode::Offline;

  // The built-in profile of exactly this name, or "kestrane.config.profile".
  static Result<CaptureProfile> named(std::string_view name);

  // Overwrites the request's readiness, environment, content, network, limits and verification. An
  // in-memory cap that was tied to the old artifact limit follows the new one.
  void apply_to(request::CaptureRequest& request) const;

  friend bool operator==(const CaptureProfile&, const CaptureProfile&) = default;
};

}  // namespace kestrane::model::policy
