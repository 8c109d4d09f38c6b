/*
 * Serves one proxy client connection from request head to relay. The head is read under a single
 * deadline and parsed. The shared policy, read under its lock, then either refuses with 403 or
 * yields a network guard. The destination is resolved and checked by that guard, and its addresses
 * are tried within one connect budget. A CONNECT request gets the tunnel-established reply; any
 * other request is rewritten to origin form and sent upstream. Bytes are then relayed both ways.
 * ProxyShared keeps a list of denied targets and a bounded list of the latest refusal per key; a
 * refusal is recorded before the client gets its answer and is cleared by a later successful
 * connect.
 */
#include "chromium/proxy/connection.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async/race.hpp"
#include "base/ascii.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"

namespace kestrane::chromium::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using model::KestraneError;
using model::Result;

namespace {

// Decodes one code point at a time and cuts tokens at byte offsets, with `at` holding where the
// current code point began. Runs of whitespace make no empty tokens, so "GET  /x" gives "GET" and
// "/x". The caller in this file checks is_utf8 first.
std::vector<std::string> split_unicode_whitespace(std::string_view line) {
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  std::optional<std::size_t> start;
  while (pos < line.size()) {
    std::size_t at = pos;
    char32_t c = base::utf8_decode_one(line, pos);
    if (base::is_unicode_white_space(c)) {
      if (start) tokens.emplace_back(line.substr(*start, at - *start));
      start.reset();
    } else if (!start) {
      start = at;
    }
  }
  // A final token that no whitespace follows.
  if (start) tokens.emplace_back(line.substr(*start));
  return tokens;
}

// Trims ASCII whitespace only; it is used on header names in origin_form.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && base::is_ascii_whitespace(s.front())) s.remove_prefix(1);
  while (!s.empty() && base::is_ascii_whitespace(s.back())) s.remove_suffix(1);
  return s;
}

// An empty error means both directions reached end of stream without failing.
struct RelayFailure {
  std::optional<std::string> error;
};

// Copies until `from` ends. Reads and writes are tried at once on the non-blocking sockets and only a
// would-block suspends, so a busy relay costs a system call per step rather than a scheduler round trip.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  // The buffer lives in the coroutine frame, one per direction.
  std::array<char, kRelayBufferBytes> buffer;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = from.read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wait_ec] = co_await from.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wait_ec) throw boost::system::system_error(wait_ec);
      continue;
    }
    // End of input half-closes the other socket's sending side, so the opposite direction can keep
    // flowing until it ends too. A failing shutdown is ignored.
    if (ec == asio::error::eof || (!ec && n == 0)) {
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ec) throw boost::system::system_error(ec);
    std::size_t written = 0;
    // Handles partial writes. After a would-block, `w` is not added and the same remainder is
    // tried again once the socket can be written.
    while (written < n) {
      std::size_t w = to.write_some(asio::buffer(buffer.data() + written, n - written), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [wait_ec] = co_await to.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (wait_ec) throw boost::system::system_error(wait_ec);
        continue;
      }
      if (ec) throw boost::system::system_error(ec);
      written += w;
    }
  }
}

// Both directions until each has reached end of stream; the first error stops both.
asio::awaitable<RelayFailure> relay(tcp::socket& client, tcp::socket& upstream) {
  using namespace asio::experimental::awaitable_operators;
  try {
    // Needed so that read_some and write_some report would_block instead of blocking the thread.
    client.non_blocking(true);
    upstream.non_blocking(true);
    // The && operator waits for both pumps. An exception from either one cancels the other and
    // lands in the catch below.
    co_await (pump(client, upstream) && pump(upstream, client));
  } catch (const boost::system::system_error& e) {
    // Only the message text of the error is kept.
    co_return RelayFailure{e.code().message()};
  }
  co_return RelayFailure{};
}

asio::awaitable<Result<ProxyRequest>> read_head_unbounded(tcp::socket& client) {
  std::string buffer;
  buffer.reserve(1024);
  std::array<char, kHeadReadBytes> chunk;
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof || (!ec && n == 0))
      co_return base::err(proxy_error("proxy client closed before sending a request"));
    if (ec) {
      // Cancellation is rethrown rather than turned into a read error, so it reaches the awaiting
      // caller.
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      co_return base::err(proxy_error("failed to read the proxy request: " + ec.message()));
    }
    // The limit is checked before appending, so the buffer never grows past kMaxRequestHeadBytes.
    if (buffer.size() + n > kMaxRequestHeadBytes)
      co_return base::err(proxy_error("proxy request head exceeds the byte limit"));
    // The search starts up to 3 bytes before the old end, so a terminator split across reads is
    // still found. For example, one chunk ends in "\r\n\r" and the next starts with "\n".
    std::size_t search_from = buffer.size() >= 3 ? buffer.size() - 3 : 0;
    buffer.append(chunk.data(), n);
    // The whole buffer goes to the parser, including any bytes read past the blank line.
    if (buffer.find("\r\n\r\n", search_from) != std::string::npos) co_return parse_request_head(std::move(buffer));
  }
}

}  // namespace

// A nullopt target stands for a client whose head could not be read.
void ProxyShared::record_denied(std::optional<std::string> target) {
  std::lock_guard guard(denied_mutex);
  denied.push_back(std::move(target));
}

// Keeps one entry per key, with the newest at the back. An old entry for the key is erased first;
// if the list is still full at kRememberedRefusals, the oldest entry is dropped.
void ProxyShared::record_refusal(std::string key, ProxyRefusal refusal) {
  std::lock_guard guard(refusals_mutex);
  std::erase_if(refusals, [&](const auto& entry) { return entry.first == key; });
  if (refusals.size() == kRememberedRefusals) refusals.pop_front();
  refusals.emplace_back(std::move(key), std::move(refusal));
}

void ProxyShared::clear_refusal(std::string_view key) {
  std::lock_guard guard(refusals_mutex);
  std::erase_if(refusals, [&](const auto& entry) { return entry.first == key; });
}

std::optional<ProxyRefusal> ProxyShared::refusal(std::string_view key) {
  std::lock_guard guard(refusals_mutex);
  for (const auto& [k, refusal] : refusals) {
    if (k == key) return refusal;
  }
  return std::nullopt;
}

// A tunnel key is "tunnel host:port", with an empty port if there is none. Otherwise the key is
// the href cut at its fragment, so an href ending in "/p#frag" ends in "/p".
std::string refusal_key(const base::Url& url, bool tunnel) {
  if (tunnel) {
    const std::optional<std::uint16_t> port = url.port_or_default();
    return "tunnel " + url.host() + ":" + (port ? std::to_string(*port) : std::string());
  }
  std::string href = url.href();
  if (const auto hash = href.find('#'); hash != std::string::npos) href.resize(hash);
  return href;
}

std::string connect_failure_reason(const std::optional<std::string>& kind) {
  // An absent kind is treated as a timeout. connect_pinned passes none when the budget ran out or
  // there was no address to try.
  if (!kind || *kind == "TimedOut") return "connection timed out";
  if (*kind == "ConnectionRefused") return "connection refused";
  if (*kind == "HostUnreachable" || *kind == "NetworkUnreachable" || *kind == "NetworkDown" ||
      *kind == "AddrNotAvailable")
    return "destination unreachable";
  return "connection failed";
}

KestraneError proxy_error(std::string message) {
  return KestraneError("kestrane.navigation.proxy", std::move(message));
}

// Compared without regard to ASCII case.
bool ProxyRequest::is_connect() const { return base::ascii_iequals(method, "CONNECT"); }

Result<base::Url> ProxyRequest::destination() const {
  if (is_connect()) {
    // A CONNECT target is host:port. Wrapping it in an https URL lets the URL parser check the
    // host and port. The http/https scheme check applies only to absolute-form targets.
    auto url = base::Url::parse("https://" + target + "/");
    if (!url)
      return base::err(proxy_error("proxy tunnel destination is invalid: " + base::url_error_message(url.error())));
    return std::move(url).value();
  }
  auto url = base::Url::parse(target);
  if (!url)
    return base::err(proxy_error("proxy request destination is invalid: " + base::url_error_message(url.error())));
  if (url->scheme() != "http" && url->scheme() != "https")
    return base::err(proxy_error("proxy request scheme is blocked"));
  return std::move(url).value();
}

// A target that does not parse as a URL is forwarded unchanged. Connection and Proxy-Connection
// headers are dropped, and "Connection: close" ends the head.
std::string ProxyRequest::origin_form() const {
  std::string origin_target = target;
  if (auto url = base::Url::parse(target)) {
    origin_target = url->pathname();
    if (auto query = url->query()) {
      origin_target += '?';
      origin_target += *query;
    }
  }
  std::string out = method + " " + origin_target + " " + version + "\r\n";

  std::string_view rest = remainder;
  std::string_view header_lines;
  std::string_view body;
  // `remainder` starts after the request line's CRLF. For "Host: a\r\n\r\nxyz", header_lines is
  // "Host: a\r\n" and body is "xyz".
  std::size_t end = rest.find("\r\n\r\n");
  if (end != std::string_view::npos) {
    header_lines = rest.substr(0, end + 2);
    body = rest.substr(end + 4);
  } else {
    // A head with no header lines leaves remainder as "\r\n"; dropping its last two bytes makes
    // header_lines empty.
    header_lines = rest.size() >= 2 ? rest.substr(0, rest.size() - 2) : std::string_view();
  }
  std::size_t pos = 0;
  while (pos < header_lines.size()) {
    std::size_t nl = header_lines.find('\n', pos);
    // Each line keeps its own line ending when appended.
    std::size_t stop = nl == std::string_view::npos ? header_lines.size() : nl + 1;
    std::string_view line = header_lines.substr(pos, stop - pos);
    pos = stop;
    std::size_t colon = line.find(':');
    // A line without a colon is compared as a whole name.
    std::string_view name = trim_ascii(colon == std::string_view::npos ? line : line.substr(0, colon));
    if (base::ascii_iequals(name, "connection") || base::ascii_iequals(name, "proxy-connection")) continue;
    out.append(line);
  }
  out += "Connection: close\r\n\r\n";
  out.append(body);
  return out;
}

Result<ProxyRequest> parse_request_head(std::string buffer) {
  // The request line runs to the first CRLF, or over the whole buffer if there is none.
  std::size_t line_end = buffer.find("\r\n");
  std::string_view line(buffer.data(), line_end == std::string::npos ? buffer.size() : line_end);
  if (!base::is_utf8(line)) return base::err(proxy_error("proxy request line is not UTF-8"));
  std::vector<std::string> tokens = split_unicode_whitespace(line);
  // Token counts are checked in order, so the error names the first missing field. One token means
  // no destination, and two mean no version. The version must be exactly HTTP/1.0 or HTTP/1.1, and
  // more than three tokens is an error.
  if (tokens.empty()) return base::err(proxy_error("proxy request omitted its method"));
  if (tokens.size() < 2) return base::err(proxy_error("proxy request omitted its destination"));
  if (tokens.size() < 3 || (tokens[2] != "HTTP/1.0" && tokens[2] != "HTTP/1.1"))
    return base::err(proxy_error("proxy request used an unsupported HTTP version"));
  if (tokens.size() > 3) return base::err(proxy_error("proxy request line has unexpected fields"));
  ProxyRequest request;
  request.method = std::move(tokens[0]);
  request.target = std::move(tokens[1]);
  request.version = std::move(tokens[2]);
  // Keeps the headers and any body bytes already read, for origin_form.
  if (line_end != std::string::npos) request.remainder = buffer.substr(line_end + 2);
  return request;
}

asio::awaitable<Result<ProxyRequest>> read_request_head(tcp::socket& client, std::chrono::nanoseconds deadline) {
  auto read = read_head_unbounded(client);
  // The deadline covers the whole head, across every read, not each read on its own.
  auto out = co_await async::with_timeout(deadline, std::move(read));
  if (!out) co_return base::err(proxy_error("proxy request head exceeded its deadline"));
  co_return std::move(*out);
}

// For example, (403, "Forbidden") gives "HTTP/1.1 403 Forbidden\r\nContent-Length:
// 0\r\nConnection: close\r\n\r\n".
std::string proxy_failure_response(std::uint16_t status, std::string_view reason) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out.append(reason);
  out += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  return out;
}

asio::awaitable<void> write_proxy_failure(tcp::socket& client, std::uint16_t status, std::string_view reason) {
  std::string response = proxy_failure_response(status, reason);
  // The write's outcome is discarded; callers return their own error either way.
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
}

Result<std::vector<SocketAddress>> validate_resolved_addresses(const browser::NetworkGuard& guard, const base::Url& url,
                                                               std::vector<SocketAddress> addresses) {
  // Sorting then unique removes duplicate addresses. The sorted order is also the order in which
  // connect_pinned tries them.
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  if (auto checked = guard.validate_url(url); !checked) return base::err(std::move(checked).error());
  std::vector<browser::IpAddress> ips;
  ips.reserve(addresses.size());
  for (const SocketAddress& address : addresses) ips.push_back(address.ip);
  // The guard sees only the IPs, not the ports.
  if (auto allowed = guard.validate_resolved(url, ips); !allowed) return base::err(std::move(allowed).error());
  return addresses;
}

asio::awaitable<Result<std::vector<SocketAddress>>> resolve_validated_addresses(const ProxyShared& shared,
                                                                                const browser::NetworkGuard& guard,
                                                                                const base::Url& url) {
  // The URL is checked before any lookup is started.
  if (auto checked = guard.validate_url(url); !checked) co_return base::err(std::move(checked).error());
  std::optional<std::uint16_t> port = url.port_or_default();
  if (!port) co_return base::err(proxy_error("network destination has no usable port"));
  const std::optional<base::Host>& host = url.host_record();
  if (!host || host->kind == base::HostKind::Empty)
    co_return base::err(proxy_error("network destination omitted its host"));
  std::vector<SocketAddress> addresses;
  // IP-literal hosts skip the resolver but still pass through validate_resolved_addresses below.
  if (host->kind == base::HostKind::Ipv4) {
    addresses.push_back(SocketAddress{browser::IpAddress::v4(host->ipv4), *port, 0, 0});
  } else if (host->kind == base::HostKind::Ipv6) {
    addresses.push_back(SocketAddress{browser::IpAddress::v6(host->ipv6), *port, 0, 0});
  } else {
    // A lookup that never answers would otherwise hold one of the shared connection permits until the
    // page goes away: the lookup gets the same budget as connecting.
    auto lookup = shared.resolver->resolve(host->text, *port);
    auto resolved = co_await async::with_timeout(shared.options.resolve_deadline, std::move(lookup));
    if (!resolved)
      co_return base::err(
          KestraneError("kestrane.navigation.dns_timeout", "guarded destination resolution exceeded its deadline"));
    if (!*resolved)
      co_return base::err(
          KestraneError("kestrane.navigation.dns", "failed to resolve guarded destination: " + resolved->error()));
    addresses = std::move(*resolved).value();
  }
  co_return validate_resolved_addresses(guard, url, std::move(addresses));
}

asio::awaitable<base::Result<tcp::socket, ProxyRefusal>> connect_pinned(const ProxyShared& shared,
                                                                        const std::vector<SocketAddress>& addresses) {
  // One budget spans every address, so later addresses get only what remains after earlier
  // attempts.
  auto deadline = async::Clock::now() + shared.options.connect_budget;
  std::optional<std::string> last_kind;
  for (const SocketAddress& address : addresses) {
    auto now = async::Clock::now();
    if (now >= deadline) break;
    auto attempt_op = shared.connector->connect(address);
    auto attempt = co_await async::with_deadline(deadline, std::move(attempt_op));
    if (!attempt) break;  // the budget ran out during this attempt
    if (*attempt) co_return std::move(*attempt).value();
    // Only the last failure's kind is kept for the reason.
    last_kind = attempt->error();
  }
  // Two refused addresses give the reason "connection refused" and the detail "I/O error
  // (ConnectionRefused)". An empty list gives "connection timed out" and "connection deadline
  // elapsed".
  std::string detail = last_kind ? "I/O error (" + *last_kind + ")" : "connection deadline elapsed";
  co_return base::err(ProxyRefusal{connect_failure_reason(last_kind),
                                   proxy_error("failed to connect to a validated address: " + detail)});
}

asio::awaitable<Result<void>> serve_connection(tcp::socket client, std::shared_ptr<ProxyShared> shared,
                                               async::CancellationToken token) {
  auto head = co_await read_request_head(client, shared->options.head_deadline);
  // An unreadable or malformed head is answered with 400.
  if (!head) {
    co_await write_proxy_failure(client, 400, "Bad Request");
    co_return base::err(std::move(head).error());
  }
  ProxyRequest request = std::move(head).value();
  auto destination = request.destination();
  // An invalid destination returns the error with no response written.
  if (!destination) co_return base::err(std::move(destination).error());
  base::Url url = std::move(destination).value();

  std::optional<browser::NetworkGuard> guard;
  {
    // The guard is taken out of the policy while the read lock is held, and the lock ends with
    // this block, before resolution and connection. A pending policy is refused without recording;
    // deny-all records the target.
    auto read = co_await shared->lock.read();
    if (std::holds_alternative<PolicyPending>(shared->policy)) {
      co_await write_proxy_failure(client, 403, "Forbidden");
      co_return base::err(proxy_error("the network guard rejected a request before policy activation"));
    }
    if (std::holds_alternative<PolicyDenyAll>(shared->policy)) {
      shared->record_denied(request.target);
      co_await write_proxy_failure(client, 403, "Forbidden");
      co_return base::err(proxy_error("the network guard denied external traffic"));
    }
    guard = std::get<PolicyGuarded>(shared->policy).guard;
  }

  // Recorded before the browser can see the answer, so whoever reads the browser's failure finds it.
  const std::string key = refusal_key(url, request.is_connect());
  auto resolving = resolve_validated_addresses(*shared, *guard, url);
  auto resolved = co_await async::race_cancel(token, std::move(resolving));
  // A cancelled token ends the connection as a success, with nothing written to the client.
  if (!resolved) co_return Result<void>();
  if (!*resolved) {
    KestraneError refused = std::move(*resolved).error();
    // A failed resolution is recorded, and no response is written on this path.
    shared->record_refusal(key, ProxyRefusal{refused.message, refused});
    co_return base::err(std::move(refused));
  }

  auto connecting = connect_pinned(*shared, resolved->value());
  auto connected = co_await async::race_cancel(token, std::move(connecting));
  if (!connected) co_return Result<void>();
  if (!*connected) {
    ProxyRefusal failed = std::move(*connected).error();
    shared->record_refusal(key, failed);
    // A failed connect is recorded before the 502 reaches the client.
    co_await write_proxy_failure(client, 502, "Bad Gateway");
    co_return base::err(std::move(failed.error));
  }
  // Drops an earlier refusal for the same key, so a later lookup does not find it after this
  // success.
  shared->clear_refusal(key);
  tcp::socket upstream = std::move(*connected).value();

  // CONNECT gets kTunnelEstablished before raw bytes flow. Other methods send the rewritten head
  // upstream, and the response returns through the relay.
  if (request.is_connect()) {
    auto [ec, n] =
        co_await asio::async_write(client, asio::buffer(kTunnelEstablished.data(), kTunnelEstablished.size()),
                                   asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return base::err(proxy_error("failed to accept the proxy tunnel: " + ec.message()));
  } else {
    std::string forwarded = request.origin_form();
    auto [ec, n] = co_await asio::async_write(upstream, asio::buffer(forwarded), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return base::err(proxy_error("failed to forward the guarded request: " + ec.message()));
  }

  auto relaying = relay(client, upstream);
  // The relay also stops when the token is cancelled, which again counts as success.
  auto relayed = co_await async::race_cancel(token, std::move(relaying));
  if (!relayed) co_return Result<void>();
  if (relayed->error) co_return base::err(proxy_error("guarded connection failed: " + *relayed->error));
  co_return Result<void>();
}

// Reads the head only to record its target, or nullopt when it could not be read, and always
// answers 403.
asio::awaitable<void> reject_connection(tcp::socket client, std::shared_ptr<ProxyShared> shared) {
  auto head = co_await read_request_head(client, shared->options.head_deadline);
  shared->record_denied(head ? std::optional<std::string>(head->target) : std::nullopt);
  co_await write_proxy_failure(client, 403, "Forbidden");
}

}  // namespace kestrane::chromium::proxy
