/*
 * Implements Notify as an epoch counter on a WaitList: a registration records the current epoch,
 * and a wait is ready once the epoch has moved past it. notify_waiters bumps the epoch and wakes
 * every parked waiter.
 */
#include "async/notify.hpp"

#include "async/detail/parking.hpp"

namespace kestrane::async {

namespace detail {

class NotifyState final : public WaitList {
 public:
  std::optional<WakeStatus> poll_locked(Waiter& w) override {
    // A different epoch means a notification came after registration, so the waiter goes on
    // without parking.
    if (w.request.ticket != epoch) return WakeStatus::ready;
    return std::nullopt;
  }
  std::uint64_t epoch = 0;  // number of notifications so far
};

}  // namespace detail

bool Notified::is_notified() const {
  std::lock_guard lock(state_->mutex);
  return state_->epoch != epoch_;
}

boost::asio::awaitable<void> Notified::wait() const {
  detail::WaitRequest request;
  request.ticket = epoch_;
  co_await detail::park(state_, request);
}

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}
Notify::~Notify() = default;

Notified Notify::register_waiter() const {
  std::lock_guard lock(state_->mutex);
  return Notified(state_, state_->epoch);
}

boost::asio::awaitable<void> Notify::notified() const {
  Notified ticket = register_waiter();
  co_await ticket.wait();
}

void Notify::notify_waiters() const {
  // Declared before the lock so the lock is released first and the wakeups complete outside it.
  detail::Wakeups wake;
  std::lock_guard lock(state_->mutex);
  ++state_->epoch;
  state_->wake_all_locked(wake, detail::WakeStatus::ready);
}

}  // namespace kestrane::async
