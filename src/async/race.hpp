// Biased races against a cancellation token or a deadline.
//
//   std::optional<Page> page = co_await race_cancel(job_token, open_page());
//   if (!page) ...  // cancelled
//
// The token is looked at before the operation starts (a cancelled token never starts it). After
// that, the side that finishes first on the strand wins: a value the operation produced first is
// returned even if the token is cancelled by then, so nothing it consumed (a channel value) is lost.
// Whichever side loses is cancelled and awaited before the race returns, so nothing of it outlives
// the race; a receive cancelled this way consumes nothing. An operation that fails loses to a
// token or deadline that is also ready; otherwise its exception propagates. A value finished after
// the other side won is discarded: results should own what they hold (guards, permits), so a
// discarded result releases it.
// Both sides run on the caller's executor, which must be a strand (or single-threaded).
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/cancellation.hpp"
#include "async/sleep.hpp"

namespace kestrane::async {

namespace detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
boost::asio::awaitable<std::optional<Stored<T>>> boxed(boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::optional<std::monostate>(std::in_place);
  } else {
    T value = co_await std::move(op);
    co_return std::optional<T>(std::move(value));
  }
}

// Runs `guard` and `op` side by side; the first to finish cancels the other. Returns op's
// value when op finished first (or at all, with `result_first`), nothing when the guard won.
template <class T>
boost::asio::awaitable<std::optional<Stored<T>>> guarded(boost::asio::awaitable<void> guard,
                                                         boost::asio::awaitable<T> op, bool result_first = false) {
  namespace asio = boost::asio;
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto guard_op = asio::co_spawn(ex, std::move(guard), asio::deferred);
  auto work_op = asio::co_spawn(ex, boxed(std::move(op)), asio::deferred);
  auto outcome = co_await asio::experimental::make_parallel_group(std::move(guard_op), std::move(work_op))
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const bool op_first = std::get<0>(outcome)[0] == 1;
  std::exception_ptr guard_error = std::get<1>(outcome);
  std::exception_ptr op_error = std::get<2>(outcome);
  if (!op_error && (op_first || result_first)) co_return std::move(std::get<3>(outcome));
  if (!guard_error) co_return std::nullopt;
  if (op_error) std::rethrow_exception(op_error);
  co_return std::move(std::get<3>(outcome));
}

}  // namespace detail

// The operation's value, or nothing when the token was (or became) cancelled.
template <class T>
boost::asio::awaitable<std::optional<T>> race_cancel(CancellationToken token, boost::asio::awaitable<T> op) {
  if (token.is_cancelled()) co_return std::nullopt;
  co_return co_await detail::guarded(token.cancelled(), std::move(op));
}

// true when the operation finished, false when the token won.
inline boost::asio::awaitable<bool> race_cancel(CancellationToken token, boost::asio::awaitable<void> op) {
  if (token.is_cancelled()) co_return false;
  auto out = co_await detail::guarded(token.cancelled(), std::move(op));
  co_return out.has_value();
}

// Like race_cancel, but an operation that finishes with a value keeps it even when the token won
// first and the operation did not stop (an outcome that must not be lost, such as a commit).
template <class T>
boost::asio::awaitable<std::optional<T>> race_cancel_result_first(CancellationToken token,
                                                                  boost::asio::awaitable<T> op) {
  if (token.is_cancelled()) co_return std::nullopt;
  co_return co_await detail::guarded(token.cancelled(), std::move(op), true);
}

// The operation's value, or nothing when `guard` finished first (an event that makes the operation moot).
template <class T>
boost::asio::awaitable<std::optional<T>> race_guard(boost::asio::awaitable<void> guard, boost::asio::awaitable<T> op) {
  co_return co_await detail::guarded(std::move(guard), std::move(op));
}

// The operation's value, or nothing when `duration` passed first.
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(Clock::duration duration, boost::asio::awaitable<T> op) {
  co_return co_await detail::guarded(sleep_for(duration), std::move(op));
}

// true when the operation finished in time.
inline boost::asio::awaitable<bool> with_timeout(Clock::duration duration, boost::asio::awaitable<void> op) {
  auto out = co_await detail::guarded(sleep_for(duration), std::move(op));
  co_return out.has_value();
}

// The operation's value, or nothing when `deadline` came first.
template <class T>
boost::asio::awaitable<std::optional<T>> with_deadline(Clock::time_point deadline, boost::asio::awaitable<T> op) {
  co_return co_await detail::guarded(sleep_until(deadline), std::move(op));
}

// true when the operation finished before `deadline`.
inline boost::asio::awaitable<bool> with_deadline(Clock::time_point deadline, boost::asio::awaitable<void> op) {
  auto out = co_await detail::guarded(sleep_until(deadline), std::move(op));
  co_return out.has_value();
}

}  // namespace kestrane::async
