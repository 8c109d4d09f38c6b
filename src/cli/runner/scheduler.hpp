// Driving a capture job to its end while listening for the user's interruption, and closing the
// engine a command built.
//
// drive_capture tests, in every pass and in this order, the job's result, its next event and the
// interruption; the first that is ready is handled, so a result ready together with an event or an
// interruption wins. An interruption requests the job's cancellation once (a job that has claimed its
// commit is left to finish) and the driver keeps waiting for the job's result, which then becomes
// "kestrane.runtime.interrupted". Later interruptions are not looked at.
//
// Thread safety: both run on the command's task; the job runs on its own tasks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/command/grammar.hpp"
#include "cli/output/stream.hpp"
#include "cli/runner/interrupt.hpp"
#include "core/capture_service/job.hpp"
#include "core/engine/kestrane.hpp"

namespace kestrane::cli::runner {

boost::asio::awaitable<core::CaptureResult> drive_capture(const core::CaptureJob& job, InterruptSource& interrupt,
                                                          const command::OutputOptions& options, output::Stream& err,
                                                          bool color);

// Closes the engine; the command's own failure wins over a failure of the close.
boost::asio::awaitable<model::Result<void>> finish_runtime(const core::Kestrane& engine, model::Result<void> outcome);

}  // namespace kestrane::cli::runner
