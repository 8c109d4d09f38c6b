// BlockingPool: threads for work that blocks (file-system calls, unpacking), so runtime workers
// never do.
//
// `co_await pool.run(fn)` runs fn on a pool thread and resumes the caller on its own executor
// with fn's value, or JoinError `panicked` when fn threw. Cancelling the wait abandons the
// result, not the work: fn runs to its end. After shutdown, queued work never runs and its
// waiters get JoinError `cancelled`.
//
// Thread safety: `run` and `shutdown` may be called from any thread, also from a job running on the
// pool itself (which may even destroy the pool: its thread then finishes on the shared state).
#pragma once

#include <cxxabi.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/oneshot.hpp"
#include "async/task.hpp"

namespace kestrane::async {

namespace detail {

struct BlockingJob {
  virtual ~BlockingJob() = default;
  virtual void run() = 0;
};

template <class F, class R>
class BlockingJobFor final : public BlockingJob {
 public:
  BlockingJobFor(F fn, OneshotSender<JoinResult<R>> result) : fn_(std::move(fn)), result_(std::move(result)) {}
  void run() override {
    std::optional<JoinResult<R>> out;
    try {
      if constexpr (std::is_void_v<R>) {
        fn_();
        out.emplace();
      } else {
        out.emplace(fn_());
      }
    } catch (abi::__forced_unwind&) {
      throw;  // thread cancellation must unwind the thread, not become the job's error
    } catch (...) {
      out.emplace(base::err(JoinError::from_exception(std::current_exception(), false)));
    }
    (void)result_.send(std::move(*out));  // the waiter may have gone
  }

 private:
  F fn_;
  OneshotSender<JoinResult<R>> result_;
};

template <class R>
boost::asio::awaitable<JoinResult<R>> await_blocking(OneshotReceiver<JoinResult<R>> receiver) {
  auto received = co_await receiver.receive();
  if (!received) co_return base::err(JoinError::cancelled());
  co_return std::move(*received);
}

}  // namespace detail

class BlockingPool {
 public:
  // `home`, when given, becomes the current executor of the pool's threads, so that code run
  // there can spawn clean-ups on the runtime. Thread names are `name` plus a number.
  explicit BlockingPool(std::size_t threads, std::optional<boost::asio::any_io_executor> home = std::nullopt,
                        std::string name = "kestrane-blk");
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Queues fn at once (not when awaited). Not a coroutine on purpose: GCC 12 destroys a
  // closure passed by value to a coroutine inside co_await twice.
  template <class F>
  boost::asio::awaitable<JoinResult<std::invoke_result_t<F&>>> run(F fn) {
    using R = std::invoke_result_t<F&>;
    auto [sender, receiver] = make_oneshot<JoinResult<R>>();
    submit(std::make_unique<detail::BlockingJobFor<F, R>>(std::move(fn), std::move(sender)));
    return detail::await_blocking<R>(std::move(receiver));
  }

  // Lets running work finish, drops queued work, joins the threads. Idempotent.
  void shutdown();

 private:
  void submit(std::unique_ptr<detail::BlockingJob> job);
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrane::async
