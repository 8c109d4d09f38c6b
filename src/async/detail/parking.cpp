#include "async/detail/parking.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kestrane::async::detail {

namespace asio = boost::asio;

struct Waiter::Completion {
  // Built by move construction only: Boost 1.81's move assignment of any_completion_handler
  // re-wraps the handler in itself and recurses without end.
  Completion(asio::any_completion_handler<void(WakeStatus)>&& h, asio::any_io_executor ex)
      : handler(std::move(h)), executor(ex), work(asio::prefer(ex, asio::execution::outstanding_work.tracked)) {}

  asio::any_completion_handler<void(WakeStatus)> handler;
  asio::any_io_executor executor;  // where the handler runs
  asio::any_io_executor work;      // keeps that executor's context running while parked
  bool slot_installed = false;
};

Waiter::~Waiter() = default;

namespace {

// Hands the waiter to its own executor; there the cancellation hook is removed (on the same strand
// that could still emit into it) before the coroutine resumes.
void finish(Waiter* raw, WakeStatus status) {
  std::unique_ptr<Waiter> w(raw);
  asio::any_io_executor ex = w->completion->executor;
  asio::post(ex, [w = std::move(w), status]() mutable {
    auto handler = std::move(w->completion->handler);
    if (w->completion->slot_installed) asio::get_associated_cancellation_slot(handler).clear();
    w.reset();
    std::move(handler)(status);
  });
}

asio::execution_context& context_of(const asio::any_io_executor& ex) {
  return asio::query(ex, asio::execution::context);
}

// The lists on which operations of one execution context have parked. At shutdown their waiters
// of this context are unlinked and destroyed without being resumed.
class ParkedWaiters final : public asio::execution_context::service {
 public:
  using key_type = ParkedWaiters;
  static inline asio::execution_context::id id;
  explicit ParkedWaiters(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<WaitList>& list) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    lists_.push_back(list);
    if (lists_.size() >= 2 * live_ + 64) {  // amortised pruning of lists that are gone
      std::erase_if(lists_, [](const auto& weak) { return weak.expired(); });
      live_ = lists_.size();
    }
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<WaitList>> lists;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      lists.swap(lists_);
    }
    for (auto& weak : lists) {
      auto list = weak.lock();
      if (!list) continue;
      // A later context at the same address must register the list again.
      void* self = &context();
      list->registered_with.compare_exchange_strong(self, nullptr);
      std::vector<std::unique_ptr<Waiter>> dropped;
      {
        std::lock_guard lock(list->mutex);
        for (Waiter* w = list->front_locked(); w != nullptr;) {
          Waiter* next = w->next;
          if (&context_of(w->completion->executor) == &context()) {
            list->unlink_locked(w);
            dropped.emplace_back(w);
          }
          w = next;
        }
      }
      // Destroying a handler destroys the coroutine frames it owns; their destructors may touch
      // this list again, so no lock is held here.
      for (auto& w : dropped) {
        if (w->completion->slot_installed) asio::get_associated_cancellation_slot(w->completion->handler).clear();
        w.reset();
      }
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<WaitList>> lists_;
  std::size_t live_ = 0;
  bool shut_down_ = false;
};

void register_with_context(const std::shared_ptr<WaitList>& list, const asio::any_io_executor& ex) {
  asio::execution_context& ctx = context_of(ex);
  if (list->registered_with.exchange(&ctx) != static_cast<void*>(&ctx)) asio::use_service<ParkedWaiters>(ctx).add(list);
}

struct CancelOnSignal {
  std::shared_ptr<WaitList> list;
  Waiter* waiter;

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    Wakeups wake;
    {
      std::lock_guard lock(list->mutex);
      // A waker that got here first owns the waiter; its completion is already on the way.
      if (!waiter->queued) return;
      list->unlink_locked(waiter);
      list->on_cancel_locked(*waiter, wake);
    }
    finish(waiter, WakeStatus::aborted);
  }
};

struct ParkInitiation {
  std::shared_ptr<WaitList> list;
  std::unique_ptr<Waiter> waiter;
  asio::any_io_executor executor;

  void operator()(asio::any_completion_handler<void(WakeStatus)> handler) {
    Waiter* w = waiter.release();
    w->completion = std::make_unique<Waiter::Completion>(std::move(handler), executor);
    auto slot = asio::get_associated_cancellation_slot(w->completion->handler);
    std::unique_lock lock(list->mutex);
    if (auto status = list->poll_locked(*w)) {
      lock.unlock();
      finish(w, *status);
      return;
    }
    list->push_back_locked(w);
    if (slot.is_connected()) {
      w->completion->slot_installed = true;
      slot.template emplace<CancelOnSignal>(CancelOnSignal{list, w});
    }
    lock.unlock();
    register_with_context(list, executor);
  }
};

}  // namespace

Wakeups::~Wakeups() { complete_all(); }

void Wakeups::complete_all() {
  auto items = std::move(items_);
  items_.clear();
  for (auto& item : items) finish(item.waiter, item.status);
}

WaitList::~WaitList() {
  // Parked operations keep their list alive, so nothing is queued here; free defensively.
  while (head_) {
    Waiter* w = head_;
    unlink_locked(w);
    delete w;
  }
}

void WaitList::on_cancel_locked(Waiter&, Wakeups&) {}

void WaitList::push_back_locked(Waiter* w) {
  w->prev = tail_;
  w->next = nullptr;
  if (tail_)
    tail_->next = w;
  else
    head_ = w;
  tail_ = w;
  w->queued = true;
}

void WaitList::unlink_locked(Waiter* w) {
  if (w->prev)
    w->prev->next = w->next;
  else
    head_ = w->next;
  if (w->next)
    w->next->prev = w->prev;
  else
    tail_ = w->prev;
  w->prev = w->next = nullptr;
  w->queued = false;
}

void WaitList::wake_all_locked(Wakeups& wake, WakeStatus status) {
  while (head_) {
    Waiter* w = head_;
    unlink_locked(w);
    wake.add(w, status);
  }
}

void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

asio::awaitable<void> throw_if_cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw_aborted();
}

asio::awaitable<void> before_consuming() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await throw_if_cancelled();
}

asio::awaitable<WakeStatus> park(std::shared_ptr<WaitList> list, WaitRequest request) {
  // An operation started after its task was cancelled fails at once, even when it could go on.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw_aborted();
  auto waiter = std::make_unique<Waiter>();
  waiter->request = request;
  {
    std::lock_guard lock(list->mutex);
    if (auto status = list->poll_locked(*waiter)) co_return *status;
  }
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  ParkInitiation initiation{list, std::move(waiter), executor};
  WakeStatus status = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(WakeStatus)>(
      std::move(initiation), asio::use_awaitable);
  if (status == WakeStatus::aborted) throw_aborted();
  co_return status;
}

}  // namespace kestrane::async::detail
