// Broadcast: a bounded multi-producer, multi-consumer channel where every receiver sees every
// value sent after it subscribed, as long as it keeps up.
//
// The channel keeps the last `capacity` values. A receiver that fell further behind gets
// RecvError "lagged by N" (N values it will never see) and then resumes at the oldest value
// still kept. Once every sender is gone, receivers drain what is kept and then get "closed".
// Sending never waits.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/notify.hpp"
#include "base/result.hpp"

namespace kestrane::async {

struct BroadcastRecvError {
  enum class Kind : std::uint8_t { lagged, closed, empty };
  Kind kind;
  std::uint64_t skipped = 0;  // values missed, for `lagged`

  // "channel lagged by N", "channel closed" or "channel empty".
  std::string message() const;
  friend bool operator==(const BroadcastRecvError&, const BroadcastRecvError&) = default;
};

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  std::deque<T> kept;
  std::uint64_t first_seq = 0;  // sequence number of kept.front()
  std::size_t capacity;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  Notify sent;  // a value arrived or the last sender left

  std::uint64_t end_seq() const { return first_seq + kept.size(); }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  BroadcastSender& operator=(BroadcastSender&&) = delete;
  ~BroadcastSender() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->sent.notify_waiters();
  }

  // Number of receivers that will see the value; the value back when there are none.
  base::Result<std::size_t, T> send(T value) const {
    std::size_t receivers;
    {
      std::lock_guard lock(state_->mutex);
      receivers = state_->receivers;
      if (receivers == 0) return base::err(std::move(value));
      state_->kept.push_back(std::move(value));
      if (state_->kept.size() > state_->capacity) {
        state_->kept.pop_front();
        ++state_->first_seq;
      }
    }
    state_->sent.notify_waiters();
    return receivers;
  }

  // A receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // The next value, or lagged/closed. Throws boost::system::system_error(operation_aborted) on
  // per-operation cancellation; nothing is consumed then.
  boost::asio::awaitable<base::Result<T, BroadcastRecvError>> receive() {
    for (;;) {
      std::optional<Notified> ticket;
      {
        std::lock_guard lock(state_->mutex);
        if (auto out = poll_locked(); out.has_value() || out.error().kind != BroadcastRecvError::Kind::empty)
          co_return std::move(out);
        // Registered under the channel's lock: a value sent after this point wakes us.
        ticket.emplace(state_->sent.register_waiter());
      }
      co_await ticket->wait();
    }
  }

  // Like receive, but reports `empty` instead of waiting.
  base::Result<T, BroadcastRecvError> try_receive() {
    std::lock_guard lock(state_->mutex);
    return poll_locked();
  }

  // A new receiver at the current end of the channel.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_); }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->end_seq();
  }

  base::Result<T, BroadcastRecvError> poll_locked() {
    auto& s = *state_;
    if (next_ < s.first_seq) {
      BroadcastRecvError lag{BroadcastRecvError::Kind::lagged, s.first_seq - next_};
      next_ = s.first_seq;
      return base::err(lag);
    }
    if (next_ < s.end_seq()) {
      T value = s.kept[next_ - s.first_seq];
      ++next_;
      return value;
    }
    BroadcastRecvError none{s.senders == 0 ? BroadcastRecvError::Kind::closed : BroadcastRecvError::Kind::empty, 0};
    return base::err(none);
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

}  // namespace kestrane::async
