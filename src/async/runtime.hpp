// Runtime: the multi-threaded executor a front end creates, runs work on, and shuts down.
//
// Worker threads run tasks (each on its own strand) and have the runtime as their current
// executor; blocking work goes to the runtime's BlockingPool. Shutting down stops the workers at
// once (tasks do not run further), then joins them and the blocking pool; it is idempotent and
// also done by the destructor. Never shut a runtime down from one of its own workers.
//   Runtime rt({.worker_threads = 4});
//   JoinResult<int> r = rt.block_on(main_task());
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "async/task.hpp"

namespace kestrane::async {

struct RuntimeOptions {
  std::size_t worker_threads = 0;  // 0: one per hardware thread
  std::size_t blocking_threads = 8;
  std::string thread_name = "kestrane";  // threads are "{name}-rt-N" and "{name}-blk-N" (cut to 15 bytes)
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Spawn tasks here through `spawn` (which adds a strand per task).
  boost::asio::any_io_executor executor() const;
  BlockingPool& blocking_pool();
  std::size_t worker_count() const;

  template <class T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> body) {
    return async::spawn(executor(), std::move(body));
  }

  // Runs `body` as a task and blocks the calling thread until it ends. On one of the runtime's
  // own workers this would deadlock, so it fails there as a panic instead; after shutdown it
  // reports `cancelled`.
  template <class T>
  JoinResult<T> block_on(boost::asio::awaitable<T> body) {
    if (on_own_worker()) return base::err(JoinError::panicked("block_on called on one of the runtime's workers"));
    if (is_shut_down()) return base::err(JoinError::cancelled());
    JoinHandle<T> handle = spawn(std::move(body));
    handle.wait_blocking();
    return *handle.try_join();
  }

  void shutdown();
  bool is_shut_down() const;
  // True on this runtime's worker threads.
  bool on_own_worker() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrane::async
