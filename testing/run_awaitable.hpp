// Drives one awaitable to completion on a private single-threaded io_context (tests only).
//   auto stored = testing::run_awaitable(store.insert_bytes(bytes, 10, 100));
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
  std::optional<T> out;
  boost::asio::co_spawn(ctx, detail::store_result(std::move(work), &out), boost::asio::detached);
  ctx.run();
  return std::move(*out);
}

}  // namespace kestrane::testing
