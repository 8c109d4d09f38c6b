// Channel: a first-in, first-out queue from any number of senders to one receiver, bounded or
// unbounded.
//
// On a bounded channel `send` waits, in arrival order, for room. The receiver sees the values in
// the order they were queued; once every sender is gone it drains what is queued and then gets
// RecvError::closed. Closing the receiver (or dropping it) refuses every later send and fails
// waiting senders; a refused send gives its value back. A cancelled send gives up its place and
// its value; a cancelled receive consumes nothing.
//   auto [tx, rx] = make_channel<Message>(64);
//   co_await tx.send(std::move(msg));   ...   auto next = co_await rx.receive();
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/detail/parking.hpp"
#include "async/notify.hpp"
#include "async/oneshot.hpp"
#include "async/semaphore.hpp"
#include "base/result.hpp"

namespace kestrane::async {

template <class T>
struct TrySendError {
  enum class Kind : std::uint8_t { full, closed };
  Kind kind;
  T value;
};

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool closed = false;            // by the receiver
  std::optional<Semaphore> room;  // free places, on a bounded channel
  Notify arrived;                 // a value was queued or the last sender left
};

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelSender(const ChannelSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(const ChannelSender&) = delete;
  ChannelSender& operator=(ChannelSender&&) = delete;
  ~ChannelSender() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->arrived.notify_waiters();
  }

  // Queues the value, waiting for room on a bounded channel; the value back when the receiver is
  // closed. Throws boost::system::system_error(operation_aborted) on per-operation cancellation.
  boost::asio::awaitable<base::Result<void, T>> send(T value) const {
    if (state_->room) {
      auto place = co_await state_->room->acquire(1);
      if (!place) co_return base::err(std::move(value));
      place->forget();  // the receiver gives the place back when it takes a value
    }
    co_return push(value);
  }

  base::Result<void, TrySendError<T>> try_send(T value) const {
    if (state_->room) {
      auto place = state_->room->try_acquire(1);
      if (!place) {
        auto kind =
            place.error() == TryAcquireError::closed ? TrySendError<T>::Kind::closed : TrySendError<T>::Kind::full;
        return base::err(TrySendError<T>{kind, std::move(value)});
      }
      place->forget();
    }
    auto pushed = push(value);
    if (!pushed) return base::err(TrySendError<T>{TrySendError<T>::Kind::closed, std::move(pushed).error()});
    return {};
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  base::Result<void, T> push(T& value) const {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) {
        if (state_->room) state_->room->add_permits(1);
        return base::err(std::move(value));
      }
      state_->queue.push_back(std::move(value));
    }
    state_->arrived.notify_waiters();
    return {};
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(ChannelReceiver&&) = delete;
  ~ChannelReceiver() {
    if (!state_) return;
    close();
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    dropped.swap(state_->queue);
  }

  // The oldest queued value, or RecvError::closed once every sender is gone (or the receiver was
  // closed) and the queue is empty. Throws boost::system::system_error(operation_aborted) on
  // per-operation cancellation.
  boost::asio::awaitable<base::Result<T, RecvError>> receive() {
    co_await detail::before_consuming();
    for (;;) {
      // Registered before looking: a value queued after the look wakes us.
      Notified ticket = state_->arrived.register_waiter();
      auto polled = poll();
      if (polled) co_return std::move(*polled);
      if (polled.error() == TryRecvError::closed) co_return base::err(RecvError::closed);
      co_await ticket.wait();
      // Woken, but cancelled before resuming: the value stays queued.
      co_await detail::throw_if_cancelled();
    }
  }

  base::Result<T, TryRecvError> try_receive() { return poll(); }

  // Refuses later sends and fails waiting senders; values already queued stay receivable.
  void close() {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    if (state_->room) state_->room->close();
  }

  std::size_t queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  base::Result<T, TryRecvError> poll() {
    std::optional<T> value;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty()) {
        bool ended = state_->senders == 0 || state_->closed;
        return base::err(ended ? TryRecvError::closed : TryRecvError::empty);
      }
      value.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
    }
    if (state_->room) state_->room->add_permits(1);
    return std::move(*value);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` values (at least one).
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->room.emplace(capacity == 0 ? 1 : capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

// A channel whose sends never wait.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace kestrane::async
