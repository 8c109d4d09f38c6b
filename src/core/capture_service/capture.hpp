// The facade's capture builder: a request configured with the engine's profile, then started or
// saved. A started job is held by a PendingCapture, whose release requests the job's cancellation
// (a job that has claimed its commit is left to finish).
//
//   auto capture = engine.capture("https://example.com/");
//   capture->request().verification = model::policy::VerificationMode::Static;
//   auto receipt = co_await capture->save("page.html");
//
// Thread safety: a Capture and a PendingCapture are owned by one caller.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/capture_service/job.hpp"

namespace kestrane::core {

class PendingCapture {
 public:
  explicit PendingCapture(CaptureJob job) : job_(std::move(job)) {}
  PendingCapture(PendingCapture&& other) noexcept : job_(std::move(other.job_)) { other.job_.reset(); }
  PendingCapture& operator=(PendingCapture&&) = delete;
  ~PendingCapture() {
    if (job_) job_->request_cancel();
  }

  const CaptureJob& job() const { return *job_; }
  boost::asio::awaitable<CaptureResult> result() const { return job_->result(); }
  // Hands the job back without asking it to cancel (its result has been taken).
  CaptureJob release() && {
    CaptureJob job = std::move(*job_);
    job_.reset();
    return job;
  }

 private:
  std::optional<CaptureJob> job_;
};

class Capture {
 public:
  Capture(model::request::CaptureRequest request, std::shared_ptr<RuntimeState> runtime)
      : request_(std::move(request)), runtime_(std::move(runtime)) {}

  model::request::CaptureRequest& request() { return request_; }
  const model::request::CaptureRequest& request() const { return request_; }
  // The conflict policy a later save to a path uses ("fail" at first).
  Capture& conflict(model::policy::ConflictPolicy policy) {
    conflict_ = policy;
    return *this;
  }
  model::policy::ConflictPolicy conflict() const { return conflict_; }

  // Starts the configured request as a job.
  boost::asio::awaitable<model::Result<PendingCapture>> start() const;
  // Targets a file at `path` with the capture's conflict policy, starts, and waits for the result.
  boost::asio::awaitable<CaptureResult> save(std::string path);

 private:
  model::request::CaptureRequest request_;
  std::shared_ptr<RuntimeState> runtime_;
  model::policy::ConflictPolicy conflict_ = model::policy::ConflictPolicy::Fail;
};

}  // namespace kestrane::core
