/*
 * Performs one HTTP/1.1 GET over plain TCP or TLS and streams the response to two caller handlers.
 * http_get turns the URL and settings into a Target, then resolves and connects. The connection
 * phase uses the earlier of the connect and total deadlines, and everything after it uses the
 * total deadline. For https it builds a TLS context from the default trust paths plus an optional
 * extra CA file, sets up name or address verification, and handshakes. exchange then writes the
 * request, reads the header and passes the body through a fixed buffer to on_head and on_chunk,
 * either of which can end the call early with success.
 */
#include "chromium/http/http_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/bytes/base64.hpp"
#include "base/url/percent_encoding.hpp"

namespace kestrane::chromium::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A deadline expiry reports Kind::Timeout whatever phase it hits; any other error keeps the
// caller's kind and the system message.
HttpError error_of(HttpError::Kind kind, const error_code& ec) {
  if (ec == beast::error::timeout) return {HttpError::Kind::Timeout, "operation timed out"};
  return {kind, ec.message()};
}

// host is what routes match and what the certificate is checked against, while connect_address and
// connect_port are where the socket actually goes.
struct Target {
  bool tls = false;
  std::string host;  // brackets removed
  std::uint16_t port = 0;
  std::string connect_address;
  std::uint16_t connect_port = 0;
  std::string host_header;
  std::string resource;
  std::optional<std::string> authorization;
};

template <class Stream>
asio::awaitable<base::Result<void, HttpError>> exchange(Stream& stream, const Target& target,
                                                        const HttpSettings& settings,
                                                        std::function<bool(const HttpHead&)>& on_head,
                                                        std::function<bool(std::span<const std::uint8_t>)>& on_chunk) {
  beast::http::request<beast::http::empty_body> request(beast::http::verb::get, target.resource, 11);
  request.set(beast::http::field::host, target.host_header);
  if (settings.user_agent) request.set(beast::http::field::user_agent, *settings.user_agent);
  if (target.authorization) request.set(beast::http::field::authorization, *target.authorization);
  auto [wec, written] = co_await beast::http::async_write(stream, request, asio::as_tuple(use_awaitable));
  (void)written;
  if (wec) co_return base::err(error_of(HttpError::Kind::Head, wec));

  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::buffer_body> parser;
  // Lifts the parser's default body limit, so a body of any length streams through, bounded only
  // by the total deadline.
  parser.body_limit(boost::none);
  auto [hec, head_bytes] =
      co_await beast::http::async_read_header(stream, buffer, parser, asio::as_tuple(use_awaitable));
  (void)head_bytes;
  if (hec) co_return base::err(error_of(HttpError::Kind::Head, hec));
  HttpHead head;
  head.status = parser.get().result_int();
  if (auto length = parser.content_length()) head.content_length = *length;
  // A false from on_head ends the exchange successfully before any body is read.
  if (!on_head(head)) co_return base::Result<void, HttpError>{};

  // buffer_body writes into this memory, and each pass points it at the whole buffer again. The
  // size left after the read gives the byte count: 65536 falling to 61440 means got = 4096.
  std::vector<std::uint8_t> chunk(65536);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [rec, n] = co_await beast::http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
    (void)n;
    // need_buffer only means the buffer filled up, so the loop hands it to on_chunk and reads
    // again.
    if (rec && rec != beast::http::error::need_buffer) co_return base::err(error_of(HttpError::Kind::Body, rec));
    std::size_t got = chunk.size() - parser.get().body().size;
    if (got > 0 && !on_chunk(std::span<const std::uint8_t>(chunk.data(), got)))
      co_return base::Result<void, HttpError>{};
  }
  co_return base::Result<void, HttpError>{};
}

}  // namespace

asio::awaitable<base::Result<void, HttpError>> http_get(const base::Url& url, const HttpSettings& settings,
                                                        std::function<bool(const HttpHead&)> on_head,
                                                        std::function<bool(std::span<const std::uint8_t>)> on_chunk) {
  Target target;
  if (url.scheme() == "https") {
    target.tls = true;
  } else if (url.scheme() != "http") {
    co_return base::err(HttpError{HttpError::Kind::Build, "URL scheme is not http or https"});
  }
  if (!url.has_host() || url.hostname().empty())
    co_return base::err(HttpError{HttpError::Kind::Build, "URL has no host"});
  target.host = url.hostname();
  // Strips IPv6 brackets so that routes, the resolver and make_address see a bare literal: "[::1]"
  // becomes "::1", while "[]" is left as is.
  if (target.host.size() > 2 && target.host.front() == '[') target.host = target.host.substr(1, target.host.size() - 2);
  // The scheme's default port applies when the URL has none.
  target.port = url.port_or_default().value_or(target.tls ? 443 : 80);
  target.connect_address = target.host;
  target.connect_port = target.port;
  if (settings.connector) {
    for (const auto& route : settings.connector->routes) {
      // The loop does not break, so the last matching route wins.
      if (route.host == target.host && route.port == target.port) {
        target.connect_address = route.address;
        target.connect_port = route.to_port;
      }
    }
  }
  // Unlike target.host, url.host() keeps the brackets and any port, which is what the Host header
  // carries.
  target.host_header = url.host();
  target.resource = url.pathname() + url.search();
  // An empty path and query still need a request target.
  if (target.resource.empty()) target.resource = "/";
  if (url.has_credentials()) {
    // Name and password are percent-decoded before being joined as "user:password" and
    // base64-encoded.
    std::string userinfo = base::percent_decode(url.username()) + ":" + base::percent_decode(url.password());
    target.authorization = "Basic " + base::base64_encode(std::string_view(userinfo));
  }

  auto exec = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  const auto connect_deadline = started + settings.connect_timeout;
  const auto total_deadline = started + settings.total_timeout;
  beast::tcp_stream stream(exec);
  // With connect 2s and total 1s, resolve and connect get 1s.
  stream.expires_at(std::min(connect_deadline, total_deadline));
  tcp::resolver resolver(exec);
  auto [rec, results] = co_await resolver.async_resolve(target.connect_address, std::to_string(target.connect_port),
                                                        asio::as_tuple(use_awaitable));
  if (rec) co_return base::err(HttpError{HttpError::Kind::Connect, rec.message()});
  auto [cec, ep] = co_await stream.async_connect(results, asio::as_tuple(use_awaitable));
  (void)ep;
  if (cec) co_return base::err(error_of(HttpError::Kind::Connect, cec));
  // From here on, the handshake and the exchange share one deadline measured from the call's
  // start.
  stream.expires_at(total_deadline);

  if (!target.tls) co_return co_await exchange(stream, target, settings, on_head, on_chunk);

  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  if (settings.connector && !settings.connector->extra_ca_file.empty()) {
    error_code ec;
    tls.load_verify_file(settings.connector->extra_ca_file, ec);
    // A CA file that was asked for but fails to load ends the call instead of continuing with only
    // the default paths.
    if (ec) co_return base::err(HttpError{HttpError::Kind::Build, "trust file could not be loaded: " + ec.message()});
  }
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), tls);
  SSL* ssl = secure.native_handle();
  error_code addr_ec;
  auto address = asio::ip::make_address(target.host, addr_ec);
  // A host that does not parse as an IP address gets SNI and a name check, while an IP literal
  // gets only an address check.
  bool host_ok = addr_ec ? (SSL_set_tlsext_host_name(ssl, target.host.c_str()) == 1 &&
                            SSL_set1_host(ssl, target.host.c_str()) == 1)
                         : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.to_string().c_str()) == 1;
  if (!host_ok) co_return base::err(HttpError{HttpError::Kind::Connect, "TLS host name could not be set"});
  auto [hec] = co_await secure.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(use_awaitable));
  // A handshake error, certificate rejection included, is a Connect error unless the deadline
  // expired.
  if (hec) co_return base::err(error_of(HttpError::Kind::Connect, hec));
  co_return co_await exchange(secure, target, settings, on_head, on_chunk);
}

}  // namespace kestrane::chromium::http
