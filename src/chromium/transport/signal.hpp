// A wake-up that remembers one notification given while nobody waits (internal to the transport).
// Thread-safe; the waiter is resumed on its own executor; per-operation cancellation ends a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrane::chromium::detail {

// A state with a parked waiter that can be dropped without resuming it.
struct ParkedWaiterOwner {
  virtual ~ParkedWaiterOwner() = default;
  virtual void drop_waiter() = 0;
};

// Parked waits belong to the execution context they resume on: when it shuts down with a wait still
// parked, the waiter is destroyed with it, as Asio's own pending operations are. Without this a task
// suspended on a signal it owns (through the state it waits on) would keep itself alive for good.
class ParkedWaiters : public boost::asio::execution_context::service {
 public:
  using key_type = ParkedWaiters;
  static inline boost::asio::execution_context::id id;
  explicit ParkedWaiters(boost::asio::execution_context& ctx) : service(ctx) {}

  void add(std::weak_ptr<ParkedWaiterOwner> owner) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    owners_.push_back(std::move(owner));
    if (owners_.size() >= 2 * live_ + 64) {  // amortised pruning of finished states
      std::erase_if(owners_, [](const auto& w) { return w.expired(); });
      live_ = owners_.size();
    }
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<ParkedWaiterOwner>> owners;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      owners.swap(owners_);
    }
    for (auto& weak : owners) {
      if (auto owner = weak.lock()) owner->drop_waiter();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<ParkedWaiterOwner>> owners_;
  std::size_t live_ = 0;
  bool shut_down_ = false;
};

class Signal {
 public:
  Signal() : state_(std::make_shared<State>()) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void notify() { state_->fire(boost::system::error_code{}, 0, true); }

  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = state_](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto ex = boost::asio::get_associated_executor(handler);
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void(boost::system::error_code)> resume = [ex, shared](boost::system::error_code ec) {
            boost::asio::post(ex, [shared, ec]() mutable { (*shared)(ec); });
          };
          std::uint64_t id;
          {
            std::unique_lock lock(state->mutex);
            if (state->notified) {
              state->notified = false;
              lock.unlock();
              resume({});
              return;
            }
            id = ++state->sequence;
            state->waiter = std::move(resume);
            state->waiter_id = id;
          }
          auto& context = boost::asio::query(ex, boost::asio::execution::context);
          if (state->registered_with.exchange(&context) != &context) {
            boost::asio::use_service<ParkedWaiters>(context).add(state);
          }
          if (slot.is_connected()) {
            slot.assign([state, id](boost::asio::cancellation_type) {
              state->fire(boost::asio::error::operation_aborted, id, false);
            });
          }
        },
        token);
  }

  // Completes after a notification (true) or when the wait is cancelled (false).
  boost::asio::awaitable<bool> wait() {
    auto [ec] = co_await async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

 private:
  struct State final : ParkedWaiterOwner {
    std::atomic<boost::asio::execution_context*> registered_with{nullptr};
    std::mutex mutex;
    bool notified = false;
    std::function<void(boost::system::error_code)> waiter;
    std::uint64_t waiter_id = 0;
    std::uint64_t sequence = 0;

    // Resumes the waiter (only the one with `id` unless `any`); a notification nobody waits for is kept.
    void fire(boost::system::error_code ec, std::uint64_t id, bool any) {
      std::function<void(boost::system::error_code)> w;
      {
        std::lock_guard lock(mutex);
        if (waiter && (any || waiter_id == id)) {
          w = std::move(waiter);
          waiter = nullptr;
        } else if (any) {
          notified = true;
        }
      }
      if (w) w(ec);
    }

    void drop_waiter() override {
      std::function<void(boost::system::error_code)> dropped;
      std::lock_guard lock(mutex);
      dropped.swap(waiter);
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace kestrane::chromium::detail
