// Notify: wakes the waiters registered before the notification, and only those.
//
// Register interest first, then look at the shared state, then wait: a notification sent after
// registration is never missed, and one sent before it never wakes the waiter.
//   auto ticket = changed.register_waiter();
//   if (!condition_holds()) co_await ticket.wait();
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace kestrane::async {

namespace detail {
class NotifyState;
}

// A registration with a Notify. Waiting on it ends once a notification was sent after the
// registration; it can be awaited again after a cancelled wait.
class Notified {
 public:
  // True once a notification was sent after registration.
  bool is_notified() const;
  // Throws boost::system::system_error(operation_aborted) on per-operation cancellation.
  boost::asio::awaitable<void> wait() const;

 private:
  friend class Notify;
  Notified(std::shared_ptr<detail::NotifyState> state, std::uint64_t epoch) : state_(std::move(state)), epoch_(epoch) {}
  std::shared_ptr<detail::NotifyState> state_;
  std::uint64_t epoch_;
};

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  Notified register_waiter() const;
  // Registers and waits in one step (registration happens when the wait starts).
  boost::asio::awaitable<void> notified() const;
  // Wakes every waiter registered so far; later registrations wait for the next notification.
  void notify_waiters() const;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace kestrane::async
