// Shared by the benchmarks that run the whole engine: an engine over the test Chromium (the system build,
// nothing installed), its browser cache under `cache_dir`; requests as `kestrane capture` makes them.
#pragma once

#include <filesystem>

#include "core/engine/kestrane.hpp"
#include "model/policy/profile.hpp"
#include "testing/chromium.hpp"

namespace kestrane::bench {

inline model::Result<core::Kestrane> system_chromium_engine(const std::filesystem::path& cache_dir) {
  return core::KestraneBuilder()
      .browser_path(std::filesystem::path(testing::kChromiumExecutable))
      .browser_source(model::BrowserSourcePolicy::System)
      .browser_installation(model::BrowserInstallationPolicy::ExistingOnly)
      .cache_dir(cache_dir)
      .build();
}

// A request for `url` under the default profile, loopback admitted (the benchmarks' sites are local), to
// an in-memory artifact.
inline model::request::CaptureRequest local_default_request(const std::string& url) {
  auto builder = model::request::CaptureRequest::builder(url);
  model::request::CaptureRequest request = std::move(builder->request());
  model::policy::CaptureProfile::named("default")->apply_to(request);
  model::policy::NetworkRules rules;
  rules.allow_loopback = true;
  request.network = model::policy::NetworkPolicy::custom(rules);
  request.output = model::request::MemoryOutput{request.limits.artifact_bytes};
  return request;
}

}  // namespace kestrane::bench
