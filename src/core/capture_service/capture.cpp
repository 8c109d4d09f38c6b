/*
 * Runs a configured capture request through CaptureService, either handing back the pending job or
 * writing to a file and awaiting the result.
 */
#include "core/capture_service/capture.hpp"

namespace kestrane::core {

boost::asio::awaitable<model::Result<PendingCapture>> Capture::start() const {
  auto job = co_await CaptureService(runtime_).start(request_);
  if (!job) co_return base::err(std::move(job).error());
  co_return PendingCapture(std::move(*job));
}

// Replaces any earlier output; after the result arrives, the pending object's destructor asks the
// job to cancel.
boost::asio::awaitable<CaptureResult> Capture::save(std::string path) {
  request_.output = model::request::FileOutput{model::PortablePath(std::move(path)), conflict_};
  auto pending = co_await start();
  if (!pending) co_return base::err(std::move(pending).error());
  co_return co_await pending->result();
}

}  // namespace kestrane::core
