// Tasks: coroutines spawned on their own strand, with a handle to await or abort them.
//
// A task's outcome is its value, or a JoinError: `cancelled` when it was aborted (or its runtime
// went away before it finished), `panicked` when an exception escaped it (exceptions never leave
// a task otherwise). Aborting cancels the operation the task is awaiting and every later one;
// a task that finishes before it notices the abort keeps its value. Dropping a JoinHandle
// detaches the task.
//
// On a multi-threaded context, coroutines that await the runtime's primitives or race
// operations must run on a strand, as every spawned task does: cancellation and completion of
// a wait are then never on two threads at once.
//   JoinHandle<int> h = spawn(executor, compute());
//   base::Result<int, JoinError> r = co_await h.join();
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/oneshot.hpp"
#include "base/result.hpp"

namespace kestrane::async {

struct JoinError {
  enum class Kind : std::uint8_t { cancelled, panicked };
  Kind kind = Kind::cancelled;
  std::string message;  // what escaped, for `panicked`

  bool is_cancelled() const { return kind == Kind::cancelled; }
  bool is_panic() const { return kind == Kind::panicked; }
  // "task was cancelled" or "task panicked: {message}".
  std::string to_string() const;

  static JoinError cancelled() { return JoinError{Kind::cancelled, {}}; }
  static JoinError panicked(std::string message) { return JoinError{Kind::panicked, std::move(message)}; }
  // The JoinError for an exception that escaped a task; `aborted` says the task was aborted.
  static JoinError from_exception(const std::exception_ptr& e, bool aborted);
};

template <class T>
using JoinResult = base::Result<T, JoinError>;

namespace detail {

// What a task shares with its handles (strand, abort signal, exit notice).
class TaskControl : public std::enable_shared_from_this<TaskControl> {
 public:
  explicit TaskControl(boost::asio::any_io_executor strand);
  TaskControl(const TaskControl&) = delete;
  TaskControl& operator=(const TaskControl&) = delete;
  ~TaskControl();

  // Thread-safe; does nothing once the task has exited.
  void abort();
  bool abort_requested() const { return abort_requested_.load(); }
  bool exited() const { return exited_.load(); }
  // Blocks the calling (non-runtime) thread until the task has exited.
  void wait_exited();

  // Called once when the task's body has finished or was destroyed unfinished.
  void exit();

  const boost::asio::any_io_executor& strand() const { return strand_; }
  std::function<void()> on_exit;  // set before start

 private:
  friend void start_task(const std::shared_ptr<TaskControl>&, boost::asio::awaitable<void>);
  struct Impl;
  boost::asio::any_io_executor strand_;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> abort_requested_{false};
  std::atomic<bool> exited_{false};
  std::mutex exit_mutex_;
  std::condition_variable exit_cv_;
};

// Calls TaskControl::exit when the task frame ends, however it ends.
class TaskExitNotice {
 public:
  explicit TaskExitNotice(std::shared_ptr<TaskControl> control) : control_(std::move(control)) {}
  TaskExitNotice(const TaskExitNotice&) = delete;
  TaskExitNotice& operator=(const TaskExitNotice&) = delete;
  ~TaskExitNotice() { control_->exit(); }

 private:
  std::shared_ptr<TaskControl> control_;
};

// Starts `body` on the control's strand, wired to its abort signal.
void start_task(const std::shared_ptr<TaskControl>& control, boost::asio::awaitable<void> body);
boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor);

template <class T>
boost::asio::awaitable<void> run_task(boost::asio::awaitable<T> body, std::shared_ptr<TaskControl> control,
                                      OneshotSender<JoinResult<T>> result) {
  TaskExitNotice notice(control);
  std::optional<JoinResult<T>> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      out.emplace();
    } else {
      T value = co_await std::move(body);
      out.emplace(std::move(value));
    }
  } catch (...) {
    out.emplace(base::err(JoinError::from_exception(std::current_exception(), control->abort_requested())));
  }
  (void)result.send(std::move(*out));  // a detached task's result has no reader
}

}  // namespace detail

// Aborts a task without owning its result.
class AbortHandle {
 public:
  explicit AbortHandle(std::shared_ptr<detail::TaskControl> control) : control_(std::move(control)) {}
  void abort() const { control_->abort(); }
  bool is_finished() const { return control_->exited(); }

 private:
  std::shared_ptr<detail::TaskControl> control_;
};

template <class T>
class JoinHandle {
 public:
  JoinHandle(std::shared_ptr<detail::TaskControl> control, OneshotReceiver<JoinResult<T>> result)
      : control_(std::move(control)), result_(std::move(result)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // The task's outcome (once: a second join reports `cancelled`). Throws
  // boost::system::system_error(operation_aborted) on per-operation cancellation; the task
  // itself goes on.
  boost::asio::awaitable<JoinResult<T>> join() {
    auto received = co_await result_.receive();
    if (!received) co_return base::err(JoinError::cancelled());
    co_return std::move(*received);
  }

  // The outcome if the task has finished, without waiting.
  std::optional<JoinResult<T>> try_join() {
    auto received = result_.try_receive();
    if (received) return std::optional<JoinResult<T>>(std::move(*received));
    if (received.error() == TryRecvError::closed) return JoinResult<T>(base::err(JoinError::cancelled()));
    return std::nullopt;
  }

  void abort() const { control_->abort(); }
  bool is_finished() const { return control_->exited(); }
  AbortHandle abort_handle() const { return AbortHandle(control_); }
  // Blocks a thread outside the runtime until the task has exited.
  void wait_blocking() const { control_->wait_exited(); }

 private:
  std::shared_ptr<detail::TaskControl> control_;
  OneshotReceiver<JoinResult<T>> result_;
};

namespace detail {

template <class T>
JoinHandle<T> spawn_with(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> body,
                         std::function<void()> on_exit) {
  auto control = std::make_shared<TaskControl>(new_strand(executor));
  control->on_exit = std::move(on_exit);
  auto [sender, receiver] = make_oneshot<JoinResult<T>>();
  start_task(control, run_task<T>(std::move(body), control, std::move(sender)));
  return JoinHandle<T>(std::move(control), std::move(receiver));
}

}  // namespace detail

// Starts `body` as a task on a new strand of `executor`.
template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> body) {
  return detail::spawn_with<T>(executor, std::move(body), nullptr);
}

}  // namespace kestrane::async
