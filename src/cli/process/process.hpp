// The process entry of the command line: argument list in (program name first), exit status out.
// Parses with the command tree, builds a multi-threaded runtime for this one command, locks the
// three standard streams for the whole command and blocks on the execution frame. It never ends the
// process itself.
//
// Thread safety: may be called from any thread; concurrent calls take the stream locks in one order
// (input, output, error), so their output does not interleave.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrane::cli::process {

// `stdout_closed_at_start`: the executable found descriptor 1 closed and put /dev/null there; a capture
// whose artifact goes to the standard output then fails before any work ("kestrane.output.stdout").
std::uint8_t run_process(std::vector<std::string> arguments, bool stdout_closed_at_start = false);

}  // namespace kestrane::cli::process
