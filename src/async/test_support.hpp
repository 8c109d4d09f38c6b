// Helpers for the runtime's own tests: a single-threaded io_context driven until nothing is
// ready, so every ordering is decided by the code under test, not by timing.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

namespace kestrane::async::test {

// Runs every ready handler, including those they post, until none is left.
inline void run_until_idle(boost::asio::io_context& ctx) {
  for (;;) {
    ctx.restart();
    if (ctx.poll() == 0) break;
  }
}

inline bool is_aborted(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// A coroutine started for a test: its outcome, and a signal to cancel the operation it awaits.
template <class T>
class Started {
 public:
  struct State {
    bool done = false;
    std::exception_ptr error;
    std::shared_ptr<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    boost::asio::cancellation_signal signal;
  };

  bool done() const { return state_->done; }
  bool aborted() const { return state_->done && is_aborted(state_->error); }
  bool succeeded() const { return state_->done && !state_->error; }
  auto& value() { return *state_->value; }
  // Emits cancellation into the operation the coroutine is waiting on (call from the io thread).
  void cancel() { state_->signal.emit(boost::asio::cancellation_type::terminal); }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// co_spawn needs a default-constructible result. A pointer rather than std::optional: nested
// optionals draw false maybe-uninitialized warnings under the sanitizers.
template <class T>
boost::asio::awaitable<std::shared_ptr<T>> boxed(boost::asio::awaitable<T> work) {
  T value = co_await std::move(work);
  co_return std::make_shared<T>(std::move(value));
}

template <class T>
Started<T> start(boost::asio::io_context& ctx, boost::asio::awaitable<T> work) {
  Started<T> started;
  auto state = started.state_;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ctx, std::move(work),
                          boost::asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                            state->done = true;
                            state->error = e;
                            if (!e) state->value = std::make_shared<bool>(true);
                          }));
  } else {
    boost::asio::co_spawn(
        ctx, boxed(std::move(work)),
        boost::asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e, std::shared_ptr<T> v) {
          state->done = true;
          state->error = e;
          if (!e) state->value = std::move(v);
        }));
  }
  return started;
}

}  // namespace kestrane::async::test
