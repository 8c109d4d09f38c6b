// What the runners report beside their result: a capture's progress lines on the standard error
// stream, and the diagnostics bundle of a failed artifact verification.
//
// Progress: one labelled line per event kind that has one, resource progress throttled. Texts from the
// page or the browser are made terminal-safe and URLs are redacted.
//
// Verification diagnostics: `prepare` checks (or creates, 0700) the directory before anything else is
// read; `attach` writes, for a failed verification only, a small pretty JSON record of the failure's
// codes, stages and retryable flags (never a message or a detail) as "verification.diagnostics.json",
// or the first free "verification.diagnostics-N.json" (N up to 10000), never replacing a file. The
// verification's own error always comes back: with the bundle's path as its diagnostics path, or,
// when the bundle could not be written, with the detail "diagnosticsError".
//
// Thread safety: one CaptureProgress or VerificationDiagnostics per command, used by its task; the
// diagnostics block on the file system. Commands writing into one directory at once never collide.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/output/stream.hpp"
#include "core/capture_service/events.hpp"
#include "model/policy/content.hpp"
#include "model/result.hpp"
#include "storage/fs/io_error.hpp"

namespace kestrane::cli::runner {

struct CaptureProgress {
  // Completed count of the last resource-progress line written.
  std::uint32_t last_completed = 0;
  bool use_color = false;

  // Writes at most one line for `event`; a failed write gives "kestrane.output.stderr".
  model::Result<void> render(const core::CaptureEvent& event, output::Stream& err);
};

class VerificationDiagnostics {
 public:
  // Without a directory: a value that writes nothing. Failures are "kestrane.output.diagnostics".
  static model::Result<VerificationDiagnostics> prepare(const std::optional<std::string>& directory,
                                                        model::policy::VerificationMode mode);

  // The outcome, with the failure's bundle written as described above.
  model::Result<void> attach(model::Result<void> outcome) &&;

  // The directory joined with "verification.diagnostics.json"; absent without a directory.
  const std::optional<std::string>& target_path() const { return target_path_; }

 private:
  std::optional<std::string> target_path_;
  model::policy::VerificationMode mode_ = model::policy::VerificationMode::Offline;
};

// "kestrane.output.diagnostics": "failed to {operation} verification diagnostics: {error}", with the
// detail "ioKind".
model::KestraneError diagnostics_io_error(std::string_view operation, const storage::fs::IoError& error);

}  // namespace kestrane::cli::runner
