// The backend's doctor: which browser would be used, whether it runs the in-page collector, which
// managed builds are installed, and whether the working directory takes new files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "base/posix/random.hpp"
#include "base/utf8.hpp"
#include "chromium/backend/backend.hpp"
#include "chromium/backend/doctor.hpp"
#include "chromium/managed/cache.hpp"
#include "chromium/managed/manager.hpp"
#include "chromium/remote/remote.hpp"
#include "chromium/page/collector_host.hpp"
#include "model/id/capture_id.hpp"
#include "collector_protocol/negotiation.hpp"

namespace kestrane::chromium {

namespace asio = boost::asio;
using model::BrowserInfo;
using model::KestraneError;
using model::request::BrowserSpec;

model::RecoveryAction recovery_action(const KestraneError& error) {
  return model::RecoveryAction{error.code.str(), error.message, "", {}};
}

std::uint32_t io_error_kind(int error_number) {
  switch (error_number) {
    case ENOENT: return 0;
    case EPERM:
    case EACCES: return 1;
    case ECONNREFUSED: return 2;
    case ECONNRESET: return 3;
    case EHOSTUNREACH: return 4;
    case ENETUNREACH: return 5;
    case ECONNABORTED: return 6;
    case ENOTCONN: return 7;
    case EADDRINUSE: return 8;
    case EADDRNOTAVAIL: return 9;
    case ENETDOWN: return 10;
    case EPIPE: return 11;
    case EEXIST: return 12;
    case EAGAIN: return 13;
    case ENOTDIR: return 14;
    case EISDIR: return 15;
    case ENOTEMPTY: return 16;
    case EROFS: return 17;
    case ELOOP: return 18;
    case ESTALE: return 19;
    case EINVAL: return 20;
    case ETIMEDOUT: return 22;
    case ENOSPC: return 24;
    case ESPIPE: return 25;
    case EDQUOT: return 26;
    case EFBIG: return 27;
    case EBUSY: return 28;
    case ETXTBSY: return 29;
    case EDEADLK: return 30;
    case EXDEV: return 31;
    case EMLINK: return 32;
    case ENAMETOOLONG: return 33;
    case E2BIG: return 34;
    case EINTR: return 35;
    case ENOSYS:
    case EOPNOTSUPP: return 36;
    case ENOMEM: return 38;
    case EINPROGRESS: return 39;
    default: return 41;
  }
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
    if (!have_cwd) return fail(io_error_kind(errno));
    used = (std::filesystem::path(buffer) / used).string();
  }
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (attempt == 65536) return fail(12);  // "too many temporary files exist"
    auto suffix = base::posix::random_name(6);
    if (!suffix) return fail(io_error_kind(suffix.error()));
    std::string path = (std::filesystem::path(used) / (".kestrane-doctor-" + *suffix)).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path.c_str());
      out.writable = out.atomic_create = out.atomic_replace = true;
      return out;
    }
    if (errno != EEXIST) return fail(io_error_kind(errno));
  }
}

namespace {

struct DiscoveryStep {
  std::vector<model::BrowserCandidate> candidates;
  std::vector<KestraneError> errors;
  std::optional<BrowserInfo> selected;
};

}  // namespace

asio::awaitable<model::Result<model::CapabilityCheck>> ChromiumBackend::probe_collector(const BrowserSpec& selection) {
  browser::BrowserAcquireRequest request;
  request.capture_id = model::CaptureId::generate(std::chrono::system_clock::now()).str();
  request.browser = selection;
  request.headless = true;
  async::CancellationToken never;
  KESTRANE_CO_TRY_ASSIGN(ChromiumBrowserLease lease, co_await acquire_lease(request, never));
  browser::BrowserContextRequest probe_page;
  probe_page.maximum_frames = 1;
  probe_page.resource_limits = {64ull << 20, 512ull << 20};
  KESTRANE_CO_TRY_ASSIGN(std::unique_ptr<page::ChromiumPage> page, co_await lease.create_page(probe_page));
  model::CaptureId handshake_id = model::CaptureId::generate(std::chrono::system_clock::now());
  std::string session = page->session_id();
  auto handshake = co_await page::probe_collector_handshake(*page, std::move(session), std::move(handshake_id),
                                                            collector_protocol::kProbeChunkLimit);
  auto closed = co_await page::ChromiumPage::close(std::move(page));
  if (!handshake) co_return base::err(std::move(handshake).error());
  if (!closed) co_return base::err(std::move(closed).error());
  const collector_protocol::CollectorHandshake& peer = handshake.value();
  model::CapabilityCheck check;
  check.host_version = "1.5";
  check.compatible = collector_protocol::negotiate_protocol(peer, collector_protocol::kHostProtocolMajor, collector_protocol::kHostProtocolMinor,
                                                  collector_protocol::kProbeChunkLimit)
                         .has_value();
  check.peer_version = std::to_string(peer.protocol.major) + "." + std::to_string(peer.protocol.minor);
  for (auto capability : peer.available_capabilities.members()) {
    check.capabilities.emplace_back(collector_protocol::wire_name(capability));
  }
  for (auto capability : peer.requested_capabilities.minus(peer.available_capabilities).members()) {
    check.missing_capabilities.emplace_back(collector_protocol::wire_name(capability));
  }
  co_return check;
}

browser::Task<model::BrowserDoctorReport> ChromiumBackend::doctor(const BrowserSpec& selection) {
  model::BrowserDoctorReport report;
  managed::ManagedBrowserManager manager(options_.cache_dir, options_.catalog, options_.connector);

  DiscoveryStep step;
  switch (selection.kind()) {
    case BrowserSpec::Kind::Auto: {
      DiscoveryResult found = co_await options_.discovery.discover(&manager);
      step = {std::move(found.candidates), std::move(found.errors), std::move(found.selected)};
      break;
    }
    case BrowserSpec::Kind::Executable: {
      ChromiumDiscovery discovery;
      discovery.explicit_path = *selection.executable_path();
      discovery.system_locations = options_.discovery.system_locations;
      DiscoveryResult found = co_await discovery.discover(nullptr);
      step = {std::move(found.candidates), std::move(found.errors), std::move(found.selected)};
      break;
    }
    case BrowserSpec::Kind::Remote: {
      auto attached = co_await remote::connect_remote_browser(*selection.remote_endpoint());
      if (!attached) {
        step.errors.push_back(std::move(attached).error());
        break;
      }
      auto closed = co_await attached.value().client.close();
      if (!closed) {
        step.errors.push_back(std::move(closed).error());
        break;
      }
      model::BrowserCandidate candidate;
      candidate.browser = attached.value().info;
      candidate.state = model::BrowserCandidateState::Selected;
      candidate.reason_code = "kestrane.browser.remote";
      step.selected = candidate.browser;
      step.candidates.push_back(std::move(candidate));
      break;
    }
  }
  report.selected = step.selected;
  report.candidates = std::move(step.candidates);
  for (const auto& error : step.errors) report.recovery.push_back(recovery_action(error));

  report.collector.host_version = "1.5";
  if (report.selected) {
    auto probed = co_await probe_collector(selection);
    if (probed) {
      report.collector = std::move(probed).value();
    } else {
      report.recovery.push_back(recovery_action(probed.error()));
    }
  }

  auto installed = co_await manager.installed();
  if (installed) {
    for (const auto& info : installed.value()) {
      if (info.revision) report.managed_cache.installed_revisions.push_back(*info.revision);
    }
  } else {
    report.recovery.push_back(recovery_action(installed.error()));
  }
  report.managed_cache.cache_dir = options_.cache_dir;
  if (report.selected && report.selected->source == model::BrowserSource::Managed) {
    report.managed_cache.selected_revision = report.selected->revision;
  }
  report.managed_cache.catalog_version = options_.catalog->version;

  report.output = check_output_directory();
  report.network = model::NetworkPolicySummary{"standard", true, false, true};
  report.ready = report.selected.has_value() && report.collector.compatible && report.output.writable;
  co_return report;
}

}  // namespace kestrane::chromium
