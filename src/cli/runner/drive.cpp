/*
 * Runs long operations on the command's task by turning each wait into an asio parallel group of
 * co_spawned branches under wait_for_one, so the first branch to finish cancels the rest. Results
 * come back through locals in the awaiting frame (the slot, the flags, Guarded, heard) rather than
 * through the group's values. The group is awaited until every branch has ended, which keeps those
 * pointers valid. race_interruption pairs a deadline-guarded operation with a listener.
 * drive_capture only builds its three-way group when a pass finds nothing ready.
 */
#include "cli/runner/drive.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>

#include <chrono>

#include "async/notify.hpp"
#include "async/race.hpp"
#include "async/sleep.hpp"
#include "base/time.hpp"
#include "cli/output/text.hpp"
#include "cli/runner/diagnostics.hpp"

namespace kestrane::cli::runner {

namespace asio = boost::asio;

namespace {

// Completes when the job's result slot was published or closed.
asio::awaitable<void> wait_result(async::WatchReader<core::CaptureResult> reader) { co_await reader.wait(); }

// `events` lives in drive_capture's frame, which awaits the group until this branch has ended.
asio::awaitable<std::optional<core::CaptureEvent>> next_event(core::CaptureEvents* events) {
  co_return co_await events->next();
}

asio::awaitable<void> wait_interrupt(InterruptSource* interrupt) { co_await interrupt->changed(); }

// Waits until cancelled.
asio::awaitable<void> never() {
  // Nothing ever notifies this local Notify, so only cancellation of the branch ends the wait.
  async::Notify notify;
  co_await notify.notified();
}

// Gives never() the event branch's result type, so both arms of the ternary that builds the event
// branch have the same type.
asio::awaitable<std::optional<core::CaptureEvent>> never_event() {
  co_await never();
  co_return std::nullopt;
}

// The deadline's instant, counted from now; nothing when it lies beyond the clock (it never expires).
std::optional<async::Clock::time_point> deadline_from_now(const config::ConfigDuration& duration) {
  // Seconds and nanoseconds are added in two steps, and a sum past the clock's range comes back as
  // time_point::max, which the check below turns into nothing. For example, {0, 1'000'000} gives
  // now plus 1 ms, while {UINT64_MAX, 999'999'999} gives nothing.
  const auto whole =
      base::saturating_deadline(async::Clock::now(), std::chrono::duration<std::uint64_t>(duration.seconds));
  const auto until = base::saturating_deadline(whole, std::chrono::nanoseconds(duration.nanos));
  if (until == async::Clock::time_point::max()) return std::nullopt;
  return until;
}

// What ended the operation's branch: it completed, or its deadline expired first.
struct Guarded {
  // Written only when a deadline was armed. If the operation branch finishes first and this is
  // false, the operation stored its result.
  bool timed_out = false;
};

// The instant is computed inside the branch, not by the caller, so time spent before the group
// starts is not counted. The test checks this with a 60 ms sleep before a 50 ms deadline. `out`
// points into race_interruption's frame.
asio::awaitable<void> guarded_operation(asio::awaitable<void> operation, std::optional<config::ConfigDuration> deadline,
                                        Guarded* out) {
  // Armed here, at the first poll of the guarded operation.
  std::optional<async::Clock::time_point> until;
  if (deadline) until = deadline_from_now(*deadline);
  // With no deadline, or one too far to represent, the operation runs unguarded and timed_out
  // stays false.
  if (!until) {
    co_await std::move(operation);
    co_return;
  }
  // with_deadline returns whether the operation finished before `until`. A false result is turned
  // into "kestrane.runtime.timeout" by race_interruption.
  const bool finished = co_await async::with_deadline(*until, std::move(operation));
  out->timed_out = !finished;
}

// Completes once the interruption is heard (or the listener failed), unless the operation completed
// first: then it waits to be cancelled, so that the operation's result wins.
asio::awaitable<void> listen(InterruptSource* interrupt, const bool* completed, const InterruptNotice* notice,
                             std::optional<model::Result<void>>* heard) {
  // Each wake-up reads `completed` first. Once the operation has stored its result, the listener
  // parks instead of reporting, so a signal in the same turn cannot replace a finished result.
  for (;;) {
    if (!*completed) {
      if (auto polled = interrupt->poll()) {
        // Said before the operation is dropped: its winding down (the browser's close) takes a while.
        if (*polled && *notice) *polled = (*notice)();
        *heard = std::move(*polled);
        co_return;
      }
      co_await interrupt->changed();
    } else {
      // Parks until the group cancels this branch, because `completed` is never reset.
      co_await never();
    }
  }
}

}  // namespace

// For example, label "crawl" gives "crawl was interrupted". SIGINT, and any signal with an empty
// name, get no "signal" detail.
model::KestraneError interrupted_error(std::string_view label, const InterruptSource& interrupt) {
  model::KestraneError error("kestrane.runtime.interrupted", std::string(label) + " was interrupted");
  const int signal_number = interrupt.signal_number();
  if (std::string_view name = signal_name(signal_number); signal_number != SIGINT && !name.empty()) {
    error = std::move(error).with_detail("signal", std::string(name));
  }
  return error;
}

namespace detail {

asio::awaitable<std::optional<model::KestraneError>> race_interruption(
    std::string label, asio::awaitable<void> operation, const bool* completed, InterruptSource* interrupt,
    std::optional<config::ConfigDuration> deadline, InterruptNotice notice) {
  // Both locals are written by the branches through pointers and read only after the group has
  // ended.
  Guarded guarded;
  std::optional<model::Result<void>> heard;
  auto executor = co_await asio::this_coro::executor;
  // The operation's branch is started first, so it is polled before the listener.
  auto operation_op =
      asio::co_spawn(executor, guarded_operation(std::move(operation), deadline, &guarded), asio::deferred);
  auto listen_op = asio::co_spawn(executor, listen(interrupt, completed, &notice, &heard), asio::deferred);
  // order[0] is the index of the branch that finished first.
  auto [order, operation_error, listen_error] =
      co_await asio::experimental::make_parallel_group(std::move(operation_op), std::move(listen_op))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The operation branch won: either store_result filled the caller's slot, or the deadline
  // dropped the operation.
  if (order[0] == 0) {
    if (operation_error) std::rethrow_exception(operation_error);
    if (guarded.timed_out) {
      co_return model::KestraneError("kestrane.runtime.timeout", label + " exceeded its deadline");
    }
    co_return std::nullopt;
  }
  // Any error is rethrown on the command's task rather than folded into a result.
  if (listen_error) std::rethrow_exception(listen_error);
  // `heard` holds the listener's failure or a failing notice's error. A success falls through to
  // the interruption error.
  if (heard && !*heard) co_return std::move(*heard).error();
  co_return interrupted_error(label, *interrupt);
}

}  // namespace detail

asio::awaitable<model::Result<model::VerificationReport>> drive_verification(
    asio::awaitable<model::Result<model::VerificationReport>> verification,
    std::optional<config::ConfigDuration> deadline, InterruptSource& interrupt) {
  std::optional<model::Result<model::VerificationReport>> slot;
  bool completed = false;
  auto stored = detail::store_result(std::move(verification), &slot, &completed);
  std::optional<model::KestraneError> ended = co_await detail::race_interruption(
      std::string(kVerificationLabel), std::move(stored), &completed, &interrupt, deadline);
  if (ended) co_return base::err(std::move(*ended));
  // Reached only when the operation branch finished without timing out, which is when store_result
  // has filled `slot`.
  co_return std::move(*slot);
}

asio::awaitable<core::CaptureResult> drive_capture(const core::CaptureJob& job, InterruptSource& interrupt,
                                                   const command::OutputOptions& options, output::Stream& err,
                                                   bool color) {
  core::CaptureEvents events = job.events();
  // Used to peek at the result slot without taking the result; the result itself is taken through
  // job.result().
  const auto reader = job.state()->result_reader();
  bool cancelled = false;
  bool events_open = true;
  bool result_slot_done = false;
  std::optional<core::CaptureEvent> waiting_event;  // received by a wait, handled in the next pass
  CaptureProgress progress{0, color};
  // Neither progress lines nor the interrupt line are written under JSON or quiet output.
  const bool show = !options.json && !options.quiet;
  // Listening starts with the drive: the first poll installs the process's handler, so a SIGINT from
  // here on is heard even while events keep the loop from reaching the listener. Its answer is taken
  // in the listener's turn.
  (void)interrupt.poll();

  // Each pass handles at most one ready item and restarts, so the fixed order result, event,
  // interruption decides every tie.
  for (;;) {
    // 1. The result.
    if (result_slot_done || reader.peek()) {
      // Also taken when the slot was closed without a value (result_slot_done), so the loop does
      // not wait on a slot that will never fill.
      core::CaptureResult result = co_await job.result();
      // Without an interruption the result passes unchanged, success or failure. After one, even a
      // successful result becomes the interruption error.
      if (!cancelled) co_return result;
      model::KestraneError interrupted("kestrane.runtime.interrupted", "capture was interrupted");
      // The exit status follows the signal (128 + its number).
      if (std::string_view name = signal_name(interrupt.signal_number()); !name.empty()) {
        interrupted = std::move(interrupted).with_detail("signal", std::string(name));
      }
      if (!result) {
        // Copied before the failure is moved into the source, so the report's "diagnostics" line
        // still names the file.
        auto diagnostics = result.error().diagnostics_path;
        interrupted = std::move(interrupted).with_source(std::move(result).error());
        interrupted.diagnostics_path = std::move(diagnostics);
      }
      co_return base::err(std::move(interrupted));
    }
    // 2. The next event.
    if (events_open) {
      // An event received by the previous wait is handled before any new poll, which keeps events
      // in their order.
      std::optional<core::CaptureEvent> event = std::move(waiting_event);
      waiting_event.reset();
      if (!event) {
        // Ended closes the stream and restarts the pass. Pending leaves `event` empty and falls
        // through to the interruption check.
        switch (events.poll(event)) {
          case core::CaptureEvents::Poll::Ended: events_open = false; continue;
          case core::CaptureEvents::Poll::Pending: break;
          case core::CaptureEvents::Poll::Ready: break;
        }
      }
      if (event) {
        if (show) {
          auto rendered = progress.render(*event, err);
          // A failed progress write ends the drive with that error.
          if (!rendered) co_return base::err(std::move(rendered).error());
        }
        continue;
      }
    }
    // 3. The interruption.
    if (!cancelled) {
      // Checked only until the first interruption: cancellation is requested once, and later
      // signals are not polled.
      if (auto heard = interrupt.poll()) {
        if (!*heard) co_return base::err(std::move(*heard).error());
        cancelled = true;
        job.request_cancel();
        if (show && !err.write(output::labelled_line("interrupt", output::kYellow, color,
                                                     "cancelling capture and rolling back output"))) {
          co_return base::err(output::diagnostic_output_error(err.error_text()));
        }
        // From here on the loop waits for the job's result, which step 1 turns into the
        // interruption error.
        continue;
      }
    }
    // Nothing ready: wait until one of them can make progress.
    auto executor = co_await asio::this_coro::executor;
    auto result_op = asio::co_spawn(executor, wait_result(reader), asio::deferred);
    auto event_op = asio::co_spawn(executor, events_open ? next_event(&events) : never_event(), asio::deferred);
    auto interrupt_op = asio::co_spawn(executor, cancelled ? never() : wait_interrupt(&interrupt), asio::deferred);
    auto [order, result_error, event_error, event, interrupt_error] =
        co_await asio::experimental::make_parallel_group(std::move(result_op), std::move(event_op),
                                                         std::move(interrupt_op))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    switch (order[0]) {
      case 0:
        // Woken but nothing published means the slot was closed. Setting the flag makes the next
        // pass await job.result() instead of waiting on the reader again.
        if (!result_error && !reader.peek()) result_slot_done = true;
        break;
      case 1:
        if (!event_error) {
          if (event) {
            // Stored rather than rendered here, so the next pass checks the result first.
            waiting_event = std::move(event);
          } else {
            events_open = false;
          }
        }
        break;
      // The interruption branch won; the next pass's poll picks the interruption up.
      default: break;
    }
  }
}

asio::awaitable<model::Result<void>> run_with_engine(Terminal& terminal, core::KestraneBuilder builder,
                                                     Interruption interruption, EngineWork work, ClosedOutcome closed) {
  std::unique_ptr<InterruptSource> interrupt;
  if (interruption == Interruption::Heard) {
    // The test seam's source when one is given, else the process's signal listener.
    interrupt = terminal.interrupts ? terminal.interrupts() : std::make_unique<SignalListener>();
  }
  if (terminal.engine_setup) terminal.engine_setup(builder);
  // A failed build returns here, so neither the work, the close nor `closed` runs.
  KESTRANE_CO_TRY_ASSIGN(core::Kestrane engine, builder.build());
  model::Result<void> outcome = co_await work(engine, interrupt.get());
  model::Result<void> close = co_await engine.close();
  // The close's result replaces only a successful outcome. For example, if the work fails and the
  // close fails too, the work's error is returned.
  if (outcome) outcome = std::move(close);
  if (closed) outcome = closed(std::move(outcome));
  co_return outcome;
}

}  // namespace kestrane::cli::runner
