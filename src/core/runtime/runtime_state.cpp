/*
 * Implements the shared runtime record's job registry, browser recycling and staged shutdown.
 * Finished jobs raise a saturating served counter and start a detached recycle check; once every
 * context permit is free and the counter reaches the threshold, the backend is closed and the
 * counter resets. `close` lets exactly one caller win `begin_close`, cancel jobs and the root
 * token, and spawn `finish_close` inside `close_task`, which publishes the outcome to the
 * lifecycle watch. Every caller, the winner included, then reads that same outcome through
 * `lifecycle_.wait()`.
 */
#include "core/runtime/runtime_state.hpp"

#include <chrono>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "async/race.hpp"

namespace kestrane::core {

using model::KestraneError;
using namespace std::chrono_literals;

namespace {

// Each close stage waits at most this long; a stage that overruns records an error and the close
// moves on to the next stage.
constexpr auto kCloseStageDeadline = 10s;
// How long an aborted backend close may take to release what it holds.
constexpr auto kAbortedBackendCloseUnwind = 5s;

// Marked retryable; for the stage "capture jobs" the message reads "capture jobs did not stop
// before the shutdown deadline".
KestraneError shutdown_deadline_error(std::string_view stage) {
  KestraneError e("kestrane.runtime.shutdown", std::string(stage) + " did not stop before the shutdown deadline");
  e.retryable = true;
  return e;
}

// The backend is a by-value coroutine parameter, so the spawned task's frame holds its own
// reference for as long as the close runs.
boost::asio::awaitable<model::Result<void>> close_backend_owned(std::shared_ptr<browser::BrowserBackend> backend) {
  co_return co_await backend->close();
}

// The result is dropped because nobody waits on this task; the shared_ptr keeps the runtime alive
// until the check ends.
boost::asio::awaitable<void> recycle_detached(std::shared_ptr<RuntimeState> runtime) {
  (void)co_await runtime->recycle_idle_browser_if_due();
}

// Any exception from `work` becomes an error result, so `complete` is always reached and waiters
// in `wait()` always get an outcome.
boost::asio::awaitable<void> close_task(std::shared_ptr<RuntimeState> runtime,
                                        async::WatchWriter<model::Result<void>> writer,
                                        boost::asio::awaitable<model::Result<void>> work) {
  model::Result<void> result;
  try {
    result = co_await std::move(work);
  } catch (...) {
    result = base::err(KestraneError("kestrane.runtime.shutdown", "runtime shutdown task panicked"));
  }
  RuntimeLifecycle::complete(runtime->lifecycle(), writer, std::move(result));
}

}  // namespace

KestraneError runtime_closed_error() { return KestraneError("kestrane.runtime.closed", "Kestrane has been closed"); }

KestraneError runtime_cancelled_error() {
  return KestraneError("kestrane.runtime.cancelled", "Kestrane operation was cancelled");
}

// The operation runs as its own task so that abandoning the wait does not cancel it.
boost::asio::awaitable<std::optional<model::Result<void>>> abandon_after(
    std::chrono::steady_clock::duration limit, boost::asio::awaitable<model::Result<void>> operation) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto handle = async::spawn(executor, std::move(operation));
  auto joined = co_await async::with_timeout(limit, handle.join());
  if (!joined) co_return std::nullopt;  // the handle goes: the task is detached and runs on
  // A join that holds an error means the task itself ended abnormally; that is reported as an
  // internal panic, separate from the operation's own failure.
  if (!*joined) {
    co_return model::Result<void>(
        base::err(KestraneError("kestrane.internal.panic", "clean-up task failed: " + joined->error().to_string())));
  }
  co_return std::move(**joined);
}

// --- lifecycle ---

RuntimeLifecycle::RuntimeLifecycle() : RuntimeLifecycle(async::make_watch<model::Result<void>>()) {}

// The writer sits in an optional so that `begin_close` can hand it out once and leave the
// lifecycle without one.
RuntimeLifecycle::RuntimeLifecycle(
    std::pair<async::WatchWriter<model::Result<void>>, async::WatchReader<model::Result<void>>> watch)
    : reader_(std::move(watch.second)) {
  writer_.emplace(std::move(watch.first));
}

std::optional<async::WatchWriter<model::Result<void>>> RuntimeLifecycle::begin_close() {
  std::uint8_t expected = 0;
  // Only the caller that moves the state from 0 to 1 gets the writer; later callers, and any call
  // made while closing or closed, get nothing.
  if (!state_.compare_exchange_strong(expected, 1)) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto writer = std::move(writer_);
  writer_.reset();
  return writer;
}

// The state becomes 2 before publishing, so a waiter woken by the outcome already sees the engine
// as closed.
void RuntimeLifecycle::complete(RuntimeLifecycle& lifecycle, async::WatchWriter<model::Result<void>>& writer,
                                model::Result<void> result) {
  lifecycle.state_.store(2);
  writer.publish(std::move(result));
}

// An empty read means the writer was dropped without publishing.
boost::asio::awaitable<model::Result<void>> RuntimeLifecycle::wait() const {
  auto outcome = co_await reader_.wait();
  if (!outcome) {
    co_return base::err(KestraneError("kestrane.runtime.shutdown", "runtime shutdown result became unavailable"));
  }
  co_return std::move(*outcome);
}

// --- record ---

RuntimeState::RuntimeState(Parts parts)
    : parts_(std::move(parts)),
      browser_lock_(parts_.with_browser_lock ? std::make_unique<async::Mutex>() : nullptr),
      contexts_(parts_.maximum_contexts) {}

// Repeats the first steps of `close` without waiting and also aborts job tasks, because no one
// remains to await an orderly drain.
RuntimeState::~RuntimeState() {
  checkpoints_.close_admission();
  lifecycle_.mark_closed();
  root_.cancel();
  std::lock_guard lock(jobs_mutex_);
  for (auto& [id, job] : jobs_) {
    job.control->request_cancel();
    if (job.task) job.task->abort();
  }
}

std::size_t RuntimeState::job_count() const {
  std::lock_guard lock(jobs_mutex_);
  return jobs_.size();
}

// For example, a maximum of 4 with 1 free permit gives 3; a free count at or above the maximum
// gives 0 instead of wrapping.
std::uint64_t RuntimeState::contexts_in_use() const {
  const std::uint64_t free = contexts_.available_permits();
  return free >= parts_.maximum_contexts ? 0 : parts_.maximum_contexts - free;
}

// --- job registry ---

model::Result<void> RuntimeState::register_job(const model::CaptureId& id, std::shared_ptr<JobControl> control) {
  {
    std::lock_guard lock(jobs_mutex_);
    // Checked again under the lock, so a job registers before the close claims the registered jobs, or not at all.
    if (!is_open()) return base::err(runtime_closed_error());
    // An existing entry with this ID is refused and left as it was.
    if (jobs_.contains(id)) {
      return base::err(KestraneError("kestrane.runtime.job", "capture ID generator returned an active capture ID"));
    }
    jobs_.emplace(id, ActiveJob{std::move(control), std::nullopt});
  }
  // The notify comes after the lock is released; drain waiters wake and re-check the count
  // themselves.
  jobs_drained_.notify_waiters();
  return {};
}

// Fails if the job was already unregistered, for example when it finished before its task handle
// arrived.
model::Result<void> RuntimeState::set_job_task(const model::CaptureId& id, async::AbortHandle task) {
  std::lock_guard lock(jobs_mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) {
    return base::err(KestraneError("kestrane.runtime.job", "capture job disappeared before its task was registered"));
  }
  it->second.task = std::move(task);
  return {};
}

void RuntimeState::unregister_job(const model::CaptureId& id, const boost::asio::any_io_executor& executor) {
  {
    // Counted under the lock: whoever sees the job gone sees it served.
    std::lock_guard lock(jobs_mutex_);
    // An unknown or already removed ID returns here, so a second unregister of the same job
    // neither counts nor notifies.
    if (jobs_.erase(id) == 0) return;
    // Saturating increment: at the uint32 maximum the counter stays put instead of wrapping to 0;
    // a failed CAS reloads `served` and retries.
    std::uint32_t served = jobs_served_.load();
    while (served != std::numeric_limits<std::uint32_t>::max() &&
           !jobs_served_.compare_exchange_weak(served, served + 1)) {
    }
  }
  jobs_drained_.notify_waiters();
  // Detached so the caller does not wait on a backend close; `shared_from_this` requires the
  // record to be owned by a shared_ptr.
  async::spawn(executor, recycle_detached(shared_from_this()));
}

// --- backend ownership and recycling ---

boost::asio::awaitable<model::Result<void>> RuntimeState::close_backend() {
  co_return co_await parts_.backend->close();
}

boost::asio::awaitable<std::optional<async::MutexGuard>> RuntimeState::lock_browser() {
  if (!browser_lock_) co_return std::nullopt;
  co_return co_await browser_lock_->lock();
}

// With a threshold of 100, 100 jobs served and all permits free, the backend is closed and the
// counter reset; a failed close leaves the counter as it was, so a later check tries again.
boost::asio::awaitable<model::Result<void>> RuntimeState::recycle_backend_if_due_locked(std::uint64_t expected_free) {
  if (contexts_.available_permits() != expected_free) co_return model::Result<void>();
  if (jobs_served_.load() < parts_.recycle_threshold) co_return model::Result<void>();
  auto closed = co_await close_backend();
  if (!closed) co_return closed;
  jobs_served_.store(0);
  co_return model::Result<void>();
}

// The unlocked test skips the lock in the common case; the test is repeated under the lock because
// jobs may start while waiting. Without a browser lock, nothing is ever recycled.
boost::asio::awaitable<model::Result<void>> RuntimeState::recycle_idle_browser_if_due() {
  if (!browser_lock_) co_return model::Result<void>();
  if (contexts_.available_permits() != parts_.maximum_contexts || jobs_served_.load() < parts_.recycle_threshold) {
    co_return model::Result<void>();
  }
  auto guard = co_await browser_lock_->lock();
  co_return co_await recycle_backend_if_due_locked(parts_.maximum_contexts);
}

boost::asio::awaitable<model::Result<void>> RuntimeState::close_idle_browser() {
  auto busy = [] { return KestraneError("kestrane.browser.active", "browser contexts are active"); };
  if (!is_open()) co_return base::err(runtime_closed_error());
  if (contexts_.available_permits() != parts_.maximum_contexts) co_return base::err(busy());
  if (!browser_lock_) co_return co_await close_backend();
  auto guard = co_await browser_lock_->lock();
  // Checked again after the lock, because a context may have been taken while this call waited for
  // it.
  if (contexts_.available_permits() != parts_.maximum_contexts) co_return base::err(busy());
  co_return co_await close_backend();
}

boost::asio::awaitable<std::pair<std::optional<model::BrowserInfo>, std::uint32_t>>
RuntimeState::active_browser_snapshot() {
  auto browser = co_await parts_.backend->active_browser();
  const std::uint64_t in_use = contexts_in_use();
  // Clamped so that a count above the uint32 range reports the maximum.
  const auto count =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(in_use, std::numeric_limits<std::uint32_t>::max()));
  co_return std::make_pair(std::move(browser), count);
}

boost::asio::awaitable<model::Result<model::BrowserInfo>> RuntimeState::acquire_and_release(
    browser::BrowserAcquireRequest request) {
  // A child of the root token, so `close` cancelling the root ends a pending acquire;
  // `race_cancel` then returns empty.
  const async::CancellationToken child = root_.child();
  auto acquired = co_await async::race_cancel(child, parts_.backend->acquire(request, child));
  if (!acquired) co_return base::err(runtime_cancelled_error());
  if (!*acquired) co_return base::err(std::move(*acquired).error());
  std::unique_ptr<browser::BrowserLease> lease = std::move(**acquired);
  model::BrowserInfo info = lease->info();
  // The lease is released at once and only its info is kept; a failed release fails the whole
  // call.
  auto closed = co_await lease->close();
  if (!closed) co_return base::err(std::move(closed).error());
  co_return info;
}

boost::asio::awaitable<model::Result<model::BrowserInfo>> RuntimeState::ensure_browser(
    std::optional<model::request::BrowserSpec> browser) {
  if (!is_open()) co_return base::err(runtime_closed_error());
  browser::BrowserAcquireRequest request;
  request.capture_id = model::CaptureId::generate(std::chrono::system_clock::now()).str();
  // An explicit spec wins over the engine default; headless is the inverse of the engine's headed
  // setting.
  request.browser = browser ? std::move(*browser) : parts_.default_browser;
  request.headless = !parts_.headed;
  if (!browser_lock_) co_return co_await acquire_and_release(std::move(request));
  auto guard = co_await browser_lock_->lock();
  // Recycling happens under the same lock before acquiring, and only when all `maximum_contexts`
  // permits are free.
  auto recycled = co_await recycle_backend_if_due_locked(parts_.maximum_contexts);
  if (!recycled) co_return base::err(std::move(recycled).error());
  co_return co_await acquire_and_release(std::move(request));
}

// --- orderly close ---

boost::asio::awaitable<model::Result<void>> RuntimeState::close(std::shared_ptr<RuntimeState> runtime) {
  // Losers skip straight to waiting for the winner's outcome.
  if (auto writer = runtime->lifecycle_.begin_close()) {
    runtime->checkpoints_.close_admission();
    {
      std::lock_guard lock(runtime->jobs_mutex_);
      // Jobs are only asked to cancel, not aborted, so they unwind and unregister themselves,
      // which the drain stage waits for.
      for (auto& [id, job] : runtime->jobs_) job.control->request_cancel();
    }
    runtime->root_.cancel();
    auto executor = co_await boost::asio::this_coro::executor;
    // Creating the coroutine does not run it; it starts inside `close_task`, whose copy of
    // `runtime` keeps the record alive.
    auto work = runtime->finish_close();
    async::spawn(executor, close_task(runtime, std::move(*writer), std::move(work)));
  }
  co_return co_await runtime->lifecycle_.wait();
}

// The drain waits register for their notification before they test, so a change in between is seen.
boost::asio::awaitable<void> RuntimeState::wait_jobs_drained() const {
  // Registering before testing means a notify between the test and the wait is not lost; every
  // wake re-tests, since registrations also notify.
  for (;;) {
    auto ticket = jobs_drained_.register_waiter();
    if (job_count() == 0) co_return;
    co_await ticket.wait();
  }
}

boost::asio::awaitable<void> RuntimeState::wait_contexts_free() const {
  for (;;) {
    auto ticket = contexts_released_.register_waiter();
    if (contexts_.available_permits() == parts_.maximum_contexts) co_return;
    co_await ticket.wait();
  }
}

boost::asio::awaitable<model::Result<void>> RuntimeState::finish_close() {
  // `first` starts as success; `keep_first` replaces it only while it is still success, so the
  // earliest failure wins and later ones are dropped.
  model::Result<void> first;
  auto keep_first = [&first](model::Result<void> r) {
    if (first && !r) first = std::move(r);
  };

  if (!co_await async::with_timeout(kCloseStageDeadline, checkpoints_.wait())) {
    keep_first(base::err(shutdown_deadline_error("resume checkpoints")));
  }

  if (!co_await async::with_timeout(kCloseStageDeadline, wait_jobs_drained())) {
    keep_first(base::err(shutdown_deadline_error("capture jobs")));
  }

  if (!co_await async::with_timeout(kCloseStageDeadline, wait_contexts_free())) {
    keep_first(base::err(shutdown_deadline_error("browser contexts")));
  }
  // The semaphore is closed even when the previous stages timed out.
  contexts_.close();

  // A backend close that overruns its stage is aborted, not left running: its unwinding kills what is
  // left of a local browser and deletes its profile (with the cookies), and close waits for that, so
  // nothing is left behind once the outcome is stored, even if the process exits right after.
  auto executor = co_await boost::asio::this_coro::executor;
  // Spawned as its own task so that an overrun can abort it.
  auto backend_close = async::spawn(executor, close_backend_owned(parts_.backend));
  auto backend = co_await async::with_timeout(kCloseStageDeadline, backend_close.join());
  if (!backend) {
    backend_close.abort();
    (void)co_await async::with_timeout(kAbortedBackendCloseUnwind, backend_close.join());
    keep_first(base::err(shutdown_deadline_error("browser backend")));
  } else if (!*backend) {
    keep_first(
        base::err(KestraneError("kestrane.internal.panic", "clean-up task failed: " + backend->error().to_string())));
  } else {
    keep_first(std::move(**backend));
  }
  co_return first;
}

}  // namespace kestrane::core
