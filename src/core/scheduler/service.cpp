// The capture service's entries into the scheduler.
#include "core/capture_service/job.hpp"
#include "core/scheduler/scheduler.hpp"

namespace kestrane::core {

// Not coroutines: the scheduler's runs take their own reference to the runtime before this returns.
boost::asio::awaitable<model::Result<model::schedule::BatchResult>> CaptureService::batch(
    model::schedule::BatchRequest request) const {
  return scheduler::SchedulerService(runtime_).batch(std::move(request));
}

boost::asio::awaitable<model::Result<model::schedule::CrawlResult>> CaptureService::crawl(
    model::schedule::CrawlRequest request) const {
  return scheduler::SchedulerService(runtime_).crawl(std::move(request));
}

}  // namespace kestrane::core
