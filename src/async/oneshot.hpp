// One-shot slot: one value from one producer to one consumer.
//
// The receiver's wait ends with the value, or with RecvError::closed once the sender is dropped
// without sending. A cancelled receive leaves the slot untouched, so it can be awaited again.
//   auto [tx, rx] = make_oneshot<int>();
//   tx.send(7);  ...  auto v = co_await rx.receive();
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/detail/parking.hpp"
#include "base/result.hpp"

namespace kestrane::async {

enum class RecvError : std::uint8_t { closed };
enum class TryRecvError : std::uint8_t { empty, closed };

namespace detail {

class OneshotCore : public WaitList {
 public:
  std::optional<WakeStatus> poll_locked(Waiter&) override;
  // Marks the sending side finished; wakes the receiver when nothing was sent.
  void sender_gone();
  void receiver_gone();
  bool receiver_alive_locked() const { return receiver_alive_; }

 protected:
  bool has_value_ = false;
  bool sender_done_ = false;
  bool receiver_alive_ = true;
};

template <class T>
class OneshotState final : public OneshotCore {
 public:
  // false (and the value back) when the receiver is gone.
  bool put(T& value) {
    Wakeups wake;
    std::lock_guard lock(mutex);
    if (!receiver_alive_) return false;
    slot_.emplace(std::move(value));
    has_value_ = true;
    sender_done_ = true;
    wake_all_locked(wake, WakeStatus::ready);
    return true;
  }
  // The value, if one is waiting; `closed` says whether none can come any more.
  std::optional<T> take(bool& closed) {
    std::lock_guard lock(mutex);
    std::optional<T> out;
    if (has_value_) {
      out.emplace(std::move(*slot_));
      slot_.reset();
      has_value_ = false;
    }
    closed = sender_done_;
    return out;
  }
  void drop_value() {
    std::optional<T> dropped;
    std::lock_guard lock(mutex);
    dropped.swap(slot_);
    has_value_ = false;
  }

 private:
  std::optional<T> slot_;
};

}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { finish(); }

  // Hands the value over; returns it when the receiver is gone (or it was already sent).
  base::Result<void, T> send(T value) {
    if (!state_ || !state_->put(value)) return base::err(std::move(value));
    state_.reset();
    return {};
  }
  // True once the receiver was dropped or closed.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive_locked();
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  void finish() {
    if (state_) state_->sender_gone();
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // The value, or RecvError::closed once the sender is gone without sending (or the value was
  // already taken). Throws boost::system::system_error(operation_aborted) on per-operation
  // cancellation, leaving the slot as it was.
  boost::asio::awaitable<base::Result<T, RecvError>> receive() {
    if (!state_) co_return base::err(RecvError::closed);
    co_await detail::before_consuming();
    std::shared_ptr<detail::WaitList> list = state_;
    detail::WaitRequest request;
    co_await detail::park(list, request);
    co_await detail::throw_if_cancelled();  // woken, but cancelled before resuming: the slot stays
    bool closed = false;
    std::optional<T> value = state_->take(closed);
    if (!value) co_return base::err(RecvError::closed);
    co_return std::move(*value);
  }

  base::Result<T, TryRecvError> try_receive() {
    if (!state_) return base::err(TryRecvError::closed);
    bool closed = false;
    std::optional<T> value = state_->take(closed);
    if (value) return std::move(*value);
    return base::err(closed ? TryRecvError::closed : TryRecvError::empty);
  }

  // Refuses the value: the sender's `send` fails from now on; a value already sent is dropped.
  void close() {
    if (!state_) return;
    state_->receiver_gone();
    state_->drop_value();
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace kestrane::async
