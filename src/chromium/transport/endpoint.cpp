/*
 * Splits a DevTools WebSocket URL into the parts a connection needs, reporting each rejection as a
 * cdp_connect error.
 */
#include "chromium/transport/endpoint.hpp"

#include "base/url/url.hpp"

namespace kestrane::chromium {

KestraneError connect_failure(std::string reason) {
  return KestraneError("kestrane.browser.cdp_connect", "failed to connect to the browser endpoint: " + reason);
}

model::Result<Endpoint> parse_endpoint(const std::string& text) {
  auto parsed = base::Url::parse(text);
  if (!parsed) return base::err(connect_failure("WebSocket handshake failed"));
  const base::Url& url = parsed.value();
  Endpoint e;
  if (url.scheme() == "ws") {
    e.tls = false;
  } else if (url.scheme() == "wss") {
    e.tls = true;
  } else {
    return base::err(connect_failure("endpoint URL was rejected"));
  }
  if (!url.has_host() || url.hostname().empty()) return base::err(connect_failure("endpoint URL was rejected"));
  e.host = url.hostname();
  // Brackets around an IP literal are removed, so "[::1]" becomes "::1"; the size check leaves
  // "[]" alone.
  if (e.host.size() > 2 && e.host.front() == '[' && e.host.back() == ']') e.host = e.host.substr(1, e.host.size() - 2);
  // When the URL yields no port, ws falls back to 80 and wss to 443.
  e.port = std::to_string(url.port_or_default().value_or(e.tls ? 443 : 80));
  e.host_header = url.host();
  e.resource = url.pathname() + url.search();
  // An empty path and query still requests "/".
  if (e.resource.empty()) e.resource = "/";
  return e;
}

}  // namespace kestrane::chromium
