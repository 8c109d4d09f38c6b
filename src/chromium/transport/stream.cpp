/*
 * Opens the connection to a browser's WebSocket endpoint by resolving the host, connecting over
 * TCP, optionally running a verified TLS handshake, and then doing the WebSocket upgrade; the
 * result is a BeastStream that implements WireStream on top of a Beast stream. Connection and
 * handshake errors become connect failures, with I/O errors named through io_class, while read and
 * write errors become close, closed, message-limit or WebSocket errors.
 */
#include "chromium/transport/stream.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "chromium/transport/client.hpp"

namespace kestrane::chromium {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Reserved for each read buffer and used as the WebSocket write buffer size.
constexpr std::size_t kBufferBytes = 131072;

// Checks run in order and the first match wins; EOF, HTTP end_of_stream and TLS stream truncation
// all count as "UnexpectedEof", any other SSL error is "InvalidData", and unknown codes fall back
// to "Other".
std::string io_class(const error_code& ec) {
  namespace e = asio::error;
  if (ec == e::connection_refused) return "ConnectionRefused";
  if (ec == e::connection_reset) return "ConnectionReset";
  if (ec == e::connection_aborted) return "ConnectionAborted";
  if (ec == e::eof || ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated) {
    return "UnexpectedEof";
  }
  if (ec == e::timed_out) return "TimedOut";
  if (ec == e::host_unreachable || ec == e::network_unreachable) return "HostUnreachable";
  if (ec == e::host_not_found || ec == e::host_not_found_try_again || ec == e::no_data) return "NotFound";
  if (ec == e::broken_pipe) return "BrokenPipe";
  if (ec == e::address_in_use) return "AddrInUse";
  if (ec == e::invalid_argument) return "InvalidInput";
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category()) {
    return "InvalidData";
  }
  return "Other";
}

// For example a refused connection becomes "I/O error (ConnectionRefused)".
KestraneError connect_io_failure(const error_code& ec) { return connect_failure("I/O error (" + io_class(ec) + ")"); }

KestraneError handshake_failure(const error_code& ec, const websocket::response_type& response) {
  if (ec == websocket::error::upgrade_declined) {
    // An HTTP reply that is not an upgrade reports its status, for example "HTTP 404".
    return connect_failure("HTTP " + std::to_string(response.result_int()));
  }
  // Compares against the category of a known WebSocket error, so any WebSocket-level error other
  // than a declined upgrade counts as a protocol violation.
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
    return connect_failure("WebSocket handshake violated the protocol");
  }
  // HTTP parse errors are protocol violations, but a stream ending mid-response is left to
  // io_class, which reports "UnexpectedEof".
  if (ec.category() == beast::http::make_error_code(beast::http::error::end_of_stream).category() &&
      ec != beast::http::error::end_of_stream) {
    return connect_failure("WebSocket handshake violated the protocol");
  }
  return connect_io_failure(ec);
}

template <class WS>
class BeastStream final : public WireStream {
 public:
  explicit BeastStream(std::unique_ptr<WS> ws) : ws_(std::move(ws)) {}

  awaitable<model::Result<InboundMessage>> read() override {
    // A fresh buffer per call holds exactly one whole message, which is then copied into the
    // payload string.
    beast::flat_buffer buffer;
    buffer.reserve(kBufferBytes);
    auto [ec, n] = co_await ws_->async_read(buffer, asio::as_tuple(use_awaitable));
    (void)n;
    // A close frame from the peer is returned as a close message, not an error, so the router can
    // decide how to end the connection.
    if (ec == websocket::error::closed) co_return InboundMessage{MessageKind::close, {}};
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) co_return base::err(cdp_closed_error());
    // Raised when a message exceeds read_message_max, set to kMaxMessageBytes in configure.
    if (ec == websocket::error::message_too_big) co_return base::err(message_limit_error(kMaxMessageBytes));
    if (ec) co_return base::err(websocket_error(ec.message()));
    InboundMessage message;
    message.kind = ws_->got_text() ? MessageKind::text : MessageKind::binary;
    message.payload = beast::buffers_to_string(buffer.data());
    co_return message;
  }

  awaitable<model::Result<void>> write_text(const std::string& text) override {
    // Text mode is set before every write because the stream keeps its last chosen mode.
    ws_->text(true);
    auto [ec, n] = co_await ws_->async_write(asio::buffer(text), asio::as_tuple(use_awaitable));
    (void)n;
    if (ec) co_return base::err(websocket_error(ec.message()));
    co_return model::Result<void>();
  }

  // Writes a bare client close frame straight to the lower layer, without Beast's closing
  // handshake: 0x88 is FIN with the close opcode, 0x80 sets the mask bit with a zero payload
  // length, and the four bytes after it are the masking key that RFC 6455 requires on every client
  // frame.
  awaitable<model::Result<void>> write_close_frame() override {
    static thread_local std::mt19937 rng{std::random_device{}()};
    const std::uint32_t mask = rng();
    std::array<unsigned char, 6> frame{0x88,
                                       0x80,
                                       static_cast<unsigned char>(mask >> 24),
                                       static_cast<unsigned char>(mask >> 16),
                                       static_cast<unsigned char>(mask >> 8),
                                       static_cast<unsigned char>(mask)};
    auto [ec, n] = co_await asio::async_write(ws_->next_layer(), asio::buffer(frame), asio::as_tuple(use_awaitable));
    (void)n;
    if (ec) co_return base::err(websocket_error(ec.message()));
    co_return model::Result<void>();
  }

  // Closes the TCP socket beneath any TLS layer and ignores errors; outstanding operations on the
  // socket then complete with an error.
  void close_socket() override {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

 private:
  std::unique_ptr<WS> ws_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class WS>
void configure(WS& ws) {
  // Incoming messages larger than this fail the read with message_too_big.
  ws.read_message_max(kMaxMessageBytes);
  // With fragmentation off, each write goes out as a single frame.
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kBufferBytes);
}

// Sends the URL's host as SNI and checks it against the certificate (its IP SAN for a literal).
bool expect_host(SSL* ssl, const std::string& host) {
  // Host names get SNI and a name check against the certificate; IP literals get only an IP check,
  // since SNI cannot carry an address. Returns false if any OpenSSL call fails.
  error_code not_an_address;
  auto address = asio::ip::make_address(host, not_an_address);
  if (not_an_address) return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.to_string().c_str()) == 1;
}

}  // namespace

awaitable<model::Result<std::unique_ptr<WireStream>>> open_stream(const Endpoint& endpoint,
                                                                  asio::any_io_executor strand) {
  tcp::resolver resolver(strand);
  auto [rec, results] = co_await resolver.async_resolve(endpoint.host, endpoint.port, asio::as_tuple(use_awaitable));
  if (rec) co_return base::err(connect_io_failure(rec));
  // An empty resolver result is reported as an invalid argument, which io_class names
  // "InvalidInput".
  if (results.empty()) co_return base::err(connect_io_failure(asio::error::invalid_argument));
  beast::tcp_stream tcp_stream(strand);
  // Tries the resolved endpoints in order and stops at the first that connects.
  auto [cec, ep] = co_await asio::async_connect(tcp_stream.socket(), results, asio::as_tuple(use_awaitable));
  (void)ep;
  if (cec) co_return base::err(connect_io_failure(cec));
  // Kept outside the handshake so a declined upgrade can report its HTTP status.
  websocket::response_type response;
  if (!endpoint.tls) {
    auto ws = std::make_unique<PlainWs>(std::move(tcp_stream));
    configure(*ws);
    auto [hec] =
        co_await ws->async_handshake(response, endpoint.host_header, endpoint.resource, asio::as_tuple(use_awaitable));
    if (hec) co_return base::err(handshake_failure(hec, response));
    co_return std::make_unique<BeastStream<PlainWs>>(std::move(ws));
  }
  // The system trust store ($SSL_CERT_FILE / $SSL_CERT_DIR are honoured by OpenSSL). The stream's
  // SSL object keeps its own reference to the context.
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(asio::ssl::verify_peer);
  auto ws = std::make_unique<TlsWs>(std::move(tcp_stream), tls);
  // The host checks must be set before the TLS handshake, which is when the certificate is
  // verified.
  if (!expect_host(ws->next_layer().native_handle(), endpoint.host)) {
    co_return base::err(connect_failure("TLS handshake failed"));
  }
  auto [tec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, asio::as_tuple(use_awaitable));
  // TLS handshake errors, including a failed certificate check, go through io_class and are
  // reported as "InvalidData".
  if (tec) co_return base::err(connect_io_failure(tec));
  // WebSocket options are applied once TLS is up and before the upgrade request is sent.
  configure(*ws);
  auto [hec] =
      co_await ws->async_handshake(response, endpoint.host_header, endpoint.resource, asio::as_tuple(use_awaitable));
  if (hec) co_return base::err(handshake_failure(hec, response));
  co_return std::make_unique<BeastStream<TlsWs>>(std::move(ws));
}

}  // namespace kestrane::chromium
