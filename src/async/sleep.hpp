// Timers as awaitables, without pulling timer headers into every user.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace kestrane::async {

using Clock = std::chrono::steady_clock;

// Completes after `duration`; throws boost::system::system_error(operation_aborted) on
// per-operation cancellation. A duration past the clock's last instant waits until then (for ever).
boost::asio::awaitable<void> sleep_for(Clock::duration duration);
boost::asio::awaitable<void> sleep_until(Clock::time_point deadline);

}  // namespace kestrane::async
