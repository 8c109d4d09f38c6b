/*
 * Runs one capture as a job. start_job checks and registers the request, spawns job_task behind a
 * oneshot gate and opens the gate once the runtime holds the task's abort handle. run_job spawns
 * the pipeline as its own task publishing to a watch, races that outcome against the deadline
 * under the job's token, still waits for the pipeline's end, then hands the outcome to
 * record_outcome. Results reach callers through JobState::finish into the result watch that
 * CaptureJob::result awaits; if none is published, closing the slot wakes waiters empty.
 */
#include "core/capture_service/job.hpp"

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "async/blocking.hpp"
#include "async/oneshot.hpp"
#include "async/race.hpp"
#include "async/task.hpp"

namespace kestrane::core {

using model::CaptureStatus;
using model::KestraneError;

namespace {

KestraneError panic_error() {
  return KestraneError("kestrane.internal.panic", "the capture task stopped after an unexpected internal failure");
}

// Only a boost system_error carrying operation_aborted counts; every other exception is treated as
// a panic.
bool is_abort(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Aborts the pipeline task when run_job's frame is destroyed before the pipeline ended, as when
// the job task is aborted or run_job throws.
struct AbortUnlessFinished {
  async::AbortHandle handle;
  ~AbortUnlessFinished() {
    if (!handle.is_finished()) handle.abort();
  }
};

// Ends the result slot when the job task goes, however it goes.
struct ResultSlotCloser {
  // Runs on every exit of job_task, including an unreleased gate and an abort; afterwards finish
  // publishes nothing and waiters without a result wake empty.
  std::shared_ptr<JobState> job;
  ~ResultSlotCloser() { job->close_result_slot(); }
};

// Outcome of a job whose pipeline returned.
// The step a capture was in, as the stage of an error that stopped it there.
model::ErrorStage stage_of(CaptureStatus status) {
  // Created and Validating both map to Validation; Cancelling and terminal statuses fall through
  // to Shutdown. Example: a deadline reached while Navigating gives a timeout staged at
  // Navigation.
  switch (status) {
    case CaptureStatus::Created:
    case CaptureStatus::Validating: return model::ErrorStage::Validation;
    case CaptureStatus::WaitingForBrowser: return model::ErrorStage::Browser;
    case CaptureStatus::Navigating: return model::ErrorStage::Navigation;
    case CaptureStatus::WaitingForReadiness: return model::ErrorStage::Readiness;
    case CaptureStatus::Collecting: return model::ErrorStage::Collection;
    case CaptureStatus::ResolvingResources: return model::ErrorStage::Resource;
    case CaptureStatus::Transforming: return model::ErrorStage::Transform;
    case CaptureStatus::Encoding: return model::ErrorStage::Encoding;
    case CaptureStatus::Verifying: return model::ErrorStage::Verification;
    case CaptureStatus::Committing: return model::ErrorStage::Commit;
    case CaptureStatus::Cancelling:
    case CaptureStatus::Succeeded:
    case CaptureStatus::Cancelled:
    case CaptureStatus::Failed: break;
  }
  return model::ErrorStage::Shutdown;
}

// `timed_out`: the step that was running when the deadline passed.
boost::asio::awaitable<void> record_outcome(std::shared_ptr<JobState> job, CaptureResult result,
                                            std::optional<CaptureStatus> timed_out) {
  if (result) {
    // Built before the receipt is moved into finish, since it copies the verification report out
    // of it; a refused move to Succeeded fails the job and discards the receipt.
    CaptureEvent succeeded{job->id(), event::Succeeded{result->verification}};
    auto moved = job->transition(CaptureStatus::Succeeded);
    if (!moved) {
      co_await finish_failed_job(job, std::move(moved).error());
      co_return;
    }
    // Emitted before finish, so a caller who awaits the result and then opens a stream already
    // finds capture.succeeded.
    job->emit(std::move(succeeded));
    job->finish(std::move(result));
    co_return;
  }
  KestraneError error = std::move(result).error();
  // An error counts as a cancellation only under a Cancel decision; with Open or Commit it is
  // stored as a failure.
  if (job->control()->decision() != TerminalDecision::Cancel) {
    co_await finish_failed_job(job, std::move(error));
    co_return;
  }
  // Two steps, Cancelling then Cancelled; a refusal at either fails the job with the refusal as
  // error and the pipeline's error beneath it.
  auto moved = job->transition(CaptureStatus::Cancelling);
  if (moved) moved = job->transition(CaptureStatus::Cancelled);
  if (!moved) {
    co_await finish_failed_job(job, std::move(moved).error().with_source(std::move(error)));
    co_return;
  }
  job->emit(event::Cancelled{});
  // timed_out is set only when run_job's deadline took the decision itself, so a deadline after a
  // cancel request still reports "capture was cancelled".
  KestraneError out = timed_out ? KestraneError("kestrane.runtime.timeout", "capture exceeded its total deadline")
                                : KestraneError("kestrane.runtime.cancelled", "capture was cancelled");
  if (timed_out) {
    out.retryable = true;
    out.stage = stage_of(*timed_out);
  }
  out = std::move(out).with_source(std::move(error));
  // Written after capture.cancelled was emitted, so the bundle lists it, and before finish, so the
  // stored error carries the bundle path.
  out = co_await job->attach_diagnostics(std::move(out));
  job->finish(base::err(std::move(out)));
}

// The pipeline's outcome, published without being consumed: the job task may look at it in a race
// and again afterwards. Absent when the pipeline panicked.
using PipelineOutcome = std::optional<CaptureResult>;

boost::asio::awaitable<void> run_pipeline_into(boost::asio::awaitable<CaptureResult> body,
                                               async::WatchWriter<PipelineOutcome> outcome) {
  // Stays empty when the pipeline throws anything but an abort; run_job reads an empty outcome as
  // a panic.
  PipelineOutcome out;
  try {
    out.emplace(co_await std::move(body));
  } catch (...) {
    // A panic of the pipeline; an abort never publishes.
    if (is_abort(std::current_exception())) throw;
  }
  outcome.publish(std::move(out));
}

boost::asio::awaitable<void> run_job(std::shared_ptr<RuntimeState> runtime, std::shared_ptr<JobState> job,
                                     model::request::CaptureRequest request) {
  auto executor = co_await boost::asio::this_coro::executor;
  JobDeadline& deadline = job->control()->deadline();
  // The deadline clock starts from the request's duration limit before the pipeline is spawned.
  deadline.start(request.limits.duration);
  const async::CancellationToken token = job->control()->token();
  auto [writer, outcome] = async::make_watch<PipelineOutcome>();
  auto body = run_pipeline_into(runtime->pipeline()(runtime, job, std::move(request)), std::move(writer));
  async::JoinHandle<void> pipeline = async::spawn(executor, std::move(body));
  // Aborting the job task (the runtime record's drop) takes the pipeline with it.
  AbortUnlessFinished pipeline_guard{pipeline.abort_handle()};

  std::optional<CaptureStatus> timed_out;
  // Timeout handling needs a race result whose value is false and no outcome published yet; a
  // pipeline outcome arriving with the deadline keeps its own result.
  auto first = co_await async::race_cancel(token, async::race_guard(deadline.reached(), outcome.wait()));
  if (first && !*first && !outcome.peek()) {
    // The deadline won over a pipeline that was not ready at the same moment.
    switch (job->control()->try_decide(TerminalDecision::Cancel)) {
      case TerminalDecision::Open:
        timed_out = job->status();
        token.cancel();
        break;
      case TerminalDecision::Cancel: token.cancel(); break;
      case TerminalDecision::Commit: break;  // committing: the deadline no longer stops the job
    }
  }
  // The pipeline is awaited even after cancellation. A watch closed unpublished or an empty
  // outcome throws here, which job_task turns into record_panic.
  auto finished = co_await outcome.wait();  // the pipeline is driven to its own end
  if (!finished || !*finished) throw std::runtime_error("the capture pipeline stopped unexpectedly");
  co_await record_outcome(job, std::move(**finished), timed_out);
}

boost::asio::awaitable<void> record_panic(std::shared_ptr<JobState> job) {
  // A refused move to Failed wraps the panic error as source; diagnostics are attached before the
  // event and the result.
  KestraneError error = panic_error();
  auto moved = job->transition(CaptureStatus::Failed);
  if (!moved) error = std::move(moved).error().with_source(std::move(error));
  error = co_await job->attach_diagnostics(std::move(error));
  job->emit(event::Failed{error});
  job->finish(base::err(std::move(error)));
}

boost::asio::awaitable<void> job_task(std::shared_ptr<RuntimeState> runtime, std::shared_ptr<JobState> job,
                                      model::request::CaptureRequest request, async::OneshotReceiver<bool> gate) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Created before the first suspension, so the slot closes however the task ends, including an
  // abort at the gate.
  ResultSlotCloser closer{job};
  // Released only after start_job recorded this task's abort handle; a sender dropped unsent makes
  // the task unregister and end without running the pipeline.
  auto released = co_await gate.receive();
  if (!released) {
    runtime->unregister_job(job->id(), executor);
    co_return;
  }
  // The exception is kept and handled after the try, because co_await cannot appear inside a catch
  // handler and record_panic must be awaited.
  std::exception_ptr failure;
  try {
    co_await run_job(runtime, job, std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  // An abort propagates without a result or unregistering; the closer still wakes result waiters
  // empty.
  if (failure && is_abort(failure)) std::rethrow_exception(failure);
  // A failure after a result was published leaves that result in place.
  if (failure && !job->has_result()) co_await record_panic(job);
  // Unregistering follows publication, so once the job count reaches zero every result is
  // readable.
  runtime->unregister_job(job->id(), executor);
}

}  // namespace

JobState::JobState(model::CaptureId id, std::shared_ptr<JobControl> control,
                   std::shared_ptr<DiagnosticsRecorder> recorder)
    : id_(std::move(id)),
      control_(std::move(control)),
      recorder_(std::move(recorder)),
      journal_(std::make_shared<EventJournal>()),
      reader_(async::make_watch<CaptureResult>().second) {
  // The initialiser gives reader_ the reader of a throwaway watch; the body replaces it so reader_
  // and writer_ share one watch.
  auto [writer, reader] = async::make_watch<CaptureResult>();
  writer_.emplace(std::move(writer));
  reader_ = std::move(reader);
}

model::Result<void> JobState::transition(CaptureStatus next) {
  std::lock_guard lock(status_mutex_);
  return status_.transition(next);
}

CaptureStatus JobState::status() const {
  std::lock_guard lock(status_mutex_);
  return status_.status();
}

void JobState::emit(CaptureEvent event) { journal_->emit_with(std::move(event), recorder_.get()); }

model::Result<void> JobState::claim_commit() {
  // A cancelled token without a Cancel decision, such as a cancelled parent token, first becomes a
  // Cancel decision, so the claim below is refused and record_outcome reports a cancellation.
  if (control_->token().is_cancelled()) {
    if (control_->try_decide(TerminalDecision::Cancel) != TerminalDecision::Commit) control_->token().cancel();
  }
  // try_decide returns the earlier decision: Open means this call set Commit; a prior Cancel
  // refuses; a prior Commit makes this a second claim.
  switch (control_->try_decide(TerminalDecision::Commit)) {
    case TerminalDecision::Open: return {};
    case TerminalDecision::Cancel:
      return base::err(KestraneError("kestrane.runtime.cancelled", "capture cancellation requested"));
    case TerminalDecision::Commit: break;
  }
  return base::err(KestraneError("kestrane.runtime.job", "capture commit decision was already claimed"));
}

void JobState::finish(CaptureResult result) {
  std::lock_guard lock(slot_mutex_);
  // After close_result_slot writer_ is empty and a late result is dropped; the mutex keeps publish
  // and reset from interleaving.
  if (writer_) writer_->publish(std::move(result));
}

bool JobState::has_result() const { return reader_.peek().has_value(); }

void JobState::close_result_slot() {
  std::lock_guard lock(slot_mutex_);
  writer_.reset();
}

boost::asio::awaitable<KestraneError> JobState::attach_diagnostics(KestraneError error) {
  // Without a recorder the error passes through with neither a path nor a diagnosticsError detail.
  if (!recorder_) co_return error;
  CaptureDiagnostics d;
  d.capture_id = id_.str();
  // Read after the caller's terminal transition, so the bundle reports the final state.
  d.state = status();
  d.request = recorder_->request();
  d.events = recorder_->events();
  d.dropped_events = recorder_->dropped_events();
  d.failure = sanitized_error(error);
  d.directory = recorder_->directory();
  d.file_name = id_.str() + ".diagnostics.json";
  // The snapshot is moved into the blocking task, which owns it while the file is written off the
  // executor.
  auto write = [d = std::move(d)] { return d.write(); };
  auto written = co_await async::run_blocking(std::move(write));
  // Outer check: the blocking task completed; inner: the write succeeded and produced the path.
  if (written && *written) {
    error.diagnostics_path = std::move(**written);
    co_return error;
  }
  // A failed write, or a writer task that did not complete, leaves the job's own error as it was.
  co_return std::move(error).with_detail("diagnosticsError", "kestrane.output.diagnostics");
}

boost::asio::awaitable<void> finish_failed_job(std::shared_ptr<JobState> job, KestraneError error) {
  auto moved = job->transition(CaptureStatus::Failed);
  if (!moved) error = std::move(moved).error().with_source(std::move(error));
  error = co_await job->attach_diagnostics(std::move(error));
  // Emitted after the snapshot was taken, so capture.failed is not in the bundle's event list.
  job->emit(event::Failed{error});
  job->finish(base::err(std::move(error)));
}

boost::asio::awaitable<CaptureResult> CaptureJob::result() const {
  // Empty means the slot closed without any result being published.
  auto stored = co_await result_.wait();
  if (!stored) {
    co_return base::err(KestraneError("kestrane.runtime.job", "capture job ended without a terminal result"));
  }
  co_return std::move(*stored);
}

boost::asio::awaitable<model::Result<CaptureJob>> CaptureService::start_job(std::shared_ptr<RuntimeState> runtime,
                                                                            model::request::CaptureRequest request) {
  // Checks run in order: open runtime, a pipeline, Auto replaced by the default browser, then
  // validation, whose error returns unchanged; no id is drawn before all pass.
  if (!runtime->is_open()) co_return base::err(runtime_closed_error());
  if (!runtime->pipeline()) {
    co_return base::err(KestraneError("kestrane.runtime.start", "this engine has no capture pipeline"));
  }
  if (request.browser.kind() == model::request::BrowserSpec::Kind::Auto) request.browser = runtime->default_browser();
  if (auto valid = request.validate(); !valid) co_return base::err(std::move(valid).error());
  model::CaptureId id = runtime->ids().next_capture_id();

  std::shared_ptr<DiagnosticsRecorder> recorder;
  // Prepared before registration, so a failure here leaves no registered job; the recorder holds
  // only the sanitised request.
  if (request.diagnostics.directory) {
    auto prepared = co_await CaptureDiagnostics::prepare(*request.diagnostics.directory);
    if (!prepared) co_return base::err(std::move(prepared).error());
    recorder = std::make_shared<DiagnosticsRecorder>(*request.diagnostics.directory, sanitized_request(request));
  }
  // A child of the runtime's root token, so cancelling the root reaches every job.
  auto control = std::make_shared<JobControl>(runtime->root_token().child());
  auto job = std::make_shared<JobState>(id, control, std::move(recorder));
  if (auto registered = runtime->register_job(id, control); !registered) {
    co_return base::err(std::move(registered).error());
  }

  // The task waits on this gate so the runtime records its abort handle before the task does
  // anything.
  auto [open_gate, gate] = async::make_oneshot<bool>();
  auto executor = co_await boost::asio::this_coro::executor;
  auto body = job_task(runtime, job, std::move(request), std::move(gate));
  async::JoinHandle<void> task = async::spawn(executor, std::move(body));
  if (auto recorded = runtime->set_job_task(id, task.abort_handle()); !recorded) {
    runtime->unregister_job(id, executor);
    co_return base::err(std::move(recorded).error());  // the gate closes unsent: the task ends at once
  }
  (void)open_gate.send(true);
  co_return CaptureJob(std::move(id), std::move(job));
}

}  // namespace kestrane::core
