/*
 * Implements CdpClient, a cheap handle to a shared ClientInner that holds the transport queues,
 * the event bus, the settings and the transport task. Each command takes a fresh id from an atomic
 * counter and pairs it with a oneshot reply slot. It then pushes an Outbound item onto the queues
 * and awaits the reply under a deadline. CancelOnDrop reports an id as abandoned when its waiter
 * goes away before an outcome arrives. close and the ClientInner destructor each take the task out
 * under task_mutex, so only one of them joins or aborts it.
 */
#include "chromium/transport/client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/race.hpp"
#include "async/semaphore.hpp"
#include "chromium/transport/endpoint.hpp"
#include "chromium/transport/transport.hpp"

namespace kestrane::chromium {

namespace asio = boost::asio;
namespace json = base::json;
using asio::awaitable;

namespace detail {

// Shared by every copy of a CdpClient. Holding the queues in a shared_ptr lets waiting coroutines
// and guards keep them alive on their own.
struct ClientInner {
  ClientInner(TransportQueues q, TransportTask t, EventBus e, TransportSettings s)
      : queues(std::make_shared<const TransportQueues>(std::move(q))), events(std::move(e)), settings(s) {
    task.emplace(std::move(t));
  }
  ClientInner(const ClientInner&) = delete;
  ClientInner& operator=(const ClientInner&) = delete;
  // If close never took the task, destruction aborts it. The swap happens under the lock, but the
  // abort runs after the lock is released.
  ~ClientInner() {
    std::optional<TransportTask> handle;
    {
      std::lock_guard lock(task_mutex);
      handle.swap(task);
    }
    if (handle) handle->abort();
  }

  // Starts at 1, so the first command on a client carries id 1.
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<bool> owned_browser{false};
  std::shared_ptr<const TransportQueues> queues;
  EventBus events;
  std::shared_ptr<async::Semaphore> proxy_connections = std::make_shared<async::Semaphore>(kProxyConnectionPermits);
  TransportSettings settings;
  std::mutex task_mutex;
  // Empty once close or the destructor has taken the handle.
  std::optional<TransportTask> task;
};

}  // namespace detail

namespace {

// Reports the id of a queued command whose caller stopped waiting without an outcome.
// Not an aggregate: GCC 12 may destroy a braced aggregate local of a coroutine twice.
class CancelOnDrop {
 public:
  CancelOnDrop(std::shared_ptr<const TransportQueues> queues, std::uint64_t id) : queues_(std::move(queues)), id_(id) {}
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;
  // Runs when the owning coroutine frame is destroyed while still armed, for example when it is
  // cut off before a reply arrives.
  ~CancelOnDrop() {
    if (armed_) queues_->abandon(id_);
  }
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<const TransportQueues> queues_;
  std::uint64_t id_;
  bool armed_ = true;
};

// The guard is armed before the send, so the id is reported if the wait is abandoned at either
// suspension point.
awaitable<model::Result<base::json::Value>> queue_and_wait(
    std::shared_ptr<const TransportQueues> queues, Outbound item,
    async::OneshotReceiver<model::Result<base::json::Value>> reply, std::uint64_t id) {
  CancelOnDrop guard(queues, id);
  if (!co_await queues->send(std::move(item))) {
    // A failed send means the queue is closed and the item was never queued, so there is no id to
    // report.
    guard.disarm();
    co_return base::err(cdp_closed_error());
  }
  auto outcome = co_await reply.receive();
  // A slot closed without an outcome leaves the guard armed: the id is reported as abandoned.
  if (!outcome) co_return base::err(cdp_closed_error());
  // Disarmed only once an outcome exists. That outcome may still be an error result from the
  // browser.
  guard.disarm();
  co_return std::move(outcome).value();
}

// Uses no guard: an encoded frame expects only a write acknowledgement, with no reply to abandon.
awaitable<model::Result<void>> queue_and_ack(std::shared_ptr<const TransportQueues> queues, Outbound item,
                                             async::OneshotReceiver<model::Result<void>> ack) {
  if (!co_await queues->send(std::move(item))) co_return base::err(cdp_closed_error());
  auto outcome = co_await ack.receive();
  if (!outcome) co_return base::err(cdp_closed_error());
  co_return std::move(outcome).value();
}

}  // namespace

awaitable<model::Result<CdpClient>> CdpClient::connect(std::string url) {
  TransportSettings settings;
  co_return co_await connect_with(std::move(url), settings);
}

awaitable<model::Result<CdpClient>> CdpClient::connect_with(std::string url, TransportSettings settings) {
  auto endpoint = parse_endpoint(url);
  if (!endpoint) co_return base::err(std::move(endpoint).error());
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // A strand wraps the caller's executor, and both the stream opening and the transport task are
  // handed this same strand.
  asio::any_io_executor strand = asio::make_strand(executor);
  auto opening = open_stream(endpoint.value(), strand);
  // An empty optional means the deadline passed; otherwise it holds the open result, which can
  // itself be an error.
  auto opened = co_await async::with_timeout(settings.connect_timeout, std::move(opening));
  if (!opened) {
    co_return base::err(
        KestraneError("kestrane.browser.cdp_connect", "browser endpoint connection exceeded its deadline"));
  }
  if (!*opened) co_return base::err(std::move(*opened).error());
  EventBus events = EventBus::create(kEventInboxCapacity);
  EventPublisher publisher(events.all, events.routes);
  // The publisher shares the bus's channels, so events from the transport task reach subscribers
  // created through page_events.
  auto [queues, task] = start_transport(std::move(*opened).value(), std::move(publisher), settings, strand);
  co_return CdpClient(
      std::make_shared<detail::ClientInner>(std::move(queues), std::move(task), std::move(events), settings));
}

awaitable<model::Result<void>> CdpClient::close() const {
  co_return co_await close_with_timeout(inner_->settings.close_call_timeout);
}

// A send that times out aborts the task at once. Otherwise the join gets its own timeout window,
// so the call can take two windows plus however long an aborted task needs to stop.
awaitable<model::Result<void>> CdpClient::close_with_timeout(Duration timeout) const {
  // The local copy keeps ClientInner alive across every suspension below.
  auto inner = inner_;
  std::optional<KestraneError> send_error;
  bool send_timed_out = false;
  Outbound item = OutboundClose{};
  auto sending = inner->queues->send(std::move(item));
  std::optional<bool> sent = co_await async::with_timeout(timeout, std::move(sending));
  if (!sent) {
    send_error = KestraneError("kestrane.browser.cdp_close_timeout", "CDP transport shutdown exceeded its deadline");
    send_timed_out = true;
  } else if (!*sent) {
    send_error = cdp_closed_error();
  }
  std::optional<TransportTask> handle;
  {
    std::lock_guard lock(inner->task_mutex);
    handle.swap(inner->task);
  }
  // Another close or the destructor already took the task, so this call reports only its own send
  // outcome.
  if (!handle) {
    if (send_error) co_return base::err(std::move(*send_error));
    co_return model::Result<void>();
  }
  if (send_timed_out) {
    handle->abort();
    (void)co_await handle->join();
    co_return base::err(std::move(*send_error));
  }
  model::Result<void> outcome;
  auto joined = co_await async::with_timeout(timeout, handle->join());
  if (!joined) {
    handle->abort();
    (void)co_await handle->join();
    outcome = base::err(KestraneError("kestrane.browser.cdp_close_timeout", "CDP transport task did not stop"));
  } else if (!*joined) {
    outcome = base::err(cdp_task_error(joined->error().to_string()));
  } else {
    outcome = std::move(*joined).value();
  }
  // A send error wins over the join outcome. For example, a closed queue plus a clean join still
  // reports the closed error.
  if (send_error) co_return base::err(std::move(*send_error));
  co_return outcome;
}

awaitable<model::Result<json::Value>> CdpClient::command(std::string method, json::Value params,
                                                         std::optional<std::string> session_id) const {
  co_return co_await command_with_timeout(std::move(method), std::move(params), std::move(session_id),
                                          inner_->settings.command_timeout);
}

awaitable<model::Result<json::Value>> CdpClient::command_with_timeout(std::string method, json::Value params,
                                                                      std::optional<std::string> session_id,
                                                                      Duration timeout) const {
  // fetch_add gives each command a distinct id across all client copies and threads.
  const std::uint64_t id = inner_->next_id.fetch_add(1);
  auto [tx, rx] = async::make_oneshot<model::Result<base::json::Value>>();
  Outbound item = OutboundCommand{method, std::move(session_id), std::move(params), id, std::move(tx)};
  auto waiting = queue_and_wait(inner_->queues, std::move(item), std::move(rx), id);
  // The deadline covers both queueing and waiting. If it passes before an outcome, the waiting
  // coroutine never reaches disarm, and its guard reports the id.
  auto outcome = co_await async::with_timeout(timeout, std::move(waiting));
  if (!outcome) {
    co_return base::err(
        with_command_details(KestraneError("kestrane.browser.cdp_timeout",
                                           "CDP command `" + diagnostic_method(method) + "` exceeded its deadline"),
                             method, id));
  }
  if (!*outcome) co_return base::err(with_command_details(std::move(*outcome).error(), method, id));
  co_return std::move(*outcome).value();
}

namespace {

// Same error shape as the deadline error in command_with_timeout, reused by pipeline.
KestraneError command_deadline_error(const std::string& method, std::uint64_t id) {
  return with_command_details(KestraneError("kestrane.browser.cdp_timeout",
                                            "CDP command `" + diagnostic_method(method) + "` exceeded its deadline"),
                              method, id);
}

// A queued command of a pipeline. Not an aggregate (GCC 12 coroutine locals).
class QueuedCommand {
 public:
  // CancelOnDrop has a deleted copy constructor and therefore no implicit move. Holding it through
  // a unique_ptr lets entries move into the queued vector.
  QueuedCommand(std::shared_ptr<const TransportQueues> queues, std::string method_name, std::uint64_t request_id,
                async::OneshotReceiver<model::Result<json::Value>> receiver,
                std::chrono::steady_clock::time_point reply_deadline)
      : method(std::move(method_name)),
        id(request_id),
        reply(std::move(receiver)),
        deadline(reply_deadline),
        guard(std::make_unique<CancelOnDrop>(std::move(queues), request_id)) {}

  std::string method;
  std::uint64_t id;
  async::OneshotReceiver<model::Result<json::Value>> reply;
  // Fixed when the command is queued, so waiting on earlier replies uses up later commands' time.
  std::chrono::steady_clock::time_point deadline;
  std::unique_ptr<CancelOnDrop> guard;  // armed until a reply came
};

}  // namespace

// Sends every command before awaiting any reply, then collects the replies in order. An empty list
// yields empty results. The first failure returns at once and drops the queued vector. Each entry
// still armed then reports its id as abandoned.
awaitable<model::Result<std::vector<json::Value>>> CdpClient::pipeline(std::vector<PipelinedCommand> commands,
                                                                       std::optional<std::string> session_id) const {
  using Clock = std::chrono::steady_clock;
  std::vector<QueuedCommand> queued;
  queued.reserve(commands.size());
  for (PipelinedCommand& command : commands) {
    const std::uint64_t id = inner_->next_id.fetch_add(1);
    // Each deadline is measured from the moment this command is queued.
    const Clock::time_point deadline = Clock::now() + inner_->settings.command_timeout;
    auto [tx, rx] = async::make_oneshot<model::Result<base::json::Value>>();
    QueuedCommand entry(inner_->queues, command.method, id, std::move(rx), deadline);
    Outbound item = OutboundCommand{command.method, session_id, std::move(command.params), id, std::move(tx)};
    auto sending = inner_->queues->send(std::move(item));
    std::optional<bool> sent = co_await async::with_timeout(inner_->settings.command_timeout, std::move(sending));
    // The entry's guard stays armed, so its id is reported when the entry leaves scope.
    if (!sent) co_return base::err(command_deadline_error(entry.method, id));
    if (!*sent) {
      entry.guard->disarm();
      co_return base::err(with_command_details(cdp_closed_error(), entry.method, id));
    }
    queued.push_back(std::move(entry));
  }
  std::vector<json::Value> results;
  results.reserve(queued.size());
  for (QueuedCommand& entry : queued) {
    // A deadline already passed gives zero rather than a negative duration. For example, a
    // deadline 5 ms past waits for zero.
    const Clock::duration remaining = std::max(entry.deadline - Clock::now(), Clock::duration::zero());
    auto outcome = co_await async::with_timeout(remaining, entry.reply.receive());
    if (!outcome) co_return base::err(command_deadline_error(entry.method, entry.id));
    // A slot closed without an outcome leaves the guard armed: the id is reported as abandoned.
    if (!*outcome) co_return base::err(with_command_details(cdp_closed_error(), entry.method, entry.id));
    entry.guard->disarm();
    model::Result<json::Value> reply = std::move(*outcome).value();
    // An error reply is still a delivered reply, so the guard was already disarmed above.
    if (!reply) co_return base::err(with_command_details(std::move(reply).error(), entry.method, entry.id));
    results.push_back(std::move(reply).value());
  }
  co_return results;
}

// Returns once the transport acknowledges the write and never waits for the browser's reply. The
// id is still taken from the counter, so later commands skip it.
awaitable<model::Result<void>> CdpClient::command_no_wait(std::string method, json::Value params,
                                                          std::optional<std::string> session_id) const {
  const std::uint64_t id = inner_->next_id.fetch_add(1);
  // Encoded here so the transport task only writes.
  std::string text = encode_command(id, method, params, session_id);
  auto [tx, rx] = async::make_oneshot<model::Result<void>>();
  Outbound item = OutboundEncoded{std::move(text), std::move(tx)};
  auto waiting = queue_and_ack(inner_->queues, std::move(item), std::move(rx));
  // Uses the separate no_wait_timeout rather than command_timeout.
  auto outcome = co_await async::with_timeout(inner_->settings.no_wait_timeout, std::move(waiting));
  if (!outcome) {
    co_return base::err(with_command_details(
        KestraneError("kestrane.browser.cdp_timeout",
                      "CDP command `" + diagnostic_method(method) + "` could not be sent before its deadline"),
        method, id));
  }
  if (!*outcome) co_return base::err(with_command_details(std::move(*outcome).error(), method, id));
  co_return model::Result<void>();
}

// The returned events are filtered to the given session id.
PageEvents CdpClient::page_events(std::string_view session_id) const { return inner_->events.page_events(session_id); }

Duration CdpClient::command_timeout() const { return inner_->settings.command_timeout; }

bool CdpClient::owned_browser() const { return inner_->owned_browser.load(); }
void CdpClient::set_owned_browser(bool owned) const { inner_->owned_browser.store(owned); }
std::shared_ptr<async::Semaphore> CdpClient::proxy_connections() const { return inner_->proxy_connections; }

// Reads task presence under the lock and the counters atomically, so it is a snapshot that may be
// stale as soon as it returns.
std::string CdpClient::debug_string() const {
  std::ostringstream out;
  bool task;
  {
    std::lock_guard lock(inner_->task_mutex);
    task = inner_->task.has_value();
  }
  out << "CdpClient { inner: ClientInner { next_id: " << inner_->next_id.load()
      << ", owned_browser: " << (inner_->owned_browser.load() ? "true" : "false")
      << ", outbound: Sender { capacity: " << kOutboundCapacity << " }, cancellations: UnboundedSender"
      << ", events: EventBus { capacity: " << inner_->events.capacity << " }"
      << ", proxy_connections: Semaphore { permits: " << inner_->proxy_connections->available_permits() << " }"
      << ", task: " << (task ? "Some(JoinHandle)" : "None") << " } }";
  return out.str();
}

// The message uses diagnostic_method, while the cdpMethod detail keeps the method text as given.
KestraneError CdpClient::shape_error(std::string_view method, std::string_view reader_text) {
  return KestraneError("kestrane.browser.cdp_shape",
                       "failed to decode CDP response `" + diagnostic_method(method) + "`: " + std::string(reader_text))
      .with_detail("cdpMethod", std::string(method));
}

}  // namespace kestrane::chromium
