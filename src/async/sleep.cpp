/*
 * Turns a deadline or a duration into a steady_timer wait on the current coroutine's executor.
 * sleep_for saturates now plus duration, so a huge duration cannot wrap into the past.
 */
#include "async/sleep.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/time.hpp"

namespace kestrane::async {

boost::asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> sleep_for(Clock::duration duration) {
  co_await sleep_until(base::saturating_deadline(Clock::now(), duration));
}

}  // namespace kestrane::async
