// NetworkActivity: the requests of one page that are in flight and when that set last changed, kept by
// a task that follows the page's activity route; settling waits on it.
//
//   NetworkActivity activity = NetworkActivity::start(executor, page.channels(), page_session_id);
//   KESTRANE_CO_TRY_ASSIGN(std::uint32_t left, co_await activity.wait_for_quiet(500ms));
//   co_await activity.close();
//
// Event streams and WebSockets, and data: and blob: loads, are never counted: they would keep a page
// from ever becoming idle. A request id counts once, also across redirects. When the page's main frame
// commits a new document, the requests of earlier documents are forgotten: the browser does not always
// report the end of a request whose document went away (a favicon, a long poll). The tracker follows
// every session routed to the page, so the fetches of its frames and dedicated workers count too.
//
// Thread safety: the waits and `in_flight` may be called from any task at once; `close` and destruction
// belong to the owner. The task runs on the executor given to `start`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "chromium/transport/client.hpp"
#include "model/result.hpp"

namespace kestrane::chromium::page {

// How long one request may hold the page back without finishing: after this long in flight it counts as
// stalled (a long poll, a server that never ends its answer) and settling stops waiting for it.
inline constexpr std::chrono::seconds kRequestStall{10};
// How long settling waits for a dedicated worker to run its script's top level: a viewer's worker may
// parse megabytes of script for seconds before it asks for the document (far longer on a loaded machine).
inline constexpr std::chrono::seconds kWorkerStart{60};

// The in-flight count as 32 bits, or "kestrane.readiness.request_count".
model::Result<std::uint32_t> request_count(std::uint64_t size);

// A paused response that never ends (an event stream or a WebSocket): interception lets it through.
bool is_long_lived_response(const base::json::Value& params);

class NetworkActivity {
 public:
  struct Shared;

  // `page_session_id` is the page's own session: only its main frame's commits replace the document.
  static NetworkActivity start(const boost::asio::any_io_executor& executor, const EventChannels& channels,
                               std::string page_session_id);

  NetworkActivity(NetworkActivity&&) noexcept = default;
  NetworkActivity& operator=(NetworkActivity&&) noexcept = default;
  // Without close: cancels the task and aborts it without waiting.
  ~NetworkActivity();

  // The in-flight count once the set has not changed for `window` (measured from its last change).
  boost::asio::awaitable<model::Result<std::uint32_t>> wait_for_quiet(std::chrono::nanoseconds window) const;
  // Like wait_for_quiet, and also until no request started less than `stall` ago is still in flight: a
  // late fetch that outlasts the quiet window (a viewer's worker loading its document) is awaited, one
  // that never ends holds the page back for `stall` at most. A dedicated worker's script counts until the
  // worker has run it, for kWorkerStart at most. The whole wait lasts `stall` at most (or until the
  // starting workers' bound), so traffic that never stops changing (polling) cannot hold the page either.
  boost::asio::awaitable<model::Result<std::uint32_t>> wait_for_settled(std::chrono::nanoseconds window,
                                                                        std::chrono::nanoseconds stall) const;
  // Returns once nothing is in flight and the set has not changed for `window`.
  boost::asio::awaitable<model::Result<void>> wait_for_idle(std::chrono::nanoseconds window) const;
  boost::asio::awaitable<model::Result<std::uint32_t>> in_flight() const;
  // How many documents the page's main frame has committed since tracking began.
  std::uint64_t main_documents() const;
  // Returns once the main frame has committed more than `seen` documents. A failed tracker never
  // returns here: the waits that read the set report its error.
  boost::asio::awaitable<void> wait_for_main_document(std::uint64_t seen) const;
  // Stops the task and waits for it; later calls return at once.
  boost::asio::awaitable<void> close() const;

  std::string debug_string() const;

 private:
  NetworkActivity() = default;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kestrane::chromium::page
