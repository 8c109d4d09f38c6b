/*
 * Runs a scripted HTTP/1.1 server on a Boost.Asio io_context driven by one background thread. An
 * accept coroutine spawns one coroutine per connection; each connection parses requests with
 * Beast, logs them and looks up a handler under the Impl mutex, then writes the reply by hand so
 * delays, chunking, hangs and raw bytes can be scripted. Routes, the log and hit counters are
 * shared between that thread and test threads through the mutex, and a condition variable wakes
 * waiters on each request. start must precede serving; stop tears down the io_context, which ends
 * every suspended connection.
 */
#include "testing/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kestrane::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Completion token that returns errors as tuple values instead of throwing, so the coroutines
// below check error codes themselves.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

bool has_header(const HttpHeaders& headers, std::string_view name) { return find_header(headers, name).has_value(); }

std::string format_head(const HttpReply& reply, bool chunked, std::size_t length, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " ";
  // The reason phrase comes from Beast's table for the numeric status, e.g. 503 gives "Service
  // Unavailable".
  head += std::string_view(http::obsolete_reason(static_cast<http::status>(reply.status)));
  head += "\r\n";
  // An explicit Content-Type among the extra headers, matched case-insensitively, suppresses
  // content_type, so only one such header is sent.
  if (!reply.content_type.empty() && !has_header(reply.headers, "Content-Type")) {
    head += "Content-Type: " + reply.content_type + "\r\n";
  }
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  // A chunked head announces Transfer-Encoding and ignores length; otherwise Content-Length
  // carries the body size even when the body is later left out for HEAD.
  head +=
      chunked ? std::string("Transfer-Encoding: chunked\r\n") : "Content-Length: " + std::to_string(length) + "\r\n";
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

std::string chunk(std::string_view data) {
  char size[32];
  // The chunk size line is lowercase hex, so "one " (4 bytes) becomes "4\r\none \r\n".
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size, static_cast<std::size_t>(n));
  out.append(data);
  out += "\r\n";
  return out;
}

asio::awaitable<bool> send(tcp::socket& socket, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kAwait);
  // Returns false on any write error so callers can end the connection.
  co_return !ec;
}

asio::awaitable<void> pause(asio::steady_timer& timer, std::chrono::milliseconds delay) {
  // A zero or negative delay returns without touching the timer.
  if (delay.count() <= 0) co_return;
  timer.expires_after(delay);
  co_await timer.async_wait(kAwait);
}

// Holds the connection until the server stops (which destroys this frame and closes the socket).
asio::awaitable<void> hold(asio::steady_timer& timer) {
  for (;;) {
    // The timer is rearmed each time its wait completes, so even an aborted wait does not let the
    // connection go on.
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(kAwait);
  }
}

}  // namespace

HttpReply HttpReply::text(std::string body, std::string content_type, int status) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

HttpReply HttpReply::redirect(std::string location, int status) {
  HttpReply reply;
  reply.status = status;
  // Clearing content_type omits the Content-Type header, so a redirect carries only Location and
  // "Content-Length: 0".
  reply.content_type.clear();
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

struct HttpServer::Impl {
  // Declared first so that it is destroyed last: suspended connection frames die with the
  // io_context and still reach the state below.
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::map<std::string, Handler, std::less<>> routes;
  Handler unrouted;
  std::vector<HttpRequest> log;
  std::map<std::string, std::size_t, std::less<>> hits;
  std::uint16_t port = 0;

  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  bool started = false;

  HttpReply respond(const HttpRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      log.push_back(request);
      ++hits[request.path];
      auto route = routes.find(request.path);
      handler = route != routes.end() ? route->second : unrouted;
    }
    // Notifying after the lock is dropped wakes wait_for_hits callers, which recheck the updated
    // counter.
    arrived.notify_all();
    if (!handler) return HttpReply::text("not found", "text/plain; charset=utf-8", 404);
    try {
      return handler(request);
    } catch (const std::exception& e) {
      return HttpReply::text(std::string("handler failed: ") + e.what(), "text/plain; charset=utf-8", 500);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kAwait);
      // Closing the acceptor aborts the pending accept and ends the loop; other accept errors are
      // skipped and accepting continues.
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) continue;
      // Each connection runs as its own coroutine; its completion handler discards any exception,
      // so one failing connection does not affect the others.
      asio::co_spawn(*io, serve_connection(std::move(socket)), [](std::exception_ptr) {});
    }
  }

  asio::awaitable<void> serve_connection(tcp::socket socket) {
    // The buffer outlives each request, so pipelined bytes read past one request stay available
    // for the next parse.
    beast::flat_buffer buffer;
    asio::steady_timer timer(socket.get_executor());
    for (;;) {
      // A fresh parser is built for each request because a Beast parser handles only one message.
      http::request_parser<http::string_body> parser;
      parser.header_limit(1024 * 1024);  // tests may send oversized headers on purpose
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(socket, buffer, parser, kAwait);
      // A read error or the client's close ends this connection's coroutine, which closes the
      // socket.
      if (ec) co_return;
      const auto& message = parser.get();

      HttpRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      request.path = std::string(path_of(request.target));
      for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = message.body();
      const bool keep_alive = message.keep_alive();
      const bool head_only = request.method == "HEAD";

      HttpReply reply = respond(request);
      // Order matters: the delay runs first, then a never_respond reply parks here before anything
      // is written, then raw bytes replace the formatted response.
      co_await pause(timer, reply.delay);
      if (reply.never_respond) co_await hold(timer);
      if (reply.raw) {
        co_await send(socket, *reply.raw);
        beast::error_code ignored;
        // Shutting down both directions after raw bytes lets the client see the end of stream even
        // though the reply framing may be wrong.
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }

      const bool streamed = !reply.chunks.empty() || reply.never_finish;
      if (!streamed) {
        std::string bytes = format_head(reply, false, reply.body.size(), keep_alive);
        if (!head_only) bytes += reply.body;
        if (!co_await send(socket, bytes)) co_return;
      } else {
        std::vector<std::string> parts = reply.chunks;
        // With no chunks given, a never_finish reply sends its body as a single chunk.
        if (parts.empty() && !reply.body.empty()) parts.push_back(reply.body);
        if (!co_await send(socket, format_head(reply, true, 0, keep_alive))) co_return;
        for (const auto& part : parts) {
          co_await pause(timer, reply.chunk_delay);
          if (part.empty()) continue;  // an empty chunk would end the body
          if (!co_await send(socket, chunk(part))) co_return;
        }
        // never_finish parks before the terminating zero-size chunk, so the client sees a body
        // that never ends.
        if (reply.never_finish) co_await hold(timer);
        if (!co_await send(socket, std::string_view("0\r\n\r\n"))) co_return;
      }
      if (!keep_alive) {
        beast::error_code ignored;
        // Shutting down sending gives the client an end of stream; returning then destroys the
        // socket.
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() { stop(); }

base::Result<void, std::string> HttpServer::start() {
  if (impl_->started) return base::err(std::string("the server was already started"));
  // started is set before any failure can occur, so even a start whose listen failed refuses a
  // second call.
  impl_->started = true;
  impl_->io = std::make_unique<asio::io_context>(1);
  impl_->acceptor = std::make_unique<tcp::acceptor>(*impl_->io);
  beast::error_code ec;
  // Port 0 lets the system choose a free port, which is read back after listen.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor->open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor->bind(endpoint, ec);
  if (!ec) impl_->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::err("cannot listen on 127.0.0.1: " + ec.message());
  impl_->port = impl_->acceptor->local_endpoint().port();
  asio::co_spawn(*impl_->io, impl_->accept_loop(), [](std::exception_ptr) {});
  // The loop restarts run() after an exception escapes it and ends only when run() returns
  // normally, which happens after stop() calls io->stop().
  impl_->thread = std::thread([io = impl_->io.get()] {
    for (;;) {
      try {
        io->run();
        return;
      } catch (...) {
        // A failing handler must not take the server (and the test binary) down.
      }
    }
  });
  return {};
}

void HttpServer::stop() {
  // The thread is joinable only after a successful start and before the first stop, so this makes
  // stop a no-op when never started and on repeat calls.
  if (!impl_->thread.joinable()) return;
  impl_->io->stop();
  // The thread is joined before the acceptor and io_context are destroyed, so nothing on the
  // server thread still uses them.
  impl_->thread.join();
  beast::error_code ignored;
  impl_->acceptor->close(ignored);
  impl_->acceptor.reset();
  // Destroying the io_context destroys the suspended connection frames, closing their sockets.
  impl_->io.reset();
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::origin(std::string_view host) const {
  return "http://" + std::string(host) + ":" + std::to_string(impl_->port);
}

std::string HttpServer::url(std::string_view path, std::string_view host) const {
  return origin(host) + std::string(path);
}

void HttpServer::serve(std::string path, HttpReply reply) {
  // The reply is captured once and copied out for each request.
  handle(std::move(path), [reply = std::move(reply)](const HttpRequest&) { return reply; });
}

void HttpServer::serve(std::string path, std::string body, std::string content_type) {
  serve(std::move(path), HttpReply::text(std::move(body), std::move(content_type)));
}

void HttpServer::redirect(std::string path, std::string location, int status) {
  serve(std::move(path), HttpReply::redirect(std::move(location), status));
}

void HttpServer::handle(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // Assigning by path replaces any earlier handler for the same path.
  impl_->routes[std::move(path)] = std::move(handler);
}

void HttpServer::handle_unrouted(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->unrouted = std::move(handler);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::size_t HttpServer::hits(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

bool HttpServer::wait_for_hits(std::string_view path, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate is checked before waiting, so a count already reached returns true immediately
  // even with a zero timeout.
  return impl_->arrived.wait_for(lock, timeout, [&] {
    auto it = impl_->hits.find(path);
    return it != impl_->hits.end() && it->second >= count;
  });
}

void HttpServer::clear_log() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
  impl_->hits.clear();
}

}  // namespace kestrane::testing
