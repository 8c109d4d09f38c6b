// One DevTools connection: a WebSocket to a browser endpoint, its transport task, commands and events.
//
//   KESTRANE_CO_TRY_ASSIGN(CdpClient client, co_await CdpClient::connect(url));
//   auto version = co_await client.execute(GetVersionCommand{}, std::nullopt);
//   PageEvents page = client.page_events(session_id);
//   co_await client.close();
//
// Clones share the connection. Dropping the last clone without close cancels the transport task.
//
// Thread safety: every method of every clone may be called from any thread, concurrently with the
// others (close included); the transport task runs on its own strand of the connecting executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "chromium/transport/errors.hpp"
#include "chromium/transport/page_events.hpp"
#include "model/result.hpp"

namespace kestrane::async {
class Semaphore;
}

namespace kestrane::chromium {

inline constexpr std::uint64_t kProxyConnectionPermits = 32;

using Duration = std::chrono::nanoseconds;

inline constexpr std::uint64_t kMaxMessageBytes = 100663296;  // 96 MiB
inline constexpr std::size_t kOutboundCapacity = 256;
inline constexpr Duration kDefaultCommandTimeout = std::chrono::seconds(30);

// Deadlines of a connection. Fixed for every caller; tests shorten them through connect_with.
struct TransportSettings {
  Duration connect_timeout = std::chrono::seconds(10);
  Duration write_timeout = std::chrono::seconds(30);
  Duration close_timeout = std::chrono::seconds(5);
  Duration close_call_timeout = std::chrono::seconds(5);
  Duration no_wait_timeout = std::chrono::seconds(30);
  Duration command_timeout = kDefaultCommandTimeout;  // of command, execute and pipeline
};

namespace detail {
struct ClientInner;
}

// One command of a pipeline: sent without waiting for the replies of the ones before it.
struct PipelinedCommand {
  std::string method;
  base::json::Value params;
};

class CdpClient {
 public:
  // `url` is a browser-level "ws" or "wss" DevTools URL. Sends nothing on the new connection.
  static boost::asio::awaitable<model::Result<CdpClient>> connect(std::string url);
  static boost::asio::awaitable<model::Result<CdpClient>> connect_with(std::string url, TransportSettings settings);

  // Asks the transport task to close the connection and waits for it to end.
  boost::asio::awaitable<model::Result<void>> close() const;
  boost::asio::awaitable<model::Result<void>> close_with_timeout(Duration timeout) const;

  // The reply's "result" (null when absent), under the connection's command deadline (30 seconds).
  boost::asio::awaitable<model::Result<base::json::Value>> command(std::string method, base::json::Value params,
                                                                   std::optional<std::string> session_id) const;
  boost::asio::awaitable<model::Result<base::json::Value>> command_with_timeout(std::string method,
                                                                                base::json::Value params,
                                                                                std::optional<std::string> session_id,
                                                                                Duration timeout) const;
  // Queues every command in order before awaiting any reply (the browser handles one session's
  // commands in the order they arrive, so order is kept while the round trips overlap). Each has
  // the command deadline from the moment it was queued. The replies' "result" in order, or the
  // error of the first command, in order, that failed; the replies still awaited are then abandoned.
  boost::asio::awaitable<model::Result<std::vector<base::json::Value>>> pipeline(
      std::vector<PipelinedCommand> commands, std::optional<std::string> session_id) const;
  // Completes once the command is written and flushed; the browser's reply is ignored.
  boost::asio::awaitable<model::Result<void>> command_no_wait(std::string method, base::json::Value params,
                                                              std::optional<std::string> session_id) const;

  // Typed commands (typed_commands.hpp).
  template <class C>
  boost::asio::awaitable<model::Result<typename C::Result>> execute_with_timeout(const C& command,
                                                                                 std::optional<std::string> session_id,
                                                                                 Duration timeout) const {
    base::json::Value params = command.params();
    std::string method(C::kMethod);
    auto reply = co_await command_with_timeout(method, std::move(params), std::move(session_id), timeout);
    if (!reply) co_return base::err(std::move(reply).error());
    co_return decode<C>(reply.value());
  }
  // A typed command as one step of a pipeline, and the decoding of its reply.
  template <class C>
  static PipelinedCommand pipelined(const C& command) {
    return PipelinedCommand{std::string(C::kMethod), command.params()};
  }
  template <class C>
  static model::Result<typename C::Result> decode(const base::json::Value& reply) {
    auto decoded = C::read_result(reply);
    if (!decoded) return base::err(shape_error(C::kMethod, decoded.error().text()));
    return std::move(decoded).value();
  }
  template <class C>
  boost::asio::awaitable<model::Result<typename C::Result>> execute(const C& command,
                                                                    std::optional<std::string> session_id) const {
    return execute_with_timeout(command, std::move(session_id), command_timeout());
  }
  // The deadline of command, execute and pipeline.
  Duration command_timeout() const;

  // The page's six channels, routed under `session_id`.
  PageEvents page_events(std::string_view session_id) const;

  bool owned_browser() const;
  void set_owned_browser(bool owned) const;
  // The 32 permits shared by every guard-proxy connection of an owned browser.
  std::shared_ptr<async::Semaphore> proxy_connections() const;

  // Diagnostic text of the handle.
  std::string debug_string() const;

  static KestraneError shape_error(std::string_view method, std::string_view reader_text);

 private:
  explicit CdpClient(std::shared_ptr<detail::ClientInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<detail::ClientInner> inner_;
};

}  // namespace kestrane::chromium
