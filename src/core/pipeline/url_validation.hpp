// Checks of the capture URL and of every resource URL the pipeline fetches or reads itself: network
// URLs against the request's NetworkGuard with every resolved address checked, file URLs
// canonicalised and held to the allowed file roots. Name resolution and canonicalisation run on the
// blocking pool; nothing is kept between calls. A dropped wait leaves the blocking job to finish on
// its own and discards its result.
//
// Thread safety: free functions, callable from any runtime thread; the resolver must be callable
// from a blocking-pool thread.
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
#include "browser/records.hpp"
#include "model/path/portable_path.hpp"
#include "model/result.hpp"

namespace kestrane::core::pipeline {

// Every address `host` resolves to with `port`, in the resolver's order, or the resolver's error
// text. Blocking.
using NameResolver = std::function<base::Result<std::vector<browser::IpAddress>, std::string>(const std::string& host,
                                                                                              std::uint16_t port)>;

// The operating system's resolver (getaddrinfo).
base::Result<std::vector<browser::IpAddress>, std::string> resolve_with_system(const std::string& host,
                                                                               std::uint16_t port);

// http/https go to validate_network_url, file to validate_file_resource; any other scheme is
// "kestrane.navigation.scheme".
boost::asio::awaitable<model::Result<void>> validate_capture_url(const browser::NetworkGuard& guard,
                                                                 const base::Url& url,
                                                                 const std::vector<model::PortablePath>& roots,
                                                                 NameResolver resolver = resolve_with_system);

// The guard's URL check; an IP-literal host is checked as that address without resolution; a name
// is resolved with its port and every address must pass.
boost::asio::awaitable<model::Result<void>> validate_network_url(const browser::NetworkGuard& guard,
                                                                 const base::Url& url,
                                                                 NameResolver resolver = resolve_with_system);

// The native path of a file URL with no host or the host "localhost", or nothing when the URL does
// not name one (IP or other host, opaque path, a segment decoding to "/" or NUL).
std::optional<std::string> file_url_to_native_path(const base::Url& url);

// The URL's file, canonicalised (links resolved, it must exist), must lie under one of `roots`
// (each canonicalised the same way; roots that cannot be are skipped). An empty list refuses all.
boost::asio::awaitable<model::Result<void>> validate_file_resource(const base::Url& url,
                                                                   const std::vector<model::PortablePath>& roots);

// The file of a `file:` resource, admitted as validate_file_resource admits it and read by this process: the
// browser will not fetch a file for us and the observer never keeps its body. The canonical path is read
// (a link swapped in since the check is refused) and a file above `byte_limit` is refused by its size.
boost::asio::awaitable<model::Result<browser::LoadedResource>> read_file_resource(
    const base::Url& url, const std::vector<model::PortablePath>& roots, std::uint64_t byte_limit);

}  // namespace kestrane::core::pipeline
