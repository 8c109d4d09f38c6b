#include "chromium/page/activity.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "async/cancellation.hpp"
#include "async/mutex.hpp"
#include "async/notify.hpp"
#include "async/race.hpp"
#include "async/sleep.hpp"
#include "async/task.hpp"
#include "base/ascii.hpp"
#include "base/url/url.hpp"

namespace kestrane::chromium::page {

namespace asio = boost::asio;
namespace json = base::json;
using model::KestraneError;
using Clock = std::chrono::steady_clock;

namespace {

struct InFlight {
  std::string loader;  // the document that started the request; empty for a worker's
  Clock::time_point started;
  // A worker's main script: its URL, and the session of the dedicated worker it starts once one attached.
  std::string worker_url;
  std::string worker_session;
};

}  // namespace

struct NetworkActivity::Shared {
  std::mutex mutex;
  std::string page_session_id;
  // In-flight requests by id; guarded by `mutex`.
  std::unordered_map<std::string, InFlight> active;
  // Dedicated workers that attached before their script's request was seen: URL -> session.
  std::unordered_multimap<std::string, std::string> unmatched_workers;
  Clock::time_point last_change = Clock::now();
  std::uint64_t main_documents = 0;  // documents the main frame committed
  std::optional<KestraneError> error;
  async::Notify changed;
  async::CancellationToken cancellation;
  async::Mutex task_mutex;
  std::optional<async::JoinHandle<void>> task;  // guarded by `task_mutex`
};

namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool counted(const json::Value& params) {
  if (const auto* type = params["type"].as_string(); type && (*type == "EventSource" || *type == "WebSocket"))
    return false;
  if (const json::Value* url = params.pointer("/request/url"); url && url->as_string()) {
    auto parsed = base::Url::parse(*url->as_string());
    if (parsed && (parsed.value().scheme() == "blob" || parsed.value().scheme() == "data")) return false;
  }
  return true;
}

// A new document in the page's main frame: it is counted, and what earlier documents started is gone
// with them. The navigation request itself carries the new document's loader and stays.
bool forget_earlier_documents(NetworkActivity::Shared& shared, const CdpEvent& event) {
  if (!event.session_id || *event.session_id != shared.page_session_id) return false;
  const json::Value* frame = event.params_value().get("frame");
  if (!frame || !frame->is_object() || frame->get("parentId")) return false;
  const auto* loader = (*frame)["loaderId"].as_string();
  if (!loader) return false;
  std::lock_guard lock(shared.mutex);
  ++shared.main_documents;
  const std::size_t before = shared.active.size();
  std::erase_if(shared.active, [&](const auto& entry) { return entry.second.loader != *loader; });
  shared.unmatched_workers.clear();
  if (shared.active.size() != before) shared.last_change = std::max(shared.last_change, Clock::now());
  return true;  // waiters for a new document wake even when the set kept its size
}

// A worker's main script is requested in its owner's session, but its end is reported in the worker's
// own session once the worker has run the script's top level, which may take seconds (a viewer's large
// parser) before the worker asks for anything. The page sees that session only for a dedicated worker,
// attached once its script has arrived: until then the script is awaited like any fetch (so a shared
// worker's, whose end never shows, holds the page for the stall bound), from then on until it has run.
bool worker_script(const json::Value& params) {
  const auto* type = params["type"].as_string();
  const auto* loader = params["loaderId"].as_string();
  const auto* document = params["documentURL"].as_string();
  const json::Value* url = params.pointer("/request/url");
  return type && *type == "Script" && loader && loader->empty() && document && url && url->as_string() &&
         *url->as_string() == *document;
}

// A dedicated worker attached: the request of its script, seen or still to come, is awaited until the
// worker has run it.
bool worker_attached(NetworkActivity::Shared& shared, const json::Value& params) {
  const json::Value* type = params.pointer("/targetInfo/type");
  const json::Value* url = params.pointer("/targetInfo/url");
  const json::Value* target = params.pointer("/targetInfo/targetId");
  const auto* session = params["sessionId"].as_string();
  if (!type || !type->as_string() || type->as_string()->view() != "worker" || !url || !url->as_string() || !session)
    return false;
  const std::string script = url->as_string()->str();
  std::lock_guard lock(shared.mutex);
  auto unmatched = [&](const InFlight& request) {
    return request.worker_session.empty() && !request.worker_url.empty();
  };
  // The worker's target id is its script request's id; the URL names it otherwise.
  auto found = target && target->as_string() ? shared.active.find(target->as_string()->str()) : shared.active.end();
  if (found == shared.active.end() || !unmatched(found->second)) {
    found = std::find_if(shared.active.begin(), shared.active.end(), [&](const auto& entry) {
      return unmatched(entry.second) && entry.second.worker_url == script;
    });
  }
  if (found != shared.active.end()) {
    found->second.worker_session = session->str();
    return true;
  }
  shared.unmatched_workers.emplace(script, session->str());
  return false;
}

// A worker that went away never reports its script's end.
bool worker_detached(NetworkActivity::Shared& shared, const json::Value& params) {
  const auto* text = params["sessionId"].as_string();
  if (!text) return false;
  const std::string session = text->str();
  std::lock_guard lock(shared.mutex);
  std::erase_if(shared.unmatched_workers, [&](const auto& entry) { return entry.second == session; });
  const std::size_t before = shared.active.size();
  std::erase_if(shared.active, [&](const auto& entry) { return entry.second.worker_session == session; });
  if (shared.active.size() == before) return false;
  shared.last_change = std::max(shared.last_change, Clock::now());
  return true;
}

// Files one event; true when the set changed.
bool apply(NetworkActivity::Shared& shared, const CdpEvent& event) {
  const std::string& method = event.method_name();
  if (method == "Page.frameNavigated") return forget_earlier_documents(shared, event);
  const json::Value& params = event.params_value();
  if (method == "Target.attachedToTarget") return worker_attached(shared, params);
  if (method == "Target.detachedFromTarget") return worker_detached(shared, params);
  const auto* id = params["requestId"].as_string();
  if (!id) return false;
  std::lock_guard lock(shared.mutex);
  bool changed = false;
  if (method == "Network.requestWillBeSent") {
    if (!counted(params)) return false;
    const auto* loader = params["loaderId"].as_string();
    InFlight request{loader ? loader->str() : std::string(), Clock::now(), {}, {}};
    if (worker_script(params)) {
      request.worker_url = params.pointer("/request/url")->as_string()->str();
      const auto earlier = shared.active.find(*id);
      if (earlier != shared.active.end() && !earlier->second.worker_session.empty()) {
        request.worker_session = earlier->second.worker_session;  // a redirect of a matched script
      } else if (const auto worker = shared.unmatched_workers.find(request.worker_url);
                 worker != shared.unmatched_workers.end()) {
        request.worker_session = worker->second;
        shared.unmatched_workers.erase(worker);
      }
    }
    shared.active.insert_or_assign(*id, std::move(request));
    changed = true;  // a redirect restarts the quiet window
  } else if (method == "Network.loadingFinished" || method == "Network.loadingFailed") {
    changed = shared.active.erase(*id) > 0;
  }
  if (changed) shared.last_change = std::max(shared.last_change, Clock::now());
  return changed;
}

asio::awaitable<void> track(std::shared_ptr<NetworkActivity::Shared> shared, CdpEventReceiver receiver) {
  for (;;) {
    auto received = co_await async::race_cancel(shared->cancellation, receiver.recv());
    if (!received) co_return;
    if (!*received) {
      std::lock_guard lock(shared->mutex);
      shared->error = KestraneError("kestrane.browser.cdp_event_lag",
                                    "network activity stream failed: " + received->error().text());
      shared->changed.notify_waiters();
      co_return;
    }
    if (apply(*shared, received->value())) shared->changed.notify_waiters();
  }
}

struct Snapshot {
  std::size_t size;
  Clock::time_point last_change;
  std::optional<KestraneError> error;
  // When settling stops waiting for the awaited requests in flight: the latest of their starts plus their
  // bound, and the same for the starting workers alone.
  std::optional<Clock::time_point> release;
  std::optional<Clock::time_point> worker_release;
};

// `stall` bounds an ordinary request; a dedicated worker's script is awaited for kWorkerStart.
Snapshot snapshot(NetworkActivity::Shared& shared, std::optional<Clock::duration> stall = std::nullopt) {
  std::lock_guard lock(shared.mutex);
  Snapshot out{shared.active.size(), shared.last_change, shared.error, std::nullopt, std::nullopt};
  if (stall) {
    auto later = [](std::optional<Clock::time_point>& slot, Clock::time_point at) {
      if (!slot || at > *slot) slot = at;
    };
    for (const auto& [id, request] : shared.active) {
      const bool worker = !request.worker_session.empty();
      const Clock::time_point release =
          request.started + (worker ? std::chrono::duration_cast<Clock::duration>(kWorkerStart) : *stall);
      later(out.release, release);
      if (worker) later(out.worker_release, release);
    }
  }
  return out;
}

// Waits for a change or for `remaining`, whichever comes first.
asio::awaitable<void> change_or_timeout(const async::Notified& ticket, Clock::duration remaining) {
  (void)co_await async::with_timeout(remaining, ticket.wait());
}

}  // namespace

model::Result<std::uint32_t> request_count(std::uint64_t size) {
  if (size > UINT32_MAX)
    return base::err(KestraneError("kestrane.readiness.request_count",
                                   "in-flight request count exceeds the supported range: out of range integral "
                                   "type conversion attempted"));
  return static_cast<std::uint32_t>(size);
}

bool is_long_lived_response(const json::Value& params) {
  if (!params.as_object()) return false;
  if (const auto* type = params["resourceType"].as_string(); type && (*type == "EventSource" || *type == "WebSocket"))
    return true;
  const json::Array* headers = params["responseHeaders"].as_array();
  if (!headers) return false;
  for (const json::Value& header : *headers) {
    const auto* name = header["name"].as_string();
    const auto* value = header["value"].as_string();
    if (!name || !value || !base::ascii_iequals(*name, "content-type")) continue;
    std::string_view media = *value;
    media = trim(media.substr(0, media.find(';')));
    if (base::ascii_iequals(media, "text/event-stream")) return true;
  }
  return false;
}

NetworkActivity NetworkActivity::start(const asio::any_io_executor& executor, const EventChannels& channels,
                                       std::string page_session_id) {
  NetworkActivity out;
  out.shared_ = std::make_shared<Shared>();
  out.shared_->page_session_id = std::move(page_session_id);
  CdpEventReceiver receiver = channels.activity.subscribe();
  out.shared_->task.emplace(async::spawn(executor, track(out.shared_, std::move(receiver))));
  return out;
}

NetworkActivity::~NetworkActivity() {
  if (!shared_) return;
  shared_->cancellation.cancel();
  if (auto guard = shared_->task_mutex.try_lock()) {
    if (shared_->task) shared_->task->abort();
    shared_->task.reset();
  }
}

asio::awaitable<model::Result<std::uint32_t>> NetworkActivity::wait_for_quiet(std::chrono::nanoseconds window) const {
  for (;;) {
    async::Notified ticket = shared_->changed.register_waiter();
    Snapshot now = snapshot(*shared_);
    if (now.error) co_return base::err(std::move(*now.error));
    auto elapsed = std::max(Clock::duration::zero(), Clock::now() - now.last_change);
    if (elapsed >= window) co_return request_count(now.size);
    co_await change_or_timeout(ticket, window - elapsed);
  }
}

asio::awaitable<model::Result<std::uint32_t>> NetworkActivity::wait_for_settled(std::chrono::nanoseconds window,
                                                                                std::chrono::nanoseconds stall) const {
  const auto began = Clock::now();
  const auto stall_bound = std::chrono::duration_cast<Clock::duration>(stall);
  for (;;) {
    async::Notified ticket = shared_->changed.register_waiter();
    Snapshot now = snapshot(*shared_, stall_bound);
    if (now.error) co_return base::err(std::move(*now.error));
    const auto at = Clock::now();
    // A page that never stops talking (a poll every few hundred milliseconds) is as settled as it gets,
    // once no worker it started is still starting.
    const auto end = std::max(began + stall_bound, now.worker_release.value_or(began));
    if (at >= end) co_return request_count(now.size);
    const auto left = end - at;
    auto quiet = std::max(Clock::duration::zero(), at - now.last_change);
    if (quiet < window) {
      co_await change_or_timeout(ticket, std::min<Clock::duration>(window - quiet, left));
      continue;
    }
    if (!now.release || at >= *now.release) co_return request_count(now.size);
    co_await change_or_timeout(ticket, std::min<Clock::duration>(*now.release - at, left));
  }
}

asio::awaitable<model::Result<void>> NetworkActivity::wait_for_idle(std::chrono::nanoseconds window) const {
  for (;;) {
    async::Notified ticket = shared_->changed.register_waiter();
    Snapshot now = snapshot(*shared_);
    if (now.error) co_return base::err(std::move(*now.error));
    if (now.size != 0) {
      co_await ticket.wait();
      continue;
    }
    auto elapsed = std::max(Clock::duration::zero(), Clock::now() - now.last_change);
    if (elapsed >= window) co_return model::Result<void>();
    co_await change_or_timeout(ticket, window - elapsed);
  }
}

std::uint64_t NetworkActivity::main_documents() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->main_documents;
}

asio::awaitable<void> NetworkActivity::wait_for_main_document(std::uint64_t seen) const {
  for (;;) {
    async::Notified ticket = shared_->changed.register_waiter();
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->main_documents > seen) co_return;
    }
    co_await ticket.wait();
  }
}

asio::awaitable<model::Result<std::uint32_t>> NetworkActivity::in_flight() const {
  Snapshot now = snapshot(*shared_);
  if (now.error) co_return base::err(std::move(*now.error));
  co_return request_count(now.size);
}

asio::awaitable<void> NetworkActivity::close() const {
  shared_->cancellation.cancel();
  auto guard = co_await shared_->task_mutex.lock();
  std::optional<async::JoinHandle<void>> handle = std::move(shared_->task);
  shared_->task.reset();
  if (handle) (void)co_await handle->join();
}

std::string NetworkActivity::debug_string() const {
  Snapshot now = snapshot(*shared_);
  return "NetworkActivity { state: ActivityState { active: " + std::to_string(now.size) +
         " requests, error: " + (now.error ? now.error->to_string() : std::string("None")) +
         " }, changed: Notify, cancellation: " + (shared_->cancellation.is_cancelled() ? "cancelled" : "active") +
         ", task: JoinHandle }";
}

}  // namespace kestrane::chromium::page
