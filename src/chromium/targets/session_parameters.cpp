/*
 * Builds the fixed CDP parameter objects that configure a target session, and wraps three single
 * commands as coroutines that send through a CdpClient. The builders take no state and return a
 * new JSON value on each call. enable_fetch and block_network send their command with the given
 * session id. close_target sends with no session id. Each wrapper ignores the reply body and
 * passes on only the outcome of the command call.
 */
#include "chromium/targets/session_parameters.hpp"

namespace kestrane::chromium {

namespace json = base::json;

json::Value auto_attach_parameters() {
  json::Array filter;
  // Every listed type gets an entry with exclude false, in this order.
  for (const char* type : {"page", "iframe", "worker", "service_worker", "shared_worker"}) {
    filter.push_back(json::Object{{"type", type}, {"exclude", false}});
  }
  return json::Object{
      {"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}, {"filter", std::move(filter)}};
}

json::Value network_enable_parameters() {
  return json::Object{{"maxTotalBufferSize", 16777216}, {"maxResourceBufferSize", 524288}};
}

json::Value fetch_enable_parameters(bool intercept_subresource_requests) {
  json::Array patterns;
  for (const char* scheme : {"http://*", "https://*"}) {
    json::Object p{{"urlPattern", scheme}};
    if (!intercept_subresource_requests) p.push_back("resourceType", "Document");
    p.push_back("requestStage", "Request");
    patterns.push_back(std::move(p));
  }
  // "TextTrack" deliberately has no response-stage pattern.
  for (const char* type : {"Stylesheet", "Image", "Media", "Font", "Other"}) {
    // Five types times two schemes add ten response-stage patterns after the two request-stage
    // ones, so there are always twelve whatever the flag is.
    for (const char* scheme : {"http://*", "https://*"}) {
      patterns.push_back(json::Object{{"urlPattern", scheme}, {"resourceType", type}, {"requestStage", "Response"}});
    }
  }
  return json::Object{{"patterns", std::move(patterns)}, {"handleAuthRequests", false}};
}

json::Value block_network_parameters() {
  return json::Object{{"urls", json::Array{"http://*", "https://*", "ws://*", "wss://*"}}};
}

boost::asio::awaitable<model::Result<void>> enable_fetch(const CdpClient& client, std::string session_id,
                                                         bool intercept_subresource_requests) {
  json::Value params = fetch_enable_parameters(intercept_subresource_requests);
  // Wrapping the id in an optional is what makes the client address this session rather than the
  // browser.
  std::optional<std::string> session(std::move(session_id));
  KESTRANE_CO_TRY(co_await client.command("Fetch.enable", std::move(params), std::move(session)));
  co_return model::Result<void>();
}

boost::asio::awaitable<model::Result<void>> block_network(const CdpClient& client, std::string session_id) {
  json::Value params = block_network_parameters();
  std::optional<std::string> session(std::move(session_id));
  KESTRANE_CO_TRY(co_await client.command("Network.setBlockedURLs", std::move(params), std::move(session)));
  co_return model::Result<void>();
}

boost::asio::awaitable<model::Result<void>> close_target(const CdpClient& client, std::string target_id) {
  json::Value params = json::Object{{"targetId", std::move(target_id)}};
  // The empty optional leaves out the sessionId key, so the command goes to the browser connection
  // itself.
  std::optional<std::string> none;
  KESTRANE_CO_TRY(co_await client.command("Target.closeTarget", std::move(params), std::move(none)));
  co_return model::Result<void>();
}

}  // namespace kestrane::chromium
