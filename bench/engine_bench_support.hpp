// Shared by the benchmarks that run the whole engine: an engine over the test Chromium (the system build,
// nothing installed), its browser cache under `cache_dir`.
#pragma once

#include <filesystem>

#include "core/engine/kestrane.hpp"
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

}  // namespace kestrane::bench
