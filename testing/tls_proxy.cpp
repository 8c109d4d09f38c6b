#include "testing/tls_proxy.hpp"

#include <mutex>
#include <thread>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/ascii.hpp"

namespace kestrane::testing {

namespace asio = boost::asio;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

// Builds a complete response: `extra_headers` goes just before the blank line, so each of its
// headers must carry its own CRLF. For example, respond(404, "no") gives "HTTP/1.1 404
// Test\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno". Connection: close matches serve
// closing the socket after the write.
ProxyDecision ProxyDecision::respond(int status, std::string body, std::string extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Test\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
  return {std::move(out), {}};
}

// `tls` and `acceptor` stay empty until start; `port` stays 0 until then. `log` is written on the
// io thread and read by requests on the caller's thread, hence the mutex.
struct TlsProxy::Impl {
  std::string cert_file;
  std::string key_file;
  std::uint16_t backend_port = 0;
  Decide decide;
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  // Mutable so that the const requests() can lock it.
  mutable std::mutex mutex;
  std::vector<ProxyRequest> log;
  std::uint16_t port = 0;
};

namespace {

// Copies bytes one way until a read or a write fails (end of stream included), then ends the
// destination. A plain TCP socket is only half-closed, so the backend sees EOF and can still
// answer. A TLS stream has its underlying socket closed, with no TLS shutdown.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to) {
  std::vector<char> buffer(65536);
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(use_awaitable));
    if (n > 0) {
      auto [wec, written] =
          co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::as_tuple(use_awaitable));
      (void)written;
      if (wec) break;
    }
    // Tested after the write, so bytes that arrive together with an error or EOF are still
    // forwarded.
    if (rec) break;
  }
  boost::system::error_code ignored;
  if constexpr (std::is_same_v<To, tcp::socket>) {
    to.shutdown(tcp::socket::shutdown_send, ignored);
  } else {
    to.lowest_layer().close(ignored);
  }
}

// Splits the request line at its first and last space. For example, "GET /a?b=1 HTTP/1.1" gives
// method "GET", target "/a?b=1", path "/a" and query "b=1". Header lines without a colon are
// skipped. Leading spaces are trimmed from values, trailing ones are kept.
std::optional<ProxyRequest> parse_head(const std::string& head) {
  ProxyRequest request;
  std::size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  std::size_t a = line.find(' ');
  std::size_t b = line.rfind(' ');
  // No space gives npos, and a single space makes both finds meet, so the line is rejected.
  if (a == std::string::npos || b == a) return std::nullopt;
  request.method = line.substr(0, a);
  request.target = line.substr(a + 1, b - a - 1);
  std::size_t q = request.target.find('?');
  request.path = request.target.substr(0, q);
  if (q != std::string::npos) request.query = request.target.substr(q + 1);
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    // A blank line ends the head.
    if (end == std::string::npos || end == pos) break;
    std::string header = head.substr(pos, end - pos);
    std::size_t colon = header.find(':');
    if (colon != std::string::npos) {
      std::string value = header.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers.emplace_back(header.substr(0, colon), value);
    }
    pos = end + 2;
  }
  return request;
}

asio::awaitable<void> serve(TlsProxy::Impl& impl, std::shared_ptr<TlsStream> client) {
  auto [hec] = co_await client->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
  if (hec) co_return;
  asio::streambuf buffer;
  auto [rec, n] = co_await asio::async_read_until(*client, buffer, "\r\n\r\n", asio::as_tuple(use_awaitable));
  if (rec) co_return;
  // async_read_until may read past the delimiter; `n` counts through the "\r\n\r\n", and `rest`
  // (the start of a body) is sent after the rewritten head.
  std::string data(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
  std::string head = data.substr(0, n);
  std::string rest = data.substr(n);
  auto request = parse_head(head);
  // A head that does not parse drops the connection with no reply and no log entry.
  if (!request) co_return;
  {
    std::lock_guard lock(impl.mutex);
    impl.log.push_back(*request);
  }
  // `decide` runs on the io thread, outside the lock.
  ProxyDecision decision = impl.decide(*request);
  if (decision.answer) {
    // A write error is ignored; the socket is closed without a TLS close_notify either way.
    co_await asio::async_write(*client, asio::buffer(*decision.answer), asio::as_tuple(use_awaitable));
    boost::system::error_code ignored;
    client->lowest_layer().close(ignored);
    co_return;
  }
  tcp::socket backend(client->get_executor());
  auto [cec] = co_await backend.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl.backend_port),
                                              asio::as_tuple(use_awaitable));
  if (cec) co_return;
  // The request line takes the decision's target. Authorization is dropped, Host is replaced with
  // the backend's loopback address, and every other header is kept in order.
  std::string forwarded = request->method + " " + decision.forward_target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : request->headers) {
    if (base::ascii_iequals(name, "Authorization")) continue;
    if (base::ascii_iequals(name, "Host")) {
      forwarded += "Host: 127.0.0.1:" + std::to_string(impl.backend_port) + "\r\n";
      continue;
    }
    forwarded += name + ": " + value + "\r\n";
  }
  forwarded += "\r\n" + rest;
  auto [wec, written] = co_await asio::async_write(backend, asio::buffer(forwarded), asio::as_tuple(use_awaitable));
  (void)written;
  if (wec) co_return;
  // Shared ownership lets the detached backend-to-client pump keep both sockets alive after this
  // coroutine returns.
  auto shared_backend = std::make_shared<tcp::socket>(std::move(backend));
  auto ex = client->get_executor();
  asio::co_spawn(
      ex, [client, shared_backend]() -> asio::awaitable<void> { co_await pump(*shared_backend, *client); },
      asio::detached);
  // This side copies client to backend; when the client ends, pump half-closes the backend's send
  // side.
  co_await pump(*client, *shared_backend);
}

// An accept error ends the loop. Each connection is served concurrently in its own detached
// coroutine.
asio::awaitable<void> accept_loop(TlsProxy::Impl& impl) {
  for (;;) {
    auto [ec, socket] = co_await impl.acceptor->async_accept(asio::as_tuple(use_awaitable));
    if (ec) co_return;
    // Every stream refers to `impl.tls`, which must outlive them.
    auto stream = std::make_shared<TlsStream>(std::move(socket), *impl.tls);
    asio::co_spawn(impl.io, serve(impl, stream), asio::detached);
  }
}

}  // namespace

// Only stores its arguments; nothing listens until start.
TlsProxy::TlsProxy(std::string cert_file, std::string key_file, std::uint16_t backend_port, Decide decide)
    : impl_(std::make_unique<Impl>()) {
  impl_->cert_file = std::move(cert_file);
  impl_->key_file = std::move(key_file);
  impl_->backend_port = backend_port;
  impl_->decide = std::move(decide);
}

// After the thread is joined, suspended coroutines are destroyed along with the io_context when
// `impl_` goes.
TlsProxy::~TlsProxy() { stop(); }

base::Result<void, std::string> TlsProxy::start() {
  boost::system::error_code ec;
  // Loads the certificate chain, then the PEM key; the first error skips the rest.
  impl_->tls.emplace(asio::ssl::context::tls_server);
  impl_->tls->use_certificate_chain_file(impl_->cert_file, ec);
  if (!ec) impl_->tls->use_private_key_file(impl_->key_file, asio::ssl::context::pem, ec);
  if (ec) return base::err("TLS setup failed: " + ec.message());
  impl_->acceptor.emplace(impl_->io);
  // Port 0 lets the kernel choose; the chosen port is read back below.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor->open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor->bind(endpoint, ec);
  if (!ec) impl_->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::err("listen failed: " + ec.message());
  impl_->port = impl_->acceptor->local_endpoint().port();
  // Spawned before the thread starts; the pending accept keeps run from returning, since there is
  // no work guard.
  asio::co_spawn(impl_->io, accept_loop(*impl_), asio::detached);
  // The raw Impl pointer stays valid, because stop joins the thread before `impl_` can be
  // destroyed.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
  return {};
}

void TlsProxy::stop() {
  // Without a start, or after an earlier stop, the thread is not joinable, so this returns at
  // once.
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->io.stop();
  impl_->thread.join();
}

// 0 until start has bound the acceptor.
std::uint16_t TlsProxy::port() const { return impl_->port; }

// A copy, taken under the lock, so it can be read while serve keeps logging.
std::vector<ProxyRequest> TlsProxy::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

}  // namespace kestrane::testing
