/*
 * Implements a scripted, in-memory browser backend for tests. The backend, its leases, their
 * contexts and each context's single page all share one State through a shared_ptr. Every logged
 * operation first passes through State::enter, which appends it to a call log, may stall it until
 * it is cancelled, and pops any failure queued for it; otherwise the operation answers from the
 * FakeBrowserScript. Counters track open leases, contexts and pages, running holds the selection
 * of the first successful acquisition, and a guard stored by enable_network_guard is checked by
 * later navigations. The expected call order is acquire, create_context, open_page, then page
 * operations.
 */
#include "testing/fake_browser.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "async/sleep.hpp"

namespace kestrane::testing {

using browser::Task;
using model::KestraneError;

// Shared by the backend and every object it hands out, so the counts and the call log outlive any
// one lease, context or page.
struct FakeBrowserBackend::State {
  FakeBrowserScript script;
  // Guards calls, failures, stalls, running and guard: callers may be on several threads.
  mutable std::mutex mutex;
  std::vector<std::string> calls;
  // Queued failures per operation name, used first in, first out, one per call.
  std::map<std::string, std::deque<KestraneError>> failures;
  // How many upcoming calls of each operation will stall.
  std::map<std::string, int> stalls;
  // The selection the running browser was started with.
  std::optional<browser::BrowserAcquireRequest> running;
  std::optional<browser::NetworkGuard> guard;
  // Objects created and not yet closed; atomic so the getters can read them without taking the
  // mutex.
  std::atomic<int> leases = 0;
  std::atomic<int> contexts = 0;
  std::atomic<int> pages = 0;
  // Calls stalled right now: raised on entering a stall and lowered when the stall ends for any
  // reason.
  std::atomic<int> stalled = 0;

  // Records the call; returns the failure scripted for it, if any. A stalled call first waits until
  // its awaiter is cancelled (a browser that stopped answering).
  boost::asio::awaitable<std::optional<KestraneError>> enter(const std::string& operation,
                                                             const std::string& argument = "") {
    bool stall = false;
    {
      std::lock_guard lock(mutex);
      calls.push_back(argument.empty() ? operation : operation + " " + argument);
      auto s = stalls.find(operation);
      if (s != stalls.end() && s->second > 0) {
        --s->second;
        stall = true;
      }
    }
    // The mutex was released at the end of the block above, so other threads can keep logging
    // calls while this one waits.
    if (stall) {
      ++stalled;
      // The destructor lowers the stalled count on every way out of the wait, including the
      // cancellation that ends it.
      struct Leave {
        std::atomic<int>& count;
        ~Leave() { --count; }
      } leave{stalled};
      // A day-long sleep, so the stall lasts until the awaiter is cancelled.
      co_await async::sleep_for(std::chrono::hours(24));
    }
    std::lock_guard lock(mutex);
    // Failures are looked up only after any stall, so one call can both stall and then fail.
    auto it = failures.find(operation);
    if (it == failures.end() || it->second.empty()) co_return std::nullopt;
    KestraneError error = std::move(it->second.front());
    it->second.pop_front();
    co_return error;
  }
};

namespace {

using State = FakeBrowserBackend::State;

// Returned when a frame's owner path or observation is not in the script.
KestraneError detached_error() { return KestraneError("kestrane.frame.detached", "the frame is no longer attached"); }

// A page whose answers come from the script; it raises the open page count when it is built and
// lowers it on its first close.
class FakePage final : public browser::PageSession {
 public:
  explicit FakePage(std::shared_ptr<State> state) : state_(std::move(state)) { ++state_->pages; }

  std::string session_id() const override { return state_->script.page_session_id; }

  Task<void> apply_credentials(const model::credentials::CaptureCredentials&, const base::Url&,
                               const browser::NetworkGuard&) override {
    if (auto e = co_await state_->enter("apply_credentials")) co_return base::err(std::move(*e));
    co_return model::Result<void>();
  }

  Task<void> enable_network_guard(browser::NetworkGuard guard, std::vector<model::credentials::RequestHeader>,
                                  base::Url) override {
    if (auto e = co_await state_->enter("enable_network_guard")) co_return base::err(std::move(*e));
    std::lock_guard lock(state_->mutex);
    state_->guard = std::move(guard);
    co_return model::Result<void>();
  }

  Task<browser::NavigationOutcome> navigate_page(const base::Url& url, model::policy::ReadinessMode, std::uint32_t,
                                                 std::chrono::milliseconds) override {
    if (auto e = co_await state_->enter("navigate_page", url.href())) co_return base::err(std::move(*e));
    // With a guard enabled, a URL the guard rejects fails the navigation with the guard's own
    // error before the script is read.
    if (state_->guard) {
      auto allowed = state_->guard->validate_url(url);
      if (!allowed) co_return base::err(std::move(allowed).error());
    }
    browser::NavigationOutcome outcome = state_->script.navigation;
    // An empty scripted final URL falls back to the requested one.
    if (outcome.final_url.empty()) outcome.final_url = url.href();
    co_return outcome;
  }

  Task<void> settle(const model::request::CaptureRequest&) override { return simple("settle"); }
  Task<void> freeze_attached_frames() override { return simple("freeze_attached_frames"); }

  // The bound is logged as the argument. A scripted frame manager error wins over the list;
  // otherwise a sorted copy is returned, which fails when it holds more frames than the bound,
  // e.g. 2 frames with a bound of 1.
  Task<std::vector<browser::AttachedFrame>> attached_frames_bounded(std::uint32_t bound) override {
    if (auto e = co_await state_->enter("attached_frames_bounded", std::to_string(bound)))
      co_return base::err(std::move(*e));
    if (state_->script.frame_manager_error) co_return base::err(*state_->script.frame_manager_error);
    auto frames = state_->script.attached_frames;
    std::sort(frames.begin(), frames.end());
    if (frames.size() > bound) co_return base::err(browser::frame_limit_error(bound));
    co_return frames;
  }

  Task<std::vector<std::uint32_t>> frame_owner_path(const browser::AttachedFrame& frame) override {
    if (auto e = co_await state_->enter("frame_owner_path", frame.target_id)) co_return base::err(std::move(*e));
    auto it = state_->script.owner_paths.find(frame.target_id);
    if (it == state_->script.owner_paths.end()) co_return base::err(detached_error());
    co_return it->second;
  }

  Task<browser::ObservedFrame> observe_frame(const std::string&, const model::CaptureId&, std::uint64_t frame_id,
                                             const model::policy::ContentPolicy&,
                                             const browser::CollectionBounds&) override {
    if (auto e = co_await state_->enter("observe_frame", std::to_string(frame_id))) co_return base::err(std::move(*e));
    auto it = state_->script.observations.find(frame_id);
    if (it == state_->script.observations.end()) co_return base::err(detached_error());
    co_return it->second;
  }

  Task<std::vector<std::uint8_t>> capture_visual_fallback(const std::string&,
                                                          const collector_protocol::VisualFallback& fallback,
                                                          std::uint64_t limit) override {
    if (auto e = co_await state_->enter("capture_visual_fallback", fallback.id)) co_return base::err(std::move(*e));
    auto it = state_->script.fallback_images.find(fallback.id);
    // An unscripted fallback gets a fixed eight-byte image, which still fails against any limit
    // below 8.
    std::vector<std::uint8_t> png = it != state_->script.fallback_images.end()
                                        ? it->second
                                        : std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (png.size() > limit) co_return base::err(limit_error(png.size(), limit));
    co_return png;
  }

  // Fails for an unscripted URL or a body over the limit. Otherwise the whole body is queued up
  // front as chunks, followed by the scripted body error if there is one.
  Task<browser::LoadedResource> load_resource_in_session(const std::string&, const std::string&, const base::Url& url,
                                                         std::uint64_t limit) override {
    if (auto e = co_await state_->enter("load_resource_in_session", url.href())) co_return base::err(std::move(*e));
    auto it = state_->script.resources.find(url.href());
    if (it == state_->script.resources.end()) {
      co_return base::err(KestraneError("kestrane.resource.load", "the resource could not be loaded"));
    }
    const FakeResource& r = it->second;
    if (r.body.size() > limit) co_return base::err(limit_error(r.body.size(), limit));
    auto body = std::make_unique<browser::BufferedBodyStream>();
    // A chunk size of 0 is treated as 1 so the loop always advances.
    const std::size_t step = std::max<std::size_t>(r.chunk_bytes, 1);
    std::size_t at = 0;
    // A do-while, so even an empty body yields one empty chunk. A 16-byte body in 4-byte chunks
    // yields 4 chunks; a 10-byte one yields 4, 4 and 2.
    do {
      const std::size_t n = std::min(step, r.body.size() - at);
      body->push(browser::ByteChunk(r.body.begin() + static_cast<std::ptrdiff_t>(at),
                                    r.body.begin() + static_cast<std::ptrdiff_t>(at + n)));
      at += n;
    } while (at < r.body.size());
    // The error comes after all the chunks, so a reader sees the full body before the failure.
    if (r.body_error) body->push(base::err(*r.body_error));
    browser::LoadedResource loaded;
    loaded.url = url.href();
    loaded.redirects = r.redirects;
    loaded.status = r.status;
    loaded.media_type = r.media_type;
    loaded.source = r.source;
    loaded.body = std::move(body);
    co_return loaded;
  }

  Task<browser::OfflineBrowserObservation> verify_offline_url(const base::Url& url, std::chrono::milliseconds,
                                                              bool) override {
    if (auto e = co_await state_->enter("verify_offline_url", url.href())) co_return base::err(std::move(*e));
    co_return state_->script.offline;
  }

  Task<std::vector<std::uint8_t>> print_to_pdf(const base::Url& source_url, bool, bool,
                                               std::uint64_t maximum_bytes) override {
    if (auto e = co_await state_->enter("print_to_pdf", source_url.href())) co_return base::err(std::move(*e));
    if (state_->script.pdf.size() > maximum_bytes)
      co_return base::err(limit_error(state_->script.pdf.size(), maximum_bytes));
    co_return state_->script.pdf;
  }

  // The count drops only on the first close and before the scripted outcome, so the page counts as
  // closed even if page.close is scripted to fail; every call is still logged.
  Task<void> close() override {
    if (!closed_) {
      closed_ = true;
      --state_->pages;
    }
    return simple("page.close");
  }

  std::string debug_description() const override {
    return fmt::format("FakePage {{ session_id: \"{}\" }}", state_->script.page_session_id);
  }

 private:
  static KestraneError limit_error(std::uint64_t attempted, std::uint64_t limit) {
    return KestraneError::limit("kestrane.resource.limit", "resource exceeds the configured byte limit", attempted,
                                limit);
  }

  // Shared body of the operations that return no value: log the call, then fail if a failure is
  // scripted.
  Task<void> simple(std::string operation) {
    if (auto e = co_await state_->enter(operation)) co_return base::err(std::move(*e));
    co_return model::Result<void>();
  }

  std::shared_ptr<State> state_;
  bool closed_ = false;
};

// Owns its page from construction, so open_pages counts it at once; the page is later either
// handed out by open_page or closed together with the context.
class FakeContext final : public browser::BrowserContext {
 public:
  explicit FakeContext(std::shared_ptr<State> state)
      : state_(std::move(state)), page_(std::make_unique<FakePage>(state_)) {
    ++state_->contexts;
  }
  // Destroying a context that was never closed lowers the count; after close, the flag prevents a
  // second decrement.
  ~FakeContext() override {
    if (!closed_) --state_->contexts;
  }

  Task<std::unique_ptr<browser::PageSession>> open_page(const async::CancellationToken& cancel) override {
    if (auto e = co_await state_->enter("open_page")) co_return base::err(std::move(*e));
    // The call is logged before the cancellation check, so a cancelled request still appears in
    // the log.
    if (cancel.is_cancelled()) co_return base::err(browser::acquisition_cancelled_error());
    if (!page_) co_return base::err(browser::page_already_opened_error());
    co_return std::unique_ptr<browser::PageSession>(std::move(page_));
  }

  // A scripted failure returns before anything changes, leaving the context open and its page
  // held. Otherwise the page is closed too if it was never handed out, and its result becomes this
  // close's result.
  Task<void> close() override {
    if (auto e = co_await state_->enter("context.close")) co_return base::err(std::move(*e));
    if (!closed_) {
      closed_ = true;
      --state_->contexts;
    }
    if (page_) {
      // The page is moved out first, so a second close finds none to close again.
      auto page = std::move(page_);
      co_return co_await page->close();
    }
    co_return model::Result<void>();
  }

  std::string debug_description() const override {
    // Prints true once the page has been handed out or closed with the context, since both leave
    // page_ empty.
    return fmt::format("FakeContext {{ page_handed_out: {} }}", page_ == nullptr);
  }

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<FakePage> page_;
  bool closed_ = false;
};

class FakeLease final : public browser::BrowserLease {
 public:
  // The browser info is copied now, so later edits to the script do not change what this lease
  // reports.
  explicit FakeLease(std::shared_ptr<State> state) : state_(std::move(state)), info_(state_->script.info) {
    ++state_->leases;
  }
  ~FakeLease() override {
    if (!closed_) --state_->leases;
  }

  const model::BrowserInfo& info() const override { return info_; }

  Task<std::unique_ptr<browser::BrowserContext>> create_context(const browser::BrowserContextRequest&,
                                                                const async::CancellationToken& cancel) override {
    if (auto e = co_await state_->enter("create_context")) co_return base::err(std::move(*e));
    if (cancel.is_cancelled()) co_return base::err(browser::acquisition_cancelled_error());
    co_return std::unique_ptr<browser::BrowserContext>(std::make_unique<FakeContext>(state_));
  }

  // The lease counts itself closed before the scripted failure check, so a failing lease.close
  // still lowers the count.
  Task<void> close() override {
    if (!closed_) {
      closed_ = true;
      --state_->leases;
    }
    if (auto e = co_await state_->enter("lease.close")) co_return base::err(std::move(*e));
    co_return model::Result<void>();
  }

  std::string debug_description() const override { return "FakeLease { " + model::debug_string(info_) + " }"; }

 private:
  std::shared_ptr<State> state_;
  model::BrowserInfo info_;
  bool closed_ = false;
};

}  // namespace

// The shared State is created here; each lease receives it and passes it on to its contexts and
// pages.
FakeBrowserBackend::FakeBrowserBackend(FakeBrowserScript script) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
}

FakeBrowserBackend::~FakeBrowserBackend() = default;

// Failures queue per operation, so two calls here make the next two calls of that operation fail,
// in order.
void FakeBrowserBackend::fail_next(const std::string& operation, model::KestraneError error) {
  std::lock_guard lock(state_->mutex);
  state_->failures[operation].push_back(std::move(error));
}

// Each call adds one more stall for that operation.
void FakeBrowserBackend::stall_next(const std::string& operation) {
  std::lock_guard lock(state_->mutex);
  ++state_->stalls[operation];
}

std::vector<std::string> FakeBrowserBackend::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}
// Returns the script by reference without locking; edits affect later calls that read it.
FakeBrowserScript& FakeBrowserBackend::script() { return state_->script; }
std::optional<browser::NetworkGuard> FakeBrowserBackend::enforced_guard() const {
  std::lock_guard lock(state_->mutex);
  return state_->guard;
}
int FakeBrowserBackend::stalled_calls() const { return state_->stalled; }
int FakeBrowserBackend::open_leases() const { return state_->leases; }
int FakeBrowserBackend::open_contexts() const { return state_->contexts; }
int FakeBrowserBackend::open_pages() const { return state_->pages; }
bool FakeBrowserBackend::browser_running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.has_value();
}

// The call is logged and any scripted failure and the cancellation are checked before the
// selection is examined, so a failed or cancelled acquisition never starts the browser.
Task<std::unique_ptr<browser::BrowserLease>> FakeBrowserBackend::acquire(const browser::BrowserAcquireRequest& request,
                                                                         const async::CancellationToken& cancel) {
  if (auto e = co_await state_->enter("acquire")) co_return base::err(std::move(*e));
  if (cancel.is_cancelled()) co_return base::err(browser::acquisition_cancelled_error());
  std::unique_lock lock(state_->mutex);
  // A running browser is shared only by requests with the same browser and headless setting; e.g.
  // a headless lease followed by a headed request gets selection_conflict.
  if (state_->running &&
      (state_->running->browser != request.browser || state_->running->headless != request.headless)) {
    co_return base::err(KestraneError("kestrane.browser.selection_conflict",
                                      "the running browser does not match the requested browser selection"));
  }
  // The first successful request fixes the selection until close resets it.
  if (!state_->running) state_->running = request;
  lock.unlock();
  co_return std::unique_ptr<browser::BrowserLease>(std::make_unique<FakeLease>(state_));
}

Task<model::BrowserDoctorReport> FakeBrowserBackend::doctor(const model::request::BrowserSpec&) {
  if (auto e = co_await state_->enter("backend.doctor")) co_return base::err(std::move(*e));
  co_return state_->script.doctor_report;
}

// Reports the script's current info, not a lease's copy, and only while a browser is running; this
// call is not logged.
boost::asio::awaitable<std::optional<model::BrowserInfo>> FakeBrowserBackend::active_browser() {
  std::unique_lock lock(state_->mutex);
  if (!state_->running) co_return std::nullopt;
  lock.unlock();
  co_return state_->script.info;
}

// Only forgets the running selection: leases, contexts and pages already handed out stay open and
// counted. Closing with nothing running still succeeds.
Task<void> FakeBrowserBackend::close() {
  if (auto e = co_await state_->enter("backend.close")) co_return base::err(std::move(*e));
  std::unique_lock lock(state_->mutex);
  state_->running.reset();
  lock.unlock();
  co_return model::Result<void>();
}

std::string FakeBrowserBackend::debug_description() const {
  std::lock_guard lock(state_->mutex);
  return fmt::format("FakeBrowserBackend {{ running: {}, calls: {} }}", state_->running.has_value(),
                     state_->calls.size());
}

}  // namespace kestrane::testing
