/*
 * Keeps a per-thread current executor and blocking pool. Each Scope saves the previous value and
 * restores it when destroyed, so nested scopes must end in reverse order. spawn_cleanup launches
 * its detached task from the saved executor.
 */
#include "async/current.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

namespace kestrane::async {

namespace {
thread_local std::optional<boost::asio::any_io_executor> current;
thread_local BlockingPool* current_pool = nullptr;
}  // namespace

BlockingPool* current_blocking_pool() { return current_pool; }

CurrentBlockingPoolScope::CurrentBlockingPoolScope(BlockingPool* pool) : previous_(current_pool) {
  current_pool = pool;
}

CurrentBlockingPoolScope::~CurrentBlockingPoolScope() { current_pool = previous_; }

std::optional<boost::asio::any_io_executor> current_executor() { return current; }

CurrentExecutorScope::CurrentExecutorScope(boost::asio::any_io_executor executor) : previous_(std::move(current)) {
  current = std::move(executor);
}

CurrentExecutorScope::~CurrentExecutorScope() { current = std::move(previous_); }

bool spawn_cleanup(boost::asio::awaitable<void> cleanup) {
  if (!current) return false;
  // Each clean-up gets a fresh strand of the current executor, so its own steps never run
  // concurrently.
  boost::asio::co_spawn(boost::asio::make_strand(*current), std::move(cleanup), [](std::exception_ptr) {
    // A clean-up has nobody to report to; its failure must not take the runtime down.
  });
  return true;
}

}  // namespace kestrane::async
