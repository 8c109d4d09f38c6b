// The browser commands: list, install and remove managed builds, each over a fresh engine that is
// closed before the command returns.
//
// Thread safety: runs on the command's task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/command/grammar.hpp"
#include "cli/runner/terminal.hpp"

namespace kestrane::cli::runner {

boost::asio::awaitable<model::Result<void>> execute_browser(command::BrowserArguments arguments, Terminal& terminal);

}  // namespace kestrane::cli::runner
