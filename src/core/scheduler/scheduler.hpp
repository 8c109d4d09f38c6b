// Batches and crawls: many captures through the capture service, at most `concurrency` at once,
// identified by request and plan digests, with an optional resume manifest that a later run of the
// same plan continues from. A capture that fails is an outcome of the run, never its error; the
// run's own errors (checks, digests, lease, manifest) end it without a partial result.
//
//   auto result = co_await SchedulerService(engine.runtime()).batch(std::move(request));
//
// Dropping a run before it returns asks every capture it started and that has not finished to
// cancel (a capture that claimed its commit finishes); what the manifest already holds stays.
// Thread safety: a SchedulerService is a handle on the runtime; each call runs on the caller's task
// and owns its state.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/runtime_state.hpp"
#include "model/result.hpp"
#include "model/schedule/runs.hpp"

namespace kestrane::core::scheduler {

inline constexpr std::size_t kMaximumBatchJobs = 100000;
inline constexpr std::uint16_t kMaximumCrawlDepth = 10000;

class SchedulerService {
 public:
  explicit SchedulerService(std::shared_ptr<RuntimeState> runtime) : runtime_(std::move(runtime)) {}

  // The runs hold their own reference to the runtime: a temporary service may end before they start.
  boost::asio::awaitable<model::Result<model::schedule::BatchResult>> batch(
      model::schedule::BatchRequest request) const {
    return run_batch(runtime_, std::move(request));
  }
  boost::asio::awaitable<model::Result<model::schedule::CrawlResult>> crawl(
      model::schedule::CrawlRequest request) const {
    return run_crawl(runtime_, std::move(request));
  }

 private:
  static boost::asio::awaitable<model::Result<model::schedule::BatchResult>> run_batch(
      std::shared_ptr<RuntimeState> runtime, model::schedule::BatchRequest request);
  static boost::asio::awaitable<model::Result<model::schedule::CrawlResult>> run_crawl(
      std::shared_ptr<RuntimeState> runtime, model::schedule::CrawlRequest request);

  std::shared_ptr<RuntimeState> runtime_;
};

// Schema, job count, identifiers, each request, and for a resumable batch empty credentials and a
// file output with conflict policy replace. The first failure, without details.
model::Result<void> validate_batch_jobs(const model::schedule::BatchRequest& request);

// Two jobs that would write one file, at least one of them replacing it ("kestrane.scheduler.output",
// naming both jobs), and a job writing the resume manifest or its lock ("kestrane.scheduler.resume_target").
// Looks at the output directories: run it on the blocking pool.
model::Result<void> validate_batch_outputs_blocking(const model::schedule::BatchRequest& request);

// A resumable batch whose manifest, every job recorded, could outgrow the manifest byte limit.
model::Result<void> validate_batch_manifest_size(const model::schedule::BatchRequest& request);

// The ids of the jobs without an outcome yet, in job order.
void refresh_batch_pending(std::vector<std::string>& pending, const model::schedule::BatchRequest& request,
                           std::span<const std::optional<model::schedule::ScheduledCaptureOutcome>> slots);

model::schedule::BatchResult batch_result(model::ContentDigest plan_sha256,
                                          std::vector<model::schedule::ScheduledCaptureOutcome> outcomes);

model::Result<void> validate_crawl_request(const model::schedule::CrawlRequest& request);

// A resumable crawl whose manifest would outgrow the manifest byte limit at its maximum page count
// even if every page had the shortest address it could have.
model::Result<void> validate_crawl_manifest_size(const model::schedule::CrawlRequest& request, const base::Url& seed);

model::schedule::CrawlResult crawl_result(model::ContentDigest plan_sha256,
                                          std::vector<model::schedule::CrawlPageOutcome> outcomes);

}  // namespace kestrane::core::scheduler
