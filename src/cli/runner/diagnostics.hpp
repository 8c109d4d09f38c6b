// Progress lines of a capture on the standard error stream: one labelled line per event kind that has
// one, resource progress throttled. Texts from the page or the browser are made terminal-safe and
// URLs are redacted.
//
// Thread safety: one CaptureProgress per capture command, used by its task.
#pragma once

#include <cstdint>

#include "cli/output/stream.hpp"
#include "core/capture_service/events.hpp"
#include "model/result.hpp"

namespace kestrane::cli::runner {

struct CaptureProgress {
  // Completed count of the last resource-progress line written.
  std::uint32_t last_completed = 0;
  bool use_color = false;

  // Writes at most one line for `event`; a failed write gives "kestrane.output.stderr".
  model::Result<void> render(const core::CaptureEvent& event, output::Stream& err);
};

}  // namespace kestrane::cli::runner
