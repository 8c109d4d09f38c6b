// Watch slot: one value published once (or replaced) by one writer, read by any number of
// waiters, each of which gets its own copy.
//
// A reader that waits before the value is published is woken when it is; one that comes later
// reads it at once. When the writer is dropped without publishing, waiters get nothing.
//   auto [tx, rx] = make_watch<int>();
//   tx.publish(7);  ...  std::optional<int> v = co_await rx.wait();   // copies may be taken again
//
// Thread safety: the writer and every copy of the reader may be used from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/notify.hpp"

namespace kestrane::async {

namespace detail {
template <class T>
struct WatchState {
  std::mutex mutex;
  std::optional<T> value;
  bool writer_alive = true;
  Notify changed;
};
}  // namespace detail

template <class T>
class WatchReader {
 public:
  explicit WatchReader(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  // A copy of the value once published; nothing when the writer went away without publishing.
  // Throws boost::system::system_error(operation_aborted) on per-operation cancellation.
  boost::asio::awaitable<std::optional<T>> wait() const {
    for (;;) {
      auto ticket = state_->changed.register_waiter();
      {
        std::lock_guard lock(state_->mutex);
        if (state_->value) co_return *state_->value;
        if (!state_->writer_alive) co_return std::nullopt;
      }
      co_await ticket.wait();
    }
  }

  std::optional<T> peek() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchWriter {
 public:
  explicit WatchWriter(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchWriter(WatchWriter&&) noexcept = default;
  WatchWriter& operator=(WatchWriter&&) = delete;
  WatchWriter(const WatchWriter&) = delete;
  WatchWriter& operator=(const WatchWriter&) = delete;
  ~WatchWriter() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->writer_alive = false;
    }
    state_->changed.notify_waiters();
  }

  // Stores `value` (replacing an earlier one, which is dropped) and wakes every waiter.
  void publish(T value) {
    std::optional<T> replaced;
    {
      std::lock_guard lock(state_->mutex);
      replaced = std::exchange(state_->value, std::move(value));
    }
    state_->changed.notify_waiters();
  }

  bool has_value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

  WatchReader<T> reader() const { return WatchReader<T>(state_); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchWriter<T>, WatchReader<T>> make_watch() {
  auto state = std::make_shared<detail::WatchState<T>>();
  return {WatchWriter<T>(state), WatchReader<T>(state)};
}

}  // namespace kestrane::async
