// A small HTTP/1.1 GET client (plain or TLS) for remote DevTools discovery and managed browser
// downloads: one request per call, redirects never followed, a connection deadline and a deadline
// for the whole exchange, the body handed over chunk by chunk as it arrives.
//
//   HttpSettings settings{.connect_timeout = 2s, .total_timeout = 2s};
//   auto got = co_await http_get(url, settings,
//       [&](const HttpHead& head) { return head.status == 200; },
//       [&](std::span<const std::uint8_t> chunk) { body.append(...); return true; });
//
// User name and password in the URL are sent as Basic credentials; the fragment is never sent.
// TLS verifies the peer against the system trust store (plus `connector->extra_ca_file`) and the URL's
// host name (or IP address).
//
// Thread safety: http_get may run on any executor; the handlers run on the calling task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/url/url.hpp"

namespace kestrane::chromium::http {

// Where connections go: a route sends a host (and port) to another address, so tests can serve a
// real host name from 127.0.0.1 with a certificate for that name.
struct HttpRoute {
  std::string host;
  std::uint16_t port = 0;
  std::string address;
  std::uint16_t to_port = 0;
};
struct HttpConnector {
  std::vector<HttpRoute> routes;
  std::string extra_ca_file;  // PEM, trusted besides the system store
};

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds total_timeout{600000};
  std::optional<std::string> user_agent;
  std::shared_ptr<const HttpConnector> connector;
};

struct HttpHead {
  unsigned status = 0;
  std::optional<std::uint64_t> content_length;
};

struct HttpError {
  enum class Kind { Build, Connect, Timeout, Head, Body };
  Kind kind = Kind::Head;
  std::string text;
};

// `on_head` and `on_chunk` return false to stop the exchange early (the call then succeeds).
boost::asio::awaitable<base::Result<void, HttpError>> http_get(
    const base::Url& url, const HttpSettings& settings, std::function<bool(const HttpHead&)> on_head,
    std::function<bool(std::span<const std::uint8_t>)> on_chunk);

}  // namespace kestrane::chromium::http
