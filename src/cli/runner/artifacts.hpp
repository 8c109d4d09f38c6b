// The `artifact verify` and `artifact inspect` commands.
//
// verify checks a Kestrane HTML artifact statically or offline (reopened in a browser page with the
// network denied), under an optional deadline, and on failure may leave a diagnostics bundle; with
// `--format` it checks an exported file or Markdown bundle with that format's own verifier instead.
// inspect prints the manifest embedded in an HTML artifact. Each builds its own engine and closes it
// on every path after the build; failures of the arguments come first, before anything is built.
//
// Thread safety: runs on the command's task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/command/grammar.hpp"
#include "cli/runner/terminal.hpp"

namespace kestrane::cli::runner {

boost::asio::awaitable<model::Result<void>> execute_verify(command::VerifyArguments arguments, Terminal& terminal);

boost::asio::awaitable<model::Result<void>> execute_format_verification(command::VerifyArguments arguments,
                                                                        command::FormatSpec format, Terminal& terminal);

boost::asio::awaitable<model::Result<void>> execute_inspect(command::InspectArguments arguments, Terminal& terminal);

}  // namespace kestrane::cli::runner
