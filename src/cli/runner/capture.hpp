// The capture command: one page, one artifact. The plan says where the artifact goes ("-" for the
// standard output, else a file with a conflict policy); the finish writes the artifact, the receipt
// or the committed path, then the summary line.
//
// Thread safety: everything runs on the command's task.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/command/grammar.hpp"
#include "cli/runner/terminal.hpp"
#include "model/receipt/receipt.hpp"
#include "model/request/request.hpp"

namespace kestrane::cli::runner {

struct CapturePlan {
  std::string output_text;
  model::policy::ConflictPolicy conflict_policy = model::policy::ConflictPolicy::Fail;

  static CapturePlan from(const command::CaptureArguments& arguments);
  bool to_stdout() const { return output_text == "-"; }
  // "-": an in-memory artifact bounded by the request's artifact byte limit; else a file at the path.
  void apply_to_request(model::request::CaptureRequest& request) const;
};

// Writes the command's result on the standard output and, unless `json` or `quiet`, the summary line.
model::Result<void> finish_capture(const model::CaptureReceipt& receipt, const CapturePlan& plan,
                                   const command::OutputOptions& options, output::Stream& out, output::Stream& err,
                                   bool color);

boost::asio::awaitable<model::Result<void>> execute_capture(command::CaptureArguments arguments, Terminal& terminal);

}  // namespace kestrane::cli::runner
