// One-shot slot between the transport task and a waiting caller (internal to the transport).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "chromium/transport/signal.hpp"

namespace kestrane::chromium::detail {

// Shared state of one sender/receiver pair; value and both flags are read and written only under
// mutex, while signal is notified after the lock is released.
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  // Set by the sender's destructor and also by receive once it takes the value.
  bool sender_gone = false;
  bool receiver_gone = false;
  Signal signal;
};

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotSender(const OneshotSender&) = delete;
  // Notifies after releasing the lock, so a waiting receiver wakes, sees sender_gone and returns
  // nullopt unless a value was sent.
  ~OneshotSender() {
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->signal.notify();
  }
  // False when the receiver is gone (the value is dropped).
  bool send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      // Only the first send can succeed: a value still present, or one already taken (which set
      // sender_gone), makes any later send return false.
      if (state_->receiver_gone || state_->value || state_->sender_gone) return false;
      state_->value.emplace(std::move(value));
    }
    state_->signal.notify();
    return true;
  }
  bool receiver_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  std::shared_ptr<OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) = default;
  ~OneshotReceiver() {
    // A moved-from receiver has no state and must not mark the pair.
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    // A value that was never taken is released as soon as the receiver goes away.
    state_->value.reset();
  }
  // The value, or nullopt once the sender went away without one. Cancellation throws.
  boost::asio::awaitable<std::optional<T>> receive() {
    while (true) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->value) {
          std::optional<T> out = std::move(state_->value);
          state_->value.reset();
          state_->sender_gone = true;
          co_return out;
        }
        if (state_->sender_gone) co_return std::nullopt;
      }
      // Each wake-up is rechecked under the lock by the loop; a false from wait is treated as
      // cancellation and thrown as operation_aborted.
      if (!co_await state_->signal.wait()) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
  }

 private:
  std::shared_ptr<OneshotState<T>> state_;
};

template <class T>
std::pair<std::shared_ptr<OneshotSender<T>>, OneshotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<OneshotState<T>>();
  // The sender cannot be copied, so it is returned behind a shared_ptr to be shared; the receiver
  // is moved out by value.
  return {std::make_shared<OneshotSender<T>>(s), OneshotReceiver<T>(s)};
}

}  // namespace kestrane::chromium::detail
