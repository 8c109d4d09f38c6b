// Whether a network destination may be reached: the URL's own checks, then the addresses its host name
// resolves to. The caller brings the lookup (the system resolver on the blocking pool, or the proxy's
// resolver), so the same steps serve the capture URL check and request interception.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/url/url.hpp"
#include "browser/network/ip_address.hpp"
#include "browser/network/network_guard.hpp"
#include "model/result.hpp"

namespace kestrane::browser {

// A host name's addresses in the resolver's order, or the resolver's error text.
using HostLookup = base::Result<std::vector<IpAddress>, std::string>;
// Resolves a domain name with a port. Abandoning the wait (per-operation cancellation) must end it promptly.
using LookupHost = std::function<boost::asio::awaitable<HostLookup>(std::string host, std::uint16_t port)>;

// In this order, the first failure being the result:
// 1. guard.validate_url(url);
// 2. a host ("kestrane.navigation.host", "network URL must contain a host");
// 3. an IP-literal host: validate_address on that address, and no lookup;
// 4. the URL's port or its scheme's default ("kestrane.navigation.port", "network URL has no usable port");
// 5. `lookup` of the host name and port; its failure is "kestrane.navigation.dns",
//    "failed to resolve navigation host: " and the resolver's text;
// 6. guard.validate_resolved on the addresses in the resolver's order.
// `guard`, `url` and `lookup` must outlive the wait.
boost::asio::awaitable<model::Result<void>> validate_destination(const NetworkGuard& guard, const base::Url& url,
                                                                 const LookupHost& lookup);

}  // namespace kestrane::browser
