// A launched browser's standard error, kept as a bounded, redacted tail and attached to errors about
// that browser as the detail "browserStderr"; and the mapping of supervision failures to errors.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chromium/process/supervisor.hpp"
#include "model/error/error.hpp"
#include "model/result.hpp"

namespace kestrane::chromium {

inline constexpr std::size_t kStderrLineMaxBytes = 4096;
inline constexpr std::size_t kStderrTailMaxBytes = 16384;

struct BrowserDiagnosticsState {
  std::deque<std::string> lines;  // oldest first
  std::size_t bytes = 0;          // sum of (line length + 1), saturating
};

// Shared by a launched browser and its standard-error handler; copies share the state.
class BrowserDiagnostics {
 public:
  BrowserDiagnostics();

  // Cuts the line to 4096 bytes (on a character boundary), appends it, then evicts the oldest lines
  // while more than 16384 counted bytes are held; the newest line always stays.
  void push(std::string line) const;
  // A copy of the state.
  BrowserDiagnosticsState snapshot() const;

 private:
  struct Shared {
    std::mutex mutex;
    BrowserDiagnosticsState state;
  };
  std::shared_ptr<Shared> shared_;

  friend model::KestraneError with_browser_diagnostics(model::KestraneError error,
                                                       const BrowserDiagnostics& diagnostics);
};

// One line of browser stderr made safe to show: control characters dropped, the profile path
// replaced by "<browser-profile>", words re-joined with single spaces, URLs replaced by "<url>", and
// after a sensitive keyword or a sensitive name=value / name:value word the rest of the line by
// "<redacted>".
std::string redact_stderr_line(std::string_view line, std::string_view profile_path);

// Adds the held lines, joined with "\n", as the detail "browserStderr" (nothing when none is held).
model::KestraneError with_browser_diagnostics(model::KestraneError error, const BrowserDiagnostics& diagnostics);

// A spawn refused because this process lets the kernel reap its children: "kestrane.browser.containment"
// with the supervisor's text, whatever the caller was starting (no browser could be supervised, so
// no other browser and no retry would help). nullopt for any other failure.
std::optional<model::KestraneError> sigchld_refusal(const process::SupervisorError& error);

// "failed to {operation}: {supervisor error}" under `code`, or the sigchld_refusal.
model::KestraneError process_error(model::CatalogCode code, std::string_view operation,
                                   const process::SupervisorError& error);

// A monitor task that failed, or whose supervisor failed, is a retryable "kestrane.browser.shutdown"
// error with the diagnostics attached; any outcome of the process itself is success.
model::Result<void> map_process_task(const process::MonitorResult& result, const BrowserDiagnostics& diagnostics);

}  // namespace kestrane::chromium
