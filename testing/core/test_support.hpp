// Helpers for the runtime's own tests: an engine over the scripted fake browser on a real
// multi-threaded runtime, and scripted capture pipelines.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "core/capture_service/job.hpp"
#include "core/runtime/kestrane.hpp"
#include "testing/fake_browser.hpp"

namespace kestrane::core::test {

inline model::CaptureReceipt receipt_for(const model::CaptureId& id) {
  model::VerificationReport report;
  report.bytes = 42;
  return model::CaptureReceipt{2,
                               id,
                               {},
                               model::ReceiptArtifact{model::ReceiptArtifact::InMemory{model::ContentDigest(), {}}},
                               report,
                               {},
                               {},
                               {}};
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
  return model::KestraneError("kestrane.navigation.failed", model::ErrorStage::Navigation, std::move(message));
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
