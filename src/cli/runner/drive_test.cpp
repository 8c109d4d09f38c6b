// The drivers of long operations in-process, with a manual interruption and operations the test
// controls: who wins a tie, what an interruption drops, the deadline.
#include "cli/runner/drive.hpp"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "async/notify.hpp"
#include "async/runtime.hpp"
#include "async/sleep.hpp"

namespace kestrane::cli::runner {
namespace {

using namespace std::chrono_literals;

// Sets its flag when destroyed: the operation's frame is gone.
struct DropFlag {
  std::shared_ptr<std::atomic<bool>> dropped;
  ~DropFlag() {
    if (dropped) dropped->store(true);
  }
};

boost::asio::awaitable<model::Result<int>> ready(int value) { co_return value; }

boost::asio::awaitable<model::Result<int>> failing() {
  co_return base::err(
      model::KestraneError("kestrane.scheduler.concurrency", "scheduler concurrency must be between 1 and 256"));
}

// Waits until cancelled; never yields a value.
boost::asio::awaitable<model::Result<int>> forever(std::shared_ptr<std::atomic<bool>> dropped) {
  DropFlag flag{std::move(dropped)};
  async::Notify never;
  co_await never.notified();
  co_return 0;
}

boost::asio::awaitable<model::Result<int>> after(std::chrono::milliseconds delay, int value) {
  co_await async::sleep_for(delay);
  co_return value;
}

class DriverTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> body) {
    auto out = runtime_.block_on(std::move(body));
    EXPECT_TRUE(out);
    return std::move(*out);
  }
  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(DriverTest, SchedulerDriverResultsInterruptionsAndListenerFailures) {
  {
    // Both ready at the first wake-up: the operation's result wins.
    ManualInterrupt interrupt;
    interrupt.trigger();
    auto r = run(drive_scheduler<int>("batch capture", ready(7), interrupt));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 7);
  }
  {
    // The operation's own failure passes unchanged.
    ManualInterrupt interrupt;
    auto r = run(drive_scheduler<int>("batch capture", failing(), interrupt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "kestrane.scheduler.concurrency");
  }
  {
    // Interrupted while the operation waits: the operation is dropped, the label names it.
    ManualInterrupt interrupt;
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    std::thread trigger([&] {
      std::this_thread::sleep_for(20ms);
      interrupt.trigger();
    });
    auto r = run(drive_scheduler<int>("crawl", forever(dropped), interrupt));
    trigger.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "kestrane.runtime.interrupted");
    EXPECT_EQ(r.error().message, "crawl was interrupted");
    EXPECT_EQ(r.error().to_json(),
              "{\"code\":\"kestrane.runtime.interrupted\",\"message\":\"crawl was interrupted\",\"stage\":\"shutdown\","
              "\"retryable\":false}");
    EXPECT_TRUE(dropped->load());
  }
  {
    // A listener that cannot listen ends the drive with its own error.
    ManualInterrupt interrupt;
    interrupt.fail("Operation not permitted (os error 1)");
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    auto r = run(drive_scheduler<int>("artifact export", forever(dropped), interrupt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "kestrane.runtime.signal");
    EXPECT_EQ(r.error().message, "failed to listen for interruption: Operation not permitted (os error 1)");
    EXPECT_TRUE(dropped->load());
  }
  {
    // An interruption after the driver returned changes nothing.
    ManualInterrupt interrupt;
    auto r = run(drive_scheduler<int>("batch capture", after(5ms, 3), interrupt));
    interrupt.trigger();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 3);
  }
}

boost::asio::awaitable<model::Result<model::VerificationReport>> report_after(std::chrono::milliseconds delay) {
  co_await async::sleep_for(delay);
  model::VerificationReport report;
  report.bytes = 5;
  co_return report;
}

TEST_F(DriverTest, VerificationDeadlineIsArmedAtTheFirstPoll) {
  ManualInterrupt interrupt;
  {
    auto r = run(drive_verification(report_after(10s), config::ConfigDuration{0, 1'000'000}, interrupt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "kestrane.runtime.timeout");
    EXPECT_EQ(r.error().message, "artifact verification exceeded its deadline");
    EXPECT_TRUE(r.error().retryable);
  }
  // Made long before it is polled: the time before the first poll is not counted.
  auto verification = report_after(20ms);
  std::this_thread::sleep_for(60ms);
  auto r = run(drive_verification(std::move(verification), config::ConfigDuration{0, 50'000'000}, interrupt));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->bytes, 5u);
  // A deadline too far to represent never expires.
  auto far = run(drive_verification(report_after(1ms), config::ConfigDuration{UINT64_MAX, 999'999'999}, interrupt));
  ASSERT_TRUE(far) << far.error();

  ManualInterrupt heard;
  heard.trigger();
  auto interrupted = run(drive_verification(report_after(10s), std::nullopt, heard));
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().message, "artifact verification was interrupted");
}

boost::asio::awaitable<model::Result<void>> settled(model::Result<void> outcome) { co_return outcome; }

// The frame of every command with an engine: the work's failure comes back over the close, the engine
// is closed after the work on every path, only a command that hears interruptions gets a source, and a
// failed build reaches neither the work nor what follows the close.
TEST_F(DriverTest, EngineFrameClosesAfterTheWorkAndStopsAtAFailedBuild) {
  struct Case {
    const char* name;
    bool build_fails;
    bool work_fails;
    Interruption interruption;
  };
  const Case cases[] = {
      {"work succeeds", false, false, Interruption::Default},
      {"work fails", false, true, Interruption::Heard},
      {"build fails", true, false, Interruption::Heard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    output::BufferStream out;
    output::BufferStream err;
    Terminal terminal{[](char*, std::size_t) -> model::Result<std::size_t> { return std::size_t{0}; },
                      out,
                      err,
                      false,
                      nullptr,
                      [] { return std::make_unique<ManualInterrupt>(); }};
    terminal.engine_setup = [&c](core::KestraneBuilder& builder) {
      builder.cache_dir("/nonexistent/kestrane-test-cache");
      if (c.build_fails) builder.maximum_contexts(0);
    };
    std::optional<core::Kestrane> engine_seen;
    bool heard = false;
    std::optional<model::Result<void>> after_close;
    auto r = run(run_with_engine(
        terminal, core::KestraneBuilder(), c.interruption,
        [&](const core::Kestrane& engine, InterruptSource* interrupt) {
          engine_seen.emplace(engine);
          heard = interrupt != nullptr;
          if (c.work_fails) return settled(base::err(model::KestraneError("kestrane.output.stdout", "failed")));
          return settled({});
        },
        [&](model::Result<void> outcome) {
          EXPECT_TRUE(engine_seen && engine_seen->is_closed());
          after_close = outcome;
          return outcome;
        }));
    if (c.build_fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "kestrane.input.concurrency");
      EXPECT_FALSE(engine_seen);
      EXPECT_FALSE(after_close);
      continue;
    }
    ASSERT_TRUE(engine_seen);
    EXPECT_TRUE(engine_seen->is_closed());
    EXPECT_EQ(heard, c.interruption == Interruption::Heard);
    ASSERT_TRUE(after_close);
    EXPECT_EQ(bool(r), !c.work_fails);
    if (c.work_fails) {
      EXPECT_EQ(r.error().code, "kestrane.output.stdout");
    }
  }
}

}  // namespace
}  // namespace kestrane::cli::runner
