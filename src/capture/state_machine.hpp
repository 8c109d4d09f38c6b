// The status of one capture job and the only moves it may make: forward one stage at a time, into
// cancelling, or into failure; nothing leaves a final status.
#pragma once

#include "model/event/capture_status.hpp"
#include "model/result.hpp"

namespace kestrane::capture {

class CaptureStateMachine {
 public:
  model::CaptureStatus status() const { return status_; }

  // On refusal ("kestrane.runtime.state_transition") the status stays as it was.
  model::Result<void> transition(model::CaptureStatus next);

  static bool allowed(model::CaptureStatus from, model::CaptureStatus to);

 private:
  model::CaptureStatus status_ = model::CaptureStatus::Created;
};

}  // namespace kestrane::capture
