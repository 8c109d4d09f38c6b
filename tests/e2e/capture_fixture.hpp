// The fixture of the end-to-end captures: an engine over Debian's Chromium with loopback admitted, a test
// server, and helpers that run a capture and check an artifact offline.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/capture_service/capture.hpp"
#include "core/engine/kestrane.hpp"
#include "core/pipeline/offline_verification.hpp"
#include "document/artifact/verify.hpp"
#include "model/policy/profile.hpp"
#include "testing/chromium.hpp"
#include "testing/core/test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/e2e_support.hpp"
#include "tests/e2e/engine_fixture.hpp"

namespace kestrane::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::CaptureResult;
using model::request::CaptureRequest;

constexpr std::uint32_t kViewportWidth = 800;
constexpr std::uint32_t kViewportHeight = 600;

// Every record that was not embedded, with its error, for failure messages.
inline std::string failed_records(const model::ArtifactManifest& manifest) {
  std::string out;
  for (const auto& record : manifest.resource_records) {
    if (const auto* failed = std::get_if<model::FailedOutcome>(&record.outcome.value))
      out += record.requested_url.str() + ": " + failed->error.code.str() + " " + failed->error.message + "\n";
  }
  return out;
}

class CaptureE2eTest : public ::testing::Test, protected EngineFixture {
 protected:
  void SetUp() override {
    start_engine();
    serve_fidelity();
  }
  void TearDown() override { stop_engine(); }

  void serve_fidelity() { serve_fidelity_site(server); }

  // A request for `url` under the named profile, written to `destination`, loopback admitted.
  CaptureRequest request_for(const std::string& url, const std::string& profile, const fs::path& destination) {
    auto builder = CaptureRequest::builder(url);
    EXPECT_TRUE(builder);
    CaptureRequest request = std::move(builder->request());
    auto named = model::policy::CaptureProfile::named(profile);
    EXPECT_TRUE(named);
    named->apply_to(request);
    request.network = loopback_policy();
    request.environment.viewport = {kViewportWidth, kViewportHeight, 1};
    request.limits.duration = 60000;
    request.output = model::request::FileOutput{model::PortablePath(destination.string())};
    return request;
  }

  struct Run {
    CaptureResult result;
    std::vector<std::string> events;  // JSON of every event, in sequence order
    std::vector<std::string> types;
  };

  Run capture(CaptureRequest request, std::function<void(const core::CaptureJob&)> while_running = {}) {
    auto service = engine_->capture_service();
    auto job = kestrane::testing::run_awaitable(rt, service.start(std::move(request)));
    if (!job) return {base::err(job.error()), {}, {}};
    if (while_running) while_running(*job);
    Run run{kestrane::testing::run_awaitable(rt, job->result()), {}, {}};
    auto events = job->events();
    std::optional<core::CaptureEvent> e;
    while (events.poll(e) == core::CaptureEvents::Poll::Ready) {
      run.events.push_back(e->to_json());
      run.types.emplace_back(e->type());
    }
    return run;
  }

  // Loads the artifact offline in a fresh page of the engine and returns what the browser saw of the
  // network; the server must see nothing meanwhile.
  void expect_offline_silence(const std::string& bytes, const CaptureRequest& request) {
    server.clear_log();
    auto static_report = document::verify_static(bytes);
    ASSERT_TRUE(static_report) << static_report.error();
    auto job =
        std::make_shared<core::JobState>(model::CaptureId::generate(std::chrono::system_clock::now()),
                                         std::make_shared<core::JobControl>(async::CancellationToken()), nullptr);
    auto report = kestrane::testing::run_awaitable(
        rt, core::pipeline::verify_offline(engine_->runtime(), job, request, bytes, *static_report));
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->network_requests, 0u);
    EXPECT_TRUE(server.requests().empty()) << server.requests().front().target;
  }

  static std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  testing::TempDir out{"kestrane-e2e-out-"};
};

}  // namespace kestrane::e2e
