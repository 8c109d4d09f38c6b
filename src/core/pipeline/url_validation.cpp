#include "core/pipeline/url_validation.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/url/percent_encoding.hpp"
#include "chromium/managed/cache.hpp"
#include "core/runtime/blocking.hpp"

namespace kestrane::core::pipeline {

namespace {

using model::KestraneError;

KestraneError dns_error(std::string message) {
  return KestraneError("kestrane.navigation.dns", model::ErrorStage::Navigation, std::move(message));
}

KestraneError file_root_error(std::string message) {
  return KestraneError("kestrane.input.file_root", model::ErrorStage::Validation, std::move(message));
}

std::optional<browser::IpAddress> literal_address(const base::Url& url) {
  const auto& host = url.host_record();
  if (!host) return std::nullopt;
  if (host->kind == base::HostKind::Ipv4) return browser::IpAddress::v4(host->ipv4);
  if (host->kind == base::HostKind::Ipv6) return browser::IpAddress::v6(host->ipv6);
  return std::nullopt;
}

struct CanonicalFile {
  std::optional<std::string> path;  // the canonical file, when it resolved
  std::string error;                // why it did not
  bool admitted = false;
};

// One blocking job: the file, then each root in order, so a dropped wait discards it whole.
CanonicalFile canonicalise_under_roots(const std::string& native, const std::vector<std::string>& roots) {
  CanonicalFile out;
  auto canonical = chromium::managed::canonical_path(native);
  if (!canonical) {
    out.error = chromium::managed::io_error_text(canonical.error());
    return out;
  }
  out.path = *canonical;
  for (const auto& root : roots) {
    auto canonical_root = chromium::managed::canonical_path(root);
    if (!canonical_root) continue;
    if (chromium::managed::path_within(*canonical_root, *out.path)) {
      out.admitted = true;
      break;
    }
  }
  return out;
}

}  // namespace

base::Result<std::vector<browser::IpAddress>, std::string> resolve_with_system(const std::string& host,
                                                                               std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(::gai_strerror(rc));
    return base::err(std::move(text));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<browser::IpAddress> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      std::array<std::uint8_t, 4> octets{};
      std::memcpy(octets.data(), &in->sin_addr, 4);
      out.push_back(browser::IpAddress::v4(octets));
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      std::array<std::uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), &in6->sin6_addr, 16);
      out.push_back(browser::IpAddress::v6(bytes));
    }
  }
  return out;
}

boost::asio::awaitable<model::Result<void>> validate_capture_url(const browser::NetworkGuard& guard,
                                                                 const base::Url& url,
                                                                 const std::vector<model::PortablePath>& roots,
                                                                 NameResolver resolver) {
  const std::string& scheme = url.scheme();
  if (scheme == "http" || scheme == "https") co_return co_await validate_network_url(guard, url, std::move(resolver));
  if (scheme == "file") co_return co_await validate_file_resource(url, roots);
  co_return base::err(KestraneError("kestrane.navigation.scheme", model::ErrorStage::Navigation,
                                    fmt::format("capture URL scheme `{}` is blocked", scheme)));
}

boost::asio::awaitable<model::Result<void>> validate_network_url(const browser::NetworkGuard& guard,
                                                                 const base::Url& url, NameResolver resolver) {
  KESTRANE_CO_TRY(guard.validate_url(url));
  if (auto address = literal_address(url)) co_return guard.validate_address(url, *address);
  const auto port = url.port_or_default();
  if (!port) {
    co_return base::err(
        KestraneError("kestrane.navigation.port", model::ErrorStage::Navigation, "network URL has no usable port"));
  }
  auto job = [resolver = std::move(resolver), host = url.hostname(), port = *port] { return resolver(host, port); };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) co_return base::err(dns_error("failed to resolve navigation host: background task failed"));
  auto resolved = std::move(*joined);
  if (!resolved) co_return base::err(dns_error(fmt::format("failed to resolve navigation host: {}", resolved.error())));
  if (resolved->empty()) co_return base::err(dns_error("network host resolved to no addresses"));
  for (const auto& address : *resolved) KESTRANE_CO_TRY(guard.validate_address(url, address));
  co_return model::Result<void>{};
}

std::optional<std::string> file_url_to_native_path(const base::Url& url) {
  if (url.has_opaque_path()) return std::nullopt;
  if (const auto& host = url.host_record()) {
    if (host->kind == base::HostKind::Ipv4 || host->kind == base::HostKind::Ipv6) return std::nullopt;
    if (!host->text.empty() && host->text != "localhost") return std::nullopt;
  }
  const auto& segments = url.path_segments();
  if (segments.empty()) return std::nullopt;
  std::string path;
  for (const auto& segment : segments) {
    std::string decoded = base::percent_decode(segment);
    if (decoded.find('/') != std::string::npos || decoded.find('\0') != std::string::npos) return std::nullopt;
    path += '/';
    path += decoded;
  }
  return path;
}

boost::asio::awaitable<model::Result<void>> validate_file_resource(const base::Url& url,
                                                                   const std::vector<model::PortablePath>& roots) {
  auto native = file_url_to_native_path(url);
  if (!native) co_return base::err(file_root_error("resource file URL cannot be converted to a native path"));
  std::vector<std::string> root_texts;
  root_texts.reserve(roots.size());
  for (const auto& root : roots) root_texts.push_back(root.str());
  auto job = [native = std::move(*native), roots = std::move(root_texts)] {
    return canonicalise_under_roots(native, roots);
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) co_return base::err(file_root_error("resource file path cannot be resolved: background task failed"));
  const CanonicalFile& file = *joined;
  if (!file.path) co_return base::err(file_root_error("resource file path cannot be resolved: " + file.error));
  if (!file.admitted) co_return base::err(file_root_error("resource file path is outside the configured roots"));
  co_return model::Result<void>{};
}

}  // namespace kestrane::core::pipeline
