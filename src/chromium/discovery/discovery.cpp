/*
 * Finds the Chromium-family browsers this machine can run and checks each one by running it with
 * --version. `run` takes candidates in a fixed order, skipping paths it has already seen: the
 * explicit path, then the managed listing, then fixed system paths and PATH names.
 * `push_probed_candidate` sends each path through a Prober, usually `probe`. `probe` first looks
 * in a process-wide cache keyed by the file's stat identity. On a miss, `run_version_probe` spawns
 * the executable in its own process group under a load-dependent time limit, reads bounded output,
 * and parses the product and version. Candidates that pass are appended in order with the first
 * one selected, and failures are collected as errors.
 */
#include "chromium/discovery/discovery.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.hpp"
#include "base/ascii.hpp"
#include "base/posix/error.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "chromium/launch/diagnostics.hpp"
#include "chromium/process/supervisor.hpp"

namespace kestrane::chromium {

namespace asio = boost::asio;
using model::BrowserInfo;
using model::KestraneError;
using model::PortablePath;

namespace {

// stat follows symbolic links, so a link to a regular file counts. Any stat failure gives false.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An unsigned 32-bit decimal number with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // A lone "+" becomes empty and is rejected on the next line.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    // Any non-digit rejects the text, including "-" or a second "+".
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The value is checked after every digit in 64 bits, so it cannot wrap. For "4294967296",
    // 429496729 times 10 plus 6 exceeds the maximum, so the result is nullopt.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// A zero os_error means the supervisor failed for a non-OS reason, so its own detail text is used.
std::string os_description(const process::SupervisorError& error) {
  if (error.os_error == 0) return error.detail;
  return base::posix::os_error_text(error.os_error);
}

KestraneError probe_failed(const PortablePath& path, std::string_view io_error) {
  return KestraneError("kestrane.browser.probe",
                       "browser version probe failed for `" + path.str() + "`: " + std::string(io_error));
}

// Wraps the outcome so it can pass through with_timeout as a single value.
struct ProbeRun {
  // The output, or the I/O error text.
  base::Result<std::string, std::string> outcome;
};

// Asks for one byte more than the limit, so any result longer than the limit proves the output is
// too long. For example, 4096 bytes pass and 4097 fail.
asio::awaitable<ProbeRun> run_version_command(process::Child& child) {
  auto out = co_await child.read_stdout(kVersionProbeMaxBytes + 1);
  if (!out) co_return ProbeRun{base::err(os_description(out.error()))};
  if (out->size() > kVersionProbeMaxBytes) {
    co_return ProbeRun{base::err(std::string("version probe output exceeds its byte limit"))};
  }
  // The exit status is awaited only after the output has been read. A nonzero exit fails the probe
  // even when the output looks right.
  auto status = co_await child.wait();
  if (!status) co_return ProbeRun{base::err(os_description(status.error()))};
  if (!status->success()) co_return ProbeRun{base::err(std::string("version probe exited unsuccessfully"))};
  co_return ProbeRun{std::move(*out)};
}

}  // namespace

// The product prefix is matched only at the very start and is case-sensitive, so "chromium 120.0"
// is rejected. The scan then walks the whitespace-separated words from the beginning, including
// the product's own words, which start with letters. It returns the first word that starts with a
// digit: "Chromium\t120a.1" yields "120a.1", and the major-version check rejects that later.
std::optional<VersionOutput> parse_version_output(std::string_view text) {
  VersionOutput out;
  if (text.starts_with("Google Chrome")) {
    out.product = model::BrowserProduct::Chrome;
  } else if (text.starts_with("Chromium")) {
    out.product = model::BrowserProduct::Chromium;
  } else if (text.starts_with("Microsoft Edge")) {
    out.product = model::BrowserProduct::Edge;
  } else {
    return std::nullopt;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && base::is_ascii_whitespace(text[pos])) ++pos;
    std::size_t start = pos;
    while (pos < text.size() && !base::is_ascii_whitespace(text[pos])) ++pos;
    if (pos > start && text[start] >= '0' && text[start] <= '9') {
      out.version = std::string(text.substr(start, pos - start));
      return out;
    }
  }
  return std::nullopt;
}

KestraneError browser_error(std::string message) {
  return KestraneError("kestrane.browser.incompatible", std::move(message));
}

// The limit is base * load / cpus, truncated to whole milliseconds. For example, load 12 on 8 CPUs
// gives 5000*12/8 = 7500 ms. The negated comparisons send NaN to the base case, and send infinity
// or anything at or above the cap to the cap: 1e300 on 1 CPU gives 20000.
std::chrono::milliseconds version_probe_time_limit(double load_average, unsigned online_cpus) {
  const std::chrono::milliseconds base = kVersionProbeTimeout;
  const std::chrono::milliseconds most = kVersionProbeLoadedTimeout;
  if (online_cpus == 0 || !(load_average > online_cpus)) return base;  // also NaN
  const double stretched = static_cast<double>(base.count()) * load_average / online_cpus;
  if (!(stretched < static_cast<double>(most.count()))) return most;
  return std::chrono::milliseconds(static_cast<std::int64_t>(stretched));
}

namespace {

// If getloadavg fails, the fixed base limit is used. If sysconf fails or reports 0 CPUs, 1 CPU is
// assumed.
std::chrono::milliseconds current_probe_time_limit() {
  double load[1] = {0};
  if (::getloadavg(load, 1) != 1) return kVersionProbeTimeout;
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  return version_probe_time_limit(load[0], cpus > 0 ? static_cast<unsigned>(cpus) : 1u);
}

// The stat fields that tell one version of a file from another. The path is part of the key, so
// the same inode reached by two paths is cached twice.
struct ExecutableIdentity {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;

  // stat follows links. A missing or non-regular file gives nullopt, and such a probe is then
  // never cached.
  static std::optional<ExecutableIdentity> of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return ExecutableIdentity{path,
                              st.st_dev,
                              st.st_ino,
                              st.st_size,
                              st.st_mtim.tv_sec,
                              st.st_mtim.tv_nsec,
                              st.st_ctim.tv_sec,
                              st.st_ctim.tv_nsec};
  }
  // All fields are compared lexicographically through a tuple, which gives the map its ordering.
  auto key() const { return std::tie(path, device, inode, size, modified_s, modified_ns, changed_s, changed_ns); }
  bool operator<(const ExecutableIdentity& other) const { return key() < other.key(); }
};

// Successful probes of this process, by executable identity.
class ProbeCache {
 public:
  // Returns a copy taken under the lock, so the caller never holds a reference into the map.
  std::optional<VersionOutput> find(const ExecutableIdentity& identity) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(identity);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  // insert_or_assign replaces any earlier result for the same identity.
  void remember(ExecutableIdentity identity, VersionOutput output) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::move(identity), std::move(output));
  }

 private:
  // Guards entries_, since probe may be called from any thread.
  std::mutex mutex_;
  std::map<ExecutableIdentity, VersionOutput> entries_;
};

// A function-local static: built once on first use and kept for the life of the process. Entries
// are never removed.
ProbeCache& probe_cache() {
  static ProbeCache cache;
  return cache;
}

// The source and path come from the current caller, so a cached result reports the caller's source
// rather than the first caller's. The protocol version is always "1.3", and endpoint and revision
// are left unset.
BrowserInfo probed_info(PortablePath path, model::BrowserSource source, VersionOutput version) {
  BrowserInfo info;
  info.product = version.product;
  info.version = std::move(version.version);
  info.source = source;
  info.executable_path = std::move(path);
  info.protocol_version = "1.3";
  return info;
}

}  // namespace

asio::awaitable<model::Result<BrowserInfo>> probe(PortablePath path, model::BrowserSource source) {
  // Taken before the run: a file replaced meanwhile is then probed again next time.
  std::optional<ExecutableIdentity> identity = ExecutableIdentity::of(path.str());
  // A file that cannot be stat'ed has no identity, so it skips both the lookup and the later
  // remember step.
  if (identity) {
    if (std::optional<VersionOutput> known = probe_cache().find(*identity)) {
      co_return probed_info(std::move(path), source, std::move(*known));
    }
  }
  auto probed = co_await run_version_probe(std::move(path), source);
  // Only a success with a known identity is stored, and only its product and version. Failures are
  // never stored.
  if (probed && identity) probe_cache().remember(std::move(*identity), VersionOutput{probed->product, probed->version});
  co_return probed;
}

asio::awaitable<model::Result<BrowserInfo>> run_version_probe(PortablePath path, model::BrowserSource source) {
  // A missing path or a non-regular file fails with kestrane.browser.executable before anything is
  // spawned.
  if (!is_regular_file(path.str())) {
    co_return base::err(
        KestraneError("kestrane.browser.executable", "browser executable `" + path.str() + "` is unavailable"));
  }
  auto executor = co_await asio::this_coro::executor;
  process::Command command{path.str(), {"--version"}, true, {}, {}};
  // Its own group, so that a timed-out probe takes its descendants down with it.
  auto child = process::Child::spawn(executor, command, true);
  if (!child) {
    // A spawn error that sigchld_refusal recognises is returned as that refusal, not wrapped as a
    // probe failure of this browser.
    if (auto refused = sigchld_refusal(child.error())) co_return base::err(std::move(*refused));
    co_return base::err(probe_failed(path, os_description(child.error())));
  }

  auto running = run_version_command(*child);
  // with_timeout yields nullopt when the limit passes before the probe finishes.
  std::optional<ProbeRun> finished = co_await async::with_timeout(current_probe_time_limit(), std::move(running));
  // On timeout the whole group is sent SIGKILL and then reaped. Both results are ignored, because
  // the timeout error is returned either way.
  if (!finished) {
    (void)child->kill_group(SIGKILL);
    (void)co_await child->wait();
    co_return base::err(
        KestraneError("kestrane.browser.probe_timeout", "browser version probe timed out for `" + path.str() + "`"));
  }
  ProbeRun run = std::move(*finished);
  if (!run.outcome) co_return base::err(probe_failed(path, run.outcome.error()));
  const std::string& output = run.outcome.value();

  // UTF-8 is checked on the raw output, before trimming, so the reported offsets count from the
  // first byte.
  if (auto bad = base::utf8_validate(output)) {
    co_return base::err(
        KestraneError("kestrane.browser.version", "browser version output is not UTF-8: " + bad->message()));
  }
  // Trimming removes leading blanks and the trailing newline, which would otherwise defeat the
  // prefix match.
  auto parsed = parse_version_output(base::trim_unicode_white_space(output));
  if (!parsed) {
    co_return base::err(
        KestraneError("kestrane.browser.version", "browser version output is unrecognized for `" + path.str() + "`"));
  }
  std::string_view version = parsed->version;
  // The major version is the text before the first '.', or the whole version when it has no dot:
  // "120" gives 120.
  auto major = parse_u32(version.substr(0, version.find('.')));
  if (!major) {
    co_return base::err(KestraneError("kestrane.browser.version",
                                      "browser version `" + parsed->version + "` has no numeric major version"));
  }
  if (*major < kMinimumBrowserMajor) {
    co_return base::err(browser_error("browser major " + std::to_string(*major) +
                                      " is older than the minimum supported major " +
                                      std::to_string(kMinimumBrowserMajor)));
  }
  co_return probed_info(std::move(path), source, std::move(*parsed));
}

// The fixed paths are listed whether or not they exist; candidates that are absent fail later, in
// the probe.
SystemLocations SystemLocations::platform() {
  return SystemLocations{
      {
          "/opt/google/chrome/chrome",
          "/opt/google/chrome-beta/chrome",
          "/opt/google/chrome-unstable/chrome",
          "/usr/bin/chromium",
          "/snap/bin/chromium",
          "/opt/microsoft/msedge/msedge",
          "/opt/microsoft/msedge-beta/msedge",
          "/opt/microsoft/msedge-dev/msedge",
      },
      {"google-chrome", "google-chrome-stable", "google-chrome-beta", "google-chrome-unstable", "chromium",
       "chromium-browser", "microsoft-edge", "microsoft-edge-stable", "microsoft-edge-beta", "microsoft-edge-dev"},
  };
}

// `add` drops duplicates by linear search and keeps the order in which paths were first seen.
std::vector<PortablePath> system_candidate_paths(const SystemLocations& locations) {
  std::vector<PortablePath> out;
  auto add = [&](PortablePath p) {
    for (const auto& seen : out) {
      if (seen == p) return;
    }
    out.push_back(std::move(p));
  };
  for (const auto& fixed : locations.fixed_paths) add(PortablePath(fixed));
  for (const auto& name : locations.path_names) {
    const char* env = std::getenv("PATH");  // read again for every name
    if (!env) continue;
    std::string_view rest(env);
    for (;;) {
      auto colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      // Only absolute entries: an empty or relative one would resolve against the working directory.
      if (!entry.empty() && entry.front() == '/') {
        std::string candidate = std::string(entry) + "/" + name;
        if (is_regular_file(candidate)) {
          if (base::is_utf8(candidate)) add(PortablePath(std::move(candidate)));
          // The search for this name stops at the first regular file found, even when that path is
          // not UTF-8 and so is not added.
          break;
        }
      }
      // The text after the last colon is the final entry; a trailing colon leaves an empty entry,
      // which is skipped.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return out;
}

namespace {

// The candidate's position is its index: index 0 is Selected and later ones are Compatible. The
// priority is the index, clamped to the uint32 maximum.
void append_candidate(DiscoveryResult& result, BrowserInfo info) {
  model::BrowserCandidate candidate;
  std::size_t position = result.candidates.size();
  candidate.state = position == 0 ? model::BrowserCandidateState::Selected : model::BrowserCandidateState::Compatible;
  candidate.reason_code = "kestrane.browser.compatible";
  candidate.priority = position > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                            : static_cast<std::uint32_t>(position);
  candidate.active_leases = 0;
  candidate.browser = std::move(info);
  result.candidates.push_back(std::move(candidate));
}

asio::awaitable<void> push_probed_candidate(PortablePath path, model::BrowserSource source,
                                            std::set<PortablePath>& seen, DiscoveryResult& result,
                                            const Prober& prober) {
  // The path is marked seen before it is probed, so a path that fails is still never probed again
  // by a later source.
  if (!seen.insert(path).second) co_return;
  auto probed = co_await prober(std::move(path), source);
  if (probed) {
    append_candidate(result, std::move(*probed));
  } else {
    result.errors.push_back(std::move(probed).error());
  }
}

}  // namespace

asio::awaitable<DiscoveryResult> ChromiumDiscovery::discover(InstalledManagedBrowsers* managed) const {
  // Collects every candidate, probing each path through `probe`.
  Prober plain = [](PortablePath path, model::BrowserSource source) { return probe(std::move(path), source); };
  co_return co_await run(managed, plain, false);
}

asio::awaitable<DiscoveryResult> ChromiumDiscovery::discover_first(InstalledManagedBrowsers* managed,
                                                                   const Prober& prober) const {
  co_return co_await run(managed, prober, true);
}

asio::awaitable<DiscoveryResult> ChromiumDiscovery::run(InstalledManagedBrowsers* managed, const Prober& prober,
                                                        bool first_only) const {
  DiscoveryResult result;
  std::set<PortablePath> seen;  // component-wise order
  // A probe refused because this process cannot supervise children would refuse every other one too.
  auto done = [&] { return (first_only && !result.candidates.empty()) || result.spawn_refusal(); };
  // The explicit path is probed first, as Explicit, under every source policy.
  if (explicit_path) {
    PortablePath path = *explicit_path;
    co_await push_probed_candidate(std::move(path), model::BrowserSource::Explicit, seen, result, prober);
  }
  // The managed step is skipped under the System policy, when no managed_cache is set, or when no
  // lister is given.
  if (!done() && source_policy != model::BrowserSourcePolicy::System && managed_cache && managed) {
    auto installed = co_await managed->installed(*managed_cache);
    if (!installed) {
      result.errors.push_back(std::move(installed).error());
    } else {
      for (auto& info : *installed) {
        // Managed entries are already probed and are not probed again. An entry without a path is
        // always appended. An entry whose path is already seen is skipped, and the earlier
        // spelling of that path stays.
        if (info.executable_path && !seen.insert(*info.executable_path).second) continue;
        append_candidate(result, std::move(info));
        if (done()) break;
      }
    }
  }
  if (!done() && source_policy != model::BrowserSourcePolicy::Managed) {
    // The system candidates are computed here, so PATH is read at discovery time.
    for (auto& path : system_candidate_paths(system_locations)) {
      co_await push_probed_candidate(std::move(path), model::BrowserSource::System, seen, result, prober);
      if (done()) break;
    }
  }
  // The selection is a copy of the first candidate's browser. It stays empty when nothing passed.
  if (!result.candidates.empty()) result.selected = result.candidates.front().browser;
  co_return result;
}

}  // namespace kestrane::chromium
