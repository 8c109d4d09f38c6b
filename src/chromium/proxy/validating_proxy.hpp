// ValidatingProxy: the loopback HTTP proxy through which one page's browser context reaches the network.
//
// It listens on 127.0.0.1 (port chosen by the system), refuses everything with 403 until a policy is
// installed, and then, for each connection, resolves the destination itself, checks every resolved
// address against the NetworkGuard and connects only to addresses that passed (CONNECT tunnels and
// absolute-form HTTP requests, one request per connection). At most 32 connections are served at once
// across every proxy of one browser connection: the permits come from the DevTools client.
//
//   KESTRANE_CO_TRY_ASSIGN(ValidatingProxy proxy, co_await ValidatingProxy::start(client.proxy_connections()));
//   ... "proxyServer": "http://" + proxy.address_text() ...
//   co_await proxy.set_guard(guard);
//   co_await proxy.close();
//
// Policy: Pending -> Guarded (set_guard, ensure_standard_guard) -> DenyAll (final). deny_all also ends
// every open connection and refuses every later one.
//
// Thread safety: the policy operations may be called from any task at once (they take the proxy's
// own read-write lock); `close` and destruction belong to the owner alone. The accept loop and the
// connection tasks run on the runtime that was current at `start`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/url/url.hpp"
#include "browser/network/network_guard.hpp"
#include "model/result.hpp"

namespace kestrane::async {
class Semaphore;
}

namespace kestrane::chromium::proxy {

class Resolver;
class Connector;

struct PolicyPending {};
struct PolicyGuarded {
  browser::NetworkGuard guard;
};
struct PolicyDenyAll {};

// Why the proxy could not carry a request: the browser only sees the proxy's answer (an error status
// or a closed connection), never the reason behind it.
struct ProxyRefusal {
  // "connection refused", "destination unreachable", "connection timed out", "connection failed", or
  // the refusal's own message for a policy or name resolution failure.
  std::string reason;
  model::KestraneError error;
};
using ProxyPolicy = std::variant<PolicyPending, PolicyGuarded, PolicyDenyAll>;

// "Pending", "Guarded { policy: standard, initial_host: Some(\"a\"), initial_loopback: false,
// custom_networks: [] }", "DenyAll"
std::string debug_string(const ProxyPolicy& policy);

// How the proxy reaches the network, and its waits. Defaults are the product's; tests shorten the
// waits and inject a resolver and connector.
struct ProxyOptions {
  std::shared_ptr<Resolver> resolver;    // null: the system resolver
  std::shared_ptr<Connector> connector;  // null: plain TCP
  std::chrono::nanoseconds admission_wait = std::chrono::seconds(10);
  std::chrono::nanoseconds head_deadline = std::chrono::seconds(10);
  std::chrono::nanoseconds resolve_deadline = std::chrono::seconds(10);
  std::chrono::nanoseconds connect_budget = std::chrono::seconds(10);
};

class ValidatingProxy {
 public:
  // Fails with "kestrane.navigation.proxy" when the listener cannot be bound or its address read.
  static boost::asio::awaitable<model::Result<ValidatingProxy>> start(std::shared_ptr<async::Semaphore> permits,
                                                                      ProxyOptions options = {});

  ValidatingProxy(ValidatingProxy&&) noexcept;
  ValidatingProxy& operator=(ValidatingProxy&&) noexcept;
  ValidatingProxy(const ValidatingProxy&) = delete;
  ValidatingProxy& operator=(const ValidatingProxy&) = delete;
  // Without close: stops traffic and the accept loop without waiting.
  ~ValidatingProxy();

  // 127.0.0.1 and the bound port.
  const std::string& host() const;
  std::uint16_t port() const;
  // "127.0.0.1:PORT"
  std::string address_text() const;

  // Installs `guard` unless the proxy denies all traffic.
  boost::asio::awaitable<void> set_guard(browser::NetworkGuard guard) const;
  // Installs the standard guard for `url` while no policy is set; later calls change nothing.
  boost::asio::awaitable<model::Result<void>> ensure_standard_guard(const base::Url& url) const;
  // Denies every later request and ends every open connection.
  boost::asio::awaitable<void> deny_all() const;
  // Stops the proxy and waits for every connection task to end. Later calls return at once.
  boost::asio::awaitable<void> close();

  // A copy of the current policy.
  boost::asio::awaitable<ProxyPolicy> policy() const;
  // The destinations of connections refused while denying all traffic, in arrival order, taken out of
  // the record (nullopt for a connection that sent no readable request head).
  std::vector<std::optional<std::string>> take_denied_attempts() const;
  // Why the latest request to `url` (tunnels: to its host and port) could not be carried, unless a
  // later one to the same destination was.
  std::optional<ProxyRefusal> refusal_for(const base::Url& url) const;

  std::string debug_string() const;

  struct Impl;

 private:
  explicit ValidatingProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrane::chromium::proxy
