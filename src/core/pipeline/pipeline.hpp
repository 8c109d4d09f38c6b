// The capture pipeline driver: the body of one capture job. It takes a validated request from
// validating to committing, in a fixed order: output writer and URL validation, the capture page, frame
// capture, document transform and artifact encoding, static and (when asked) offline verification, and
// the commit, claimed through the job's terminal decision just before the staged artifact is installed:
// before the claim a cancellation wins, after it the commit completes. It emits "capture.started",
// "browser.ready", "transform.started", "artifact.encoding" and "verification.started"; the job task
// records the outcome (succeeded, or finish_failed_job).
//
//   KestraneBuilder().pipeline(pipeline::run_pipeline)   // the engine's default
//
// Thread safety: one run is one task (the job task); it observes the job's token, which any thread may
// cancel.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/capture_service/progress.hpp"
#include "core/runtime/runtime_state.hpp"
#include "model/manifest/manifest.hpp"
#include "model/receipt/receipt.hpp"
#include "model/request/request.hpp"

namespace kestrane::core::pipeline {

inline constexpr std::string_view kGeneratorName = "Kestrane";
inline constexpr std::string_view kGeneratorVersion = "0.0.6";

boost::asio::awaitable<model::Result<model::CaptureReceipt>> run_pipeline(std::shared_ptr<RuntimeState> runtime,
                                                                          std::shared_ptr<JobProgress> job,
                                                                          model::request::CaptureRequest request);

}  // namespace kestrane::core::pipeline
