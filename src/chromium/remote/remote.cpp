#include "chromium/remote/remote.hpp"

#include <optional>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json/reader.hpp"
#include "base/url/form_urlencoded.hpp"
#include "chromium/http/http_client.hpp"
#include "chromium/transport/typed_commands.hpp"
#include "model/url_value/redaction.hpp"

namespace kestrane::chromium::remote {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using model::KestraneError;

namespace {

// Rebuilds a URL from parts that are already in their serialised (escaped) form.
base::Result<base::Url, int> rebuild(std::string_view scheme, std::string_view username, std::string_view password,
                                     std::string_view host, std::optional<std::uint16_t> port, std::string_view path,
                                     std::optional<std::string_view> query) {
  std::string text(scheme);
  text += "://";
  if (!username.empty() || !password.empty()) {
    text += username;
    if (!password.empty()) {
      text += ':';
      text += password;
    }
    text += '@';
  }
  text += host;
  if (port) text += ":" + std::to_string(*port);
  text += path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  if (query) {
    text += '?';
    text += *query;
  }
  auto parsed = base::Url::parse(text);
  if (!parsed) return base::err(0);
  return std::move(parsed).value();
}

struct Fetched {
  std::optional<base::json::Value> value;
  std::string failure;
};

asio::awaitable<Fetched> fetch_json(const http::HttpSettings& settings, const base::Url& url, std::string label) {
  std::optional<std::string> failure;
  std::string body;
  auto on_head = [&](const http::HttpHead& head) {
    if (head.status < 200 || head.status > 299) {
      failure = label + " returned HTTP " + std::to_string(head.status);
      return false;
    }
    if (head.content_length && *head.content_length > kDiscoveryBodyLimit) {
      failure = label + " exceeded the response byte limit";
      return false;
    }
    return true;
  };
  auto on_chunk = [&](std::span<const std::uint8_t> chunk) {
    if (body.size() + chunk.size() > kDiscoveryBodyLimit) {
      failure = label + " exceeded the response byte limit";
      return false;
    }
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  };
  std::function<bool(const http::HttpHead&)> head_handler = on_head;
  std::function<bool(std::span<const std::uint8_t>)> chunk_handler = on_chunk;
  auto got = co_await http::http_get(url, settings, std::move(head_handler), std::move(chunk_handler));
  if (failure) co_return Fetched{std::nullopt, *failure};
  if (!got) {
    switch (got.error().kind) {
      case http::HttpError::Kind::Timeout: co_return Fetched{std::nullopt, label + " timed out"};
      case http::HttpError::Kind::Connect: co_return Fetched{std::nullopt, label + " connection failed"};
      case http::HttpError::Kind::Body: co_return Fetched{std::nullopt, label + " response could not be read"};
      default: co_return Fetched{std::nullopt, label + " request failed"};
    }
  }
  auto parsed = base::json::parse(body);
  if (!parsed) co_return Fetched{std::nullopt, label + " returned invalid JSON"};
  co_return Fetched{std::move(parsed).value(), {}};
}

asio::awaitable<std::optional<std::string>> probe_websocket(const base::Url& url) {
  TransportSettings settings;
  settings.connect_timeout = std::chrono::seconds(2);
  std::string href = url.href();
  auto connected = co_await CdpClient::connect_with(std::move(href), settings);
  if (!connected) {
    if (connected.error().code.str() == "kestrane.browser.cdp_connect" &&
        connected.error().message.find("deadline") != std::string::npos) {
      co_return std::string("direct WebSocket connection timed out");
    }
    co_return "direct WebSocket connection failed (" + connected.error().code.str() + ")";
  }
  CdpClient client = std::move(connected).value();
  const GetVersionCommand command;
  auto version = co_await client.execute_with_timeout(command, std::nullopt, std::chrono::seconds(2));
  co_await client.close();
  if (!version) co_return "direct WebSocket probe failed (" + version.error().code.str() + ")";
  co_return std::nullopt;
}

}  // namespace

std::string discovery_path_prefix(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.ends_with("/json/version")) {
    path.remove_suffix(std::string_view("/json/version").size());
  } else if (path.ends_with("/json/list")) {
    path.remove_suffix(std::string_view("/json/list").size());
  }
  return std::string(path);
}

base::Url discovery_url(const base::Url& endpoint, std::string_view path) {
  std::string full = discovery_path_prefix(endpoint.pathname()) + "/" + std::string(path);
  auto rebuilt = rebuild(endpoint.scheme(), endpoint.username(), endpoint.password(), endpoint.hostname(),
                         endpoint.port(), full, endpoint.query());
  if (!rebuilt) {
    base::Url copy = endpoint;
    copy.set_fragment(std::nullopt);
    return copy;
  }
  return std::move(rebuilt).value();
}

model::Result<base::Url> direct_websocket_url(const base::Url& endpoint) {
  std::string scheme = endpoint.scheme() == "https" ? "wss" : "ws";
  auto rebuilt = rebuild(scheme, endpoint.username(), endpoint.password(), endpoint.hostname(), endpoint.port(),
                         discovery_path_prefix(endpoint.pathname()) + "/devtools/browser", endpoint.query());
  if (!rebuilt)
    return base::err(
        KestraneError("kestrane.browser.cdp_connect", "remote browser endpoint has an invalid URL scheme"));
  return std::move(rebuilt).value();
}

void merge_query(base::Url& target, const base::Url& endpoint) {
  auto pairs = base::form_urlencoded_parse(endpoint.query().value_or(""));
  if (pairs.empty()) return;
  auto existing = base::form_urlencoded_parse(target.query().value_or(""));
  std::set<base::FormPair> seen(existing.begin(), existing.end());
  std::string query(target.query().value_or(""));
  for (auto& pair : pairs) {
    if (!seen.insert(pair).second) continue;
    if (!query.empty()) query += '&';
    query += base::form_urlencoded_serialize({pair});
  }
  target.set_query(query);
}

base::Result<base::Url, std::string> normalize_websocket_url(std::string_view advertised, const base::Url& endpoint) {
  auto parsed = base::Url::parse(advertised);
  if (!parsed) return base::err(std::string("discovery returned an invalid WebSocket URL"));
  base::Url url = std::move(parsed).value();
  if (url.scheme() != "ws" && url.scheme() != "wss") {
    return base::err(std::string("discovery returned a non-WebSocket debugger URL"));
  }
  if (!endpoint.has_host() || endpoint.hostname().empty()) {
    return base::err(std::string("remote browser endpoint omitted its host"));
  }
  std::string scheme(endpoint.scheme() == "https" ? "wss" : url.scheme());
  std::string username(url.username());
  std::string password(url.password());
  if (!endpoint.username().empty()) {
    username = endpoint.username();
    password = endpoint.password();
  }
  // The advertised port is the browser's own; the endpoint's (or none, for the scheme default) is
  // where it is reached.
  auto rebuilt = rebuild(scheme, username, password, endpoint.hostname(), endpoint.port(), url.pathname(), url.query());
  if (!rebuilt) return base::err(std::string("remote browser endpoint has an invalid host"));
  base::Url out = std::move(rebuilt).value();
  merge_query(out, endpoint);
  out.set_fragment(std::nullopt);
  return out;
}

asio::awaitable<model::Result<base::Url>> resolve_remote_endpoint(const base::Url& endpoint) {
  if (endpoint.scheme() == "ws" || endpoint.scheme() == "wss") co_return endpoint;
  if (endpoint.scheme() != "http" && endpoint.scheme() != "https") {
    co_return base::err(
        KestraneError("kestrane.input.cdp_url", "remote browser endpoint must use http, https, ws, or wss"));
  }
  http::HttpSettings settings;
  settings.connect_timeout = kDiscoveryTimeout;
  settings.total_timeout = kDiscoveryTimeout;

  std::string json_version;
  {
    base::Url url = discovery_url(endpoint, "json/version");
    std::string label = "/json/version";
    Fetched fetched = co_await fetch_json(settings, url, std::move(label));
    if (!fetched.value) {
      json_version = fetched.failure;
    } else if (const base::json::Value* ws = fetched.value->get("webSocketDebuggerUrl"); ws && ws->is_string()) {
      auto normalized = normalize_websocket_url(*ws->as_string(), endpoint);
      if (normalized) co_return std::move(normalized).value();
      json_version = normalized.error();
    } else {
      json_version = "/json/version omitted webSocketDebuggerUrl";
    }
  }

  std::string json_list;
  {
    base::Url url = discovery_url(endpoint, "json/list");
    std::string label = "/json/list";
    Fetched fetched = co_await fetch_json(settings, url, std::move(label));
    if (!fetched.value) {
      json_list = fetched.failure;
    } else if (const auto* items = fetched.value->as_array(); items == nullptr) {
      json_list = "/json/list returned a non-array response";
    } else {
      const base::json::Value* candidate = nullptr;
      bool browser_without_url = false;
      for (const auto& item : *items) {
        const base::json::Value* type = item.get("type");
        if (item.is_object() && type && type->is_string() && *type->as_string() == "browser") {
          const base::json::Value* ws = item.get("webSocketDebuggerUrl");
          if (ws && ws->is_string())
            candidate = ws;
          else
            browser_without_url = true;
          break;
        }
      }
      if (candidate == nullptr && !browser_without_url) {
        for (const auto& item : *items) {
          const base::json::Value* ws = item.get("webSocketDebuggerUrl");
          if (item.is_object() && ws && ws->is_string()) {
            candidate = ws;
            break;
          }
        }
      }
      if (browser_without_url) {
        json_list = "/json/list target omitted webSocketDebuggerUrl";
      } else if (candidate == nullptr) {
        json_list = "/json/list contained no WebSocket target";
      } else {
        auto normalized = normalize_websocket_url(*candidate->as_string(), endpoint);
        if (normalized) co_return std::move(normalized).value();
        json_list = normalized.error();
      }
    }
  }

  KESTRANE_CO_TRY_ASSIGN(base::Url direct, direct_websocket_url(endpoint));
  std::optional<std::string> web_socket = co_await probe_websocket(direct);
  if (!web_socket) co_return direct;

  base::json::Object attempts{{"jsonVersion", base::json::Value(json_version)},
                              {"jsonList", base::json::Value(json_list)},
                              {"webSocket", base::json::Value(*web_socket)}};
  co_return base::err(
      KestraneError("kestrane.browser.cdp_connect", "remote browser discovery exhausted every supported endpoint")
          .with_detail("attempts", base::json::Value(std::move(attempts))));
}

RemoteProduct parse_remote_product(std::string_view product) {
  std::string_view name = product;
  std::string version = "unknown";
  if (auto slash = product.find('/'); slash != std::string_view::npos) {
    name = product.substr(0, slash);
    version = std::string(product.substr(slash + 1));
  }
  model::BrowserProduct family = model::BrowserProduct::Chromium;
  if (name.find("Edg") != std::string_view::npos) {
    family = model::BrowserProduct::Edge;
  } else if (name.find("Chrome") != std::string_view::npos) {
    family = model::BrowserProduct::Chrome;
  }
  return {family, std::move(version)};
}

asio::awaitable<model::Result<RemoteBrowser>> connect_remote_browser(const base::Url& endpoint) {
  KESTRANE_CO_TRY_ASSIGN(base::Url resolved, co_await resolve_remote_endpoint(endpoint));
  std::string href = resolved.href();
  auto connected = co_await CdpClient::connect(std::move(href));
  if (!connected) co_return base::err(std::move(connected).error());
  CdpClient client = std::move(connected).value();
  std::string method = "Browser.getVersion";
  base::json::Value params{base::json::Object{}};
  auto reply = co_await client.command(std::move(method), std::move(params), std::nullopt);
  if (!reply) co_return base::err(std::move(reply).error());
  const base::json::Value* product_value = reply.value().get("product");
  std::string product = product_value && product_value->is_string() ? *product_value->as_string() : "Chromium/unknown";
  const base::json::Value* protocol = reply.value().get("protocolVersion");
  RemoteProduct parsed = parse_remote_product(product);
  model::BrowserInfo info;
  info.product = parsed.product;
  info.version = std::move(parsed.version);
  info.source = model::BrowserSource::Remote;
  info.endpoint = model::RedactionPolicy().redact(endpoint);
  info.protocol_version = protocol && protocol->is_string() ? *protocol->as_string() : "unknown";
  co_return RemoteBrowser{std::move(client), std::move(info)};
}

}  // namespace kestrane::chromium::remote
