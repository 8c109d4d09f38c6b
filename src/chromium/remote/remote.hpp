// Remote browsers: resolving a user's DevTools endpoint (a WebSocket URL, or the HTTP address of the
// browser's DevTools server, possibly behind a reverse proxy with a path prefix, credentials and query
// parameters) to the browser-level WebSocket URL, and attaching to it.
//
// Error texts and reports never carry the endpoint: failures name only fixed labels, HTTP statuses
// and error codes, and the reported endpoint is redacted.
//
// Thread safety: free functions without shared state; each runs on its caller's task.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/url/url.hpp"
#include "chromium/transport/client.hpp"
#include "model/browser/browser_info.hpp"
#include "model/result.hpp"

namespace kestrane::chromium::remote {

inline constexpr std::chrono::seconds kDiscoveryTimeout{2};
inline constexpr std::uint64_t kDiscoveryBodyLimit = 1048576;

// The endpoint's path without trailing "/" and then one trailing "/json/version" or "/json/list".
std::string discovery_path_prefix(std::string_view path);
// The endpoint with its path replaced by prefix + "/" + `path` and no fragment.
base::Url discovery_url(const base::Url& endpoint, std::string_view path);
// ws(s)://<endpoint host>/<prefix>/devtools/browser with the endpoint's credentials and query.
model::Result<base::Url> direct_websocket_url(const base::Url& endpoint);
// The advertised URL moved onto the endpoint's scheme security, host, port and credentials, with the
// endpoint's query merged in; or a failure text.
base::Result<base::Url, std::string> normalize_websocket_url(std::string_view advertised, const base::Url& endpoint);
// Appends the endpoint's query pairs that `target` does not already have (decoded comparison).
void merge_query(base::Url& target, const base::Url& endpoint);

// "/json/version", then "/json/list", then a direct WebSocket probe; ws and wss endpoints are used as
// they are.
boost::asio::awaitable<model::Result<base::Url>> resolve_remote_endpoint(const base::Url& endpoint);

struct RemoteProduct {
  model::BrowserProduct product;
  std::string version;
};
RemoteProduct parse_remote_product(std::string_view product);

struct RemoteBrowser {
  CdpClient client;
  model::BrowserInfo info;
};
// Resolves, connects and asks "Browser.getVersion"; the info's endpoint is the redacted endpoint.
boost::asio::awaitable<model::Result<RemoteBrowser>> connect_remote_browser(const base::Url& endpoint);

}  // namespace kestrane::chromium::remote
