// The resource observer of one page: a task that follows the "Network" events of the page and of its
// attached frames and workers, keeps the observed-resource record current, hands every body fetch to a
// body task and records the first failure, which later resource loads report.
//
//   ObservedResources resources = ObservedResources::start(executor, client, page.channels(), limits);
//   auto loaded = co_await load_resource_in_session(client, resources, session, frame, url, limit, token);
//   co_await resources.close();
//
// Thread safety: `close` and destruction belong to the owner; `load` and the state handles may be used
// from any task at once (the state is behind its lock, the notification wakes current waiters only).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/cancellation.hpp"
#include "async/mutex.hpp"
#include "async/task.hpp"
#include "browser/records.hpp"
#include "chromium/resources/storage.hpp"
#include "chromium/transport/client.hpp"

namespace kestrane::chromium::resources {

// A pending response is awaited while the observed state keeps changing: until it has been still for
// kObservedSettleWait (a response that truly stalled), and never longer than kObservedSettleBound in all
// (one that trickles forever). A loaded machine falls behind on the page's traffic without any response
// stalling, so the quiet window runs from the last change, not from the start of the wait.
inline constexpr std::chrono::milliseconds kObservedSettleWait{2000};
inline constexpr std::chrono::milliseconds kObservedSettleBound{30000};

class ObservedResources {
 public:
  // Subscribes to the page's `resources` route and starts the observer task on `executor`.
  static ObservedResources start(const boost::asio::any_io_executor& executor, CdpClient client,
                                 const EventChannels& channels, browser::ResourceObservationLimits limits);

  ObservedResources(ObservedResources&&) noexcept = default;
  ObservedResources& operator=(ObservedResources&&) noexcept = default;
  // Without close: cancels the observer and aborts its task without waiting.
  ~ObservedResources();

  // Stops the observer and waits for it; may be called more than once.
  boost::asio::awaitable<void> close() const;

  // The observed response for the reference when one may be reused, nothing when none was observed, or
  // the error that forbids reuse (with "url" and "urlSha256") or the state's recorded failure.
  boost::asio::awaitable<model::Result<std::optional<browser::LoadedResource>>> load(std::string session_id,
                                                                                     std::string frame_id,
                                                                                     base::Url url,
                                                                                     std::uint64_t byte_limit) const;

  const SharedResourceState& state() const { return state_; }
  const SharedNotify& changed() const { return changed_; }
  const async::CancellationToken& cancellation() const { return cancellation_; }
  ObservedResourceRecorder recorder() const { return ObservedResourceRecorder(state_, changed_); }
  // Shortens the wait for a pending response (tests).
  void set_settle_wait(std::chrono::nanoseconds wait) { settle_wait_ = wait; }

  std::string debug_string() const;

 private:
  struct TaskSlot {
    async::Mutex mutex;
    std::optional<async::JoinHandle<void>> handle;  // guarded by `mutex`
  };
  ObservedResources() = default;

  SharedResourceState state_;
  SharedNotify changed_;
  async::CancellationToken cancellation_;
  std::shared_ptr<TaskSlot> task_;
  std::chrono::nanoseconds settle_wait_ = kObservedSettleWait;
};

// Every error about one resource: the URL's exact text in messages and details replaced by its redacted
// form, and "url" (redacted) and "urlSha256" (of the exact text) added.
model::KestraneError with_resource_url(model::KestraneError error, const base::Url& url);
// with_resource_url with the paused request's "/request/url", when it parses.
model::KestraneError with_intercepted_resource_url(model::KestraneError error, const base::json::Value& params);
void redact_url_from_value(base::json::Value& value, std::string_view url_text, std::string_view redacted);

// Reuses the page's own response when allowed, else fetches the resource in the page's browser context
// ("Network.loadNetworkResource") and reads its body stream under `byte_limit`. `resource_cancellation`
// (the page's) stops the body stream when the page closes.
boost::asio::awaitable<model::Result<browser::LoadedResource>> load_resource_in_session(
    CdpClient client, const ObservedResources& resources, std::string session_id, std::string frame_id, base::Url url,
    std::uint64_t byte_limit, async::CancellationToken resource_cancellation);

}  // namespace kestrane::chromium::resources
