/*
 * Implements validate_destination. The guard's URL checks run first. An IP-literal host is judged
 * directly, with no lookup. Any other host needs a port, and the caller's lookup result goes
 * through validate_resolved.
 */
#include "browser/network/destination.hpp"

#include <optional>
#include <utility>

#include "model/error/error.hpp"

namespace kestrane::browser {

using model::KestraneError;

boost::asio::awaitable<model::Result<void>> validate_destination(const NetworkGuard& guard, const base::Url& url,
                                                                 const LookupHost& lookup) {
  // Rejects a scheme other than http or https before any lookup starts.
  KESTRANE_CO_TRY(guard.validate_url(url));
  if (!url.has_host())
    co_return base::err(KestraneError("kestrane.navigation.host", "network URL must contain a host"));
  const base::Host& host = *url.host_record();
  if (host.kind == base::HostKind::Ipv4) co_return guard.validate_address(url, IpAddress::v4(host.ipv4));
  if (host.kind == base::HostKind::Ipv6) co_return guard.validate_address(url, IpAddress::v6(host.ipv6));
  // The port is needed only for the lookup, so an IP literal never fails on it.
  const std::optional<std::uint16_t> port = url.port_or_default();
  if (!port) co_return base::err(KestraneError("kestrane.navigation.port", "network URL has no usable port"));
  HostLookup resolved = co_await lookup(url.hostname(), *port);
  if (!resolved) {
    co_return base::err(
        KestraneError("kestrane.navigation.dns", "failed to resolve navigation host: " + resolved.error()));
  }
  // An empty address list fails here too, because validate_resolved refuses it.
  co_return guard.validate_resolved(url, *resolved);
}

}  // namespace kestrane::browser
