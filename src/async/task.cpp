/*
 * Implements the task machinery. JoinError classifies what escaped a task. TaskControl carries a
 * task's strand, abort flag and exit notice, and start_task spawns the body on that strand, bound
 * to the control's cancellation signal. abort sets the flag and posts a terminal cancellation to
 * the strand; exit runs on_exit once and wakes the threads blocked in wait_exited.
 */
#include "async/task.hpp"

#include "async/errors.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace kestrane::async {

namespace asio = boost::asio;

std::string JoinError::to_string() const {
  if (kind == Kind::cancelled) return "task was cancelled";
  return "task panicked: " + message;
}

JoinError JoinError::from_exception(const std::exception_ptr& e, bool aborted) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    // An error counts as a cancellation only when the task was aborted and is_cancellation accepts
    // its code. Any other system_error, including an abort from another source, is reported as a
    // panic with its message.
    if (aborted && is_cancellation(error.code())) return cancelled();
    return panicked(error.what());
  } catch (const std::exception& error) {
    return panicked(error.what());
  } catch (...) {
    return panicked("unknown exception");
  }
}

namespace detail {

struct TaskControl::Impl {
  // Touched on the task's strand only (and before the task starts).
  asio::cancellation_signal signal;
};

TaskControl::TaskControl(asio::any_io_executor strand) : strand_(std::move(strand)), impl_(std::make_unique<Impl>()) {}
TaskControl::~TaskControl() = default;

void TaskControl::abort() {
  // The exchange lets only the first abort post. Later calls, and calls after exit, return at
  // once.
  if (abort_requested_.exchange(true) || exited_.load()) return;
  // Emitting belongs on the task's strand; a task that exited meanwhile is left alone.
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->exited_.load()) self->impl_->signal.emit(asio::cancellation_type::terminal);
  });
}

void TaskControl::exit() {
  // The exchange ensures the callback and the notification run only once, even if exit is reached
  // twice.
  if (exited_.exchange(true)) return;
  if (auto callback = std::move(on_exit)) callback();
  // Notifying under exit_mutex_ pairs with the predicate check in wait_exited, so a waiter that
  // has just seen exited_ false cannot miss the wake-up.
  std::lock_guard lock(exit_mutex_);
  exit_cv_.notify_all();
}

void TaskControl::wait_exited() {
  std::unique_lock lock(exit_mutex_);
  exit_cv_.wait(lock, [this] { return exited_.load(); });
}

asio::any_io_executor new_strand(const asio::any_io_executor& executor) { return asio::make_strand(executor); }

void start_task(const std::shared_ptr<TaskControl>& control, asio::awaitable<void> body) {
  asio::co_spawn(control->strand_, std::move(body),
                 asio::bind_cancellation_slot(control->impl_->signal.slot(), [control](std::exception_ptr) {
                   // run_task contains every exception; keep the
                   // control (and its signal) alive until here.
                 }));
}

}  // namespace detail
}  // namespace kestrane::async
