// Capture jobs: CaptureService::start turns a request into a running job, whose task races the
// pipeline against the job's cancellation token and the request's total deadline, keeps driving the
// pipeline to its own end whichever wins, and records exactly one result, one terminal event and one
// terminal status before it leaves the job registry.
//
//   auto job = co_await CaptureService(runtime).start(std::move(request));
//   auto events = job->events();
//   auto receipt = co_await job->result();
//
// Thread safety: JobState is shared by the job task, the pipeline and every CaptureJob; its status,
// journal, decision and result slot each guard themselves, so every operation may be called from
// any thread. A CaptureJob handle is used by one caller at a time (copies may be taken).
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/watch.hpp"
#include "capture/state_machine.hpp"
#include "core/capture_service/events.hpp"
#include "core/capture_service/progress.hpp"
#include "core/diagnostics/diagnostics.hpp"
#include "core/runtime/job_control.hpp"
#include "core/runtime/runtime_state.hpp"
#include "model/receipt/receipt.hpp"
#include "model/request/request.hpp"
#include "model/schedule/runs.hpp"

namespace kestrane::core {

using CaptureResult = model::Result<model::CaptureReceipt>;

class JobState : public JobProgress {
 public:
  JobState(model::CaptureId id, std::shared_ptr<JobControl> control, std::shared_ptr<DiagnosticsRecorder> recorder);

  const model::CaptureId& id() const override { return id_; }
  const std::shared_ptr<JobControl>& control() const override { return control_; }
  const std::shared_ptr<EventJournal>& journal() const { return journal_; }
  DiagnosticsRecorder* recorder() const { return recorder_.get(); }

  // "kestrane.runtime.state_transition" outside the allowed edges.
  model::Result<void> transition(model::CaptureStatus next) override;
  model::CaptureStatus status() const override;
  void emit(CaptureEvent event) override;
  using JobProgress::emit;
  // Called by the pipeline right before it commits; once it succeeds nothing cancels the job.
  model::Result<void> claim_commit() override;
  // Stores the terminal result and wakes every waiter.
  void finish(CaptureResult result);
  bool has_result() const;
  // Ends the result slot: waiters without a result get "capture job ended without a terminal result".
  void close_result_slot();
  async::WatchReader<CaptureResult> result_reader() const { return reader_; }
  // Writes the diagnostics bundle (when the job has a recorder) and returns the error to store.
  boost::asio::awaitable<model::KestraneError> attach_diagnostics(model::KestraneError error);

 private:
  model::CaptureId id_;
  std::shared_ptr<JobControl> control_;
  std::shared_ptr<DiagnosticsRecorder> recorder_;
  std::shared_ptr<EventJournal> journal_;
  mutable std::mutex status_mutex_;
  capture::CaptureStateMachine status_;
  mutable std::mutex slot_mutex_;
  std::optional<async::WatchWriter<CaptureResult>> writer_;
  async::WatchReader<CaptureResult> reader_;
};

// Moves the job to "failed" (a refusal becomes the error, with `error` as its source), attaches
// diagnostics, emits "capture.failed" and stores the error. Never fails.
boost::asio::awaitable<void> finish_failed_job(std::shared_ptr<JobState> job, model::KestraneError error);

// The caller's handle of one job.
class CaptureJob {
 public:
  CaptureJob(model::CaptureId id, std::shared_ptr<JobState> state)
      : id_(std::move(id)), state_(std::move(state)), result_(state_->result_reader()) {}

  const model::CaptureId& id() const { return id_; }
  model::CaptureStatus status() const { return state_->status(); }
  CaptureEvents events() const { return CaptureEvents(state_->journal()); }
  // A copy of the terminal result, waiting for it when needed.
  boost::asio::awaitable<CaptureResult> result() const;
  const std::shared_ptr<JobState>& state() const { return state_; }
  void request_cancel() const { state_->control()->request_cancel(); }

 private:
  model::CaptureId id_;
  std::shared_ptr<JobState> state_;
  async::WatchReader<CaptureResult> result_;
};

// A handle on the engine's runtime; holds nothing else.
class CaptureService {
 public:
  explicit CaptureService(std::shared_ptr<RuntimeState> runtime) : runtime_(std::move(runtime)) {}
  // Each operation holds its own reference to the runtime: a temporary service may end before the
  // operation starts (`spawn(engine.capture_service().batch(...))`).
  // Must run on the asynchronous runtime: the job task is spawned on the caller's executor.
  boost::asio::awaitable<model::Result<CaptureJob>> start(model::request::CaptureRequest request) const {
    return start_job(runtime_, std::move(request));
  }
  // Many captures with bounded concurrency, optionally resumable (core/scheduler). A failed capture is
  // an outcome of the result; an error ends the run without a result.
  boost::asio::awaitable<model::Result<model::schedule::BatchResult>> batch(
      model::schedule::BatchRequest request) const;
  boost::asio::awaitable<model::Result<model::schedule::CrawlResult>> crawl(
      model::schedule::CrawlRequest request) const;

 private:
  static boost::asio::awaitable<model::Result<CaptureJob>> start_job(std::shared_ptr<RuntimeState> runtime,
                                                                     model::request::CaptureRequest request);

  std::shared_ptr<RuntimeState> runtime_;
};

}  // namespace kestrane::core
