/*
 * Runs an io_context on a fixed set of worker threads and owns the BlockingPool that goes with it.
 * Each worker marks itself as this runtime's, installs the context and pool as its current ones
 * and runs the context, which the work guard keeps from returning while idle; shutdown tears this
 * down once.
 */
#include "async/runtime.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <pthread.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "async/current.hpp"

namespace kestrane::async {

namespace asio = boost::asio;

namespace {
// Holds the Impl address, so on_own_worker tells this runtime's workers from another runtime's.
thread_local const void* worker_of = nullptr;  // the runtime whose worker this thread is
}

struct Runtime::Impl {
  // worker_threads 0 picks the hardware thread count, at least 1 since that count may be reported
  // as 0; the same count is the context's concurrency hint.
  explicit Impl(const RuntimeOptions& options)
      : workers(options.worker_threads ? options.worker_threads : std::max(1u, std::thread::hardware_concurrency())),
        context(static_cast<int>(workers)),
        work(context.get_executor()),
        blocking(options.blocking_threads, asio::any_io_executor(context.get_executor()),
                 options.thread_name + "-blk") {}

  std::size_t workers;
  asio::io_context context;
  // Optional so shutdown can reset the guard and let run return.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  BlockingPool blocking;
  std::vector<std::thread> threads;
  std::once_flag stopped;
  std::atomic<bool> shut_down{false};
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {
  for (std::size_t i = 0; i < impl_->workers; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] {
      worker_of = impl;
      CurrentExecutorScope scope(impl->context.get_executor());
      CurrentBlockingPoolScope pool(&impl->blocking);
      // An exception from a handler leaves run, so the loop enters it again; only a normal return
      // ends the worker.
      for (;;) {
        try {
          impl->context.run();
          return;
        } catch (...) {
          // Tasks contain their own exceptions; anything else must not kill the worker.
        }
      }
    });
    std::string name = options.thread_name + "-rt-" + std::to_string(i);
    // Linux thread names hold 15 bytes plus the terminator; a longer name makes the call fail.
    pthread_setname_np(impl_->threads.back().native_handle(), name.substr(0, 15).c_str());
  }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() const { return impl_->context.get_executor(); }

BlockingPool& Runtime::blocking_pool() { return impl_->blocking; }

std::size_t Runtime::worker_count() const { return impl_->workers; }

bool Runtime::on_own_worker() const { return worker_of == impl_.get(); }

bool Runtime::is_shut_down() const { return impl_->shut_down.load(); }

void Runtime::shutdown() {
  // The flag is set first so block_on refuses new work; the guard is dropped and the context
  // stopped so every run returns, then the workers are joined before the blocking pool is shut
  // down.
  std::call_once(impl_->stopped, [this] {
    impl_->shut_down = true;
    impl_->work.reset();
    impl_->context.stop();
    for (auto& t : impl_->threads) t.join();
    impl_->blocking.shutdown();
  });
}

}  // namespace kestrane::async
