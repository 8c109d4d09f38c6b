// A TLS-terminating reverse proxy on 127.0.0.1 for tests: it reads each request head, lets the test
// decide (answer it directly, or forward it to a plain HTTP backend on 127.0.0.1 under a rewritten
// target), and then relays bytes both ways, WebSocket upgrades included. With a certificate for a real
// host name it stands in for that host (route the name to the proxy's port).
//
// Handlers run on the proxy's own thread; start/stop/port and the log are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "testing/http_client.hpp"

namespace kestrane::testing {

struct ProxyRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // up to "?"
  std::string query;   // after "?", or empty
  HttpHeaders headers;
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

struct ProxyDecision {
  // Sent verbatim and the connection closed, when set.
  std::optional<std::string> answer;
  // Otherwise the request goes to the backend with this target (Host rewritten to the backend and
  // Authorization removed).
  std::string forward_target;

  static ProxyDecision forward(std::string target) { return {std::nullopt, std::move(target)}; }
  static ProxyDecision respond(int status, std::string body = {}, std::string extra_headers = {});
};

class TlsProxy {
 public:
  using Decide = std::function<ProxyDecision(const ProxyRequest&)>;

  TlsProxy(std::string cert_file, std::string key_file, std::uint16_t backend_port, Decide decide);
  ~TlsProxy();
  TlsProxy(const TlsProxy&) = delete;
  TlsProxy& operator=(const TlsProxy&) = delete;

  base::Result<void, std::string> start();
  void stop();
  std::uint16_t port() const;
  // Every request head received so far, in arrival order.
  std::vector<ProxyRequest> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrane::testing
