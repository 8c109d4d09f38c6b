// A private io_context with its own thread, for fixtures that keep product tasks (a process monitor)
// running between the blocking calls a test makes.
//   IoThread io;
//   auto spawned = io.run([&]() -> asio::awaitable<int> { ... });
// Thread safety: `run` may be called from any thread except the io thread itself; the destructor
// stops and joins the thread (pending tasks are destroyed with the context).
#pragma once

#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kestrane::testing {

class IoThread {
 public:
  IoThread() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Runs the coroutine `make()` returns on the io thread and waits for its result (an exception it
  // throws is rethrown here). `make` itself is called on the io thread too.
  template <class F>
  auto run(F make) -> typename std::invoke_result_t<F>::value_type {
    using T = typename std::invoke_result_t<F>::value_type;
    std::promise<void> done;
    auto finished = done.get_future();
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
    boost::asio::co_spawn(
        io_,
        [&make, &out]() -> boost::asio::awaitable<void> {
          if constexpr (std::is_void_v<T>) {
            co_await make();
            out.emplace(true);
          } else {
            out.emplace(co_await make());
          }
        },
        [&done](std::exception_ptr failure) {
          if (failure) {
            done.set_exception(failure);
          } else {
            done.set_value();
          }
        });
    finished.get();
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace kestrane::testing
