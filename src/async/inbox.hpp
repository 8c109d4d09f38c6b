// Inbox: a queue from any number of senders to one receiver that never makes a sender wait.
//
// It holds at most `max_items` values and `max_bytes` bytes (each value's size is given by its
// sender). Admitting a value evicts the oldest ones until it fits; a value larger than the whole
// budget is dropped itself. The receiver learns how many values it lost, as "lagged by N", before
// the next value. Once every sender is gone (or `close` was called) the receiver drains what is
// queued and then gets "closed". A cancelled receive consumes nothing.
//   auto [tx, rx] = make_inbox<Event>(16384, 128 << 20);
//   tx.send(event, size);  ...  auto next = co_await rx.receive();  // value, lagged or closed
//
// Thread safety: senders and the receiver may be used from any threads at once; one receive at a
// time.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/broadcast.hpp"
#include "async/detail/parking.hpp"
#include "async/notify.hpp"
#include "base/result.hpp"

namespace kestrane::async {

// Receive errors are those of a broadcast receiver: lagged (with the count lost), closed, empty.
using InboxRecvError = BroadcastRecvError;

namespace detail {

template <class T>
struct InboxState {
  InboxState(std::uint64_t items, std::uint64_t byte_budget) : max_items(items), max_bytes(byte_budget) {}

  struct Entry {
    T value;
    std::uint64_t size;
  };

  const std::uint64_t max_items;
  const std::uint64_t max_bytes;
  std::mutex mutex;
  std::deque<Entry> queue;
  std::uint64_t bytes = 0;
  std::uint64_t lost = 0;  // not yet reported
  std::size_t senders = 1;
  bool closed = false;  // by a sender, or the last sender left
  bool receiver_alive = true;
  Notify arrived;  // a value was admitted or the inbox closed

  void count_loss() {
    if (lost != std::numeric_limits<std::uint64_t>::max()) ++lost;
  }
};

}  // namespace detail

template <class T>
class InboxSender {
 public:
  explicit InboxSender(std::shared_ptr<detail::InboxState<T>> state) : state_(std::move(state)) {}
  InboxSender(const InboxSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  InboxSender(InboxSender&&) noexcept = default;
  InboxSender& operator=(const InboxSender&) = delete;
  InboxSender& operator=(InboxSender&& other) noexcept {
    if (this != &other) {
      InboxSender gone(std::move(*this));  // leaves as a destroyed sender would
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~InboxSender() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
      if (last) state_->closed = true;
    }
    if (last) state_->arrived.notify_waiters();
  }

  // Admits the value, evicting the oldest ones if needed. False (and the value dropped) when the
  // receiver is gone or the inbox was closed.
  bool send(T value, std::uint64_t size) const {
    detail::InboxState<T>& s = *state_;
    {
      std::lock_guard lock(s.mutex);
      if (!s.receiver_alive || s.closed) return false;
      while (!s.queue.empty() && (s.queue.size() >= s.max_items || size > room(s))) {
        s.bytes -= s.queue.front().size;
        s.queue.pop_front();
        s.count_loss();
      }
      if (s.max_items == 0 || size > s.max_bytes) {
        s.count_loss();
      } else {
        s.queue.push_back({std::move(value), size});
        s.bytes += size;
      }
    }
    s.arrived.notify_waiters();
    return true;
  }

  // Ends the inbox for every sender: the receiver drains what is queued, then gets "closed".
  void close() const {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->arrived.notify_waiters();
  }

  bool receiver_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  static std::uint64_t room(const detail::InboxState<T>& s) {
    return s.bytes > s.max_bytes ? 0 : s.max_bytes - s.bytes;
  }

  std::shared_ptr<detail::InboxState<T>> state_;
};

template <class T>
class InboxReceiver {
 public:
  explicit InboxReceiver(std::shared_ptr<detail::InboxState<T>> state) : state_(std::move(state)) {}
  InboxReceiver(InboxReceiver&&) noexcept = default;
  InboxReceiver(const InboxReceiver&) = delete;
  InboxReceiver& operator=(const InboxReceiver&) = delete;
  InboxReceiver& operator=(InboxReceiver&&) = delete;
  ~InboxReceiver() {
    if (!state_) return;
    std::deque<typename detail::InboxState<T>::Entry> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
    state_->bytes = 0;
  }

  // The next value, or lagged (reported once, before the values that follow the loss), or closed
  // once the inbox is closed and drained. Throws boost::system::system_error(operation_aborted) on
  // per-operation cancellation, taking nothing.
  boost::asio::awaitable<base::Result<T, InboxRecvError>> receive() {
    co_await detail::before_consuming();
    for (;;) {
      // Registered before looking: a value admitted after the look wakes us.
      Notified ticket = state_->arrived.register_waiter();
      auto polled = try_receive();
      if (polled || polled.error().kind != InboxRecvError::Kind::empty) co_return polled;
      co_await ticket.wait();
      co_await detail::throw_if_cancelled();
    }
  }

  // As `receive`, with kind `empty` when nothing is ready.
  base::Result<T, InboxRecvError> try_receive() {
    detail::InboxState<T>& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.lost != 0) {
      InboxRecvError lag{InboxRecvError::Kind::lagged, s.lost};
      s.lost = 0;
      return base::err(lag);
    }
    if (!s.queue.empty()) {
      auto entry = std::move(s.queue.front());
      s.queue.pop_front();
      s.bytes -= entry.size;
      return std::move(entry.value);
    }
    return base::err(InboxRecvError{s.closed ? InboxRecvError::Kind::closed : InboxRecvError::Kind::empty, 0});
  }

  // Values queued, plus one while a lag report is pending.
  std::uint64_t pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size() + (state_->lost != 0 ? 1 : 0);
  }

 private:
  std::shared_ptr<detail::InboxState<T>> state_;
};

// An inbox keeping at most `max_items` values and `max_bytes` bytes.
template <class T>
std::pair<InboxSender<T>, InboxReceiver<T>> make_inbox(std::uint64_t max_items, std::uint64_t max_bytes) {
  auto state = std::make_shared<detail::InboxState<T>>(max_items, max_bytes);
  return {InboxSender<T>(state), InboxReceiver<T>(state)};
}

}  // namespace kestrane::async
