// The frame of every command that builds an engine, and the drivers that run a long operation to its
// end while listening for the user's interruption.
//
// run_with_engine builds the engine from the command's configured builder, after the test seam
// (Terminal::engine_setup) had its say; a command that hears interruptions gets its source
// (Terminal::interrupts, else the process's signals) just before the build, kept until the engine is
// closed. It then runs the command's work (which ends by rendering the result) and closes the engine on
// every path after the build: the work's failure wins over a failure of the close. A failed build is
// returned as it is, with nothing to close.
//
// drive_scheduler (batch, crawl, export) and drive_verification race the operation against the
// interruption: on every wake-up the operation is looked at first, the interruption second, so an
// operation that is ready together with an interruption keeps its result. An interruption first
// calls the command's notice, if any, then drops the operation where it stands (what it holds is released by its own
// drop behaviour) and gives "kestrane.runtime.interrupted", "{label} was interrupted"; a listener that cannot listen
// gives its "kestrane.runtime.signal". drive_verification also has an optional deadline, armed when the verification is
// first polled ("kestrane.runtime.timeout", "artifact verification exceeded its deadline"); a deadline too far to
// represent never expires. The interruption source stays the caller's: kept alive until the engine is closed, a later
// signal is absorbed instead of ending the process.
//
// drive_capture tests, in every pass and in this order, the job's result, its next event and the
// interruption; the first that is ready is handled, so a result ready together with an event or an
// interruption wins. An interruption requests the job's cancellation once (a job that has claimed its
// commit is left to finish) and the driver keeps waiting for the job's result, which then becomes
// "kestrane.runtime.interrupted". Later interruptions are not looked at.
//
// Thread safety: both run on the command's task; the job runs on its own tasks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/command/grammar.hpp"
#include "cli/config/value.hpp"
#include "cli/output/stream.hpp"
#include "cli/runner/interrupt.hpp"
#include "cli/runner/terminal.hpp"
#include "core/capture_service/job.hpp"
#include "core/engine/kestrane.hpp"

namespace kestrane::cli::runner {

// Whether a command hears the user's interruption while its engine exists.
enum class Interruption {
  Default,  // the signals keep their disposition: a short command ends with the process
  Heard,    // the work races its operation against an interruption source
};

// A command's work over its engine, ending with the rendering of its result. `interrupt` is null unless
// the command hears interruptions.
using EngineWork = std::function<boost::asio::awaitable<model::Result<void>>(const core::Kestrane& engine,
                                                                             InterruptSource* interrupt)>;

// Applied to the work's outcome once the engine is closed (never to a failed build).
using ClosedOutcome = std::function<model::Result<void>(model::Result<void> outcome)>;

boost::asio::awaitable<model::Result<void>> run_with_engine(Terminal& terminal, core::KestraneBuilder builder,
                                                            Interruption interruption, EngineWork work,
                                                            ClosedOutcome closed = {});

boost::asio::awaitable<core::CaptureResult> drive_capture(const core::CaptureJob& job, InterruptSource& interrupt,
                                                          const command::OutputOptions& options, output::Stream& err,
                                                          bool color);

// Called once when an interruption is heard, before the operation is dropped, so that a command says at
// once what stopping means for it; a failure (such as a closed error stream) ends the drive instead.
using InterruptNotice = std::function<model::Result<void>()>;

// Operation labels of the interruption message and the local-browser refusal.
inline constexpr std::string_view kVerificationLabel = "artifact verification";
inline constexpr std::string_view kExportLabel = "artifact export";

namespace detail {

// Runs `operation`, which sets `*completed` once it has stored its result, against the interruption
// and the deadline. Nothing when the operation completed first; else the error that ended the drive.
boost::asio::awaitable<std::optional<model::KestraneError>> race_interruption(
    std::string label, boost::asio::awaitable<void> operation, const bool* completed, InterruptSource* interrupt,
    std::optional<config::ConfigDuration> deadline, InterruptNotice notice = {});

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<model::Result<T>> operation,
                                          std::optional<model::Result<T>>* slot, bool* completed) {
  model::Result<T> result = co_await std::move(operation);
  slot->emplace(std::move(result));
  *completed = true;
}

}  // namespace detail

// "kestrane.runtime.interrupted": "{label} was interrupted"; a signal other than SIGINT is named in the
// detail "signal" (the exit status follows it).
model::KestraneError interrupted_error(std::string_view label, const InterruptSource& interrupt);

// `dropped`, if any, is called once an interruption has dropped the operation (nothing of it runs on the
// command's task any more).
template <class T>
boost::asio::awaitable<model::Result<T>> drive_scheduler(std::string label,
                                                         boost::asio::awaitable<model::Result<T>> operation,
                                                         InterruptSource& interrupt, InterruptNotice notice = {},
                                                         std::function<void()> dropped = {}) {
  std::optional<model::Result<T>> slot;
  bool completed = false;
  auto stored = detail::store_result(std::move(operation), &slot, &completed);
  std::optional<model::KestraneError> ended = co_await detail::race_interruption(
      std::move(label), std::move(stored), &completed, &interrupt, std::nullopt, std::move(notice));
  if (ended) {
    if (dropped) dropped();
    co_return base::err(std::move(*ended));
  }
  co_return std::move(*slot);
}

// The verification of `artifact verify`, under its deadline when one is given.
boost::asio::awaitable<model::Result<model::VerificationReport>> drive_verification(
    boost::asio::awaitable<model::Result<model::VerificationReport>> verification,
    std::optional<config::ConfigDuration> deadline, InterruptSource& interrupt);

}  // namespace kestrane::cli::runner
