// The executor of the runtime serving the current thread, so that code without one at hand (a
// destructor releasing a browser page, say) can still start a clean-up task.
//
// Runtime worker and blocking threads set it for their lifetime; other threads (tests, a
// single-threaded close) set it with a Scope.
#pragma once

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kestrane::async {

class BlockingPool;

std::optional<boost::asio::any_io_executor> current_executor();

// The blocking pool of the runtime serving this thread: set on a Runtime's workers, else null.
BlockingPool* current_blocking_pool();

// Makes `pool` the current blocking pool on this thread until destroyed.
class CurrentBlockingPoolScope {
 public:
  explicit CurrentBlockingPoolScope(BlockingPool* pool);
  CurrentBlockingPoolScope(const CurrentBlockingPoolScope&) = delete;
  CurrentBlockingPoolScope& operator=(const CurrentBlockingPoolScope&) = delete;
  ~CurrentBlockingPoolScope();

 private:
  BlockingPool* previous_;
};

// Makes `executor` current on this thread until destroyed (restoring the previous one).
class CurrentExecutorScope {
 public:
  explicit CurrentExecutorScope(boost::asio::any_io_executor executor);
  CurrentExecutorScope(const CurrentExecutorScope&) = delete;
  CurrentExecutorScope& operator=(const CurrentExecutorScope&) = delete;
  ~CurrentExecutorScope();

 private:
  std::optional<boost::asio::any_io_executor> previous_;
};

// Starts `cleanup` detached on the current executor (its own strand); an exception it throws
// is contained. Returns false, leaving `cleanup` unstarted, when the thread has no runtime.
bool spawn_cleanup(boost::asio::awaitable<void> cleanup);

}  // namespace kestrane::async
