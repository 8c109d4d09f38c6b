// Request interception of a page under a network policy. The browser pauses the page's document
// requests (every request once credential headers are in play) before they are sent, and its rendered
// subresource responses before they are delivered ("Fetch.requestPaused"). One task per page reads the
// pauses and answers each on a task of its own with exactly one terminal Fetch command: a request is
// continued (with the credential headers where they belong) or refused as blocked by the client; a
// response is captured into the page's observed resources and fulfilled with the same bytes, or let
// through. At most 256 pauses are worked on at once; further ones wait their turn in the order they
// came. Failures are kept for the page's navigation to report.
//
//   NetworkInterception interception = NetworkInterception::start(executor, setup);
//   std::optional<KestraneError> refused = co_await interception.error(frame_id, false);
//   co_await interception.close();
//
// Credential headers go only to requests of the credential URL's origin that were started by a frame
// whose current document has that origin (the main frame's first document included), whose "Origin"
// header, when present, names that origin, and whose redirect chain never left it: a page of another
// origin cannot make the engine attach the user's token to a request it forged.
//
// Thread safety: `error` may be called from any task at once; `close` and destruction belong to the
// owner. The tasks run on strands of the executor given to `start`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/cancellation.hpp"
#include "async/task.hpp"
#include "base/json/value.hpp"
#include "base/url/url.hpp"
#include "browser/network/network_guard.hpp"
#include "chromium/proxy/network.hpp"
#include "chromium/resources/storage.hpp"
#include "chromium/transport/client.hpp"
#include "model/credentials/credentials.hpp"
#include "model/result.hpp"

namespace kestrane::chromium::page {

// A header added to requests as {"name", "value"}; the value is the secret in clear.
using CredentialHeader = std::pair<std::string, std::string>;

// Checks `url` with the guard down to every address its host resolves to (literal hosts are not
// looked up). No deadline of its own.
boost::asio::awaitable<model::Result<void>> validate_guard_destination(const browser::NetworkGuard& guard,
                                                                       const base::Url& url, proxy::Resolver& resolver);

// Scheme, host (ASCII case-insensitive) and port (explicit or the scheme's default) all equal; a URL
// without host is never same-origin.
bool same_origin(const base::Url& a, const base::Url& b);

// Whether a cookie for `domain` (leading dots ignored) belongs to `host`: equal, or `host` ends with "."
// and the domain, ignoring ASCII case.
bool cookie_domain_matches(std::string_view domain, const std::optional<std::string>& host);

// The "headers" of "Fetch.continueRequest": the paused request's own text-valued headers by name in
// byte order, except those a credential header replaces (names compared ignoring ASCII case), then
// the credential headers in their order.
std::vector<base::json::Value> continued_headers(const base::json::Value& params,
                                                 const std::vector<CredentialHeader>& credential_headers);

struct ContinueRequest {
  std::optional<std::vector<base::json::Value>> headers;
};
struct ContinueResponse {};
struct Fulfill {
  std::uint16_t response_code = 200;
  std::vector<base::json::Value> response_headers;
  std::string body;  // base64
};
struct Fail {
  std::string error_reason;  // "BlockedByClient", "Failed"
};
using TerminalResolution = std::variant<ContinueRequest, ContinueResponse, Fulfill, Fail>;

struct InterceptionFailure {
  model::KestraneError error;
  std::optional<std::string> frame_id;
  bool blocks_navigation = false;
};

struct PausedRequest {
  std::string session_id;
  std::string request_id;
  std::shared_ptr<const base::json::Value> params;

  struct Check {
    base::Url url;
    std::optional<std::string> frame_id;
    bool navigation = false;
    bool same_origin = false;
  };
  struct Refusal {
    model::KestraneError error;
    std::optional<std::string> frame_id;
    bool navigation = false;
    Fail resolution;
  };
  // Reads the request stage of the pause against the credential URL.
  std::variant<Check, Refusal> prepare_request(const base::Url& credential_url) const;
  // The method and parameters of the command that ends this pause.
  std::pair<std::string, base::json::Value> terminal_command(const TerminalResolution& resolution) &&;
};

struct InterceptionSetup {
  CdpClient client;
  // The page's own session: its main frame's first document needs no earlier document of the origin.
  std::string page_session_id;
  const EventChannels* channels = nullptr;
  resources::SharedResourceState resources;
  resources::SharedNotify resources_changed;
  browser::NetworkGuard guard;
  std::vector<CredentialHeader> credential_headers;
  base::Url credential_url;
  // The system's resolver unless a test gives its own.
  std::shared_ptr<proxy::Resolver> resolver;
};

class NetworkInterception {
 public:
  struct State;

  // Subscribes to the interception route and starts the interception task. Sends nothing.
  static NetworkInterception start(const boost::asio::any_io_executor& executor, InterceptionSetup setup);

  NetworkInterception(NetworkInterception&&) noexcept = default;
  NetworkInterception& operator=(NetworkInterception&&) noexcept = default;
  // Without close: cancels the tasks without waiting (each still answers its pause).
  ~NetworkInterception();

  // Cancels the interception and waits until every paused request has been answered. Never fails.
  boost::asio::awaitable<void> close();
  // The first recorded failure that blocks a navigation of `frame_id` (or of every frame); with
  // `fallback`, else the last failure recorded, if any.
  boost::asio::awaitable<std::optional<model::KestraneError>> error(const std::string& frame_id, bool fallback) const;

  std::string debug_string() const;

 private:
  NetworkInterception() = default;
  std::shared_ptr<State> state_;
  async::CancellationToken cancellation_;
  std::optional<async::JoinHandle<void>> task_;
};

}  // namespace kestrane::chromium::page
