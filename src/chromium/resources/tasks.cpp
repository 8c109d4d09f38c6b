/*
 * Runs the resource observer's body-fetch tasks. `spawn` chains each task behind the previous task
 * of the same request key through a token that fires when that task ends, and `tails_` remembers
 * the latest task per key until `finish` sees its outcome. The observer waits with
 * `receive_or_reap` for its next event or a finished task, keeping both when both are ready.
 * `handle_body_task_completion` and `drain_ready_body_tasks` turn a failed task into the shared
 * state's error and wake its waiters. `stream_body` and `capture_service_worker_body` are bodies
 * these tasks run, and they write into the shared state only under its lock.
 */
#include "chromium/resources/tasks.hpp"

#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.hpp"

namespace kestrane::chromium::resources {

namespace asio = boost::asio;
namespace json = base::json;
using model::KestraneError;

namespace {

// Waits for the key's previous task, then runs the body and tags its result with key and id, so
// that `finish` can match the outcome to the key's tail.
asio::awaitable<TaskOutcome> run_body_task(RequestKey key, std::uint64_t id,
                                           std::optional<async::CancellationToken> previous,
                                           async::CancellationToken done, asio::awaitable<model::Result<void>> body) {
  // The guard cancels `done` when the frame is destroyed, so a successor waiting on it still
  // starts if this task is aborted while waiting or mid-body.
  async::DropGuard signal = done.drop_guard();  // fires however the task ends, aborts included
  // Completes once the earlier task of the same key has ended; with no earlier task the body
  // starts at once.
  if (previous) co_await previous->cancelled();
  model::Result<void> result = co_await std::move(body);
  co_return TaskOutcome{std::move(key), std::move(result), id};
}

// The parallel group hands back a default-constructed value for a side that threw or was
// cancelled. Wrapping the result in an optional makes that an empty box rather than a T that looks
// real.
template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> op) {
  T value = co_await std::move(op);
  co_return std::optional<T>(std::move(value));
}

}  // namespace

asio::awaitable<ObserverWake> receive_or_reap(CdpEventReceiver& receiver, OrderedBodyTasks& tasks) {
  ObserverWake wake;
  // With no tasks, `join_next` would report nothing at once, so only the receiver is awaited.
  if (tasks.empty()) {
    wake.received = co_await receiver.recv();
    co_return wake;
  }
  // Both sides run to an end: the one that loses may already hold its item when it is cancelled,
  // and that item is kept rather than discarded with the race.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto receiving = asio::co_spawn(executor, boxed(receiver.recv()), asio::deferred);
  auto reaping = asio::co_spawn(executor, boxed(tasks.join_next()), asio::deferred);
  // `wait_for_one` cancels the other side once the first side completes; each side's result comes
  // with its own exception pointer.
  auto [order, receive_error, received, reap_error, reaped] =
      co_await asio::experimental::make_parallel_group(std::move(receiving), std::move(reaping))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  if (!receive_error) wake.received = std::move(received);
  // `reaped` boxes the optional that `join_next` returns, so a task outcome is present only when
  // both layers hold a value.
  if (!reap_error && reaped && *reaped) wake.reaped = std::move(**reaped);
  // A side that failed without being cancelled by the other (neither produced anything) is a fault.
  if (!wake.received && !wake.reaped) std::rethrow_exception(receive_error ? receive_error : reap_error);
  co_return wake;
}

void OrderedBodyTasks::spawn(RequestKey key, asio::awaitable<model::Result<void>> body) {
  // Ids start at 1 and stop growing at UINT64_MAX instead of wrapping to 0.
  std::uint64_t id = next_id_ == UINT64_MAX ? next_id_ : ++next_id_;
  std::optional<async::CancellationToken> previous;
  // The new task waits on the done token of the key's current tail, which is its latest task; the
  // new task then replaces it as the tail.
  if (auto it = tails_.find(key); it != tails_.end()) previous = it->second.done;
  async::CancellationToken done;
  tails_.insert_or_assign(key, TaskTail{done, id});
  tasks_.spawn(executor_, run_body_task(std::move(key), id, std::move(previous), done, std::move(body)));
}

BodyTaskResult OrderedBodyTasks::finish(BodyTaskResult result) {
  if (result) {
    auto it = tails_.find(result->key);
    // The tail is erased only when its id matches. If tasks 3 and 5 ran for one key, finishing 3
    // leaves tail 5 in place, so a later spawn still chains behind 5.
    if (it != tails_.end() && it->second.id == result->id) tails_.erase(it);
  }
  return result;
}

asio::awaitable<void> OrderedBodyTasks::abort_and_drain() {
  // Shutdown aborts the running tasks, whose drop guards then fire their done tokens; with no task
  // left, every tail is stale and is cleared.
  co_await tasks_.shutdown();
  tails_.clear();
}

// A join failure (a panic or an abort) becomes a "kestrane.browser.resource_task" error wrapping
// its text, and a body's own error is stored as it is. Waiters are notified only after the lock is
// released, on success too.
asio::awaitable<bool> handle_body_task_completion(const SharedResourceState& cell, const SharedNotify& changed,
                                                  BodyTaskResult result) {
  std::optional<KestraneError> failure;
  if (!result) {
    failure =
        KestraneError("kestrane.browser.resource_task", "resource body task failed: " + result.error().to_string());
  } else if (!result->result) {
    failure = result->result.error();
  }
  if (failure) {
    {
      auto guard = co_await cell->mutex.lock();
      cell->state.error = std::move(*failure);
    }
    changed->notify_waiters();
    co_return false;
  }
  changed->notify_waiters();
  co_return true;
}

asio::awaitable<bool> drain_ready_body_tasks(OrderedBodyTasks& tasks, const SharedResourceState& cell,
                                             const SharedNotify& changed) {
  // Takes only tasks that have already finished, without waiting. It stops at the first failure,
  // leaving any later finished tasks in the set.
  while (auto next = tasks.try_join_next()) {
    BodyTaskResult finished = tasks.finish(std::move(*next));
    if (!co_await handle_body_task_completion(cell, changed, std::move(finished))) co_return false;
  }
  co_return true;
}

asio::awaitable<model::Result<void>> stream_body(CdpClient client, SharedResourceState cell, std::string session_id,
                                                 std::string request_id, async::CancellationToken cancellation) {
  json::Value params = json::Object{{"requestId", request_id}};
  auto streaming = client.command("Network.streamResourceContent", std::move(params), session_id);
  auto reply = co_await async::race_cancel(cancellation, std::move(streaming));
  // Cancellation and a failed command both end the task with success, leaving the body to the data
  // events; only appending the buffered part can fail.
  if (!reply || !*reply) co_return model::Result<void>();  // cancelled, or left to the data events
  const auto* buffered = reply->value()["bufferedData"].as_string();
  if (!buffered) co_return model::Result<void>();
  co_return co_await append_observed_data_at(cell, request_key(session_id, request_id), *buffered, true);
}

asio::awaitable<model::Result<void>> capture_service_worker_body(std::string session_id, CdpClient client,
                                                                 SharedResourceState cell, json::Value params,
                                                                 async::CancellationToken cancellation) {
  const auto* request_id = params["requestId"].as_string();
  if (!request_id) co_return model::Result<void>();
  RequestKey key = request_key(session_id, *request_id);
  model::Result<void> result;
  bool fetch = true;
  {
    auto guard = co_await cell->mutex.lock();
    // Nothing is fetched once the body is no longer pending for this key.
    if (!service_worker_body_pending(cell->state, key)) co_return model::Result<void>();
    std::optional<std::uint64_t> declared;
    // `encodedDataLength` arrives as a JSON double. Non-finite or negative values are ignored,
    // values at or above 2^64 saturate to UINT64_MAX, and fractions are truncated, so 1234.7
    // becomes 1234.
    if (auto length = params["encodedDataLength"].as_double(); length && std::isfinite(*length) && *length >= 0)
      declared = *length >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(*length);
    // When the declared length exceeds what the key may still take, only that length is recorded,
    // with no data, and the fetch is skipped.
    if (declared && *declared > available_append_bytes(cell->state, key)) {
      append_observed_chunk(cell->state, key, std::nullopt, *declared, false);
      fetch = false;
    }
  }
  if (fetch) {
    json::Value command = json::Object{{"requestId", *request_id}};
    auto getting = client.command("Network.getResponseBody", std::move(command), session_id);
    auto reply = co_await async::race_cancel(cancellation, std::move(getting));
    // Cancellation, a failed command or a reply without a string body all leave `body` null.
    const auto* body = (reply && *reply) ? reply->value()["body"].as_string() : nullptr;
    if (!body) {
      auto guard = co_await cell->mutex.lock();
      mark_observed_body_unavailable(cell->state, key);
    } else if (reply->value()["base64Encoded"].as_bool() == std::optional<bool>(true)) {
      result = co_await append_observed_data_at(cell, key, *body, false);
    } else {
      auto guard = co_await cell->mutex.lock();
      // A text body is appended as its raw bytes, with no decoding.
      append_observed_bytes_at(
          cell->state, key,
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()), false);
    }
  }
  // An unavailable body and a skipped fetch both keep `result` successful, so completion is
  // recorded for them too; only a failed append skips it.
  if (result) {
    auto guard = co_await cell->mutex.lock();
    update_observed_completion(cell->state, session_id, params, true);
  }
  co_return result;
}

}  // namespace kestrane::chromium::resources
