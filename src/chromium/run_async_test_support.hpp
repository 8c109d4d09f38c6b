// Runs a coroutine to its end on a fresh single-threaded io_context (tests only).
#pragma once

#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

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

}  // namespace kestrane::chromium::testing
