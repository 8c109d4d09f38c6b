// Where a DevTools WebSocket URL points, and the texts of failed connection attempts.
#pragma once

#include <string>

#include "chromium/transport/errors.hpp"
#include "model/result.hpp"

namespace kestrane::chromium {

struct Endpoint {
  bool tls = false;
  std::string host;  // host name or IP literal as written in the URL (brackets removed)
  std::string port;
  std::string host_header;  // host and explicit port only: credentials in the URL never reach the wire
  std::string resource;     // path and query, "/" when empty
};

// A "ws" or "wss" URL; anything else is refused with "kestrane.browser.cdp_connect".
model::Result<Endpoint> parse_endpoint(const std::string& url);

// "failed to connect to the browser endpoint: {reason}".
KestraneError connect_failure(std::string reason);

}  // namespace kestrane::chromium
