// The `artifact export` command: refuses format options that no chosen format uses, builds one export
// request (the base name defaults to the artifact's portable file stem), resolves the configuration
// and a local browser, reads the source from a path or the standard input, runs the export under the
// interruption driver, prints one entry point per exported format (or the result as one JSON line)
// and closes the engine.
//
// Thread safety: runs on the command's task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/command/grammar.hpp"
#include "cli/runner/terminal.hpp"
#include "model/exports/export_format.hpp"

namespace kestrane::cli::runner {

// The request the arguments ask for, or the refusal of an option no chosen format uses
// ("kestrane.input.export_option"; the PDF options are tested first).
model::Result<model::exports::ExportRequest> export_request(const command::ExportArguments& arguments);

boost::asio::awaitable<model::Result<void>> execute_export(command::ExportArguments arguments, Terminal& terminal);

}  // namespace kestrane::cli::runner
