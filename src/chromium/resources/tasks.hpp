// Body fetch tasks of the resource observer: at most 64 held at once, the tasks of one request key
// run strictly one after the other, finished ones are reaped without waiting, and all are aborted
// together when the observer stops. A failed task is recorded as the state's error.
//
// Thread safety: OrderedBodyTasks is owned and used by the observer task alone; the body tasks run
// on their own strands and touch the shared state only under its lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/cancellation.hpp"
#include "async/task_set.hpp"
#include "chromium/resources/storage.hpp"
#include "chromium/transport/client.hpp"
#include "chromium/transport/event_bus.hpp"

namespace kestrane::chromium::resources {

inline constexpr std::size_t kBodyTaskLimit = 64;

struct TaskOutcome {
  RequestKey key;
  model::Result<void> result;
  std::uint64_t id = 0;
};
using BodyTaskResult = async::JoinResult<TaskOutcome>;

class OrderedBodyTasks {
 public:
  explicit OrderedBodyTasks(boost::asio::any_io_executor executor, std::size_t limit = kBodyTaskLimit)
      : executor_(std::move(executor)), limit_(limit) {}

  std::size_t size() const { return tasks_.size(); }
  bool empty() const { return tasks_.empty(); }
  std::size_t limit() const { return limit_; }
  bool has_tail(const RequestKey& key) const { return tails_.count(key) != 0; }

  // Starts `body` once the key's previous task has ended (finished, failed or aborted).
  void spawn(RequestKey key, boost::asio::awaitable<model::Result<void>> body);
  std::optional<BodyTaskResult> try_join_next() { return tasks_.try_join_next(); }
  // The next task to finish; nothing when the set is empty.
  boost::asio::awaitable<std::optional<BodyTaskResult>> join_next() { return tasks_.join_next(); }
  // Drops the key's tail when the outcome belongs to its latest task.
  BodyTaskResult finish(BodyTaskResult result);
  boost::asio::awaitable<void> abort_and_drain();

 private:
  struct TaskTail {
    async::CancellationToken done;  // cancelled once the task has ended
    std::uint64_t id = 0;
  };
  boost::asio::any_io_executor executor_;
  std::size_t limit_;
  async::TaskSet<TaskOutcome> tasks_;
  std::uint64_t next_id_ = 0;
  std::map<RequestKey, TaskTail> tails_;
};

// What one wait of the observer produced: the next event, a finished body task, or both when both
// were ready at once (neither is ever dropped: a lost "Network.loadingFinished" would leave its
// response pending for good).
struct ObserverWake {
  std::optional<base::Result<CdpEvent, EventRecvError>> received;
  std::optional<BodyTaskResult> reaped;
};
// Waits for the receiver's next item or, while the set is not empty, the next finished body task.
// Must run on a strand (or a single-threaded executor).
boost::asio::awaitable<ObserverWake> receive_or_reap(CdpEventReceiver& receiver, OrderedBodyTasks& tasks);

// Records a failed task as the state's error ("kestrane.browser.resource_task" for a panic or abort)
// and wakes the waiters; false when the task failed.
boost::asio::awaitable<bool> handle_body_task_completion(const SharedResourceState& cell, const SharedNotify& changed,
                                                         BodyTaskResult result);
// Reaps every finished task; false as soon as one had failed.
boost::asio::awaitable<bool> drain_ready_body_tasks(OrderedBodyTasks& tasks, const SharedResourceState& cell,
                                                    const SharedNotify& changed);

// Switches the browser to streaming the response into data events and puts the buffered part first.
boost::asio::awaitable<model::Result<void>> stream_body(CdpClient client, SharedResourceState cell,
                                                        std::string session_id, std::string request_id,
                                                        async::CancellationToken cancellation);
// Fetches a service worker's response body whole and records the completion.
boost::asio::awaitable<model::Result<void>> capture_service_worker_body(std::string session_id, CdpClient client,
                                                                        SharedResourceState cell,
                                                                        base::json::Value params,
                                                                        async::CancellationToken cancellation);

}  // namespace kestrane::chromium::resources
