/*
 * Checks capture and resource URLs before they are loaded, and reads admitted local files. HTTP
 * and HTTPS URLs go to the browser's destination check, with a host lookup that runs the system
 * resolver on the blocking pool. File URLs become a native path that is canonicalised and admitted
 * only inside a configured root, and any other scheme is refused. read_file_resource repeats that
 * admission, reads the canonical path with a byte bound, and returns the bytes as a loaded
 * resource with status 200. A blocking job that cannot run becomes an error result.
 */
#include "core/pipeline/url_validation.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "async/blocking.hpp"
#include "base/posix/error.hpp"
#include "base/posix/path.hpp"
#include "base/url/percent_encoding.hpp"
#include "browser/body_stream.hpp"
#include "browser/network/destination.hpp"

namespace kestrane::core::pipeline {

namespace {

using model::KestraneError;

// A path with admitted false means the file resolved but lies outside every root. No path means
// `error` holds the OS error text.
struct CanonicalFile {
  std::optional<std::string> path;  // the canonical file, when it resolved
  std::string error;                // why it did not
  bool admitted = false;
};

// One blocking job: the file, then each root in order, so a dropped wait discards it whole.
CanonicalFile canonicalise_under_roots(const std::string& native, const std::vector<std::string>& roots) {
  CanonicalFile out;
  // The file is canonicalised before any root, so its resolved path, not the URL text, is what
  // gets compared.
  auto canonical = base::posix::canonical_path(native);
  if (!canonical) {
    out.error = base::posix::os_error_text(canonical.error());
    return out;
  }
  out.path = *canonical;
  // A root that fails to canonicalise is skipped rather than failing the check, and the first root
  // that contains the file admits it.
  for (const auto& root : roots) {
    auto canonical_root = base::posix::canonical_path(root);
    if (!canonical_root) continue;
    if (base::posix::path_within(*canonical_root, *out.path)) {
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
  // AF_UNSPEC asks for both IPv4 and IPv6 answers; SOCK_STREAM keeps one entry per address instead
  // of one per socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the reason is in errno; other codes have their own text from gai_strerror.
    std::string text = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(::gai_strerror(rc));
    return base::err(std::move(text));
  }
  // From here the list is owned, so it is freed on every return path.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<browser::IpAddress> out;
  // Addresses of other families are skipped, so a successful lookup can still return an empty
  // list.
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
  const std::string_view scheme = url.scheme();
  // The scheme picks the check: http and https go through the network guard, file through the
  // roots.
  if (scheme == "http" || scheme == "https") co_return co_await validate_network_url(guard, url, std::move(resolver));
  if (scheme == "file") co_return co_await validate_file_resource(url, roots);
  co_return base::err(
      KestraneError("kestrane.navigation.scheme", fmt::format("capture URL scheme `{}` is blocked", scheme)));
}

boost::asio::awaitable<model::Result<void>> validate_network_url(const browser::NetworkGuard& guard,
                                                                 const base::Url& url, NameResolver resolver) {
  // The system resolver blocks: it runs on the blocking pool, and a pool that cannot run it is a failed lookup.
  const browser::LookupHost lookup = [resolver = std::move(resolver)](
                                         std::string host,
                                         std::uint16_t port) -> boost::asio::awaitable<browser::HostLookup> {
    // Each blocking job gets its own copies of the resolver and host.
    auto job = [resolver, host = std::move(host), port] { return resolver(host, port); };
    auto joined = co_await async::run_blocking(std::move(job));
    // A job the pool could not complete counts as a failed lookup with this text.
    if (!joined) co_return base::err(std::string("background task failed"));
    co_return std::move(*joined);
  };
  co_return co_await browser::validate_destination(guard, url, lookup);
}

std::optional<std::string> file_url_to_native_path(const base::Url& url) {
  // Refuses anything that cannot name a local absolute path: opaque paths, IP-literal hosts, any
  // host other than empty or "localhost", and an empty segment list.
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

namespace {

// The canonical path of the URL's file when it lies under one of `roots`.
boost::asio::awaitable<model::Result<std::string>> admitted_file(const base::Url& url,
                                                                 const std::vector<model::PortablePath>& roots) {
  auto native = file_url_to_native_path(url);
  // A URL that cannot be converted is reported under the same code as a path outside the roots.
  if (!native)
    co_return base::err(
        KestraneError("kestrane.input.file_root", "resource file URL cannot be converted to a native path"));
  // Roots are copied to plain strings so the blocking job owns everything it reads.
  std::vector<std::string> root_texts;
  root_texts.reserve(roots.size());
  for (const auto& root : roots) root_texts.push_back(root.str());
  auto job = [native = std::move(*native), roots = std::move(root_texts)] {
    return canonicalise_under_roots(native, roots);
  };
  auto joined = co_await async::run_blocking(std::move(job));
  if (!joined)
    co_return base::err(
        KestraneError("kestrane.input.file_root", "resource file path cannot be resolved: background task failed"));
  CanonicalFile& file = *joined;
  // No path means canonicalisation failed, and the OS error text is appended.
  if (!file.path)
    co_return base::err(
        KestraneError("kestrane.input.file_root", "resource file path cannot be resolved: " + file.error));
  if (!file.admitted)
    co_return base::err(
        KestraneError("kestrane.input.file_root", "resource file path is outside the configured roots"));
  co_return std::move(*file.path);
}

KestraneError file_read_error(const std::string& what, int error) {
  return KestraneError("kestrane.resource.load",
                       "local resource file could not be read: " + what + " " + base::posix::os_error_text(error));
}

struct FileBytes {
  std::vector<std::uint8_t> bytes;
  std::optional<KestraneError> error;
};

// Reads the canonical file without following a link that appeared since it was checked; a file larger than
// `byte_limit` is refused from its size, before any byte is read.
FileBytes read_file_bounded(const std::string& path, std::uint64_t byte_limit) {
  FileBytes out;
  // O_NOFOLLOW makes open fail when the last component is a symbolic link. fstat on the open
  // descriptor then checks the very file that was opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    out.error = file_read_error("open", errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.error = file_read_error("stat", errno);
  } else if (!S_ISREG(st.st_mode)) {
    out.error = KestraneError("kestrane.resource.load", "local resource file is not a regular file");
  } else if (static_cast<std::uint64_t>(st.st_size) > byte_limit) {
    out.error = KestraneError::limit("kestrane.resource.limit",
                                     "declared resource body length exceeds the configured byte limit",
                                     static_cast<std::uint64_t>(st.st_size), byte_limit);
  } else {
    // Read one byte past the limit so a file that grew since fstat is still refused.
    std::uint8_t buffer[65536];
    // Reads in 64 KiB chunks until end of file and retries a read interrupted by a signal. On
    // error the bytes read so far stay, but the caller discards them.
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.error = file_read_error("read", errno);
        break;
      }
      if (n == 0) break;
      out.bytes.insert(out.bytes.end(), buffer, buffer + n);
      if (out.bytes.size() > byte_limit) {
        out.error = KestraneError::limit("kestrane.resource.limit",
                                         "declared resource body length exceeds the configured byte limit",
                                         out.bytes.size(), byte_limit);
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

boost::asio::awaitable<model::Result<void>> validate_file_resource(const base::Url& url,
                                                                   const std::vector<model::PortablePath>& roots) {
  // Only admission is checked; the canonical path is dropped and nothing is read.
  KESTRANE_CO_TRY(co_await admitted_file(url, roots));
  co_return model::Result<void>{};
}

boost::asio::awaitable<model::Result<browser::LoadedResource>> read_file_resource(
    const base::Url& url, const std::vector<model::PortablePath>& roots, std::uint64_t byte_limit) {
  KESTRANE_CO_TRY_ASSIGN(std::string path, co_await admitted_file(url, roots));
  auto job = [path = std::move(path), byte_limit] { return read_file_bounded(path, byte_limit); };
  auto joined = co_await async::run_blocking(std::move(job));
  // A job the blocking pool cannot run fails as a load error.
  if (!joined)
    co_return base::err(
        KestraneError("kestrane.resource.load", "local resource file could not be read: background task failed"));
  if (joined->error) co_return base::err(std::move(*joined->error));
  browser::LoadedResource loaded;
  // The whole body goes into a single buffered chunk, and length_hint is its exact size. The
  // source LocalFileRead tells this provenance apart from a fetch.
  loaded.length_hint = joined->bytes.size();
  loaded.url = url.href();
  loaded.status = 200;
  loaded.source = model::ResourceRetrievalSource::LocalFileRead;
  auto body = std::make_unique<browser::BufferedBodyStream>();
  body->push(browser::ByteChunk(std::move(joined->bytes)));
  loaded.body = std::move(body);
  co_return loaded;
}

}  // namespace kestrane::core::pipeline
