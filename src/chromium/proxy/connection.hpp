// One connection of the guard proxy: the request head, the destination and policy checks, name
// resolution and address validation, the pinned connect, and the tunnel or forwarded request with its
// relay. Every byte the client sends is untrusted.
//
// Thread safety: each function serves one connection on the calling task; the shared policy cell is
// read under its lock, the seams are shared (see network.hpp).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "async/cancellation.hpp"
#include "async/rwlock.hpp"
#include "base/url/url.hpp"
#include "browser/network/network_guard.hpp"
#include "chromium/proxy/network.hpp"
#include "chromium/proxy/validating_proxy.hpp"
#include "model/result.hpp"

namespace kestrane::chromium::proxy {

inline constexpr std::size_t kMaxRequestHeadBytes = 65536;
inline constexpr std::size_t kHeadReadBytes = 4096;
inline constexpr std::size_t kRelayBufferBytes = 8192;
inline constexpr std::string_view kTunnelEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// The proxy's policy and what connections need besides it.
struct ProxyShared {
  async::RwLock lock;
  ProxyPolicy policy;  // guarded by `lock`

  std::shared_ptr<Resolver> resolver;
  std::shared_ptr<Connector> connector;
  ProxyOptions options;

  // Targets of connections refused while traffic was stopped (plain mutex: never held across a wait).
  std::mutex denied_mutex;
  std::vector<std::optional<std::string>> denied;
  void record_denied(std::optional<std::string> target);

  // The latest refusal per destination (refusal_key), oldest first, at most kRememberedRefusals; a
  // destination reached later is dropped (plain mutex: never held across a wait).
  std::mutex refusals_mutex;
  std::deque<std::pair<std::string, ProxyRefusal>> refusals;
  void record_refusal(std::string key, ProxyRefusal refusal);
  void clear_refusal(std::string_view key);
  std::optional<ProxyRefusal> refusal(std::string_view key);
};

inline constexpr std::size_t kRememberedRefusals = 256;

// Requests are told apart as the proxy sees them: a tunnel by host and port, a forwarded request by
// its URL without fragment.
std::string refusal_key(const base::Url& url, bool tunnel);
// The reason phrase of ProxyRefusal for a connection that failed with the Connector's failure kind
// ("ConnectionRefused"), or with none when the budget ran out first.
std::string connect_failure_reason(const std::optional<std::string>& kind);

struct ProxyRequest {
  std::string method;
  std::string target;
  std::string version;
  std::string remainder;  // bytes after the request line's CRLF

  // The URL the request goes to: for CONNECT "https://" + target + "/", else the absolute target
  // (http or https only).
  model::Result<base::Url> destination() const;
  // The request as sent upstream: origin-form request line, connection headers dropped,
  // "Connection: close" added, then any body bytes that came with the head.
  std::string origin_form() const;
  bool is_connect() const;
};

model::KestraneError proxy_error(std::string message);

// Parses a complete head (the bytes up to and including the first CRLFCRLF, plus whatever followed).
model::Result<ProxyRequest> parse_request_head(std::string buffer);

// Reads one head within `deadline` (10 s in the product), at most 65536 bytes.
boost::asio::awaitable<model::Result<ProxyRequest>> read_request_head(boost::asio::ip::tcp::socket& client,
                                                                      std::chrono::nanoseconds deadline);
// "HTTP/1.1 {status} {reason}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"; never fails.
std::string proxy_failure_response(std::uint16_t status, std::string_view reason);
boost::asio::awaitable<void> write_proxy_failure(boost::asio::ip::tcp::socket& client, std::uint16_t status,
                                                 std::string_view reason);

// Sorted, deduplicated and every address allowed by the guard, or the first refusal.
model::Result<std::vector<SocketAddress>> validate_resolved_addresses(const browser::NetworkGuard& guard,
                                                                      const base::Url& url,
                                                                      std::vector<SocketAddress> addresses);
boost::asio::awaitable<model::Result<std::vector<SocketAddress>>> resolve_validated_addresses(
    const ProxyShared& shared, const browser::NetworkGuard& guard, const base::Url& url);
// Tries the addresses in order within one budget shared by all attempts. A failure carries the
// last attempt's kind as its reason.
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket, ProxyRefusal>> connect_pinned(
    const ProxyShared& shared, const std::vector<SocketAddress>& addresses);

// Serves one admitted connection to its end; the result is for tests and diagnostics only.
boost::asio::awaitable<model::Result<void>> serve_connection(boost::asio::ip::tcp::socket client,
                                                             std::shared_ptr<ProxyShared> shared,
                                                             async::CancellationToken token);
// A connection refused at admission: read its head (bounded), answer 403, close.
boost::asio::awaitable<void> reject_connection(boost::asio::ip::tcp::socket client,
                                               std::shared_ptr<ProxyShared> shared);

}  // namespace kestrane::chromium::proxy
