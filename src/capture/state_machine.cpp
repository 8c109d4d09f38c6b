/*
 * Decides which status changes a capture job may make and applies them: allowed is a pure rule
 * over the status enum, and transition updates status_ only when allowed agrees.
 */
#include "capture/state_machine.hpp"

#include <fmt/format.h>

namespace kestrane::capture {

using model::CaptureStatus;

bool CaptureStateMachine::allowed(CaptureStatus from, CaptureStatus to) {
  if (model::is_terminal(from)) return false;
  // Cancelling cannot be re-entered, and it can be left only for Cancelled or Failed.
  if (from == CaptureStatus::Cancelling) return to == CaptureStatus::Cancelled || to == CaptureStatus::Failed;
  if (to == CaptureStatus::Failed || to == CaptureStatus::Cancelling) return true;
  // Checked after the Failed/Cancelling rule, so Committing may still fail or cancel; Verifying
  // reaches Committing through the plus-one rule.
  if (from == CaptureStatus::Committing) return to == CaptureStatus::Succeeded;
  // The working stages Created .. Verifying each lead to the next one.
  return static_cast<int>(to) == static_cast<int>(from) + 1;
}

model::Result<void> CaptureStateMachine::transition(CaptureStatus next) {
  if (!allowed(status_, next)) {
    return base::err(model::KestraneError(
        "kestrane.runtime.state_transition",
        fmt::format("capture cannot transition from {} to {}", model::debug_name(status_), model::debug_name(next))));
  }
  status_ = next;
  return {};
}

}  // namespace kestrane::capture
