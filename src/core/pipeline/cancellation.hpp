// Status moves and cancellation checks shared by every stage of a capture. Each detected
// cancellation is reported as the one error "kestrane.runtime.cancelled" / "capture cancellation
// requested" (capture_cancelled_error).
//
//   KESTRANE_CO_TRY(co_await transition(*job, CaptureStatus::Navigating));
//   KESTRANE_CO_TRY_ASSIGN(auto outcome, co_await cancellable(token, page.navigate_page(...)));
//
// Thread safety: free functions; they run on the job's task. The token may be cancelled from any
// thread at any time; these only observe it.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation.hpp"
#include "async/race.hpp"
#include "core/capture_service/progress.hpp"
#include "model/event/capture_status.hpp"
#include "model/result.hpp"

namespace kestrane::core::pipeline {

// "kestrane.runtime.cancelled" / "capture cancellation requested".
model::KestraneError capture_cancelled_error();

// The cancellation error when `token` is cancelled.
model::Result<void> check_cancelled(const async::CancellationToken& token);

// Token check, the job's move, one yield to the scheduler, token check again: a cancellation that
// arrives during the yield fails the call although the status has moved.
boost::asio::awaitable<model::Result<void>> transition(JobProgress& job, model::CaptureStatus status);

// Races `step` against `token`, the token looked at first: a token already cancelled never starts
// the step; a token that fires first drops the step unfinished. Otherwise the step's own result.
template <class T>
boost::asio::awaitable<model::Result<T>> cancellable(async::CancellationToken token,
                                                     boost::asio::awaitable<model::Result<T>> step) {
  if (token.is_cancelled()) co_return base::err(capture_cancelled_error());
  auto out = co_await async::race_cancel(token, std::move(step));
  if (!out) co_return base::err(capture_cancelled_error());
  co_return std::move(*out);
}

}  // namespace kestrane::core::pipeline
