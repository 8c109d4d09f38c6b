#include "browser/doctor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>

#include "base/posix/io_kind.hpp"
#include "base/posix/random.hpp"
#include "base/utf8.hpp"
#include "collector_protocol/negotiation.hpp"

namespace kestrane::browser {

model::CapabilityCheck unprobed_capability_check() {
  model::CapabilityCheck c;
  c.host_version = std::string(kHostVersionText);
  return c;
}

std::pair<model::CapabilityCheck, std::optional<model::KestraneError>> capability_check(
    const collector_protocol::CollectorHandshake& handshake) {
  model::CapabilityCheck c = unprobed_capability_check();
  for (auto cap : handshake.available_capabilities.members())
    c.capabilities.emplace_back(collector_protocol::wire_name(cap));
  for (auto cap : handshake.requested_capabilities.minus(handshake.available_capabilities).members()) {
    c.missing_capabilities.emplace_back(collector_protocol::wire_name(cap));
  }
  c.peer_version = std::to_string(handshake.protocol.major) + "." + std::to_string(handshake.protocol.minor);
  auto negotiated = collector_protocol::negotiate_protocol(handshake, collector_protocol::kHostProtocolMajor,
                                                           collector_protocol::kHostProtocolMinor,
                                                           collector_protocol::kProbeChunkLimit);
  c.compatible = negotiated.has_value();
  if (!negotiated) return {std::move(c), std::move(negotiated).error()};
  return {std::move(c), std::nullopt};
}

model::OutputCapability check_output_directory() {
  model::OutputCapability out;
  std::string directory = ".";
  char buffer[PATH_MAX];
  bool have_cwd = ::getcwd(buffer, sizeof buffer) != nullptr;
  if (have_cwd && base::is_utf8(buffer)) directory = buffer;
  out.directory = directory;
  auto fail = [&](std::uint32_t kind) {
    out.reason_code = "kestrane.output." + std::to_string(kind);
    return out;
  };
  std::string used = directory;
  if (!used.starts_with("/")) {
    if (!have_cwd) return fail(base::posix::io_error_kind(errno));
    used = (std::filesystem::path(buffer) / used).string();
  }
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (attempt == 65536) return fail(12);  // "too many temporary files exist"
    auto suffix = base::posix::random_name(6);
    if (!suffix) return fail(base::posix::io_error_kind(suffix.error()));
    std::string path = (std::filesystem::path(used) / (".kestrane-doctor-" + *suffix)).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path.c_str());
      out.writable = out.atomic_create = out.atomic_replace = true;
      return out;
    }
    if (errno != EEXIST) return fail(base::posix::io_error_kind(errno));
  }
}

}  // namespace kestrane::browser
