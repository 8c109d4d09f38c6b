// Helpers for the runtime's own tests: an engine over the scripted fake browser on a real
// multi-threaded runtime, and scripted capture pipelines.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "async/runtime.hpp"
#include "base/json/value.hpp"
#include "core/capture_service/job.hpp"
#include "core/engine/kestrane.hpp"
#include "testing/fake_browser.hpp"

namespace kestrane::core::test {

// The texts of a JSON array detail (empty when absent).
inline std::vector<std::string> strings_of(const base::json::Value* value) {
  std::vector<std::string> out;
  if (!value) return out;
  for (const auto& item : *value->as_array()) out.push_back(*item.as_string());
  return out;
}

// Files in `dir` whose name starts with `prefix`.
inline int files_with_prefix(const std::filesystem::path& dir, std::string_view prefix) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    n += entry.path().filename().string().starts_with(prefix);
  return n;
}

inline model::CaptureReceipt receipt_for(const model::CaptureId& id) {
  model::VerificationReport report;
  report.bytes = 42;
  return model::CaptureReceipt{
      2,      id, {}, model::ReceiptArtifact{model::ReceiptArtifact::InMemory{model::ContentDigest(), {}}},
      report, {}, {}, {}};
}

// Moves a job through every working status up to "committing", as a pipeline does.
inline void walk_to_committing(JobState& job) {
  using S = model::CaptureStatus;
  for (auto s : {S::Validating, S::WaitingForBrowser, S::Navigating, S::WaitingForReadiness, S::Collecting,
                 S::ResolvingResources, S::Transforming, S::Encoding, S::Verifying, S::Committing}) {
    EXPECT_TRUE(job.transition(s));
  }
}

inline model::KestraneError pipeline_error(std::string message = "the page went away") {
  return model::KestraneError("kestrane.navigation.failed", std::move(message));
}

// An engine whose own backend (with the browser lock and recycling) is the fake.
inline KestraneBuilder fake_engine_builder(std::shared_ptr<testing::FakeBrowserBackend> backend) {
  KestraneBuilder builder;
  builder.cache_dir("/nonexistent/kestrane-test-cache").backend_factory([backend](const EngineBackendOptions&) {
    return std::static_pointer_cast<browser::BrowserBackend>(backend);
  });
  return builder;
}

inline model::request::CaptureRequest request_for(std::string url = "https://example.com/") {
  auto builder = model::request::CaptureRequest::builder(url);
  EXPECT_TRUE(builder);
  auto request = std::move(*builder).build();
  EXPECT_TRUE(request);
  request->verification = model::policy::VerificationMode::Static;
  return std::move(*request);
}

}  // namespace kestrane::core::test
