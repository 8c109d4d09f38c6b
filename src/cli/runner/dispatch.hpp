// The execution frame of one command: report settings, the environment check, dispatch to the
// command's runner, the failure report on the standard error stream and the exit status.
//
// Exit statuses: 0 success; 128 + the signal for "kestrane.runtime.interrupted" (130 for SIGINT, 143 for
// SIGTERM, 129 for SIGHUP); 1 "kestrane.artifact.read" and
// "kestrane.artifact.size"; 3 a verification-stage failure of capture, artifact export or verify;
// 2 a validation-stage failure; 1 anything else.
//
// Thread safety: runs as the command's one task; all command-line output is written from it.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "cli/command/grammar.hpp"
#include "cli/runner/terminal.hpp"

namespace kestrane::cli::runner {

boost::asio::awaitable<model::Result<void>> execute(command::Command command, Terminal& terminal);

boost::asio::awaitable<std::uint8_t> run_with_terminal_diagnostics(command::Command command, Terminal& terminal);

// The status of a failure, for a command whose verification exit flag is `verification_exit`.
std::uint8_t exit_status(const model::KestraneError& error, bool verification_exit);

// Writes the failure report: one JSON line, or the "error" line and the "diagnostics" line.
void report_failure(const model::KestraneError& error, bool json, bool color, output::Stream& err);

}  // namespace kestrane::cli::runner
