/*
 * Builds the single cancellation error, checks a token against it, and moves a job's status
 * between two token checks that are separated by one yield to the executor.
 */
#include "core/pipeline/cancellation.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrane::core::pipeline {

model::KestraneError capture_cancelled_error() {
  return model::KestraneError("kestrane.runtime.cancelled", "capture cancellation requested");
}

model::Result<void> check_cancelled(const async::CancellationToken& token) {
  if (token.is_cancelled()) return base::err(capture_cancelled_error());
  return {};
}

boost::asio::awaitable<model::Result<void>> transition(JobProgress& job, model::CaptureStatus status) {
  const async::CancellationToken& token = job.control()->token();
  KESTRANE_CO_TRY(check_cancelled(token));
  KESTRANE_CO_TRY(job.transition(status));
  // Posting to the coroutine's own executor suspends once, so other queued handlers run before the
  // token is read again; a cancel seen then fails the call after the status has already moved.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_return check_cancelled(token);
}

}  // namespace kestrane::core::pipeline
