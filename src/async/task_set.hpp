// TaskSet: a group of tasks with one result type, joined in the order they finish.
//
// Owned by one task (not thread-safe itself; its tasks run anywhere). Destroying the set aborts
// every task still in it without waiting; `shutdown` aborts and drains.
//   TaskSet<int> set;  set.spawn(ex, work(1));  set.spawn(ex, work(2));
//   while (auto r = co_await set.join_next()) ...
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "async/notify.hpp"
#include "async/task.hpp"

namespace kestrane::async {

namespace detail {

// Ids of finished tasks, filled from any thread.
struct TaskSetCore {
  std::mutex mutex;
  std::deque<std::uint64_t> finished;
  Notify changed;

  void finish(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      finished.push_back(id);
    }
    changed.notify_waiters();
  }
  std::optional<std::uint64_t> pop() {
    std::lock_guard lock(mutex);
    if (finished.empty()) return std::nullopt;
    std::uint64_t id = finished.front();
    finished.pop_front();
    return id;
  }
};

}  // namespace detail

template <class T>
class TaskSet {
 public:
  TaskSet() : core_(std::make_shared<detail::TaskSetCore>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  AbortHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> body) {
    std::uint64_t id = next_id_++;
    std::weak_ptr<detail::TaskSetCore> core = core_;
    auto handle = detail::spawn_with<T>(executor, std::move(body), [core, id] {
      if (auto c = core.lock()) c->finish(id);
    });
    AbortHandle abort = handle.abort_handle();
    tasks_.emplace(id, std::move(handle));
    return abort;
  }

  std::size_t size() const { return tasks_.size(); }
  bool empty() const { return tasks_.empty(); }

  // The outcome of the next task to finish; nothing once the set is empty. Throws
  // boost::system::system_error(operation_aborted) on per-operation cancellation (no outcome
  // is lost).
  boost::asio::awaitable<std::optional<JoinResult<T>>> join_next() {
    for (;;) {
      if (tasks_.empty()) co_return std::nullopt;
      Notified ticket = core_->changed.register_waiter();
      if (auto out = try_join_next()) co_return out;
      co_await ticket.wait();
    }
  }

  // Reaps one finished task without waiting.
  std::optional<JoinResult<T>> try_join_next() {
    while (auto id = core_->pop()) {
      auto it = tasks_.find(*id);
      if (it == tasks_.end()) continue;
      auto out = it->second.try_join();
      tasks_.erase(it);
      if (out) return out;
    }
    return std::nullopt;
  }

  void abort_all() {
    for (auto& [id, handle] : tasks_) handle.abort();
  }

  // Aborts every task and waits until all have ended, discarding their outcomes.
  boost::asio::awaitable<void> shutdown() {
    abort_all();
    for (;;) {
      // GCC 12 miscompiles a co_await in a loop condition: keep it a statement.
      std::optional<JoinResult<T>> next = co_await join_next();
      if (!next) break;
    }
  }

 private:
  std::shared_ptr<detail::TaskSetCore> core_;
  std::unordered_map<std::uint64_t, JoinHandle<T>> tasks_;
  std::uint64_t next_id_ = 0;
};

}  // namespace kestrane::async
