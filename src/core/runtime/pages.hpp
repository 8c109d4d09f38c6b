// Runtime pages: every page work runs on (capture, offline verification, export rendering) comes from
// open_page and ends through one close path: page, then context, then lease, each bounded to 5 s,
// then the context permit, then an idle-recycle check. A page released without close is closed the
// same way in the background.
//
//   auto page = co_await open_page(runtime, std::move(request));
//   ... (*page).page() ...
//   auto closed = co_await std::move(*page).close();
//
// Thread safety: open_page may be called by any number of tasks at once; a RuntimePage is owned by
// one caller. Pages and permits refer to the runtime weakly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation.hpp"
#include "async/semaphore.hpp"
#include "async/task.hpp"
#include "browser/interfaces.hpp"
#include "core/runtime/runtime_state.hpp"

namespace kestrane::core {

struct RuntimePageRequest {
  std::string capture_id;
  model::policy::BrowserEnvironment environment;
  std::optional<model::request::BrowserSpec> browser;  // absent: the engine's default selection
  model::policy::NetworkPolicy network;
  async::CancellationToken cancellation;
  browser::ResourceObservationLimits resource_limits;
  std::uint32_t target_limit = 0;
  bool context_flag = false;
  std::optional<bool> headed;  // absent: the engine's default
};

// The page request of a capture job: the request's browser, environment, network policy, frame and
// resource limits and headed setting, a clone of the job's token; `offline` set for a verification page.
RuntimePageRequest job_page_request(const model::CaptureId& capture_id, const JobControl& control,
                                    const model::request::CaptureRequest& request, bool offline);

// One browser context in use. Releasing it returns the permit, then wakes the waiters of the
// runtime's contexts-released notification.
class ContextPermit {
 public:
  ContextPermit(std::weak_ptr<RuntimeState> runtime, async::SemaphorePermit permit)
      : runtime_(std::move(runtime)), permit_(std::move(permit)) {}
  ContextPermit(ContextPermit&& other) noexcept
      : runtime_(std::move(other.runtime_)), permit_(std::move(other.permit_)) {
    other.permit_.reset();
  }
  ContextPermit& operator=(ContextPermit&& other) noexcept {
    if (this != &other) {
      ContextPermit old(std::move(*this));
      runtime_ = std::move(other.runtime_);
      permit_ = std::move(other.permit_);
      other.permit_.reset();
    }
    return *this;
  }
  ~ContextPermit();

 private:
  std::weak_ptr<RuntimeState> runtime_;
  std::optional<async::SemaphorePermit> permit_;
};

// What a page holds; parts are closed in the order page, context, lease, then the permit goes.
struct RuntimePageParts {
  std::unique_ptr<browser::PageSession> page;
  std::unique_ptr<browser::BrowserContext> context;
  std::unique_ptr<browser::BrowserLease> lease;
  std::optional<ContextPermit> permit;

  RuntimePageParts() = default;
  // Leaves `other` empty.
  RuntimePageParts(RuntimePageParts&& other) noexcept
      : page(std::move(other.page)), context(std::move(other.context)), lease(std::move(other.lease)) {
    if (other.permit) {
      permit.emplace(std::move(*other.permit));
      other.permit.reset();
    }
  }
  RuntimePageParts& operator=(RuntimePageParts&& other) noexcept {
    page = std::move(other.page);
    context = std::move(other.context);
    lease = std::move(other.lease);
    permit.reset();
    if (other.permit) {
      permit.emplace(std::move(*other.permit));
      other.permit.reset();
    }
    return *this;
  }

  bool empty() const { return !page && !context && !lease && !permit; }
};

class RuntimePage {
 public:
  RuntimePage(model::BrowserInfo browser, std::weak_ptr<RuntimeState> runtime, RuntimePageParts parts)
      : browser_(std::move(browser)), runtime_(std::move(runtime)), parts_(std::move(parts)) {}
  RuntimePage(RuntimePage&&) noexcept = default;
  // Parts this page still held are cleaned up in the background.
  RuntimePage& operator=(RuntimePage&& other) noexcept;
  // Without close: the parts are closed in the background.
  ~RuntimePage();

  const model::BrowserInfo& browser() const { return browser_; }
  // "kestrane.browser.context" when the page part is gone.
  model::Result<browser::PageSession*> page() const;
  // The first error of page, context, lease and the recycle check, in that order.
  boost::asio::awaitable<model::Result<void>> close() &&;
  // Closes page, context and lease as close() does but hands back the context permit, for the
  // holder's next page (open_page with a permit); an error releases it.
  boost::asio::awaitable<model::Result<ContextPermit>> close_keeping_permit() &&;

 private:
  model::BrowserInfo browser_;
  std::weak_ptr<RuntimeState> runtime_;
  RuntimePageParts parts_;
};

boost::asio::awaitable<model::Result<RuntimePage>> open_page(std::shared_ptr<RuntimeState> runtime,
                                                             RuntimePageRequest request);

// open_page in two steps: the wait in the queue for a context permit ("kestrane.runtime.closed",
// "kestrane.runtime.cancelled" as open_page), then the page on a permit the caller holds.
boost::asio::awaitable<model::Result<ContextPermit>> acquire_context_permit(std::shared_ptr<RuntimeState> runtime,
                                                                            async::CancellationToken cancellation);
boost::asio::awaitable<model::Result<RuntimePage>> open_page(std::shared_ptr<RuntimeState> runtime,
                                                             RuntimePageRequest request, ContextPermit permit);

// A page being opened ahead of its use, on a task of its own. Dropping it unjoined aborts the opening;
// whatever it had made is closed in the background.
class StartedPage {
 public:
  explicit StartedPage(async::JoinHandle<model::Result<RuntimePage>> task) : task_(std::move(task)) {}
  StartedPage(StartedPage&& other) noexcept : task_(std::move(other.task_)) { other.task_.reset(); }
  StartedPage& operator=(StartedPage&& other) noexcept;
  ~StartedPage();

  // The opened page, as open_page gives it; cancelling `cancellation` aborts the opening.
  boost::asio::awaitable<model::Result<RuntimePage>> join(async::CancellationToken cancellation) &&;

 private:
  std::optional<async::JoinHandle<model::Result<RuntimePage>>> task_;
};

// open_page without waiting for a context permit: nothing when none is free at once, so a caller
// that already holds a page can never wait on itself.
std::optional<StartedPage> try_start_page(const std::shared_ptr<RuntimeState>& runtime, RuntimePageRequest request,
                                          const boost::asio::any_io_executor& executor);

// Closes what is present (page, context, lease: each within 5 s), releases the permit, then runs the
// idle-recycle check when the runtime is given. Every step runs; the first error is the result.
boost::asio::awaitable<model::Result<void>> close_runtime_page_parts(RuntimePageParts parts,
                                                                     std::shared_ptr<RuntimeState> runtime);
// close_runtime_page_parts in a detached task on the thread's runtime; without one, everything is
// released at once without its close.
void spawn_runtime_page_cleanup(RuntimePageParts parts, std::shared_ptr<RuntimeState> runtime);

}  // namespace kestrane::core
