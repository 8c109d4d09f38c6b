// Runs coroutines to their end from a test's thread (tests and benchmarks only).
//   auto stored = run_awaitable(store.insert_bytes(bytes, 10, 100));  // on a private io_context
//   auto reply = run_awaitable(io, client.send(...));                   // on the test's io_context
//   auto receipt = run_awaitable(runtime, engine.capture(...));         // on a multi-threaded runtime
// Thread safety: call from the test's thread; the io_context passed in must not be run by another thread.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "async/runtime.hpp"

namespace kestrane::testing {

namespace detail {
template <class T>
using Slot = std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>;

template <class T>
boost::asio::awaitable<void> stored(boost::asio::awaitable<T> work, Slot<T>* out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    out->emplace(true);
  } else {
    out->emplace(co_await std::move(work));
  }
}
}  // namespace detail

// Drives `work` on a private single-threaded io_context. The context runs until the awaitable ends,
// so work it hands to other threads (a blocking pool) comes back to it.
template <class T>
T run_awaitable(boost::asio::awaitable<T> work) {
  boost::asio::io_context ctx;
  auto guard = boost::asio::make_work_guard(ctx);
  detail::Slot<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(ctx, detail::stored(std::move(work), &out), [&](std::exception_ptr e) {
    failure = e;
    guard.reset();
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// Drives `io` until `work` ends; tasks spawned on `io` earlier keep running between calls.
template <class T>
T run_awaitable(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  detail::Slot<T> out;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, detail::stored(std::move(work), &out), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  while (!done) io.run_one();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// Runs `work` on `runtime` and returns its value; a task that fails fails the test (and throws).
template <class T>
T run_awaitable(async::Runtime& runtime, boost::asio::awaitable<T> work) {
  auto out = runtime.block_on(std::move(work));
  if (!out) {
    ADD_FAILURE() << "task failed: " << out.error().to_string();
    throw std::runtime_error(out.error().to_string());
  }
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// `body` is a callable returning awaitable<void>; it stays alive until its coroutine ends.
template <class F>
void run_async(F body) {
  run_awaitable(body());
}

// Starts `work` on `io` in the background; `out` is filled when it ends (a failure is rethrown from the
// io_context's run).
template <class T>
void spawn_awaitable(boost::asio::io_context& io, boost::asio::awaitable<T> work, std::optional<T>& out) {
  boost::asio::co_spawn(io, detail::stored(std::move(work), &out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

}  // namespace kestrane::testing
