// Runs coroutines to completion on a test's own io_context.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "chromium/transport/event_bus.hpp"

namespace kestrane::chromium::test {

template <class T>
boost::asio::awaitable<void> store(boost::asio::awaitable<T> body, std::optional<T>& out) {
  out.emplace(co_await std::move(body));
}

// Starts `body` in the background; `out` is filled when it completes.
template <class T>
void spawn(boost::asio::io_context& io, boost::asio::awaitable<T> body, std::optional<T>& out) {
  boost::asio::co_spawn(io, store(std::move(body), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Drives `io` until `body` completes (background tasks keep running on it between calls).
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> body) {
  std::optional<T> out;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, store(std::move(body), out), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  while (!done) io.run_one();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void run(boost::asio::io_context& io, boost::asio::awaitable<void> body) {
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  while (!done) io.run_one();
  if (failure) std::rethrow_exception(failure);
}

inline CdpEvent make_event(std::string method, base::json::Value params = {}, std::optional<std::string> session = {}) {
  CdpEvent e;
  e.method = std::make_shared<const std::string>(std::move(method));
  e.params = std::make_shared<const base::json::Value>(std::move(params));
  if (session) e.session_id = std::make_shared<const std::string>(std::move(*session));
  return e;
}

}  // namespace kestrane::chromium::test
