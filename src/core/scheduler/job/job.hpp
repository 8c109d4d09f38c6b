// One capture of a batch or a crawl. job::run starts it through the capture service and waits for
// its terminal result, both raced against the run's token (the token wins a tie). A started capture
// is never abandoned: on cancellation it is asked to cancel (a capture that claimed its commit
// finishes) and its own result becomes the outcome. Dropping job::run before its outcome (the
// scheduler's operation was dropped) asks the capture to cancel in the same way.
//
//   ScheduledJob job{id, std::move(request), request_sha256, CaptureService(runtime), run_token};
//   model::schedule::ScheduledCaptureOutcome outcome = co_await job::run(std::move(job));
//
// Thread safety: a ScheduledJob is owned by the operation that runs it; job::run must run on a
// strand (a task of the runtime).
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation.hpp"
#include "core/capture_service/job.hpp"
#include "model/id/content_digest.hpp"
#include "model/request/request.hpp"
#include "model/result.hpp"
#include "model/schedule/runs.hpp"

namespace kestrane::core::scheduler {

struct ScheduledJob {
  std::string id;
  model::request::CaptureRequest request;
  model::ContentDigest request_sha256;
  CaptureService service;
  async::CancellationToken token;  // a clone of the run's token
};

inline constexpr std::uint32_t kMaximumConcurrency = 256;

// 1 to 256, else "kestrane.scheduler.concurrency".
model::Result<void> validate_concurrency(std::uint32_t concurrency);

// The outcome of a job cancelled before its capture started.
model::KestraneError scheduled_capture_cancelled();

namespace job {
// `succeeded` or `failed`, never an error of the run.
boost::asio::awaitable<model::schedule::ScheduledCaptureOutcome> run(ScheduledJob job);
}  // namespace job

}  // namespace kestrane::core::scheduler
