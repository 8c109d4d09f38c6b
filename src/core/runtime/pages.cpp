/*
 * Builds a browser page for a capture in stages: a context permit from the runtime's semaphore,
 * then a browser lease, a context, and a page. The stages run in a separately spawned acquisition
 * task that the caller joins, so abandoning or cancelling the caller aborts the task. Until a page
 * is complete, its parts live in a PendingRuntimePage whose destructor sends them to background
 * cleanup, which is how a failed or aborted acquisition gives back its permit. Closing releases
 * the parts in the order page, context, lease, then permit, bounds each close at 5 s, and then
 * lets the runtime decide whether an idle browser is due to be recycled.
 */
#include "core/runtime/pages.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "async/current.hpp"
#include "async/race.hpp"
#include "async/task.hpp"

namespace kestrane::core {

using model::KestraneError;
using namespace std::chrono_literals;

namespace {

constexpr auto kPartCleanupDeadline = 5s;

template <class Part>
boost::asio::awaitable<model::Result<void>> close_owned(std::unique_ptr<Part> part) {
  // Owning the part in this coroutine keeps it alive for as long as its close is running.
  co_return co_await part->close();
}

// The part's close, abandoned after 5 s.
template <class Part>
boost::asio::awaitable<model::Result<void>> bounded_context_cleanup(std::unique_ptr<Part> part, std::string_view name) {
  auto closing = close_owned(std::move(part));
  // An empty result means the close did not finish within 5 s and was abandoned.
  auto done = co_await abandon_after(kPartCleanupDeadline, std::move(closing));
  if (done) co_return std::move(*done);
  KestraneError e("kestrane.browser.shutdown", std::string(name) + " cleanup exceeded its deadline");
  e.retryable = true;
  co_return base::err(std::move(e));
}

KestraneError acquisition_owner_error(std::string_view part) {
  return KestraneError("kestrane.runtime.acquisition", std::string(part) + " ownership was lost during acquisition");
}

// A page under construction; released unfinished, whatever it holds is cleaned up in the background
// (that is how a failed or aborted acquisition returns its permit).
class PendingRuntimePage {
 public:
  // The permit is the first part held, so an acquisition that fails at any later stage still
  // returns it through the destructor.
  PendingRuntimePage(std::weak_ptr<RuntimeState> runtime, ContextPermit permit) : runtime_(std::move(runtime)) {
    parts_.permit.emplace(std::move(permit));
  }
  PendingRuntimePage(const PendingRuntimePage&) = delete;
  PendingRuntimePage& operator=(const PendingRuntimePage&) = delete;
  ~PendingRuntimePage() { spawn_runtime_page_cleanup(std::move(parts_), runtime_.lock()); }

  RuntimePageParts& parts() { return parts_; }

  RuntimePage finish(model::BrowserInfo browser) {
    // The parts are moved out first, so the destructor that runs afterwards has nothing left of
    // this page to clean up.
    RuntimePageParts taken = std::move(parts_);
    return RuntimePage(std::move(browser), runtime_, std::move(taken));
  }

  boost::asio::awaitable<model::Result<void>> close() {
    RuntimePageParts taken = std::move(parts_);
    co_return co_await close_runtime_page_parts(std::move(taken), runtime_.lock());
  }

 private:
  std::weak_ptr<RuntimeState> runtime_;
  RuntimePageParts parts_;
};

boost::asio::awaitable<model::Result<RuntimePage>> acquisition_task(std::shared_ptr<RuntimeState> runtime,
                                                                    RuntimePageRequest request, ContextPermit permit) {
  PendingRuntimePage pending(runtime, std::move(permit));
  browser::BrowserAcquireRequest acquire;
  acquire.capture_id = request.capture_id;
  // Request fields override the runtime's default browser and headed setting; headless is the
  // inverse of headed.
  acquire.browser = request.browser ? *request.browser : runtime->default_browser();
  acquire.headless = !request.headed.value_or(runtime->default_headed());

  // The lease starts as an error and is overwritten by the backend's answer.
  model::Result<std::unique_ptr<browser::BrowserLease>> lease = base::err(acquisition_owner_error("browser lease"));
  {
    auto guard = co_await runtime->lock_browser();
    // The recycle check runs only when the browser lock was obtained; the backend acquire below
    // runs in either case, inside the same scope.
    if (guard) {
      // This acquisition holds one permit itself: all the others free counts as idle.
      auto recycled = co_await runtime->recycle_backend_if_due_locked(runtime->maximum_contexts() - 1);
      // An early return leaves the permit in `pending`, whose destructor gives it back.
      if (!recycled) co_return base::err(std::move(recycled).error());
    }
    lease = co_await runtime->backend()->acquire(acquire, request.cancellation);
  }
  if (!lease) co_return base::err(std::move(lease).error());
  model::BrowserInfo info = (*lease)->info();
  pending.parts().lease = std::move(*lease);
  // A successful result that holds a null lease is treated as lost ownership.
  if (!pending.parts().lease) co_return base::err(acquisition_owner_error("browser lease"));

  browser::BrowserContextRequest context_request;
  context_request.environment = request.environment;
  context_request.network = request.network;
  context_request.resource_limits = request.resource_limits;
  context_request.maximum_frames = request.target_limit;
  context_request.offline = request.context_flag;
  auto context = co_await pending.parts().lease->create_context(context_request, request.cancellation);
  if (!context) {
    (void)co_await pending.close();
    co_return base::err(std::move(context).error());
  }
  pending.parts().context = std::move(*context);
  auto page = co_await pending.parts().context->open_page(request.cancellation);
  if (!page) {
    (void)co_await pending.close();
    co_return base::err(std::move(page).error());
  }
  pending.parts().page = std::move(*page);
  co_return pending.finish(std::move(info));
}

// Aborts the acquisition task when open_page itself is abandoned before it finished.
struct AbortUnlessFinished {
  async::AbortHandle handle;
  ~AbortUnlessFinished() {
    // The task is only aborted if it has not finished yet.
    if (!handle.is_finished()) handle.abort();
  }
};

}  // namespace

ContextPermit::~ContextPermit() {
  if (!permit_) return;
  // Waiters on contexts_released are notified only after the permit has been returned, and only
  // while the runtime still exists.
  permit_->release();
  permit_.reset();
  if (auto runtime = runtime_.lock()) runtime->contexts_released().notify_waiters();
}

RuntimePage::~RuntimePage() {
  if (parts_.empty()) return;
  spawn_runtime_page_cleanup(std::move(parts_), runtime_.lock());
}

RuntimePage& RuntimePage::operator=(RuntimePage&& other) noexcept {
  if (this == &other) return *this;
  // Before taking over the other page's parts, this page hands its own parts to background cleanup
  // so they are not lost.
  if (!parts_.empty()) spawn_runtime_page_cleanup(std::move(parts_), runtime_.lock());
  browser_ = std::move(other.browser_);
  runtime_ = std::move(other.runtime_);
  parts_ = std::move(other.parts_);
  return *this;
}

model::Result<browser::PageSession*> RuntimePage::page() const {
  // A page whose parts have been closed or moved away reports an error instead of returning a null
  // page.
  if (!parts_.page) {
    return base::err(KestraneError("kestrane.browser.context", "browser page is unavailable after context cleanup"));
  }
  return parts_.page.get();
}

boost::asio::awaitable<model::Result<void>> RuntimePage::close() && {
  RuntimePageParts taken = std::move(parts_);
  co_return co_await close_runtime_page_parts(std::move(taken), runtime_.lock());
}

boost::asio::awaitable<model::Result<ContextPermit>> RuntimePage::close_keeping_permit() && {
  RuntimePageParts taken = std::move(parts_);
  // A page that no longer holds a permit cannot give one back.
  if (!taken.permit) co_return base::err(acquisition_owner_error("context permit"));
  ContextPermit permit = std::move(*taken.permit);
  taken.permit.reset();
  // No idle-recycle check: the permit kept means the browser is not idle.
  KESTRANE_CO_TRY(co_await close_runtime_page_parts(std::move(taken), nullptr));
  co_return std::move(permit);
}

// A failure in one step does not stop later steps: every part is still closed and the permit still
// released, and only the first error is returned.
boost::asio::awaitable<model::Result<void>> close_runtime_page_parts(RuntimePageParts parts,
                                                                     std::shared_ptr<RuntimeState> runtime) {
  model::Result<void> first;
  auto keep_first = [&first](model::Result<void> r) {
    if (first && !r) first = std::move(r);
  };
  if (parts.page) keep_first(co_await bounded_context_cleanup(std::move(parts.page), "browser page"));
  if (parts.context) keep_first(co_await bounded_context_cleanup(std::move(parts.context), "browser context"));
  if (parts.lease) keep_first(co_await bounded_context_cleanup(std::move(parts.lease), "browser lease"));
  // The permit goes before the recycle check, so that check counts this context as free.
  parts.permit.reset();
  if (runtime) keep_first(co_await runtime->recycle_idle_browser_if_due());
  co_return first;
}

namespace {
boost::asio::awaitable<void> discard_close(RuntimePageParts parts, std::shared_ptr<RuntimeState> runtime) {
  (void)co_await close_runtime_page_parts(std::move(parts), std::move(runtime));
}
}  // namespace

void spawn_runtime_page_cleanup(RuntimePageParts parts, std::shared_ptr<RuntimeState> runtime) {
  // With a current executor the close runs in the background. Without one, the parts are destroyed
  // on the spot, so no close call reaches the browser.
  if (async::current_executor()) {
    auto cleanup = discard_close(std::move(parts), std::move(runtime));
    async::spawn_cleanup(std::move(cleanup));
    return;
  }
  // No runtime to run on (it is being torn down): release at once, without the close operations.
  runtime.reset();
  parts.permit.reset();
  parts.lease.reset();
  parts.context.reset();
  parts.page.reset();
}

namespace {

// Waits for an acquisition task; a cancellation aborts it (a page it finished with goes to background
// clean-up).
boost::asio::awaitable<model::Result<RuntimePage>> join_acquisition(async::JoinHandle<model::Result<RuntimePage>> task,
                                                                    const async::CancellationToken& cancellation) {
  // If this coroutine is destroyed before the task ends, the guard aborts the task.
  AbortUnlessFinished guard{task.abort_handle()};
  auto joined = co_await async::race_cancel(cancellation, task.join());
  if (!joined) {
    // Aborting and then joining means the task has unwound, and its pending parts have been handed
    // to cleanup, before the cancellation is reported.
    task.abort();
    (void)co_await task.join();
    co_return base::err(runtime_cancelled_error());
  }
  // The join itself failed, so the task ended without producing a page result.
  if (!*joined) {
    co_return base::err(KestraneError("kestrane.runtime.acquisition",
                                      "browser acquisition task failed: " + joined->error().to_string()));
  }
  co_return std::move(**joined);
}

}  // namespace

boost::asio::awaitable<model::Result<ContextPermit>> acquire_context_permit(std::shared_ptr<RuntimeState> runtime,
                                                                            async::CancellationToken cancellation) {
  // The runtime is checked both before and after waiting for a permit. A permit obtained after
  // close is dropped on return, and its destructor gives it back.
  if (!runtime->is_open()) co_return base::err(runtime_closed_error());
  auto acquired = co_await async::race_cancel(cancellation, runtime->contexts().acquire());
  if (!acquired) co_return base::err(runtime_cancelled_error());
  // A failed semaphore acquire means the semaphore was closed, which is reported the same way as a
  // closed runtime.
  if (!*acquired) co_return base::err(runtime_closed_error());
  ContextPermit permit(runtime, std::move(**acquired));
  if (!runtime->is_open()) co_return base::err(runtime_closed_error());
  co_return std::move(permit);
}

boost::asio::awaitable<model::Result<RuntimePage>> open_page(std::shared_ptr<RuntimeState> runtime,
                                                             RuntimePageRequest request, ContextPermit permit) {
  if (!runtime->is_open()) co_return base::err(runtime_closed_error());
  if (request.cancellation.is_cancelled()) co_return base::err(runtime_cancelled_error());
  const async::CancellationToken cancellation = request.cancellation;
  auto executor = co_await boost::asio::this_coro::executor;
  auto body = acquisition_task(runtime, std::move(request), std::move(permit));
  // The acquisition runs as its own task on the caller's executor and is joined with the caller's
  // cancellation token.
  co_return co_await join_acquisition(async::spawn(executor, std::move(body)), cancellation);
}

boost::asio::awaitable<model::Result<RuntimePage>> open_page(std::shared_ptr<RuntimeState> runtime,
                                                             RuntimePageRequest request) {
  KESTRANE_CO_TRY_ASSIGN(ContextPermit permit, co_await acquire_context_permit(runtime, request.cancellation));
  co_return co_await open_page(std::move(runtime), std::move(request), std::move(permit));
}

std::optional<StartedPage> try_start_page(const std::shared_ptr<RuntimeState>& runtime, RuntimePageRequest request,
                                          const boost::asio::any_io_executor& executor) {
  // Never waits: returns nothing if the runtime is closed, the request is cancelled, or no permit
  // is free right now.
  if (!runtime->is_open() || request.cancellation.is_cancelled()) return std::nullopt;
  auto acquired = runtime->contexts().try_acquire();
  if (!acquired) return std::nullopt;
  ContextPermit permit(runtime, std::move(*acquired));
  return StartedPage(async::spawn(executor, acquisition_task(runtime, std::move(request), std::move(permit))));
}

StartedPage& StartedPage::operator=(StartedPage&& other) noexcept {
  if (this != &other) {
    // This object's own unfinished task is aborted before the other one's task replaces it.
    if (task_ && !task_->is_finished()) task_->abort();
    task_ = std::move(other.task_);
    other.task_.reset();
  }
  return *this;
}

StartedPage::~StartedPage() {
  if (task_ && !task_->is_finished()) task_->abort();
}

boost::asio::awaitable<model::Result<RuntimePage>> StartedPage::join(async::CancellationToken cancellation) && {
  // Requires a task that has not already been joined or moved away; the object gives up its handle
  // before joining.
  async::JoinHandle<model::Result<RuntimePage>> task = std::move(*task_);
  task_.reset();
  co_return co_await join_acquisition(std::move(task), cancellation);
}

RuntimePageRequest job_page_request(const model::CaptureId& capture_id, const JobControl& control,
                                    const model::request::CaptureRequest& request, bool offline) {
  RuntimePageRequest page;
  page.capture_id = capture_id.str();
  page.environment = request.environment;
  page.browser = request.browser;
  page.network = request.network;
  // The page request shares the job's cancellation token, so cancelling the job also cancels a
  // page acquisition that is still in progress.
  page.cancellation = control.token();
  page.resource_limits = browser::ResourceObservationLimits::from(request.limits);
  page.target_limit = request.limits.frames;
  page.context_flag = offline;
  page.headed = request.headed;
  return page;
}

}  // namespace kestrane::core
