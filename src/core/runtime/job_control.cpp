#include "core/runtime/job_control.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "async/race.hpp"

namespace kestrane::core {

namespace {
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
  decision_.compare_exchange_strong(expected, static_cast<std::uint8_t>(to));
  return checked(expected);
}

void JobControl::request_cancel() {
  if (try_decide(TerminalDecision::Cancel) != TerminalDecision::Commit) token_.cancel();
}

void JobDeadline::start(std::uint64_t limit_ms) {
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max());
  const auto limit =
      std::chrono::milliseconds(std::min<std::uint64_t>(limit_ms, static_cast<std::uint64_t>(kLongest.count())));
  {
    std::lock_guard lock(mutex_);
    started_ = true;
    running_since_ = Clock::now();
    left_ = std::chrono::duration_cast<Clock::duration>(limit);
  }
  changed_.notify_waiters();
}

JobDeadline::Paused JobDeadline::pause() {
  std::lock_guard lock(mutex_);
  if (paused_++ == 0 && started_) left_ -= std::min(left_, Clock::now() - running_since_);
  return Paused(this);
}

void JobDeadline::resume() {
  {
    std::lock_guard lock(mutex_);
    if (--paused_ == 0) running_since_ = Clock::now();
  }
  changed_.notify_waiters();
}

std::optional<JobDeadline::Clock::time_point> JobDeadline::due_locked() const {
  if (!started_ || paused_ > 0) return std::nullopt;
  if (left_ >= Clock::time_point::max() - running_since_) return std::nullopt;
  return running_since_ + left_;
}

boost::asio::awaitable<void> JobDeadline::reached() const {
  for (;;) {
    async::Notified ticket = changed_.register_waiter();
    std::optional<Clock::time_point> due;
    {
      std::lock_guard lock(mutex_);
      due = due_locked();
    }
    if (!due) {
      co_await ticket.wait();
      continue;
    }
    if (Clock::now() >= *due) co_return;
    (void)co_await async::with_deadline(*due, ticket.wait());
  }
}

}  // namespace kestrane::core
