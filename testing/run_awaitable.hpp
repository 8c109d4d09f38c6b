// Drives one awaitable to completion on a private single-threaded io_context (tests only). The
// context is kept running until the awaitable ends, so work it hands to other threads (a blocking
// pool) comes back to it.
//   auto stored = testing::run_awaitable(store.insert_bytes(bytes, 10, 100));
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kestrane::testing {

namespace detail {
template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> work, std::optional<T>* out) {
  out->emplace(co_await std::move(work));
}
}  // namespace detail

template <class T>
T run_awaitable(boost::asio::awaitable<T> work) {
  boost::asio::io_context ctx;
  auto guard = boost::asio::make_work_guard(ctx);
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(ctx, detail::store_result(std::move(work), &out), [&](std::exception_ptr e) {
    failure = e;
    guard.reset();
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace kestrane::testing
