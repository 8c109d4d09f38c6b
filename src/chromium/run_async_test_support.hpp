// Runs a coroutine to its end on a fresh single-threaded io_context (tests only).
#pragma once

#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "async/blocking_pool.hpp"

namespace kestrane::chromium::testing {

// `body` is a callable returning awaitable<void>; it stays alive until the coroutine ends.
template <class F>
void run_async(F body) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// A blocking pool shared by the tests of this executable.
inline async::BlockingPool& test_blocking_pool() {
  static async::BlockingPool pool(2);
  return pool;
}

}  // namespace kestrane::chromium::testing
