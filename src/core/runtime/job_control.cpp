/*
 * Implements the terminal decision as an atomic compare-and-swap and the job deadline as a
 * mutex-guarded running-time budget. The budget is the time left (left_) plus, while no pause is
 * active, the point it started counting from (running_since_). pause() folds the elapsed time into
 * left_, resume() restarts the count, and start() and resume() wake any reached() waiters through
 * changed_.
 */
#include "core/runtime/job_control.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "async/race.hpp"
#include "base/time.hpp"

namespace kestrane::core {

namespace {
// Any stored value above 2 aborts the process instead of producing an enum value with no meaning.
TerminalDecision checked(std::uint8_t value) {
  if (value > 2) {
    std::fputs("internal error: entered unreachable code: terminal decision uses a closed value set\n", stderr);
    std::abort();
  }
  return static_cast<TerminalDecision>(value);
}
}  // namespace

TerminalDecision JobControl::decision() const { return checked(decision_.load()); }

TerminalDecision JobControl::try_decide(TerminalDecision to) {
  std::uint8_t expected = 0;
  // The exchange only succeeds from 0 (Open). On failure `expected` receives the current decision;
  // on success it stays 0, so Open tells the caller its decision was stored. For example, a call
  // with Cancel after Commit returns Commit and leaves Commit in place.
  decision_.compare_exchange_strong(expected, static_cast<std::uint8_t>(to));
  return checked(expected);
}

void JobControl::request_cancel() {
  // The token is cancelled both when this call stored Cancel and when Cancel was already decided;
  // only a claimed commit keeps it.
  if (try_decide(TerminalDecision::Cancel) != TerminalDecision::Commit) token_.cancel();
}

void JobDeadline::start(std::uint64_t limit_ms) {
  // Saturating conversion: a limit too large for the duration type becomes its maximum instead of
  // overflowing.
  const Clock::duration limit = base::saturating_millis<Clock::duration>(limit_ms);
  {
    std::lock_guard lock(mutex_);
    started_ = true;
    running_since_ = now_();
    left_ = limit;
  }
  // Notifying after the lock is released lets woken waiters re-read the state straight away.
  changed_.notify_waiters();
}

JobDeadline::Paused JobDeadline::pause() {
  std::lock_guard lock(mutex_);
  // Only the outermost pause, and only after start, takes away the time that has run; std::min
  // keeps left_ from going negative. Example: start(10000), 4 s of running, pause, and left_
  // becomes 6 s.
  if (paused_++ == 0 && started_) left_ -= std::min(left_, now_() - running_since_);
  return Paused(this);
}

void JobDeadline::resume() {
  {
    std::lock_guard lock(mutex_);
    // The last overlapping pause to end restarts the running count from now. Before start this
    // value is unused, because start() sets it again.
    if (--paused_ == 0) running_since_ = now_();
  }
  changed_.notify_waiters();
}

std::optional<JobDeadline::Clock::duration> JobDeadline::left_locked() const {
  if (!started_) return std::nullopt;
  if (paused_ > 0) return left_;
  // std::min clamps an overrun to zero, which is exactly the value passed() and reached() test
  // for.
  return left_ - std::min(left_, now_() - running_since_);
}

bool JobDeadline::passed() const {
  std::lock_guard lock(mutex_);
  const std::optional<Clock::duration> left = left_locked();
  return left && *left == Clock::duration::zero();
}

boost::asio::awaitable<void> JobDeadline::reached() const {
  for (;;) {
    // The waiter is registered before the state is read, so a start or resume that notifies
    // between the read and the wait is not missed.
    async::Notified ticket = changed_.register_waiter();
    std::optional<Clock::duration> left;
    bool running = false;
    {
      std::lock_guard lock(mutex_);
      left = left_locked();
      running = paused_ == 0;
    }
    if (left && *left == Clock::duration::zero()) co_return;
    // A limit beyond the timer's range is never reached.
    const Clock::time_point timer_now = Clock::now();
    // A deadline that is not started, is paused, or whose remaining time would overflow the timer
    // can only change through a notification. Otherwise the loop wakes on whichever comes first,
    // the real-time timer or a notification, and checks again.
    if (!left || !running || *left >= Clock::time_point::max() - timer_now) {
      co_await ticket.wait();
      continue;
    }
    (void)co_await async::with_deadline(timer_now + *left, ticket.wait());
  }
}

}  // namespace kestrane::core
