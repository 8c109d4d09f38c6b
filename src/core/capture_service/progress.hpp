// What a running capture job exposes to the pipeline that drives it: its identity, its control (token
// and terminal decision), its status moves and its events. JobState implements it; the pipeline sees
// nothing else of the job (not its result slot, journal or diagnostics).
//
// Thread safety: as JobState (every operation may be called from any thread).
#pragma once

#include <memory>

#include "core/capture_service/events.hpp"
#include "core/runtime/job_control.hpp"
#include "model/event/capture_status.hpp"
#include "model/id/capture_id.hpp"
#include "model/result.hpp"

namespace kestrane::core {

class JobProgress {
 public:
  virtual ~JobProgress() = default;

  virtual const model::CaptureId& id() const = 0;
  virtual const std::shared_ptr<JobControl>& control() const = 0;
  // "kestrane.runtime.state_transition" outside the allowed edges.
  virtual model::Result<void> transition(model::CaptureStatus next) = 0;
  virtual model::CaptureStatus status() const = 0;
  virtual void emit(CaptureEvent event) = 0;
  void emit(CaptureEvent::Kind kind) { emit(CaptureEvent{id(), std::move(kind)}); }
  // Called right before the commit; once it succeeds nothing cancels the job.
  virtual model::Result<void> claim_commit() = 0;
};

}  // namespace kestrane::core
