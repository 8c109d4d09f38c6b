// What the process entry lends a command: the three standard streams, whether the error stream is a
// terminal, and the seams through which tests substitute the engine's browser or pipeline and the
// source of interruptions.
//
// Thread safety: owned by the command's task for the whole run.
#pragma once

#include <functional>
#include <memory>

#include "cli/command/vocabulary.hpp"
#include "cli/credentials/credentials.hpp"
#include "cli/output/stream.hpp"
#include "cli/runner/interrupt.hpp"
#include "core/engine/kestrane.hpp"

namespace kestrane::cli::runner {

struct Terminal {
  credentials::ByteReader input;
  output::Stream& output;
  output::Stream& diagnostics;
  bool diagnostics_is_terminal = false;
  // The test seams, read only by run_with_engine (drive.hpp). Called on every engine builder after the
  // configuration was applied (null in a real run).
  std::function<void(core::KestraneBuilder&)> engine_setup;
  // A new interruption source for each command that hears one; the process's SIGINT, SIGTERM and SIGHUP
  // when null.
  std::function<std::unique_ptr<InterruptSource>()> interrupts;
  // The process found its standard output closed at start (and put /dev/null there).
  bool output_closed_at_start = false;
  // The descriptor `input` reads, so its file can be known; -1 when it reads no descriptor.
  int input_fd = -1;
};

// `always` colours, `never` does not, `auto` colours exactly when the error stream is a terminal.
inline bool use_color(command::ColorOutput color, bool stderr_is_terminal) {
  return color == command::ColorOutput::Always || (color == command::ColorOutput::Auto && stderr_is_terminal);
}

}  // namespace kestrane::cli::runner
