#include "core/scheduler/job/job.hpp"

#include <fmt/format.h>

#include "async/race.hpp"
#include "core/capture_service/capture.hpp"

namespace kestrane::core::scheduler {

using model::KestraneError;
using model::schedule::FailedCapture;
using model::schedule::ScheduledCaptureOutcome;
using model::schedule::SucceededCapture;

model::Result<void> validate_concurrency(std::uint32_t concurrency) {
  if (concurrency >= 1 && concurrency <= kMaximumConcurrency) return {};
  return base::err(KestraneError("kestrane.scheduler.concurrency",
                                 fmt::format("scheduler concurrency must be between 1 and {}", kMaximumConcurrency)));
}

KestraneError scheduled_capture_cancelled() {
  return KestraneError("kestrane.runtime.cancelled", "scheduled capture was cancelled");
}

namespace {

// The started job is held by a PendingCapture from the moment it exists, so a start that finishes
// after the token won (its value discarded) or a run dropped mid-way asks the capture to cancel.
boost::asio::awaitable<model::Result<PendingCapture>> start_pending(CaptureService service,
                                                                    model::request::CaptureRequest request) {
  auto started = co_await service.start(std::move(request));
  if (!started) co_return base::err(std::move(started).error());
  co_return PendingCapture(std::move(*started));
}

ScheduledCaptureOutcome outcome_of(const ScheduledJob& job, CaptureResult result) {
  if (result) return {SucceededCapture{job.id, job.request_sha256, std::move(*result)}};
  return {FailedCapture{job.id, job.request_sha256, std::move(result).error()}};
}

}  // namespace

namespace job {

boost::asio::awaitable<ScheduledCaptureOutcome> run(ScheduledJob job) {
  auto start = start_pending(job.service, std::move(job.request));
  std::optional<model::Result<PendingCapture>> started = co_await async::race_cancel(job.token, std::move(start));
  if (!started)
    co_return ScheduledCaptureOutcome{FailedCapture{job.id, job.request_sha256, scheduled_capture_cancelled()}};
  if (!*started)
    co_return ScheduledCaptureOutcome{FailedCapture{job.id, job.request_sha256, std::move(*started).error()}};
  PendingCapture pending = std::move(**started);
  started.reset();

  std::optional<CaptureResult> result = co_await async::race_cancel(job.token, pending.result());
  if (!result) {
    // Open or cancel: the capture's token is cancelled; commit: it finishes by itself.
    pending.job().request_cancel();
    CaptureResult own = co_await pending.result();
    result.emplace(std::move(own));
  }
  std::move(pending).release();
  co_return outcome_of(job, std::move(*result));
}

}  // namespace job

}  // namespace kestrane::core::scheduler
