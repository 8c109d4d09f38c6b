// The capture policies as diagnostics show them: the fields their tables mark as shown, as dynamic
// objects (keys in declared order; the diagnostics bundle writes them in byte order). Kept apart from
// the policy headers, which nearly every file includes, since only the diagnostics recorder needs them.
#pragma once

#include "base/json/value.hpp"
#include "model/policy/content.hpp"
#include "model/policy/environment.hpp"
#include "model/policy/limits.hpp"
#include "model/policy/network.hpp"
#include "model/policy/readiness.hpp"

namespace kestrane::model::policy {

// No selector; the allowed roots as their count ("allowedFileRootCount").
base::json::Value shown_fields(const ContentPolicy& content);
// The user agent as its kind alone ("override" or "browser-default").
base::json::Value shown_fields(const BrowserEnvironment& environment);
// Every limit.
base::json::Value shown_fields(const CaptureLimits& limits);
// The kind, and the rules of a custom policy.
base::json::Value shown_fields(const NetworkPolicy& policy);
// Every readiness field.
base::json::Value shown_fields(const ReadinessPolicy& readiness);

}  // namespace kestrane::model::policy
