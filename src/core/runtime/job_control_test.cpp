/*
 * Tests JobDeadline against a clock the test moves by hand, so every expectation is exact to the
 * nanosecond. Each pause scenario returns the running time it expects to be left, and a shared
 * helper then checks that passed() flips exactly at that point. Other tests check that reached()
 * completes once the limit is used up, that it re-checks on start and at the end of a pause, and
 * that it is woken by its real timer.
 */
#include "core/runtime/job_control.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "async/test_support.hpp"

namespace kestrane::core {
namespace {

using namespace std::chrono_literals;
using async::test::run_until_idle;

// A clock that moves only when the test moves it.
struct DrivenClock {
  // The driven clock starts one hour after the clock's epoch.
  JobDeadline::Clock::time_point now{std::chrono::hours(1)};
  JobDeadline::Now source() {
    return [this] { return now; };
  }
};

// Moves the clock to just before the limit and then onto it.
void expect_passes_after(DrivenClock& clock, const JobDeadline& deadline, JobDeadline::Clock::duration left) {
  // Checks that passed() is false 1 ns before the expected limit and true exactly on it.
  EXPECT_FALSE(deadline.passed());
  clock.now += left - 1ns;
  EXPECT_FALSE(deadline.passed()) << "1 ns before the limit";
  clock.now += 1ns;
  EXPECT_TRUE(deadline.passed());
}

struct PauseCase {
  std::string name;
  // Drives the clock and the deadline, and returns the running time still left at its end.
  std::function<JobDeadline::Clock::duration(DrivenClock&, JobDeadline&)> script;
};

TEST(JobDeadlineTest, OnlyRunningTimeCountsAgainstTheLimit) {
  // Expected remaining times, from a 10 s limit: a pause after 4 s leaves 6 s; two pauses each
  // after 3 s of running leave 4 s; overlapping pauses that start at 2 s leave 8 s, because the 1
  // s between them is already paused; starting while paused leaves the full 10 s.
  const std::vector<PauseCase> cases{
      {"not started",
       [](DrivenClock& clock, JobDeadline& deadline) {
         clock.now += 1000h;
         EXPECT_FALSE(deadline.passed());
         deadline.start(10000);
         return JobDeadline::Clock::duration(10s);
       }},
      {"a pause stops the clock",
       [](DrivenClock& clock, JobDeadline& deadline) {
         deadline.start(10000);
         clock.now += 4s;
         {
           auto paused = deadline.pause();
           clock.now += 1000h;
           EXPECT_FALSE(deadline.passed());
         }
         return JobDeadline::Clock::duration(6s);
       }},
      {"two pauses in a row",
       [](DrivenClock& clock, JobDeadline& deadline) {
         deadline.start(10000);
         for (int i = 0; i < 2; ++i) {
           clock.now += 3s;
           auto paused = deadline.pause();
           clock.now += 1000h;
         }
         return JobDeadline::Clock::duration(4s);
       }},
      {"overlapping pauses: the clock runs again when the last goes",
       [](DrivenClock& clock, JobDeadline& deadline) {
         deadline.start(10000);
         clock.now += 2s;
         std::optional<JobDeadline::Paused> first(deadline.pause());
         clock.now += 1s;
         std::optional<JobDeadline::Paused> second(deadline.pause());
         clock.now += 1000h;
         first.reset();
         clock.now += 1000h;
         EXPECT_FALSE(deadline.passed()) << "still paused by the second";
         second.reset();
         return JobDeadline::Clock::duration(8s);
       }},
      {"paused before the start",
       [](DrivenClock& clock, JobDeadline& deadline) {
         {
           auto paused = deadline.pause();
           deadline.start(10000);
           clock.now += 1000h;
           EXPECT_FALSE(deadline.passed());
         }
         return JobDeadline::Clock::duration(10s);
       }},
      {"a limit beyond the clock's range",
       [](DrivenClock& clock, JobDeadline& deadline) {
         // The largest millisecond count saturates to the duration's maximum, so 1000 h later
         // almost all of it is still left.
         deadline.start(std::numeric_limits<std::uint64_t>::max());
         clock.now += 1000h;
         EXPECT_FALSE(deadline.passed());
         return JobDeadline::Clock::duration::max() - JobDeadline::Clock::duration(1000h);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrivenClock clock;
    JobDeadline deadline(clock.source());
    const JobDeadline::Clock::duration left = c.script(clock, deadline);
    // Only realistic remainders are walked to their limit; the saturated case is skipped.
    if (left < 10000h) expect_passes_after(clock, deadline, left);
  }
}

TEST(JobDeadlineTest, APauseAfterTheLimitPassedDoesNotTakeItBack) {
  DrivenClock clock;
  JobDeadline deadline(clock.source());
  deadline.start(1000);
  clock.now += 2s;
  // Pausing after the limit clamps the remaining time to zero, so it stays passed and reached()
  // returns without waiting.
  auto paused = deadline.pause();
  EXPECT_TRUE(deadline.passed());
  boost::asio::io_context ctx;
  auto reached = async::test::start(ctx, deadline.reached());
  run_until_idle(ctx);
  EXPECT_TRUE(reached.succeeded());
}

TEST(JobDeadlineTest, AWaiterLooksAgainWhenTheDeadlineStartsOrAPauseEnds) {
  DrivenClock clock;
  JobDeadline deadline(clock.source());
  boost::asio::io_context ctx;
  // Before start, reached() has nothing to time, so it waits for a notification.
  auto reached = async::test::start(ctx, deadline.reached());
  run_until_idle(ctx);
  EXPECT_FALSE(reached.done()) << "not started";

  deadline.start(3600 * 1000);
  run_until_idle(ctx);
  EXPECT_FALSE(reached.done());
  {
    auto paused = deadline.pause();
    clock.now += 1000h;
    run_until_idle(ctx);
    EXPECT_FALSE(reached.done()) << "paused";
  }
  run_until_idle(ctx);
  EXPECT_FALSE(reached.done()) << "an hour left";

  // The whole hour runs out; the waiter's timer is real time, so the end of a pause is what tells it.
  clock.now += 1h;
  { auto paused = deadline.pause(); }
  run_until_idle(ctx);
  EXPECT_TRUE(reached.succeeded());

  // start() may be called again; a limit of 0 is reached immediately, with no waiting at all.
  deadline.start(0);
  auto again = async::test::start(ctx, deadline.reached());
  run_until_idle(ctx);
  EXPECT_TRUE(again.succeeded()) << "a limit of 0 is reached at once";
}

TEST(JobDeadlineTest, AWaiterWakesWhenTheRunningTimeRunsOut) {
  // With the real steady clock a 1 ms limit expires on its own, and ctx.run() returns once the
  // timer has woken the waiter and it has completed.
  JobDeadline deadline;  // the steady clock: the timer wakes the waiter
  deadline.start(1);
  boost::asio::io_context ctx;
  auto reached = async::test::start(ctx, deadline.reached());
  ctx.run();
  EXPECT_TRUE(reached.succeeded());
  EXPECT_TRUE(deadline.passed());
}

}  // namespace
}  // namespace kestrane::core
